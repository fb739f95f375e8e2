// CSV import: names, contract rules and file, options header, dry run and the stored dataset.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "data/csv.h"
#include "data/import_csv.h"
#include "data/kzb.h"
#include "data/listing.h"
#include "common/base64.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct TempDir {
  fs::path dir;
  TempDir() {
    dir = fs::temp_directory_path() / ("qb_import_csv_" + std::to_string(getpid()) + "_" +
                                       std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~TempDir() { fs::remove_all(dir); }
};

Json opts(std::string symbol = "ES", std::string source = "csv", bool dry = false, bool at_close = false) {
  return {{"symbol", symbol}, {"source", source}, {"tz", "UTC"}, {"at_close", at_close}, {"dry", dry},
          {"contract", {{"market", "futures"}, {"tick", 0.25}, {"point_value", 50}, {"qty_step", 1}}}};
}

std::string header(const Json& o) { return qb::base64_encode(o.dump()); }

std::string minutes_csv(int n, int start_min = 0) {
  std::string s = "time,open,high,low,close,volume\n";
  for (int i = 0; i < n; ++i) {
    const int64_t t = qb::days_from_civil(2024, 1, 2) * qb::MICROS_PER_DAY + 9 * qb::MICROS_PER_HOUR +
                      int64_t(start_min + i) * qb::MICROS_PER_MINUTE;
    char buf[96];
    std::snprintf(buf, sizeof buf, ":45,%d.5,%d.75,%d.25,%d.5,10\n", 100 + i, 100 + i, 100 + i, 100 + i);
    s += qb::civil_from_micros(t) + buf;
  }
  return s;
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(ImportNames, ValidNamesAndCaseMapping) {
  struct Case {
    std::string raw;
    bool symbol;  // symbol rules, else source rules
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{" es ", true, true},
                                          {"ES/1", true, false},
                                          {std::string(21, 'A'), true, false},
                                          {std::string(20, 'A'), true, true},
                                          {"6E", true, true},
                                          {"BTC-USD.P", true, true},
                                          {".ES", true, false},
                                          {"ß", true, true},
                                          {"", true, false},
                                          {"mt_5", false, false},
                                          {"dukas-copy", false, true},
                                          {" CSV ", false, true},
                                          {"-csv", false, false}}) {
    std::string n = c.symbol ? qb::upper_name(qb::trim_white(c.raw)) : qb::lower_name(qb::trim_white(c.raw));
    EXPECT_EQ(qb::is_valid_name(n, c.symbol ? "._-" : "-"), c.ok) << c.raw;
  }
  EXPECT_EQ(qb::upper_name("ß"), "SS");
  EXPECT_EQ(qb::upper_name("btc.usdt"), "BTC.USDT");
  EXPECT_EQ(qb::lower_name("Dukas\xE2\x84\xAA"), "dukask");  // Kelvin sign
}

TEST(ImportContract, RulesAndTomlText) {
  EXPECT_TRUE(qb::validate_contract({"futures", 0.25, 50, 1}).ok());
  EXPECT_EQ(qb::validate_contract({"Futures", 0.25, 50, 1}).error(), "Unbekannter Markt: Futures");
  EXPECT_EQ(qb::validate_contract({"perps", 0.25, 50, 1}).error(), "Unbekannter Markt: perps");
  const std::string tick_msg = "Tick, Punktwert und Mengenschritt müssen größer als 0 sein";
  for (qb::Contract c : {qb::Contract{"crypto", 0, 1, 1}, qb::Contract{"crypto", 1, -1, 1},
                         qb::Contract{"forex_cfd", 1, 1, NAN}, qb::Contract{"crypto", INFINITY, 1, 1}})
    EXPECT_EQ(qb::validate_contract(c).error(), tick_msg);

  EXPECT_EQ(qb::contract_toml_text({"futures", 0.25, 50, 1}),
            "market = \"futures\"\ntick = 0.25\npoint_value = 50.0\nqty_step = 1.0\n");
  EXPECT_EQ(qb::contract_toml_text({"crypto", 0.0001, 0.00001, 1000}),
            "market = \"crypto\"\ntick = 0.0001\npoint_value = 0.00001\nqty_step = 1000.0\n");
  EXPECT_EQ(qb::contract_toml_text({"crypto", 0.1, 1, 0.00000001}).substr(29), "point_value = 1.0\nqty_step = 0.00000001\n");

  // Written text reads back through the listing's reader.
  for (qb::Contract c : {qb::Contract{"futures", 0.25, 50, 1}, qb::Contract{"crypto", 0.1, 1e-8, 0.3}}) {
    auto back = qb::parse_contract_toml(qb::contract_toml_text(c));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c);
  }
}

TEST(ImportCsv, OptionFailuresWriteNothing) {
  TempDir t;
  const std::string body = minutes_csv(5);
  struct Case {
    std::optional<std::string> hdr;
    std::string want;
  };
  Json no_dry = opts();
  no_dry.erase("dry");
  Json null_contract = opts();
  null_contract["contract"] = nullptr;
  Json bad_market = opts("ES", "csv", true);
  bad_market["contract"]["market"] = "Futures";
  Json zero_tick = opts();
  zero_tick["contract"]["tick"] = 0;
  Json bad_zone = opts();
  bad_zone["tz"] = "Mars/Olympus";
  std::vector<Case> cases = {
      {std::nullopt, "Optionen fehlen"},
      {"e30=\n", "Optionen fehlen"},
      {"e30", "Base64-Text mit ungültiger Länge 3 (kein Vielfaches von 4)"},
      {header(no_dry), "missing field `dry` at line 1 column " + std::to_string(no_dry.dump().size())},
      {header(opts("ES/1")), "Ungültiges Symbol: ES/1 (A–Z, 0–9, . _ -, bis 20 Zeichen)"},
      {header(opts("ES", "mt_5")), "Ungültige Quelle: mt_5 (a–z, 0–9, -, bis 20 Zeichen)"},
      {header(bad_market), "Unbekannter Markt: Futures"},
      {header(zero_tick), "Tick, Punktwert und Mengenschritt müssen größer als 0 sein"},
  };
  for (auto& c : cases) {
    auto r = qb::run_csv_import(t.dir, body, c.hdr);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error(), c.want);
  }
  EXPECT_FALSE(qb::run_csv_import(t.dir, std::nullopt, header(opts())).ok());
  EXPECT_EQ(qb::run_csv_import(t.dir, std::nullopt, header(opts())).error(), "Datei fehlt");
  auto nc = qb::run_csv_import(t.dir, body, header(null_contract));
  EXPECT_NE(nc.error().find("struct Contract"), std::string::npos) << nc.error();
  auto bz = qb::run_csv_import(t.dir, body, header(bad_zone));
  EXPECT_EQ(bz.error().rfind("Zeitzone Mars/Olympus: ", 0), 0u) << bz.error();
  // Content failures.
  EXPECT_EQ(qb::run_csv_import(t.dir, "", header(opts())).error(), "Datei ist leer");
  EXPECT_EQ(qb::run_csv_import(t.dir, minutes_csv(1), header(opts())).error(),
            "Zu wenige Bars: mindestens zwei Zeilen nötig");
  EXPECT_EQ(qb::run_csv_import(t.dir, "2024-01-02 10:00,1,1,1,1\n2024-01-02 10:00,1,1,1,1\n", header(opts())).error(),
            "Zu wenige Bars: mindestens zwei Zeilen nötig");
  EXPECT_FALSE(qb::run_csv_import(t.dir, "\x89PNG\r\n\x1a\n\0\0\0\rIHDR garbage bytes here", header(opts())).ok());
  EXPECT_TRUE(fs::is_empty(t.dir));
}

TEST(ImportCsv, DryRunPreviewsWithoutWriting) {
  TempDir t;
  auto r = qb::run_csv_import(t.dir, minutes_csv(1000), header(opts(" es ", "CSV", true)));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["tf"], "1m");
  EXPECT_EQ((*r)["skipped"], 1);
  ASSERT_EQ((*r)["sample"].size(), 3u);
  EXPECT_EQ((*r)["sample"][0], (Json{"2024-01-02 09:00", 100.5, 100.75, 100.25, 100.5, 10.0}));
  EXPECT_TRUE(fs::is_empty(t.dir));

  // A cut-off last line is not read; a complete file without final line feed loses its last line.
  std::string cut = minutes_csv(4);
  cut += "2024-01-02 09:04:45,1";
  r = qb::run_csv_import(t.dir, cut, header(opts("ES", "csv", true)));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["sample"].size(), 3u);
  std::string two = minutes_csv(3);
  two.pop_back();
  r = qb::run_csv_import(t.dir, two, header(opts("ES", "csv", true)));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["sample"].size(), 2u);

  // at_close moves bars one step back, the label stays.
  r = qb::run_csv_import(t.dir, minutes_csv(3), header(opts("ES", "csv", true, true)));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["tf"], "1m");
  EXPECT_EQ((*r)["sample"][0][0], "2024-01-02 08:59");
  EXPECT_TRUE(fs::is_empty(t.dir));
}

TEST(ImportCsv, StoresDatasetWithContractAndKeepsOtherYears) {
  TempDir t;
  auto r = qb::run_csv_import(t.dir, minutes_csv(10), header(opts(" es ", "CSV")));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (Json{{"spec", "csv/ES/1m"}, {"rows", 10}, {"files", 1}, {"missing", 0}, {"gaps", 0},
                      {"dropped", 0}, {"duplicates", 0}, {"exact", true}}));
  EXPECT_EQ(read_file(t.dir / "csv/ES/contract.toml"),
            "market = \"futures\"\ntick = 0.25\npoint_value = 50.0\nqty_step = 1.0\n");
  auto bars = qb::read_bar_file(t.dir / "csv/ES/1m/2024.kzb", qb::TIME_MIN, qb::TIME_MAX);
  ASSERT_TRUE(bars.ok());
  ASSERT_EQ(bars->size(), 10u);
  EXPECT_EQ(bars->t[0] % qb::MICROS_PER_MINUTE, 45'000'000);

  // A failing second import leaves the stored year as it was.
  const std::string before = read_file(t.dir / "csv/ES/1m/2024.kzb");
  Json bad = opts("ES");
  bad["contract"]["qty_step"] = -1;
  EXPECT_FALSE(qb::run_csv_import(t.dir, minutes_csv(20), header(bad)).ok());
  EXPECT_FALSE(qb::run_csv_import(t.dir, "garbage without rows\n", header(opts("ES"))).ok());
  EXPECT_EQ(read_file(t.dir / "csv/ES/1m/2024.kzb"), before);

  auto list = qb::list_datasets(t.dir);
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(*list, (Json::array({{{"spec", "csv/ES/1m"}, {"rows", 10}, {"first", "2024-01-02"},
                                  {"last", "2024-01-02"},
                                  {"contract", {{"market", "futures"}, {"tick", 0.25}, {"point_value", 50.0},
                                                {"qty_step", 1.0}}}}})));
}

}  // namespace
