// Market feeds and watches inside one App: the feed start and its reuse, what a candle does to
// the buffer and the events, and the rebuild of the active watches.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include "app/live.h"
#include "data/tests/test_util.h"
#include "live/tests/fake_binance.h"

namespace {

using Json = nlohmann::json;

// Feed threads outlive a test's scope, so the App and the fake host live for the whole program.
struct World {
  qb::test::TempDir tmp;
  qbtest::FakeBinance fake;
  qb::App* app = nullptr;
  std::mutex m;
  std::vector<Json> events;

  World() {
    setenv("QB_BINANCE_REST_BASE", fake.rest_base().c_str(), 1);
    setenv("QB_BINANCE_WS_BASE", fake.ws_base().c_str(), 1);
    // Firings here must not reach the desktop of whoever runs the tests.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tmp.dir / "no-bus").string()).c_str(), 1);
    app = new qb::App(std::move(qb::Db::open(tmp.dir / "app.sqlite")).value());
    app->set_event_sink([this](const std::string& e, const Json& p) {
      std::lock_guard l(m);
      if (e == "live") events.push_back(p);
    });
  }
  std::vector<Json> take_events() {
    std::lock_guard l(m);
    return std::exchange(events, {});
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

int64_t minute_floor(int64_t t) { return qb::floor_div(t, 60'000'000) * 60'000'000; }

TEST(LiveFeeds, CandlesThatAreNoNumberOrInTheFutureAreDroppedWithTheirReason) {
  qb::App& app = *world().app;
  world().take_events();
  qb::MarketFeed feed;
  const int64_t now = qb::unix_micros_now();
  const int64_t fresh = minute_floor(now) - 60'000'000;
  const std::string m = "binance/TESTA";
  EXPECT_TRUE(qb::on_live_message(app, m, feed, qb::LiveMsg::bar({fresh, 1, 2, 0.5, std::nan(""), 1})));
  EXPECT_TRUE(qb::on_live_message(app, m, feed, qb::LiveMsg::bar({minute_floor(now) + 3'600'000'000, 1, 2, 0.5, 1, 1})));
  EXPECT_TRUE(qb::on_live_message(app, m, feed, qb::LiveMsg::bar({fresh - 600'000'000, 1, 2, 0.5, 1.5, 1})));
  EXPECT_TRUE(qb::on_live_message(app, m, feed, qb::LiveMsg::bar({fresh, 1, 2, 0.5, 1.25, 1})));
  EXPECT_TRUE(qb::on_live_message(app, m, feed, qb::LiveMsg::text("verbunden")));
  EXPECT_EQ(feed.bars.size(), 2u) << "only the old and the fresh candle are stored";
  EXPECT_EQ(feed.status_text(), "verbunden");
  const auto ev = world().take_events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0]["text"], "Kerze " + qb::civil_from_micros(fresh) + " UTC verworfen: Preis ist keine Zahl");
  EXPECT_EQ(ev[1]["text"], "Kerze " + qb::civil_from_micros(minute_floor(now) + 3'600'000'000) +
                               " UTC verworfen: Beginn liegt in der Zukunft");
  EXPECT_EQ(ev[2], (Json{{"kind", "bar"}, {"market", m}, {"t", fresh / 1'000'000}, {"c", 1.25}}))
      << "the old candle broadcasts nothing";
  EXPECT_EQ(ev[3], (Json{{"kind", "status"}, {"market", m}, {"text", "verbunden"}}));
  feed.stop = true;
  EXPECT_FALSE(qb::on_live_message(app, m, feed, qb::LiveMsg::text("x")));
}

TEST(LiveFeeds, AFeedIsReusedReplacedForAnEarlierStartAndAfterItsEnd) {
  qb::App& app = *world().app;
  const std::string m = "binance/TESTB";
  const int64_t before = qb::unix_micros_now();
  auto f = qb::ensure_market_feed(app, m);
  const int64_t after = qb::unix_micros_now();
  EXPECT_GE(f->start, minute_floor(before - 600'000'000) - 60'000'000);
  EXPECT_LE(f->start, minute_floor(after - 600'000'000) - 60'000'000);
  EXPECT_EQ(qb::ensure_market_feed(app, m), f);

  // A four-hour watch needs 501 of its candles: the running feed started too late.
  auto w = qb::parse_watch_def(Json{{"market", m}, {"tf", "4h"}, {"conds", {{{"a", "close"}, {"op", "above"}, {"b", 1}}}}}, 77);
  ASSERT_TRUE(w.ok());
  app.live->active_watches.with([&](qb::ActiveWatches& aw) { aw.list.push_back(*w); });
  auto g = qb::ensure_market_feed(app, m);
  EXPECT_NE(g, f);
  EXPECT_TRUE(f->stop.load());
  EXPECT_LE(g->start, qb::unix_micros_now() - 501 * 14'400'000'000LL);
  app.live->active_watches.with([&](qb::ActiveWatches& aw) { aw.list.clear(); });

  {
    std::lock_guard l(g->ended_mu);
    g->ended_at = std::chrono::steady_clock::now() - std::chrono::seconds(10);
  }
  EXPECT_EQ(qb::ensure_market_feed(app, m), g) << "ended 10 s ago: kept with its status";
  {
    std::lock_guard l(g->ended_mu);
    g->ended_at = std::chrono::steady_clock::now() - std::chrono::seconds(31);
  }
  auto h = qb::ensure_market_feed(app, m);
  EXPECT_NE(h, g);
  EXPECT_EQ(h->bars.size(), 0u);
}

TEST(LiveFeeds, AReloadKeepsTheStateOfAStayingWatchAndNeverRevivesAFiredOnceWatch) {
  qb::App& app = *world().app;
  const Json def = {{"market", "binance/TESTC"}, {"tf", "1m"}, {"once", true}, {"conds", {{{"a", "close"}, {"op", "above"}, {"b", 1}}}}};
  int64_t keep = 0, fired = 0;
  {
    auto db = app.db.lock();
    for (int64_t* id : {&keep, &fired}) {
      auto st = db->prepare("INSERT INTO watches(def, active, created) VALUES (?1, 1, 0)");
      st->bind(1, def.dump());
      ASSERT_TRUE(st->run().ok());
      *id = db->last_insert_rowid();
    }
    auto bad = db->prepare("INSERT INTO watches(def, active, created) VALUES ('not json', 1, 0)");
    ASSERT_TRUE(bad->run().ok());
  }
  qb::load_active_watches(app);
  app.live->active_watches.with([&](qb::ActiveWatches& aw) {
    ASSERT_EQ(aw.list.size(), 2u);
    aw.list[0].state.candles = 41;
    // The second fired on a candle; its row still says active when the next reload reads it.
    aw.once_retired.insert(fired);
  });
  qb::load_active_watches(app);
  app.live->active_watches.with([&](qb::ActiveWatches& aw) {
    ASSERT_EQ(aw.list.size(), 1u);
    EXPECT_EQ(aw.list[0].id, keep);
    EXPECT_EQ(aw.list[0].state.candles, 41u);
  });
  qb::fire_watch(app, {"W", "text", fired, false, true, ""});
  auto db = app.db.lock();
  auto st = db->prepare("SELECT active, fired FROM watches WHERE id = ?1");
  st->bind(1, fired);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->i64(0), 0);
  EXPECT_GT(*st->i64(1), 0);
}

TEST(LiveFeeds, AiWakeUpsAreLimitedToSixAnHour) {
  qb::App& app = *world().app;
  world().take_events();
  for (int i = 0; i < 8; ++i) qb::fire_watch(app, {"W", "t", 999, true, false, "n"});
  std::vector<bool> ai;
  for (auto& e : world().take_events())
    if (e["kind"] == "watch") ai.push_back(e["ai"].get<bool>());
  EXPECT_EQ(ai, (std::vector<bool>{true, true, true, true, true, true, false, false}));
}

}  // namespace

// Feed threads are detached and still run when the tests are done; like the program, end without
// running static destructors under them.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(rc);
}
