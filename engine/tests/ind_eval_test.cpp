// Block evaluation: sources, the start of slot-reading kernels, higher timeframes, block-size
// and processor-build invariance, and whole-series evaluation.
#include <gtest/gtest.h>

#include "engine/plan.h"
#include "engine/tests/ind_test_util.h"

namespace qb {
namespace {

using namespace indtest;
using K = IndicatorKind;

void expect_same(const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b,
                 const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t k = 0; k < a.size(); ++k) {
    ASSERT_EQ(a[k].size(), b[k].size());
    size_t bad = 0;
    for (size_t i = 0; i < a[k].size(); ++i)
      if (!same(a[k][i], b[k][i]) && bad++ < 3)
        ADD_FAILURE() << what << ": slot " << k << " bar " << i << ": " << a[k][i] << " vs " << b[k][i];
  }
}

TEST(IndEval, AllKindsPlanAndProduceValues) {
  const auto reqs = all_kinds();
  auto p = plan_indicators(reqs);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->n_slots, 63u + 8u + 73u);
  const Series s = random_walk(2000, 1, 100, 1, 0, 15 * MINUTE);
  auto v = eval_blocks(reqs, s, 0);
  // Every indicator slot has values by the end of the series.
  for (size_t k = 0; k < 71; ++k) EXPECT_FALSE(std::isnan(v[k].back())) << "slot " << k;
}

TEST(IndEval, BlockSizeInvariance) {
  // NaN at the start, indicator sources, a higher timeframe and large offsets.
  for (uint64_t seed : {1u, 2u}) {
    Series s = random_walk(3100, seed, seed == 1 ? 100 : 50000, seed == 1 ? 1 : 0.01, 37, 15 * MINUTE);
    auto reqs = all_kinds();
    reqs.push_back(req(K::Ema, 10, 0, 0, 0, SRC_SLOT, 0));     // EMA of the SMA
    reqs.push_back(req(K::Rsi, 7, 0, 0, 0, SRC_SLOT, 12));     // RSI of a slot
    for (auto& q : all_kinds(SRC_HLC3, HOUR * 4))
      if (!is_detector(q.kind) || q.kind == K::SwingHigh || q.kind == K::Zigzag) reqs.push_back(q);
    ASSERT_TRUE(plan_indicators(reqs).ok());
    const auto whole = eval_blocks(reqs, s, 0);
    expect_same(eval_blocks(reqs, s, 1024), whole, "1024");
    expect_same(eval_blocks(reqs, s, 1), whole, "1");
    expect_same(eval_blocks(reqs, s, 333), whole, "333");
  }
}

TEST(IndEval, FmaBuildGivesIdenticalBits) {
  if (!fma_build_available()) GTEST_SKIP() << "processor without FMA";
  Series s = random_walk(5000, 3, 100, 1, 10, 15 * MINUTE);
  Series big = random_walk(5000, 4, 50000, 0.01, 0, 15 * MINUTE);
  auto reqs = all_kinds();
  for (auto& q : all_kinds(SRC_OHLC4))
    if (!is_detector(q.kind)) reqs.push_back(q);
  for (const Series* x : {&s, &big}) {
    force_kernel_build(KernelBuild::Baseline);
    const auto base = eval_blocks(reqs, *x, 1024);
    force_kernel_build(KernelBuild::Fma);
    const auto fma = eval_blocks(reqs, *x, 1024);
    force_kernel_build(KernelBuild::Auto);
    expect_same(base, fma, "baseline vs FMA");
  }
}

TEST(IndEval, EmasSteppedSideBySideKeepTheirOwnValues) {
  // Consecutive EMAs of bar columns run in one loop; each must give what it gives alone, in
  // both builds, and an EMA of a slot after them.
  const Series s = random_walk(3100, 6, 100, 1, 0, 15 * MINUTE);
  const std::vector<IndicatorReq> reqs = {req(K::Ema, 12), req(K::Ema, 26, 0, 0, 0, SRC_OPEN),
                                          req(K::Ema, 5, 0, 0, 0, SRC_HIGH), req(K::Ema, 9, 0, 0, 0, SRC_SLOT, 1),
                                          req(K::Ema, 3, 0, 0, 0, SRC_VOLUME)};
  for (KernelBuild build : {KernelBuild::Baseline, KernelBuild::Fma}) {
    if (build == KernelBuild::Fma && !fma_build_available()) continue;
    force_kernel_build(build);
    for (size_t block : {size_t{1024}, size_t{333}}) {
      const auto together = eval_blocks(reqs, s, block);
      ASSERT_EQ(together.size(), reqs.size());
      for (const auto& slot : together) ASSERT_FALSE(std::isnan(slot.back()));
      for (size_t k : {size_t{0}, size_t{1}, size_t{2}, size_t{4}})
        expect_same({together[k]}, eval_blocks({reqs[k]}, s, block), "alone");
      expect_same({together[1], together[3]}, eval_blocks({reqs[1], req(K::Ema, 9, 0, 0, 0, SRC_SLOT, 0)}, s, block),
                  "EMA of a slot");
    }
  }
  force_kernel_build(KernelBuild::Auto);
}

TEST(IndEval, PriceSources) {
  Series s;
  s.push(0, 1.1, 2.7, 0.3, 1.9, 7);
  s.push(1, 3.3, 4.1, 2.2, 3.9, 8);
  std::vector<IndicatorReq> reqs;
  for (uint16_t c = 0; c <= 8; ++c) reqs.push_back(req(K::Sma, 1, 0, 0, 0, c));
  auto v = compute_indicators(reqs, s.view());
  ASSERT_TRUE(v.ok());
  for (size_t i = 0; i < 2; ++i) {
    const double o = s.o[i], h = s.h[i], l = s.l[i], c = s.c[i];
    const double want[] = {o, h, l, c, s.v[i], (h + l) * 0.5, ((h + l) + c) / 3,
                           (o + ((h + l) + c)) * 0.25, (c * 2 + (h + l)) * 0.25};
    for (size_t k = 0; k < 9; ++k) EXPECT_EQ(bits((*v)[k][i]), bits(want[k])) << k;
  }
}

TEST(IndEval, StartOfKernels) {
  // EMA(10) of close with three NaN closes first: started on bar 0, the NaN stays in its sum.
  std::vector<double> cs(40);
  for (size_t i = 0; i < cs.size(); ++i) cs[i] = 10 + double(i % 5);
  for (size_t i = 0; i < 3; ++i) cs[i] = F64_NAN;
  auto e = run1(req(K::Ema, 10), cs);
  for (double x : e) EXPECT_TRUE(std::isnan(x));
  // EMA(10) of the slot of SMA(5): starts on bar 4, first value on bar 13.
  auto v = compute_indicators(std::vector<IndicatorReq>{req(K::Sma, 5), req(K::Ema, 10, 0, 0, 0, SRC_SLOT, 0)},
                              closes(std::vector<double>(cs.begin() + 3, cs.end())).view());
  ASSERT_TRUE(v.ok());
  for (size_t i = 0; i < 13; ++i) EXPECT_TRUE(std::isnan((*v)[1][i])) << i;
  EXPECT_FALSE(std::isnan((*v)[1][13]));
  double mean = 0;
  for (size_t i = 4; i <= 13; ++i) mean += (*v)[0][i];
  EXPECT_EQ((*v)[1][13], mean / 10);
}

TEST(IndEval, CountZeroChangesNothing) {
  auto p = plan_indicators(std::vector<IndicatorReq>{req(K::Sma, 2)});
  ASSERT_TRUE(p.ok());
  Series s = closes({1, 2, 3});
  double buf[4] = {7, 7, 7, 7};
  eval_indicator_block(*p, s.view(), 3, 0, buf, 4, 4);
  for (double x : buf) EXPECT_EQ(x, 7);
  eval_indicator_block(*p, s.view(), 0, 2, buf, 4, 4);
  EXPECT_TRUE(std::isnan(buf[0]));
  EXPECT_EQ(buf[1], 1.5);
  EXPECT_EQ(buf[2], 7);
  // Broken preconditions are programming errors.
  EXPECT_THROW(eval_indicator_block(*p, s.view(), 2, 2, buf, 4, 4), std::logic_error);
  EXPECT_THROW(eval_indicator_block(*p, s.view(), 0, 2, buf, 4, 1), std::logic_error);
  EXPECT_THROW(eval_indicator_block(*p, s.view(), 0, 2, buf, 1, 2), std::logic_error);
}

TEST(IndEval, HigherTimeframe) {
  // Daily SMA(2) of close on hourly bars over four days.
  Series s;
  for (int64_t h = 0; h < 96; ++h) s.push(h * HOUR, 1, 1, 1, double(h), 1, int32_t(h / 24));
  auto v = compute_indicators(std::vector<IndicatorReq>{req(K::Sma, 2, 0, 0, 0, SRC_CLOSE, 0, DAY)}, s.view());
  ASSERT_TRUE(v.ok());
  const auto& x = (*v)[0];
  for (int i = 0; i < 48; ++i) EXPECT_TRUE(std::isnan(x[i])) << i;
  for (int i = 48; i < 72; ++i) EXPECT_EQ(x[i], (23.0 + 47.0) / 2) << i;
  for (int i = 72; i < 96; ++i) EXPECT_EQ(x[i], (47.0 + 71.0) / 2) << i;

  // A weekend gap: Friday's bucket is completed by Monday's first bar. 2024-01-05 is a Friday.
  const int64_t fri = 19727 * DAY;
  Series g;
  g.push(fri - DAY, 1, 3, 1, 2, 1);           // Thursday
  g.push(fri, 2, 5, 1, 4, 1);                  // Friday
  g.push(fri + 12 * HOUR, 4, 9, 0.5, 6, 2);   // Friday, same bucket
  g.push(fri + 3 * DAY, 6, 7, 5, 6.5, 1);     // Monday
  auto m = compute_indicators(std::vector<IndicatorReq>{req(K::Max, 2, 0, 0, 0, SRC_HIGH, 0, DAY),
                                                        req(K::Trange, 0, 0, 0, 0, SRC_CLOSE, 0, DAY)},
                              g.view());
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(std::isnan((*m)[0][2]));
  EXPECT_EQ((*m)[0][3], 9);  // max of Thursday's 3 and Friday's 9
  EXPECT_EQ((*m)[1][3], 8.5);  // Friday's bucket: high 9, low 0.5, previous close 2

  // A bucket straddling two blocks is aggregated across the boundary.
  Series b = random_walk(4000, 8, 100, 1, 0, MINUTE);
  const std::vector<IndicatorReq> r = {req(K::Atr, 3, 0, 0, 0, SRC_CLOSE, 0, 7 * MINUTE),
                                       req(K::Sma, 3, 0, 0, 0, SRC_HLC3, 0, 7 * MINUTE),
                                       req(K::Ema, 3, 0, 0, 0, SRC_SLOT, 1, 7 * MINUTE)};
  expect_same(eval_blocks(r, b, 1024), eval_blocks(r, b, 0), "htf blocks");
  // Against resampled bars: the value of bucket j shows on the bars of bucket j + 1.
  Series rs;
  for (size_t i = 0; i < b.size(); i += 7) {
    double h = b.h[i], l = b.l[i], vol = 0;
    size_t e = std::min(b.size(), i + 7);
    for (size_t j = i; j < e; ++j) {
      h = std::max(h, b.h[j]);
      l = std::min(l, b.l[j]);
      vol += b.v[j];
    }
    rs.push(b.t[i], b.o[i], h, l, b.c[e - 1], vol);
  }
  auto whole = eval_blocks(r, b, 0);
  std::vector<IndicatorReq> r0 = r;
  for (auto& q : r0) q.tf = 0;
  auto direct = eval_blocks(r0, rs, 0);
  for (size_t j = 0; j + 1 < rs.size(); ++j)
    for (size_t k = 0; k < 3; ++k)
      EXPECT_TRUE(same(whole[k][(j + 1) * 7], direct[k][j])) << k << " " << j;
}

TEST(IndEval, ComputeIndicatorsEdges) {
  auto e = compute_indicators(std::vector<IndicatorReq>{}, closes({1, 2}).view());
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->empty());
  Series none;
  auto z = compute_indicators(std::vector<IndicatorReq>{req(K::Bbands, 5, 2, 2, 0), req(K::PrevWeek)}, none.view());
  ASSERT_TRUE(z.ok());
  ASSERT_EQ(z->size(), 5u);
  for (auto& s : *z) EXPECT_TRUE(s.empty());
  auto bad = compute_indicators(std::vector<IndicatorReq>{req(K::Sma, 3), req(K::SwingHigh, 0, 2)}, closes({1}).view());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Indikator #1: SWING_HIGH: Parameter 1 = 0 ungültig (ganzzahlig, 1..500)");
  // The chart's series equal what a simulation evaluating in blocks of 1024 saw.
  Series s = random_walk(2500, 12);
  const std::vector<IndicatorReq> r = {req(K::Rsi, 14), req(K::Sma, 5, 0, 0, 0, SRC_SLOT, 0),
                                       req(K::SwingHigh, 2, 2)};
  auto c = compute_indicators(r, s.view());
  ASSERT_TRUE(c.ok());
  expect_same(*c, eval_blocks(r, s, 1024), "compute vs simulation");
}

}  // namespace
}  // namespace qb
