#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "prop/sim.h"

namespace qb {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

ChallengeRules rules(std::vector<PhaseRule> phases = {{10000, 0, 0}}) {
  ChallengeRules r;
  r.size = 100000;
  r.fee = 0;
  r.split = 0.8;
  r.phases = std::move(phases);
  r.daily_loss = 5000;
  r.max_dd = 10000;
  r.consistency = INF;
  r.max_qty = INF;
  r.max_leverage = INF;
  return r;
}

// A day with its result, intraday low and high; one calendar day to the next.
PropDay d(double pnl, double low = 0, double high = 0) {
  PropDay x;
  x.pnl = pnl;
  x.low = std::min(low, std::min(pnl, 0.0));
  x.high = std::max(high, std::max(pnl, 0.0));
  x.traded = true;
  return x;
}

ScaleOutcome run(const std::vector<PropDay>& days, const ChallengeRules& r, double k = 1.0) {
  return simulate_challenge(days, 0, r, k, true);
}

TEST(PropSim, DailyLossAndFloorBoundaries) {
  auto r = rules();
  EXPECT_NE(run({d(0, -5000), d(10000)}, r).fail, FailReason::daily_loss);
  EXPECT_EQ(run({d(0, -5000.01), d(10000)}, r).fail, FailReason::daily_loss);
  r.daily_loss = INF;
  // Equity exactly on the static floor passes; below fails.
  EXPECT_TRUE(run({d(-4000), d(-6000), d(20000)}, r).pass);
  ScaleOutcome f = run({d(-4000), d(-6000, -6000.5), d(20000)}, r);
  EXPECT_EQ(f.fail, FailReason::max_dd);
  EXPECT_EQ(f.days, 2u);
  EXPECT_EQ(f.room, 0.0);
}

TEST(PropSim, EveryFailReason) {
  struct Case {
    std::function<void(ChallengeRules&, PropDay&)> set;
    FailReason want;
  } cases[] = {
      {[](ChallengeRules& r, PropDay& x) { x.low = -6000; }, FailReason::daily_loss},
      {[](ChallengeRules& r, PropDay& x) { r.daily_loss = INF; x.low = -10001; }, FailReason::max_dd},
      {[](ChallengeRules& r, PropDay& x) { r.max_qty = 2; x.max_qty = 2.5; }, FailReason::qty},
      {[](ChallengeRules& r, PropDay& x) { r.max_leverage = 2; x.max_value = 200001; }, FailReason::leverage},
      {[](ChallengeRules& r, PropDay& x) { r.overnight = false; x.overnight = true; }, FailReason::overnight},
      {[](ChallengeRules& r, PropDay& x) { r.weekend = false; x.weekend = true; }, FailReason::weekend},
      {[](ChallengeRules& r, PropDay& x) { r.phases[0].max_days = 1; }, FailReason::time},
      {[](ChallengeRules& r, PropDay& x) {}, FailReason::slow},
  };
  for (const auto& c : cases) {
    auto r = rules();
    PropDay x = d(100);
    c.set(r, x);
    ScaleOutcome o = run({x, d(100)}, r);
    EXPECT_FALSE(o.pass);
    EXPECT_EQ(o.fail, c.want) << int(c.want);
    EXPECT_EQ(o.funded_fail, FailReason::none);
    EXPECT_EQ(o.payout, 0);
  }
  // A scale multiplies the day before the caps: 1.5 × 2 units break a cap of 2.5.
  auto r = rules();
  r.max_qty = 2.5;
  PropDay x = d(100);
  x.max_qty = 2;
  EXPECT_EQ(run({x}, r, 1.5).fail, FailReason::qty);
  EXPECT_EQ(run({x}, r, 1.0).fail, FailReason::slow);
}

TEST(PropSim, TimeLimitCountsCalendarDays) {
  auto r = rules({{10000, 0, 0}});
  std::vector<PropDay> days(100, d(10));
  days.push_back(d(10000));
  EXPECT_TRUE(run(days, r).pass);  // max_days 0: no limit
  r.phases[0].max_days = 1;
  ScaleOutcome o = run({d(10), d(20000)}, r);
  EXPECT_EQ(o.fail, FailReason::time);
  EXPECT_EQ(o.days, 1u);
  r.phases[0].max_days = 30;
  std::vector<PropDay> gaps{d(10), d(10000)};
  gaps[0].gap = 29;
  EXPECT_TRUE(run(gaps, r).pass);
  gaps[0].gap = 30;
  EXPECT_EQ(run(gaps, r).fail, FailReason::time);
}

TEST(PropSim, TrailingFloors) {
  auto r = rules({{50000, 0, 0}});
  r.daily_loss = INF;
  r.dd = DrawdownMode::trail_eod;
  // Highest close 105000: floor 95000. Dropping to 95500 holds, to 94900 fails.
  EXPECT_EQ(run({d(5000), d(-9500)}, r).fail, FailReason::slow);
  EXPECT_EQ(run({d(5000), d(-10100)}, r).fail, FailReason::max_dd);
  // Intraday: the day's own high of +2 % raises the floor before its low of -5 % is judged.
  r.dd = DrawdownMode::trail_intraday;
  r.max_dd = 6000;
  EXPECT_EQ(run({d(-3000, -5000, 2000)}, r).fail, FailReason::max_dd);
  r.dd = DrawdownMode::trail_eod;
  EXPECT_EQ(run({d(-3000, -5000, 2000)}, r).fail, FailReason::slow);
}

TEST(PropSim, DrawdownLockStopsAtAccountSize) {
  auto r = rules({{100000, 0, 0}});
  r.daily_loss = INF;
  r.dd = DrawdownMode::trail_eod;
  r.dd_lock = true;
  // After closes of 110000 and 130000 the floor stays at 100000: 100500 holds.
  EXPECT_EQ(run({d(10000), d(20000), d(-29500)}, r).fail, FailReason::slow);
  EXPECT_EQ(run({d(10000), d(20000), d(-30500)}, r).fail, FailReason::max_dd);
  r.dd_lock = false;
  EXPECT_EQ(run({d(10000), d(20000), d(-29500)}, r).fail, FailReason::max_dd);
}

TEST(PropSim, MinimumTradedDaysAndConsistency) {
  auto r = rules({{1000, 3, 0}});
  std::vector<PropDay> days{d(1000), d(0), d(0)};
  days[1].traded = false;
  ScaleOutcome o = run(days, r);
  EXPECT_FALSE(o.pass);
  days.push_back(d(0));
  o = run(days, r);
  EXPECT_TRUE(o.pass);
  EXPECT_EQ(o.days, 4u);

  auto c = rules({{1000, 0, 0}});
  c.consistency = 0.5;
  o = run({d(400), d(600)}, c);
  EXPECT_FALSE(o.pass);
  EXPECT_TRUE(o.consistency_held);
  o = run({d(400), d(600), d(200)}, c);
  EXPECT_TRUE(o.pass);
  EXPECT_TRUE(o.consistency_held);
  EXPECT_EQ(o.days, 3u);
}

TEST(PropSim, SecondPhaseStartsFreshAndFundedStagePays) {
  auto r = rules({{1000, 0, 0}, {500, 0, 0}});
  r.daily_loss = INF;
  r.max_dd = 1200;
  // Phase 1 passes at +1000; phase 2 starts at the account size, so a -1100 day is within 1200.
  std::vector<PropDay> days{d(1000), d(-1100), d(1600)};
  ScaleOutcome o = run(days, r);
  EXPECT_TRUE(o.pass);
  EXPECT_EQ(o.phase, 2);
  EXPECT_EQ(o.days, 3u);
  EXPECT_EQ(o.payout, 0);  // no funded day left
  days.push_back(d(300));
  days.push_back(d(200));
  o = run(days, r);
  EXPECT_DOUBLE_EQ(o.payout, 500 * 0.8);
  EXPECT_EQ(o.funded_fail, FailReason::none);
  days.push_back(d(-2000));
  o = run(days, r);
  EXPECT_TRUE(o.pass);
  EXPECT_EQ(o.funded_fail, FailReason::max_dd);
  EXPECT_EQ(o.payout, 0);
  // The funded stage ends after 60 calendar days: a later loss does not count.
  std::vector<PropDay> long_run{d(1000), d(600)};
  for (int i = 0; i < 60; ++i) long_run.push_back(d(10));
  long_run.push_back(d(-5000));
  o = run(long_run, r);
  EXPECT_EQ(o.funded_fail, FailReason::none);
  EXPECT_DOUBLE_EQ(o.payout, 600 * 0.8);
}

TEST(PropSim, InstantFundingNeedsThirtyDaysInProfit) {
  auto r = rules({});
  std::vector<PropDay> days(29, d(10));
  ScaleOutcome o = run(days, r);
  EXPECT_FALSE(o.pass);
  EXPECT_EQ(o.fail, FailReason::slow);
  EXPECT_EQ(o.days, 29u);
  EXPECT_TRUE(std::isnan(o.progress));
  days.push_back(d(10));
  o = run(days, r);
  EXPECT_TRUE(o.pass);
  EXPECT_EQ(o.days, 30u);
  EXPECT_DOUBLE_EQ(o.payout, 300 * 0.8);
  days[5] = d(0, -6000);
  o = run(days, r);
  EXPECT_EQ(o.fail, FailReason::daily_loss);
  EXPECT_EQ(o.days, 5u);
}

TEST(PropSim, SlowAfter182DaysAndEmptyHistory) {
  auto r = rules();
  std::vector<PropDay> days(183, d(1));
  days.push_back(d(20000));
  ScaleOutcome o = run(days, r);
  EXPECT_EQ(o.fail, FailReason::slow);
  EXPECT_EQ(o.days, 183u);
  EXPECT_GT(o.progress, 0);
  days.erase(days.begin());
  EXPECT_TRUE(run(days, r).pass);  // calendar day 183 is still in time
  o = run({}, r);
  EXPECT_EQ(o.fail, FailReason::slow);
  EXPECT_EQ(o.days, 0u);
  EXPECT_EQ(o.room, 1.0);
  EXPECT_EQ(o.progress, 0.0);
}

TEST(PropSim, DayListFromRecords) {
  // 2024-01-04 is a Thursday (day 19726), then Friday, then Monday.
  std::vector<DayRecord> recs(3);
  uint32_t ids[] = {19726, 19727, 19730};
  for (int i = 0; i < 3; ++i) {
    recs[i].day = ids[i];
    recs[i].start_equity = 1000;
    recs[i].close_equity = 1010;
    recs[i].low_equity = 990;
    recs[i].high_equity = 1020;
    recs[i].in_position = true;
  }
  auto days = prop_days_from_run(recs);
  EXPECT_EQ(days[0].gap, 1);
  EXPECT_FALSE(days[0].weekend);
  EXPECT_EQ(days[1].gap, 3);
  EXPECT_TRUE(days[1].weekend);
  EXPECT_EQ(days[2].gap, 1);
  EXPECT_DOUBLE_EQ(days[0].pnl, 10);
  EXPECT_DOUBLE_EQ(days[0].low, -10);
  EXPECT_DOUBLE_EQ(days[0].high, 20);
  recs[1].in_position = false;
  EXPECT_FALSE(prop_days_from_run(recs)[1].weekend);
  // Sunday to Monday on a market that trades daily is no weekend hold; Friday to Saturday is.
  std::vector<DayRecord> daily(2);
  daily[0].day = 19733;  // Sunday
  daily[1].day = 19734;
  daily[0].in_position = true;
  EXPECT_FALSE(prop_days_from_run(daily)[0].weekend);
  daily[0].day = 19727;
  daily[1].day = 19728;
  EXPECT_TRUE(prop_days_from_run(daily)[0].weekend);
}

TEST(PropSim, MonthStarts) {
  auto r = rules({{100, 0, 0}});
  auto days_for = [](int span) {
    std::vector<PropDay> v;
    for (int i = 0; i <= span; ++i) {
      PropDay x = d(10);
      x.day = 19723 + i;  // from 2024-01-01
      v.push_back(x);
    }
    return v;
  };
  EXPECT_EQ(month_start_passes(days_for(90), r, 1.0), (std::pair<uint32_t, uint32_t>{0, 0}));
  EXPECT_EQ(month_start_passes(days_for(91), r, 1.0), (std::pair<uint32_t, uint32_t>{1, 1}));
  // 2024-01-01 to 2024-06-29: starts in January, February and March (>= 91 days left).
  auto m = month_start_passes(days_for(180), r, 1.0);
  EXPECT_EQ(m.second, 3u);
  EXPECT_EQ(m.first, 3u);
  EXPECT_EQ(month_start_passes({}, r, 1.0), (std::pair<uint32_t, uint32_t>{0, 0}));
  EXPECT_EQ(year_month_of(19723), (std::pair<int32_t, uint32_t>{2024, 1}));
  EXPECT_EQ(year_month_of(19782), (std::pair<int32_t, uint32_t>{2024, 2}));
  EXPECT_EQ(year_month_of(0), (std::pair<int32_t, uint32_t>{1970, 1}));
}

TEST(PropSim, RuleSwitchedOff) {
  auto r = rules({{100, 0, 0}});
  r.overnight = false;
  PropDay x = d(200);
  x.overnight = true;
  EXPECT_FALSE(run({x}, r).pass);
  EXPECT_TRUE(simulate_without_rule(std::vector<PropDay>{x}, r, rule_switch_for(FailReason::overnight)));
  EXPECT_FALSE(simulate_without_rule(std::vector<PropDay>{x}, r, RuleSwitch::qty));
}

TEST(PropSim, IndexOrderReadsDaysInPlace) {
  auto r = rules({{1000, 0, 0}});
  std::vector<PropDay> days{d(-100), d(600), d(500)};
  std::vector<uint32_t> order{1, 2};
  EXPECT_TRUE(simulate_challenge(days, order, r, 1.0, false).pass);
  std::vector<uint32_t> other{0, 1};
  EXPECT_FALSE(simulate_challenge(days, other, r, 1.0, false).pass);
  std::vector<PropRow> rows;
  ScaleOutcome o = simulate_challenge_rows(days, order, r, 2.0, rows);
  EXPECT_TRUE(o.pass);
  ASSERT_EQ(rows.size(), 2u);  // the passing day, then the funded stage
  EXPECT_DOUBLE_EQ(rows[0].eq, 101200);
  EXPECT_DOUBLE_EQ(rows[0].target, 101000);
  EXPECT_DOUBLE_EQ(rows[0].daily, 95000);
  EXPECT_TRUE(std::isnan(rows[1].target));
  EXPECT_EQ(rows[1].phase, 1);
  EXPECT_EQ(rows[1].t, 1u);
  EXPECT_DOUBLE_EQ(rows[1].eq, 101000);
}

}  // namespace
}  // namespace qb
