#include <gtest/gtest.h>

#include <cstring>

#include "engine/tests/sim_harness.h"

namespace qb {
namespace {
using namespace qb::test;

IndicatorReq req(IndicatorKind k, double p0, double p1 = 0, double p2 = 0) {
  IndicatorReq r;
  r.kind = k;
  r.p[0] = p0;
  r.p[1] = p1;
  r.p[2] = p2;
  return r;
}

TEST(SimIndicators, FramesCarryTheBlockValues) {
  std::vector<Ohlc> rows;
  double p = 100;
  for (size_t i = 0; i < 2500; ++i) {
    p += std::sin(static_cast<double>(i) * 0.37) * 0.8;
    rows.push_back({p, p + 0.5, p - 0.5, p + 0.1});
  }
  std::vector<int32_t> day(rows.size());
  for (size_t i = 0; i < day.size(); ++i) day[i] = 19675 + static_cast<int32_t>(i / 24);
  Series s(rows);
  const std::vector<IndicatorReq> reqs{req(IndicatorKind::Sma, 10), req(IndicatorKind::Bbands, 20, 2, 2),
                                       req(IndicatorKind::Rsi, 14)};
  auto made = new_sim_state(s.bars, day, reqs, SimConfig{}, false);
  ASSERT_TRUE(made.ok()) << made.error();
  SimState sim = std::move(made).value();
  ASSERT_EQ(sim.outputs, 5u);

  const BarView view{s.bars.t.data(), s.bars.o.data(), s.bars.h.data(), s.bars.l.data(),
                     s.bars.c.data(), s.bars.v.data(), day.data(), s.bars.size()};
  auto whole = compute_indicators(reqs, view);
  ASSERT_TRUE(whole.ok()) << whole.error();
  ASSERT_EQ(whole->size(), 5u);

  std::vector<double> frame(12 + sim.outputs);
  for (size_t c = 0; c < rows.size(); ++c) {
    ASSERT_TRUE(sim_step(sim, frame.data()));
    for (size_t k = 0; k < sim.outputs; ++k) {
      const double want = (*whole)[k][c];
      ASSERT_EQ(std::memcmp(&frame[F_IND + k], &want, 8), 0) << "bar " << c << " slot " << k;
    }
  }
  EXPECT_TRUE(std::isnan(frame[F_AVG]));
}

TEST(SimIndicators, PlannerMessageFailsTheSetUp) {
  Series s({{100, 101, 99, 100}});
  std::vector<int32_t> day{1};
  const std::vector<IndicatorReq> reqs{req(IndicatorKind::Sma, 0)};
  auto made = new_sim_state(s.bars, day, reqs, SimConfig{}, true);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().rfind("Indikator #0", 0), 0u) << made.error();
}

TEST(SimIndicators, LiveModeEvaluatesBarByBar) {
  std::vector<Ohlc> rows;
  for (size_t i = 0; i < 40; ++i) rows.push_back({100.0 + i, 101.0 + i, 99.0 + i, 100.5 + i});
  Series all(rows);
  std::vector<int32_t> day(rows.size(), 19675);
  const std::vector<IndicatorReq> reqs{req(IndicatorKind::Ema, 5)};
  const BarView view{all.bars.t.data(), all.bars.o.data(), all.bars.h.data(), all.bars.l.data(),
                     all.bars.c.data(), all.bars.v.data(), day.data(), all.bars.size()};
  auto whole = compute_indicators(reqs, view);
  ASSERT_TRUE(whole.ok());

  // the first 30 bars as warm-up, then one bar at a time
  Bars buf = slice_bars(all.bars, 0, 30);
  buf.reserve(40);
  std::vector<int32_t> bday(day.begin(), day.begin() + 30);
  bday.reserve(40);
  auto made = new_sim_state(buf, bday, reqs, SimConfig{}, true);
  ASSERT_TRUE(made.ok());
  SimState sim = std::move(made).value();
  std::vector<double> frame(13);
  for (size_t c = 0; c < 30; ++c) ASSERT_TRUE(sim_step(sim, frame.data()));
  EXPECT_FALSE(sim_step(sim, frame.data()));
  for (size_t c = 30; c < 40; ++c) {
    push_bar(buf, all.bars.t[c], all.bars.o[c], all.bars.h[c], all.bars.l[c], all.bars.c[c], 1);
    bday.push_back(day[c]);
    ASSERT_TRUE(rebind_sim_bars(sim, bar_view(buf, std::span<const int32_t>(bday))).ok());
    ASSERT_TRUE(sim_step(sim, frame.data()));
    EXPECT_EQ(frame[F_IND], (*whole)[0][c]) << c;
  }
  EXPECT_FALSE(sim.blockwise);
}

}  // namespace
}  // namespace qb
