// The saved frequency reports: computed again on today's data.
#include "app/chat.h"

#include "analysis/freq.h"
#include "app/run_state.h"
#include "app/store/chat_store.h"
#include "common/json_write.h"
#include "records/records.h"

namespace qb {

using nlohmann::json;

Result<json> refresh_report(App& app, int64_t id) {
  std::string text;
  {
    auto db = app.db.lock();
    QB_TRY(t, report_query(*db, id));
    text = std::move(t);
  }
  QB_TRY(query, parse_json_value(text));
  json ctx = query.is_object() && query.contains("ctx") ? query["ctx"] : json(nullptr);
  auto req = run_req_from_value(ctx);
  if (!req) return err("Auswahl des Reports: " + req.error());
  QB_TRY(entry, load_run_bars(app, *req));
  QB_TRY(report, frequency_report(entry->loaded.bars, entry->loaded.day, query));
  json result = freq_report_json(report);
  auto db = app.db.lock();
  QB_CHECK(update_report_result(*db, id, value_to_text(result)));
  return result;
}

}  // namespace qb
