#include <gtest/gtest.h>

#include "engine/tests/sim_harness.h"

namespace qb {
namespace {
using namespace qb::test;

std::vector<Ohlc> flat_rows(size_t n, double price = 100) {
  return std::vector<Ohlc>(n, Ohlc{price, price + 1, price - 1, price});
}

TEST(NewSim, SetUpChecks) {
  Bars empty;
  std::vector<DayId> one_day{1};
  auto r = new_sim_state(empty, one_day, SimConfig{}, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Tag-IDs passen nicht zu den Bars");
  auto r2 = new_sim_state(empty, std::vector<DayId>{}, SimConfig{}, true);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error(), "keine Bars");
  SimConfig bad;
  bad.margin = 0;
  Series s(flat_rows(3));
  auto r3 = new_sim_state(s.bars, s.day, bad, true);
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.error(), "Properties: Margin > 0");
}

TEST(NewSim, DerivedValues) {
  struct Row {
    double qty_step;
    uint32_t pyramiding;
    size_t bars;
    int64_t step;
    size_t entry_room;
    int64_t boundary;
  } rows[] = {
      {1e-8, 1, 11, 1, 1, 0},
      {0.001, 5000, 12, 100000, 1024, 1},
      {1, 3, 24, 100000000, 3, 2},
  };
  for (const Row& r : rows) {
    Series s(flat_rows(r.bars));
    SimConfig c;
    c.qty_step = r.qty_step;
    c.pyramiding = r.pyramiding;
    c.slippage_ticks = 2;
    c.tick = 0.25;
    SimState sim = make_sim(s, c);
    EXPECT_EQ(sim.step_units, r.step);
    EXPECT_EQ(sim.entries.capacity(), r.entry_room);
    EXPECT_EQ(sim.config.pyramiding, r.pyramiding);
    EXPECT_EQ(sim.next_boundary, r.boundary);
    EXPECT_EQ(sim.slippage, 0.5);
    EXPECT_FALSE(sim.abort_enabled);
    EXPECT_TRUE(std::isnan(sim.stop));
    EXPECT_EQ(sim.level_snapshot.bar, NO_BAR);
  }
}

// Each row: configuration change, bars, batches applied before the given bars, bars to step, check.
struct Row {
  const char* name;
  std::function<void(SimConfig&)> cfg;
  std::vector<std::pair<size_t, std::vector<Order>>> batches;  // applied before bar k; k may repeat
  size_t steps;
  std::function<void(const SimState&)> check;
};

void run_row(const Row& r) {
  Series s(flat_rows(8));
  SimConfig c = units_config(1);
  if (r.cfg) r.cfg(c);
  SimState sim = make_sim(s, c);
  size_t next = 0;
  for (size_t c0 = 0; c0 <= r.steps; ++c0) {
    while (next < r.batches.size() && r.batches[next].first == c0) {
      apply_intents(sim, r.batches[next].second.data(), r.batches[next].second.size());
      ++next;
    }
    if (c0 < r.steps) sim_step(sim, nullptr);
  }
  SCOPED_TRACE(r.name);
  r.check(sim);
}

TEST(ApplyIntents, Cases) {
  const Order trail2 = intent(A_TRAIL, 0, 2.0, 0);
  const Order tp105 = intent(A_TP_PART, 0, 105, 50);
  const Order tp110 = intent(A_TP_PART, 0, 110, 50);
  const Row rows[] = {
      {"entry carries trailing and two partial targets", nullptr,
       {{0, {market_long(), trail2, tp105, tp110}}}, 0,
       [](const SimState& s) {
         ASSERT_EQ(s.market_queue.size(), 1u);
         const Attachments& a = s.market_queue[0].attachments;
         EXPECT_TRUE(a.trail_set);
         EXPECT_EQ(a.trail_distance, 2.0);
         EXPECT_EQ(a.part_count, 2u);
         EXPECT_EQ(a.parts[1].price, 110);
         EXPECT_FALSE(s.attachments_changed);
         EXPECT_EQ(s.intents_counted, 3u);  // the trailing instruction is not counted
       }},
      {"cancel between entry and trail attaches to the position", nullptr,
       {{0, {market_long(), intent(A_CANCEL), trail2, tp105, tp110}}}, 0,
       [](const SimState& s) {
         ASSERT_EQ(s.market_queue.size(), 1u);
         EXPECT_FALSE(s.market_queue[0].attachments.trail_set);
         EXPECT_TRUE(s.attachments_changed);
         EXPECT_TRUE(s.parts_replaced);
         EXPECT_EQ(s.pending_attachments.trail_distance, 2.0);
         EXPECT_EQ(s.pending_attachments.part_count, 2u);
       }},
      {"cancel removes only older waiting orders",
       nullptr,
       {{0, {intent(A_LONG, O_LIMIT, 50)}}, {1, {intent(A_LONG, O_LIMIT, 99), intent(A_CANCEL)}}}, 1,
       [](const SimState& s) {
         ASSERT_EQ(s.pending.size(), 1u);
         EXPECT_EQ(s.pending[0].price, 99);
       }},
      {"short market under long-only closes the long position",
       [](SimConfig& c) { c.direction = Direction::Long; },
       {{0, {market_long()}}, {1, {market_short()}}}, 2,
       [](const SimState& s) {
         EXPECT_EQ(s.rejected.direction, 1u);
         EXPECT_EQ(s.direction, 0);
         EXPECT_EQ(s.trades.size(), 1u);
         EXPECT_EQ(s.trades[0].exit_bar, 1u);
       }},
      {"short market under long-only while flat does nothing",
       [](SimConfig& c) { c.direction = Direction::Long; }, {{0, {market_short()}}}, 1,
       [](const SimState& s) {
         EXPECT_EQ(s.rejected.direction, 1u);
         EXPECT_EQ(s.direction, 0);
         EXPECT_TRUE(s.trades.empty());
       }},
      {"short limit under long-only drops its partial target silently",
       [](SimConfig& c) { c.direction = Direction::Long; },
       {{0, {intent(A_SHORT, O_LIMIT, 101), tp105}}}, 0,
       [](const SimState& s) {
         EXPECT_EQ(s.rejected.direction, 1u);
         EXPECT_TRUE(s.market_queue.empty());
         EXPECT_TRUE(s.pending.empty());
         EXPECT_EQ(s.rejected.invalid + s.rejected.full, 0u);
         EXPECT_FALSE(s.attachments_changed);
       }},
      {"flat with price 0 or -5 is invalid, 50 is queued", nullptr,
       {{0, {intent(A_FLAT, 0, 0.0), intent(A_FLAT, 0, -5.0), intent(A_FLAT, 0, 50.0)}}}, 0,
       [](const SimState& s) {
         EXPECT_EQ(s.rejected.invalid, 2u);
         ASSERT_EQ(s.market_queue.size(), 1u);
         EXPECT_TRUE(s.market_queue[0].exit);
         EXPECT_EQ(s.market_queue[0].price, 50);
         EXPECT_EQ(s.intents_counted, 3u);
       }},
      {"trail with NaN distance is valid, with 0 invalid", nullptr,
       {{0, {intent(A_TRAIL, 0, F64_NAN, F64_NAN), intent(A_TRAIL, 0, 0.0, 0)}}}, 0,
       [](const SimState& s) {
         EXPECT_EQ(s.rejected.invalid, 1u);
         EXPECT_TRUE(s.attachments_changed);
         EXPECT_TRUE(s.pending_attachments.trail_set);
         EXPECT_EQ(s.intents_counted, 0u);
       }},
      {"partial target with percent 0 or NaN is invalid", nullptr,
       {{0, {intent(A_TP_PART, 0, 105, 0.0), intent(A_TP_PART, 0, 105, F64_NAN)}}}, 0,
       [](const SimState& s) {
         EXPECT_EQ(s.rejected.invalid, 2u);
         EXPECT_FALSE(s.attachments_changed);
       }},
      {"action 11 is counted and invalid", nullptr, {{0, {intent(11)}}}, 0,
       [](const SimState& s) {
         EXPECT_EQ(s.intents_counted, 1u);
         EXPECT_EQ(s.rejected.invalid, 1u);
       }},
      {"limit without a finite price and unknown order type are invalid", nullptr,
       {{0, {intent(A_LONG, O_LIMIT, F64_NAN), intent(A_SHORT, 7, 100), tp105}}}, 0,
       [](const SimState& s) {
         EXPECT_EQ(s.rejected.invalid, 2u);
         EXPECT_TRUE(s.pending.empty());
         EXPECT_FALSE(s.attachments_changed);
       }},
      {"sixth partial target is refused", nullptr,
       {{0, {market_long(), tp105, tp105, tp105, tp105, tp105, tp105}}}, 0,
       [](const SimState& s) {
         EXPECT_EQ(s.market_queue[0].attachments.part_count, 5u);
         EXPECT_EQ(s.rejected.full, 1u);
       }},
      {"trading start drops intents without counting",
       [](SimConfig& c) { c.trade_from = T0 + 5 * HOUR; },
       {{2, {market_long(), intent(11), intent(A_FLAT, 0, 0.0)}}}, 3,
       [](const SimState& s) {
         EXPECT_EQ(s.intents_counted, 0u);
         EXPECT_EQ(s.rejected.invalid, 0u);
         EXPECT_EQ(s.direction, 0);
       }},
  };
  for (const Row& r : rows) run_row(r);
}

TEST(ApplyIntents, WaitingListHoldsSixtyFour) {
  Series s(flat_rows(3));
  SimState sim = make_sim(s, units_config());
  std::vector<Order> batch(16, intent(A_LONG, O_LIMIT, 1.0));
  for (int i = 0; i < 4; ++i) apply_intents(sim, batch.data(), batch.size());
  EXPECT_EQ(sim.pending.size(), 64u);
  EXPECT_EQ(sim.rejected.full, 0u);
  apply_intents(sim, batch.data(), 1);
  EXPECT_EQ(sim.pending.size(), 64u);
  EXPECT_EQ(sim.rejected.full, 1u);
}

}  // namespace
}  // namespace qb
