// The MetaTrader 5 bridge command: the shipped expert advisor as text for the clipboard.
#include "app/dispatch.h"
#include "live/ea_source.h"

namespace qb {

void register_live_commands(Registry& r) {
  r.add("mt5_bridge", Arm::Sync, [](App&, Args&) -> Result<Reply> { return Reply(Json(std::string(kEaSourceText))); });
}

}  // namespace qb
