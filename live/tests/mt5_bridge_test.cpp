// The MetaTrader 5 bridge: its line rules, and the real listener, readers and hub against a fake
// expert advisor on 127.0.0.1.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "live/ea_source.h"
#include "live/feed.h"
#include "live/market_feed.h"
#include "live/tests/live_test_util.h"

namespace {

using namespace qbtest;
using qb::LiveMsg;

constexpr int64_t NOW = 1'700'000'000;

TEST(Mt5Lines, HelloAndBarRules) {
  struct Case {
    std::vector<std::string> lines;
    std::string last_text;  // of the last line; empty: a candle or nothing
    bool error;
  };
  const std::vector<Case> cases = {
      {{"HELLO 2 0 EURUSD"}, "MetaTrader-Bridge: andere Protokoll-Version, bitte den EA aus dieser App-Version nehmen", true},
      {{"HELLO"}, "MetaTrader-Bridge: andere Protokoll-Version, bitte den EA aus dieser App-Version nehmen", true},
      {{"HELLO 1 x EURUSD"}, "MetaTrader-Bridge: HELLO ohne Offset", true},
      {{"HELLO 1 99999999999999999999 EURUSD"}, "MetaTrader-Bridge: HELLO ohne Offset", true},
      {{"HELLO 1 7200"}, "MetaTrader-Bridge: ungültiges Symbol", true},
      {{"HELLO 1 0 .EURUSD"}, "MetaTrader-Bridge: ungültiges Symbol", true},
      {{"HELLO 1 -3600 EURUSD.r extra"}, "MetaTrader verbunden", false},
      {{"  HELLO\t1 +3600 EURUSD \r"}, "MetaTrader verbunden", false},
      {{"hello 1 0 EURUSD"}, "MetaTrader-Bridge: unbekannte Zeile `hello 1 0 EURUSD`", true},
      {{"BAR 600 1.1 1.2 1.0 1.15 10"}, "MetaTrader-Bridge: BAR vor HELLO", true},
      {{"HELLO 1 0 EURUSD", "BAR 600.5 1.1 1.2 1.0 1.15 10"}, "MetaTrader-Bridge: BAR-Werte ungültig", true},
      {{"HELLO 1 0 EURUSD", "BAR 600 1.1 1.05 1.0 1.15 10"}, "MetaTrader-Bridge: BAR-Werte ungültig", true},
      {{"HELLO 1 0 EURUSD", "BAR 600 1.1 1.2 1.12 1.15 10"}, "MetaTrader-Bridge: BAR-Werte ungültig", true},
      {{"HELLO 1 0 EURUSD", "BAR 600 1.1 1.2 1.0 1.15 inf"}, "MetaTrader-Bridge: BAR-Werte ungültig", true},
      {{"HELLO 1 0 EURUSD", "BAR 600 1.1 1.2 1.0 1.15"}, "MetaTrader-Bridge: BAR braucht 6 Felder", true},
      {{"HELLO 1 0 EURUSD", "BAR 600 1.1 1.2 1.0 abc 10"}, "MetaTrader-Bridge: BAR-Zeile kaputt", true},
      {{"HELLO 1 0 EURUSD", "BAR 600 1.1 1.2 1.0 abc"}, "MetaTrader-Bridge: BAR-Zeile kaputt", true},
      {{"HELLO 1 0 EURUSD", "BAR 630 1.1 1.2 1.0 1.15 10"},
       "MetaTrader-Bridge: BAR-Beginn keine volle Minute oder in der Zukunft", true},
      {{"HELLO 1 0 EURUSD", fmt::format("BAR {} 1.1 1.2 1.0 1.15 10", NOW + 360)},
       "MetaTrader-Bridge: BAR-Beginn keine volle Minute oder in der Zukunft", true},
      {{"HELLO 1 0 EURUSD", "BAR 6e2 -1.1 -1.0 -1.2 -1.15 -10"}, "", false},
      {{""}, "MetaTrader-Bridge: unbekannte Zeile ``", true},
      {{std::string("PING ") + std::string(60, 'x')},
       "MetaTrader-Bridge: unbekannte Zeile `PING " + std::string(35, 'x') + "`", true},
  };
  for (const Case& c : cases) {
    qb::Mt5LineState st;
    qb::Mt5LineResult r;
    for (auto& l : c.lines) r = qb::mt5_handle_line(st, l, NOW);
    EXPECT_EQ(r.error, c.error) << c.lines.back();
    if (c.last_text.empty()) {
      ASSERT_TRUE(r.msg && r.msg->as_bar()) << c.lines.back();
      EXPECT_EQ(r.msg->as_bar()->time, 600'000'000);
      EXPECT_EQ(r.msg->as_bar()->volume, -10);
    } else {
      ASSERT_TRUE(r.msg && r.msg->as_text()) << c.lines.back();
      EXPECT_EQ(*r.msg->as_text(), c.last_text);
    }
  }
}

TEST(Mt5Lines, ABarNotNewerThanTheConnectionsLastIsDroppedQuietly) {
  qb::Mt5LineState st;
  (void)qb::mt5_handle_line(st, "HELLO 1 0 EURUSD", NOW);
  EXPECT_TRUE(qb::mt5_handle_line(st, "BAR 1200 1 1 1 1 1", NOW).msg);
  auto again = qb::mt5_handle_line(st, "BAR 1200 1 1 1 1 1", NOW);
  EXPECT_FALSE(again.error);
  EXPECT_FALSE(again.msg);
  (void)qb::mt5_handle_line(st, "HELLO 1 0 GBPUSD", NOW);
  EXPECT_FALSE(qb::mt5_handle_line(st, "BAR 600 1 1 1 1 1", NOW).msg) << "a later HELLO keeps the last start";
}

// A blocking TCP client standing in for the expert advisor.
struct FakeEa {
  int fd = -1;
  explicit FakeEa(uint16_t port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~FakeEa() {
    if (fd >= 0) close(fd);
  }
  bool send_all(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // True when the bridge closed the connection within the limit.
  bool closed_by_peer(int ms = 3000) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    return recv(fd, &c, 1, 0) == 0;
  }
};

std::string bar_line(int64_t start_s, double p) {
  return fmt::format("BAR {} {:.5f} {:.5f} {:.5f} {:.5f} {}\n", start_s, p, p + 0.001, p - 0.001, p + 0.0005, 7);
}

int64_t minute_now_s() { return qb::unix_micros_now() / 60'000'000 * 60; }

size_t bars_in(const std::vector<LiveMsg>& v) {
  size_t n = 0;
  for (auto& m : v) n += m.as_bar() != nullptr;
  return n;
}

std::vector<std::string> texts_in(const std::vector<LiveMsg>& v) {
  std::vector<std::string> out;
  for (auto& m : v)
    if (m.as_text()) out.push_back(*m.as_text());
  return out;
}

bool wait_connections_below(size_t n) {
  for (int i = 0; i < 200; ++i) {
    if (qb::mt5_open_connections() <= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = std::make_shared<qb::Mt5Hub>();
    hub_->port = 0;
  }
  void TearDown() override {
    for (auto& f : feeds_) {
      f->stop = true;
      f->th.join();
    }
  }
  struct Feed {
    std::atomic<bool> stop{false};
    Recorder rec;
    qb::Status result = qb::ok_status();
    std::thread th;
  };
  Feed& start_feed(const std::string& market, int64_t start_us) {
    feeds_.push_back(std::make_unique<Feed>());
    Feed& f = *feeds_.back();
    f.th = std::thread([&f, this, market, start_us] {
      f.result = qb::run_market_feed(hub_, market, start_us, f.stop, f.rec.consumer());
    });
    EXPECT_TRUE(f.rec.wait_count(1));
    return f;
  }
  uint16_t port() {
    std::lock_guard l(hub_->mu);
    return hub_->port;
  }
  std::shared_ptr<qb::Mt5Hub> hub_;
  std::vector<std::unique_ptr<Feed>> feeds_;
};

TEST_F(Bridge, BackfillPushesAndAReconnectReachTheFeedOnce) {
  Feed& f = start_feed("mt5/EURUSD", 0);
  const uint16_t p = port();
  ASSERT_NE(p, 0);
  EXPECT_EQ(texts_in(f.rec.snapshot()).at(0), fmt::format("wartet auf den EA in MetaTrader 5 (Port {})", p));

  const int64_t now = minute_now_s();
  const int64_t first = now - 10'005 * 60;
  {
    FakeEa ea(p);
    ASSERT_GE(ea.fd, 0);
    ASSERT_TRUE(ea.send_all("HELLO 1 7200 EURUSD\n"));
    std::string chunk;
    for (int i = 0; i < 10'000; ++i) {
      chunk += bar_line(first + i * 60, 1.08 + i * 1e-5);
      if ((i + 1) % 500 == 0) {
        ASSERT_TRUE(ea.send_all(chunk));
        chunk.clear();
      }
    }
    ASSERT_TRUE(f.rec.wait_count(2 + 10'000));
    // A regular push, one line in two pieces.
    const std::string line = bar_line(first + 10'000 * 60, 1.2);
    ASSERT_TRUE(ea.send_all(line.substr(0, 10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_TRUE(ea.send_all(line.substr(10)));
    ASSERT_TRUE(f.rec.wait_count(2 + 10'001));
  }
  ASSERT_TRUE(f.rec.wait_text("MetaTrader getrennt"));
  {
    // The EA comes back and sends its backfill again: only the newer candle passes.
    FakeEa ea(p);
    std::string all = "HELLO 1 7200 EURUSD\n";
    for (int i = 9'000; i <= 10'001; ++i) all += bar_line(first + i * 60, 1.3);
    ASSERT_TRUE(ea.send_all(all));
    ASSERT_TRUE(f.rec.wait_count(2 + 10'001 + 2 + 1));
  }
  ASSERT_TRUE(f.rec.wait_text("MetaTrader getrennt", 2));
  const auto got = f.rec.snapshot();
  EXPECT_EQ(bars_in(got), 10'002u);
  int64_t prev = INT64_MIN;
  for (auto& m : got)
    if (auto* b = m.as_bar()) {
      EXPECT_GT(b->time, prev);
      prev = b->time;
    }
  EXPECT_EQ(texts_in(got), (std::vector<std::string>{fmt::format("wartet auf den EA in MetaTrader 5 (Port {})", p),
                                                     "MetaTrader verbunden", "MetaTrader getrennt",
                                                     "MetaTrader verbunden", "MetaTrader getrennt"}));

  // A later feed gets the held candles from its start at once, without the old texts.
  Feed& g = start_feed("mt5/EURUSD", (first + 10'000 * 60) * 1'000'000);
  ASSERT_TRUE(g.rec.wait_count(3));
  const auto late = g.rec.snapshot();
  EXPECT_EQ(texts_in(late).size(), 1u);
  EXPECT_EQ(bars_in(late), 2u);
  // Symbols match byte for byte.
  Feed& lower = start_feed("mt5/eurusd", 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(lower.rec.snapshot().size(), 1u);
}

TEST_F(Bridge, ProtocolErrorsAndOversizedLinesCloseTheConnectionAndTellTheFeed) {
  Feed& f = start_feed("mt5/XAUUSD", 0);
  const uint16_t p = port();
  const int64_t now = minute_now_s();
  struct Case {
    std::string send;
    std::string text;
  };
  const std::vector<Case> cases = {
      {bar_line(now - 60, 1.0), ""},  // before HELLO: no one hears it
      {"HELLO 1 0 XAUUSD\nBAR 600 1.1 1.2 1.0 abc 10\n", "MetaTrader-Bridge: BAR-Zeile kaputt"},
      {"HELLO 1 0 XAUUSD\n" + std::string(5000, 'B'), "MetaTrader-Bridge: Zeile länger als 1024 Bytes"},
      {"HELLO 1 0 XAUUSD\n" + bar_line(now + 3600, 2345.6), "MetaTrader-Bridge: BAR-Beginn keine volle Minute oder in der Zukunft"},
      {"HELLO 1 0 XAUUSD\n\n", "MetaTrader-Bridge: unbekannte Zeile ``"},
  };
  size_t seen = 1;
  for (const Case& c : cases) {
    FakeEa ea(p);
    ASSERT_TRUE(ea.send_all(c.send));
    EXPECT_TRUE(ea.closed_by_peer()) << c.text;
    if (c.text.empty()) continue;
    ASSERT_TRUE(f.rec.wait_count(seen + 3)) << c.text;
    auto texts = texts_in(f.rec.snapshot());
    EXPECT_EQ(std::vector<std::string>(texts.end() - 3, texts.end()),
              (std::vector<std::string>{"MetaTrader verbunden", c.text, "MetaTrader getrennt"}));
    seen += 3;
  }
  // The future candle did not shut out the real ones.
  FakeEa ea(p);
  ASSERT_TRUE(ea.send_all("HELLO 1 0 XAUUSD\n" + bar_line(now - 60, 2345.6)));
  ASSERT_TRUE(f.rec.wait_count(seen + 2));
  EXPECT_EQ(bars_in(f.rec.snapshot()), 1u);
}

TEST_F(Bridge, TwoHundredConnectionsAreCappedAndTheListenerStaysUsable) {
  Feed& f = start_feed("mt5/US30", 0);
  const uint16_t p = port();
  ASSERT_TRUE(wait_connections_below(0));
  std::vector<std::unique_ptr<FakeEa>> eas;
  for (int i = 0; i < 200; ++i) eas.push_back(std::make_unique<FakeEa>(p));
  // Waits until the bridge has turned away all it is going to; one more would show on the next pass.
  const size_t turned_away = 200 - qb::MT5_MAX_CONNECTIONS;
  std::vector<bool> gone(eas.size(), false);
  size_t closed = 0;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       closed < turned_away && std::chrono::steady_clock::now() < until;)
    for (size_t i = 0; i < eas.size(); ++i)
      if (!gone[i] && eas[i]->closed_by_peer(1)) gone[i] = true, ++closed;
  for (size_t i = 0; i < eas.size(); ++i)
    if (!gone[i] && eas[i]->closed_by_peer(50)) ++closed;
  EXPECT_EQ(closed, 200 - qb::MT5_MAX_CONNECTIONS);
  EXPECT_EQ(qb::mt5_open_connections(), qb::MT5_MAX_CONNECTIONS);
  eas.clear();
  ASSERT_TRUE(wait_connections_below(0));
  FakeEa ea(p);
  ASSERT_TRUE(ea.send_all("HELLO 1 0 US30\n" + bar_line(minute_now_s() - 60, 35000)));
  ASSERT_TRUE(f.rec.wait_count(3));
}

TEST_F(Bridge, OnlySubscribedSymbolsKeepCandlesAndAllOfThemShareOneBudget) {
  {
    std::lock_guard l(hub_->mu);
    hub_->history_budget = 1'000;
  }
  Feed& eur = start_feed("mt5/EURUSD", 0);
  Feed& jpy = start_feed("mt5/USDJPY", 0);
  const uint16_t p = port();
  const int64_t first = minute_now_s() - 3'000 * 60;
  // One connection: first a symbol nobody subscribed to, then EURUSD (the hub handles a
  // connection's events in order, so the last EURUSD candle comes after every GBPUSD one).
  FakeEa a(p), b(p);
  std::string one = "HELLO 1 0 GBPUSD\n", two = "HELLO 1 0 USDJPY\n";
  for (int i = 0; i < 800; ++i) one += bar_line(first + i * 60, 1.25);
  one += "HELLO 1 0 EURUSD\n";
  for (int i = 800; i < 1'600; ++i) one += bar_line(first + i * 60, 1.08);
  for (int i = 0; i < 800; ++i) two += bar_line(first + i * 60, 150.0);
  ASSERT_TRUE(a.send_all(one));
  ASSERT_TRUE(b.send_all(two));
  ASSERT_TRUE(eur.rec.wait_count(1 + 1 + 800));
  ASSERT_TRUE(jpy.rec.wait_count(1 + 1 + 800));
  EXPECT_EQ(bars_in(eur.rec.snapshot()), 800u) << "every candle still reaches the feeds";
  {
    std::lock_guard l(hub_->mu);
    EXPECT_FALSE(hub_->history.contains("GBPUSD"));
    size_t total = 0;
    for (auto& [sym, h] : hub_->history) total += h.size();
    EXPECT_EQ(total, hub_->history_total);
    EXPECT_LE(total, 1'000u);
    ASSERT_TRUE(hub_->history.contains("EURUSD") && hub_->history.contains("USDJPY"));
    EXPECT_EQ(hub_->history["EURUSD"].back().time, (first + 1'599 * 60) * 1'000'000);
    EXPECT_GE(hub_->history["EURUSD"].size(), 400u);
    EXPECT_GE(hub_->history["USDJPY"].size(), 400u);
  }
  // A feed that comes later for GBPUSD starts live; one for EURUSD gets the kept candles.
  Feed& gbp = start_feed("mt5/GBPUSD", 0);
  Feed& late = start_feed("mt5/EURUSD", 0);
  ASSERT_TRUE(late.rec.wait_count(1 + 400));
  EXPECT_EQ(bars_in(gbp.rec.snapshot()), 0u);
}

// A reader whose hub is behind stops reading the connection instead of queueing without end.
TEST(Mt5Reader, AFullHubQueueHoldsTheReaderBackAndLosesNothing) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto ch = qb::make_channel<qb::BridgeEvent>(50);
  std::thread reader([fd = sv[0], tx = ch.sender]() mutable { qb::mt5_connection_reader(fd, std::move(tx)); });
  ch.sender = {};
  const int64_t first = minute_now_s() - 1'000 * 60;
  std::thread writer([fd = sv[1], first] {
    std::string all = "HELLO 1 0 EURUSD\n";
    for (int i = 0; i < 500; ++i) all += bar_line(first + i * 60, 1.1);
    for (size_t off = 0; off < all.size();) {
      ssize_t n = ::send(fd, all.data() + off, all.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
  });
  // Nothing is received until the queue is full, so the reader has to wait for room.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       ch.receiver.queued() < 50 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(ch.receiver.queued(), 50u);
  size_t bars = 0, texts = 0;
  qb::BridgeEvent ev;
  for (;;) {
    auto r = ch.receiver.recv_for(ev, std::chrono::seconds(10));
    if (r != qb::RecvStatus::Got) break;
    (ev.msg.as_bar() ? bars : texts)++;
  }
  writer.join();
  reader.join();
  close(sv[1]);
  EXPECT_EQ(bars, 500u);
  EXPECT_EQ(texts, 2u) << "connected and disconnected";
}

TEST(Mt5Ea, TheShippedExpertAdvisorSpeaksTheBridgeProtocol) {
  const std::string_view ea = qb::EA_SOURCE_TEXT;
  for (const char* needle :
       {"QuambrixelBridge.mq5", "Einrichtung:", "Protokoll (Text, UTF-8, eine Nachricht je Zeile):",
        "HELLO 1 <Offset Serverzeit - UTC in Sekunden> <Symbol>",
        "BAR <Beginn in UTC, Sekunden> <Open> <High> <Low> <Close> <Tick-Volumen>", "#property version \"1.00\"",
        "input ushort Port = 47321;", "input int    Backfill = 10000;", "// Port der Quambrixel-App",
        "\"HELLO 1 %I64d %s\\n\"", "\"BAR %I64d %s %s %s %s %I64d\\n\"", "CopyRates(_Symbol, PERIOD_M1, 1,",
        "if(lines == 500)", "CP_UTF8", "SocketConnect(sock, \"127.0.0.1\", Port, 1000)"})
    EXPECT_NE(ea.find(needle), std::string_view::npos) << needle;
  EXPECT_EQ(ea.find('\r'), std::string_view::npos);
  // Byte for byte the file of the source tree.
  const char* src = getenv("QB_SOURCE_DIR");
  ASSERT_TRUE(src);
  std::ifstream f(std::string(src) + "/live/QuambrixelBridge.mq5", std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(ea, file);
  EXPECT_NE(ea.find("(Ordner MQL5\\Experts)"), std::string_view::npos);
  EXPECT_EQ(ea.find("OrderSend"), std::string_view::npos);
  EXPECT_EQ(ea.find("AccountInfo"), std::string_view::npos);
}

}  // namespace

namespace {

TEST(MarketFeedDispatch, AMarketWithoutSourceOrAConsumerThatDeclines) {
  auto hub = std::make_shared<qb::Mt5Hub>();
  hub->port = 0;
  std::atomic<bool> stop{false};
  size_t calls = 0;
  auto r = qb::run_market_feed(hub, "BTCUSDT", 0, stop, [&](qb::LiveMsg) { return ++calls, true; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Markt ohne Quelle");
  EXPECT_EQ(calls, 0u);
  auto declined = qb::run_market_feed(hub, "mt5/EURUSD", 0, stop, [&](qb::LiveMsg) { return ++calls, false; });
  EXPECT_TRUE(declined.ok());
  EXPECT_EQ(calls, 1u);
}

TEST(MarketFeedDispatch, ATakenPortIsReportedAndTheNextFeedTriesAgain) {
  // Hold a port, then ask the bridge for exactly that one.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t taken = ntohs(a.sin_port);
  auto hub = std::make_shared<qb::Mt5Hub>();
  hub->port = taken;
  std::atomic<bool> stop{false};
  for (int i = 0; i < 2; ++i) {
    auto r = qb::run_market_feed(hub, "mt5/EURUSD", 0, stop, [](qb::LiveMsg) { return true; });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), fmt::format("Port {} für die MetaTrader-Bridge: Adresse wird bereits verwendet", taken));
    std::lock_guard l(hub->mu);
    EXPECT_FALSE(hub->started);
    EXPECT_TRUE(hub->subscribers.empty());
  }
  close(fd);
}

}  // namespace

namespace {

TEST(LiveBounds, TheHubKeepsABoundedHistoryPerSymbolAndTheFeedBufferTrimsItsOldest) {
  auto hub = std::make_shared<qb::Mt5Hub>();
  auto feed = qb::make_channel<qb::LiveMsg>();
  hub->subscribers.push_back({"EURUSD", feed.sender});
  auto ch = qb::make_channel<qb::BridgeEvent>();
  const size_t n = qb::MT5_HISTORY_MAX + 10;
  for (size_t i = 0; i < n; ++i)
    ch.sender.send({"EURUSD", LiveMsg::bar({static_cast<int64_t>(i + 1) * 60'000'000, 1, 1, 1, 1, 1})});
  ch.sender = {};
  qb::mt5_hub_loop(std::move(ch.receiver), hub);
  ASSERT_EQ(hub->history["EURUSD"].size(), qb::MT5_HISTORY_MAX);
  EXPECT_EQ(hub->history["EURUSD"].front().time, 11 * 60'000'000LL);

  qb::Bars bars;
  for (size_t i = 0; i <= qb::MARKET_FEED_MAX_BARS; ++i)
    qb::push_feed_bar(bars, {static_cast<int64_t>(i) * 60'000'000, 1, 1, 1, 1, 1});
  EXPECT_LE(bars.size(), qb::MARKET_FEED_MAX_BARS);
  EXPECT_EQ(bars.t.back(), static_cast<int64_t>(qb::MARKET_FEED_MAX_BARS) * 60'000'000);
  EXPECT_EQ(bars.t.size(), bars.c.size());
}

}  // namespace
