// A whole optimisation with 1, 2, 4, 8 workers or one per logical processor: Sobol, budget
// 1,024, ema_cross over 500,000 one-minute bars, against the same 1,024 backtests run warm one
// after another on one thread, half of them just before the optimisation and half just after.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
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
// thread, warm (module, pool slot and caches used by one run not counted). The trials differ in
// cost: a run with the default inputs takes about a fifth less than the trials' mean, which made
// the efficiency read low at every worker count. One thread means no help either: the helper
// thread's indicator blocks ahead stay off meanwhile. This host moves the speed of the same
// single-threaded work by up to a quarter within seconds, so one yardstick per process read
// 0.75 to 1.01 for one worker: every optimisation is bracketed instead, its even trials measured
// just before it and its odd ones just after. In the smoke run (QB_BM_NO_RATIOS) every 16th trial
// of each half stands for the rest. No seconds on failure, with the message in `error`.
struct Yardstick {
  double seconds = 0;
  double cpu_seconds = 0;
  uint64_t bars = 0;
  std::string error;
};

// Without the helper thread's indicator blocks ahead while it lives.
struct AloneMeanwhile {
  qb::AheadOptions saved = qb::ahead_options();
  AloneMeanwhile() { qb::set_ahead_options({qb::AheadMode::Off}); }
  ~AloneMeanwhile() { qb::set_ahead_options(saved); }
  AloneMeanwhile(const AloneMeanwhile&) = delete;
  AloneMeanwhile& operator=(const AloneMeanwhile&) = delete;
};

class YardstickRunner {
 public:
  YardstickRunner(Fixture& f, qb::SimConfig cfg) : f_(f), cfg_(std::move(cfg)) {
    const qb::OptSpec spec = bench_spec();
    auto opt = qb::new_optimizer(spec.method, spec.params, spec.seed, spec.goals.size());
    if (!opt) {
      error_ = opt.error();
      return;
    }
    cands_ = (*opt)->ask(size_t(BUDGET));
    stride_ = std::getenv("QB_BM_NO_RATIOS") ? 16 : 1;
  }

  // Adds the trials i with i % 2 == half (and i / 2 % stride == 0) to `into`.
  void measure(size_t half, Yardstick& into) const {
    if (!into.error.empty()) return;
    if (!error_.empty() || cands_.empty()) {
      into.error = error_.empty() ? "keine Kandidaten" : error_;
      return;
    }
    const AloneMeanwhile alone;
    if (auto r = run(cands_[half % cands_.size()]); !r) {
      into.error = r.error();
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_now(CLOCK_THREAD_CPUTIME_ID);
    for (size_t i = half; i < cands_.size(); i += 2 * stride_) {
      auto r = run(cands_[i]);
      if (!r) {
        into.error = r.error();
        return;
      }
      into.bars += r->bars;
    }
    into.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    into.cpu_seconds += cpu_now(CLOCK_THREAD_CPUTIME_ID) - c0;
  }

  // The same trials as independent backtests on `workers` threads at once, with the settings the
  // optimisation's batch has: that batch without the optimiser (no analysis, no re-run). Wall and
  // process processor seconds and bars go to `into`.
  void parallel(size_t workers, Yardstick& into) const {
    if (!into.error.empty()) return;
    std::vector<size_t> picked;
    for (size_t i = 0; i < cands_.size(); i += stride_) picked.push_back(i);
    std::atomic<uint64_t> bars{0};
    std::mutex mu;
    std::string error;
    qb::ParallelJobs opts;
    opts.workers = workers;
    opts.pin = true;  // as the optimisation's workers
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_now(CLOCK_PROCESS_CPUTIME_ID);
    qb::run_parallel(picked.size(), opts, [&](size_t j, size_t) {
      auto r = run(cands_[picked[j]]);
      if (r) {
        bars += r->bars;
      } else {
        std::lock_guard<std::mutex> g(mu);
        error = r.error();
      }
    });
    into.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    into.cpu_seconds += cpu_now(CLOCK_PROCESS_CPUTIME_ID) - c0;
    into.bars += bars;
    into.error = error;
  }

  Fixture& fixture() const { return f_; }
  const qb::SimConfig& config() const { return cfg_; }

 private:
  // One trial: a backtest of the fixture with the candidate's inputs, without detail.
  qb::Result<qb::SimResult> run(const qb::Candidate& c) const {
    const std::vector<qb::NamedValue> in{{"fast", c[0]}, {"slow", c[1]}};
    return qb::run_compiled(*f_.compiled, f_.bars, f_.day, cfg_, in, false);
  }

  Fixture& f_;
  qb::SimConfig cfg_;
  std::vector<qb::Candidate> cands_;
  size_t stride_ = 1;
  std::string error_;
};

// The argument: a worker count, 0 for one per logical processor.
size_t workers_of(const benchmark::State& st) {
  const auto n = static_cast<size_t>(st.range(0));
  return n == 0 ? qb::cpu_count() : n;
}

// The trials' settings: no Monte Carlo of their trades, as an optimisation's trials.
qb::SimConfig bench_config() {
  qb::SimConfig cfg;
  cfg.mc_runs = 0;
  return cfg;
}

// The fixture's yardstick for a parallel benchmark; none after telling the benchmark why not.
std::optional<YardstickRunner> start(benchmark::State& st) {
  Fixture& f = fixture();
  if (!f.compiled) {
    st.SkipWithError(f.error.c_str());
    return std::nullopt;
  }
  return std::optional<YardstickRunner>(std::in_place, f, bench_config());
}

// The counters both parallel benchmarks share, from the yardstick and the parallel part's wall and
// process processor seconds over `bars` bar-trials (scaled by the bars: the optimisation adds one
// re-run of its best trial for the deflated Sharpe).
void set_ratios(benchmark::State& st, size_t workers, const Yardstick& single, double seconds, double cpu_seconds,
                uint64_t bars) {
  const double scale = double(bars) / double(single.bars);
  st.counters["workers"] = double(workers);
  st.counters["efficiency"] = single.seconds * scale / double(workers) / seconds;
  // The two factors of the efficiency: the processor time a trial costs on the workers against
  // the yardstick's (below 1 when workers slow each other down: locks, shared caches, memory),
  // and how much of the wall time the workers had a processor (below 1 on a loaded machine).
  st.counters["cpu_efficiency"] = single.cpu_seconds * scale / cpu_seconds;
  st.counters["utilisation"] = cpu_seconds / double(workers) / seconds;
}

// Argument: the worker count, 0 for one per logical processor.
void BM_Optimize(benchmark::State& st) {
  const std::optional<YardstickRunner> yardstick = start(st);
  if (!yardstick) return;
  Fixture& f = yardstick->fixture();
  const qb::SimConfig& cfg = yardstick->config();
  const size_t workers = workers_of(st);
  Yardstick single;
  const qb::OptSpec spec = bench_spec();
  const qb::OptStrategy strategy = qb::opt_strategy(*f.compiled);
  const std::vector<qb::OptMarket> markets{{"BENCH", &f.bars, f.day, nullptr}};
  std::atomic<bool> stop{false};
  double seconds = 0, cpu_seconds = 0;
  uint64_t bar_trials = 0;
  for (auto _ : st) {
    yardstick->measure(0, single);
    const auto a = std::chrono::steady_clock::now();
    const double c0 = cpu_now(CLOCK_PROCESS_CPUTIME_ID);
    auto r = qb::run_optimization(strategy, markets, cfg, spec, workers, stop, {});
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
    cpu_seconds = cpu_now(CLOCK_PROCESS_CPUTIME_ID) - c0;
    // The reported time is the optimisation's alone, without the yardstick around it.
    st.SetIterationTime(seconds);
    if (!r) {
      st.SkipWithError(r.error().c_str());
      return;
    }
    bar_trials = r->bars;
    yardstick->measure(1, single);
  }
  if (single.seconds == 0) {
    st.SkipWithError(single.error.c_str());
    return;
  }
  set_ratios(st, workers, single, seconds, cpu_seconds, bar_trials);
  st.counters["bar_trials_per_s"] = double(bar_trials) / seconds;
  st.counters["single_trial_ms"] = single.seconds * 1e3 * double(BARS) / double(single.bars);
}
BENCHMARK(BM_Optimize)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(0)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

// The optimisation's trials as independent backtests on N threads, bracketed by the yardstick as
// above: what N workers get out of this machine without the optimiser. Its `efficiency` is the
// optimisation's ceiling; the two compared show the optimiser's own cost.
void BM_ParallelBacktests(benchmark::State& st) {
  const std::optional<YardstickRunner> yardstick = start(st);
  if (!yardstick) return;
  const size_t workers = workers_of(st);
  Yardstick single, many;
  for (auto _ : st) {
    yardstick->measure(0, single);
    yardstick->parallel(workers, many);
    yardstick->measure(1, single);
    st.SetIterationTime(many.seconds);
  }
  if (single.seconds == 0 || many.seconds == 0) {
    st.SkipWithError((single.error.empty() ? many.error : single.error).c_str());
    return;
  }
  set_ratios(st, workers, single, many.seconds, many.cpu_seconds, many.bars);
}
BENCHMARK(BM_ParallelBacktests)->Arg(8)->Arg(0)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

// The machine's own ceiling for the efficiency above: a loop that touches no memory and shares
// nothing, alone on this thread and then on N threads at once. On a shared host N busy cores
// are slower each than one (power, neighbours); the optimisation cannot do better than this.
// `efficiency` = the loop's time alone ÷ its mean time on the N threads.
double compute_loop_seconds() {
  const auto t0 = std::chrono::steady_clock::now();
  uint64_t a = 1, b = 2, c = 3, d = 4;
  double x = 1, y = 2, z = 3, w = 4;
  for (uint64_t i = 0; i < 60000000; ++i) {
    a += b ^ i;
    b += c >> 1;
    c ^= d + i;
    d += a;
    x = x * 0.999999 + 1e-9;
    y = y * 0.999998 + 2e-9;
    z = z + x * 1e-12;
    w = w * 0.9999 + y * 1e-9;
    asm volatile("" : "+r"(a), "+r"(b), "+r"(c), "+r"(d), "+x"(x), "+x"(y), "+x"(z), "+x"(w));
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_HostCeiling(benchmark::State& st) {
  const size_t workers = workers_of(st);
  double alone = 0, together = 0, wall = 0;
  for (auto _ : st) {
    alone = compute_loop_seconds();
    std::vector<double> each(workers);
    qb::ParallelJobs opts;
    opts.workers = workers;
    const auto t0 = std::chrono::steady_clock::now();
    qb::run_parallel(workers, opts, [&](size_t j, size_t) { each[j] = compute_loop_seconds(); });
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    together = 0;
    for (double t : each) together += t / double(workers);
    st.SetIterationTime(wall);
  }
  st.counters["workers"] = double(workers);
  st.counters["efficiency"] = alone / together;
  st.counters["alone_ms"] = alone * 1e3;
}
BENCHMARK(BM_HostCeiling)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
