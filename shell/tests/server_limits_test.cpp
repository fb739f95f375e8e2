// The command server under pages that never read and under connections that never speak.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// The server's own ends of the connections to `port` (the test process hosts the server): the
// sockets bound to that port that have a peer.
std::vector<int> accepted_sockets(uint16_t port) {
  std::vector<int> out;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    sockaddr_in self{}, peer{};
    socklen_t n = sizeof self, m = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &n) != 0 || self.sin_family != AF_INET) continue;
    if (ntohs(self.sin_port) != port || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &m) != 0) continue;
    out.push_back(fd);
  }
  return out;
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

size_t resident_bytes() {
  size_t pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f) {
    if (std::fscanf(f, "%zu %zu", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * size_t(sysconf(_SC_PAGESIZE));
}

// The replies queued for pages that did not read go back to the system when the pages close,
// not only to the allocator.
TEST(ReplyMemory, ClosedPagesGiveTheirQueuedRepliesBack) {
  // A program that has freed one large block before: the allocator then keeps blocks of up to
  // that size in its own heap instead of mapping each on its own.
  {
    void* volatile big = std::malloc(30u << 20);
    std::free(big);
  }
  ServerOptions o;
  o.peer_queue_cap = 96u << 20;
  Running r(o);
  const size_t before = resident_bytes();
  size_t peak = 0;
  {
    std::vector<std::unique_ptr<WsClient>> pages;
    for (int p = 0; p < 3; ++p) pages.push_back(r.page());
    for (auto& page : pages)
      for (int i = 0; i < 60; ++i) page->send({{"id", i}, {"cmd", "big"}});
    wait_for([&] { return r.server->queued_reply_bytes() >= 150u << 20; });
    ASSERT_GE(r.server->queued_reply_bytes(), 150u << 20);
    peak = resident_bytes();
  }
  wait_for([&] { return r.server->queued_reply_bytes() == 0; });
  ASSERT_EQ(r.server->queued_reply_bytes(), 0u);
  size_t after = resident_bytes();
  for (int i = 0; i < 200 && after > before + (40u << 20); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after = resident_bytes();
  }
  EXPECT_GT(peak, before + (150u << 20));
  EXPECT_LT(after, before + (40u << 20)) << "before " << (before >> 20) << " MB, peak " << (peak >> 20)
                                         << " MB, after " << (after >> 20) << " MB";
}

// A raw TCP connection to the server that sends nothing (or a request when asked).
int raw_connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// The status line of GET / over the connection, or "" when nothing comes.
std::string get_root(int fd, uint16_t port) {
  std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return "";
  char buf[64] = {};
  ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "";
  std::string line(buf, static_cast<size_t>(n));
  return line.substr(0, line.find("\r\n"));
}

// True when the server has closed the connection (EOF), false while it stays open.
bool closed_by_server(int fd) {
  char c;
  timeval tv{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return ::recv(fd, &c, 1, 0) == 0;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Connections that never send a request are capped; the longest idle ones go first, and the
// page still loads.
TEST(PlainConnections, IdleOnesAreCappedOldestFirst) {
  ServerOptions o;
  o.max_plain_connections = 4;
  Running r(o);
  std::vector<int> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(raw_connect(r.server->port()));
    ASSERT_GE(idle.back(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int page = raw_connect(r.server->port());
  EXPECT_EQ(get_root(page, r.server->port()), "HTTP/1.1 200 OK");
  ::close(page);
  int open = 0;
  for (size_t i = 0; i < idle.size(); ++i) {
    bool gone = closed_by_server(idle[i]);
    if (i < 6) {
      EXPECT_TRUE(gone) << "connection " << i << " is among the oldest";
    }
    open += !gone;
    ::close(idle[i]);
  }
  EXPECT_LE(open, 4);
}

// Out of descriptors the accept loop pauses instead of spinning, makes room by closing an idle
// connection, and the page loads.
TEST(PlainConnections, OutOfDescriptorsNeitherSpinsNorLocksThePageOut) {
  Running r(ServerOptions{});
  const uint16_t port = r.server->port();
  int idle = raw_connect(port);
  ASSERT_GE(idle, 0);
  // Taken by the server once its end of the connection shows up.
  wait_for([&] { return !accepted_sockets(port).empty(); });
  ASSERT_EQ(accepted_sockets(port).size(), 1u) << "the server never took the idle connection";

  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  rlimit small = old;
  small.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  // Room for exactly one client socket; the server's accept then finds none.
  ::close(filler.back());
  filler.pop_back();
  int page = raw_connect(port);
  ASSERT_GE(page, 0);
  // The idle connection goes so the page's connection can be taken.
  EXPECT_TRUE([&] {
    for (int i = 0; i < 50; ++i)
      if (closed_by_server(idle)) return true;
    return false;
  }());
  std::string got = get_root(page, port);
  int e = errno;
  EXPECT_EQ(got, "HTTP/1.1 200 OK") << strerror(e);
  ::close(page);

  // Nothing idle left to close: the loop waits, using next to no processor time, and takes
  // the connection once descriptors are free again.
  ::close(idle);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ::close(filler.back());
  filler.pop_back();
  int again = raw_connect(port);
  ASSERT_GE(again, 0);
  const double t0 = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const double used = cpu_seconds() - t0;
  for (int fd : filler) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_LT(used, 0.3) << "the accept loop spins";
  EXPECT_EQ(get_root(again, port), "HTTP/1.1 200 OK");
  ::close(again);
}

}  // namespace

namespace {

// The window asks for its own port every start, so that the page keeps its local storage; a
// port another program holds falls back to a free one, and only when asked to.
TEST(ServerPort, TakenPortFallsBackOnlyWhenAsked) {
  Running first(ServerOptions{});
  ServerOptions want;
  want.port = first.server->port();
  qb::shell::WebAssets assets = qb::shell::WebAssets::embedded();
  qb::shell::PermissionTable perms;
  Server strict(assets, perms, echo_host(), want);
  auto refused = strict.start();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("127.0.0.1:" + std::to_string(want.port) + ": ", 0), 0u) << refused.error();
  want.any_port_if_taken = true;
  Server lenient(assets, perms, echo_host(), want);
  ASSERT_TRUE(lenient.start().ok());
  EXPECT_NE(lenient.port(), want.port);
  EXPECT_NE(lenient.port(), 0);
}

// Every accepted connection, a plain HTTP one and a page's socket alike, sends at once: a reply
// larger than one segment must not wait for the peer's delayed acknowledgement.
TEST(ServerSockets, AcceptedConnectionsSetNoDelay) {
  Running r(ServerOptions{});
  int plain = raw_connect(r.server->port());  // stays open: it has not asked for anything yet
  ASSERT_GE(plain, 0);
  auto page = r.page();
  EXPECT_EQ(page->call({{"id", 1}, {"cmd", "small"}}), (Json{{"id", 1}, {"ok", 1}}));
  wait_for([&] { return accepted_sockets(r.server->port()).size() == 2; });
  auto fds = accepted_sockets(r.server->port());
  EXPECT_EQ(fds.size(), 2u);
  for (int fd : fds) {
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_NE(on, 0) << "socket " << fd << " without TCP_NODELAY";
  }
  ::close(plain);
}

// A reply goes out as one frame however large: the page's browser handles each frame as work of
// its own, and a reply cut into small frames costs it milliseconds.
TEST(ServerSockets, ALargeReplyIsOneFrame) {
  Running r(ServerOptions{});
  const std::string host = "127.0.0.1:" + std::to_string(r.server->port());
  net::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), r.server->port()));
  ws.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& req) { req.set(http::field::origin, "http://" + host); }));
  ws.handshake(host, "/ipc?token=" + r.server->token());
  const size_t n = 300000;
  ws.write(net::buffer(Json{{"id", 1}, {"cmd", "big"}, {"args", {{"n", n}}}}.dump()));
  const size_t whole = Json{{"id", 1}, {"ok", std::string(n, 'a')}}.dump().size();
  // The frame header as it comes off the socket: FIN and opcode, then the 64-bit length.
  timeval tv{10, 0};
  ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  unsigned char head[10];
  beast::error_code ec;
  net::read(ws.next_layer(), net::buffer(head, sizeof head), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(head[0], 0x81) << "a text frame with FIN set";
  ASSERT_EQ(head[1], 127) << "unmasked, with a 64-bit length";
  uint64_t len = 0;
  for (int i = 2; i < 10; ++i) len = len << 8 | head[i];
  EXPECT_EQ(len, whole);
}

}  // namespace
