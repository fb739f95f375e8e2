#include <gtest/gtest.h>

#include <fstream>

#include "data/bars.h"
#include "data/dataset.h"
#include "data/tests/test_util.h"

using namespace qb;
using namespace qb::test;
namespace fs = std::filesystem;

namespace {
void touch(const fs::path& p) { std::ofstream(p) << "x"; }
}  // namespace

TEST(Dataset, ResolveCases) {
  TempDir tmp;
  const fs::path d = tmp.dir;
  fs::create_directories(d / "binance/BTCUSDT/1m");
  fs::create_directories(d / "binance/ETHX/1m");
  fs::create_directories(d / "binance/ETHX/1h");
  fs::create_directories(d / "binance/EMPTY");
  touch(d / "binance/BTCUSDT/contract.toml");  // a file is no timeframe folder
  fs::create_directories(d / "solo/ONLY/5m");
  struct Case { const char* spec; std::string want; bool ok; };
  const Case cases[] = {
      {"binance/BTCUSDT/1m", (d / "binance/BTCUSDT/1m").string(), true},
      {"binance/BTCUSDT/9m", (d / "binance/BTCUSDT/9m").string(), true},  // need not exist
      {"binance/BTCUSDT", (d / "binance/BTCUSDT/1m").string(), true},
      {"binance/ETHX", "Datensatz `binance/ETHX`: Timeframe angeben (vorhanden: 1h, 1m)", false},
      {"binance/EMPTY", "Datensatz `binance/EMPTY`: Timeframe angeben (vorhanden: )", false},
      {"binance/ETHUSDT", (d / "binance/ETHUSDT").string() + ": nicht gefunden", false},
      {"solo", (d / "solo/ONLY").string(), true},  // one part: the single subfolder of the source
      {"binance", "Datensatz `binance`: Timeframe angeben (vorhanden: BTCUSDT, EMPTY, ETHX)", false},
      {"binance//BTCUSDT", "Datensatz `binance//BTCUSDT`: ungültig", false},
      {"/binance/BTCUSDT", "Datensatz `/binance/BTCUSDT`: ungültig", false},
      {"binance/BTCUSDT/", "Datensatz `binance/BTCUSDT/`: ungültig", false},
      {"binance/../x/1m", "Datensatz `binance/../x/1m`: ungültig", false},
      {"./x/1m", "Datensatz `./x/1m`: ungültig", false},
      {"C:/x/1m", "Datensatz `C:/x/1m`: ungültig", false},
      {"a\\b/c", "Datensatz `a\\b/c`: ungültig", false},
      {"", "Datensatz ``: ungültig", false},
      {"bin\nance/X/1m", "Datensatz `bin\nance/X/1m`: ungültig", false},
      {"bin\x7f/X/1m", "Datensatz `bin\x7f/X/1m`: ungültig", false},
  };
  for (const auto& c : cases) {
    auto r = resolve_dataset(d, c.spec);
    ASSERT_EQ(r.ok(), c.ok) << c.spec;
    EXPECT_EQ(c.ok ? r->string() : r.error(), c.want);
  }
}

TEST(Dataset, SubfoldersSortByNameBytes) {
  TempDir tmp;
  for (const char* n : {"1m", "15m", "1h", "4h"}) fs::create_directories(tmp.dir / n);
  touch(tmp.dir / "0file");
  std::vector<std::string> names;
  for (const auto& p : list_subfolders(tmp.dir)) names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"15m", "1h", "1m", "4h"}));
  EXPECT_TRUE(list_subfolders(tmp.dir / "missing").empty());
}

TEST(Dataset, YearFiles) {
  TempDir tmp;
  for (const char* n : {"2024.kzb", "9.kzb", "+2022.kzb", "2023.KZB", ".kzb", "all.kzb", "2024.kzb.tmp",
                        "notes.txt", "99999999999999999999.kzb", "9223372036854775807.kzb", "-1.kzb",
                        "2025.123-4.kzb.tmp", "+-3.kzb", "12a.kzb"})
    touch(tmp.dir / n);
  fs::create_directories(tmp.dir / "1999.kzb");  // the entry's type is not checked
  auto r = list_year_files(tmp.dir);
  ASSERT_TRUE(r.ok());
  std::vector<int64_t> years;
  for (const auto& y : *r) years.push_back(y.year);
  EXPECT_EQ(years, (std::vector<int64_t>{-1, 9, 1999, 2022, 2024}));
  EXPECT_EQ((*r)[3].path, tmp.dir / "+2022.kzb");
  auto missing = list_year_files(tmp.dir / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Datei oder Verzeichnis nicht gefunden");
}

TEST(Dataset, YearNames) {
  struct Case { const char* name; std::optional<int64_t> year; };
  const Case cases[] = {{"2024.kzb", 2024},  {"+0.kzb", 0}, {"-0.kzb", 0}, {"0002024.kzb", 2024},
                        {"294246.kzb", 294246}, {"294247.kzb", std::nullopt}, {"-290307.kzb", -290307},
                        {"-290309.kzb", std::nullopt}, {"-9223372036854775808.kzb", std::nullopt},
                        {"2024.kzbx", std::nullopt}, {"-.kzb", std::nullopt}, {" 1.kzb", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(year_of_file_name(c.name), c.year) << c.name;
  EXPECT_EQ(year_start_micros(2024), days_from_civil(2024, 1, 1) * MICROS_PER_DAY);
  EXPECT_EQ(year_start_micros(400000), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(year_start_micros(-400000), std::numeric_limits<int64_t>::min());
}
