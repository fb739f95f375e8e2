// CSV import end to end: a 100 MB file decoded, parsed, cleaned and written as year files.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "data/bars.h"
#include "data/import_csv.h"
#include "common/base64.h"

namespace {

namespace fs = std::filesystem;

// One-minute bars from 2020 on, MetaTrader-like rows, until the text reaches `bytes`.
std::string make_csv(size_t bytes) {
  std::string s;
  s.reserve(bytes + 128);
  s += "Date,Open,High,Low,Close,Volume\n";
  int64_t t = qb::days_from_civil(2020, 1, 1) * qb::MICROS_PER_DAY;
  uint64_t x = 88172645463325252ull;
  double price = 1.10000;
  char buf[128];
  while (s.size() < bytes) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    const double d = (static_cast<int64_t>(x % 41) - 20) * 0.00001;
    const double o = price, c = price + d;
    const double h = std::max(o, c) + 0.00003, l = std::min(o, c) - 0.00002;
    const int n = std::snprintf(buf, sizeof buf, ",%.5f,%.5f,%.5f,%.5f,%d\n", o, h, l, c, int(x % 500));
    s += qb::civil_from_micros(t);
    s.append(buf, static_cast<size_t>(n));
    price = c;
    t += qb::MICROS_PER_MINUTE;
  }
  return s;
}

void BM_ImportCsv(benchmark::State& state) {
  static const std::string csv = make_csv(100u << 20);
  const std::string opts = qb::base64_encode(
      R"({"symbol":"EURUSD","source":"bench","tz":"UTC","at_close":false,"dry":false,)"
      R"("contract":{"market":"forex_cfd","tick":0.00001,"point_value":100000,"qty_step":0.01}})");
  const fs::path dir = fs::temp_directory_path() / ("qb_bm_import_" + std::to_string(getpid()));
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    std::string body = csv;
    state.ResumeTiming();
    auto r = qb::run_csv_import(dir, std::move(body), opts);
    if (!r.ok()) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * csv.size()));
  fs::remove_all(dir);
}
// The import runs on several threads: wall time, not the main thread's CPU time.
BENCHMARK(BM_ImportCsv)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
