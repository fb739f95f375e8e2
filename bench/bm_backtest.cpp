// One backtest from request to summary: the ema_cross template over one million one-minute
// bars with the bars already in the cache, next to the same strategy as a plain C++ loop; and
// random time windows of the same run on all cores.
//
// Where a backtest's time goes (native tier; instructions per bar from callgrind, about 720 in
// all, and shares of sampled time): the compiled strategy with the SDK's bar loop 305 (about
// 34 % of the time); the bar step behind kzx.next (fills, equity, metrics, records, the frame)
// 185 and the indicator blocks 20 (about 25 %); the call from compiled code through the
// instance's import entry and the import into the bar step 90 (about 12 %: 12 in compiled code,
// 32 in the trampoline, which hands the fuel over in registers and reads the memory size back
// only when it changed, 46 in the import, most of it dependent loads of the guest's block).
// The Monte Carlo drawdown 70, now on a thread of its own from the end of the bar loop while the
// report is built (report_ms holds the wait for it); compile (the .cwasm checked, the module
// taken from the engine's cache) and the rest about 30. Since then a flat bar that repeats the
// one before takes a short step (about 60 instructions with its frame, against 150 for the
// whole step) and the import is down to about 36: host_next without a guest over the bars of
// bm_host's BM_HostNext (callgrind) went from 324 to 278 instructions a bar trading an EMA cross
// and from 193 to 96 flat. Then the import took a repeat bar itself, without a call into the
// engine, with the frame's fixed part set once per stretch and the day's end found once per day:
// 101 to 63 flat, 236 to 199 trading (a held bar 161). The next factor lies in the guest code and
// in the bar step of bars in a position, whose cost is spread over many small checks and the
// frame it writes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>
#include <thread>

#include "analysis/windows.h"
#include "app/run_state.h"
#include "data/kzb.h"
#include "sdk/sdk_text.h"
#include "bench/cargo_home.h"

namespace {

namespace fs = std::filesystem;
constexpr size_t BARS = 1000000;
constexpr int64_t START = 1704067200000000LL;  // 2024-01-01

struct Fixture {
  fs::path root;
  std::unique_ptr<qb::App> app;
  qb::Bars bars;  // the same bars, for the plain loop
  std::string error;

  Fixture() {
    std::string pid = std::to_string(::getpid());
    root = fs::temp_directory_path() / ("qb-bench-backtest-" + pid);
    qbbench::default_cargo_home(root);
    fs::path folder = root / "data" / "csv" / "BENCH" / "1m";
    fs::create_directories(folder);
    for (size_t i = 0; i < BARS; ++i) {
      double x = static_cast<double>(i);
      double p = 100 + 10 * std::sin(x / 900.0) + 0.5 * std::sin(x / 17.0);
      qb::push_bar(bars, START + static_cast<int64_t>(i) * 60000000LL, p, p + 0.2, p - 0.2, p + 0.05, 1);
    }
    // One file per UTC year.
    size_t a = 0;
    while (a < BARS) {
      int64_t year = qb::civil_from_days(qb::floor_div(bars.t[a], 86400000000LL)).year;
      size_t b = a;
      while (b < BARS && qb::civil_from_days(qb::floor_div(bars.t[b], 86400000000LL)).year == year) ++b;
      const std::string bytes = qb::encode_bar_file(qb::slice_bars(bars, a, b))->bytes;
      std::ofstream(folder / (std::to_string(year) + ".kzb"), std::ios::binary)
          .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      a = b;
    }
    ::setenv("QUAMBRI_DATA", (root / "data").c_str(), 1);
    auto r = qb::setup_app("com.quambrixel.bench");
    if (!r) {
      error = r.error();
      return;
    }
    app = std::move(*r);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  qb::RunReq request() const {
    qb::RunReq r;
    r.name = "ema_cross.rs";
    r.src = std::string(qb::strategy_templates()[0].source);
    r.dataset = "csv/BENCH/1m";
    r.roll = "utc";
    return r;
  }
};
Fixture& fixture() {
  static Fixture f;
  return f;
}

// ema_cross without the engine: two EMAs, long at the next open on a cross over, flat at the
// next open on a cross under.
double plain_ema_cross(const qb::Bars& b) {
  const double af = 2.0 / 13.0, as = 2.0 / 27.0;
  double fast = b.c[0], slow = b.c[0], pf = fast, ps = slow;
  bool is_long = false;
  int pending = 0;
  double entry = 0, pnl = 0;
  for (size_t i = 1; i < b.c.size(); ++i) {
    if (pending > 0) {
      is_long = true;
      entry = b.o[i];
    } else if (pending < 0) {
      is_long = false;
      pnl += b.o[i] - entry;
    }
    pending = 0;
    pf = fast;
    ps = slow;
    fast += af * (b.c[i] - fast);
    slow += as * (b.c[i] - slow);
    if (i >= 26) {
      if (pf <= ps && fast > slow && !is_long) pending = 1;
      else if (pf >= ps && fast < slow && is_long) pending = -1;
    }
  }
  return pnl;
}

// The fastest of a few plain loops, timed next to the backtests so that both see the same load.
double plain_seconds(const qb::Bars& bars) {
  double best = 0;
  for (int k = 0; k < 5; ++k) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(plain_ema_cross(bars));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (k == 0 || s < best) best = s;
  }
  return best;
}

void BM_PlainLoop(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(plain_ema_cross(f.bars));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BARS));
}
BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMillisecond);

void BM_Backtest(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.app) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  // Builds the module and fills the bar cache.
  auto warm = qb::backtest_and_report(*f.app, f.request(), nullptr, 0);
  if (!warm) {
    state.SkipWithError(warm.error().c_str());
    return;
  }
  double total = 0, plain = 0;
  std::map<std::string, std::vector<double>> phases;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = qb::backtest_and_report(*f.app, f.request(), nullptr, 0);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->size());
    for (const auto& [phase, ms] : (*r)["timings"].items()) phases[phase].push_back(ms.get<double>());
    state.PauseTiming();
    const double p = plain_seconds(f.bars);
    plain = plain == 0 ? p : std::min(plain, p);
    state.ResumeTiming();
  }
  double per = total / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BARS));
  // How many times the plain C++ loop's time one backtest takes.
  if (plain > 0) state.counters["x_plain"] = per / plain;
  // The phases of the measured runs (their medians), as counters: standard output carries only
  // the report.
  for (auto& [phase, ms] : phases) {
    std::sort(ms.begin(), ms.end());
    const size_t k = ms.size() / 2;
    state.counters[phase + "_ms"] = ms.size() % 2 ? ms[k] : (ms[k - 1] + ms[k]) / 2;
  }
}
// Bars per second of wall time: part of the report runs on a helper thread, so the caller's CPU
// time is not what the user waits for.
BENCHMARK(BM_Backtest)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bars that a list of windows covers.
uint64_t window_bars(const std::vector<qb::BarWindow>& w) {
  uint64_t n = 0;
  for (auto [a, b] : w) n += b - a;
  return n;
}

// Resident and peak resident set in MiB from /proc/self/status.
double status_mib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string k;
  double kb = 0;
  while (f >> k) {
    if (k == key) {
      f >> kb;
      return kb / 1024;
    }
  }
  return 0;
}

constexpr uint64_t WINDOW_DAYS = 250;

// The fixture's backtest as the current run, or none after marking the benchmark skipped.
std::shared_ptr<const qb::RunState> current_bench_run(Fixture& f, benchmark::State& state) {
  if (!f.app) {
    state.SkipWithError(f.error.c_str());
    return nullptr;
  }
  auto warm = qb::backtest_and_report(*f.app, f.request(), nullptr, 0);
  if (!warm) {
    state.SkipWithError(warm.error().c_str());
    return nullptr;
  }
  auto run = qb::current_run(*f.app);
  return run ? *run : nullptr;
}

// 200 windows of 250 trading days on all cores, next to one window on one worker.
void BM_TimeWindows(benchmark::State& state) {
  Fixture& f = fixture();
  auto run = current_bench_run(f, state);
  if (!run) return;
  const qb::RunState& rs = *run;
  auto windows = qb::random_day_windows(rs.loaded().day, 200, WINDOW_DAYS, rs.result.hash);
  if (!windows) {
    state.SkipWithError(windows.error().c_str());
    return;
  }
  // Single-run speed: the first eight windows one after another on one worker.
  std::vector<qb::BarWindow> few(windows->begin(), windows->begin() + 8);
  auto t0 = std::chrono::steady_clock::now();
  auto one = qb::run_window_figures(*f.app->wasm_runtime, rs.req, rs.loaded(), few, 1);
  const double single = static_cast<double>(window_bars(few)) /
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!one) {
    state.SkipWithError(one.error().c_str());
    return;
  }
  double total = 0;
  for (auto _ : state) {
    auto t1 = std::chrono::steady_clock::now();
    auto r = qb::mc_windows_json(*f.app->wasm_runtime, rs.req, rs.loaded(), rs.result.hash, 200, WINDOW_DAYS);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->size());
  }
  const double cores = std::max(1u, std::thread::hardware_concurrency());
  const double rate = static_cast<double>(window_bars(*windows)) * static_cast<double>(state.iterations()) / total;
  state.counters["bars_per_s"] = rate;
  state.counters["single_bars_per_s"] = single;
  state.counters["cores"] = cores;
  state.counters["scaling_per_core"] = rate / single / cores;  // target >= 0.8
}
BENCHMARK(BM_TimeWindows)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The peak resident set while 1,000 windows run (the peak is reset first).
void BM_TimeWindowsPeakMemory(benchmark::State& state) {
  Fixture& f = fixture();
  auto run = current_bench_run(f, state);
  if (!run) return;
  const qb::RunState& rs = *run;
  double before = 0, peak = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";
    before = status_mib("VmRSS:");
    auto r = qb::mc_windows_json(*f.app->wasm_runtime, rs.req, rs.loaded(), rs.result.hash, 1000, WINDOW_DAYS);
    peak = status_mib("VmHWM:");
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->size());
  }
  state.counters["rss_before_mib"] = before;
  state.counters["peak_rss_mib"] = peak;
  state.counters["windows_extra_mib"] = peak - before;  // target < 200
}
BENCHMARK(BM_TimeWindowsPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
