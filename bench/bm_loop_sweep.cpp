// One search-loop attempt's sweep on all cores: 128 variants x 3 markets of 200,000 one-minute
// bars with successive halving, the best five re-run and the best tested out of sample.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "ai/loop/loops.h"
#include "data/calendar.h"
#include "runner/build_strategy.h"
#include "sdk/sdk_text.h"
#include "bench/cargo_home.h"

namespace {

namespace fs = std::filesystem;
// Times one parallel sweep over synthetic bars, with all the preparation kept out of the measured
// time. A fixture generates the markets, splits them, creates the WASM runtime and compiles a
// template strategy; the benchmark then builds a plan, derives metrics and settings from it and
// hands everything to the sweep. Setup errors are kept as text in the fixture and end the
// benchmark as skipped.
constexpr size_t BARS = 200000;
constexpr size_t MARKETS = 3;

// An empty `compiled` means that setup stopped early and `error` says why. Members are destroyed
// in reverse order, so `compiled` goes before the `runtime` it was built with.
struct Fixture {
  fs::path root;
  std::vector<qb::MarketSplit> splits;
  std::optional<qb::WasmRuntime> runtime;
  std::optional<qb::CompiledStrategy> compiled;
  std::string error;

  Fixture() {
    root = fs::temp_directory_path() / ("qb-bench-loop-sweep-" + std::to_string(::getpid()));
    qbbench::default_cargo_home(root);
    for (size_t m = 0; m < MARKETS; ++m) {
      qb::LoopMarketBars mb;
      mb.label = "BENCH" + std::to_string(m);
      for (size_t i = 0; i < BARS; ++i) {
        const double x = static_cast<double>(i);
        // The slow wave's divisor is 700, 850 or 1000 by market, so the three series differ.
        // Prices stay within 89.5 and 110.5.
        const double p = 100 + 10 * std::sin(x / (700.0 + 150 * double(m))) + 0.5 * std::sin(x / 17.0);
        qb::push_bar(mb.bars, 1704067200000000LL + static_cast<int64_t>(i) * 60000000LL, p, p + 0.2, p - 0.2,
                     p + 0.05, 1);
      }
      // The days come from the finished timestamps and must be set before the split, which takes
      // the whole market.
      mb.day = qb::assign_trading_days(mb.bars.t, false);
      auto s = qb::split_is_oos(mb, 0.3);
      if (!s) {
        error = s.error();
        return;
      }
      splits.push_back(std::move(*s));
    }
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
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root, ec);
  }
};

void BM_LoopSweep(benchmark::State& st) {
  static Fixture f;
  if (!f.compiled) {
    st.SkipWithError(f.error.c_str());
    return;
  }
  size_t workers = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown.
  if (workers == 0) workers = 4;
  qb::Plan plan;
  plan.markets.assign(MARKETS, {"BENCH", ""});
  plan.targets = {{"Net Profit", 1000.0, std::nullopt, std::nullopt, std::nullopt},
                  {"Max Drawdown %", std::nullopt, 20.0, std::nullopt, std::nullopt}};
  plan.budget = 128;
  auto metrics = qb::check_plan(plan);
  auto cfg = qb::props_from_req(qb::plan_props(plan));
  if (!metrics || !cfg) {
    st.SkipWithError("Plan");
    return;
  }
  std::atomic<bool> stop{false};
  double seconds = 0;
  qb::SweepOutcome out;
  for (auto _ : st) {
    const auto a = std::chrono::steady_clock::now();
    out = qb::evaluate_variants_parallel(*f.compiled, plan, *metrics, f.splits, *cfg, workers, stop, nullptr);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
    if (out.kind != qb::SweepOutcome::Kind::Done) {
      st.SkipWithError(out.error.c_str());
      return;
    }
  }
  st.counters["workers"] = double(workers);
  st.counters["variants"] = double(out.result.variants);
  st.counters["wall_s"] = seconds;
  st.counters["bar_trials_per_s"] = double(out.result.bars) / seconds;
}
// Real time, because the work runs on worker threads that this thread's processor time would not
// include.
BENCHMARK(BM_LoopSweep)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
