// quambrixel: the window showing the page, or with --serve only the local command server
// whose page address is printed for a browser.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/app.h"
#include "app/dispatch.h"
#include "app/live.h"
#include "shell/context.h"
#include "shell/server.h"
#include "shell/window.h"

namespace {

constexpr uint16_t WINDOW_PORT = 47318;

[[noreturn]] void usage(int code) {
  std::fprintf(code ? stderr : stdout,
               "usage: quambrixel [--serve] [--port N] [--print-url]\n"
               "  --serve      no window: print the page address and serve until killed\n"
               "  --port N     listen on 127.0.0.1:N (default: a free port)\n"
               "  --print-url  with the window: print the page address as well\n");
  std::exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  bool serve = false, print_url = false;
  long port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--serve") {
      serve = true;
    } else if (a == "--port" && i + 1 < argc) {
      char* end = nullptr;
      port = std::strtol(argv[++i], &end, 10);
      if (!end || *end || port < 0 || port > 65535) usage(2);
    } else if (a == "--print-url") {
      print_url = true;
    } else if (a == "--help" || a == "-h") {
      usage(0);
    } else {
      usage(2);
    }
  }
  signal(SIGPIPE, SIG_IGN);

  if (!serve) {
    // Software rendering keeps the page visible on virtual and GPU-less displays.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    if (!qb::shell::open_display(&argc, &argv)) {
      std::fprintf(stderr, "quambrixel: no display; start with --serve for a browser\n");
      return 1;
    }
  }

  qb::shell::AppContext ctx = qb::shell::build_context_or_exit(qb::shell::WebAssets::embedded());

  auto app = qb::setup_app(ctx.config.identifier);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }

  (*app)->update = qb::shell::update_config(ctx);

  static qb::Registry registry;
  qb::register_commands(registry);
  static qb::Dispatcher dispatcher(**app, registry, qb::cpu_count());

  qb::shell::ServerOptions opts;
  opts.port = static_cast<uint16_t>(port);
  if (!serve && port == 0) {
    // The page's local storage (drafts, density, tour) belongs to its origin: the window keeps
    // one port from start to start, and takes a free one only when another program holds it.
    opts.port = WINDOW_PORT;
    opts.any_port_if_taken = true;
  }
  static qb::shell::Server server(*ctx.assets, ctx.permissions, dispatcher.host(), opts);
  if (auto s = server.start(); !s) {
    std::fprintf(stderr, "quambrixel: %s\n", s.error().c_str());
    return 1;
  }
  (*app)->set_event_sink([](const std::string& e, const nlohmann::json& p) { server.broadcast(e, p); });
  qb::load_active_watches(**app);
  qb::report_build_waits(**app);

  auto print = [] {
    std::printf("%s\n", server.url().c_str());
    std::fflush(stdout);
  };
  if (serve) {
    print();
    for (;;) pause();
  }
  qb::shell::run_window(ctx.config.windows.front(), server.url(), server, [&] {
    if (print_url) print();
  });
  // Closing the window ends the process; background threads are not joined. The page's last
  // answers (the reply to `close` itself) go out first.
  server.flush(std::chrono::milliseconds(500));
  std::fflush(stdout);
  _exit(0);
}
