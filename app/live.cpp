#include "app/live.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "app/store/paper_store.h"
#include "app/store/watch_store.h"
#include "common/stack_thread.h"
#include "live/feed.h"
#include "live/notify.h"

namespace qb {

namespace {

constexpr int64_t TEN_MINUTES = 600'000'000;
constexpr int64_t WATCH_HISTORY = 501;
constexpr auto AI_WINDOW = std::chrono::seconds(3600);
constexpr size_t AI_WAKEUPS = 6;

int64_t feed_start_for(App& app, const std::string& market) {
  const int64_t now = unix_micros_now();
  int64_t t = now - TEN_MINUTES;
  {
    auto db = app.db.lock();
    if (auto first = first_journal_bar(*db, market); first && *first && **first <= t) t = **first;
  }
  app.live->active_watches.with([&](ActiveWatches& aw) {
    for (const ActiveWatch& w : aw.list)
      if (w.market == market) t = std::min(t, now - WATCH_HISTORY * w.tf_us);
  });
  return floor_div(t, MICROS_PER_MINUTE) * MICROS_PER_MINUTE - MICROS_PER_MINUTE;
}

void market_feed_thread(App* app, std::string market, std::shared_ptr<MarketFeed> feed) {
  Status r = run_market_feed(app->live->mt5_hub, market, feed->start, feed->stop,
                             [&](LiveMsg m) { return on_live_message(*app, market, *feed, std::move(m)); });
  if (!feed->stop.load()) {
    const std::string text = r.ok() ? std::string("beendet") : r.error();
    emit_live_status(*app, market, text);
    feed->set_status(text);
    std::lock_guard l(feed->ended_mu);
    feed->ended_at = std::chrono::steady_clock::now();
  }
  // the last touch of the App: its destructor may go on once this is counted
  std::lock_guard l(app->live->feed_threads_mu);
  if (--app->live->feed_threads == 0) app->live->feed_threads_cv.notify_all();
}

bool ai_wakeup_granted(App& app) {
  auto times = app.live->ai_wake_times.lock();
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(*times, [&](auto t) { return now - t >= AI_WINDOW; });
  if (times->size() >= AI_WAKEUPS) return false;
  times->push_back(now);
  return true;
}

}  // namespace

void emit_live_status(const App& app, const std::string& market, const std::string& text) {
  app.emit("live", {{"kind", "status"}, {"market", market}, {"text", text}});
}

std::shared_ptr<MarketFeed> ensure_market_feed(App& app, const std::string& market) {
  const int64_t start = feed_start_for(app, market);
  auto feeds = app.live->market_feeds.lock();
  if (auto it = feeds->find(market); it != feeds->end()) {
    std::shared_ptr<MarketFeed> old = it->second;
    bool ended_long_ago = false;
    {
      std::lock_guard l(old->ended_mu);
      ended_long_ago = old->ended_at && std::chrono::steady_clock::now() - *old->ended_at > FEED_ENDED_GRACE;
    }
    if (!ended_long_ago && old->start <= start) return old;
    old->stop = true;
  }
  auto feed = std::make_shared<MarketFeed>();
  feed->start = start;
  (*feeds)[market] = feed;
  {
    std::lock_guard l(app.live->feed_threads_mu);
    ++app.live->feed_threads;
  }
  try {
    start_thread<std::thread>("Marktdaten-Thread " + market, market_feed_thread, &app, market, feed).detach();
  } catch (...) {
    std::lock_guard l(app.live->feed_threads_mu);
    --app.live->feed_threads;
    throw;
  }
  return feed;
}

bool on_live_message(App& app, const std::string& market, MarketFeed& feed, LiveMsg msg) {
  if (const std::string* text = msg.as_text()) {
    emit_live_status(app, market, *text);
    feed.set_status(*text);
    return !feed.stop.load();
  }
  const LiveBar b = *msg.as_bar();
  const int64_t now = unix_micros_now();
  if (auto why = refuse_candle(b, now)) {
    emit_live_status(app, market, *why);
    return !feed.stop.load();
  }
  std::vector<FiredWatch> fired;
  {
    std::lock_guard bars(feed.bars_mu);
    push_feed_bar(feed.bars, b);
    if (now >= b.time + FRESH_CANDLE_US) return !feed.stop.load();
    auto aw = app.live->active_watches.lock();
    WatchCandleCache candles;
    for (ActiveWatch& w : aw->list) {
      if (w.market != market) continue;
      if (auto f = evaluate_watch(w, feed.bars, market, &candles)) {
        if (f->once) aw->once_retired.insert(f->id);
        fired.push_back(std::move(*f));
      }
    }
  }
  for (const FiredWatch& f : fired) fire_watch(app, f);
  app.emit("live", {{"kind", "bar"},
                    {"market", market},
                    {"t", b.time / 1'000'000},
                    {"c", std::isfinite(b.close) ? Json(b.close) : Json(nullptr)}});
  return !feed.stop.load();
}

void fire_watch(App& app, const FiredWatch& f) {
  {
    auto db = app.db.lock();
    (void)mark_watch_fired(*db, f.id, unix_seconds_now(), f.once);
  }
  if (f.once)
    app.live->active_watches.with([&](ActiveWatches& aw) {
      std::erase_if(aw.list, [&](const ActiveWatch& w) { return w.id == f.id; });
    });
  (void)show_notification(fmt::format("Watch: {}", f.name), f.text);
  const bool ai = f.ai && ai_wakeup_granted(app);
  app.emit("live", {{"kind", "watch"}, {"id", f.id}, {"name", f.name}, {"text", f.text}, {"note", f.note}, {"ai", ai}});
}

void load_active_watches(App& app) {
  std::vector<WatchDefRow> rows;
  {
    auto db = app.db.lock();
    if (auto r = active_watch_defs(*db)) rows = std::move(*r);
  }
  std::vector<std::string> markets;
  {
    auto aw = app.live->active_watches.lock();
    std::vector<ActiveWatch> next;
    for (const WatchDefRow& row : rows) {
      if (aw->once_retired.count(row.id)) continue;
      auto same = std::find_if(aw->list.begin(), aw->list.end(), [&](const ActiveWatch& w) { return w.id == row.id; });
      if (same != aw->list.end()) {
        next.push_back(std::move(*same));
        aw->list.erase(same);
        continue;
      }
      Json def = Json::parse(row.def, nullptr, false);
      if (def.is_discarded()) continue;
      if (auto w = parse_watch_def(def, row.id)) next.push_back(std::move(*w));
    }
    aw->list = std::move(next);
    for (const ActiveWatch& w : aw->list) markets.push_back(w.market);
  }
  std::sort(markets.begin(), markets.end());
  markets.erase(std::unique(markets.begin(), markets.end()), markets.end());
  for (const std::string& m : markets) ensure_market_feed(app, m);
}

}  // namespace qb
