// Every subsystem's command registration, called once at start-up. A subsystem adds its
// commands in its own app/cmd_*.cpp and one line here.
#include "app/dispatch.h"

namespace qb {

void register_stop_commands(Registry& r);        // app/cmd_stop.cpp
void register_criteria_commands(Registry& r);    // app/cmd_criteria.cpp
void register_toolchain_commands(Registry& r);   // app/cmd_toolchain.cpp
void register_import_commands(Registry& r);      // app/cmd_import.cpp

void register_commands(Registry& r) {
  register_stop_commands(r);
  register_criteria_commands(r);
  register_toolchain_commands(r);
  register_import_commands(r);
}

}  // namespace qb
