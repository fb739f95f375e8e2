// Forward tests: the candle merge, the decision percentiles and the timeframe check; and whole
// tests of a rustc-built strategy on the fake Binance host: a run reproduced by its comparison
// backtest, the one-test rule, the stored record and the resume of a test left by a killed program.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <mutex>
#include <thread>

#include "app/forward.h"
#include "live/market_feed.h"
#include "live/tests/fake_binance.h"
#include "records/records.h"
#include "runner/tests/toolchain_fixture.h"
#include "sdk/sdk_text.h"

namespace {

using Json = nlohmann::json;
constexpr int64_t MIN_VALUE = 60'000'000;

// ---- the merge and the percentiles ------------------------------------------------------------

struct Merged {
  qb::ForwardChannel ch = qb::make_forward_channel();
  std::vector<Json> msgs;
  qb::ForwardCandleMerge merge;
  explicit Merged(int64_t tf)
      : merge(tf, false, ch.sender, [this](const Json& m) {
          msgs.push_back(m);
          return true;
        }) {
    ch.sender.close();
  }
  std::vector<qb::LiveBar> take() {
    merge.close();
    std::vector<qb::LiveBar> out;
    while (auto b = ch.receiver.recv()) out.push_back(b->bar);
    return out;
  }
};

qb::LiveMsg candle(int64_t t, double o, double h, double l, double c, double v = 1) {
  return qb::LiveMsg::bar({t, o, h, l, c, v});
}

TEST(ForwardMerge, FiveMinuteBarsFromMinuteCandles) {
  const int64_t t0 = 1'700'000'100 / 300 * 300 * 1'000'000LL;  // a 5-minute boundary
  Merged m(5 * MIN_VALUE);
  EXPECT_TRUE(m.merge.on_message(candle(t0, 10, 11, 9, 10.5, 1)));
  EXPECT_TRUE(m.merge.on_message(candle(t0 + MIN_VALUE, 10.5, std::nan(""), 8, 10, 2)));
  EXPECT_TRUE(m.merge.on_message(candle(t0 + 2 * MIN_VALUE, 10, 13, 9.5, 12, 3)));
  EXPECT_TRUE(m.merge.on_message(candle(t0 + 3 * MIN_VALUE, 12, 12.5, 11, 12, 4)));
  EXPECT_TRUE(m.merge.on_message(candle(t0 + 4 * MIN_VALUE, 12, 12.2, 11.5, 11.8, 5)));
  // A gap: 12:06 finishes nothing by itself, then the next bucket is handed over on its first
  // candle of another bucket.
  EXPECT_TRUE(m.merge.on_message(candle(t0 + 5 * MIN_VALUE, 1, 2, 0.5, 1.5)));
  EXPECT_TRUE(m.merge.on_message(candle(t0 + 6 * MIN_VALUE, 1.5, 3, 1, 2)));
  EXPECT_TRUE(m.merge.on_message(candle(t0 + 11 * MIN_VALUE, 7, 8, 6, 7.5)));
  EXPECT_TRUE(m.merge.on_message(qb::LiveMsg::text("verbunden")));
  auto bars = m.take();
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_EQ(bars[0].time, t0);
  EXPECT_EQ(bars[0].open, 10);
  EXPECT_EQ(bars[0].high, 13);
  EXPECT_EQ(bars[0].low, 8);
  EXPECT_EQ(bars[0].close, 11.8);
  EXPECT_EQ(bars[0].volume, 15);
  EXPECT_EQ(bars[1].time, t0 + 5 * MIN_VALUE);
  EXPECT_EQ(bars[1].high, 3);
  EXPECT_EQ(bars[1].close, 2);
  ASSERT_EQ(m.msgs.size(), 1u);
  EXPECT_EQ(m.msgs[0].dump(), R"({"text":"verbunden","type":"status"})");
}

TEST(ForwardMerge, OneMinuteBarsPassAtOnce) {
  Merged m(MIN_VALUE);
  for (int i = 0; i < 3; ++i) m.merge.on_message(candle(i * MIN_VALUE, 1, 2, 0, 1));
  EXPECT_EQ(m.take().size(), 3u);
}

TEST(ForwardPercentiles, IndexOfTheSortedList) {
  EXPECT_EQ(qb::decision_percentile({5, 1, 3}, 0.5), 3.0);
  EXPECT_EQ(qb::decision_percentile({5, 1, 3}, 0.99), 3.0);
  std::vector<double> hundred;
  for (int i = 100; i >= 1; --i) hundred.push_back(i);
  EXPECT_EQ(qb::decision_percentile(hundred, 0.99), 99.0);
  EXPECT_EQ(qb::decision_percentile({7}, 0.99), 7.0);
  EXPECT_TRUE(qb::decision_percentile({}, 0.5).is_null());
}

TEST(ForwardTimeframe, WholeMinutesFromOneMinute) {
  struct Case {
    std::string tf, dataset, want;
  } cases[] = {
      {"30s", "x", "Forward-Test: Timeframe ab 1m in ganzen Minuten, nicht `30s`"},
      {"90s", "x", "Forward-Test: Timeframe ab 1m in ganzen Minuten, nicht `90s`"},
      {"120s", "x", "120000000"},
      {" 2m ", "x", "120000000"},
      {"", "binance/BTCUSDT/15m", "900000000"},
  };
  for (const Case& c : cases) {
    qb::RunReq r;
    r.tf = c.tf;
    r.dataset = c.dataset;
    auto tf = qb::check_forward_timeframe(r);
    EXPECT_EQ(tf.ok() ? std::to_string(*tf) : tf.error(), c.want) << c.tf;
  }
}

// ---- whole tests on the fake host -------------------------------------------------------------

struct World {
  qbtest::FakeBinance fake;
  std::filesystem::path dir = qb::testing::temp_dir("forward");
  qb::App* app = nullptr;
  World() {
    setenv("QB_BINANCE_REST_BASE", fake.rest_base().c_str(), 1);
    setenv("QB_BINANCE_WS_BASE", fake.ws_base().c_str(), 1);
    setenv("CARGO_HOME", qb::testing::real_cargo_home().c_str(), 1);
    app = new qb::App(std::move(qb::Db::open(dir / "app.sqlite")).value());
    app->wasm_runtime = std::make_shared<const qb::WasmRuntime>(*qb::new_wasm_runtime(dir / "cache", 8));
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

struct Messages {
  std::mutex m;
  std::vector<Json> all;
  qb::ForwardSink sink() {
    return [this](const Json& j) {
      std::lock_guard l(m);
      all.push_back(j);
      return true;
    };
  }
  size_t count(const std::string& type) {
    std::lock_guard l(m);
    return std::count_if(all.begin(), all.end(), [&](const Json& j) { return j["type"] == type; });
  }
  bool wait(const std::string& type, size_t n) {
    for (int i = 0; i < 600; ++i) {
      if (count(type) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

qb::RunReq ema_req() {
  qb::RunReq r;
  r.name = "ema_cross.rs";
  r.src = std::string(qb::strategy_templates()[0].source);
  r.dataset = "binance/BTCUSDT";
  r.tf = "1m";
  r.roll = "utc";
  r.props = qb::props_req_defaults();
  return r;
}

double wave(int64_t t) {
  const double k = static_cast<double>(t / MIN_VALUE);
  return 100 + 10 * std::sin(k / 7.0) + 3 * std::sin(k / 2.3);
}

qbtest::FakeCandle fake_candle(int64_t t) {
  const double o = wave(t - MIN_VALUE), c = wave(t);
  return {t / 1000, o, std::max(o, c) + 0.5, std::min(o, c) - 0.5, c, 5};
}

void stop_running_test(qb::App& app) {
  app.forward->control.with([](std::shared_ptr<std::atomic<bool>>& f) {
    if (f) f->store(true);
  });
}

Json stored_row(qb::App& app, int64_t id) {
  auto db = app.db.lock();
  auto st = *db->prepare("SELECT state, tf, market, strategy FROM forward_runs WHERE id = ?1");
  st.bind(1, id);
  if (!*st.step()) return nullptr;
  Json j = Json::parse(*st.text(0));
  j["_tf"] = *st.text(1);
  j["_market"] = *st.text(2);
  return j;
}

int64_t insert_row(qb::App& app, const Json& state, int64_t started) {
  auto db = app.db.lock();
  auto ins = *db->prepare("INSERT INTO forward_runs(strategy, market, tf, started, updated, state) VALUES "
                          "('ema_cross.rs', 'binance/BTCUSDT', '1m', ?1, ?1, ?2)");
  ins.bind(1, started).bind(2, state.dump());
  EXPECT_TRUE(ins.run().ok());
  return db->last_insert_rowid();
}

// The row a start at minute `n` would have written: the scenario can so lie wholly in the past,
// where every candle has closed.
int64_t insert_started_row(qb::App& app, int64_t n, int64_t warmup) {
  Json state = Json::object();
  state["from"] = (n - warmup) * MIN_VALUE;
  state["market"] = "binance/BTCUSDT";
  state["req"] = qb::run_req_to_value(ema_req());
  state["tradeFrom"] = (n + 1) * MIN_VALUE;
  state["warmup"] = warmup;
  return insert_row(app, state, n * 60);
}

// A whole test whose live candles are the minutes n .. n + live - 1, each sent on the stream as
// it "closes", then the same test resumed after a kill.
void live_run_and_resume(World& w, int64_t n) {
  // A book of its own, so that no other scenario's candles reach the REST pages.
  qbtest::FakeBinance fake;
  setenv("QB_BINANCE_REST_BASE", fake.rest_base().c_str(), 1);
  setenv("QB_BINANCE_WS_BASE", fake.ws_base().c_str(), 1);
  struct Restore {
    World& w;
    ~Restore() {
      setenv("QB_BINANCE_REST_BASE", w.fake.rest_base().c_str(), 1);
      setenv("QB_BINANCE_WS_BASE", w.fake.ws_base().c_str(), 1);
    }
  } restore{w};

  const int64_t warmup = 200;
  const int live = 80;
  for (int64_t t = (n - warmup) * MIN_VALUE; t < n * MIN_VALUE; t += MIN_VALUE) fake.put(fake_candle(t));

  Messages msgs;
  const int64_t id = insert_started_row(*w.app, n, warmup);
  auto run = std::async(std::launch::async, [&] {
    return qb::start_forward_test(*w.app, std::nullopt, "", 0, id, msgs.sink());
  });
  ASSERT_TRUE(msgs.wait("start", 1));
  // One test at a time.
  Messages other;
  auto second = qb::start_forward_test(*w.app, ema_req(), "binance/BTCUSDT", 10, std::nullopt, other.sink());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Es läuft schon ein Forward-Test");
  EXPECT_TRUE(other.all.empty());

  ASSERT_TRUE(fake.wait_connections(1, std::chrono::seconds(30)));
  for (int i = 0; i < live; ++i) {
    const int64_t t = (n + i) * MIN_VALUE;
    fake.put(fake_candle(t));  // the book holds them too, for the resume
    fake.send(qbtest::kline_message(fake_candle(t), true));
  }
  // Every live bar decided on: the stop then cuts no bar off.
  ASSERT_TRUE(msgs.wait("bar", live));
  stop_running_test(*w.app);
  auto r = run.get();
  ASSERT_TRUE(r.ok()) << r.error();
  const Json& fwd = (*r)["forward"];
  EXPECT_TRUE(fwd["same"].get<bool>()) << fwd.dump();
  EXPECT_GT(fwd["liveTrades"].get<int64_t>(), 0) << fwd.dump();
  EXPECT_EQ(fwd["liveTrades"], fwd["btTrades"]);
  EXPECT_TRUE(fwd["error"].is_null());
  EXPECT_EQ(fwd["last"], (n + live - 1) * 60);
  EXPECT_EQ(fwd["id"], id);
  ASSERT_TRUE(fwd["p50"].is_number() && fwd["p99"].is_number()) << fwd.dump();
  EXPECT_GT(fwd["p50"].get<double>(), 0);
  EXPECT_LE(fwd["p50"].get<double>(), fwd["p99"].get<double>());
  EXPECT_LT(fwd["p99"].get<double>(), 1e6);  // well under a second per decision

  // Messages: start with whole seconds, bars only from the trade start on, each live bar once.
  {
    std::lock_guard l(msgs.m);
    const Json& start = msgs.all.front();
    EXPECT_EQ(start["type"], "start");
    EXPECT_EQ(start["from"], (n - warmup) * 60);
    EXPECT_EQ(start["tradeFrom"], (n + 1) * 60);
    EXPECT_EQ(start["market"], "binance/BTCUSDT");
    int64_t want = n * 60;
    for (const Json& m : msgs.all)
      if (m["type"] == "bar") {
        EXPECT_EQ(m["t"], want);
        want += 60;
      }
  }

  Json row = stored_row(*w.app, id);
  EXPECT_EQ(row["status"], "gestoppt");
  EXPECT_EQ(row["same"], true);
  EXPECT_EQ(row["liveTrades"], fwd["liveTrades"]);
  EXPECT_EQ(row["last"], fwd["last"]);
  EXPECT_EQ(row["warmup"], warmup);
  EXPECT_EQ(row["_tf"], "1m");
  EXPECT_EQ(row["_market"], "binance/BTCUSDT");

  // A program killed during a test leaves its row without the outcome; resuming it runs the same
  // bars again and gives the same trades.
  Json killed = row;
  for (const char* k : {"status", "liveTrades", "same", "p50", "p99", "net", "last", "_tf", "_market"}) killed.erase(k);
  const int64_t resumed_id = insert_row(*w.app, killed, n * 60);
  Messages again;
  auto resumed = std::async(std::launch::async, [&] {
    return qb::start_forward_test(*w.app, std::nullopt, "", 0, resumed_id, again.sink());
  });
  // The history comes from REST now; the stream repeats the newest closed candle, which the feed
  // takes unless its REST history already held it.
  ASSERT_TRUE(fake.wait_connections(2, std::chrono::seconds(30)));
  ASSERT_TRUE(again.wait("status", 1));
  fake.send(qbtest::kline_message(fake_candle((n + live - 1) * MIN_VALUE), true));
  ASSERT_TRUE(again.wait("bar", live));
  stop_running_test(*w.app);
  auto r2 = resumed.get();
  ASSERT_TRUE(r2.ok()) << r2.error();
  const Json& fwd2 = (*r2)["forward"];
  EXPECT_TRUE(fwd2["same"].get<bool>());
  EXPECT_EQ(fwd2["liveTrades"], fwd["liveTrades"]) << fwd.dump() << "\n" << fwd2.dump();
  EXPECT_EQ(fwd2["net"], fwd["net"]);
  EXPECT_EQ(fwd2["last"], fwd["last"]);
  EXPECT_EQ(fwd2["id"], resumed_id);
  EXPECT_EQ(again.count("bar"), static_cast<size_t>(live));
  EXPECT_EQ(stored_row(*w.app, resumed_id)["status"], "gestoppt");
}

TEST(ForwardRun, ALiveRunIsReproducedByItsBacktestAndResumesAfterAKill) {
  World& w = world();
  // Relative to a midnight UTC (a trading-day boundary with roll utc) that has passed a day ago,
  // so every candle lies in the past whatever the time of day.
  const int64_t midnight = (qb::unix_micros_now() / MIN_VALUE / 1440 - 1) * 1440;
  struct Case {
    const char* name;
    int64_t n;
  } cases[] = {
      {"live candles over midnight", midnight - 40},
      {"live candles within one day", midnight - 12 * 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    live_run_and_resume(w, c.n);
  }

  // Nothing runs any more.
  Messages none;
  auto missing = qb::start_forward_test(*w.app, std::nullopt, "", 0, 999, none.sink());
  EXPECT_FALSE(missing.ok());
  auto no_req = qb::start_forward_test(*w.app, std::nullopt, "binance/BTCUSDT", 10, std::nullopt, none.sink());
  EXPECT_EQ(no_req.error(), "Forward-Test: keine Strategie");
}

TEST(ForwardRun, AStopBeforeTheFirstCandle) {
  World& w = world();
  qb::RunReq req = ema_req();
  req.roll = "NY";
  Messages msgs;
  auto bad_roll = qb::start_forward_test(*w.app, req, "binance/NOSUCH", 5, std::nullopt, msgs.sink());
  EXPECT_EQ(bad_roll.error(), "Tageswechsel `NY`: utc oder ny");
  req.roll = "utc";
  w.fake.on_rest([](const std::string& target) -> std::optional<qbtest::FakeBinance::Reply> {
    if (target.find("EMPTYUSDT") != std::string::npos) return qbtest::FakeBinance::Reply{200, "[]"};
    return std::nullopt;
  });
  const int64_t before = qb::unix_micros_now() / MIN_VALUE;
  auto run = std::async(std::launch::async, [&] {
    return qb::start_forward_test(*w.app, req, "binance/emptyusdt", 5, std::nullopt, msgs.sink());
  });
  ASSERT_TRUE(msgs.wait("start", 1));
  const int64_t after = qb::unix_micros_now() / MIN_VALUE;
  stop_running_test(*w.app);
  auto r = run.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Gestoppt, bevor Kurse kamen");

  // A new test starts trading at the end of the minute forming now, its warm-up bars before it.
  Json start;
  {
    std::lock_guard l(msgs.m);
    start = msgs.all.front();
  }
  EXPECT_EQ(start["market"], "binance/EMPTYUSDT");
  const int64_t trade_from = start["tradeFrom"].get<int64_t>();
  EXPECT_GE(trade_from, (before + 1) * 60);
  EXPECT_LE(trade_from, (after + 1) * 60);
  EXPECT_EQ(start["from"], trade_from - 6 * 60);
  Json row = stored_row(*w.app, start["id"].get<int64_t>());
  EXPECT_EQ(row["tradeFrom"], trade_from * 1'000'000);
  EXPECT_EQ(row["from"], start["from"].get<int64_t>() * 1'000'000);
  EXPECT_EQ(row["warmup"], 5);
  EXPECT_EQ(row["_market"], "binance/EMPTYUSDT");
  EXPECT_EQ(row["status"], "Gestoppt, bevor Kurse kamen");
}

}  // namespace
