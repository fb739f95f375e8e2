// The Binance feed against a fake Binance host on 127.0.0.1 speaking REST klines and the
// WebSocket kline stream.
#include <gtest/gtest.h>

#include <thread>

#include "live/binance_feed.h"
#include "live/market_feed.h"
#include "live/tests/fake_binance.h"
#include "live/tests/live_test_util.h"

namespace {

using namespace qbtest;
using qb::LiveMsg;

constexpr int64_t T0 = 1'700'000'040'000;  // ms, a whole minute
constexpr int64_t MIN_VALUE = 60'000;

FakeCandle candle(int i) {
  const double p = 100 + i * 0.25;
  return {T0 + i * MIN_VALUE, p, p + 1, p - 1, p + 0.5, 10.0 + i};
}

// Bars as start minutes from T0, texts as they are.
std::vector<std::string> describe(const std::vector<LiveMsg>& msgs) {
  std::vector<std::string> out;
  for (auto& m : msgs) {
    if (auto* b = m.as_bar()) out.push_back("bar " + std::to_string((b->time / 1000 - T0) / MIN_VALUE));
    else out.push_back(*m.as_text());
  }
  return out;
}

struct FeedRun {
  std::atomic<bool> stop{false};
  qb::Status result = qb::ok_status();
  std::thread th;
  void start(const qb::BinanceEndpoints& ep, const std::string& sym, int64_t start_us, qb::LiveConsumer c,
             qb::FeedClock clock = qb::FeedClock::real()) {
    th = std::thread([=, this] { result = qb::run_binance_feed(ep, sym, start_us, stop, c, clock); });
  }
  void finish() {
    stop = true;
    if (th.joinable()) th.join();
  }
  ~FeedRun() { finish(); }
};

TEST(BinanceFeed, DeliversTheScriptedSequenceOnceThroughPagesGapsAndAReconnect) {
  FakeBinance fake;
  for (int i = 0; i < 1500; ++i) fake.put(candle(i));  // 1499 is still forming
  Recorder rec;
  FeedRun run;
  run.start({fake.rest_base(), fake.ws_base()}, "btcusdt", T0 * 1000, rec.consumer());

  ASSERT_TRUE(fake.wait_connections(1));
  ASSERT_TRUE(rec.wait_text("verbunden"));
  fake.send(kline_message(candle(1499), false));  // forming: dropped
  fake.send(kline_message(candle(1499), true));
  fake.send(kline_message(candle(1499), true));  // repeat
  fake.send(kline_message(candle(1498), true));  // older
  {
    std::string number_open = kline_message(candle(1500), true);
    const std::string o = "\"o\":\"" + fmt::format("{}", candle(1500).o) + "\"";
    number_open.replace(number_open.find(o), o.size(), "\"o\":" + fmt::format("{}", candle(1500).o));
    fake.send(number_open);  // "o" as a number: ignored
  }
  fake.send(kline_message(candle(1500), true));
  fake.put(candle(1501));
  fake.put(candle(1502));
  fake.send(kline_message(candle(1503), true));  // 1501 and 1502 come over REST first
  ASSERT_TRUE(rec.wait_count(1499 + 1 + 5));

  fake.put(candle(1503));
  fake.put(candle(1504));
  fake.put(candle(1505));
  fake.put(candle(1506));  // forming at the reconnection
  fake.drop();
  ASSERT_TRUE(fake.wait_connections(2));
  ASSERT_TRUE(rec.wait_text("verbunden", 2));
  fake.send(kline_message(candle(1505), true));  // had come over REST
  fake.send(kline_message(candle(1506), true));
  ASSERT_TRUE(rec.wait_count(1499 + 1 + 5 + 1 + 2 + 1 + 1));
  run.finish();
  EXPECT_TRUE(run.result.ok());

  std::vector<std::string> want;
  for (int i = 0; i < 1499; ++i) want.push_back("bar " + std::to_string(i));
  for (const char* s : {"verbunden", "bar 1499", "bar 1500", "bar 1501", "bar 1502", "bar 1503",
                        "Verbindung getrennt, verbinde neu", "bar 1504", "bar 1505", "verbunden", "bar 1506"})
    want.push_back(s);
  EXPECT_EQ(describe(rec.snapshot()), want);

  const auto rest = fake.rest_targets();
  ASSERT_GE(rest.size(), 4u);
  EXPECT_EQ(rest[0], fmt::format("/api/v3/klines?symbol=BTCUSDT&interval=1m&startTime={}&limit=1000", T0));
  EXPECT_EQ(rest[1], fmt::format("/api/v3/klines?symbol=BTCUSDT&interval=1m&startTime={}&limit=1000", T0 + 1000 * MIN_VALUE));
  EXPECT_EQ(rest[2], fmt::format("/api/v3/klines?symbol=BTCUSDT&interval=1m&startTime={}&limit=1000&endTime={}",
                                 T0 + 1501 * MIN_VALUE, T0 + 1503 * MIN_VALUE - 1));
  EXPECT_EQ(rest[3], fmt::format("/api/v3/klines?symbol=BTCUSDT&interval=1m&startTime={}&limit=1000", T0 + 1504 * MIN_VALUE));
  EXPECT_EQ(fake.ws_targets()[0], "/ws/btcusdt@kline_1m");
  for (int i = 0; i < 100 && !fake.client_closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(fake.client_closed()) << "the stop sends a close frame";
}

TEST(BinanceFeed, APageThatRepeatsOrGoesBackKeepsTheAscendingCandles) {
  FakeBinance fake;
  fake.on_rest([](const std::string&) -> std::optional<FakeBinance::Reply> {
    return FakeBinance::Reply{200, "[" + kline_row(candle(0)) + "," + kline_row(candle(2)) + "," + kline_row(candle(2)) +
                                       "," + kline_row(candle(1)) + "," + kline_row(candle(3)) + "]"};
  });
  qb::HttpClient http(30000, 1 << 20);
  auto r = qb::binance_rest_klines(http, {fake.rest_base(), fake.ws_base()}, "BTCUSDT", T0 * 1000, std::nullopt);
  ASSERT_FALSE(r.failure);
  ASSERT_EQ(r.bars.size(), 2u);  // 0, 2; 3 was the forming one
  EXPECT_EQ(r.bars[0].time, T0 * 1000);
  EXPECT_EQ(r.bars[1].time, (T0 + 2 * MIN_VALUE) * 1000);
  EXPECT_EQ(r.bars[1].close, candle(2).c);
  EXPECT_EQ(r.bars[1].volume, candle(2).v);
}

TEST(BinanceFeed, RowsThatAreNotKlinesAreAnUnexpectedAnswer) {
  const std::vector<std::string> bodies = {
      "{}", "[[1]]", "[[" + std::to_string(T0) + ",1,\"2\",\"0\",\"1\",\"5\"]]",
      "[[" + std::to_string(T0) + ".5,\"1\",\"2\",\"0\",\"1\",\"5\"]]",
      "[[" + std::to_string(T0) + ",\"1\",\"2\",\"0\",\"x\",\"5\"]]", "[" + kline_row(candle(0)) + ",5]", "not json"};
  for (const auto& body : bodies) {
    FakeBinance fake;
    fake.on_rest([body](const std::string&) -> std::optional<FakeBinance::Reply> { return FakeBinance::Reply{200, body}; });
    qb::HttpClient http(30000, 1 << 20);
    auto r = qb::binance_rest_klines(http, {fake.rest_base(), fake.ws_base()}, "BTCUSDT", T0 * 1000, std::nullopt);
    ASSERT_TRUE(r.failure) << body;
    EXPECT_EQ(r.failure->kind, qb::FeedOutcome::Kind::Retry) << body;
    EXPECT_EQ(r.failure->text, "Binance REST: unerwartete Antwort") << body;
    EXPECT_TRUE(r.bars.empty());
  }
}

TEST(BinanceFeed, StatusesFourHundredAndFourFiftyOneEndTheFeedWithoutARetry) {
  struct Case {
    int rest_status;
    int upgrade_status;
    const char* text;
  };
  const Case cases[] = {
      {400, 0, "Binance kennt das Symbol ETHUSDT nicht."},
      {451, 0, "Binance liefert an deinem Standort keine Daten (HTTP 451)."},
      {0, 451, "Binance liefert an deinem Standort keine Daten (HTTP 451)."},
  };
  for (const Case& c : cases) {
    FakeBinance fake;
    for (int i = 0; i < 3; ++i) fake.put(candle(i));
    if (c.rest_status)
      fake.on_rest([s = c.rest_status](const std::string&) -> std::optional<FakeBinance::Reply> {
        return FakeBinance::Reply{s, "{\"code\":-1121,\"msg\":\"Invalid symbol.\"}"};
      });
    if (c.upgrade_status) fake.refuse_upgrade(c.upgrade_status);
    Recorder rec;
    rec.answer = [](const LiveMsg& m, size_t) { return m.as_bar() != nullptr; };
    std::atomic<bool> stop{false};
    auto r = qb::run_binance_feed({fake.rest_base(), fake.ws_base()}, "ethusdt", T0 * 1000, stop, rec.consumer());
    for (auto& m : rec.snapshot()) EXPECT_TRUE(m.as_bar()) << "no retry note: " << *m.as_text();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(fake.rest_targets().size(), 1u);
  }
}

TEST(BinanceFeed, FailuresWaitOneTwoFourUpToSixtySecondsAndTheConsumerCanEndIt) {
  FakeBinance fake;
  fake.on_rest([](const std::string&) -> std::optional<FakeBinance::Reply> { return FakeBinance::Reply{503, "busy"}; });
  ManualClock mc;
  Recorder rec;
  rec.answer = [](const LiveMsg&, size_t i) { return i < 8; };
  std::atomic<bool> stop{false};
  auto r = qb::run_binance_feed({fake.rest_base(), fake.ws_base()}, "BTCUSDT", T0 * 1000, stop, rec.consumer(), mc.clock());
  EXPECT_TRUE(r.ok());
  std::vector<std::string> want;
  for (int d : {1, 2, 4, 8, 16, 32, 60, 60})
    want.push_back(fmt::format("Binance REST: HTTP-Status 503; neuer Versuch in {} s", d));
  want.push_back("Binance REST: HTTP-Status 503; neuer Versuch in 60 s");
  EXPECT_EQ(describe(rec.snapshot()), want);
  EXPECT_EQ(mc.slept_ms->load(), (1 + 2 + 4 + 8 + 16 + 32 + 60 + 60) * 1000);
}

TEST(BinanceFeed, NinetySecondsOfSilenceCountAsADisconnectAndPingsAreAnswered) {
  FakeBinance fake;
  for (int i = 0; i < 3; ++i) fake.put(candle(i));
  ManualClock mc;
  Recorder rec;
  FeedRun run;
  run.start({fake.rest_base(), fake.ws_base()}, "BTCUSDT", T0 * 1000, rec.consumer(), mc.clock());
  ASSERT_TRUE(fake.wait_connections(1));
  ASSERT_TRUE(rec.wait_text("verbunden"));
  fake.ping();
  for (int i = 0; i < 100 && fake.pongs() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(fake.pongs(), 1u);
  mc.advance(std::chrono::seconds(89));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(fake.ws_connections(), 1u) << "89 s are not yet silence";
  mc.advance(std::chrono::seconds(2));
  ASSERT_TRUE(rec.wait_text("Verbindung getrennt, verbinde neu"));
  ASSERT_TRUE(fake.wait_connections(2));
  ASSERT_TRUE(rec.wait_text("verbunden", 2));
  run.finish();
  EXPECT_TRUE(run.result.ok());
  EXPECT_EQ(describe(rec.snapshot()),
            (std::vector<std::string>{"bar 0", "bar 1", "verbunden", "Verbindung getrennt, verbinde neu", "verbunden"}));
}

TEST(BinanceFeed, AStartInTheFutureGivesOnlyTheConnectionUntilSuchCandlesClose) {
  FakeBinance fake;
  for (int i = 0; i < 10; ++i) fake.put(candle(i));
  Recorder rec;
  FeedRun run;
  run.start({fake.rest_base(), fake.ws_base()}, "BTCUSDT", (T0 + 20 * MIN_VALUE) * 1000, rec.consumer());
  ASSERT_TRUE(rec.wait_text("verbunden"));
  fake.send(kline_message(candle(9), true));
  fake.send(kline_message(candle(19), true));  // one minute before the start: not later than it
  fake.send(kline_message(candle(20), true));
  ASSERT_TRUE(rec.wait_count(2));
  run.finish();
  EXPECT_EQ(describe(rec.snapshot()), (std::vector<std::string>{"verbunden", "bar 20"}));
}

// Minutes relative to the real clock, at least 10 s before the current minute ends (so that the
// forming minute stays forming while a test runs).
struct NowMinutes {
  int64_t current = 0;  // ms, start of the forming minute
  NowMinutes() {
    for (int i = 0; i < 200 && qb::unix_micros_now() / 1000 % MIN_VALUE > MIN_VALUE - 10'000; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    current = qb::unix_micros_now() / 1000 / MIN_VALUE * MIN_VALUE;
  }
  // i minutes after the start of the test's history, 20 minutes ago.
  FakeCandle at(int64_t i) const {
    const double p = 100 + static_cast<double>(i) * 0.25;
    return {current - 20 * MIN_VALUE + i * MIN_VALUE, p, p + 1, p - 1, p + 0.5, 10.0};
  }
};

TEST(BinanceFeed, AFutureCandleIsRefusedBeforeAnythingMovesAndNoMinuteIsTakenBeforeItCloses) {
  NowMinutes nm;
  const int64_t start = nm.at(0).ms;
  FakeBinance fake;
  for (int i = 0; i < 4; ++i) fake.put(nm.at(i));
  fake.put(nm.at(20));  // the minute still forming: never handed on as a candle
  Recorder rec;
  std::atomic<int> unclosed{0};
  rec.answer = [&](const LiveMsg& m, size_t) {
    if (auto* b = m.as_bar(); b && b->time + MIN_VALUE * 1000 > qb::unix_micros_now()) ++unclosed;
    return true;
  };
  FeedRun run;
  run.start({fake.rest_base(), fake.ws_base()}, "BTCUSDT", start * 1000, rec.consumer());
  ASSERT_TRUE(rec.wait_text("verbunden"));

  const FakeCandle future = nm.at(20 + 24 * 60);  // a day ahead
  fake.send(kline_message(future, true));
  const std::string refusal = "Kerze " + qb::civil_from_micros(future.ms * 1000) + " UTC verworfen: Beginn liegt in der Zukunft";
  ASSERT_TRUE(rec.wait_text(refusal));
  fake.send(kline_message(nm.at(4), true));
  ASSERT_TRUE(rec.wait_text("verbunden", 2));
  // A gap after the refusal: filled from REST up to the candle, without the forming minute.
  fake.put(nm.at(5));
  fake.put(nm.at(6));
  fake.send(kline_message(nm.at(8), true));
  fake.send(kline_message(nm.at(9), true));
  ASSERT_TRUE(rec.wait_count(4 + 1 + 1 + 1 + 1 + 3 + 1));
  run.finish();

  std::vector<std::string> got;
  for (auto& m : rec.snapshot()) {
    if (auto* b = m.as_bar()) got.push_back("bar " + std::to_string((b->time / 1000 - start) / MIN_VALUE));
    else got.push_back(*m.as_text());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"bar 0", "bar 1", "bar 2", "bar 3", "verbunden", refusal, "bar 4", "verbunden",
                                           "bar 5", "bar 6", "bar 8", "bar 9"}));
  EXPECT_EQ(unclosed.load(), 0);
  const auto rest = fake.rest_targets();
  ASSERT_EQ(rest.size(), 2u) << "the refused candle asked for nothing";
  EXPECT_EQ(rest[1], fmt::format("/api/v3/klines?symbol=BTCUSDT&interval=1m&startTime={}&limit=1000&endTime={}",
                                 nm.at(5).ms, nm.at(8).ms - 1));
}

TEST(BinanceFeed, AGapFetchNeverAsksForOrKeepsAMinuteThatHasNotClosed) {
  NowMinutes nm;
  FakeBinance fake;
  for (int i : {0, 1, 19, 20, 21}) fake.put(nm.at(i));  // 20 is forming, 21 lies ahead
  qb::HttpClient http(30000, 1 << 20);
  auto r = qb::binance_rest_klines(http, {fake.rest_base(), fake.ws_base()}, "BTCUSDT", nm.at(0).ms * 1000,
                                   (nm.at(0).ms + 86'400'000) * 1000);
  ASSERT_FALSE(r.failure);
  ASSERT_EQ(r.bars.size(), 3u);
  EXPECT_EQ(r.bars.back().time, nm.at(19).ms * 1000);
  ASSERT_EQ(fake.rest_targets().size(), 1u);
  EXPECT_EQ(query_value(fake.rest_targets()[0], "endTime"), std::to_string(nm.current - 1));

  // A REST answer that ignores the end: what has not closed is still left out.
  fake.on_rest([&](const std::string&) -> std::optional<FakeBinance::Reply> {
    return FakeBinance::Reply{200, "[" + kline_row(nm.at(19)) + "," + kline_row(nm.at(20)) + "," + kline_row(nm.at(21)) + "]"};
  });
  for (std::optional<int64_t> end : {std::optional<int64_t>(nm.at(20).ms * 1000), std::optional<int64_t>()}) {
    auto s = qb::binance_rest_klines(http, {fake.rest_base(), fake.ws_base()}, "BTCUSDT", nm.at(19).ms * 1000, end);
    ASSERT_FALSE(s.failure);
    ASSERT_EQ(s.bars.size(), 1u);
    EXPECT_EQ(s.bars[0].time, nm.at(19).ms * 1000);
  }
}

TEST(BinanceFeed, SymbolsEnterAddressesOnlyAsLettersDigitsAndPercentCodes) {
  EXPECT_EQ(qb::url_symbol("BTCUSDT"), "BTCUSDT");
  EXPECT_EQ(qb::url_symbol("A&B=C#D/E"), "A%26B%3DC%23D%2FE");
}

}  // namespace
