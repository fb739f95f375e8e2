#include <gtest/gtest.h>

#include "engine/tests/sim_harness.h"

namespace qb {
namespace {
using namespace qb::test;

struct Row {
  const char* name;
  std::function<void(SimConfig&)> cfg;
  std::vector<Ohlc> bars;
  Script script;
  std::function<void(const SimState&)> check;
  std::vector<DayId> days = {};
  // base bars: (open, high, low) per base bar and the count per chart bar
  std::vector<Ohlc> base = {};
  std::vector<uint32_t> base_counts = {};
};

void run_row(const Row& r) {
  SCOPED_TRACE(r.name);
  Series s(r.bars, r.days);
  SimConfig c = units_config(1);
  if (r.cfg) r.cfg(c);
  SimState sim = make_sim(s, c);
  std::vector<double> bo, bh, bl;
  std::vector<uint32_t> first;
  if (!r.base_counts.empty()) {
    for (const Ohlc& b : r.base) {
      bo.push_back(b.o);
      bh.push_back(b.h);
      bl.push_back(b.l);
    }
    uint32_t acc = 0;
    first.push_back(0);
    for (uint32_t k : r.base_counts) first.push_back(acc += k);
    BaseBarsView v{bo.data(), bh.data(), bl.data(), bo.size(), first.data(), first.size()};
    ASSERT_TRUE(attach_base_bars(sim, v).ok());
  }
  step_bars(sim, r.script, 0, r.bars.size());
  r.check(sim);
}

const Ohlc FLAT{100, 101, 99, 100};

TEST(Fills, WorkedExamples) {
  const Row rows[] = {
      {"long market fill pays spread and slippage",
       [](SimConfig& c) { c.spread = 0.5; c.slippage_ticks = 2; c.tick = 0.25; },
       {FLAT, FLAT}, {{1, {market_long()}}},
       [](const SimState& s) {
         ASSERT_EQ(s.entries.size(), 1u);
         EXPECT_EQ(s.entries[0].price, 101.0);
       }},
      {"short market fill at open minus slippage",
       [](SimConfig& c) { c.spread = 0.5; c.slippage_ticks = 2; c.tick = 0.25; },
       {FLAT, FLAT}, {{1, {market_short()}}},
       [](const SimState& s) {
         ASSERT_EQ(s.entries.size(), 1u);
         EXPECT_EQ(s.entries[0].price, 99.5);
         EXPECT_EQ(s.direction, -1);
       }},
      {"stop before target without magnifier", [](SimConfig& c) { c.slippage_ticks = 1; },
       {FLAT, FLAT, {100, 112, 94, 100}}, {{1, {market_long(95, 110)}}},
       [](const SimState& s) {
         ASSERT_EQ(s.trades.size(), 1u);
         EXPECT_DOUBLE_EQ(s.trades[0].exit_price, 95 - 0.01);
         EXPECT_EQ(s.magnified_bars, 0u);
       }},
      {"magnifier shows the target first", [](SimConfig& c) { c.slippage_ticks = 1; },
       {FLAT, FLAT, {100, 112, 94, 100}}, {{1, {market_long(95, 110)}}},
       [](const SimState& s) {
         ASSERT_EQ(s.trades.size(), 1u);
         EXPECT_EQ(s.trades[0].exit_price, 110);
         EXPECT_EQ(s.trades[0].exit_bar, 2u);
         EXPECT_EQ(s.magnified_bars, 1u);
       },
       {}, {FLAT, FLAT, {100, 111, 99, 110}, {110, 111, 93, 94}}, {1, 1, 2}},
      {"magnifier shows the stop first", nullptr,
       {FLAT, FLAT, {100, 112, 94, 100}}, {{1, {market_long(95, 110)}}},
       [](const SimState& s) {
         ASSERT_EQ(s.trades.size(), 1u);
         EXPECT_EQ(s.trades[0].exit_price, 95);
         EXPECT_EQ(s.magnified_bars, 1u);
       },
       {}, {FLAT, FLAT, {100, 101, 94, 95}, {95, 112, 95, 110}}, {1, 1, 2}},
      {"magnifier without base bars tests the chart bar once", nullptr,
       {FLAT, FLAT, {100, 112, 94, 100}}, {{1, {market_long(95, 110)}}},
       [](const SimState& s) {
         ASSERT_EQ(s.trades.size(), 1u);
         EXPECT_EQ(s.trades[0].exit_price, 95);
         EXPECT_EQ(s.magnified_bars, 0u);
       },
       {}, {FLAT, FLAT}, {1, 1, 0}},
      {"gap below the stop fills at the open", [](SimConfig& c) { c.slippage_ticks = 1; },
       {FLAT, FLAT, {93, 94, 92, 93}}, {{1, {market_long(95)}}},
       [](const SimState& s) {
         ASSERT_EQ(s.trades.size(), 1u);
         EXPECT_DOUBLE_EQ(s.trades[0].exit_price, 93 - 0.01);
       }},
      {"stop hit in the bar of a limit fill ignores the gap",
       [](SimConfig& c) { c.slippage_ticks = 1; },
       {FLAT, {93, 99, 90, 93}}, {{1, {intent(A_LONG, O_LIMIT, 98, 95)}}},
       [](const SimState& s) {
         ASSERT_EQ(s.trades.size(), 1u);
         EXPECT_EQ(s.trades[0].entry_price, 93);  // min(98, open 93)
         EXPECT_DOUBLE_EQ(s.trades[0].exit_price, 95 - 0.01);
         EXPECT_EQ(s.trades[0].exit_bar, 1u);
       }},
      {"short stop on the ask side", [](SimConfig& c) { c.spread = 0.5; },
       {FLAT, FLAT, {100, 104.6, 99, 100}}, {{1, {market_short(105)}}},
       [](const SimState& s) {
         ASSERT_EQ(s.trades.size(), 1u);
         EXPECT_EQ(s.trades[0].exit_price, 105);
       }},
      {"short target on the ask side", [](SimConfig& c) { c.spread = 0.5; },
       {FLAT, FLAT, {95, 96, 90.0, 92}, {92, 93, 89.5, 91}}, {{1, {market_short(F64_NAN, 90)}}},
       [](const SimState& s) {
         ASSERT_EQ(s.trades.size(), 1u);
         EXPECT_EQ(s.trades[0].exit_bar, 3u);  // 90 + 0.5 > 90 on bar 2; 89.5 + 0.5 = 90 on bar 3
         EXPECT_EQ(s.trades[0].exit_price, 90);
       }},
      {"risk sizing from the stop distance",
       [](SimConfig& c) { c.sizing = Sizing::Risk; c.size = 1; },
       {FLAT, FLAT}, {{1, {market_long(98)}}},
       [](const SimState& s) {
         ASSERT_EQ(s.entries.size(), 1u);
         EXPECT_EQ(s.quantity, 500 * 100000000ll);
       }},
      {"risk sizing without a stop is refused",
       [](SimConfig& c) { c.sizing = Sizing::Risk; c.size = 1; },
       {FLAT, FLAT}, {{1, {market_long()}}},
       [](const SimState& s) {
         EXPECT_EQ(s.direction, 0);
         EXPECT_EQ(s.rejected.no_stop, 1u);
       }},
      {"margin 1 refuses the second pyramiding entry",
       [](SimConfig& c) { c.sizing = Sizing::Pct; c.size = 100; c.pyramiding = 2; },
       {{100, 100, 100, 100}, {100, 100, 100, 100}, {100, 100, 100, 100}},
       {{1, {market_long()}}, {2, {market_long()}}},
       [](const SimState& s) {
         EXPECT_EQ(s.entries.size(), 1u);
         EXPECT_EQ(s.quantity, 1000 * 100000000ll);
         EXPECT_EQ(s.rejected.margin, 1u);
       }},
      {"margin 0.5 takes both pyramiding entries",
       [](SimConfig& c) { c.sizing = Sizing::Pct; c.size = 100; c.pyramiding = 2; c.margin = 0.5; },
       {{100, 100, 100, 100}, {100, 100, 100, 100}, {100, 100, 100, 100}},
       {{1, {market_long()}}, {2, {market_long()}}},
       [](const SimState& s) {
         EXPECT_EQ(s.entries.size(), 2u);
         EXPECT_EQ(s.rejected.margin, 0u);
       }},
      {"pyramiding 1 refuses a second long, a short reverses", nullptr,
       {FLAT, FLAT, FLAT, {102, 103, 101, 102}},
       {{1, {market_long()}}, {2, {market_long()}}, {3, {market_short()}}},
       [](const SimState& s) {
         EXPECT_EQ(s.rejected.pyramiding, 1u);
         ASSERT_EQ(s.trades.size(), 1u);
         EXPECT_EQ(s.trades[0].exit_price, 102);
         EXPECT_EQ(s.direction, -1);
         EXPECT_EQ(s.entries[0].price, 102);
       }},
      {"quantity below the step is refused",
       [](SimConfig& c) { c.size = 0.6; c.qty_step = 1; },
       {FLAT, FLAT}, {{1, {market_long()}}},
       [](const SimState& s) {
         EXPECT_EQ(s.direction, 0);
         EXPECT_EQ(s.rejected.size, 1u);
       }},
      {"partial targets and the full target in one bar", [](SimConfig& c) { c.size = 2; },
       {FLAT, FLAT, {100, 111, 99, 110}},
       {{1, {market_long(F64_NAN, 120), intent(A_TP_PART, 0, 105, 50), intent(A_TP_PART, 0, 110, 50)}}},
       [](const SimState& s) {
         ASSERT_EQ(s.trades.size(), 2u);
         EXPECT_EQ(s.trades[0].exit_price, 105);
         EXPECT_EQ(s.trades[1].exit_price, 110);
         EXPECT_EQ(s.direction, 0);
         EXPECT_EQ(s.part_count, 0u);
       }},
      {"partial targets are not reached by a missing high", [](SimConfig& c) { c.size = 2; },
       {FLAT, FLAT, {100, F64_NAN, 99, 100}},
       {{1, {market_long(F64_NAN, 120), intent(A_TP_PART, 0, 105, 50), intent(A_TP_PART, 0, 110, 50)}}},
       [](const SimState& s) {
         EXPECT_TRUE(s.trades.empty());
         EXPECT_EQ(s.part_count, 2u);
       }},
      {"short partial targets are not reached by a missing low", [](SimConfig& c) { c.size = 2; },
       {FLAT, FLAT, {100, 101, F64_NAN, 100}},
       {{1, {market_short(F64_NAN, 80), intent(A_TP_PART, 0, 95, 50)}}},
       [](const SimState& s) {
         EXPECT_TRUE(s.trades.empty());
         EXPECT_EQ(s.part_count, 1u);
       }},
      {"market orders at a missing open are refused, not filled at NaN", nullptr,
       {FLAT, FLAT, {F64_NAN, 101, 99, 100}, FLAT},
       {{1, {market_long()}}, {2, {market_short()}}},
       [](const SimState& s) {
         EXPECT_TRUE(s.trades.empty());
         EXPECT_EQ(s.direction, 1);
         EXPECT_EQ(s.entries[0].price, 100);
         EXPECT_EQ(s.rejected.invalid, 1u);
         EXPECT_EQ(s.realised, 0);
       }},
      {"market exit at a missing open keeps the position", nullptr,
       {FLAT, FLAT, {F64_NAN, 101, 99, 100}, FLAT},
       {{1, {market_long()}}, {2, {intent(A_FLAT)}}},
       [](const SimState& s) {
         EXPECT_TRUE(s.trades.empty());
         EXPECT_EQ(s.direction, 1);
         EXPECT_EQ(s.rejected.invalid, 1u);
       }},
      {"one partial target of two", [](SimConfig& c) { c.size = 2; },
       {FLAT, FLAT, {100, 106, 99, 105}},
       {{1, {market_long(F64_NAN, 120), intent(A_TP_PART, 0, 105, 50), intent(A_TP_PART, 0, 110, 50)}}},
       [](const SimState& s) {
         ASSERT_EQ(s.trades.size(), 1u);
         EXPECT_EQ(s.trades[0].quantity, 1);
         EXPECT_EQ(s.quantity, 100000000);
         ASSERT_EQ(s.part_count, 1u);
         EXPECT_EQ(s.parts[0].price, 110);
         EXPECT_EQ(s.target, 120);
       }},
      {"short partial targets nearest first", [](SimConfig& c) { c.size = 4; c.spread = 0.5; },
       {FLAT, FLAT, {99, 99.5, 93.5, 94}},
       {{1, {market_short(F64_NAN, 90), intent(A_TP_PART, 0, 95, 25), intent(A_TP_PART, 0, 97, 25),
             intent(A_TP_PART, 0, 92, 25)}}},
       [](const SimState& s) {
         ASSERT_EQ(s.trades.size(), 2u);
         EXPECT_EQ(s.trades[0].exit_price, 97);  // the nearest level of a short is the highest
         EXPECT_EQ(s.trades[1].exit_price, 95);
         EXPECT_EQ(s.quantity, 2 * 100000000ll);
         ASSERT_EQ(s.part_count, 1u);
         EXPECT_EQ(s.parts[0].price, 92);
       }},
      {"percentage and unit commission, excursions",
       [](SimConfig& c) { c.commission = Commission::Pct; c.commission_value = 0.1; c.size = 10; },
       {FLAT, FLAT, {100, 104, 97, 103}, {102, 102, 102, 102}},
       {{1, {market_long()}}, {3, {intent(A_FLAT)}}},
       [](const SimState& s) {
         ASSERT_EQ(s.trades.size(), 1u);
         const Trade& t = s.trades[0];
         EXPECT_DOUBLE_EQ(t.commission, 100 * 10 * 0.001 + 102 * 10 * 0.001);
         EXPECT_DOUBLE_EQ(t.pnl, 20 - t.commission);
         EXPECT_EQ(t.mae, -30);
         EXPECT_EQ(t.mfe, 40);
         EXPECT_DOUBLE_EQ(s.realised, t.pnl);
       }},
      {"unit commission per unit of quantity",
       [](SimConfig& c) { c.commission = Commission::Unit; c.commission_value = 0.5; c.size = 3; },
       {FLAT, FLAT, FLAT}, {{1, {market_long()}}},
       [](const SimState& s) {
         ASSERT_EQ(s.entries.size(), 1u);
         EXPECT_EQ(s.entries[0].commission, 1.5);
         EXPECT_EQ(s.realised, -1.5);
       }},
      {"flat with 50 percent closes half at the next open", [](SimConfig& c) { c.size = 2; },
       {FLAT, FLAT, {101, 101, 101, 101}}, {{1, {market_long()}}, {2, {intent(A_FLAT, 0, 50.0)}}},
       [](const SimState& s) {
         ASSERT_EQ(s.trades.size(), 1u);
         EXPECT_EQ(s.trades[0].quantity, 1);
         EXPECT_EQ(s.trades[0].exit_price, 101);
         EXPECT_EQ(s.quantity, 100000000);
       }},
      {"partial close that rounds to nothing",
       [](SimConfig& c) { c.qty_step = 1; c.pyramiding = 3; },
       {FLAT, FLAT, FLAT, FLAT, FLAT},
       {{1, {market_long()}}, {2, {market_long()}}, {3, {market_long()}}, {4, {intent(A_FLAT, 0, 30.0)}}},
       [](const SimState& s) {
         EXPECT_EQ(s.rejected.size, 1u);
         EXPECT_EQ(s.entries.size(), 3u);
         EXPECT_TRUE(s.trades.empty());
       }},
      {"partial close from the oldest entry",
       [](SimConfig& c) { c.qty_step = 1; c.pyramiding = 2; c.size = 5; },
       {FLAT, FLAT, {101, 102, 100, 101}, {102, 103, 101, 102}},
       {{1, {market_long()}}, {2, {market_long()}}, {3, {intent(A_FLAT, 0, 30.0)}}},
       [](const SimState& s) {
         ASSERT_EQ(s.trades.size(), 1u);
         EXPECT_EQ(s.trades[0].quantity, 3);
         EXPECT_EQ(s.trades[0].entry_price, 100);
         ASSERT_EQ(s.entries.size(), 2u);
         EXPECT_EQ(s.entries[0].quantity, 2 * 100000000ll);
         EXPECT_EQ(s.quantity, 7 * 100000000ll);
       }},
      {"per-order commission shared by three entries",
       [](SimConfig& c) { c.commission = Commission::PerOrder; c.commission_value = 5; c.pyramiding = 3; },
       {FLAT, FLAT, FLAT, FLAT, FLAT},
       {{1, {market_long()}}, {2, {market_long()}}, {3, {market_long()}}, {4, {intent(A_FLAT)}}},
       [](const SimState& s) {
         ASSERT_EQ(s.trades.size(), 3u);
         double total = 0;
         for (const Trade& t : s.trades) {
           EXPECT_DOUBLE_EQ(t.commission, 5 + 5.0 / 3);
           EXPECT_DOUBLE_EQ(t.pnl, -(5 + 5.0 / 3));
           total += t.commission;
         }
         EXPECT_DOUBLE_EQ(total, 20);
         EXPECT_DOUBLE_EQ(s.realised, -20);
       }},
      {"fill-or-kill limit lasts one bar", nullptr,
       {FLAT, FLAT, FLAT, {95, 96, 90, 95}},
       {{1, {intent(A_LONG, O_LIMIT, 97, F64_NAN, F64_NAN, TIF_FOK)}}},
       [](const SimState& s) {
         EXPECT_TRUE(s.pending.empty());
         EXPECT_EQ(s.direction, 0);
       }},
      {"day limit expires on the next trading day", nullptr,
       {FLAT, FLAT, FLAT, {95, 96, 90, 95}},
       {{1, {intent(A_LONG, O_LIMIT, 97, F64_NAN, F64_NAN, TIF_DAY)}}},
       [](const SimState& s) {
         EXPECT_TRUE(s.pending.empty());
         EXPECT_EQ(s.direction, 0);
       },
       {10, 10, 10, 11}},
      {"day limit fills within its day", nullptr,
       {FLAT, FLAT, FLAT, {95, 96, 90, 95}},
       {{1, {intent(A_LONG, O_LIMIT, 97, F64_NAN, F64_NAN, TIF_DAY)}}},
       [](const SimState& s) {
         EXPECT_EQ(s.direction, 1);
         EXPECT_EQ(s.entries[0].price, 95);
       },
       {10, 10, 10, 10}},
      {"good-till-date limit fills at its expiry time", nullptr,
       {FLAT, FLAT, FLAT, {95, 96, 90, 95}},
       {{1, {intent(A_LONG, O_LIMIT, 97, F64_NAN, F64_NAN, TIF_GTD, T0 + 3 * HOUR)}}},
       [](const SimState& s) { EXPECT_EQ(s.direction, 1); }},
      {"good-till-date limit expires after its time", nullptr,
       {FLAT, FLAT, FLAT, {95, 96, 90, 95}},
       {{1, {intent(A_LONG, O_LIMIT, 97, F64_NAN, F64_NAN, TIF_GTD, T0 + 3 * HOUR - 1)}}},
       [](const SimState& s) {
         EXPECT_EQ(s.direction, 0);
         EXPECT_TRUE(s.pending.empty());
       }},
      {"waiting long stop above the high stays", [](SimConfig& c) { c.spread = 0.5; },
       {FLAT, FLAT, FLAT}, {{1, {intent(A_LONG, O_STOP, 101.6)}}},
       [](const SimState& s) {
         EXPECT_EQ(s.pending.size(), 1u);
         EXPECT_EQ(s.direction, 0);
       }},
      {"waiting long stop at the high plus spread fills",
       [](SimConfig& c) { c.spread = 0.5; c.slippage_ticks = 10; },
       {FLAT, FLAT, FLAT}, {{1, {intent(A_LONG, O_STOP, 101.5)}}},
       [](const SimState& s) {
         EXPECT_TRUE(s.pending.empty());
         ASSERT_EQ(s.entries.size(), 1u);
         EXPECT_DOUBLE_EQ(s.entries[0].price, 101.5 + 0.1);
       }},
      {"stop request moves the stop of a market entry in the same bar", nullptr,
       {FLAT, FLAT, FLAT}, {{1, {market_long(95), intent(A_SET_STOP, 0, 97)}}},
       [](const SimState& s) {
         EXPECT_EQ(s.stop, 97);
         EXPECT_EQ(s.direction, 1);
       }},
      {"stop request with a limit entry is discarded while flat", nullptr,
       {FLAT, FLAT, FLAT, {98, 99, 96.5, 98}},
       {{1, {intent(A_LONG, O_LIMIT, 98.5, 95), intent(A_SET_STOP, 0, 97)}}},
       [](const SimState& s) {
         ASSERT_EQ(s.direction, 1);
         EXPECT_EQ(s.entries[0].bar, 3u);
         EXPECT_EQ(s.stop, 95);
       }},
      {"trailing for the position given while flat is discarded", nullptr,
       {FLAT, FLAT, FLAT, {100, 110, 99, 100}},
       {{1, {intent(A_TRAIL, 0, 2.0, 0)}}, {2, {market_long()}}},
       [](const SimState& s) {
         EXPECT_TRUE(std::isnan(s.trail_distance));
         EXPECT_TRUE(std::isnan(s.stop));
       }},
      {"position changes hold entry and exit only", nullptr,
       std::vector<Ohlc>(12, FLAT), {{5, {market_long()}}, {9, {intent(A_FLAT)}}},
       [](const SimState& s) {
         ASSERT_EQ(s.position_changes.size(), 2u);
         EXPECT_EQ(s.position_changes[0].bar, 5u);
         EXPECT_EQ(s.position_changes[0].position, 1);
         EXPECT_EQ(s.position_changes[1].bar, 9u);
         EXPECT_EQ(s.position_changes[1].position, 0);
       }},
      {"level row shows the levels at the order phase's exit check",
       [](SimConfig& c) { c.pyramiding = 2; },
       {FLAT, FLAT, FLAT, {100, 101, 97, 100}},
       {{1, {market_long(90, 120)}}, {3, {intent(A_LONG, O_LIMIT, 98, 80, 130)}}},
       [](const SimState& s) {
         ASSERT_EQ(s.entries.size(), 2u);
         EXPECT_EQ(s.stop, 80);
         ASSERT_FALSE(s.level_changes.empty());
         const LevelRow& last = s.level_changes.back();
         EXPECT_EQ(last.bar, 1u);  // bar 3 showed the same levels as bar 1: no new row
         EXPECT_EQ(last.levels[0], 90);
         EXPECT_EQ(last.levels[1], 120);
       }},
  };
  for (const Row& r : rows) run_row(r);
}

TEST(Fills, BaseBarsMustFit) {
  Series s({FLAT, FLAT});
  SimState sim = make_sim(s, units_config());
  std::vector<double> p{1, 2, 3};
  std::vector<uint32_t> short_first{0, 1};
  std::vector<uint32_t> falling{0, 2, 1};
  std::vector<uint32_t> beyond{0, 1, 4};
  std::vector<uint32_t> good{0, 1, 3};
  for (auto* f : {&short_first, &falling, &beyond}) {
    BaseBarsView v{p.data(), p.data(), p.data(), 3, f->data(), f->size()};
    Status st = attach_base_bars(sim, v);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Basis-Bars passen nicht zu den Chart-Bars");
  }
  BaseBarsView v{p.data(), p.data(), p.data(), 3, good.data(), good.size()};
  EXPECT_TRUE(attach_base_bars(sim, v).ok());
}

}  // namespace
}  // namespace qb

namespace qb {
namespace {
using namespace qb::test;

TEST(Fills, HugePyramidDoesNotOverflowTheQuantity) {
  Series s(std::vector<Ohlc>(60, {1, 1, 1, 1}));
  SimConfig c = units_config(1e9);  // 1e17 in 1e-8 units, the largest accepted entry
  c.margin = 1e-12;
  c.pyramiding = 100;
  SimState sim = make_sim(s, c);
  Script script;
  for (size_t b = 1; b < 60; ++b) script[b] = {market_long()};
  step_bars(sim, script, 0, 60);
  EXPECT_EQ(sim.entries.size(), 46u);
  EXPECT_EQ(sim.rejected.size, 13u);
  EXPECT_LE(sim.quantity, int64_t{1} << 62);
}

}  // namespace
}  // namespace qb

namespace qb {
namespace {
using namespace qb::test;

TEST(Fills, BarsAppendedAfterTheBaseBarsAreNotMagnified) {
  Series s({{100, 100, 100, 100}, {100, 100, 100, 100}});
  SimState sim = make_sim(s, units_config());
  std::vector<double> p{100, 100};
  std::vector<uint32_t> first{0, 1, 2};
  ASSERT_TRUE(attach_base_bars(sim, BaseBarsView{p.data(), p.data(), p.data(), 2, first.data(), 3}).ok());
  Order o = market_long(95, 110);
  ASSERT_TRUE(sim_step(sim, nullptr));
  apply_intents(sim, &o, 1);
  ASSERT_TRUE(sim_step(sim, nullptr));
  push_bar(s.bars, T0 + 2 * HOUR, 100, 112, 94, 100, 1);
  s.day.push_back(s.day.back());
  ASSERT_TRUE(rebind_sim_bars(sim, bar_view(s.bars, std::span<const DayId>(s.day))).ok());
  ASSERT_TRUE(sim_step(sim, nullptr));
  ASSERT_EQ(sim.trades.size(), 1u);
  EXPECT_EQ(sim.trades[0].exit_price, 95);  // stop first, as without base bars
  EXPECT_EQ(sim.magnified_bars, 0u);
}

}  // namespace
}  // namespace qb
