// The application state shared by every command and background thread, and start-up.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/db.h"
#include "common/parallel.h"  // cpu_count
#include "common/result.h"
#include "runner/host.h"
#include "shell/update.h"

namespace qb {

// A value reachable only under its own lock. std::mutex is released on every exit path, so a
// failed operation never leaves a piece locked for later ones.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : v_(std::move(v)) {}

  class Locked {
   public:
    Locked(std::mutex& m, T& v) : l_(m), v_(v) {}
    T& operator*() { return v_; }
    T* operator->() { return &v_; }

   private:
    std::unique_lock<std::mutex> l_;
    T& v_;
  };

  Locked lock() { return Locked(m_, v_); }
  template <class F>
  auto with(F&& f) {
    std::lock_guard l(m_);
    return f(v_);
  }

 private:
  std::mutex m_;
  T v_{};
};

struct BuildWaitNote;

// Each feature's state, declared in the feature's own header.
struct BacktestState;   // app/run_state.h
struct DrawingState;    // app/drawings.h
struct OptState;        // app/optimize.h
struct ChatState;       // app/chat.h
struct LoopState;       // app/loops.h
struct LiveState;       // app/live.h
struct OrderCardState;  // app/order_card.h
struct ForwardState;    // app/forward.h

// Where background threads send the broadcast events `loop` and `live`.
using EventSink = std::function<void(const std::string& event, const nlohmann::json& payload)>;

struct App {
  std::filesystem::path data_dir;
  std::filesystem::path strategies_dir;
  // Feed, key and running version of the in-app update; set once by start-up.
  shell::UpdateConfig update;

  Guarded<Db> db;
  // Engine, linker and module cache of every strategy run; null only in App objects built by
  // tests without setup_app.
  std::shared_ptr<const WasmRuntime> wasm_runtime;

  // Never null.
  std::unique_ptr<BacktestState> backtest;
  std::unique_ptr<DrawingState> drawings;
  std::unique_ptr<OptState> opt;
  std::unique_ptr<ChatState> chat;
  std::unique_ptr<LoopState> loops;
  std::unique_ptr<LiveState> live;
  std::unique_ptr<OrderCardState> cards;
  std::unique_ptr<ForwardState> forward;

  explicit App(Db d);
  // Stops the market feeds and waits for their threads, which hold this App.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Broadcast to every page; silently nothing before the server is up.
  void emit(const std::string& event, const nlohmann::json& payload) const;
  // Set once by start-up; later calls are ignored.
  void set_event_sink(EventSink sink);

 private:
  std::once_flag sink_once_;
  EventSink sink_;
  std::atomic<bool> sink_set_{false};
};

// The data folder: QUAMBRI_DATA unchanged, else <XDG_DATA_HOME or ~/.local/share>/<id>/data.
Result<std::filesystem::path> resolve_data_dir(const std::string& identifier);
// `strategies` beside the data folder (in the working directory when it has no parent).
std::filesystem::path strategies_dir_for(const std::filesystem::path& data_dir);

// Folders, database, restored chat. Errors read "Start fehlgeschlagen: {}".
Result<std::unique_ptr<App>> setup_app(const std::string& identifier);

// Builds that wait for a free compiler are told to every page as the event `build`:
// {"name", "waiting", "ahead", "text"} (text in German, for a status line).
nlohmann::json build_wait_event(const BuildWaitNote& note);
void report_build_waits(App& app);
std::string join_at(const std::string& a, const std::optional<std::string>& b);
// Shortens to new_len bytes when longer; new_len lies on a character boundary.
void truncate_text(std::string& text, size_t new_len);

}  // namespace qb
