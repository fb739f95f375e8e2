// The import commands and the dataset listing.
#include <fmt/format.h>

#include "app/dispatch.h"
#include "app/run_state.h"
#include "data/binance.h"
#include "data/import_csv.h"
#include "data/listing.h"

namespace qb {

namespace {

// Largest CSV file the page may send in one body.
constexpr size_t CSV_BODY_LIMIT = size_t{4} << 30;

// After an import has replaced year files: the next run loads them anew.
void forget_cached_bars(App& app) {
  app.backtest->bar_cache.with([](auto& slot) { slot.reset(); });
}

}  // namespace

void register_import_commands(Registry& r) {
  r.add_raw("import_csv", CSV_BODY_LIMIT, [](App& app, Args& a) -> Result<Reply> {
    // The body is the call's own copy and unused after this; moving it spares a copy of the file.
    std::optional<std::string> body;
    if (a.has_body()) body.emplace(std::move(const_cast<std::string&>(a.body())));
    QB_TRY(v, run_csv_import(app.data_dir, std::move(body), a.header("x-opts"), [&app] { forget_cached_bars(app); }));
    return Reply(std::move(v));
  });

  r.add("import_binance", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(symbol, a.text("symbol"));
    QB_TRY(interval, a.text("interval"));
    QB_TRY(futures, a.boolean("futures"));
    QB_TRY(from, a.text("from"));
    QB_TRY(ch, a.channel("progress"));
    ImportProgress progress = [ch](uint64_t done, uint64_t total) {
      if (ch.open()) ch.send(Json{{"done", done}, {"total", total}});
    };
    QB_TRY(rep, run_binance_import(app.data_dir, symbol, interval, futures, from, progress, default_binance_env(),
                                   [&app] { forget_cached_bars(app); }));
    return Reply(import_report_json(rep));
  });

  r.add("datasets", Arm::Task, [](App& app, Args&) -> Result<Reply> {
    QB_TRY(list, list_datasets(app.data_dir));
    return Reply(std::move(list));
  });
}

}  // namespace qb
