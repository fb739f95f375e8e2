// Forward-test commands: start (streamed, for the whole test, on a thread of its own), stop,
// list and delete.
#include "app/dispatch.h"
#include "app/forward.h"
#include "app/store/forward_store.h"
#include "records/records.h"

namespace qb {

void register_forward_commands(Registry& r) {
  r.add("forward_start", Arm::Thread, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(req, a.opt_record<RunReq>("req", run_req_from_value));
    QB_TRY(market, a.text("market"));
    QB_TRY(warmup, a.i64("warmup"));
    QB_TRY(resume, a.opt_i64("resume"));
    QB_TRY(ch, a.channel("ch"));
    ForwardSink sink = [ch](const Json& m) {
      if (!ch.open()) return false;
      ch.send(m);
      return true;
    };
    QB_TRY(result, start_forward_test(app, req, market, warmup, resume, sink));
    return Reply(std::move(result));
  });

  r.add("forward_stop", Arm::Sync, [](App& app, Args&) -> Result<Reply> {
    app.forward->control.with([](std::shared_ptr<std::atomic<bool>>& f) {
      if (f) f->store(true);
    });
    return Reply(Json(nullptr));
  });

  r.add("forward_list", Arm::Task, [](App& app, Args&) -> Result<Reply> {
    auto db = app.db.lock();
    QB_TRY(list, list_forward_rows(*db));
    return Reply(std::move(list));
  });

  r.add("forward_delete", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(id, a.i64("id"));
    auto db = app.db.lock();
    QB_CHECK(delete_forward_row(*db, id));
    return Reply(Json(nullptr));
  });
}

}  // namespace qb
