// Watches end to end: the real program with --serve on a private D-Bus session bus with a
// notification server that records every Notify call, fed by a fake Binance host on 127.0.0.1.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "app/tests/program.h"
#include "app/tests/ws_client.h"
#include "data/tests/test_util.h"
#include "live/tests/fake_binance.h"
#include "live/tests/notify_bus.h"

namespace {

using namespace qbtest;
namespace fs = std::filesystem;

constexpr int64_t MIN_MS = 60'000;

int64_t current_minute_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count() /
         MIN_MS * MIN_MS;
}

class WatchServer : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_.start(tmp_.dir / "notifications.jsonl");
    cur_ = current_minute_ms();
    // The REST history ends with the minute before the current one, which it calls still forming.
    for (int i = 30; i >= 1; --i) fake_.put({cur_ - i * MIN_MS, 100, 101, 99, 100, 1});
  }
  void TearDown() override {
    ws_.reset();
    if (prog_.pid > 0) prog_.stop();
  }

  void start_program() {
    prog_ = Program::start(tmp_.dir / "data", {},
                           {{"DBUS_SESSION_BUS_ADDRESS", bus_.address},
                            {"QB_BINANCE_REST_BASE", fake_.rest_base()},
                            {"QB_BINANCE_WS_BASE", fake_.ws_base()}});
    std::smatch m;
    ASSERT_TRUE(std::regex_match(prog_.line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/#t=([0-9a-f]{64}))")))
        << prog_.line;
    const uint16_t port = static_cast<uint16_t>(std::stoi(m[1]));
    const std::string host = "127.0.0.1:" + std::to_string(port);
    ws_ = WsClient::connect(port, "/ipc?token=" + std::string(m[2]), host, "http://" + host);
    ASSERT_TRUE(ws_);
  }

  // One call; live events that arrive meanwhile are kept.
  Json call(const std::string& cmd, const Json& args = Json::object()) {
    const int id = ++id_;
    ws_->send({{"id", id}, {"cmd", cmd}, {"args", args}});
    for (;;) {
      auto f = ws_->read(std::chrono::seconds(30));
      if (!f) {
        ADD_FAILURE() << "no answer to " << cmd;
        return {};
      }
      Json j = f->json();
      if (j.contains("event")) {
        events_.push_back(j);
        continue;
      }
      if (j.value("id", 0) == id) return j;
    }
  }
  Json ok(const std::string& cmd, const Json& args = Json::object()) {
    Json j = call(cmd, args);
    EXPECT_TRUE(j.contains("ok")) << cmd << ": " << j.dump();
    return j.value("ok", Json());
  }
  // Live events until one matches, in arrival order.
  std::vector<Json> live_until(const std::function<bool(const Json&)>& done) {
    std::vector<Json> got;
    auto take = [&](const Json& e) {
      if (e.value("event", "") != "live") return false;
      got.push_back(e["payload"]);
      return done(e["payload"]);
    };
    while (!events_.empty()) {
      Json e = events_.front();
      events_.erase(events_.begin());
      if (take(e)) return got;
    }
    // Bounded as a whole: a feed that keeps sending other events must not hold the test forever.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      auto f = ws_->read(std::chrono::seconds(20));
      if (!f) break;
      if (take(f->json())) return got;
    }
    std::string seen;
    for (auto& p : got) seen += p.dump() + "\n";
    ADD_FAILURE() << "no such live event; seen:\n" << seen;
    return got;
  }
  static std::function<bool(const Json&)> bar_at(int64_t ms) {
    return [ms](const Json& p) { return p.value("kind", "") == "bar" && p.value("t", int64_t{0}) == ms / 1000; };
  }
  static std::vector<Json> not_status(const std::vector<Json>& v) {
    std::vector<Json> out;
    for (auto& p : v)
      if (p.value("kind", "") != "status") out.push_back(p);
    return out;
  }

  qb::test::TempDir tmp_;
  NotifyBus bus_;
  FakeBinance fake_;
  Program prog_;
  std::unique_ptr<WsClient> ws_;
  std::vector<Json> events_;
  int id_ = 0;
  int64_t cur_ = 0;
};

TEST_F(WatchServer, AWatchFiresOnceWithItsEventsInOrderAndIsActiveAfterARestart) {
  start_program();
  const Json once_def = {{"name", "A <b>&"},
                         {"market", "binance/btcusdt"},
                         {"tf", "1m"},
                         {"conds", {{{"a", "close"}, {"op", "above"}, {"b", 1000}}}}};
  const Json keep_def = {{"name", "B"},          {"market", "binance/BTCUSDT"}, {"tf", "1m"}, {"once", false},
                         {"cooldown", 100000}, {"note", "Notiz"},            {"ai", true},
                         {"conds", {{{"a", "close"}, {"op", "above"}, {"b", 1000}}}}};
  const int64_t a = ok("watch_save", {{"def", once_def}}).get<int64_t>();
  const int64_t b = ok("watch_save", {{"def", keep_def}}).get<int64_t>();
  ASSERT_NE(a, b);
  ASSERT_TRUE(fake_.wait_connections(1));
  (void)live_until([](const Json& p) { return p.value("text", "") == "verbunden"; });

  const std::string alert = fmt::format("binance/BTCUSDT 1m: Bedingung erfüllt, Schluss 2000 (Kerze {} UTC)",
                                        qb::civil_from_micros((cur_ - MIN_MS) * 1000));
  fake_.send(kline_message({cur_ - MIN_MS, 1500, 2100, 1400, 2000, 5}, true));
  auto first = not_status(live_until(bar_at(cur_ - MIN_MS)));
  ASSERT_GE(first.size(), 3u);
  first.erase(first.begin(), first.end() - 3);  // earlier bars from the catch-up
  EXPECT_EQ(first[0], (Json{{"kind", "watch"}, {"id", a}, {"name", "A <b>&"}, {"text", alert}, {"note", ""}, {"ai", false}}));
  EXPECT_EQ(first[1], (Json{{"kind", "watch"}, {"id", b}, {"name", "B"}, {"text", alert}, {"note", "Notiz"}, {"ai", true}}));
  EXPECT_EQ(first[2], (Json{{"kind", "bar"}, {"market", "binance/BTCUSDT"}, {"t", (cur_ - MIN_MS) / 1000}, {"c", 2000}}));

  fake_.send(kline_message({cur_, 2000, 3100, 1900, 3000, 5}, true));
  auto second = not_status(live_until(bar_at(cur_)));
  ASSERT_EQ(second.size(), 1u) << "once fired and cooling down: no watch event";

  const auto calls = bus_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["summary"], "Watch: A <b>&") << "the summary is plain text";
  EXPECT_EQ(calls[0]["body"], alert);
  EXPECT_EQ(calls[1]["summary"], "Watch: B");

  Json list = ok("watch_list");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], b);
  EXPECT_EQ(list[0]["active"], true);
  EXPECT_EQ(list[1]["id"], a);
  EXPECT_EQ(list[1]["active"], false);
  EXPECT_TRUE(list[1]["fired"].is_number_integer());
  EXPECT_EQ(list[0]["status"], "verbunden");
  EXPECT_EQ(list[1]["status"], "verbunden") << "looked up under the normal form of binance/btcusdt";
  EXPECT_EQ(list[1]["def"], once_def);

  // A restart: the watch that stays active is loaded at start-up and fires again on a fresh state.
  ws_.reset();
  prog_.stop();
  prog_ = {};
  start_program();
  ASSERT_TRUE(fake_.wait_connections(2));
  // The feed starts with the program and may report "verbunden" before this connection exists:
  // ask for the status instead of waiting for its event.
  bool connected = false;
  for (int i = 0; i < 300 && !connected; ++i) {
    for (const Json& w : ok("watch_list"))
      if (w.value("id", int64_t{0}) == b && w.value("status", "") == "verbunden") connected = true;
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(connected) << "the restarted program's feed reports no connection";
  fake_.send(kline_message({cur_ - MIN_MS, 1500, 2100, 1400, 2000, 5}, true));
  auto again = not_status(live_until(bar_at(cur_ - MIN_MS)));
  ASSERT_GE(again.size(), 2u);
  EXPECT_EQ(again[again.size() - 2].value("id", int64_t{0}), b);
  EXPECT_EQ(again[again.size() - 2].value("kind", ""), "watch");
  if (again.size() >= 3) {
    EXPECT_NE(again[again.size() - 3].value("kind", ""), "watch");
  }
  EXPECT_EQ(bus_.calls().size(), 3u);

  // Switching the once watch on again gives it a fresh state; deleting it drops it.
  EXPECT_TRUE(ok("watch_set", {{"id", a}, {"active", true}}).is_null());
  list = ok("watch_list");
  EXPECT_EQ(list[1]["active"], true);
  EXPECT_TRUE(ok("watch_delete", {{"id", a}}).is_null());
  EXPECT_EQ(ok("watch_list").size(), 1u);
}

TEST_F(WatchServer, SavingChecksTheDefinitionAndTheLimitOfTwenty) {
  start_program();
  Json bad = call("watch_save", {{"def", {{"market", "BTCUSDT"}, {"tf", "1m"}}}});
  EXPECT_EQ(bad.value("err", ""), "Markt `BTCUSDT`: binance/SYMBOL (Spot) oder mt5/SYMBOL");
  const Json def = {{"market", "binance/ETHUSDT"}, {"tf", "5m"}, {"conds", {{{"a", "close"}, {"op", "below"}, {"b", 1}}}}};
  std::vector<int64_t> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(ok("watch_save", {{"def", def}}).get<int64_t>());
  for (int64_t id : ids) ok("watch_set", {{"id", id}, {"active", false}});
  EXPECT_EQ(call("watch_save", {{"def", def}}).value("err", ""), "Höchstens 20 Watches");
  ok("watch_delete", {{"id", ids[3]}});
  EXPECT_TRUE(ok("watch_save", {{"def", def}}).is_number_integer());
  EXPECT_TRUE(ok("watch_set", {{"id", 999}, {"active", true}}).is_null());
  EXPECT_TRUE(ok("watch_delete", {{"id", 999}}).is_null());
  // The expert advisor's text for the clipboard.
  const std::string ea = ok("mt5_bridge").get<std::string>();
  EXPECT_NE(ea.find("QuambrixelBridge.mq5"), std::string::npos);
}

}  // namespace
