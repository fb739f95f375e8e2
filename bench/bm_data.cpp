// Bar store speed: encoding a year file, loading five years, parsing a MetaTrader-style CSV.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "data/bars.h"
#include "data/clean.h"
#include "data/csv.h"
#include "data/kzb.h"
#include "data/load.h"
#include "data/write.h"

using namespace qb;
namespace fs = std::filesystem;

namespace {

constexpr int64_t YEAR_MINUTES = 525'600;
constexpr int64_t FIVE_YEARS = 5 * YEAR_MINUTES;  // 2.6 million one-minute bars

// A forex-like one-minute series: five-decimal prices on a random walk, tick volumes; weekends
// left out unless the market trades around the clock.
Bars realistic_minutes(int64_t n, int64_t start, uint64_t seed, bool weekends = false) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> move(0.0, 6.0);
  Bars b = bars_with_capacity(static_cast<size_t>(n));
  int64_t t = start;
  int64_t px = 110'000;  // 1.10000 in units of 0.00001
  while (static_cast<int64_t>(b.size()) < n) {
    const int64_t day = floor_div(t, MICROS_PER_DAY);
    const int64_t wd = ((day + 4) % 7 + 7) % 7;  // 0 = Sunday
    if (!weekends && (wd == 6 || wd == 0)) {
      t += MICROS_PER_MINUTE;
      continue;
    }
    const int64_t o = px;
    const int64_t c = std::max<int64_t>(1, o + static_cast<int64_t>(std::llround(move(rng))));
    const int64_t h = std::max(o, c) + static_cast<int64_t>(rng() % 4);
    const int64_t l = std::min(o, c) - static_cast<int64_t>(rng() % 4);
    push_bar(b, t, o / 1e5, h / 1e5, l / 1e5, c / 1e5, static_cast<double>(20 + rng() % 300));
    px = c;
    t += MICROS_PER_MINUTE;
  }
  return b;
}

int64_t jan1(int64_t y) { return days_from_civil(y, 1, 1) * MICROS_PER_DAY; }

// A crypto-like one-minute series: two-decimal prices near 40,000, volumes with five decimals.
Bars crypto_minutes(int64_t n, int64_t start, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> move(0.0, 1500.0);
  std::lognormal_distribution<double> vol(1.0, 1.2);
  Bars b = bars_with_capacity(static_cast<size_t>(n));
  int64_t px = 4'000'000;  // cents
  for (int64_t i = 0; i < n; ++i) {
    const int64_t o = px;
    const int64_t c = std::max<int64_t>(1, o + static_cast<int64_t>(std::llround(move(rng))));
    const int64_t h = std::max(o, c) + static_cast<int64_t>(rng() % 800);
    const int64_t l = std::min(o, c) - static_cast<int64_t>(rng() % 800);
    push_bar(b, start + i * MICROS_PER_MINUTE, o / 100.0, h / 100.0, l / 100.0, c / 100.0,
             std::round(vol(rng) * 1e5) / 1e5);
    px = c;
  }
  return b;
}

void BM_EncodeYear(benchmark::State& st) {
  const Bars year = st.range(0) ? crypto_minutes(YEAR_MINUTES, jan1(2023), 1) : realistic_minutes(YEAR_MINUTES, jan1(2023), 1);
  size_t bytes = 0;
  for (auto _ : st) {
    auto enc = encode_bar_file(year);
    bytes = enc->bytes.size();
    benchmark::DoNotOptimize(enc->bytes.data());
  }
  st.SetItemsProcessed(st.iterations() * YEAR_MINUTES);
  st.SetBytesProcessed(st.iterations() * YEAR_MINUTES * 48);
  st.counters["bytes_per_bar"] = static_cast<double>(bytes) / YEAR_MINUTES;
  st.counters["of_raw_48"] = static_cast<double>(bytes) / (48.0 * YEAR_MINUTES);
}
BENCHMARK(BM_EncodeYear)->Arg(0)->Arg(1)->ArgName("crypto")->Unit(benchmark::kMillisecond);

struct FiveYearDataset {
  fs::path dir;
  FiveYearDataset() {
    dir = fs::temp_directory_path() / ("qb_bench_" + std::to_string(::getpid()));
    for (int64_t y = 2019; y < 2024; ++y) {
      Bars b = realistic_minutes(YEAR_MINUTES + 1440, jan1(y), static_cast<uint64_t>(y), true);
      // Keep each year inside its calendar year.
      const auto end = std::lower_bound(b.t.begin(), b.t.end(), jan1(y + 1)) - b.t.begin();
      b = slice_bars(b, 0, static_cast<size_t>(end));
      ImportReport r = clean_bars(std::move(b));
      auto w = write_bar_files(dir, "bench", "EURUSD", std::move(r.bars), r, 1, 0);
      if (!w.ok()) std::abort();
    }
  }
  ~FiveYearDataset() { fs::remove_all(dir); }
};

FiveYearDataset& dataset() {
  static FiveYearDataset d;
  return d;
}

void BM_LoadBars(benchmark::State& st) {
  auto& d = dataset();
  size_t n = 0;
  for (auto _ : st) {
    auto r = load_bars(d.dir, "bench/EURUSD/1m", "", "", "", "utc", false);
    if (!r.ok()) st.SkipWithError(r.error().c_str());
    n = r->bars.size();
    benchmark::DoNotOptimize(r->bars.c.data());
  }
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(n));
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(n) * 48);
  st.counters["bars"] = static_cast<double>(n);
}
BENCHMARK(BM_LoadBars)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadYearFile(benchmark::State& st) {
  auto& d = dataset();
  const fs::path file = d.dir / "bench/EURUSD/1m/2021.kzb";
  size_t n = 0;
  for (auto _ : st) {
    auto r = read_bar_file(file, TIME_MIN, TIME_MAX);
    n = r->size();
    benchmark::DoNotOptimize(r->c.data());
  }
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(n));
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(n) * 48);
}
BENCHMARK(BM_ReadYearFile)->Unit(benchmark::kMillisecond);

// Decoding alone: one year file's blocks into columns whose pages are already in place.
void BM_DecodeYearFile(benchmark::State& st) {
  auto& d = dataset();
  auto part = open_bar_file(d.dir / "bench/EURUSD/1m/2021.kzb", TIME_MIN, TIME_MAX);
  if (!part.ok()) return st.SkipWithError(part.error().c_str());
  const size_t room = static_cast<size_t>(part->room);
  Bars cols;
  cols.t.resize(room); cols.o.resize(room); cols.h.resize(room);
  cols.l.resize(room); cols.c.resize(room); cols.v.resize(room);
  const BarColumns out{cols.t.data(), cols.o.data(), cols.h.data(), cols.l.data(), cols.c.data(), cols.v.data()};
  for (auto _ : st) {
    auto r = decode_bar_file(*part, out);
    if (!r.ok()) st.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(cols.c.data());
  }
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(room));
}
BENCHMARK(BM_DecodeYearFile)->Unit(benchmark::kMillisecond);

void BM_LoadBarsHourlyMagnifier(benchmark::State& st) {
  auto& d = dataset();
  for (auto _ : st) {
    auto r = load_bars(d.dir, "bench/EURUSD/1m", "1h", "2020-01-01", "2023-01-01", "ny", true);
    benchmark::DoNotOptimize(r->bars.c.data());
  }
  st.SetItemsProcessed(st.iterations() * 3 * YEAR_MINUTES);
}
BENCHMARK(BM_LoadBarsHourlyMagnifier)->Unit(benchmark::kMillisecond)->UseRealTime();

// The yardstick for loading: the same six columns copied as raw f64 from memory into new columns.
void BM_RawColumnsFromMemory(benchmark::State& st) {
  const Bars src = realistic_minutes(FIVE_YEARS, jan1(2019), 9);
  for (auto _ : st) {
    Bars b;
    b.t.assign(src.t.begin(), src.t.end());
    b.o.assign(src.o.begin(), src.o.end());
    b.h.assign(src.h.begin(), src.h.end());
    b.l.assign(src.l.begin(), src.l.end());
    b.c.assign(src.c.begin(), src.c.end());
    b.v.assign(src.v.begin(), src.v.end());
    benchmark::DoNotOptimize(b.c.data());
  }
  st.SetItemsProcessed(st.iterations() * FIVE_YEARS);
  st.SetBytesProcessed(st.iterations() * FIVE_YEARS * 48);
}
BENCHMARK(BM_RawColumnsFromMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same copy into columns backed by huge pages, as the loader's joined columns are.
void BM_RawColumnsFromMemoryHugePages(benchmark::State& st) {
  const Bars src = realistic_minutes(FIVE_YEARS, jan1(2019), 9);
  for (auto _ : st) {
    Bars b = bars_with_capacity(src.size());
    advise_huge_pages(b);
    append_bars(b, src);
    benchmark::DoNotOptimize(b.c.data());
  }
  st.SetItemsProcessed(st.iterations() * FIVE_YEARS);
  st.SetBytesProcessed(st.iterations() * FIVE_YEARS * 48);
}
BENCHMARK(BM_RawColumnsFromMemoryHugePages)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string metatrader_csv(int64_t n) {
  const Bars b = realistic_minutes(n, jan1(2023), 5);
  std::string s;
  s.reserve(static_cast<size_t>(n) * 56);
  char buf[128];
  for (size_t i = 0; i < b.size(); ++i) {
    const int64_t day = floor_div(b.t[i], MICROS_PER_DAY), tod = b.t[i] - day * MICROS_PER_DAY;
    const CivilDate c = civil_from_days(day);
    const int len = std::snprintf(buf, sizeof buf, "%04lld.%02u.%02u,%02lld:%02lld,%.5f,%.5f,%.5f,%.5f,%.0f\r\n",
                                  static_cast<long long>(c.year), c.month, c.day,
                                  static_cast<long long>(tod / MICROS_PER_HOUR),
                                  static_cast<long long>(tod / MICROS_PER_MINUTE % 60), b.o[i], b.h[i], b.l[i], b.c[i],
                                  b.v[i]);
    s.append(buf, static_cast<size_t>(len));
  }
  return s;
}

void BM_ParseCsv(benchmark::State& st) {
  static const std::string text = metatrader_csv(1'000'000);
  const auto zone = parse_time_zone(st.range(0) ? "Europe/Athens" : "UTC");
  size_t n = 0;
  for (auto _ : st) {
    auto r = parse_csv_bars(text, *zone);
    if (!r.ok()) st.SkipWithError(r.error().c_str());
    n = r->bars.size();
    benchmark::DoNotOptimize(r->bars.c.data());
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(text.size()));
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_ParseCsv)->Arg(0)->Arg(1)->ArgName("named_zone")->Unit(benchmark::kMillisecond);

void BM_CleanBars(benchmark::State& st) {
  const Bars src = realistic_minutes(YEAR_MINUTES, jan1(2023), 3);
  for (auto _ : st) {
    st.PauseTiming();
    Bars copy = src;
    st.ResumeTiming();
    auto r = clean_bars(std::move(copy));
    benchmark::DoNotOptimize(r.bars.c.data());
  }
  st.SetItemsProcessed(st.iterations() * YEAR_MINUTES);
}
BENCHMARK(BM_CleanBars)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
