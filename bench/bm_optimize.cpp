// A whole optimisation with 1, 2, 4, 8 workers or one per logical processor: Sobol, budget
// 1,024, ema_cross over 500,000 one-minute bars, against the same 1,024 backtests run warm one
// after another on one thread.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/parallel.h"
#include "data/calendar.h"
#include "engine/block_ahead.h"
#include "optim/driver.h"
#include "optim/optimizer.h"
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

double cpu_now(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

qb::OptSpec bench_spec() {
  qb::OptSpec spec;
  spec.method = qb::OptMethod::sobol;
  spec.params = {{"fast", 2, 50, 1}, {"slow", 20, 200, 1}};
  spec.goals = {*qb::parse_objective("Net Profit")};
  spec.budget = BUDGET;
  spec.seed = 1;
  return spec;
}

// The yardstick of the efficiency: the optimisation's own trials run one after another on this
// thread, warm (module, pool slot and caches used by two runs not counted). The trials differ in
// cost: a run with the default inputs takes about a fifth less than the trials' mean, which made
// the efficiency read low at every worker count. One thread means no help either: the helper
// thread's indicator blocks ahead stay off meanwhile. Measured once per process; no seconds on
// failure, with the message in `error`.
struct Yardstick {
  double seconds = 0;
  double cpu_seconds = 0;
  uint64_t bars = 0;
  std::string error;
};

const Yardstick& yardstick(Fixture& f, const qb::SimConfig& cfg) {
  static const Yardstick y = [&] {
    Yardstick out;
    const qb::OptSpec spec = bench_spec();
    auto opt = qb::new_optimizer(spec.method, spec.params, spec.seed, spec.goals.size());
    if (!opt) {
      out.error = opt.error();
      return out;
    }
    const std::vector<qb::Candidate> cands = (*opt)->ask(size_t(BUDGET));
    struct AloneMeanwhile {
      qb::AheadOptions saved = qb::ahead_options();
      AloneMeanwhile() { qb::set_ahead_options({qb::AheadMode::Off}); }
      ~AloneMeanwhile() { qb::set_ahead_options(saved); }
    } alone;
    auto run = [&](const qb::Candidate& c) {
      const std::vector<qb::NamedValue> in{{"fast", c[0]}, {"slow", c[1]}};
      return qb::run_compiled(*f.compiled, f.bars, f.day, cfg, in, false);
    };
    for (int k = 0; k < 2; ++k)
      if (auto r = run(cands[size_t(k) % cands.size()]); !r) {
        out.error = r.error();
        return out;
      }
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_now(CLOCK_THREAD_CPUTIME_ID);
    for (const qb::Candidate& c : cands) {
      auto r = run(c);
      if (!r) {
        out.error = r.error();
        return out;
      }
      out.bars += r->bars;
    }
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    out.cpu_seconds = cpu_now(CLOCK_THREAD_CPUTIME_ID) - c0;
    return out;
  }();
  return y;
}

// Argument: the worker count, 0 for one per logical processor.
void BM_Optimize(benchmark::State& st) {
  Fixture& f = fixture();
  if (!f.compiled) {
    st.SkipWithError(f.error.c_str());
    return;
  }
  size_t workers = static_cast<size_t>(st.range(0));
  if (workers == 0) workers = qb::cpu_count();
  qb::SimConfig cfg;
  cfg.mc_runs = 0;
  const Yardstick& single = yardstick(f, cfg);
  if (single.seconds == 0) {
    st.SkipWithError(single.error.c_str());
    return;
  }
  const qb::OptSpec spec = bench_spec();
  const qb::OptStrategy strategy = qb::opt_strategy(*f.compiled);
  const std::vector<qb::OptMarket> markets{{"BENCH", &f.bars, f.day, nullptr}};
  std::atomic<bool> stop{false};
  double seconds = 0, cpu_seconds = 0;
  uint64_t bar_trials = 0;
  for (auto _ : st) {
    const auto a = std::chrono::steady_clock::now();
    const double c0 = cpu_now(CLOCK_PROCESS_CPUTIME_ID);
    auto r = qb::run_optimization(strategy, markets, cfg, spec, workers, stop, {});
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
    cpu_seconds = cpu_now(CLOCK_PROCESS_CPUTIME_ID) - c0;
    if (!r) {
      st.SkipWithError(r.error().c_str());
      return;
    }
    bar_trials = r->bars;
  }
  st.counters["workers"] = double(workers);
  st.counters["bar_trials_per_s"] = double(bar_trials) / seconds;
  // Scaled by the bars: the optimisation adds one re-run of its best trial for the deflated Sharpe.
  const double serial = single.seconds * double(bar_trials) / double(single.bars);
  st.counters["efficiency"] = serial / double(workers) / seconds;
  // The two factors of the efficiency: the processor time a trial costs on the workers against
  // the yardstick's (below 1 when workers slow each other down: locks, shared caches, memory),
  // and how much of the wall time the workers had a processor (below 1 on a loaded machine).
  st.counters["cpu_efficiency"] = single.cpu_seconds * double(bar_trials) / double(single.bars) / cpu_seconds;
  st.counters["utilisation"] = cpu_seconds / double(workers) / seconds;
  st.counters["single_trial_ms"] = single.seconds * 1e3 / double(BUDGET);
}
BENCHMARK(BM_Optimize)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(0)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
