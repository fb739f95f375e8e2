// Bars per second of a strategy-less simulation: a market order every 20 bars, with and without
// the bar magnifier (60 base bars per chart bar).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <future>
#include <vector>

#include "common/rng.h"
#include "engine/block_ahead.h"
#include "engine/mc_later.h"
#include "engine/mc_shuffles.h"
#include "engine/metrics.h"
#include "engine/sim.h"
#include "engine/sim_state.h"
#include "engine/tests/sim_bench_data.h"

namespace {

using qb::simbench::Data;
using qb::simbench::make_data;

// Entries carry a stop and a target `band` away from the last close.
// `want` is the run hash the scenario has always produced; a faster bar step must keep it.
void run(benchmark::State& state, const Data& d, bool magnifier, double band, uint64_t want) {
  qb::SimConfig cfg;
  cfg.sizing = qb::Sizing::Units;
  cfg.size = 1;
  size_t total = 0;
  double magnified = 0;
  for (auto _ : state) {
    auto r = qb::new_sim(d.bars, d.day, cfg, true);
    qb::Sim sim = std::move(r).value();
    if (magnifier) {
      qb::BaseBarsView v{d.bo.data(), d.bh.data(), d.bl.data(), d.bo.size(), d.first.data(),
                         d.first.size()};
      (void)qb::attach_base_bars(sim, v);
    }
    double frame[12];
    const size_t n = d.bars.size();
    for (size_t c = 0; c < n; ++c) {
      if (c % 20 == 1) {
        const double px = d.bars.c[c - 1];
        qb::Order o;
        o.action = (c / 20) % 2 ? qb::A_LONG : qb::A_SHORT;
        o.sl = o.action == qb::A_LONG ? px - band : px + band;
        o.tp = o.action == qb::A_LONG ? px + band : px - band;
        qb::apply_intents(sim, &o, 1);
      }
      qb::sim_step(sim, frame);
    }
    benchmark::DoNotOptimize(frame[qb::F_EQ]);
    total += n;
    // the end of the run (metrics, Monte Carlo over all trades) is not part of the bar step
    state.PauseTiming();
    qb::SimResult res = qb::finish_sim(std::move(sim));
    benchmark::DoNotOptimize(res.hash);
    magnified = res.magnified_bars;
    state.ResumeTiming();
    if (res.hash != want) {
      state.SkipWithError("run hash changed");
      break;
    }
  }
  state.counters["magnified"] = magnified;
  state.counters["bars/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

void BM_SimStep(benchmark::State& state) {
  static const Data d = make_data(1'000'000, 0);
  run(state, d, false, 1.0, 0x5c960bb19e5ef982ull);
}
BENCHMARK(BM_SimStep)->Name("BM_SimStep/plain_1M")->Unit(benchmark::kMillisecond);

// 60 base bars behind each of 100,000 chart bars (6 million base bars).
void BM_SimStepMagnifier(benchmark::State& state) {
  static const Data d = make_data(100'000, 60);
  run(state, d, true, 0.15, 0x8a22bf42b9dd47a8ull);  // tight enough that bars touch both levels
}
BENCHMARK(BM_SimStepMagnifier)->Name("BM_SimStep/magnifier_60")->Unit(benchmark::kMillisecond);

// The Monte Carlo drawdown at the end of every run: 1,000 shuffles of 10,000 trade results.
// n trade results, normal about 25 with spread 400.
std::vector<float> trade_pnls(size_t n, uint64_t seed) {
  qb::XoshiroRng g(seed);
  std::vector<float> v(n);
  for (float& f : v) f = static_cast<float>(25 + 400 * g.next_normal());
  return v;
}

void BM_RunDrawdown(benchmark::State& state) {
  const std::vector<float> base = trade_pnls(10000, 3);
  for (auto _ : state) {
    std::vector<float> a = base;
    benchmark::DoNotOptimize(qb::monte_carlo_drawdown_pct(a, 1000, 95, 100000));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000 * 10000);
}
BENCHMARK(BM_RunDrawdown)->Unit(benchmark::kMillisecond);

// The same at the size of bm_backtest's run: ema_cross over a million one-minute bars closes
// 2,462 trades.
void BM_MonteCarloDrawdown(benchmark::State& state) {
  const std::vector<float> base = trade_pnls(2462, 4);
  std::vector<float> a;
  for (auto _ : state) {
    state.PauseTiming();
    a = base;
    state.ResumeTiming();
    benchmark::DoNotOptimize(qb::monte_carlo_drawdown_pct(a, 1000, 95, 100000));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000 * 2462);
}
BENCHMARK(BM_MonteCarloDrawdown)->Unit(benchmark::kMillisecond);

// Its pieces, for each instruction set: all the index draws alone, the swaps and drawdown passes
// reading those indices (what the helper and the caller each do when they share it), and both
// in one thread.
void BM_McPieces(benchmark::State& state) {
  const std::vector<float> base = trade_pnls(2462, 4);
  const auto isa = state.range(0) ? qb::McIsa::Avx2 : qb::McIsa::Base;
  if (isa == qb::McIsa::Avx2 && qb::mc_best_isa() != isa) {
    state.SkipWithError("no AVX2 here");
    return;
  }
  const bool draws = state.range(1) == 0, whole = state.range(1) == 2;
  std::vector<char> idx(qb::McShuffles::run_bytes(base.size()) * 1000);
  uint64_t s0 = qb::McShuffles::seed(base);
  {
    uint64_t s = s0;
    qb::McShuffles::draw(s, base.size(), 1000, idx.data(), isa);
  }
  std::vector<float> a;
  for (auto _ : state) {
    if (whole) {
      state.PauseTiming();
      a = base;
      state.ResumeTiming();
      benchmark::DoNotOptimize(qb::monte_carlo_drawdown_pct(a, 1000, 95, 100000, isa));
    } else if (draws) {
      uint64_t s = s0;
      qb::McShuffles::draw(s, base.size(), 1000, idx.data(), isa);
      benchmark::DoNotOptimize(s);
      benchmark::ClobberMemory();
    } else {
      state.PauseTiming();
      a = base;
      state.ResumeTiming();
      qb::McShuffles mc(a, 1000, 95, 100000, isa);
      const size_t per = qb::McShuffles::run_bytes(a.size());
      for (uint32_t r = 0; r < 1000; ++r) mc.take(idx.data() + r * per);
      benchmark::DoNotOptimize(mc.result());
    }
  }
}
BENCHMARK(BM_McPieces)->ArgsProduct({{0, 1}, {0, 1, 2}})->ArgNames({"avx2", "draws_passes_whole"})->Unit(benchmark::kMillisecond);

// The drawdown of bm_backtest's run while the caller builds its report (1.3 ms of other work),
// wall time from the end of the run to the settled figure: computed in place after the report,
// on a thread started for the run, on the helper thread that lives for the process (the caller
// asking after its report), or as the backtest asks for it, the report handed to whichever
// thread is free first.
void BM_LaterDrawdown(benchmark::State& state) {
  const std::vector<float> base = trade_pnls(2462, 5);
  const int how = static_cast<int>(state.range(0));
  auto report = [] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(1300);
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  double got = 0;
  for (auto _ : state) {
    std::vector<float> a = base;
    if (how == 0) {
      report();
      got = qb::monte_carlo_drawdown_pct(a, 1000, 95, 100000);
    } else if (how == 1) {
      auto f = std::async(std::launch::async, [&a] { return qb::monte_carlo_drawdown_pct(a, 1000, 95, 100000); });
      report();
      got = f.get();
    } else if (how == 2) {
      qb::LaterDrawdown later = qb::LaterDrawdown::start(std::move(a), 1000, 95, 100000);
      report();
      got = later.get();
    } else {
      // as the backtest does it: the report goes to whichever thread is free first
      qb::LaterDrawdown later = qb::LaterDrawdown::start(std::move(a), 1000, 95, 100000);
      qb::HelperTask build = qb::HelperTask::post(report);
      later.compute_here_unless_begun([&] { build.finish(); });
      build.finish();
      got = later.get();
    }
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_LaterDrawdown)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->ArgName("in_place_thread_helper_shared")->Unit(benchmark::kMillisecond)->UseRealTime();

// A flat run reading two EMAs (ema_cross's requests) over a million bars, wall time: the
// indicator blocks in place, or ahead on the helper thread into a ring of ring_kib KiB.
void BM_SimIndicatorsAhead(benchmark::State& state) {
  static const Data d = make_data(1'000'000, 0);
  const qb::AheadOptions saved = qb::ahead_options();
  qb::set_ahead_options({state.range(0) ? qb::AheadMode::On : qb::AheadMode::Off,
                         static_cast<size_t>(state.range(1)) << 10});
  std::vector<qb::IndicatorReq> reqs(2);
  reqs[0].kind = reqs[1].kind = qb::IndicatorKind::Ema;
  reqs[0].p[0] = 12;
  reqs[1].p[0] = 26;
  double sink = 0, by_helper = 0;
  for (auto _ : state) {
    qb::Sim sim = qb::new_sim(d.bars, d.day, reqs, qb::SimConfig{}, false).value();
    double frame[qb::F_IND + 2];
    while (qb::sim_step(sim, frame)) sink += frame[qb::F_IND] - frame[qb::F_IND + 1];
    const auto& ahead = sim.state().ahead;
    by_helper = ahead ? static_cast<double>(ahead->by_helper()) / static_cast<double>(ahead->blocks()) : 0;
  }
  qb::set_ahead_options(saved);
  benchmark::DoNotOptimize(sink);
  state.counters["by_helper"] = by_helper;
  state.counters["bars/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e6,
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SimIndicatorsAhead)
    ->Args({0, 1024})
    ->Args({1, 64})
    ->Args({1, 256})
    ->Args({1, 1024})
    ->Args({1, 4096})
    ->ArgNames({"ahead", "ring_kib"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace


BENCHMARK_MAIN();
