// Indicator kernels: ns per bar over one million bars, evaluated in simulation blocks of 1024.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "engine/plan.h"

namespace {

using namespace qb;
using K = IndicatorKind;

struct Data {
  std::vector<int64_t> t;
  std::vector<double> o, h, l, c, v;
  std::vector<int32_t> day;
  BarView view() const { return {t.data(), o.data(), h.data(), l.data(), c.data(), v.data(), day.data(), c.size()}; }
};

const Data& data() {
  static const Data d = [] {
    Data x;
    const size_t n = 1'000'000;
    std::mt19937_64 rng(42);
    std::normal_distribution<double> nd(0, 1);
    std::uniform_real_distribution<double> ud(0, 1);
    double px = 20000;
    for (size_t i = 0; i < n; ++i) {
      const double o = px, c = o + nd(rng) * 5;
      x.t.push_back(int64_t(i) * 60'000'000);
      x.o.push_back(o);
      x.c.push_back(c);
      x.h.push_back(std::max(o, c) + ud(rng) * 5);
      x.l.push_back(std::min(o, c) - ud(rng) * 5);
      x.v.push_back(1 + std::floor(ud(rng) * 100));
      x.day.push_back(int32_t(i / 1440));
      px = c;
    }
    return x;
  }();
  return d;
}

IndicatorReq rq(K k, double a = 0, double b = 0, double c = 0, double d = 0, int64_t tf = 0) {
  IndicatorReq r;
  r.kind = k;
  r.p[0] = a;
  r.p[1] = b;
  r.p[2] = c;
  r.p[3] = d;
  r.tf = tf;
  return r;
}

void run_plan(benchmark::State& state, const std::vector<IndicatorReq>& reqs) {
  const Data& d = data();
  const BarView bv = d.view();
  for (auto _ : state) {
    auto plan = plan_indicators(reqs);
    if (!plan.ok()) {
      state.SkipWithError(plan.error().c_str());
      return;
    }
    std::vector<double> buf(plan->n_slots * EVAL_BLOCK);
    for (size_t start = 0; start < bv.n; start += EVAL_BLOCK) {
      const size_t cnt = std::min(EVAL_BLOCK, bv.n - start);
      eval_indicator_block(*plan, bv, start, cnt, buf.data(), buf.size(), EVAL_BLOCK);
    }
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  const double bars = double(bv.n) * double(state.iterations());
  // An inverted rate gives seconds per item: count the bars in billions to read nanoseconds.
  state.counters["ns/bar"] = benchmark::Counter(bars * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

struct KindCase {
  const char* name;
  IndicatorReq r;
};

const std::vector<KindCase>& kinds() {
  static const std::vector<KindCase> v = {
      {"SMA", rq(K::Sma, 20)}, {"EMA", rq(K::Ema, 20)}, {"WMA", rq(K::Wma, 20)},
      {"DEMA", rq(K::Dema, 20)}, {"TEMA", rq(K::Tema, 20)}, {"TRIMA", rq(K::Trima, 20)},
      {"KAMA", rq(K::Kama, 20)}, {"T3", rq(K::T3, 5, 0.7)}, {"BBANDS", rq(K::Bbands, 20, 2, 2, 0)},
      {"MIDPOINT", rq(K::Midpoint, 14)}, {"MIDPRICE", rq(K::Midprice, 14)}, {"SAR", rq(K::Sar, 0.02, 0.2)},
      {"RSI", rq(K::Rsi, 14)}, {"MACD", rq(K::Macd, 12, 26, 9)}, {"STOCH", rq(K::Stoch, 14, 3, 3, 0)},
      {"STOCHF", rq(K::Stochf, 14, 3, 0)}, {"STOCHRSI", rq(K::Stochrsi, 14, 14, 3, 0)},
      {"ADX", rq(K::Adx, 14)}, {"ADXR", rq(K::Adxr, 14)}, {"DX", rq(K::Dx, 14)},
      {"PLUS_DI", rq(K::PlusDi, 14)}, {"MINUS_DI", rq(K::MinusDi, 14)}, {"PLUS_DM", rq(K::PlusDm, 14)},
      {"MINUS_DM", rq(K::MinusDm, 14)}, {"CCI", rq(K::Cci, 20)}, {"MFI", rq(K::Mfi, 14)},
      {"MOM", rq(K::Mom, 10)}, {"ROC", rq(K::Roc, 10)}, {"ROCP", rq(K::Rocp, 10)}, {"ROCR", rq(K::Rocr, 10)},
      {"WILLR", rq(K::Willr, 14)}, {"APO", rq(K::Apo, 12, 26, 0)}, {"PPO", rq(K::Ppo, 12, 26, 1)},
      {"CMO", rq(K::Cmo, 14)}, {"AROON", rq(K::Aroon, 14)}, {"AROONOSC", rq(K::Aroonosc, 14)},
      {"BOP", rq(K::Bop)}, {"TRIX", rq(K::Trix, 15)}, {"ULTOSC", rq(K::Ultosc, 7, 14, 28)},
      {"OBV", rq(K::Obv)}, {"AD", rq(K::Ad)}, {"ADOSC", rq(K::Adosc, 3, 10)}, {"ATR", rq(K::Atr, 14)},
      {"NATR", rq(K::Natr, 14)}, {"TRANGE", rq(K::Trange)}, {"STDDEV", rq(K::Stddev, 20, 1)},
      {"VAR", rq(K::Var, 20)}, {"LINEARREG", rq(K::Linearreg, 14)},
      {"LINEARREG_SLOPE", rq(K::LinearregSlope, 14)}, {"LINEARREG_ANGLE", rq(K::LinearregAngle, 14)},
      {"LINEARREG_INTERCEPT", rq(K::LinearregIntercept, 14)}, {"TSF", rq(K::Tsf, 14)},
      {"MAX", rq(K::Max, 14)}, {"MIN", rq(K::Min, 14)}, {"SUM", rq(K::Sum, 14)},
  };
  return v;
}

void BM_IndicatorPlan20(benchmark::State& state) {
  run_plan(state, {rq(K::Sma, 50), rq(K::Ema, 20), rq(K::Rsi, 14), rq(K::Macd, 12, 26, 9),
                   rq(K::Bbands, 20, 2, 2, 0), rq(K::Atr, 14), rq(K::Adx, 14), rq(K::Stoch, 14, 3, 3, 0),
                   rq(K::Cci, 20), rq(K::Mfi, 14), rq(K::Willr, 14), rq(K::Obv), rq(K::Sar, 0.02, 0.2),
                   rq(K::Kama, 10), rq(K::Linearreg, 20), rq(K::Max, 20), rq(K::Min, 20),
                   rq(K::Ema, 50, 0, 0, 0, 3'600'000'000), rq(K::Ultosc, 7, 14, 28), rq(K::Stddev, 20, 1)});
}

void register_all() {
  for (size_t i = 0; i < kinds().size(); ++i) {
    benchmark::RegisterBenchmark((std::string("BM_Indicators/") + kinds()[i].name).c_str(),
                                 [i](benchmark::State& s) { run_plan(s, {kinds()[i].r}); })
        ->Unit(benchmark::kMillisecond);
  }
  for (size_t i = 0; i < kinds().size(); ++i) {
    benchmark::RegisterBenchmark((std::string("BM_IndicatorsBaseline/") + kinds()[i].name).c_str(),
                                 [i](benchmark::State& s) {
                                   force_kernel_build(KernelBuild::Baseline);
                                   run_plan(s, {kinds()[i].r});
                                   force_kernel_build(KernelBuild::Auto);
                                 })
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_IndicatorPlan20", BM_IndicatorPlan20)->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
