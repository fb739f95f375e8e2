// The command server under pages that never read and under connections that never speak.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/tests/ws_client.h"
#include "shell/server.h"

namespace {

using namespace qbtest;
using qb::shell::Server;
using qb::shell::ServerOptions;

// Answers "big" with a text of `n` bytes and everything else with 1, at once.
qb::shell::CommandHost echo_host() {
  qb::shell::CommandHost h;
  h.invoke = [](qb::shell::Invocation inv) {
    if (inv.cmd == "big") {
      inv.reply->ok(std::string(inv.args.value("n", 1u << 20), 'a'));
    } else {
      inv.reply->ok(1);
    }
  };
  return h;
}

struct Running {
  qb::shell::WebAssets assets = qb::shell::WebAssets::embedded();
  qb::shell::PermissionTable perms;
  std::unique_ptr<Server> server;
  explicit Running(ServerOptions o) {
    server = std::make_unique<Server>(assets, perms, echo_host(), o);
    EXPECT_TRUE(server->start().ok());
  }
  std::unique_ptr<WsClient> page() {
    std::string host = "127.0.0.1:" + std::to_string(server->port());
    auto c = WsClient::connect(server->port(), "/ipc?token=" + server->token(), host, "http://" + host);
    EXPECT_TRUE(c);
    return c;
  }
};

// Reads frames until the connection ends; the count, or -1 when it stays open past `limit`.
int frames_until_closed(WsClient& c, std::chrono::seconds limit) {
  int n = 0;
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto f = c.read(std::chrono::seconds(3));
    if (!f) return n;
    ++n;
  }
  return -1;
}

void wait_for(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

struct LimitCase {
  const char* what;
  size_t budget, peer_cap;
};

class ReplyLimits : public ::testing::TestWithParam<LimitCase> {};

// A page that sends requests and never reads its answers is closed once its unread bytes pass
// the limit; the other page keeps working.
TEST_P(ReplyLimits, PageThatDoesNotReadIsClosedOthersKeepWorking) {
  ServerOptions o;
  o.reply_budget = GetParam().budget;
  o.peer_queue_cap = GetParam().peer_cap;
  Running r(o);
  auto sleeper = r.page();
  auto reader = r.page();
  const int asked = 60;  // 60 MB of answers, far past what the socket buffers hold
  for (int i = 0; i < asked; ++i) sleeper->send({{"id", i}, {"cmd", "big"}});
  wait_for([&] { return r.server->queued_reply_bytes() > 0; });
  wait_for([&] { return r.server->queued_reply_bytes() == 0; });
  EXPECT_EQ(r.server->queued_reply_bytes(), 0u);
  // The reader is served, also with a large answer.
  EXPECT_EQ(reader->call({{"id", 1}, {"cmd", "small"}}), (Json{{"id", 1}, {"ok", 1}}));
  auto big = reader->call({{"id", 2}, {"cmd", "big"}, {"args", {{"n", 3u << 20}}}});
  ASSERT_TRUE(big.is_object());
  EXPECT_EQ(big["ok"].get<std::string>().size(), 3u << 20);
  // The sleeper gets what was already on its way, then the end of its socket.
  int got = frames_until_closed(*sleeper, std::chrono::seconds(30));
  EXPECT_GE(got, 0) << "the page's socket stays open";
  EXPECT_LT(got, asked);
}

INSTANTIATE_TEST_SUITE_P(Limits, ReplyLimits,
                         ::testing::Values(LimitCase{"budget of all pages", 8u << 20, 512u << 20},
                                           LimitCase{"cap of one page", 1u << 30, 8u << 20}),
                         [](const auto& info) { return std::string(info.index == 0 ? "Budget" : "PeerCap"); });

}  // namespace
