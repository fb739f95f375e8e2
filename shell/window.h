// The desktop window: GTK 3 + WebKitGTK, no system frame, showing the command server's page.
#pragma once
#include <functional>
#include <string>

#include "shell/context.h"
#include "shell/server.h"

namespace qb::shell {

// Connects to the display; false when there is none.
bool open_display(int* argc, char*** argv);

// Creates the main window, fits it to its monitor and centres it, loads `url`, routes the
// page's admitted window commands to it and runs the event loop until the window closes.
// `ready` runs once the window takes commands, before the loop starts.
void run_window(const WindowSettings& settings, const std::string& url, Server& server,
                const std::function<void()>& ready = {});

}  // namespace qb::shell
