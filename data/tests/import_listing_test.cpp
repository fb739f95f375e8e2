// Dataset listing over real year files, and the chart's series window block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "data/dataset.h"
#include "data/kzb.h"
#include "data/listing.h"
#include "data/series_window.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct TempDir {
  fs::path dir;
  TempDir() {
    dir = fs::temp_directory_path() / ("qb_listing_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~TempDir() { fs::remove_all(dir); }
};

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// n one-minute bars from t0.
void year_file(const fs::path& p, int64_t t0, int n) {
  qb::Bars b;
  for (int i = 0; i < n; ++i) qb::push_bar(b, t0 + i * qb::MICROS_PER_MINUTE, 1, 2, 0.5, 1.5, 3);
  auto enc = qb::encode_bar_file(b);
  ASSERT_TRUE(enc.ok());
  write(p, enc->bytes);
}

int64_t day(int64_t y, unsigned m, unsigned d) { return qb::days_from_civil(y, m, d) * qb::MICROS_PER_DAY; }

TEST(DatasetListing, WalkOrderSpansAndContracts) {
  TempDir t;
  const fs::path d = t.dir;
  year_file(d / "binance/BTCUSDT/1m/2023.kzb", day(2023, 6, 1), 100);
  year_file(d / "binance/BTCUSDT/1m/2024.kzb", day(2024, 2, 29) + 23 * qb::MICROS_PER_HOUR + 10 * qb::MICROS_PER_MINUTE, 50);
  year_file(d / "binance/BTCUSDT/1h/2024.kzb", day(2024, 1, 1), 3);
  year_file(d / "binance/BTCUSDT/15m/2024.kzb", day(2024, 1, 1), 3);
  year_file(d / "binance/BTCUSDT/1d/2024.kzb", day(2024, 1, 1), 3);
  write(d / "binance/BTCUSDT/contract.toml",
        "market = \"crypto\"\ntick = 1\npoint_value = 1.0\nqty_step = 0.001\nextra = \"x\"\n");
  year_file(d / "binance-futures/ETHUSDT/1m/2024.kzb", day(2024, 1, 1), 2);
  write(d / "binance-futures/ETHUSDT/contract.toml", "market = \"crypto\"\ntick = 1\npoint_value = 1.0\n");
  write(d / "csv/ES/1m/2024.kzb.tmp", "partial");      // not a year file
  fs::create_directories(d / "csv/NQ/1m");              // no files at all
  write(d / "app.sqlite", "x");                         // files at the top are passed over
  write(d / ".cache/abc.wasm", "x");                    // a source folder holding only files

  auto r = qb::list_datasets(d);
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<std::string> specs;
  for (auto& e : *r) specs.push_back(e["spec"]);
  EXPECT_EQ(specs, (std::vector<std::string>{"binance/BTCUSDT/15m", "binance/BTCUSDT/1d", "binance/BTCUSDT/1h",
                                             "binance/BTCUSDT/1m", "binance-futures/ETHUSDT/1m"}));
  const Json& m = (*r)[3];
  EXPECT_EQ(m["rows"], 150);
  EXPECT_EQ(m["first"], "2023-06-01");
  EXPECT_EQ(m["last"], "2024-02-29");
  EXPECT_EQ(m["contract"], (Json{{"market", "crypto"}, {"tick", 1.0}, {"point_value", 1.0}, {"qty_step", 0.001}}));
  EXPECT_TRUE(m["contract"]["tick"].is_number_float());
  EXPECT_TRUE((*r)[4]["contract"].is_null());  // lacks qty_step

  // A damaged year file fails the whole listing with its path.
  write(d / "binance/BTCUSDT/1h/2023.kzb", std::string(11, 'x'));
  r = qb::list_datasets(d);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (d / "binance/BTCUSDT/1h/2023.kzb").string() + ": keine .kzb-Datei");

  EXPECT_EQ(*qb::list_datasets(d / "missing"), Json::array());
}

TEST(DatasetListing, ContractTextsThatAreNotContracts) {
  for (std::string bad : std::vector<std::string>{"", "market = \"crypto\"\ntick = 1\npoint_value = 1\n", "market = 1\ntick = 1\npoint_value = 1\nqty_step = 1\n",
                          "market = \"x\"\ntick = \"1\"\npoint_value = 1\nqty_step = 1\n", "market = = \n",
                          std::string("market = \"\xff\"\ntick = 1\npoint_value = 1\nqty_step = 1\n"),
                          "market = \"x\"\nmarket = \"y\"\ntick = 1\npoint_value = 1\nqty_step = 1\n",
                          "market = \"x\"\ntick = 99999999999999999999\npoint_value = 1\nqty_step = 1\n"})
    EXPECT_FALSE(qb::parse_contract_toml(bad)) << bad;
  auto c = qb::parse_contract_toml("market = \"perps\"\ntick = -1\npoint_value = 0\nqty_step = 2\n");
  ASSERT_TRUE(c);  // listed as read, not checked
  EXPECT_EQ(*c, (qb::Contract{"perps", -1, 0, 2}));
}

TEST(DatasetListing, ADeeplyNestedContractIsNoContractAndListsAsNone) {
  // Near the reader's 64 KB bound: the parser would recurse once per level.
  const std::string contract = "market = \"crypto\"\ntick = 1\npoint_value = 1\nqty_step = 1\n";
  std::string inline_tables = "x = ";
  for (int i = 0; i < 6'000; ++i) inline_tables += "{a = ";
  inline_tables += "1" + std::string(6'000, '}') + "\n";
  for (const std::string& deep :
       {contract + "x = " + std::string(30'000, '[') + std::string(30'000, ']') + "\n", contract + inline_tables}) {
    EXPECT_FALSE(qb::parse_contract_toml(deep));
    TempDir t;
    write(t.dir / "csv/ES/contract.toml", deep);
    year_file(t.dir / "csv/ES/1h/2024.kzb", day(2024, 3, 1), 5);
    auto r = qb::list_datasets(t.dir);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_TRUE((*r)[0]["contract"].is_null());
  }
  // Brackets inside strings and comments are no nesting.
  const std::string many(300, '[');
  auto c = qb::parse_contract_toml("market = \"" + many + "\" # " + many + "\ntick = 1\npoint_value = 1\nqty_step = 1\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->market, many);
}

TEST(DatasetListing, Utf8CheckAroundTheAsciiFastPath) {
  struct Case {
    std::string s;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"abcdefghijklmnop", true},
                                          {"abcdefgh\xff", false},
                                          {"abcdefg\xc3", false},
                                          {"abcdefgh\xc3\xa4ijklmnop\xe2\x82\xac", true},
                                          {"abcdefghijklmno\xed\xa0\x80", false},
                                          {"\xf0\x9f\x98\x80" "abcdefgh", true}})
    EXPECT_EQ(qb::is_valid_utf8(c.s), c.ok) << c.s;
}

TEST(SeriesWindow, BoundsOrderAndBits) {
  const size_t n = 12'000;
  std::vector<std::vector<double>> s(5, std::vector<double>(n));
  for (size_t k = 0; k < s.size(); ++k)
    for (size_t i = 0; i < n; ++i) s[k][i] = double(k * 100'000 + i);
  uint64_t odd_nan = 0x7ff8000000abcdefull;
  std::memcpy(&s[4][11'995], &odd_nan, 8);
  s[4][11'996] = -0.0;
  s[4][11'997] = -INFINITY;
  std::vector<std::span<const double>> spans(s.begin(), s.end());

  struct Case {
    uint64_t start, count;
    size_t w;
  };
  for (Case c : {Case{0, 5000, 5000}, Case{0, 7000, 5000}, Case{11'990, 5000, 10}, Case{12'000, 5000, 0},
                 Case{UINT64_MAX, UINT64_MAX, 0}, Case{5, 0, 0}, Case{100, 3, 3}}) {
    auto out = qb::series_window_reply(spans, n, c.start, c.count);
    ASSERT_EQ(out.size(), 5 * c.w) << c.start;
    const size_t s0 = std::min<uint64_t>(c.start, n);
    for (size_t k = 0; k < 5; ++k)
      for (size_t i = 0; i < c.w; ++i)
        ASSERT_EQ(std::memcmp(&out[k * c.w + i], &s[k][s0 + i], 8), 0) << k << " " << i;
  }
  EXPECT_TRUE(qb::series_window_reply({}, n, 0, 5000).empty());

  // A series shorter than the run gives gaps, never reads past its end.
  std::vector<double> shorter = {1, 2};
  std::vector<std::span<const double>> one = {shorter};
  auto out = qb::series_window_reply(one, 4, 1, 10);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], 2);
  EXPECT_TRUE(std::isnan(out[1]) && std::isnan(out[2]));
}

}  // namespace
