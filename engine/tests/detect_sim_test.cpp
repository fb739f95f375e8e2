// Detector values inside a simulation (block evaluation of a plan) equal those of
// compute_indicators and of the bar-at-a-time evaluation.
#include <gtest/gtest.h>

#include <random>

#include "data/bars.h"
#include "engine/plan.h"
#include "engine/tests/detect_testutil.h"

using namespace qb;
using namespace qb::dtest;
using K = IndicatorKind;

namespace {

Series walk(size_t n) {
  Series s;
  std::mt19937_64 g(11);
  std::normal_distribution<double> d(0, 1);
  double p = 100;
  for (size_t i = 0; i < n; ++i) {
    double o = p, c = p + d(g);
    s.t.push_back(1'709'000'000'000'000 + int64_t(i) * 900'000'000);  // 15-minute bars over DST
    s.o.push_back(o);
    s.h.push_back(std::max(o, c) + std::fabs(d(g)) * 0.5);
    s.l.push_back(std::min(o, c) - std::fabs(d(g)) * 0.5);
    s.c.push_back(c);
    s.v.push_back(1);
    s.day.push_back(int32_t(floor_div(s.t.back() - 5 * MICROS_PER_HOUR, MICROS_PER_DAY)));
    p = c;
  }
  return s;
}

std::vector<IndicatorReq> requests() {
  std::vector<IndicatorReq> r = {
      req(K::Sma, 10),          req(K::SwingHigh, 3, 2),      req(K::SwingLow, 2, 3),
      req(K::Zigzag, 1, 0),     req(K::FvgBull, 0.2, 0),      req(K::FvgBear, 0, 2),
      req(K::Structure, 3, 3, 0), req(K::OrderBlockBull, 3, 3, 1), req(K::OrderBlockBear, 3, 3, 0),
      req(K::LiquidityHigh, 3, 3, 0.3), req(K::LiquidityLow, 3, 3, 0), req(K::DealingRange, 5, 5),
      req(K::PrevDay),          req(K::PrevWeek),             req(K::Session, 2000, 200),
      req(K::SrZone, 3, 3, 0.5, 2), req(K::TrendlineUp, 3, 3, 0.2), req(K::TrendlineDown, 3, 3, 0),
      req(K::Pattern, 3, 3, 0.3), req(K::Elliott, 1.5, 1),    req(K::Wyckoff, 20, 3)};
  IndicatorReq htf = req(K::Structure, 2, 2, 0);
  htf.tf = 4 * MICROS_PER_HOUR;
  r.push_back(htf);
  return r;
}

}  // namespace

TEST(DetectorsInSimulation, EqualComputeIndicators) {
  Series s = walk(3000);
  BarView bv = s.view();
  auto reqs = requests();
  auto whole = compute_indicators(reqs, bv);
  ASSERT_TRUE(whole.ok()) << whole.error();

  auto plan = plan_indicators(reqs);
  ASSERT_TRUE(plan.ok()) << plan.error();
  auto one = plan_indicators(reqs);
  ASSERT_TRUE(one.ok());
  const size_t slots = plan->n_slots;
  ASSERT_EQ(whole->size(), slots);
  std::vector<double> buf(slots * EVAL_BLOCK), bar(slots);
  size_t formed = 0;
  for (size_t start = 0; start < bv.n; start += EVAL_BLOCK) {
    size_t count = std::min(EVAL_BLOCK, bv.n - start);
    eval_indicator_block(*plan, bv, start, count, buf.data(), buf.size(), EVAL_BLOCK);
    for (size_t i = 0; i < count; ++i) {
      eval_indicator_block(*one, bv, start + i, 1, bar.data(), bar.size(), 1);
      for (size_t k = 0; k < slots; ++k) {
        double w = (*whole)[k][start + i];
        ASSERT_TRUE(same(buf[k * EVAL_BLOCK + i], w)) << "slot " << k << " bar " << start + i;
        ASSERT_TRUE(same(bar[k], w)) << "slot " << k << " bar " << start + i;
        if (w == w) ++formed;
      }
    }
  }
  EXPECT_GT(formed, slots * bv.n / 2);
}

TEST(DetectorsInSimulation, PlannerWrapsDetectorMessages) {
  std::vector<IndicatorReq> reqs = {req(K::Sma, 5), req(K::Session, 900, 900)};
  auto r = compute_indicators(reqs, walk(5).view());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Indikator #1: SESSION: Beginn und Ende gleich");
}
