#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/stack_thread.h"
#include "data/calendar.h"
#include "data/kzb.h"
#include "data/load.h"
#include "data/tests/test_util.h"

using namespace qb;
using namespace qb::test;
namespace fs = std::filesystem;

namespace {

// Bars every step from first to last (inclusive), written one file per year; bar(year, t)
// appends the bar at t (by default a regular series).
template <class AddBar>
void write_years(const fs::path& folder, int64_t first, int64_t last, int64_t step, AddBar&& bar) {
  fs::create_directories(folder);
  Bars year;
  int64_t cur = -1;
  auto flush = [&] {
    if (year.empty()) return;
    std::ofstream f(folder / (std::to_string(cur) + ".kzb"), std::ios::binary);
    const std::string bytes = encode_bar_file(year)->bytes;
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    year.clear();
  };
  for (int64_t t = first; t <= last; t += step) {
    const int64_t y = civil_from_days(floor_div(t, MICROS_PER_DAY)).year;
    if (y != cur) {
      flush();
      cur = y;
    }
    bar(year, t);
  }
  flush();
}

void write_years(const fs::path& folder, int64_t first, int64_t last, int64_t step) {
  write_years(folder, first, last, step, [step](Bars& year, int64_t t) {
    const double p = 100 + static_cast<double>((t / step) % 50);
    push_bar(year, t, p, p + 1, p - 1, p + 0.5, 1);
  });
}

class LoadBars : public ::testing::Test {
 protected:
  void SetUp() override {
    write_years(tmp.dir / "binance/BTCUSDT/1h", at(2020, 3, 5), at(2023, 11, 30, 23), MICROS_PER_HOUR);
    write_years(tmp.dir / "binance/ETHUSDT/1m", at(2024, 1, 1), at(2024, 1, 1, 3) - MICROS_PER_MINUTE,
                MICROS_PER_MINUTE);
    fs::create_directories(tmp.dir / "csv/EMPTY/1d");
  }
  Result<LoadedBars> load(std::string_view spec, std::string_view tf, std::string_view from, std::string_view to,
                          std::string_view roll = "utc", bool mag = false) {
    return load_bars(tmp.dir, spec, tf, from, to, roll, mag);
  }
  TempDir tmp;
};

}  // namespace

TEST_F(LoadBars, PeriodsAndMessages) {
  const char* btc = "binance/BTCUSDT";
  const std::string outside = "Zeitraum außerhalb der Daten (vorhanden: 2020-03-05 bis 2023-11-30)";
  struct Case { const char* spec; const char* tf; const char* from; const char* to; const char* roll;
                size_t bars; std::string msg; };
  const Case cases[] = {
      {btc, "", "", "", "utc", 32'784, ""},
      {btc, "", "2020-03-05", "", "utc", 32'784, ""},
      {btc, "", "2020-03-04", "", "utc", 0, outside},
      {btc, "", "", "2023-12-01", "utc", 32'784, ""},
      {btc, "", "", "2023-12-02", "utc", 0, outside},
      {btc, "", "2024-02-01", "", "utc", 0, "binance/BTCUSDT: keine Bars im Zeitraum"},
      {btc, "15m", "", "2020-01-01", "utc", 0, "binance/BTCUSDT@15m: keine Bars im Zeitraum"},
      {btc, "4h", "2021-01-01", "2021-01-01", "utc", 0, "Zeitraum: „von“ muss vor „bis“ liegen"},
      {btc, "", "2021-01-01", "2021-01-02", "utc", 24, ""},
      {btc, "", "2022-12-31", "2023-01-02", "utc", 48, ""},
      {btc, "1d", "2022-12-31", "2023-01-02", "utc", 2, ""},
      {btc, "", "2021-1-x", "", "utc", 0, "Datum `2021-1-x`: erwartet YYYY-MM-DD"},
      {btc, "", "2021-01-01", "bad", "utc", 0, "Datum `bad`: erwartet YYYY-MM-DD"},
      {btc, "", "", "", "NY", 0, "Tageswechsel `NY`: utc oder ny"},
      {btc, "", "", "", "", 0, "Tageswechsel ``: utc oder ny"},
      {btc, "1x", "", "", "utc", 0, "Timeframe `1x`: Einheit s, m, h oder d"},
      {"binance/BTCUSDT/5m", "", "", "", "utc", 0, "Datei oder Verzeichnis nicht gefunden"},
      {"binance/../BTCUSDT", "", "", "", "utc", 0, "Datensatz `binance/../BTCUSDT`: ungültig"},
      {"csv/EMPTY", "", "2020-01-01", "", "utc", 0, "csv/EMPTY: keine Bars im Zeitraum"},
      {"csv/EMPTY/1d", "1h", "", "", "utc", 0, "csv/EMPTY/1d@1h: keine Bars im Zeitraum"},
  };
  for (const auto& c : cases) {
    auto r = load(c.spec, c.tf, c.from, c.to, c.roll);
    SCOPED_TRACE(std::string(c.spec) + " " + c.tf + " " + c.from + " " + c.to + " " + c.roll);
    if (c.msg.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->bars.size(), c.bars);
      EXPECT_EQ(r->day.size(), c.bars);
      EXPECT_FALSE(r->base.has_value());
      EXPECT_TRUE(std::is_sorted(r->bars.t.begin(), r->bars.t.end()));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.msg);
    }
  }
  auto two = load(btc, "", "2022-12-31", "2023-01-02", "ny");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->bars.t.front(), at(2022, 12, 31));
  EXPECT_EQ(two->bars.t.back(), at(2023, 1, 1, 23));
  EXPECT_EQ(two->day.front(), static_cast<DayId>(days_from_civil(2022, 12, 31)));
  EXPECT_EQ(two->day.back(), static_cast<DayId>(days_from_civil(2023, 1, 2)));  // after 17:00 New York
}

TEST_F(LoadBars, FirstFailedYearWins) {
  const fs::path f = tmp.dir / "binance/BTCUSDT/1h";
  std::ofstream(f / "2021.kzb", std::ios::binary | std::ios::trunc) << "garbage!!";
  fs::resize_file(f / "2023.kzb", fs::file_size(f / "2023.kzb") - 5);
  for (int i = 0; i < 5; ++i) {
    auto r = load("binance/BTCUSDT", "", "", "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (f / "2021.kzb").string() + ": keine .kzb-Datei");
  }
  auto later = load("binance/BTCUSDT", "", "2022-01-01", "2022-02-01");
  ASSERT_TRUE(later.ok()) << later.error();  // years outside the period are not opened
}

TEST_F(LoadBars, TimeframesAndMagnifier) {
  auto hourly = load("binance/ETHUSDT", "1h", "", "", "utc", true);
  ASSERT_TRUE(hourly.ok()) << hourly.error();
  ASSERT_EQ(hourly->bars.size(), 3u);
  ASSERT_TRUE(hourly->base.has_value());
  EXPECT_EQ(hourly->base->first, (std::vector<uint32_t>{0, 60, 120, 180}));
  EXPECT_EQ(hourly->base->open.size(), 180u);
  EXPECT_EQ(hourly->bars.v[0], 60.0);
  EXPECT_FALSE(load("binance/ETHUSDT", "1h", "", "", "utc", false)->base.has_value());
  EXPECT_FALSE(load("binance/ETHUSDT", "", "", "", "utc", true)->base.has_value());

  // A finer chart timeframe leaves one-hour bars as they are, each owning one stored bar.
  auto fine = load("binance/BTCUSDT", "15m", "2021-01-01", "2021-01-02", "utc", true);
  ASSERT_TRUE(fine.ok());
  auto plain = load("binance/BTCUSDT", "", "2021-01-01", "2021-01-02");
  EXPECT_EQ(fine->bars, plain->bars);
  ASSERT_EQ(fine->base->first.size(), 25u);
  for (uint32_t i = 0; i < 25; ++i) EXPECT_EQ(fine->base->first[i], i);

  // A step that does not divide the stored one groups by bucket start.
  auto odd = load("binance/BTCUSDT", "90m", "2021-01-01", "2021-01-02");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->bars.t[0], at(2021, 1, 1));
  EXPECT_EQ(odd->bars.t[1], at(2021, 1, 1) + 90 * MICROS_PER_MINUTE);
  EXPECT_EQ(odd->bars.t[2], at(2021, 1, 1, 3));
  EXPECT_EQ(odd->bars.v[0], 2.0);
}

TEST(BaseBarMap, Positions) {
  Bars base;
  for (int64_t t : {10, 20, 30, 40}) push_bar(base, t, t, t + 1, t - 1, t, 0);
  const std::vector<int64_t> chart{5, 20, 25, 50};
  const BaseBars b = base_bar_map(base, chart);
  EXPECT_EQ(b.first, (std::vector<uint32_t>{0, 1, 2, 4, 4}));
  EXPECT_EQ(b.high, (std::vector<double>{11, 21, 31, 41}));
  EXPECT_EQ(base_bar_map(Bars{}, chart).first, (std::vector<uint32_t>{0, 0, 0, 0, 0}));
}

TEST_F(LoadBars, YearFilesCoverTheirOwnYearOnly) {
  const fs::path f = tmp.dir / "binance/BTCUSDT/1h";
  // A copy of 2022 named 2021 adds nothing and cannot disorder the series.
  fs::copy_file(f / "2022.kzb", f / "2021.kzb", fs::copy_options::overwrite_existing);
  auto r = load("binance/BTCUSDT", "", "2021-06-01", "2022-02-01");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(std::adjacent_find(r->bars.t.begin(), r->bars.t.end(), std::greater_equal<>()) == r->bars.t.end());
  EXPECT_EQ(r->bars.size(), 31u * 24);
  // A file whose own bars are out of order is refused.
  Bars bad;
  push_bar(bad, at(2021, 1, 1, 2), 1, 1, 1, 1, 1);
  push_bar(bad, at(2021, 1, 1, 1), 1, 1, 1, 1, 1);
  std::ofstream(f / "2021.kzb", std::ios::binary | std::ios::trunc) << encode_bar_file(bad)->bytes;
  auto d = load("binance/BTCUSDT", "", "", "");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), (f / "2021.kzb").string() + ": Zeiten nicht aufsteigend");
}

// Minute bars over three years with weekends, whole days and odd hours missing: every year file
// spans several blocks, and periods cut blocks at both ends. The loaded bars are the source
// bars of the period, bit for bit.
TEST_F(LoadBars, MultiYearMultiBlockWithGapsGivesTheSourceBars) {
  const fs::path folder = tmp.dir / "csv/GAPS/1m";
  fs::create_directories(folder);
  Bars all;
  uint64_t x = 7;
  for (int64_t t = at(2021, 3, 1); t < at(2023, 9, 1); t += MICROS_PER_MINUTE) {
    const int64_t day = floor_div(t, MICROS_PER_DAY);
    const int64_t weekday = ((day + 4) % 7 + 7) % 7;  // 0 = Sunday
    const int64_t hour = (t - day * MICROS_PER_DAY) / MICROS_PER_HOUR;
    if (weekday == 0 || weekday == 6 || day % 17 == 3 || (day % 5 == 1 && hour == 13)) continue;
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    // five decimals, so that the file holds the prices exactly
    const double k = static_cast<double>(110000 + (x >> 44) % 5000);
    push_bar(all, t, k / 1e5, (k + 30) / 1e5, (k - 20) / 1e5, (k + 10) / 1e5, static_cast<double>((x >> 20) % 1000));
  }
  for (int year = 2021; year <= 2023; ++year) {
    const auto a = std::lower_bound(all.t.begin(), all.t.end(), at(year, 1, 1)) - all.t.begin();
    const auto b = std::lower_bound(all.t.begin(), all.t.end(), at(year + 1, 1, 1)) - all.t.begin();
    const auto enc = encode_bar_file(all, static_cast<size_t>(a), static_cast<size_t>(b));
    ASSERT_TRUE(enc.ok());
    ASSERT_GT(b - a, 3 * static_cast<std::ptrdiff_t>(KZB_BLOCK_BARS));
    std::ofstream(folder / (std::to_string(year) + ".kzb"), std::ios::binary) << enc->bytes;
  }
  struct Case {
    const char *from, *to;
  } cases[] = {{"", ""},
               {"2021-06-15", ""},
               {"", "2022-07-04"},
               {"2021-11-20", "2023-02-11"},
               {"2022-03-05", "2022-03-07"},  // a weekend only: no bars
               {"2022-05-10", "2022-08-30"},
               {"2021-12-31", "2022-01-04"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " " + c.to);
    const int64_t lo = *c.from ? *parse_date(c.from) : TIME_MIN;
    const int64_t hi = *c.to ? *parse_date(c.to) : TIME_MAX;
    const size_t a = static_cast<size_t>(std::lower_bound(all.t.begin(), all.t.end(), lo) - all.t.begin());
    const size_t b = static_cast<size_t>(std::lower_bound(all.t.begin(), all.t.end(), hi) - all.t.begin());
    auto r = load("csv/GAPS", "", c.from, c.to);
    if (a == b) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "csv/GAPS: keine Bars im Zeitraum");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    const Bars want = slice_bars(all, a, b);
    EXPECT_EQ(r->bars.size(), want.size());
    EXPECT_TRUE(r->bars == want);
    EXPECT_EQ(r->day, assign_trading_days(want.t, false));
    // The ids are assigned in parts on several threads: the New York roll's days cross them.
    auto ny = load("csv/GAPS", "", c.from, c.to, "ny");
    ASSERT_TRUE(ny.ok()) << ny.error();
    EXPECT_EQ(ny->day, assign_trading_days(want.t, true));
  }
}

namespace {

// Like write_years, on a random walk of five-decimal prices: files of the size real minutes
// give (a regular series compresses so far that the loader does not believe its index).
void write_noisy_years(const fs::path& folder, int64_t first, int64_t last, int64_t step) {
  uint64_t seed = 12345;
  int64_t px = 110'000;
  write_years(folder, first, last, step, [&](Bars& year, int64_t t) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    const int64_t c = std::max<int64_t>(1, px + static_cast<int64_t>(seed >> 59) - 16);
    const int64_t hi = std::max(px, c) + static_cast<int64_t>((seed >> 40) % 7);
    const int64_t lo = std::min(px, c) - static_cast<int64_t>((seed >> 30) % 7);
    push_bar(year, t, px / 1e5, hi / 1e5, lo / 1e5, c / 1e5, static_cast<double>(1 + (seed >> 20) % 500));
    px = c;
  });
}

// Overwrites the payload of block `k` (0-based) of a year file with bytes no decompressor takes.
void damage_block(const fs::path& file, size_t k) {
  std::string bytes;
  {
    std::ifstream f(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), {});
  }
  auto h = parse_bar_file_header(bytes);
  ASSERT_TRUE(h.ok());
  ASSERT_LT(k, h->index.size());
  size_t off = KZB_HEADER_BYTES + h->index.size() * KZB_INDEX_BYTES;
  for (size_t i = 0; i < k; ++i) off += h->index[i].comp_len;
  for (size_t i = 0; i < h->index[k].comp_len; ++i) bytes[off + i] = 'x';
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// Years of many blocks, decoded block by block on several threads: the joined columns hold each
// file's bars in their place, and of several damaged blocks the first in year and block order
// is the one named.
TEST(LoadBarsBlocks, JoinedInPlaceAndFirstDamageNamed) {
  TempDir tmp;
  const fs::path f = tmp.dir / "csv/EURUSD/1m";
  write_noisy_years(f, at(2021, 12, 1), at(2023, 1, 31, 23), MICROS_PER_MINUTE);
  Bars joined;
  for (const char* y : {"2021", "2022", "2023"}) {
    auto part = read_bar_file(f / (std::string(y) + ".kzb"), TIME_MIN, TIME_MAX);
    ASSERT_TRUE(part.ok()) << part.error();
    append_bars(joined, *part);
  }
  ASSERT_GT(joined.size(), 8 * KZB_BLOCK_BARS);
  auto whole = load_bars(tmp.dir, "csv/EURUSD/1m", "", "", "", "utc", false);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(whole->bars, joined);
  // A period inside one block at each end.
  auto part = load_bars(tmp.dir, "csv/EURUSD/1m", "", "2022-03-03", "2022-11-07", "utc", false);
  ASSERT_TRUE(part.ok()) << part.error();
  const auto lo = std::lower_bound(joined.t.begin(), joined.t.end(), at(2022, 3, 3)) - joined.t.begin();
  const auto hi = std::lower_bound(joined.t.begin(), joined.t.end(), at(2022, 11, 7)) - joined.t.begin();
  EXPECT_EQ(part->bars, slice_bars(joined, static_cast<size_t>(lo), static_cast<size_t>(hi)));

  const std::string damaged = (f / "2022.kzb").string() + ": Datei beschädigt, Block ";
  damage_block(f / "2023.kzb", 0);
  damage_block(f / "2022.kzb", 6);
  EXPECT_EQ(load_bars(tmp.dir, "csv/EURUSD/1m", "", "", "", "utc", false).error(), damaged + "7 lässt sich nicht entpacken");
  damage_block(f / "2022.kzb", 2);
  for (int i = 0; i < 5; ++i) {
    auto r = load_bars(tmp.dir, "csv/EURUSD/1m", "", "", "", "utc", false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), damaged + "3 lässt sich nicht entpacken");
  }
  // Blocks outside the period are not decoded.
  auto early = load_bars(tmp.dir, "csv/EURUSD/1m", "", "2022-01-01", "2022-01-20", "utc", false);
  ASSERT_TRUE(early.ok()) << early.error();
}

// Times out of order in a year of several blocks: found at a block join and inside any block of
// the period, and only there (a period's edge block may hold disorder outside the period).
TEST(LoadBarsBlocks, TimesOutOfOrderFoundInThePeriodOnly) {
  const size_t n = 3 * KZB_BLOCK_BARS;
  struct Case {
    size_t swap;  // bars swap and swap + 1 change places
    const char* from;
    bool refused;
  } cases[] = {{KZB_BLOCK_BARS - 1, "", true},    // across the join of blocks 1 and 2
               {KZB_BLOCK_BARS + 777, "", true},  // inside a block wholly in the period
               {100, "2022-01-03", false},        // in the first block, before the period
               {5000, "2022-01-03", true},        // in the first block, inside the period
               {2 * KZB_BLOCK_BARS - 1, "2022-01-03", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.swap);
    TempDir tmp;
    const fs::path f = tmp.dir / "csv/SWAP/1m";
    fs::create_directories(f);
    // noisy volumes keep the file as large as real bars make it, so its index is believed
    Bars b;
    uint64_t seed = 99;
    for (size_t i = 0; i < n; ++i) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      const double p = 100 + static_cast<double>(i % 37);
      push_bar(b, at(2022, 1, 1) + static_cast<int64_t>(i) * MICROS_PER_MINUTE, p, p + 1, p - 1, p,
               static_cast<double>(seed >> 40));
    }
    std::swap(b.t[c.swap], b.t[c.swap + 1]);
    const std::string bytes = encode_bar_file(b)->bytes;
    ASSERT_GT(4 * bytes.size() + KZB_BLOCK_BARS, n);
    std::ofstream(f / "2022.kzb", std::ios::binary) << bytes;
    auto r = load_bars(tmp.dir, "csv/SWAP/1m", "", c.from, "", "utc", false);
    if (c.refused) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), (f / "2022.kzb").string() + ": Zeiten nicht aufsteigend");
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      const auto lo = std::lower_bound(b.t.begin() + 200, b.t.end(), *parse_date(c.from)) - b.t.begin();
      EXPECT_TRUE(r->bars == slice_bars(b, static_cast<size_t>(lo), n));
    }
  }
}

namespace {

// Runs f; a call that has not returned within a minute ends the test program (a hang fails).
template <class F>
void within_a_minute(F f) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watch([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::minutes(1), [&] { return done; })) {
      std::fprintf(stderr, "load_bars: keine Rückkehr nach 60 s\n");
      std::_Exit(1);
    }
  });
  f();
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  watch.join();
}

}  // namespace

// A reader thread that cannot start fails the load with the German text wherever it happens,
// also while blocks wait for their columns to be sized; the load never hangs.
TEST(LoadBarsBlocks, AReaderThatCannotStartFailsTheLoad) {
  TempDir tmp;
  write_noisy_years(tmp.dir / "csv/EURUSD/1m", at(2021, 12, 1), at(2023, 1, 31, 23), MICROS_PER_MINUTE);
  long started = 0;
  for (;; ++started) {
    ASSERT_LT(started, 100);
    refuse_thread_starts_for_test(EAGAIN, started);
    std::string what;
    within_a_minute([&] {
      try {
        auto r = load_bars(tmp.dir, "csv/EURUSD/1m", "", "", "", "ny", false);
        what = r.ok() ? "ok" : r.error();
      } catch (const std::exception& e) {
        what = e.what();
      }
    });
    refuse_thread_starts_for_test(0);
    if (what == "ok") break;
    EXPECT_EQ(what, "Lese-Thread der Bars konnte nicht starten (zu wenig Speicher oder zu viele Threads)") << started;
  }
  EXPECT_GT(started, 3);  // past the three file readers, into the decoding
}
