// The real program with --serve on a temporary data folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>

#include "app/tests/program.h"
#include "app/tests/ws_client.h"

namespace {

using namespace qbtest;
namespace fs = std::filesystem;

// Starts the real program for each test and looks at it from outside: its folders and database on
// disk, its HTTP answers and its WebSocket. The fixture takes port and token from the one line the
// program prints, and the tests build their requests from these. Database checks open a second
// SQLite connection beside the running program. At the end the fixture stops the program and
// requires that it printed nothing more.
std::set<std::string> tables(const fs::path& db, std::string* journal) {
  sqlite3* h = nullptr;
  std::set<std::string> names;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) names.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_prepare_v2(h, "PRAGMA journal_mode", -1, &st, nullptr);
  if (sqlite3_step(st) == SQLITE_ROW) *journal = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(h);
  return names;
}

// `port_`, `token_` and `host_` describe the program started in SetUp. A test that starts another
// one has to parse its line again before using them.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qb_startup_" + std::to_string(getpid()));
    fs::remove_all(root_);
    // Only the parent X is created; the program has to make `data` itself, and `strategies` beside
    // it.
    fs::create_directories(root_ / "X");
    prog_ = Program::start(root_ / "X" / "data");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(prog_.line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/#t=([0-9a-f]{64}))")))
        << prog_.line;
    port_ = static_cast<uint16_t>(std::stoi(m[1]));
    token_ = m[2];
    host_ = "127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    // stop() returns what came after the first line, so any further output fails the test, also
    // for a program that a test started in place of the first.
    EXPECT_EQ(prog_.stop(), "");  // exactly one line on standard output
    fs::remove_all(root_);
  }

  // Gives null when the server refuses the connection. The token travels in the query string,
  // while host and origin are passed separately so that each can be wrong on its own.
  std::unique_ptr<WsClient> ws(const std::string& token, const std::string& host,
                               const std::string& origin, int* status = nullptr) {
    return WsClient::connect(port_, "/ipc?token=" + token, host, origin, status);
  }

  fs::path root_;
  Program prog_;
  uint16_t port_ = 0;
  std::string token_, host_;
};

TEST_F(StartupTest, FoldersTablesAndWal) {
  EXPECT_TRUE(fs::is_directory(root_ / "X" / "data"));
  EXPECT_TRUE(fs::is_directory(root_ / "X" / "strategies"));
  std::string journal;
  auto names = tables(root_ / "X" / "data" / "app.sqlite", &journal);
  // The sets must be equal, so an extra table fails as well as a missing one. An AUTOINCREMENT
  // column would also fail here, since SQLite then adds its own sqlite_sequence table.
  std::set<std::string> want = {"runs", "opts", "settings", "chats", "glossary", "prop_presets",
                                "reports", "loops", "forward_runs", "paper_accounts",
                                "paper_journal", "watches"};
  EXPECT_EQ(names, want);
  // WAL mode is stored in the database file, so this separate connection sees what the program has
  // set.
  EXPECT_EQ(journal, "wal");
}

TEST_F(StartupTest, RestartKeepsRowsAndTables) {
  {
    sqlite3* h = nullptr;
    sqlite3_open((root_ / "X" / "data" / "app.sqlite").c_str(), &h);
    // The program is still running and may hold the write lock; the insert then waits up to 5000
    // ms before it gives up as busy.
    sqlite3_busy_timeout(h, 5000);
    ASSERT_EQ(sqlite3_exec(h, "INSERT INTO settings(key, value) VALUES ('model', 'm1')", nullptr,
                           nullptr, nullptr), SQLITE_OK);
    sqlite3_close(h);
  }
  // stop() waits for the process to end, so the two programs never share the folder. The new one
  // replaces `prog_`, and TearDown stops that one.
  prog_.stop();
  prog_ = Program::start(root_ / "X" / "data");
  ASSERT_FALSE(prog_.line.empty());
  sqlite3* h = nullptr;
  sqlite3_open((root_ / "X" / "data" / "app.sqlite").c_str(), &h);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, "SELECT value FROM settings WHERE key = 'model'", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "m1");
  sqlite3_finalize(st);
  sqlite3_close(h);
}

TEST_F(StartupTest, PageIsServedWithStrictPolicy) {
  auto r = http_request(port_, http::verb::get, "/", host_);
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Quambrixel"), std::string::npos);
  auto& csp = r.headers["Content-Security-Policy"];
  EXPECT_NE(csp.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(csp.find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos);
  EXPECT_EQ(r.headers.count("Access-Control-Allow-Origin"), 0u);
  EXPECT_EQ(http_request(port_, http::verb::get, "/nope.js", host_).status, 404);
  // The connection still goes to the local port; just the Host header differs. A foreign name is
  // refused even for the plain page, while localhost is accepted beside 127.0.0.1.
  EXPECT_EQ(http_request(port_, http::verb::get, "/", "evil.example:" + std::to_string(port_)).status, 403);
  EXPECT_EQ(http_request(port_, http::verb::get, "/", "localhost:" + std::to_string(port_)).status, 200);
}

TEST_F(StartupTest, SocketNeedsTokenHostAndOrigin) {
  std::string origin = "http://" + host_;
  // Each refused row departs from the accepted last one. The token with one character more shows
  // that a matching beginning is not enough. The row with a foreign host has an origin that agrees
  // with it, so comparing the two headers with each other would not catch it.
  struct Case {
    std::string token, host, origin;
    int status;
  } cases[] = {
      {"", host_, origin, 403},
      {std::string(64, '0'), host_, origin, 403},
      {token_ + "0", host_, origin, 403},
      {token_, "evil.example:" + std::to_string(port_), "http://evil.example:" + std::to_string(port_), 403},
      {token_, host_, "http://evil.example", 403},
      {token_, host_, "", 403},
      {token_, host_, origin, 101},
  };
  for (auto& c : cases) {
    if (c.status == 101) {
      EXPECT_TRUE(ws(c.token, c.host, c.origin));
      continue;
    }
    // A hand-written upgrade request makes the status code of the refusal readable; the real
    // client is tried afterwards with the same values.
    std::map<std::string, std::string> h = {{"Connection", "Upgrade"},
                                            {"Upgrade", "websocket"},
                                            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                            {"Sec-WebSocket-Version", "13"}};
    // An empty origin in the table means that the header is left out of this request.
    if (!c.origin.empty()) h["Origin"] = c.origin;
    auto r = http_request(port_, http::verb::get, "/ipc?token=" + c.token, c.host, h);
    EXPECT_EQ(r.status, c.status) << c.token << " " << c.host << " " << c.origin;
    EXPECT_FALSE(ws(c.token, c.host, c.origin));
  }
}

TEST_F(StartupTest, CommandsAndWindowCommandsOverTheSocket) {
  auto c = ws(token_, host_, "http://" + host_);
  ASSERT_TRUE(c);
  // Command names are case-sensitive: `run` exists, `Run` does not. Comparing the whole object
  // also checks that the answer carries the call's id.
  EXPECT_EQ(c->call({{"id", 1}, {"cmd", "Run"}, {"args", Json::object()}}),
            (Json{{"id", 1}, {"err", "Command Run not found"}}));
  // No loop is running in a fresh program, and stopping is still answered with ok.
  EXPECT_EQ(c->call({{"id", 2}, {"cmd", "loop_stop"}, {"args", Json::object()}}),
            (Json{{"id", 2}, {"ok", nullptr}}));
  // Admitted by the table, but --serve has no window.
  EXPECT_EQ(c->call({{"id", 3}, {"window", "minimize"}})["err"],
            "window.minimize not available: no window (--serve)");
  // "not allowed" means refused by the table, unlike "not available" above, which a permitted
  // command gets without a window.
  for (std::string refused : {"maximize", "set_title", "show", "hide", "notify", "bogus"})
    EXPECT_EQ(c->call({{"id", 4}, {"window", refused}})["err"], "window." + refused + " not allowed");
}

TEST_F(StartupTest, ImportRouteNeedsTokenAndAnswers) {
  // This route takes its token from a header and not from the query string. No Origin is sent at
  // first, and that is accepted here, unlike on the socket.
  std::map<std::string, std::string> h = {{"x-token", token_}, {"x-opts", "e30="}};
  auto r = http_request(port_, http::verb::post, "/ipc/import_csv", host_, h, "time,open\n");
  // A failed command is still HTTP 200 with its error in the JSON body; 403 is kept for requests
  // that are turned away before it runs.
  EXPECT_EQ(r.status, 200);
  // Empty options: the command itself answers.
  EXPECT_EQ(Json::parse(r.body)["err"].get<std::string>().rfind("missing field `symbol`", 0), 0u) << r.body;
  // A large body still gets the answer, not a reset.
  auto big = http_request(port_, http::verb::post, "/ipc/import_csv", host_, h, std::string(8u << 20, 'x'));
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(http_request(port_, http::verb::post, "/ipc/import_csv", host_, {{"x-opts", "e30="}}, "a").status, 403);
  // The map still holds the valid token, so the foreign origin alone causes this refusal.
  h["Origin"] = "http://evil.example";
  EXPECT_EQ(http_request(port_, http::verb::post, "/ipc/import_csv", host_, h, "a").status, 403);
}

}  // namespace
