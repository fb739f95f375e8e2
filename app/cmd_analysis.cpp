// Robustness analyses of the current run: Monte Carlo of its trades, random time windows and
// purged cross-validation.
#include "analysis/mc.h"
#include "analysis/windows.h"
#include "app/dispatch.h"
#include "app/run_state.h"
#include "records/records.h"

namespace qb {

void register_analysis_commands(Registry& r) {
  r.add("monte_carlo", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(req, a.record<McReq>("cfg", [](const Json& v) { return mc_req_from_value(v); }));
    return guard_internal([&]() -> Result<Reply> {
      QB_TRY(run, current_run(app));
      McOptions o = mc_options(req, run->result.hash, run->req.props.sizing);
      QB_TRY(res, monte_carlo_trades(run->result.trades, run->capital, o));
      return Reply(mc_result_json(res));
    });
  });
  r.add("mc_windows", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(count, a.u64("count"));
    QB_TRY(days, a.u64("days"));
    if (count > MAX_WINDOWS) return err("höchstens 1.000 Fenster");
    return guard_internal([&]() -> Result<Reply> {
      QB_TRY(run, current_run(app));
      QB_TRY(j, mc_windows_json(*app.wasm_runtime, run->req, run->loaded(), run->result.hash, count, days));
      return Reply(std::move(j));
    });
  });
  r.add("purged_cv", Arm::Task, [](App& app, Args&) -> Result<Reply> {
    return guard_internal([&]() -> Result<Reply> {
      QB_TRY(run, current_run(app));
      QB_TRY(j, purged_cv_json(*app.wasm_runtime, run->req, run->loaded()));
      return Reply(std::move(j));
    });
  });
}

}  // namespace qb
