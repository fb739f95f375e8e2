#include <gtest/gtest.h>

#include <random>

#include "engine/detect.h"
#include "engine/detect_state.h"
#include "engine/tests/detect_testutil.h"

using namespace qb;
using namespace qb::dtest;
using K = IndicatorKind;

TEST(Atr, WarmupThenWilder) {
  detect::Atr14 a;
  // Range 2 on every bar: 14 true ranges give exactly 2, then the update keeps it near 2.
  for (int i = 0; i < 14; ++i) EXPECT_TRUE(std::isnan(a.step(i == 0, 101, 99, 100))) << i;
  EXPECT_EQ(a.step(false, 101, 99, 100), 2.0);
  double tr = 4.0;  // prev close 100, bar 96..100
  double want = std::fma(13.0 / 14.0, 2.0, (1.0 - 13.0 / 14.0) * tr);
  EXPECT_EQ(a.step(false, 100, 96, 98), want);
  // A NaN previous close leaves high - low.
  detect::Atr14 b;
  b.step(true, 1, 0, F64_NAN);
  b.step(false, 5, 2, 3);
  EXPECT_EQ(b.sum, 3.0);
}

TEST(Swing, PivotTiesAndAge) {
  std::vector<HL> a = {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {2, 0, 0}, {1, 0, 0}, {1, 0, 0}};
  auto rows = run(req(K::SwingHigh, 2, 2), a);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::isnan(rows[i][0])) << i;
  EXPECT_EQ(rows[4][0], 3);
  EXPECT_EQ(rows[4][1], 2);
  EXPECT_EQ(rows[5][1], 3);

  // Equal highs: only the first 3 is a swing high, confirmed on the fifth bar.
  std::vector<HL> b = {{1, 0, 0}, {1, 0, 0}, {3, 0, 0}, {3, 0, 0}, {2, 0, 0}, {1, 0, 0}, {1, 0, 0}};
  rows = run(req(K::SwingHigh, 2, 2), b);
  EXPECT_TRUE(std::isnan(rows[3][0]));
  EXPECT_EQ(rows[4][0], 3);
  EXPECT_EQ(rows[4][1], 2);
  EXPECT_EQ(rows[5][1], 3);  // the second 3 never becomes one
  EXPECT_EQ(rows[6][1], 4);

  // Swing low mirror, and a NaN low never qualifies.
  std::vector<HL> c = {{9, 5, 0}, {9, 4, 0}, {9, 3, 0}, {9, 4, 0}, {9, 5, 0}};
  rows = run(req(K::SwingLow, 2, 2), c);
  EXPECT_EQ(rows[4][0], 3);
  c[2].l = F64_NAN;
  rows = run(req(K::SwingLow, 2, 2), c);
  EXPECT_TRUE(std::isnan(rows[4][0]));
}

TEST(Zigzag, PercentLegs) {
  // Closes as bars with high = low.
  std::vector<double> p = {100, 103, 101.5, 99, 99.5, 104};
  std::vector<HL> bars;
  for (double x : p) bars.push_back({x, x, x});
  auto rows = run(req(K::Zigzag, 2, 0), bars);
  // Bar 0 starts both extremes; bar 1 rises 3% from 100: up reversal, pivot 100 at bar 0.
  EXPECT_ROW(rows[0], F64_NAN, F64_NAN, F64_NAN, F64_NAN);
  EXPECT_ROW(rows[1], 100, 1, 1, F64_NAN);
  EXPECT_ROW(rows[2], 100, 1, 2, F64_NAN);         // 101.5 > 103 - 2.06: no reversal
  EXPECT_ROW(rows[3], 103, -1, 2, 100);          // 99 <= 103 - 2.06: pivot 103 at bar 1
  EXPECT_ROW(rows[4], 103, -1, 3, 100);
  EXPECT_ROW(rows[5], 99, 1, 2, 103);            // 104 >= 99 + 1.98

  // ATR mode: no reversal during the ATR warm-up, whatever the move.
  std::vector<HL> big;
  for (int i = 0; i < 14; ++i) big.push_back({i % 2 ? 200.0 : 100.0, i % 2 ? 200.0 : 100.0, 150});
  rows = run(req(K::Zigzag, 0.1, 1), big);
  for (int i = 0; i < 14; ++i) EXPECT_TRUE(std::isnan(rows[i][0])) << i;
}

TEST(Fvg, FillRules) {
  // A bullish gap top 11 bottom 10 forms on the third bar; then midpoint, far edge, close below.
  std::vector<HL> bars = {{10, 9, 9.5}, {12, 10, 11.5}, {14, 11, 13}, {13, 10.6, 12},
                          {12, 10.4, 11}, {11, 10, 10.5}, {10.5, 9, 9.5}};
  struct Case {
    int rule;
    double states[5];  // bars 2..6
  };
  const Case cases[] = {
      {0, {0, 0, 1, 2, 3}},
      {1, {0, 0, 1, 1, 3}},  // closing rule: never 2
      {2, {0, 0, 2, 2, 3}},
  };
  for (const auto& c : cases) {
    auto rows = run(req(K::FvgBull, 0, c.rule), bars);
    EXPECT_ROW(rows[1], F64_NAN, F64_NAN, F64_NAN, F64_NAN);
    for (int i = 2; i <= 6; ++i) {
      EXPECT_EQ(rows[i][0], 11) << c.rule << " bar " << i;
      EXPECT_EQ(rows[i][1], 10);
      EXPECT_EQ(rows[i][2], i - 1);
      EXPECT_EQ(rows[i][3], c.states[i - 2]) << c.rule << " bar " << i;
    }
  }
  // Mirrored bearish gap.
  std::vector<HL> down = {{14, 13, 13.5}, {13, 11, 11.5}, {12, 10, 10.5}, {13.5, 11, 13.2}};
  auto rows = run(req(K::FvgBear, 0, 0), down);
  EXPECT_ROW(rows[2], 13, 12, 1, 0);
  EXPECT_ROW(rows[3], 13, 12, 2, 3);  // close 13.2 > top 13: inverted

  // With a minimum size no gap forms during the ATR warm-up; with 0 it forms on bar 2.
  rows = run(req(K::FvgBull, 0.1, 0), bars);
  for (const auto& r : rows) EXPECT_TRUE(std::isnan(r[0]));
}

namespace {
// Swing high 12 (bar 1, confirmed bar 2), swing low 7 (bar 3, confirmed bar 4), an up break on
// bar 5 and, after a new swing high 13, a down break on bar 7.
std::vector<HL> structure_bars() {
  return {{10, 9, 9.5}, {12, 10, 11}, {11, 8, 9},      {10, 7, 8},
          {11, 9, 10.5}, {13, 10, 12.5}, {12.8, 11, 11.5}, {11, 6, 6.5}};
}
}  // namespace

TEST(Structure, BosThenChoch) {
  auto rows = run(req(K::Structure, 1, 1, 0), structure_bars());
  for (int i = 0; i < 5; ++i) EXPECT_ROW(rows[i], 0, F64_NAN, F64_NAN, F64_NAN);
  EXPECT_ROW(rows[5], 1, 12, 0, 1);
  EXPECT_ROW(rows[6], 1, 12, 1, 1);
  EXPECT_ROW(rows[7], -1, 7, 0, 2);
}

TEST(Structure, EqualHighIsNoBreakButWickAboveIs) {
  // Swing high 12 at bar 1; bar 3 touches 12 exactly, bar 4 pokes a tick above with a low close.
  std::vector<HL> bars = {{10, 9, 9.5}, {12, 10, 11}, {11, 9, 10}, {12, 9.5, 11}, {12.01, 9.6, 11}};
  auto close_mode = run(req(K::Structure, 1, 1, 0), bars);
  auto wick_mode = run(req(K::Structure, 1, 1, 1), bars);
  EXPECT_EQ(close_mode[3][0], 0);
  EXPECT_EQ(wick_mode[3][0], 0);
  EXPECT_EQ(close_mode[4][0], 0);
  EXPECT_ROW(wick_mode[4], 1, 12, 0, 1);
}

TEST(OrderBlock, BlockFromStructureBreaks) {
  auto bull = run(req(K::OrderBlockBull, 1, 1, 0), structure_bars());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(std::isnan(bull[i][0]));
  // Lowest-low candle since the swing high: bar 3 (high 10, low 7).
  EXPECT_ROW(bull[5], 10, 7, 2, 0);
  EXPECT_ROW(bull[6], 10, 7, 3, 0);
  EXPECT_ROW(bull[7], 10, 7, 4, 2);  // close 6.5 below the bottom: breaker

  auto bear = run(req(K::OrderBlockBear, 1, 1, 0), structure_bars());
  EXPECT_TRUE(std::isnan(bear[6][0]));
  // Highest-high candle since the swing low 7: bar 5 (high 13, low 10); its own bar is excluded.
  EXPECT_ROW(bear[7], 13, 10, 2, 0);
}

TEST(Liquidity, TwoLevelSweep) {
  auto bars = flat(16);
  bars.push_back({103, 100, 102});    // 16: swing high 103
  bars.push_back({101, 99.5, 100});   // 17
  bars.push_back({102.95, 100, 102});  // 18: swing high 102.95, within 0.1 ATR of 103
  bars.push_back({101, 99, 100});     // 19
  bars.push_back({104, 100, 103.5});  // 20: sweeps both
  bars.push_back({103, 101, 102});    // 21
  auto rows = run(req(K::LiquidityHigh, 1, 1, 0.1), bars);
  EXPECT_ROW(rows[17], F64_NAN, F64_NAN, F64_NAN, F64_NAN);  // a single high is no equal-highs level
  EXPECT_ROW(rows[19], 102.95, 1, F64_NAN, F64_NAN);
  EXPECT_ROW(rows[20], F64_NAN, F64_NAN, 0, 103);  // both swept, the higher reported
  EXPECT_ROW(rows[21], F64_NAN, F64_NAN, 1, 103);

  // Without tolerance every swing high is a level: the lowest is the nearest.
  rows = run(req(K::LiquidityHigh, 1, 1, 0), bars);
  EXPECT_ROW(rows[17], 103, 1, F64_NAN, F64_NAN);
  EXPECT_ROW(rows[19], 102.95, 1, F64_NAN, F64_NAN);
  EXPECT_ROW(rows[20], F64_NAN, F64_NAN, 0, 103);

  // Sell side mirror: swing lows 97 and 97.05, swept by a low of 96.
  bars = flat(16);
  bars.push_back({100, 97, 98});
  bars.push_back({100.5, 99, 100});
  bars.push_back({100, 97.05, 98});
  bars.push_back({101, 99, 100});
  bars.push_back({100, 96, 97});
  rows = run(req(K::LiquidityLow, 1, 1, 0.1), bars);
  EXPECT_ROW(rows[19], 97.05, 1, F64_NAN, F64_NAN);
  EXPECT_ROW(rows[20], F64_NAN, F64_NAN, 0, 97);
}

TEST(DealingRange, PositionOfClose) {
  std::vector<HL> bars = {{10, 9, 9.5}, {12, 10, 11}, {11, 8, 9}, {10, 7, 8}, {11, 9, 10.5}, {13, 10, 14}};
  auto rows = run(req(K::DealingRange, 1, 1), bars);
  EXPECT_TRUE(std::isnan(rows[3][2]));       // only a high so far
  EXPECT_EQ(rows[4][0], 12);
  EXPECT_EQ(rows[4][1], 7);
  EXPECT_EQ(rows[4][2], (10.5 - 7) / 5);
  EXPECT_EQ(rows[5][2], (14.0 - 7) / 5);     // not clamped above 1
}

TEST(PrevDay, ChangesOnNewDayId) {
  std::vector<HL> bars = {{10, 8, 9}, {12, F64_NAN, 11}, {11, 7, 10}, {20, 19, 19.5}, {21, 18, 20}, {5, 4, 4.5}};
  std::vector<int32_t> days = {100, 100, 100, 101, 101, 102};
  auto rows = run(req(K::PrevDay), bars, 0, 3'600'000'000, &days);
  for (int i = 0; i < 3; ++i) EXPECT_ROW(rows[i], F64_NAN, F64_NAN, F64_NAN, F64_NAN);
  // Open of the first bar is the close before it (the runner's convention): 9.
  EXPECT_ROW(rows[3], 12, 7, 9, 10);
  EXPECT_ROW(rows[4], 12, 7, 9, 10);
  EXPECT_ROW(rows[5], 21, 18, 10, 20);

  // Weeks run Monday to Sunday: day 4 is Monday 1970-01-05.
  std::vector<int32_t> wdays = {1, 3, 4, 10, 11, 12};
  rows = run(req(K::PrevWeek), bars, 0, 3'600'000'000, &wdays);
  EXPECT_TRUE(std::isnan(rows[1][0]));
  EXPECT_EQ(rows[2][0], 12);
  EXPECT_EQ(rows[2][1], 8);
  EXPECT_EQ(rows[3][0], 12);  // day 10 is the Sunday of day 4's week
  EXPECT_EQ(rows[4][0], 20);  // day 11 is a Monday
  EXPECT_EQ(rows[4][1], 7);
  EXPECT_EQ(rows[5][0], 20);
}

TEST(Detectors, NanBarFormsNothing) {
  // A bar of NaN prices inside a would-be swing high suppresses it.
  std::vector<HL> bars = {{1, 0, 0}, {2, 0, 0}, {F64_NAN, F64_NAN, F64_NAN}, {2, 0, 0}, {1, 0, 0}};
  auto rows = run(req(K::SwingHigh, 2, 2), bars);
  for (const auto& r : rows) EXPECT_TRUE(std::isnan(r[0]));
}

namespace {
// A random walk with occasional NaN bars, for the block-versus-step equality check.
Series walk(size_t n, unsigned seed) {
  Series s;
  std::mt19937_64 g(seed);
  std::normal_distribution<double> d(0, 1);
  double p = 100;
  for (size_t i = 0; i < n; ++i) {
    double o = p, c = p + d(g);
    double h = std::max(o, c) + std::fabs(d(g)) * 0.5, l = std::min(o, c) - std::fabs(d(g)) * 0.5;
    if (i == 1000) o = h = l = c = F64_NAN;  // late: a NaN bar ends the ATR for good
    s.t.push_back(1'700'000'000'000'000 + int64_t(i) * 900'000'000);
    s.o.push_back(o);
    s.h.push_back(h);
    s.l.push_back(l);
    s.c.push_back(c);
    s.v.push_back(1);
    s.day.push_back(int32_t((s.t.back() / 86'400'000'000)));
    if (c == c) p = c;
  }
  return s;
}
std::vector<IndicatorReq> all_detectors() {
  return {req(K::SwingHigh, 3, 2),        req(K::SwingLow, 2, 3),       req(K::Zigzag, 1, 0),
          req(K::FvgBull, 0.2, 0),        req(K::FvgBear, 0, 2),        req(K::Structure, 3, 3, 0),
          req(K::OrderBlockBull, 3, 3, 1), req(K::OrderBlockBear, 3, 3, 0), req(K::LiquidityHigh, 3, 3, 0.3),
          req(K::LiquidityLow, 3, 3, 0),  req(K::DealingRange, 5, 5),   req(K::PrevDay),
          req(K::PrevWeek),               req(K::Session, 2000, 200),   req(K::SrZone, 3, 3, 0.5, 2),
          req(K::TrendlineUp, 3, 3, 0.2), req(K::TrendlineDown, 3, 3, 0), req(K::Pattern, 3, 3, 0.3),
          req(K::Elliott, 1.5, 1),        req(K::Wyckoff, 20, 3)};
}
}  // namespace

TEST(DetectorBlock, BlocksEqualSteps) {
  Series s = walk(1030, 7);
  BarView bv = s.view();
  for (const auto& r : all_detectors()) {
    SCOPED_TRACE(kind_name(r.kind));
    unsigned m = kind_outputs(r.kind);
    auto a = validate_detector_params(r);
    auto b = validate_detector_params(r);
    ASSERT_TRUE(a.ok() && b.ok());
    // Blocks of 1024 and 6 with stride 1024.
    std::vector<double> va(m * 1024, -7.0), whole(m * bv.n);
    detector_block(**a, 1024, bv, 0, va.data(), va.size(), 1024);
    for (unsigned k = 0; k < m; ++k)
      std::copy(va.begin() + k * 1024, va.begin() + k * 1024 + 1024, whole.begin() + k * bv.n);
    detector_block(**a, 6, bv, 1024, va.data(), va.size(), 1024);
    for (unsigned k = 0; k < m; ++k)
      std::copy(va.begin() + k * 1024, va.begin() + k * 1024 + 6, whole.begin() + k * bv.n + 1024);
    // One bar at a time with stride 1.
    size_t formed = 0;
    for (size_t i = 0; i < bv.n; ++i) {
      double one[4] = {-9, -9, -9, -9};
      detector_block(**b, 1, bv, i, one, m, 1);
      for (unsigned k = 0; k < m; ++k) {
        ASSERT_TRUE(same(one[k], whole[k * bv.n + i])) << "bar " << i << " output " << k;
        if (k == 1 && one[k] == one[k]) ++formed;
      }
    }
    EXPECT_GT(formed, 0u);  // every detector finds something in this walk
  }
}
