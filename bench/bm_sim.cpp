// Bars per second of a strategy-less simulation: a market order every 20 bars, with and without
// the bar magnifier (60 base bars per chart bar).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "engine/sim.h"

namespace {

struct Data {
  qb::Bars bars;
  std::vector<uint32_t> day;
  std::vector<double> bo, bh, bl;
  std::vector<uint32_t> first;
};

Data make_data(size_t n, size_t base_per_bar) {
  Data d;
  d.bars.reserve(n);
  d.day.reserve(n);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  auto rnd = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<double>(x >> 11) / 9007199254740992.0 - 0.5;
  };
  double p = 1000;
  const int64_t t0 = 1'600'000'000'000'000;
  if (base_per_bar) {
    d.bo.reserve(n * base_per_bar);
    d.bh.reserve(n * base_per_bar);
    d.bl.reserve(n * base_per_bar);
    d.first.reserve(n + 1);
    d.first.push_back(0);
  }
  for (size_t i = 0; i < n; ++i) {
    const double o = p;
    double h = p, l = p;
    if (base_per_bar) {
      for (size_t k = 0; k < base_per_bar; ++k) {
        const double bo = p;
        p += rnd() * 0.2;
        const double bh = std::max(bo, p) + 0.01, bl = std::min(bo, p) - 0.01;
        d.bo.push_back(bo);
        d.bh.push_back(bh);
        d.bl.push_back(bl);
        h = std::max(h, bh);
        l = std::min(l, bl);
      }
      d.first.push_back(static_cast<uint32_t>(d.bo.size()));
    } else {
      p += rnd() * 1.5;
      h = std::max(o, p) + 0.1;
      l = std::min(o, p) - 0.1;
    }
    qb::push_bar(d.bars, t0 + static_cast<int64_t>(i) * 60'000'000, o, h, l, p, 1);
    d.day.push_back(18000 + static_cast<uint32_t>(i / 1440));
  }
  return d;
}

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

}  // namespace

BENCHMARK_MAIN();
