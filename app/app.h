// The application state shared by every command and background thread, and start-up.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/db.h"
#include "common/parallel.h"  // cpu_count
#include "common/result.h"
#include "live/market_feed.h"
#include "live/mt5_bridge.h"
#include "live/watch.h"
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

// The open chat: its stored row id and its messages.
struct ChatSlot {
  std::optional<int64_t> id;
  std::vector<nlohmann::json> messages;
};

struct RunState;
struct BarCacheEntry;
struct BuildWaitNote;

// One drawing the assistant put on the chart of a dataset; times on the bar-time scale (µs).
struct AiDrawing {
  std::string dataset;
  std::string group;
  std::string label;
  int64_t from_time = 0, to_time = 0;
  double price_a = 0, price_b = 0;
  uint8_t kind = 0;  // 0 box, 1 line, 2 above, 3 below
  int8_t side = 0;
};

// The active watches, and the ids of `once` watches that fired and must not come back from a
// reload that read the database before their firing was written.
struct ActiveWatches {
  std::vector<ActiveWatch> list;
  std::set<int64_t> once_retired;
};

// An assistant's order proposal for a paper account, waiting for the user's approval.
struct OrderCard {
  uint64_t id = 0;
  int64_t account = 0;
  std::string market;
  uint32_t side = 0;  // 1 long, 2 short, 5 close
  uint32_t type = 0;  // 0 market, 1 limit, 2 stop
  // NaN: none (no stop, no target, no price)
  double price = std::numeric_limits<double>::quiet_NaN();
  double sl = std::numeric_limits<double>::quiet_NaN();
  double tp = std::numeric_limits<double>::quiet_NaN();
  double qty = 0;
  double px = std::numeric_limits<double>::quiet_NaN();
  std::string reason;
  std::chrono::steady_clock::time_point created{};
};

// Where background threads send the broadcast events `loop` and `live`.
using EventSink = std::function<void(const std::string& event, const nlohmann::json& payload)>;

// How long destroying an App waits for its market feed threads.
constexpr std::chrono::seconds FEED_THREADS_WAIT{10};

struct App {
  std::filesystem::path data_dir;
  std::filesystem::path strategies_dir;
  // Feed, key and running version of the in-app update; set once by start-up.
  shell::UpdateConfig update;

  Guarded<Db> db;
  // Engine, linker and module cache of every strategy run; null only in App objects built by
  // tests without setup_app.
  std::shared_ptr<const WasmRuntime> wasm_runtime;

  // One-entry bar cache of the loader (app/run_state.h).
  Guarded<std::shared_ptr<const BarCacheEntry>> bar_cache;
  // The current run; empty until the first successful backtest.
  Guarded<std::shared_ptr<const RunState>> current_run_slot;

  // The assistant's drawings of all datasets, and the set the last ai_draw_clear removed.
  // Lock order: ai_drawings before removed_ai_drawings.
  Guarded<std::vector<AiDrawing>> ai_drawings;
  Guarded<std::vector<AiDrawing>> removed_ai_drawings;

  Guarded<std::vector<uint8_t>> trial_matrix;  // rows of little-endian f64
  Guarded<ChatSlot> chat;
  Guarded<std::optional<int64_t>> running_loop;
  Guarded<std::vector<std::chrono::steady_clock::time_point>> ai_wake_times;

  // Live data: the MetaTrader 5 bridge, one feed per market, the active watches.
  // Lock order: a feed's bars, then active_watches; market_feeds, db and active_watches alone.
  std::shared_ptr<Mt5Hub> mt5_hub = std::make_shared<Mt5Hub>();
  Guarded<std::unordered_map<std::string, std::shared_ptr<MarketFeed>>> market_feeds;
  Guarded<ActiveWatches> active_watches;

  // Pending order cards (lock order: order_cards, then db, then a feed's locks) and the stop flag
  // of the forward test started last; a test runs while that flag is present and not set.
  Guarded<std::vector<OrderCard>> order_cards;
  Guarded<std::shared_ptr<std::atomic<bool>>> forward_control;

  std::mutex opt_lock;        // held for a whole optimisation
  std::mutex chat_turn_lock;  // held for a whole chat turn and by chat_reset

  std::atomic<uint64_t> order_card_seq{0};
  std::atomic<bool> opt_cancel_flag{false};
  std::atomic<bool> chat_cancel_flag{false};
  std::atomic<bool> loop_stop_flag{false};

  explicit App(Db d) : db(std::move(d)) {}
  // Stops the market feeds and waits for their threads, which hold this App.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Market feed threads still running (each holds the App until it ends).
  std::mutex feed_threads_mu;
  std::condition_variable feed_threads_cv;
  int feed_threads = 0;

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
