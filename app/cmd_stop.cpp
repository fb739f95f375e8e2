// Stop requests: they only set the flag that the running work polls, so they are answered on
// the delivering thread and never wait for a free task worker.
#include "app/chat.h"
#include "app/dispatch.h"
#include "app/loops.h"
#include "app/optimize.h"

namespace qb {

void register_stop_commands(Registry& r) {
  r.add("cancel_optimize", Arm::Sync, [](App& app, Args&) -> Result<Reply> {
    app.opt->cancel.store(true);
    return Reply(nullptr);
  });
  r.add("chat_cancel", Arm::Sync, [](App& app, Args&) -> Result<Reply> {
    app.chat->cancel.store(true);
    return Reply(nullptr);
  });
  r.add("loop_stop", Arm::Sync, [](App& app, Args&) -> Result<Reply> {
    app.loops->stop.store(true);
    return Reply(nullptr);
  });
}

}  // namespace qb
