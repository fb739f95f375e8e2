// CSV import end to end: a 100 MB file decoded, parsed, cleaned and written as year files.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "data/bars.h"
#include "data/import_csv.h"
#include "common/base64.h"

namespace {

namespace fs = std::filesystem;

// A line of /proc/self/status in kB ("VmRSS", "VmHWM"), as bytes.
int64_t status_bytes(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string want = std::string(key) + ":";
  while (std::getline(f, line))
    if (line.rfind(want, 0) == 0) return std::stoll(line.substr(want.size())) * 1024;
  return -1;
}

// Starts a new peak of the resident set (VmHWM) from the current size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One-minute bars from 2020 on, MetaTrader-like rows, until the text reaches `bytes`.
std::string make_csv(size_t bytes) {
  std::string s;
  s.reserve(bytes + 128);
  s += "Date,Open,High,Low,Close,Volume\n";
  int64_t t = qb::days_from_civil(2020, 1, 1) * qb::kMicrosPerDay;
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
    t += qb::kMicrosPerMinute;
  }
  return s;
}

void BM_ImportCsv(benchmark::State& state) {
  static const std::string csv = make_csv(100u << 20);
  const std::string opts = qb::base64_encode(
      R"({"symbol":"EURUSD","source":"bench","tz":"UTC","at_close":false,"dry":false,)"
      R"("contract":{"market":"forex_cfd","tick":0.00001,"point_value":100000,"qty_step":0.01}})");
  const fs::path dir = fs::temp_directory_path() / ("qb_bm_import_" + std::to_string(getpid()));
  double peak_ratio = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    std::string body = csv;
    // The import owns the body it is given: its peak counts from the resident size without it.
    const int64_t before = status_bytes("VmRSS") - static_cast<int64_t>(body.size());
    reset_peak();
    state.ResumeTiming();
    auto r = qb::run_csv_import(dir, std::move(body), opts);
    if (!r.ok()) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    peak_ratio = std::max(peak_ratio, double(status_bytes("VmHWM") - before) / double(csv.size()));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * csv.size()));
  // The import's highest resident memory over the file's size (body included).
  state.counters["peak_over_file"] = peak_ratio;
  fs::remove_all(dir);
}
// The import runs on several threads: wall time, not the main thread's CPU time.
BENCHMARK(BM_ImportCsv)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
