#include "app/app.h"

#include "app/chat.h"
#include "app/drawings.h"
#include "app/forward.h"
#include "app/live.h"
#include "app/loops.h"
#include "app/optimize.h"
#include "app/order_card.h"
#include "app/run_state.h"
#include "app/store/chat_store.h"

#include "common/file_env.h"
#include "common/os_error.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include "runner/build.h"

namespace qb {

namespace fs = std::filesystem;

App::App(Db d)
    : db(std::move(d)),
      backtest(std::make_unique<BacktestState>()),
      drawings(std::make_unique<DrawingState>()),
      opt(std::make_unique<OptState>()),
      chat(std::make_unique<ChatState>()),
      loops(std::make_unique<LoopState>()),
      live(std::make_unique<LiveState>()),
      cards(std::make_unique<OrderCardState>()),
      forward(std::make_unique<ForwardState>()) {}

App::~App() {
  live->market_feeds.with([](auto& feeds) {
    for (auto& [market, feed] : feeds) feed->stop = true;
  });
  // a feed looks at its stop flag at least every 100 ms; the program itself ends by _exit
  std::unique_lock l(live->feed_threads_mu);
  live->feed_threads_cv.wait_for(l, FEED_THREADS_WAIT, [&] { return live->feed_threads == 0; });
}

void App::emit(const std::string& event, const nlohmann::json& payload) const {
  if (sink_set_.load(std::memory_order_acquire)) sink_(event, payload);
}

void App::set_event_sink(EventSink sink) {
  std::call_once(sink_once_, [&] {
    sink_ = std::move(sink);
    sink_set_.store(true, std::memory_order_release);
  });
}

Result<fs::path> resolve_data_dir(const std::string& identifier) {
  if (const char* env = std::getenv("QUAMBRI_DATA")) return fs::path(env);
  fs::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return err("Start fehlgeschlagen: HOME is not set");
    base = fs::path(home) / ".local" / "share";
  }
  return base / identifier / "data";
}

fs::path strategies_dir_for(const fs::path& data_dir) {
  fs::path parent = data_dir.parent_path();
  if (parent.empty()) return fs::path("strategies");
  return parent / "strategies";
}

namespace {

Status make_dir(const fs::path& p) {
  if (int e = create_dirs(file_env(), p))
    return err(fmt::format("Start fehlgeschlagen: {}: {}", p.string(), os_error_message(e)));
  return ok_status();
}

// A chat that does not read starts empty.
ChatSlot restore_chat(Db& db) {
  ChatSlot chat;
  auto row = latest_chat_row(db);
  if (!row || !*row) return chat;
  chat.id = (*row)->id;
  if (!(*row)->messages) return chat;
  auto arr = nlohmann::json::parse(*(*row)->messages, nullptr, false);
  if (!arr.is_discarded() && arr.is_array())
    for (auto& m : arr) chat.messages.push_back(std::move(m));
  return chat;
}

}  // namespace

Result<std::unique_ptr<App>> setup_app(const std::string& identifier) {
  QB_TRY(data_dir, resolve_data_dir(identifier));
  fs::path strategies = strategies_dir_for(data_dir);
  if (auto s = make_dir(data_dir); !s) return std::move(s).take_error();
  if (auto s = make_dir(strategies); !s) return std::move(s).take_error();
  if (auto s = seed_strategies_folder(strategies); !s) return std::move(s).take_error();

  auto db = Db::open(data_dir / "app.sqlite");
  if (!db) return err(fmt::format("Start fehlgeschlagen: SQLite: {}", db.error()));

  auto app = std::make_unique<App>(std::move(*db));
  app->data_dir = data_dir;
  app->strategies_dir = strategies;
  {
    // Sized well past processors + 2: batches on every core, an optimisation, a forward test
    // and an inspection at once must never find the pool empty.
    auto rt = new_wasm_runtime(data_dir / ".cache", runtime_instance_count());
    if (!rt) return err(fmt::format("Start fehlgeschlagen: {}", rt.error()));
    app->wasm_runtime = std::make_shared<const WasmRuntime>(std::move(*rt));
  }
  {
    auto l = app->db.lock();
    ChatSlot chat = restore_chat(*l);
    *app->chat->slot.lock() = std::move(chat);
  }
  return app;
}

nlohmann::json build_wait_event(const BuildWaitNote& n) {
  std::string text = !n.waiting          ? fmt::format("{}: Compiler läuft", n.name)
                     : n.same_source     ? fmt::format("{}: wartet auf den laufenden Build derselben Quelle", n.name)
                     : n.ahead == 0      ? fmt::format("{}: wartet auf einen freien Compiler", n.name)
                                         : fmt::format("{}: wartet auf einen freien Compiler ({} davor)", n.name, n.ahead);
  return {{"name", n.name}, {"waiting", n.waiting}, {"ahead", n.ahead}, {"text", std::move(text)}};
}

void report_build_waits(App& app) {
  set_build_wait_observer([&app](const BuildWaitNote& n) { app.emit("build", build_wait_event(n)); });
}

std::string join_at(const std::string& a, const std::optional<std::string>& b) {
  return b ? fmt::format("{}@{}", a, *b) : a;
}

void truncate_text(std::string& text, size_t new_len) {
  if (text.size() > new_len) text.resize(new_len);
}

}  // namespace qb
