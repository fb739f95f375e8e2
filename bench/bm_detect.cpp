// BM_Detectors: nanoseconds per bar for each detector over one million bars, evaluated in blocks
// of EVAL_BLOCK bars as a simulation does.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/detect.h"

using namespace qb;

namespace {

constexpr size_t BARS = 1'000'000;

struct Walk {
  std::vector<int64_t> t;
  std::vector<double> o, h, l, c, v;
  std::vector<int32_t> day;
  BarView view() const { return {t.data(), o.data(), h.data(), l.data(), c.data(), v.data(), day.data(), t.size()}; }
};

const Walk& walk() {
  static const Walk w = [] {
    Walk w;
    std::mt19937_64 g(42);
    std::normal_distribution<double> d(0, 1);
    double p = 1000;
    for (size_t i = 0; i < BARS; ++i) {
      double o = p, c = p + d(g);
      w.t.push_back(1'600'000'000'000'000 + int64_t(i) * 60'000'000);
      w.o.push_back(o);
      w.h.push_back(std::max(o, c) + std::fabs(d(g)) * 0.5);
      w.l.push_back(std::min(o, c) - std::fabs(d(g)) * 0.5);
      w.c.push_back(c);
      w.v.push_back(1);
      w.day.push_back(int32_t(w.t.back() / 86'400'000'000));
      p = c;
    }
    return w;
  }();
  return w;
}

IndicatorReq make(IndicatorKind k, double a, double b, double c, double d) {
  IndicatorReq r;
  r.kind = k;
  r.p[0] = a;
  r.p[1] = b;
  r.p[2] = c;
  r.p[3] = d;
  return r;
}

void BM_Detectors(benchmark::State& state) {
  using K = IndicatorKind;
  static const IndicatorReq reqs[20] = {
      make(K::SwingHigh, 5, 5, 0, 0),      make(K::SwingLow, 5, 5, 0, 0),       make(K::Zigzag, 0.5, 0, 0, 0),
      make(K::FvgBull, 0.2, 0, 0, 0),      make(K::FvgBear, 0.2, 2, 0, 0),      make(K::Structure, 5, 5, 0, 0),
      make(K::OrderBlockBull, 5, 5, 0, 0), make(K::OrderBlockBear, 5, 5, 1, 0), make(K::LiquidityHigh, 5, 5, 0.1, 0),
      make(K::LiquidityLow, 5, 5, 0, 0),   make(K::DealingRange, 5, 5, 0, 0),   make(K::PrevDay, 0, 0, 0, 0),
      make(K::PrevWeek, 0, 0, 0, 0),       make(K::Session, 2000, 200, 0, 0),   make(K::SrZone, 5, 5, 0.5, 2),
      make(K::TrendlineUp, 5, 5, 0.2, 0),  make(K::TrendlineDown, 5, 5, 0.2, 0), make(K::Pattern, 5, 5, 0.3, 0),
      make(K::Elliott, 3, 1, 0, 0),        make(K::Wyckoff, 20, 3, 0, 0)};
  const IndicatorReq& r = reqs[state.range(0)];
  state.SetLabel(kind_name(r.kind));
  const BarView bv = walk().view();
  std::vector<double> values(4 * EVAL_BLOCK);
  for (auto _ : state) {
    auto s = validate_detector_params(r);
    for (size_t start = 0; start < bv.n; start += EVAL_BLOCK) {
      size_t count = std::min(EVAL_BLOCK, bv.n - start);
      detector_block(**s, count, bv, start, values.data(), values.size(), EVAL_BLOCK);
    }
    benchmark::DoNotOptimize(values.data());
    benchmark::ClobberMemory();
  }
  // Reported per bar: items are bars.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(bv.n));
  // An inverted rate gives seconds per item: count the bars in billions to read nanoseconds.
  state.counters["ns_per_bar"] = benchmark::Counter(double(state.iterations()) * double(bv.n) * 1e-9,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Detectors)->DenseRange(0, 19)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
