// The metric names for the interface's criteria pickers, answered at once.
#include "app/dispatch.h"
#include "engine/metrics.h"

namespace qb {

void register_criteria_commands(Registry& r) {
  r.add("criteria", Arm::Sync, [](App&, Args&) -> Result<Reply> {
    Json names = Json::array();
    for (const MetricInfo& m : METRIC_NAMES) names.push_back(m.name);
    return Reply(std::move(names));
  });
}

}  // namespace qb
