// Exact values and warm-up lengths of the kernels, from small hand-checked series.
#include <gtest/gtest.h>

#include "engine/plan.h"
#include "engine/tests/ind_test_util.h"

namespace qb {
namespace {

using namespace indtest;
using K = IndicatorKind;
const double N = F64_NAN;

void expect_series(const std::vector<double>& got, const std::vector<double>& want,
                   const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_TRUE(same(got[i], want[i])) << what << " bar " << i << ": got " << got[i] << " want " << want[i];
}

// Runs requests over explicit bars; returns all slots.
std::vector<std::vector<double>> run_bars(const std::vector<IndicatorReq>& reqs, const Series& s) {
  auto r = compute_indicators(reqs, s.view());
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? *r : std::vector<std::vector<double>>{};
}

TEST(IndKernels, CloseSeriesTable) {
  struct Case {
    IndicatorReq r;
    std::vector<double> in, want;
    const char* what;
  };
  const Case cases[] = {
      {req(K::Sma, 3), {1, 2, 3, 4}, {N, N, 2, 3}, "SMA(3)"},
      {req(K::Ema, 3), {1, 2, 3, 4}, {N, N, 2, 3}, "EMA(3)"},
      {req(K::Wma, 3), {1, 2, 3}, {N, N, 14.0 / 6}, "WMA(3)"},
      {req(K::Wma, 3), {1, 2, 3, 4, 5}, {N, N, 14.0 / 6, 20.0 / 6, 26.0 / 6}, "WMA(3) slide"},
      {req(K::Trima, 4), {1, 2, 3, 4, 10, 0}, {N, N, N, 15 * (1.0 / 6), 26 * (1.0 / 6), 31 * (1.0 / 6)}, "TRIMA(4)"},
      {req(K::Trima, 5), {1, 2, 3, 4, 5, 11}, {N, N, N, N, 27 * (1.0 / 9), 41 * (1.0 / 9)}, "TRIMA(5)"},
      {req(K::Sma, 1), {1, N, 3}, {1, N, 3}, "SMA(1) pass-through"},
      {req(K::Kama, 2), {1, 1, 1, 1}, {N, N, 1, 1}, "KAMA flat"},
      {req(K::Rsi, 2), {1, 2, 3}, {N, N, 100}, "RSI(2)"},
      {req(K::Rsi, 3), {5, 5, 5, 5, 5}, {N, N, N, 50, 50}, "RSI flat"},
      {req(K::Cmo, 3), {5, 5, 5, 5, 5}, {N, N, N, 0, 0}, "CMO flat"},
      {req(K::Cmo, 2), {1, 2, 1}, {N, N, 0}, "CMO(2)"},
      // A NaN in the averages is no flat window.
      {req(K::Rsi, 2), {N, 1, 2, 3, 4}, {N, N, N, N, N}, "RSI NaN first"},
      {req(K::Rsi, 2), {1, 2, 3, N, 4}, {N, N, 100, N, N}, "RSI NaN later"},
      {req(K::Cmo, 2), {N, 1, 2, 3, 4}, {N, N, N, N, N}, "CMO NaN first"},
      {req(K::Stochrsi, 2, 2, 1, 0), {N, 1, 2, 3, 4, 5}, {N, N, N, N, N, N}, "STOCHRSI NaN first"},
      {req(K::Mom, 1), {5, 7}, {N, 2}, "MOM(1)"},
      {req(K::Roc, 1), {0, 3}, {N, 0}, "ROC(1) of 0"},
      {req(K::Rocr, 1), {2, 3}, {N, 1.5}, "ROCR(1)"},
      {req(K::Roc, 1), {4, 5}, {N, 25}, "ROC(1)"},
      {req(K::Rocp, 2), {4, 1, N, 5, 1}, {N, N, N, 4, N}, "ROCP(2) NaN back"},
      {req(K::Trix, 1), {4, 5, 10}, {N, 25, 100}, "TRIX(1)"},
      {req(K::Max, 3), {1, 5, 2, 2, 1}, {N, N, 5, 5, 2}, "MAX(3)"},
      {req(K::Min, 2), {3, 1, 2, 4}, {N, 1, 1, 2}, "MIN(2)"},
      {req(K::Midpoint, 2), {3, 1, 2}, {N, 2, 1.5}, "MIDPOINT(2)"},
      // 5 * (1/3) - 1 with the rounded 1/3: one unit in the last place below 2/3.
      {req(K::Var, 3), {1, 2, 3}, {N, N, 0.6666666666666665}, "VAR(3)"},
      {req(K::Var, 3), {5, 5, 5, 5}, {N, N, 0, 0}, "VAR flat"},
      {req(K::Var, 1), {5, 7}, {0, 0}, "VAR(1)"},
      {req(K::Stddev, 2, 2), {1, 3}, {N, 2}, "STDDEV(2,2)"},
      {req(K::Linearreg, 3), {1, 2, 3}, {N, N, 3}, "LINEARREG(3)"},
      {req(K::LinearregSlope, 3), {1, 2, 3}, {N, N, 1}, "SLOPE(3)"},
      {req(K::LinearregIntercept, 3), {1, 2, 3}, {N, N, 1}, "INTERCEPT(3)"},
      {req(K::Tsf, 3), {1, 2, 3}, {N, N, 4}, "TSF(3)"},
      {req(K::LinearregAngle, 3), {1, 2, 3}, {N, N, 45}, "ANGLE(3)"},
      {req(K::Sum, 2), {1, 2, 3}, {N, 3, 5}, "SUM(2)"},
      {req(K::Ppo, 2, 3, 0), {0, 0, 0, 0}, {N, N, 0, 0}, "PPO SMA zeros"},
      {req(K::Ppo, 2, 3, 0), {1e-15, 1e-15, 1e-15}, {N, N, 0}, "PPO tiny slow"},
      {req(K::Apo, 2, 3, 0), {1, 2, 3, 4}, {N, N, 0.5, 0.5}, "APO SMA"},
  };
  for (const auto& c : cases) expect_series(run1(c.r, c.in), c.want, c.what);
}

TEST(IndKernels, MovingAverageWarmupAndNaN) {
  const Series s = random_walk(200, 7);
  struct Case {
    IndicatorReq r;
    size_t first;  // 1-based input of the first value
  };
  const Case cases[] = {
      {req(K::Sma, 10), 10},  {req(K::Ema, 10), 10},        {req(K::Wma, 10), 10},
      {req(K::Trima, 9), 9},  {req(K::Dema, 2), 3},          {req(K::Tema, 2), 4},
      {req(K::T3, 2, 0.7), 7}, {req(K::Kama, 10), 11},        {req(K::Dema, 10), 19},
      {req(K::Tema, 10), 28}, {req(K::T3, 5, 0.5), 25},
  };
  for (const auto& c : cases) {
    auto v = eval_blocks({c.r}, s, 0)[0];
    for (size_t i = 0; i + 1 < c.first; ++i) EXPECT_TRUE(std::isnan(v[i])) << kind_name(c.r.kind) << i;
    for (size_t i = c.first - 1; i < v.size(); ++i)
      EXPECT_FALSE(std::isnan(v[i])) << kind_name(c.r.kind) << " " << c.r.p[0] << " bar " << i;
  }
  // A NaN input poisons the running states; WMA recovers at its next exact recomputation
  // after the NaN left its window (every 8n outputs); the pass-through only loses that bar.
  std::vector<double> xs(100);
  for (size_t i = 0; i < xs.size(); ++i) xs[i] = double(i % 7);
  // Also a NaN during the warm-up (the first bars of a series).
  for (size_t at : {0, 1, 2}) {
    std::vector<double> ys = xs;
    ys[at] = N;
    for (K k : {K::Sma, K::Ema, K::Dema, K::Tema, K::Trima, K::Kama}) {
      auto v = run1(req(k, 3), ys);
      for (size_t i = at; i < v.size(); ++i) EXPECT_TRUE(std::isnan(v[i])) << kind_name(k) << " NaN at " << at << " bar " << i;
    }
  }
  xs[5] = N;
  for (K k : {K::Sma, K::Ema, K::Dema, K::Tema, K::Trima, K::Kama}) {
    auto v = run1(req(k, 3), xs);
    for (size_t i = 5; i < v.size(); ++i) EXPECT_TRUE(std::isnan(v[i])) << kind_name(k) << i;
  }
  auto t3 = run1(req(K::T3, 2, 0.7), xs);
  EXPECT_TRUE(std::isnan(t3.back()));
  auto w = run1(req(K::Wma, 3), xs);
  // Outputs from input 3 on; the 24th output (input 26, bar 25) recomputes exactly.
  for (size_t i = 5; i < 25; ++i) EXPECT_TRUE(std::isnan(w[i])) << i;
  for (size_t i = 25; i < w.size(); ++i) {
    const double want = (xs[i - 2] + 2 * xs[i - 1] + 3 * xs[i]) / 6;
    EXPECT_NEAR(w[i], want, 1e-12) << i;
  }
}

TEST(IndKernels, KamaConvergesOnConstant) {
  std::vector<double> xs(60, 10.0);
  for (size_t i = 0; i < 10; ++i) xs[i] = double(i);
  auto v = run1(req(K::Kama, 5), xs);
  EXPECT_TRUE(std::isnan(v[4]));
  EXPECT_FALSE(std::isnan(v[5]));
  // After five flat changes V is reset to 0, ER = 1, and the value closes in with (2/3)^2.
  EXPECT_NEAR(v.back(), 10.0, 1e-9);
  for (size_t i = 16; i < v.size(); ++i) EXPECT_LE(std::fabs(v[i] - 10), std::fabs(v[i - 1] - 10));
}

TEST(IndKernels, MacdSignalAndOrder) {
  const Series s = random_walk(120, 3);
  auto a = eval_blocks({req(K::Macd, 12, 26, 9)}, s, 0);
  auto b = eval_blocks({req(K::Macd, 26, 12, 9)}, s, 0);
  for (size_t k = 0; k < 3; ++k) expect_series(a[k], b[k], "MACD order");
  for (size_t i = 0; i < 33; ++i) EXPECT_TRUE(std::isnan(a[0][i]) && std::isnan(a[1][i]) && std::isnan(a[2][i]));
  EXPECT_FALSE(std::isnan(a[0][33]));
  auto one = eval_blocks({req(K::Macd, 3, 5, 1)}, s, 0);
  for (size_t i = 4; i < s.size(); ++i) {
    EXPECT_EQ(one[0][i], one[1][i]);
    EXPECT_EQ(one[2][i], 0.0);
  }
}

TEST(IndKernels, BarKernelsTable) {
  // TRANGE, ATR, NATR, BOP, OBV on hand-made bars.
  Series s;
  s.push(0, 9, 10, 8, 9, 5);
  s.push(1, 11, 12, 11, 11.5, 6);
  s.push(2, 11, 13, 11, 12, 7);   // TR = max(2, |11.5-13|, |11.5-11|) = 2
  s.push(3, 12, 12, 12, 0, 8);    // high = low = previous close: TR 0; close 0
  auto v = run_bars({req(K::Trange), req(K::Bop), req(K::Natr, 2)}, s);
  expect_series(v[0], {N, 3, 2, 0}, "TRANGE");
  expect_series(v[1], {0, 0.5 / 1, 0.5, 0}, "BOP");
  expect_series(v[2], {N, N, 2.5 / 12 * 100, 0}, "NATR");

  Series a;  // true ranges -, 2, 4, 6
  a.push(0, 1, 1, 1, 1, 1);
  a.push(1, 1, 2, 0, 1, 1);
  a.push(2, 1, 3, -1, 1, 1);
  a.push(3, 1, 4, -2, 1, 1);
  expect_series(run_bars({req(K::Atr, 2)}, a)[0], {N, N, 3, 4.5}, "ATR(2)");

  Series o;
  const double cl[] = {10, 11, 11, 10}, vol[] = {5, 6, 7, 8};
  for (int i = 0; i < 4; ++i) o.push(i, cl[i], cl[i], cl[i], cl[i], vol[i]);
  expect_series(run_bars({req(K::Obv)}, o)[0], {5, 11, 11, 3}, "OBV");

  // AD: ((C - L) - (H - C)) / (H - L) * V added up; zero range adds nothing.
  Series d;
  d.push(0, 1, 4, 0, 3, 2);   // (3 - 1) / 4 * 2 = 1
  d.push(1, 1, 2, 2, 2, 9);   // flat
  d.push(2, 1, 2, 0, 0, 4);   // -2 / 2 * 4 = -4
  expect_series(run_bars({req(K::Ad)}, d)[0], {1, 1, -3}, "AD");
}

TEST(IndKernels, WindowExtremesAndStochastics) {
  // AROON(2) on highs 1, 3, 3: the newer of the equal highs counts.
  Series s;
  const double hs[] = {1, 3, 3}, ls[] = {0, 1, 2};
  for (int i = 0; i < 3; ++i) s.push(i, hs[i], hs[i], ls[i], hs[i], 1);
  auto ar = run_bars({req(K::Aroon, 2), req(K::Aroonosc, 2)}, s);
  expect_series(ar[0], {N, N, 0}, "Aroon down");
  expect_series(ar[1], {N, N, 100}, "Aroon up");
  expect_series(ar[2], {N, N, 100}, "AROONOSC");

  // WILLR(3): close at the highest high is -0, at the lowest low -100; identical bars 0.
  Series w;
  w.push(0, 1, 5, 1, 3, 1);
  w.push(1, 1, 6, 2, 3, 1);
  w.push(2, 1, 4, 1, 6, 1);
  w.push(3, 1, 4, 1, 1, 1);
  auto wr = run_bars({req(K::Willr, 3)}, w)[0];
  EXPECT_TRUE(std::isnan(wr[1]));
  EXPECT_EQ(bits(wr[2]), bits(-0.0));
  EXPECT_EQ(wr[3], -100);
  Series flat = closes({5, 5, 5});
  EXPECT_EQ(run_bars({req(K::Willr, 3)}, flat)[0][2], 0);
  EXPECT_EQ(run_bars({req(K::Stochf, 3, 1, 0)}, flat)[0][2], 0);

  // Warm-ups of the stochastics.
  const Series rw = random_walk(100, 11);
  auto st = eval_blocks({req(K::Stoch, 5, 3, 3, 0), req(K::Stochrsi, 14, 14, 3, 0),
                         req(K::Stochf, 5, 3, 1)},
                        rw, 0);
  EXPECT_TRUE(std::isnan(st[0][7]) && std::isnan(st[1][7]));
  EXPECT_FALSE(std::isnan(st[0][8]) || std::isnan(st[1][8]));
  EXPECT_TRUE(std::isnan(st[2][28]) && std::isnan(st[3][28]));
  EXPECT_FALSE(std::isnan(st[2][29]) || std::isnan(st[3][29]));
  EXPECT_TRUE(std::isnan(st[4][5]));
  EXPECT_FALSE(std::isnan(st[4][6]) || std::isnan(st[5][6]));

  // A NaN high stays in the window until it ages out; while at the front the highest is NaN.
  Series nh;
  const double hi[] = {5, N, 3, 4, 2, 1};
  for (int i = 0; i < 6; ++i) nh.push(i, 1, hi[i], 0, 1, 1);
  auto mp = run_bars({req(K::Midprice, 3)}, nh)[0];
  EXPECT_EQ(mp[2], 2.5);            // highs 5, NaN, 3: 5 is older than the NaN and still in front
  EXPECT_TRUE(std::isnan(mp[3]));   // NaN, 3, 4: the NaN is in front
  EXPECT_EQ(mp[4], 2.0);            // 3, 4, 2
}

TEST(IndKernels, DirectionalMovementAndSar) {
  const Series rw = random_walk(200, 5);
  auto v = eval_blocks({req(K::PlusDm, 14), req(K::PlusDi, 14), req(K::Dx, 14), req(K::Adx, 14),
                        req(K::Adxr, 14), req(K::MinusDm, 14), req(K::MinusDi, 14)},
                       rw, 0);
  const size_t first[] = {14, 15, 15, 28, 41, 14, 15};
  for (size_t k = 0; k < 7; ++k) {
    EXPECT_TRUE(std::isnan(v[k][first[k] - 2])) << k;
    EXPECT_FALSE(std::isnan(v[k][first[k] - 1])) << k;
  }
  // Flat bars: +DI and -DI are 0, DX repeats the last valid value (0 before any) and ADX keeps.
  Series f = closes(std::vector<double>(12, 5.0));
  auto fv = run_bars({req(K::Dx, 3), req(K::Adx, 3), req(K::PlusDi, 3)}, f);
  for (size_t i = 3; i < 12; ++i) {
    EXPECT_EQ(fv[0][i], 0);
    EXPECT_EQ(fv[2][i], 0);
  }
  for (size_t i = 5; i < 12; ++i) EXPECT_EQ(fv[1][i], 0);

  // SAR with acceleration 0.3 and maximum 0.2 steps by 0.2; a lower second bar starts short.
  Series s;
  s.push(0, 10, 10, 8, 9, 1);
  s.push(1, 9, 9.5, 6, 7, 1);   // low drops by 2, high by 0.5: short
  s.push(2, 7, 8, 5, 6, 1);
  s.push(3, 6, 12, 6, 11, 1);   // high above the stop: reversal to long
  auto sar = run_bars({req(K::Sar, 0.3, 0.2)}, s)[0];
  EXPECT_TRUE(std::isnan(sar[0]));
  EXPECT_EQ(sar[1], 10);  // the first bar's high
  // next = fma(0.2, 6 - 10, 10) = 9.2, raised to the high 9.5 of bar 1 (its own, for clamping).
  EXPECT_EQ(sar[2], 9.5);
  // bar 2: EP 5 (AF stays 0.2), next = fma(0.2, 5 - 9.5, 9.5) = 8.6, raised to 9.5.
  // bar 3 reverses: output = min(low 6, previous low 5, EP 5) = 5.
  EXPECT_EQ(sar[3], 5);
}

TEST(IndKernels, CciMfiUltosc) {
  // CCI(3) on typical prices 1, 2, 3.
  Series c = closes({1, 2, 3});
  expect_series(run_bars({req(K::Cci, 3)}, c)[0], {N, N, 100.00000000000001}, "CCI(3)");
  Series cf = closes({4, 4, 4, 4, 4});
  expect_series(run_bars({req(K::Cci, 3)}, cf)[0], {N, N, 0, 0, 0}, "CCI flat");

  expect_series(run_bars({req(K::Mfi, 2)}, closes({10, 11, 12}))[0], {N, N, 100}, "MFI up");
  expect_series(run_bars({req(K::Mfi, 2)}, closes({10, 10, 10}))[0], {N, N, 0}, "MFI flat");
  // Differences within 1e-14 of the size count as no change.
  expect_series(run_bars({req(K::Mfi, 2)}, closes({1e6, 1e6 * (1 + 1e-15), 1e6}))[0], {N, N, 0},
                "MFI tolerance");

  const Series rw = random_walk(300, 9);
  auto a = eval_blocks({req(K::Ultosc, 7, 14, 28)}, rw, 0)[0];
  auto b = eval_blocks({req(K::Ultosc, 28, 7, 14)}, rw, 0)[0];
  expect_series(a, b, "ULTOSC order");
  EXPECT_TRUE(std::isnan(a[27]));
  EXPECT_FALSE(std::isnan(a[28]));
  // A NaN high leaves NaN in the range sums: no made-up 0 afterwards.
  Series rn = random_walk(60, 9);
  rn.h[40] = N;
  auto an = eval_blocks({req(K::Ultosc, 2, 3, 4)}, rn, 0)[0];
  EXPECT_FALSE(std::isnan(an[39]));
  for (size_t i = 40; i < an.size(); ++i) EXPECT_TRUE(std::isnan(an[i])) << "ULTOSC NaN bar " << i;
  // No buying pressure and no range for s3 bars: exactly 0.
  auto z = run_bars({req(K::Ultosc, 1, 2, 3)}, closes({5, 6, 7, 7, 7, 7, 7}))[0];
  EXPECT_EQ(z[6], 0);

  auto ad = eval_blocks({req(K::Adosc, 3, 10), req(K::Adosc, 10, 3)}, rw, 0);
  EXPECT_TRUE(std::isnan(ad[0][8]));
  for (size_t i = 9; i < rw.size(); ++i) EXPECT_EQ(ad[0][i], -ad[1][i]) << i;
}

TEST(IndKernels, Bollinger) {
  const Series rw = random_walk(120, 4);
  auto v = eval_blocks({req(K::Bbands, 20, 2, 2, 0), req(K::Sma, 20), req(K::Bbands, 20, 2, 2, 1),
                        req(K::Bbands, 20, 2, 2, 3), req(K::Bbands, 20, 2, 1, 0), req(K::Stddev, 20, 1)},
                       rw, 0);
  // slots: bb0 0..2, sma 3, bbEMA 4..6, bbDEMA 7..9, bb21 10..12, stddev 13
  for (size_t i = 0; i < rw.size(); ++i) EXPECT_TRUE(same(v[1][i], v[3][i]));
  EXPECT_TRUE(std::isnan(v[0][18]) && std::isnan(v[4][18]));
  EXPECT_FALSE(std::isnan(v[0][19]) || std::isnan(v[4][19]));
  EXPECT_TRUE(std::isnan(v[7][37]));
  EXPECT_FALSE(std::isnan(v[7][38]));
  for (size_t i = 19; i < rw.size(); ++i) {
    EXPECT_NEAR(v[0][i] - v[1][i], 2 * v[13][i], 1e-9);
    EXPECT_NEAR(v[10][i] - v[11][i], 2 * (v[11][i] - v[12][i]), 1e-9);
  }
  // DEMA bands: sigma over inputs 20..39 (bars 19..38).
  double mean = 0, sq = 0;
  for (size_t i = 19; i <= 38; ++i) mean += rw.c[i];
  mean /= 20;
  for (size_t i = 19; i <= 38; ++i) sq += (rw.c[i] - mean) * (rw.c[i] - mean);
  EXPECT_NEAR((v[7][38] - v[8][38]) / 2, std::sqrt(sq / 20), 1e-9);
}

}  // namespace
}  // namespace qb
