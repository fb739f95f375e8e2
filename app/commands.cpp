// Every subsystem's command registration, called once at start-up. A subsystem adds its
// commands in its own app/cmd_*.cpp and one line here.
#include "app/dispatch.h"

namespace qb {

void register_stop_commands(Registry& r);        // app/cmd_stop.cpp
void register_criteria_commands(Registry& r);    // app/cmd_criteria.cpp
void register_toolchain_commands(Registry& r);   // app/cmd_toolchain.cpp
void register_run_commands(Registry& r);         // app/cmd_run.cpp
void register_chart_commands(Registry& r);       // app/cmd_chart.cpp
void register_strategy_commands(Registry& r);    // app/cmd_strategy.cpp
void register_import_commands(Registry& r);      // app/cmd_import.cpp
void register_analysis_commands(Registry& r);    // app/cmd_analysis.cpp
void register_prop_commands(Registry& r);        // app/cmd_prop.cpp
void register_optimize_commands(Registry& r);    // app/cmd_optimize.cpp
void register_live_commands(Registry& r);        // app/cmd_live.cpp
void register_watch_commands(Registry& r);       // app/cmd_watch.cpp
void register_paper_commands(Registry& r);       // app/cmd_paper.cpp
void register_forward_commands(Registry& r);     // app/cmd_forward.cpp
void register_loop_commands(Registry& r);        // app/cmd_loops.cpp
void register_desktop_commands(Registry& r);     // app/cmd_desktop.cpp
void register_chat_commands(Registry& r);        // app/cmd_chat.cpp
void register_catalog_update_commands(Registry& r);  // app/cmd_catalog_update.cpp

void register_commands(Registry& r) {
  register_stop_commands(r);
  register_criteria_commands(r);
  register_toolchain_commands(r);
  register_run_commands(r);
  register_chart_commands(r);
  register_strategy_commands(r);
  register_import_commands(r);
  register_analysis_commands(r);
  register_prop_commands(r);
  register_optimize_commands(r);
  register_live_commands(r);
  register_watch_commands(r);
  register_paper_commands(r);
  register_forward_commands(r);
  register_loop_commands(r);
  register_desktop_commands(r);
  register_chat_commands(r);
  register_catalog_update_commands(r);
}

}  // namespace qb
