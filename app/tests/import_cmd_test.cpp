// The import commands and the dataset listing over the real command server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "app/app.h"
#include "app/dispatch.h"
#include "app/run_state.h"
#include "app/tests/ws_client.h"
#include "data/bars.h"
#include "data/load.h"
#include "data/tests/import_archive_server.h"
#include "shell/server.h"
#include "common/base64.h"

namespace {

using namespace qbtest;
namespace fs = std::filesystem;

// Runs the import commands against a real command server inside the test process and checks the
// replies, the dataset listing and the bars read back. Setup builds app, command registry,
// dispatcher and server once for the whole suite. CSV imports go in as HTTP posts with their
// options in a header, while the Binance import and the listing go over a WebSocket. All tests
// share one data directory, so a dataset stored by one stays visible to those after it.
class ImportCmdTest : public ::testing::Test {
 protected:
  // The data directory variable is set before the app is built, and the commands are registered
  // before the dispatcher gets the registry. The process id in the path keeps parallel test
  // processes apart.
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("qb_import_cmd_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    setenv("QUAMBRI_DATA", (dir_ / "data").c_str(), 1);
    auto app = qb::setup_app("com.quambrixel.test");
    ASSERT_TRUE(app.ok()) << app.error();
    // Ownership is released to a plain pointer: app, dispatcher and server live until the process
    // ends, so no static destructor takes one away while another still refers to it.
    app_ = std::move(*app).release();
    reg_ = new qb::Registry;
    qb::register_commands(*reg_);
    disp_ = new qb::Dispatcher(*app_, *reg_, 2);
    assets_ = new qb::shell::WebAssets(qb::shell::WebAssets::embedded());
    perms_ = new qb::shell::PermissionTable;
    server_ = new qb::shell::Server(*assets_, *perms_, disp_->host());
    auto s = server_->start();
    ASSERT_TRUE(s.ok()) << s.error();
  }
  // The server stops before its directory is deleted, so that no request is served on a vanishing
  // store.
  static void TearDownTestSuite() {
    server_->stop();
    fs::remove_all(dir_);
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  std::unique_ptr<WsClient> connect() {
    auto c = WsClient::connect(server_->port(), "/ipc?token=" + server_->token(), host(), "http://" + host());
    EXPECT_TRUE(c);
    return c;
  }
  // The body is the bare CSV, so the options travel as base64 of their JSON in `x-opts`. Status
  // 200 is expected for refused imports too: a refusal shows only as `err` in the reply.
  Json post_csv(const Json& opts, const std::string& body) {
    std::map<std::string, std::string> h = {{"x-token", server_->token()}, {"x-opts", qb::base64_encode(opts.dump())}};
    auto r = http_request(server_->port(), http::verb::post, "/ipc/import_csv", host(), h, body);
    EXPECT_EQ(r.status, 200);
    return Json::parse(r.body);
  }

  static inline fs::path dir_;
  static inline qb::App* app_;
  static inline qb::Registry* reg_;
  static inline qb::Dispatcher* disp_;
  static inline qb::shell::WebAssets* assets_;
  static inline qb::shell::PermissionTable* perms_;
  static inline qb::shell::Server* server_;
};

TEST_F(ImportCmdTest, CsvDryRunImportListAndLoad) {
  std::string csv = "Date,Open,High,Low,Close,Volume\n";
  for (int i = 0; i < 30; ++i)
    csv += "2024-01-02 10:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ",1.5,2.25,1.25,2,7\n";
  // The symbol's blanks and lower case and the source's capitals are deliberate: the stored spec
  // must come out as `csv/ES/1m`. The contract array is market, tick, point value and quantity
  // step, as the listing below names them.
  Json opts = {{"symbol", " es "}, {"source", "CSV"}, {"tz", "UTC"}, {"at_close", false}, {"dry", true},
               {"contract", {"futures", 0.25, 50, 1}}};
  // 200 bytes hold the 32-byte header, four rows of 35 bytes and 28 bytes of a fifth, which breaks
  // off inside its low price.
  Json dry = post_csv(opts, csv.substr(0, 200));
  ASSERT_TRUE(dry.contains("ok")) << dry;
  EXPECT_EQ(dry["ok"]["tf"], "1m");
  EXPECT_EQ(dry["ok"]["skipped"], 1);
  EXPECT_EQ(dry["ok"]["sample"][0], (Json{"2024-01-02 10:00", 1.5, 2.25, 1.25, 2.0, 7.0}));
  // This holds only while no earlier test has stored a CSV dataset in the shared directory.
  EXPECT_FALSE(fs::exists(app_->data_dir / "csv"));

  // A stored import empties the bar cache; a dry run leaves it.
  app_->backtest->bar_cache.with([](auto& slot) { slot = std::make_shared<qb::BarCacheEntry>(); });
  opts["dry"] = false;
  Json real = post_csv(opts, csv);
  EXPECT_FALSE(app_->backtest->bar_cache.with([](auto& slot) { return bool(slot); }));
  EXPECT_EQ(real, (Json{{"ok",
                         {{"spec", "csv/ES/1m"}, {"rows", 30}, {"files", 1}, {"missing", 0}, {"gaps", 0},
                          {"dropped", 0}, {"duplicates", 0}, {"exact", true}}}}));

  // Bad options change nothing.
  std::map<std::string, std::string> h = {{"x-token", server_->token()}};
  auto r = http_request(server_->port(), http::verb::post, "/ipc/import_csv", host(), h, csv);
  EXPECT_EQ(Json::parse(r.body), (Json{{"err", "Optionen fehlen"}}));
  // A slash would add a level to the `csv/ES/1m` form of the spec.
  opts["symbol"] = "ES/1";
  EXPECT_EQ(post_csv(opts, csv)["err"], "Ungültiges Symbol: ES/1 (A–Z, 0–9, . _ -, bis 20 Zeichen)");

  auto c = connect();
  // The whole list is compared, so this test must run before the Binance import adds its dataset.
  // The refused imports above must have left no entry either.
  Json list = c->call({{"id", 1}, {"cmd", "datasets"}});
  EXPECT_EQ(list, (Json{{"id", 1},
                        {"ok", Json::array({{{"spec", "csv/ES/1m"}, {"rows", 30}, {"first", "2024-01-02"},
                                             {"last", "2024-01-02"},
                                             {"contract", {{"market", "futures"}, {"tick", 0.25},
                                                           {"point_value", 50.0}, {"qty_step", 1.0}}}}})}}));
  // Over the WebSocket the command comes without a file body.
  EXPECT_EQ(c->call({{"id", 2}, {"cmd", "import_csv"}, {"args", {{"symbol", "ES"}}}})["err"], "Datei fehlt");

  auto loaded = qb::load_bars(app_->data_dir, "csv/ES/1m", "", "", "", "utc", false);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->bars.size(), 30u);
  EXPECT_EQ(loaded->bars.c.back(), 2.0);
}

TEST_F(ImportCmdTest, BinanceImportWithProgress) {
  // Every archive the plan asks for holds three one-minute bars at the start of its period.
  ArchiveServer srv([](const std::string& target) -> ArchiveReply {
    const std::string name = target.substr(target.rfind('/') + 1);  // ETHUSDT-1m-YYYY-MM[-DD].zip
    // The prefix `ETHUSDT-1m-` is 11 characters and `.zip` is 4, hence 15. Seven characters left
    // mean a monthly archive, which starts on day 01.
    const std::string date = name.substr(11, name.size() - 15);
    auto t0 = qb::parse_date(date.size() == 7 ? date + "-01" : date);
    if (!t0.ok() || target.find("/data/spot/") != 0) return {404, ""};
    std::string rows;
    for (int i = 0; i < 3; ++i) {
      const int64_t ms = (*t0 + i * qb::MICROS_PER_MINUTE) / 1000;
      // The close time is the last millisecond of the minute, 59,999 after the open.
      rows += std::to_string(ms) + ",10,11,9,10.5,2," + std::to_string(ms + 59'999) + ",20,3,1,10,0\n";
    }
    return {200, make_zip(name.substr(0, name.size() - 4) + ".csv", rows)};
  });
  // The server runs in this process, so the variable reaches it; it must be set before the import
  // is sent.
  setenv("QB_BINANCE_ARCHIVE_BASE", srv.base().c_str(), 1);

  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  qb::CivilDate today = qb::civil_from_days(qb::floor_div(now, qb::MICROS_PER_DAY));
  // In January the previous month is December of the year before.
  const int64_t py = today.month == 1 ? today.year - 1 : today.year;
  const unsigned pm = today.month == 1 ? 12 : today.month - 1;
  // One monthly archive for last month plus one daily archive for each finished day of this month.
  // On the 15th that is 1 + 14 = 15 archives, so 45 rows and 14 gaps between them; on the 1st it
  // is one archive and no gap.
  const uint64_t total = 1 + (today.day - 1);
  char from[16];
  std::snprintf(from, sizeof from, "%lld-%02u", static_cast<long long>(py), pm);

  auto c = connect();
  // Sent without waiting for the reply, because progress frames come on the same connection first.
  c->send({{"id", 7},
           {"cmd", "import_binance"},
           {"args", {{"symbol", "ethusdt"}, {"interval", "1m"}, {"futures", false}, {"from", from},
                     {"progress", {{"__channel", 4}}}}}});
  // A set, so a repeated progress value counts once and `total` different values are needed.
  std::set<uint64_t> done;
  Json reply;
  // The first frame without `ch` is the reply and ends the loop, so progress arriving after it
  // would be missed and fail the count.
  for (;;) {
    auto f = c->read();
    ASSERT_TRUE(f);
    Json m = f->json();
    if (m.contains("ch")) {
      EXPECT_EQ(m["ch"], 4);
      EXPECT_EQ(m["msg"]["total"], total);
      done.insert(m["msg"]["done"].get<uint64_t>());
      continue;
    }
    reply = m;
    break;
  }
  EXPECT_EQ(done.size(), total);
  EXPECT_EQ(reply, (Json{{"id", 7},
                         {"ok",
                          {{"spec", "binance/ETHUSDT/1m"}, {"rows", 3 * total}, {"files", total}, {"missing", 0},
                           {"gaps", total - 1}, {"dropped", 0}, {"duplicates", 0}, {"exact", true}}}}));
  Json list = c->call({{"id", 8}, {"cmd", "datasets"}});
  bool found = false;
  // Searched instead of compared whole, since the CSV test may have left its dataset in the list.
  for (auto& e : list["ok"])
    if (e["spec"] == "binance/ETHUSDT/1m") {
      found = true;
      EXPECT_EQ(e["rows"], 3 * total);
      EXPECT_TRUE(e["contract"].is_null());
    }
  EXPECT_TRUE(found) << list;

  Json bad = c->call({{"id", 9},
                      {"cmd", "import_binance"},
                      {"args", {{"symbol", "ETH-USDT"}, {"interval", "1m"}, {"futures", false}, {"from", from},
                                {"progress", {{"__channel", 5}}}}}});
  EXPECT_EQ(bad["err"], "Ungültiges Symbol: ETH-USDT");
  unsetenv("QB_BINANCE_ARCHIVE_BASE");
}

}  // namespace

namespace {

// The answer to a request written byte by byte, as a hostile page or tool may send it.
std::string raw_exchange(uint16_t port, const std::string& request) {
  net::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  net::write(s, net::buffer(request));
  std::string out;
  beast::error_code ec;
  char buf[4096];
  // Reads until the peer closes or an error occurs, so the request must ask for `Connection:
  // close`. A reset yields whatever had arrived, perhaps nothing.
  for (;;) {
    size_t n = s.read_some(net::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace

// A control character in a header field drops that field: the command answers as without it,
// instead of the connection being reset.
TEST_F(ImportCmdTest, ControlCharacterInOptionsHeaderAnswersOptionenFehlen) {
  std::string body = "Date,Open,High,Low,Close\n2024-01-02,1,1,1,1\n2024-01-03,1,1,1,1\n";
  // The control character stands at the end, alone and in the middle. The last literal is split
  // because `\x0b0` would be read as one longer hex escape.
  for (std::string opts : {std::string("e30=\x01"), std::string("\x7f"), std::string("e3\x0b" "0=")}) {
    std::string req = "POST /ipc/import_csv HTTP/1.1\r\nHost: " + host() + "\r\nx-opts: " + opts +
                      "\r\nx-token: " + server_->token() + "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
    std::string answer = raw_exchange(server_->port(), req);
    // Stops here if the header end is missing, as the offset of the body below is computed from
    // it.
    ASSERT_NE(answer.find("\r\n\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_EQ(Json::parse(answer.substr(answer.find("\r\n\r\n") + 4)), (Json{{"err", "Optionen fehlen"}}));
  }
  // Without the token (here: the token's field holds the control character) nothing runs.
  std::string req = "POST /ipc/import_csv HTTP/1.1\r\nHost: " + host() + "\r\nx-token: \x01" + server_->token() +
                    "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  std::string answer = raw_exchange(server_->port(), req);
  // A missing token is refused by the HTTP status itself, unlike missing options, which give 200
  // with an `err` body.
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 403 Forbidden");
}
