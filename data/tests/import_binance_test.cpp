// Binance archive import against a fake archive host on 127.0.0.1 serving real ZIP files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>

#include "data/binance.h"
#include "data/kzb.h"
#include "data/tests/import_archive_server.h"

namespace {

namespace fs = std::filesystem;
using qbtest::ArchiveReply;
using qbtest::ArchiveServer;

struct TempDir {
  fs::path dir;
  TempDir() {
    dir = fs::temp_directory_path() / ("qb_binance_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~TempDir() { fs::remove_all(dir); }
};

int64_t at(int64_t y, unsigned m, unsigned d, int64_t minute = 0) {
  return qb::days_from_civil(y, m, d) * qb::MICROS_PER_DAY + minute * qb::MICROS_PER_MINUTE;
}

// Binance kline rows: open time, o, h, l, c, v, close time and the rest.
std::string kline_rows(int64_t t0_us, int n, bool micros = false) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    const int64_t t = t0_us + i * qb::MICROS_PER_MINUTE;
    const int64_t stamp = micros ? t : t / 1000;
    s += std::to_string(stamp) + ",100.5,101.0,99.5,100.25,1.5," + std::to_string(stamp + 59'999) +
         ",150.0,10,0.7,70.0,0\n";
  }
  return s;
}

const std::string FUTURES_HEADER =
    "open_time,open,high,low,close,volume,close_time,quote_volume,count,taker_buy_volume,"
    "taker_buy_quote_volume,ignore\n";

struct Env {
  qb::BinanceEnv env;
  std::mutex m;
  std::vector<int> waits;
  Env(const std::string& base, int64_t now) {
    env.base = base;
    env.now = [now]() -> qb::Result<int64_t> { return now; };
    env.wait = [this](int s) {
      std::lock_guard l(m);
      waits.push_back(s);
    };
  }
};

struct Progress {
  std::mutex m;
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  qb::ImportProgress fn() {
    return [this](uint64_t d, uint64_t t) {
      std::lock_guard l(m);
      seen.emplace_back(d, t);
    };
  }
};

TEST(BinancePlan, MonthlyThenDailyUpToYesterday) {
  auto names = [](const std::vector<std::string>& plan) {
    std::vector<std::string> out;
    for (auto& u : plan) out.push_back(u.substr(u.find("/data/") + 6));
    return out;
  };
  const std::string b = "https://h";
  EXPECT_EQ(names(qb::binance_plan(b, "BTCUSDT", "1m", false, 2024, 1, {2024, 3, 5})),
            (std::vector<std::string>{"spot/monthly/klines/BTCUSDT/1m/BTCUSDT-1m-2024-01.zip",
                                      "spot/monthly/klines/BTCUSDT/1m/BTCUSDT-1m-2024-02.zip",
                                      "spot/daily/klines/BTCUSDT/1m/BTCUSDT-1m-2024-03-01.zip",
                                      "spot/daily/klines/BTCUSDT/1m/BTCUSDT-1m-2024-03-02.zip",
                                      "spot/daily/klines/BTCUSDT/1m/BTCUSDT-1m-2024-03-03.zip",
                                      "spot/daily/klines/BTCUSDT/1m/BTCUSDT-1m-2024-03-04.zip"}));
  EXPECT_TRUE(qb::binance_plan(b, "X", "1m", false, 2024, 3, {2024, 3, 1}).empty());
  EXPECT_TRUE(qb::binance_plan(b, "X", "1m", false, 2024, 4, {2024, 3, 9}).empty());
  EXPECT_EQ(names(qb::binance_plan(b, "X", "1m", false, 2024, 2, {2024, 3, 1})),
            (std::vector<std::string>{"spot/monthly/klines/X/1m/X-1m-2024-02.zip"}));
  auto p = qb::binance_plan(b, "ETHUSDT", "1h", true, 2023, 11, {2024, 1, 10});
  ASSERT_EQ(p.size(), 11u);
  EXPECT_EQ(p[1], "https://h/data/futures/um/monthly/klines/ETHUSDT/1h/ETHUSDT-1h-2023-12.zip");
  EXPECT_EQ(p[10], "https://h/data/futures/um/daily/klines/ETHUSDT/1h/ETHUSDT-1h-2024-01-09.zip");
}

TEST(BinanceImport, ArgumentsCheckedBeforeAnyRequest) {
  TempDir t;
  Env e("http://127.0.0.1:1", at(2024, 3, 5));
  e.env.get = [](const std::string&) -> qb::HttpGetResult {
    ADD_FAILURE() << "no request expected";
    return {};
  };
  struct Case {
    std::string symbol, interval, from, want;
  };
  const std::vector<Case> cases = {
      {"BTC-USDT", "1m", "2024-01", "Ungültiges Symbol: BTC-USDT"},
      {"B", "1m", "2024-01", "Ungültiges Symbol: B"},
      {std::string(21, 'A'), "1m", "2024-01", "Ungültiges Symbol: " + std::string(21, 'A')},
      {"BTCUSDT", "1M", "2024-01", "Ungültiges Intervall: 1M"},
      {"BTCUSDT", "1w", "2024-01", "Ungültiges Intervall: 1w"},
      {"BTCUSDT", "60m", "2024-01", "Ungültiges Intervall: 60m"},
      {"BTCUSDT", " 1m", "2024-01", "Ungültiges Intervall:  1m"},
      {"BTCUSDT", "1m", "2016-12", "Startmonat als JJJJ-MM erwartet: 2016-12"},
      {"BTCUSDT", "1m", "2101-01", "Startmonat als JJJJ-MM erwartet: 2101-01"},
      {"BTCUSDT", "1m", "2024-13", "Startmonat als JJJJ-MM erwartet: 2024-13"},
      {"BTCUSDT", "1m", "2024", "Startmonat als JJJJ-MM erwartet: 2024"},
      {"BTCUSDT", "1m", "01-2024", "Startmonat als JJJJ-MM erwartet: 01-2024"},
      {"BTCUSDT", "1m", "2024-01-15", "Startmonat als JJJJ-MM erwartet: 2024-01-15"},
      {"BTCUSDT", "1m", "2024-", "Startmonat als JJJJ-MM erwartet: 2024-"},
      {"BTCUSDT", "1m", "2024-04", "Startmonat liegt in der Zukunft"},
      {"BTCUSDT", "12h", "2100-12", "Startmonat liegt in der Zukunft"},
  };
  for (auto& c : cases) {
    auto r = qb::run_binance_import(t.dir, c.symbol, c.interval, false, c.from, {}, e.env);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error(), c.want);
  }
  e.env.now = []() -> qb::Result<int64_t> { return qb::err("Systemzeit liegt vor 1970"); };
  EXPECT_EQ(qb::run_binance_import(t.dir, "BTCUSDT", "1m", false, "2024-1", {}, e.env).error(),
            "Systemzeit liegt vor 1970");
  EXPECT_TRUE(fs::is_empty(t.dir));
}

// A fault inside one download fails the import after the other downloads ended; the program
// goes on (the command answers it as an internal error).
TEST(BinanceImport, AFaultInOneDownloadFailsTheImportAfterTheOthers) {
  TempDir t;
  Env e("http://127.0.0.1:1", at(2024, 3, 5));
  std::atomic<int> asked{0};
  e.env.get = [&](const std::string& url) -> qb::HttpGetResult {
    ++asked;
    if (url.find("2024-02.zip") != std::string::npos) throw std::runtime_error("kaputt");
    return {false, 404, "", "nicht gefunden"};
  };
  std::string what;
  try {
    (void)qb::run_binance_import(t.dir, "BTCUSDT", "1m", false, "2024-01", {}, e.env);
  } catch (const std::runtime_error& x) {
    what = x.what();
  }
  EXPECT_EQ(what, "kaputt");
  EXPECT_EQ(asked.load(), 6);  // two months and four days
}

TEST(BinanceImport, MissingEmptyRetriedAndMicrosecondArchivesMerge) {
  TempDir t;
  std::mutex m;
  std::map<std::string, int> hits;
  ArchiveServer srv([&](const std::string& target) -> ArchiveReply {
    int n;
    {
      std::lock_guard l(m);
      n = ++hits[target];
    }
    const std::string name = target.substr(target.rfind('/') + 1);
    if (name == "BTCUSDT-1m-2024-01.zip") return {200, qbtest::make_zip(name, kline_rows(at(2024, 1, 1), 3))};
    if (name == "BTCUSDT-1m-2024-02.zip") return {404, "not here"};
    if (name == "BTCUSDT-1m-2024-03-01.zip") return {200, ""};
    if (name == "BTCUSDT-1m-2024-03-02.zip")
      return n == 1 ? ArchiveReply{500, "busy"} : ArchiveReply{200, qbtest::make_zip(name, kline_rows(at(2024, 3, 2), 2))};
    if (name == "BTCUSDT-1m-2024-03-03.zip") return {200, qbtest::make_zip(name, kline_rows(at(2024, 3, 3), 2, true))};
    if (name == "BTCUSDT-1m-2024-03-04.zip") return {200, qbtest::make_zip(name, kline_rows(at(2024, 3, 4), 2))};
    return {404, ""};
  });
  Env e(srv.base(), at(2024, 3, 5, 600));
  Progress p;
  auto r = qb::run_binance_import(t.dir, " btcusdt ", "1m", false, "2024-1", p.fn(), e.env);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->spec, "binance/BTCUSDT/1m");
  EXPECT_EQ(r->files, 6u);
  EXPECT_EQ(r->missing, 2u);
  EXPECT_EQ(r->rows, 9u);
  EXPECT_EQ(e.waits, std::vector<int>{2});
  EXPECT_EQ(hits["/data/spot/daily/klines/BTCUSDT/1m/BTCUSDT-1m-2024-03-02.zip"], 2);
  EXPECT_EQ(hits["/data/spot/monthly/klines/BTCUSDT/1m/BTCUSDT-1m-2024-02.zip"], 1);  // 404: no retry
  std::set<uint64_t> done;
  for (auto [d, tot] : p.seen) {
    EXPECT_EQ(tot, 6u);
    done.insert(d);
  }
  EXPECT_EQ(done, (std::set<uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(p.seen.size(), 6u);

  auto bars = qb::read_bar_file(t.dir / "binance/BTCUSDT/1m/2024.kzb", qb::TIME_MIN, qb::TIME_MAX);
  ASSERT_TRUE(bars.ok()) << bars.error();
  ASSERT_EQ(bars->size(), 9u);
  EXPECT_EQ(bars->t.front(), at(2024, 1, 1));
  EXPECT_EQ(bars->t[5], at(2024, 3, 3));  // the microsecond archive
  EXPECT_EQ(bars->t.back(), at(2024, 3, 4, 1));
  EXPECT_EQ(bars->c[0], 100.25);
}

TEST(BinanceImport, FuturesHeaderLineAndPaths) {
  TempDir t;
  ArchiveServer srv([&](const std::string& target) -> ArchiveReply {
    const std::string name = target.substr(target.rfind('/') + 1);
    if (target.rfind("/data/futures/um/monthly/klines/BTCUSDT/1h/", 0) == 0 && name == "BTCUSDT-1h-2024-02.zip") {
      std::string rows;
      for (int i = 0; i < 4; ++i) rows += kline_rows(at(2024, 2, 1) + i * qb::MICROS_PER_HOUR, 1);
      return {200, qbtest::make_zip(name, FUTURES_HEADER + rows)};
    }
    return {404, ""};
  });
  Env e(srv.base(), at(2024, 3, 1));
  auto r = qb::run_binance_import(t.dir, "BTCUSDT", "1h", true, "2024-02", {}, e.env);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->spec, "binance-futures/BTCUSDT/1h");
  EXPECT_EQ(r->files, 1u);
  EXPECT_EQ(r->rows, 4u);
  EXPECT_EQ(srv.targets(), std::vector<std::string>{"/data/futures/um/monthly/klines/BTCUSDT/1h/BTCUSDT-1h-2024-02.zip"});
  EXPECT_TRUE(fs::exists(t.dir / "binance-futures/BTCUSDT/1h/2024.kzb"));
}

TEST(BinanceImport, BadArchivesFailWithEarliestAddressAndWriteNothing) {
  const std::string good = qbtest::make_zip("a.csv", kline_rows(at(2024, 1, 1), 3));
  const std::string bad_crc = qbtest::with_bad_crc(qbtest::make_zip("a.csv", kline_rows(at(2024, 1, 1), 3), true));
  const std::string not_utf8 = qbtest::make_zip("a.csv", "1704067200000,1,1,1,1,1\n\xff\xfe\n");
  struct Case {
    std::string label;
    ArchiveReply first;  // answer for the first daily archive (2024-03-01)
    std::string reason;
    std::vector<int> waits;
  };
  const std::vector<Case> cases = {
      {"bad crc", {200, bad_crc}, "Invalid checksum", {}},
      {"not utf-8", {200, not_utf8}, "Eintrag ist kein gültiger UTF-8-Text", {}},
      {"not a zip", {200, "this is not a zip archive at all"}, "", {}},
      {"no rows", {200, qbtest::make_zip("a.csv", "\n")}, "Datei ist leer", {}},
      {"server error", {503, "down"}, "HTTP-Status 503", {2, 4}},
  };
  for (const Case& c : cases) {
    TempDir t;
    ArchiveServer srv([&](const std::string& target) -> ArchiveReply {
      if (target.find("-2024-03-01.zip") != std::string::npos) return c.first;
      if (target.find("-2024-03-02.zip") != std::string::npos) return {200, "also broken"};
      return {200, good};
    });
    Env e(srv.base(), at(2024, 3, 4));
    auto r = qb::run_binance_import(t.dir, "BTCUSDT", "1m", false, "2024-02", {}, e.env);
    ASSERT_FALSE(r.ok()) << c.label;
    const std::string url = srv.base() + "/data/spot/daily/klines/BTCUSDT/1m/BTCUSDT-1m-2024-03-01.zip: ";
    EXPECT_EQ(r.error().rfind(url, 0), 0u) << c.label << ": " << r.error();
    if (!c.reason.empty()) {
      EXPECT_EQ(r.error(), url + c.reason) << c.label;
    }
    EXPECT_EQ(e.waits, c.waits) << c.label;
    EXPECT_TRUE(fs::is_empty(t.dir)) << c.label;
    // Every archive of the plan was still tried.
    EXPECT_GE(srv.targets().size(), 3u) << c.label;
  }
}

TEST(BinanceImport, EveryArchiveMissingIsNoData) {
  TempDir t;
  ArchiveServer srv([](const std::string&) { return ArchiveReply{404, ""}; });
  Env e(srv.base(), at(2024, 3, 5));
  Progress p;
  auto r = qb::run_binance_import(t.dir, "NOPEUSDT", "5m", false, "2024-02", p.fn(), e.env);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Keine Daten für NOPEUSDT 5m ab 2024-02. Symbol und Startmonat prüfen.");
  EXPECT_EQ(p.seen.size(), 5u);
  EXPECT_TRUE(fs::is_empty(t.dir));
}

TEST(BinanceHttp, StatusBodyCapAndTimeLimit) {
  ArchiveServer srv([](const std::string& target) -> ArchiveReply {
    if (target == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(600));
    if (target == "/gone") return {404, "nope"};
    return {200, std::string(100, 'x')};
  });
  qb::HttpClient small(5'000, 10);
  auto r = small.get(srv.base() + "/big");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Antwort länger als 10 Bytes");
  r = small.get(srv.base() + "/gone");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.error, "HTTP-Status 404");
  qb::HttpClient quick(100, 1000);
  r = quick.get(srv.base() + "/slow");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
  r = quick.get(srv.base() + "/ok");
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body.size(), 100u);
}

TEST(BinanceUnzip, ArchiveShapes) {
  EXPECT_FALSE(qb::unzip_archive_bars("").ok());
  EXPECT_FALSE(qb::unzip_archive_bars("PK\x05\x06" + std::string(18, '\0')).ok());  // no entries
  auto r = qb::unzip_archive_bars(qbtest::make_zip("x.csv", kline_rows(at(2024, 1, 1), 2), true));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->size(), 2u);
}

}  // namespace
