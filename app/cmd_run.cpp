// The backtest command and the saved runs.
#include <cmath>
#include <cstring>
#include <limits>

#include "app/dispatch.h"
#include "app/run_state.h"
#include "app/store/run_store.h"
#include "engine/metrics.h"
#include "engine/report.h"
#include "records/records.h"

namespace qb {

namespace {

double metric(const SimResult& r, const char* name) {
  for (size_t i = 0; i < METRIC_COUNT; ++i)
    if (std::strcmp(METRIC_NAMES[i].name, name) == 0) return r.metrics[i];
  return std::numeric_limits<double>::quiet_NaN();
}

int64_t whole(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

Result<Reply> save_run(App& app) {
  QB_TRY(run, current_run(app));
  std::string req_json;
  write_run_req_json(run->req, req_json);
  std::string tf = run->req.tf;
  if (tf.empty()) {
    size_t slash = run->req.dataset.rfind('/');
    tf = slash == std::string::npos ? run->req.dataset : run->req.dataset.substr(slash + 1);
  }
  RunRowValues row{run->req.name,
                    run->req.dataset,
                    tf,
                    metric(run->result, "Net Profit"),
                    metric(run->result, "Win Rate"),
                    whole(metric(run->result, "Closed Trades")),
                    hash_text(run->result.hash),
                    std::move(req_json)};
  auto db = app.db.lock();
  QB_TRY(id, insert_run_row(*db, row));
  return Reply(Json(id));
}

}  // namespace

void register_run_commands(Registry& r) {
  r.add("run", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(req, a.record<RunReq>("req", [](const Json& v) { return run_req_from_value(v); }));
    QB_TRY(summary, backtest_and_report(app, std::move(req), nullptr, 0));
    return Reply(std::move(summary));
  });
  r.add("save_run", Arm::Task, [](App& app, Args&) -> Result<Reply> {
    return save_run(app);
  });
  r.add("list_runs", Arm::Task, [](App& app, Args&) -> Result<Reply> {
    auto db = app.db.lock();
    QB_TRY(rows, list_run_rows(*db));
    return Reply(std::move(rows));
  });
  r.add("open_run", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(id, a.i64("id"));
    QB_TRY(summary, reproduce_run(app, id));
    return Reply(std::move(summary));
  });
  r.add("delete_run", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(id, a.i64("id"));
    auto db = app.db.lock();
    QB_CHECK(delete_run_row(*db, id));
    return Reply(Json(nullptr));
  });
}

}  // namespace qb
