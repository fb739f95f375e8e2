// The dispatcher behind the real command server, with a few commands that exist only here.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/app.h"
#include "app/dispatch.h"
#include "app/optimize.h"
#include "app/tests/ws_client.h"
#include "shell/server.h"

namespace {

using namespace qbtest;
namespace fs = std::filesystem;

// Runs the dispatcher and the command server inside the test process and talks to them through
// real WebSocket and HTTP clients. SetUpTestSuite builds one app, registry, dispatcher and server
// for the whole suite, adds small commands next to the program's own, and routes app events to the
// server's broadcast. Each test opens its own connections, sends messages and compares the
// answers, but the state behind them is shared: a flag set by one test stays set for the next.
// Gate keeps the slow command waiting until a test releases it, and the teardown releases it again
// before stopping the server.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  // Goes from false to true once and is never reset, so after the first release later waits return
  // at once.
  bool open = false;
  void wait() {
    std::unique_lock l(m);
    // The predicate covers a release that came before the wait, as well as spurious wakeups.
    cv.wait(l, [&] { return open; });
  }
  void release() {
    std::lock_guard l(m);
    open = true;
    // Up to 12 slow commands are sent at once; notify_one could leave the others asleep.
    cv.notify_all();
  }
};

class DispatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("qb_dispatch_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    // Must come before setup_app, which takes its data folder from this variable.
    setenv("QUAMBRI_DATA", (dir_ / "data").c_str(), 1);
    auto app = qb::setup_app("com.quambrixel.test");
    ASSERT_TRUE(app.ok()) << app.error();
    app_ = std::move(*app).release();
    reg_ = new qb::Registry;
    // The program's own commands are registered as well, so tests can call loop_stop or
    // cancel_optimize.
    qb::register_commands(*reg_);
    // Arguments are read in the order id, start, name, on, extra, and the first bad one ends the
    // command. The error cases in the table rely on this order.
    reg_->add("typed", qb::Arm::Task, [](qb::App&, qb::Args& a) -> qb::Result<qb::Reply> {
      QB_TRY(id, a.i64("id"));
      QB_TRY(start, a.u64("start"));
      QB_TRY(name, a.text("name"));
      QB_TRY(on, a.boolean("on"));
      // A missing extra is no error and comes back as null, but one of the wrong type is refused.
      QB_TRY(extra, a.opt_i64("extra"));
      return qb::Reply(qb::Json{{"id", id}, {"start", start}, {"name", name}, {"on", on},
                                {"extra", extra ? qb::Json(*extra) : qb::Json()}});
    });
    reg_->add("stream", qb::Arm::Task, [](qb::App&, qb::Args& a) -> qb::Result<qb::Reply> {
      QB_TRY(ch, a.channel("progress"));
      QB_TRY(n, a.u64("n"));
      // Each message from another thread, one thread after the other.
      for (uint64_t k = 0; k < 4; ++k) {
        // Joining inside the loop keeps the captured references valid and the values ascending:
        // with n = 250, thread k = 2 sends 500 to 749.
        std::thread([&, k] {
          for (uint64_t i = 0; i < n; ++i) ch.send(k * n + i);
        }).join();
      }
      return qb::Reply(qb::Json(4 * n));
    });
    reg_->add("floats", qb::Arm::Sync, [](qb::App&, qb::Args&) -> qb::Result<qb::Reply> {
      return qb::Reply::raw({1.5, std::nan(""), -0.0, 1e300, -2.25});
    });
    reg_->add("numbers", qb::Arm::Task, [](qb::App&, qb::Args&) -> qb::Result<qb::Reply> {
      return qb::Reply(qb::Json::array({1e-8, 1e-5, 1e15, 1.5e-7, 0.1, 100.0, -0.0, std::nan("")}));
    });
    reg_->add("fails", qb::Arm::Task, [](qb::App&, qb::Args&) -> qb::Result<qb::Reply> {
      return qb::err("Datensatz nicht gefunden");
    });
    reg_->add("throws", qb::Arm::Task, [](qb::App&, qb::Args&) -> qb::Result<qb::Reply> {
      throw std::runtime_error("kaputt");
    });
    // An int is not a std::exception, so there is no what() text to report.
    reg_->add("throws_bare", qb::Arm::Task, [](qb::App&, qb::Args&) -> qb::Result<qb::Reply> { throw 7; });
    reg_->add("slow", qb::Arm::Task, [](qb::App&, qb::Args&) -> qb::Result<qb::Reply> {
      // gate_ is read when the command runs, so it may be created after this registration, but
      // must exist before the server starts.
      gate_->wait();
      return qb::Reply(true);
    });
    reg_->add_raw("echo_raw", 1024, [](qb::App&, qb::Args& a) -> qb::Result<qb::Reply> {
      if (!a.has_body()) return qb::err("kein Body");
      return qb::Reply(qb::Json{{"len", a.body().size()}, {"opts", a.header("x-opts").value_or("-")}});
    });
    gate_ = new Gate;
    disp_ = new qb::Dispatcher(*app_, *reg_, 2);
    assets_ = new qb::shell::WebAssets(qb::shell::WebAssets::embedded());
    perms_ = new qb::shell::PermissionTable;
    server_ = new qb::shell::Server(*assets_, *perms_, disp_->host());
    auto s = server_->start();
    ASSERT_TRUE(s.ok()) << s.error();
    // Comes last because the sink uses server_, which has to exist by the first event.
    app_->set_event_sink([](const std::string& e, const qb::Json& p) { server_->broadcast(e, p); });
  }
  static void TearDownTestSuite() {
    // A slow command still waiting on the gate would otherwise never return.
    gate_->release();
    server_->stop();
    fs::remove_all(dir_);
  }

  std::unique_ptr<WsClient> connect() {
    std::string host = "127.0.0.1:" + std::to_string(server_->port());
    auto c = WsClient::connect(server_->port(), "/ipc?token=" + server_->token(), host,
                               "http://" + host);
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(c);
    return c;
  }

  static inline fs::path dir_;
  static inline qb::App* app_;
  static inline qb::Registry* reg_;
  static inline qb::Dispatcher* disp_;
  static inline qb::shell::WebAssets* assets_;
  static inline qb::shell::PermissionTable* perms_;
  static inline qb::shell::Server* server_;
  static inline Gate* gate_;
};

TEST_F(DispatchTest, ArgumentsDecodedByNameAndType) {
  auto c = connect();
  struct Case {
    Json args;
    std::string want;  // error text, or empty for success
  };
  const std::string p = "invalid args `";
  // Each error row is valid up to the key it tests. Whole-valued floats count as floats, so 2.0 is
  // refused for u64, while unknown keys such as ignored are passed over.
  std::vector<Case> cases = {
      {Json::object(), p + "id` for command `typed`: command typed missing required key id"},
      {{{"id", "7"}}, p + "id` for command `typed`: invalid type: string \"7\", expected i64"},
      {{{"id", nullptr}}, p + "id` for command `typed`: invalid type: null, expected i64"},
      {{{"id", 1.5}}, p + "id` for command `typed`: invalid type: floating point `1.5`, expected i64"},
      {{{"id", 1}, {"start", -1}},
       p + "start` for command `typed`: invalid value: integer `-1`, expected u64"},
      {{{"id", 1}, {"start", 2.0}},
       p + "start` for command `typed`: invalid type: floating point `2.0`, expected u64"},
      {{{"id", 1}, {"start", 1e-5}},
       p + "start` for command `typed`: invalid type: floating point `0.00001`, expected u64"},
      {{{"id", 1}, {"start", 2}, {"name", 3}},
       p + "name` for command `typed`: invalid type: integer `3`, expected a string"},
      {{{"id", 1}, {"start", 2}, {"name", "x"}},
       p + "on` for command `typed`: command typed missing required key on"},
      {{{"id", 1}, {"start", 2}, {"name", "x"}, {"on", true}, {"extra", "y"}},
       p + "extra` for command `typed`: invalid type: string \"y\", expected i64"},
      {{{"id", -5}, {"start", 2}, {"name", "x"}, {"on", true}, {"ignored", 1}}, ""},
  };
  int id = 1;
  for (auto& cs : cases) {
    Json r = c->call({{"id", id}, {"cmd", "typed"}, {"args", cs.args}});
    EXPECT_EQ(r["id"], id);
    if (cs.want.empty()) {
      EXPECT_EQ(r["ok"], (Json{{"id", -5}, {"start", 2}, {"name", "x"}, {"on", true}, {"extra", nullptr}}));
    } else {
      // If the call succeeds against expectation, value() yields an empty text and the comparison
      // fails instead of throwing.
      EXPECT_EQ(r.value("err", ""), cs.want) << cs.args;
    }
    ++id;
  }
}

TEST_F(DispatchTest, UnknownNamesAndBodyFailures) {
  auto c = connect();
  // Command names are case-sensitive: typed exists, Typed does not.
  EXPECT_EQ(c->call({{"id", 1}, {"cmd", "Typed"}, {"args", Json::object()}})["err"],
            "Command Typed not found");
  EXPECT_EQ(c->call({{"id", 2}, {"cmd", "no_such_command"}})["err"], "Command no_such_command not found");
  EXPECT_EQ(c->call({{"id", 3}, {"cmd", "fails"}})["err"], "Datensatz nicht gefunden");
  EXPECT_EQ(c->call({{"id", 4}, {"cmd", "throws"}})["err"], "Interner Fehler: kaputt");
  // A failure without a message leaves the placeholder empty.
  EXPECT_EQ(c->call({{"id", 6}, {"cmd", "throws_bare"}})["err"], "Interner Fehler: ");
  EXPECT_EQ(c->call({{"id", 5}, {"cmd", "cancel_optimize"}}), (Json{{"id", 5}, {"ok", nullptr}}));
  // The app lives in this process, so the flag the command sets can be read directly.
  EXPECT_TRUE(app_->opt->cancel.load());
}

TEST_F(DispatchTest, ChannelFromSeveralThreadsArrivesInOrderBeforeTheReply) {
  auto c = connect();
  const int n = 250;
  c->send({{"id", 9}, {"cmd", "stream"}, {"args", {{"progress", {{"__channel", 3}}}, {"n", n}}}});
  // Expects 4 * 250 = 1000 messages counting from 0 to 999. A lost, doubled or swapped one stops
  // the test at its position.
  for (int i = 0; i < 4 * n; ++i) {
    auto f = c->read();
    ASSERT_TRUE(f);
    Json m = f->json();
    ASSERT_EQ(m["ch"], 3);
    ASSERT_EQ(m["msg"], i);
  }
  auto f = c->read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->json(), (Json{{"id", 9}, {"ok", 4 * n}}));
}

TEST_F(DispatchTest, RepliesWriteFloatsInTheRecordsFloatText) {
  auto c = connect();
  c->send({{"id", 3}, {"cmd", "numbers"}});
  auto f = c->read();
  ASSERT_TRUE(f);
  // Compares the raw text, since parsing would make 1e-5 and 0.00001 equal. 1e15 is written out
  // with .0, and NaN becomes null.
  EXPECT_EQ(f->data, R"({"id":3,"ok":[1e-8,0.00001,1000000000000000.0,1.5e-7,0.1,100.0,-0.0,null]})");
}

TEST_F(DispatchTest, RawFloatReplyIsOneBinaryFrame) {
  auto c = connect();
  c->send({{"id", 77}, {"cmd", "floats"}});
  auto f = c->read();
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->binary);
  // An 8-byte request id followed by five doubles, 48 bytes in all.
  ASSERT_EQ(f->data.size(), 8u + 5 * 8);
  uint64_t id = 0;
  // The id is little-endian, so the loop starts at the highest byte: it stays 0 until byte 0 adds
  // 77. The unsigned cast prevents sign extension of bytes from 0x80 up.
  for (int i = 7; i >= 0; --i) id = (id << 8) | static_cast<unsigned char>(f->data[i]);
  EXPECT_EQ(id, 77u);
  double v[5];
  std::memcpy(v, f->data.data() + 8, sizeof v);  // this machine is little-endian
  EXPECT_EQ(v[0], 1.5);
  EXPECT_TRUE(std::isnan(v[1]));
  // -0.0 == 0.0 is true, so only the sign bit tells the two apart.
  EXPECT_TRUE(std::signbit(v[2]) && v[2] == 0.0);
  EXPECT_EQ(v[3], 1e300);
  EXPECT_EQ(v[4], -2.25);
}

TEST_F(DispatchTest, LongTasksDoNotStarveShortOnes) {
  auto c = connect();
  for (int i = 0; i < 12; ++i) c->send({{"id", 100 + i}, {"cmd", "slow"}});
  // All 12 slow commands depend on the closed gate, so this answer can only arrive if they do not
  // hold up the short one.
  Json r = c->call({{"id", 1}, {"cmd", "typed"},
                    {"args", {{"id", 1}, {"start", 0}, {"name", ""}, {"on", false}}}});
  EXPECT_EQ(r["id"], 1);
  EXPECT_TRUE(r.contains("ok"));
  // Stop requests answer on the delivering thread as well.
  EXPECT_EQ(c->call({{"id", 2}, {"cmd", "loop_stop"}}), (Json{{"id", 2}, {"ok", nullptr}}));
  gate_->release();
  // The slow commands may finish in any order, so ids are collected and counted; a doubled reply
  // would leave fewer than 12.
  std::set<int> done;
  for (int i = 0; i < 12; ++i) {
    auto f = c->read();
    ASSERT_TRUE(f);
    done.insert(f->json()["id"].get<int>());
  }
  EXPECT_EQ(done.size(), 12u);
}

TEST_F(DispatchTest, MalformedMessagesAreRefusedAndTheSocketKeepsWorking) {
  auto c = connect();
  // In turn: broken JSON, no object, no id, a negative id and an id that is text.
  for (std::string bad : {"{nope", "[1,2]", "{\"cmd\":\"typed\"}", "{\"id\":-1,\"cmd\":\"x\"}",
                          "{\"id\":\"a\",\"cmd\":\"x\"}"}) {
    c->send_text(bad);
    auto f = c->read();
    ASSERT_TRUE(f) << bad;
    Json m = f->json();
    // Without a usable id the refusal cannot name its request and carries null.
    EXPECT_TRUE(m["id"].is_null()) << bad;
    EXPECT_TRUE(m["err"].get<std::string>().rfind("malformed message", 0) == 0) << bad;
  }
  // Here the id is usable, so the error goes back as the reply to request 4.
  Json r = c->call({{"id", 4}, {"cmd", "typed"}, {"args", "text"}});
  EXPECT_EQ(r["err"], "invalid args for command `typed`: expected a JSON object");
  EXPECT_EQ(c->call({{"id", 5}, {"cmd", "chat_cancel"}})["ok"], nullptr);
}

TEST_F(DispatchTest, AMessageNestedAMillionDeepIsRefusedBeforeAnyCommandCopiesIt) {
  auto c = connect();
  // prop_update_apply takes its firms as a copied list; 128 levels in all still reach the command.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  c->send_text("{\"id\":9,\"cmd\":\"prop_update_apply\",\"args\":{\"firms\":" + deep + "}}");
  auto f = c->read(std::chrono::seconds(60));
  ASSERT_TRUE(f);
  // The id is null although the message carried 9: the depth is refused before the request is
  // looked at.
  EXPECT_EQ(f->json(), (Json{{"id", nullptr}, {"err", "malformed message: nested deeper than 128 levels"}}));
  // 126 lists plus the message object and the args object make exactly 128 levels, the deepest
  // still accepted.
  const std::string ok_depth = std::string(126, '[') + std::string(126, ']');
  Json r = c->call(Json::parse("{\"id\":10,\"cmd\":\"prop_update_apply\",\"args\":{\"firms\":" + ok_depth + "}}"));
  EXPECT_EQ(r["id"], 10);
  // Whether the command accepts such a list does not matter here; a reply with id 10 shows that it
  // was reached.
  EXPECT_TRUE(r.contains("err") || r.contains("ok")) << r.dump().substr(0, 200);
  EXPECT_EQ(c->call({{"id", 11}, {"cmd", "loop_stop"}})["ok"], nullptr);
}

TEST_F(DispatchTest, OversizedMessageClosesOnlyThatSocket) {
  auto c = connect();
  std::string big = "{\"id\":1,\"cmd\":\"typed\",\"args\":{\"name\":\"" + std::string(17u << 20, 'a') + "\"}}";
  beast::error_code ec;
  // The error code is not checked, because the server may close the socket while the 17 MiB are
  // still being sent.
  c->send_raw_error(ec, big);
  EXPECT_FALSE(c->read(std::chrono::seconds(5)).has_value());
  auto d = connect();
  EXPECT_EQ(d->call({{"id", 1}, {"cmd", "loop_stop"}})["ok"], nullptr);
}

TEST_F(DispatchTest, EventsReachEveryPage) {
  auto a = connect();
  auto b = connect();
  // Make sure both sockets are registered before broadcasting.
  a->call({{"id", 1}, {"cmd", "loop_stop"}});
  b->call({{"id", 1}, {"cmd", "loop_stop"}});
  // Passes through the sink set in SetUpTestSuite to the server's broadcast, which needs no
  // request from the page.
  app_->emit("live", {{"status", "verbunden"}});
  for (auto* c : {a.get(), b.get()}) {
    auto f = c->read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->json(), (Json{{"event", "live"}, {"payload", {{"status", "verbunden"}}}}));
  }
}

TEST_F(DispatchTest, RawBodyCommandsOverHttp) {
  std::string host = "127.0.0.1:" + std::to_string(server_->port());
  // Over HTTP the token travels in a header instead of the query. x-opts reaches the command
  // undecoded, so echo_raw returns e30= as it was sent.
  std::map<std::string, std::string> h = {{"x-token", server_->token()}, {"x-opts", "e30="}};
  auto r = http_request(server_->port(), http::verb::post, "/ipc/echo_raw", host, h, "a,b\n1,2\n");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Json::parse(r.body), (Json{{"ok", {{"len", 8}, {"opts", "e30="}}}}));
  // One byte above the 1024 that echo_raw was registered with.
  EXPECT_EQ(http_request(server_->port(), http::verb::post, "/ipc/echo_raw", host, h, std::string(1025, 'x')).status, 413);
  // A JSON command is not reachable by the raw route; a raw one over the socket runs without a body.
  r = http_request(server_->port(), http::verb::post, "/ipc/loop_stop", host, h, "");
  EXPECT_EQ(Json::parse(r.body), (Json{{"err", "Command loop_stop not found"}}));
  auto c = connect();
  EXPECT_EQ(c->call({{"id", 1}, {"cmd", "echo_raw"}})["err"], "kein Body");
}

TEST_F(DispatchTest, WindowCommandsWithoutWindow) {
  auto c = connect();
  // The message has a window key in place of cmd and is checked against the permission table,
  // which this suite leaves as constructed.
  EXPECT_EQ(c->call({{"id", 1}, {"window", "minimize"}})["err"], "window.minimize not allowed");
}

}  // namespace
