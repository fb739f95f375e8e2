// The strategy templates and the toolchain commands.
#include "app/dispatch.h"
#include "runner/toolchain.h"
#include "sdk/sdk_text.h"

namespace qb {

void register_toolchain_commands(Registry& r) {
  // Shipped texts only: answered inside the dispatcher.
  r.add("templates", Arm::Sync, [](App&, Args&) -> Result<Reply> {
    Json list = Json::array();
    for (const StrategyTemplate& t : strategy_templates())
      list.push_back(Json::array({std::string(t.file), std::string(t.source)}));
    return Reply(std::move(list));
  });
  r.add("toolchain_status", Arm::Task, [](App&, Args&) -> Result<Reply> { return Reply(toolchain_status()); });
  r.add("toolchain_install_target", Arm::Task, [](App&, Args&) -> Result<Reply> {
    QB_TRY(status, toolchain_install_target());
    return Reply(std::move(status));
  });
}

}  // namespace qb
