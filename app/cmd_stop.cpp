// Stop requests: they only set the flag that the running work polls, so they are answered on
// the delivering thread and never wait for a free task worker.
#include "app/dispatch.h"

namespace qb {

void register_stop_commands(Registry& r) {
  r.add("cancel_optimize", Arm::Sync, [](App& app, Args&) -> Result<Reply> {
    app.opt_cancel_flag.store(true);
    return Reply(nullptr);
  });
  r.add("chat_cancel", Arm::Sync, [](App& app, Args&) -> Result<Reply> {
    app.chat_cancel_flag.store(true);
    return Reply(nullptr);
  });
  r.add("loop_stop", Arm::Sync, [](App& app, Args&) -> Result<Reply> {
    app.loop_stop_flag.store(true);
    return Reply(nullptr);
  });
}

}  // namespace qb
