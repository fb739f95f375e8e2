// A whole optimisation with 1, 2, 4, 8 workers or one per logical processor: Sobol, budget
// 1,024, ema_cross over 500,000 one-minute bars, against a warm single-threaded backtest of the
// same bars times the worker count.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "data/calendar.h"
#include "optim/driver.h"
#include "runner/build_strategy.h"
#include "runner/opt.h"
#include "runner/run.h"
#include "sdk/sdk_text.h"
#include "bench/cargo_home.h"

namespace {

namespace fs = std::filesystem;
constexpr size_t BARS = 500000;
constexpr uint64_t BUDGET = 1024;

struct Fixture {
  fs::path root;
  qb::Bars bars;
  std::vector<qb::DayId> day;
  std::optional<qb::WasmRuntime> runtime;
  std::optional<qb::CompiledStrategy> compiled;
  std::string error;

  Fixture() {
    root = fs::temp_directory_path() / ("qb-bench-optimize-" + std::to_string(::getpid()));
    qbbench::default_cargo_home(root);
    for (size_t i = 0; i < BARS; ++i) {
      const double x = static_cast<double>(i);
      const double p = 100 + 10 * std::sin(x / 900.0) + 0.5 * std::sin(x / 17.0);
      qb::push_bar(bars, 1704067200000000LL + static_cast<int64_t>(i) * 60000000LL, p, p + 0.2, p - 0.2, p + 0.05, 1);
    }
    day = qb::assign_trading_days(bars.t, false);
    auto rt = qb::new_wasm_runtime(root / ".cache", qb::runtime_instance_count());
    if (!rt) {
      error = rt.error();
      return;
    }
    runtime.emplace(std::move(*rt));
    auto c = qb::build_strategy(*runtime, qb::strategy_templates()[0].source, "ema_cross.rs");
    if (!c) {
      error = c.error();
      return;
    }
    compiled.emplace(std::move(*c));
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// One single-threaded backtest of the same bars, warm (module, pool slot and caches already
// used): the median of several after two runs not counted. The yardstick of the efficiency.
double warm_single_seconds(Fixture& f, const qb::SimConfig& cfg, std::string& error) {
  std::vector<double> s;
  for (int k = 0; k < 9; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    auto one = qb::run_compiled(*f.compiled, f.bars, f.day, cfg, {}, false);
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!one) {
      error = one.error();
      return 0;
    }
    if (k >= 2) s.push_back(sec);
  }
  std::sort(s.begin(), s.end());
  return s[s.size() / 2];
}

// Argument: the worker count, 0 for one per logical processor.
void BM_Optimize(benchmark::State& st) {
  Fixture& f = fixture();
  if (!f.compiled) {
    st.SkipWithError(f.error.c_str());
    return;
  }
  size_t workers = static_cast<size_t>(st.range(0));
  if (workers == 0) workers = std::thread::hardware_concurrency();
  if (workers == 0) workers = 4;
  qb::SimConfig cfg;
  cfg.mc_runs = 0;
  std::string error;
  const double single = warm_single_seconds(f, cfg, error);
  if (single == 0) {
    st.SkipWithError(error.c_str());
    return;
  }
  qb::OptSpec spec;
  spec.method = qb::OptMethod::sobol;
  spec.params = {{"fast", 2, 50, 1}, {"slow", 20, 200, 1}};
  spec.goals = {*qb::parse_objective("Net Profit")};
  spec.budget = BUDGET;
  spec.seed = 1;
  const qb::OptStrategy strategy = qb::opt_strategy(*f.compiled);
  const std::vector<qb::OptMarket> markets{{"BENCH", &f.bars, f.day, nullptr}};
  std::atomic<bool> stop{false};
  double seconds = 0;
  uint64_t bar_trials = 0;
  for (auto _ : st) {
    const auto a = std::chrono::steady_clock::now();
    auto r = qb::run_optimization(strategy, markets, cfg, spec, workers, stop, {});
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
    if (!r) {
      st.SkipWithError(r.error().c_str());
      return;
    }
    bar_trials = r->bars;
  }
  const double runs = double(bar_trials) / double(BARS);
  st.counters["workers"] = double(workers);
  st.counters["bar_trials_per_s"] = double(bar_trials) / seconds;
  st.counters["efficiency"] = single * runs / double(workers) / seconds;
  st.counters["single_run_ms"] = single * 1e3;
}
BENCHMARK(BM_Optimize)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(0)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
