// The live side of App: one market feed per market, shared by the watches and the paper
// accounts, and the active watches that each fresh candle evaluates.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/app.h"
#include "live/market_feed.h"
#include "live/mt5_bridge.h"
#include "live/watch.h"

namespace qb {

// The active watches, and the ids of `once` watches that fired and must not come back from a
// reload that read the database before their firing was written.
struct ActiveWatches {
  std::vector<ActiveWatch> list;
  std::set<int64_t> once_retired;
};

// How long destroying an App waits for its market feed threads.
constexpr std::chrono::seconds FEED_THREADS_WAIT{10};

// Lock order: a feed's bars, then active_watches; market_feeds, db and active_watches alone.
struct LiveState {
  std::shared_ptr<Mt5Hub> mt5_hub = std::make_shared<Mt5Hub>();
  Guarded<std::unordered_map<std::string, std::shared_ptr<MarketFeed>>> market_feeds;
  Guarded<ActiveWatches> active_watches;
  // When fired watches last woke the assistant (at most six an hour).
  Guarded<std::vector<std::chrono::steady_clock::time_point>> ai_wake_times;

  // Market feed threads still running (each holds the App until it ends).
  std::mutex feed_threads_mu;
  std::condition_variable feed_threads_cv;
  int feed_threads = 0;
};

// The running feed of a market (normal form), started or restarted when needed.
std::shared_ptr<MarketFeed> ensure_market_feed(App& app, const std::string& market);

// Rebuilds the active watches from the database and makes sure their markets' feeds run.
void load_active_watches(App& app);

void emit_live_status(const App& app, const std::string& market, const std::string& text);

// The consumer of a market feed: stores, evaluates and broadcasts one message; false once the
// feed was asked to stop.
bool on_live_message(App& app, const std::string& market, MarketFeed& feed, LiveMsg msg);

// The database row, the notification, the AI budget and the `live` event of one fired watch.
void fire_watch(App& app, const FiredWatch& f);

}  // namespace qb
