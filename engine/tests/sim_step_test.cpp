#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <string>
#include <thread>

#include "engine/sim_repeat.h"
#include "engine/tests/sim_harness.h"

namespace qb {
namespace {
using namespace qb::test;

const Ohlc FLAT{100, 100, 100, 100};

struct Row {
  const char* name;
  std::function<void(SimConfig&)> cfg;
  std::vector<Ohlc> bars;
  Script script;
  std::function<void(const SimState&)> check;
};

void run_row(const Row& r) {
  SCOPED_TRACE(r.name);
  Series s(r.bars);
  SimConfig c = units_config(1);
  if (r.cfg) r.cfg(c);
  SimState sim = make_sim(s, c);
  step_bars(sim, r.script, 0, r.bars.size());
  r.check(sim);
}

TEST(EndOfBar, TrailingAndAborts) {
  const Row rows[] = {
      {"trailing long follows the high and never moves back", nullptr,
       {FLAT, FLAT, {100, 104, 99, 103}, {103, 103, 102.5, 103}},
       {{1, {market_long(), intent(A_TRAIL, 0, 2.0, 0)}}},
       [](const SimState& s) {
         EXPECT_EQ(s.stop, 102);
         EXPECT_EQ(s.direction, 1);
       }},
      {"trailing with activation waits for the profit", nullptr,
       {FLAT, FLAT, {100, 104.9, 99.5, 104}, {104, 106, 103, 105}},
       {{1, {market_long(), intent(A_TRAIL, 0, 2.0, 5.0)}}},
       [](const SimState& s) { EXPECT_EQ(s.stop, 104); }},
      {"trailing with activation not yet reached", nullptr,
       {FLAT, FLAT, {100, 104.9, 99.5, 104}},
       {{1, {market_long(), intent(A_TRAIL, 0, 2.0, 5.0)}}},
       [](const SimState& s) { EXPECT_TRUE(std::isnan(s.stop)); }},
      {"trailing short on the ask side", [](SimConfig& c) { c.spread = 0.5; },
       {FLAT, FLAT, {100, 100, 95, 96}},
       {{1, {market_short(), intent(A_TRAIL, 0, 2.0, 0)}}},
       [](const SimState& s) { EXPECT_EQ(s.stop, 97.5); }},
      {"trailing switched off keeps the trailed stop", nullptr,
       {FLAT, FLAT, {100, 104, 99, 103}, {103, 103, 102.5, 103}, {103, 110, 103, 109}},
       {{1, {market_long(), intent(A_TRAIL, 0, 2.0, 0)}}, {4, {intent(A_TRAIL, 0, F64_NAN, F64_NAN)}}},
       [](const SimState& s) {
         EXPECT_EQ(s.stop, 102);
         EXPECT_TRUE(std::isnan(s.trail_distance));
       }},
      {"losing streak limit aborts on the fourth loss",
       [](SimConfig& c) { c.max_losing_streak = 3; },
       {{100, 100, 99, 99}, {99, 99, 98, 98}, {98, 98, 97, 97}, {97, 97, 96, 96}, {96, 96, 95, 95},
        {95, 95, 94, 94}, {94, 94, 93, 93}, {93, 93, 92, 92}},
       {{1, {market_long()}}, {2, {intent(A_FLAT), market_long()}}, {3, {intent(A_FLAT), market_long()}},
        {4, {intent(A_FLAT), market_long()}}, {5, {intent(A_FLAT), market_long()}},
        {6, {intent(A_FLAT), market_long()}}},
       [](const SimState& s) {
         ASSERT_TRUE(s.aborted_at.has_value());
         EXPECT_EQ(*s.aborted_at, 5u);
         EXPECT_EQ(s.current, 6u);
         EXPECT_EQ(s.trades.size(), 4u);
         EXPECT_EQ(s.direction, 1);  // the last entry stays open
       }},
      {"drawdown limit aborts on an intrabar drawdown",
       [](SimConfig& c) { c.max_dd_pct = 10; c.size = 1000; },
       {FLAT, FLAT, {100, 101, 89.5, 101}, FLAT},
       {{1, {market_long()}}},
       [](const SimState& s) {
         ASSERT_TRUE(s.aborted_at.has_value());
         EXPECT_EQ(*s.aborted_at, 2u);
         EXPECT_EQ(s.current, 3u);
       }},
  };
  for (const Row& r : rows) run_row(r);
}

TEST(EndOfBar, AbortedSimStepsNoFurther) {
  Series s(std::vector<Ohlc>(4, {100, 101, 50, 100}));
  SimConfig c = units_config(1000);
  c.max_dd_pct = 1;
  SimState sim = make_sim(s, c);
  Order o = market_long();
  apply_intents(sim, &o, 1);
  EXPECT_TRUE(sim_step(sim, nullptr));
  EXPECT_TRUE(sim.aborted_at.has_value());
  EXPECT_FALSE(sim_step(sim, nullptr));
  EXPECT_EQ(sim.current, 1u);
  SimResult r = finish_sim(std::move(sim));
  EXPECT_EQ(r.bars, 1u);
  EXPECT_EQ(r.metrics[27], 1);  // the position stays open
  EXPECT_EQ(r.metrics[4], 0);   // valued at the close of bar 0: 100
}

TEST(EndOfBar, Segments) {
  {
    Series s(std::vector<Ohlc>(24, FLAT));
    SimState sim = make_sim(s, units_config());
    for (size_t c = 0; c < 24; ++c) {
      sim_step(sim, nullptr);
      for (size_t k = 0; k < 12; ++k)
        EXPECT_EQ(std::isnan(sim.segments[k]), c < 2 * k + 1) << "bar " << c << " segment " << k;
    }
    EXPECT_EQ(sim.next_boundary, -1);
  }
  {
    std::vector<Ohlc> rows{{100, 100, 100, 100}, {100, 102, 100, 102}, {102, 103, 102, 103},
                           {103, 103, 101, 101}, {101, 104, 101, 104}};
    Series s(rows);
    SimState sim = make_sim(s, units_config(10));
    Order o = market_long();
    apply_intents(sim, &o, 1);
    sim_step(sim, nullptr);
    for (size_t k = 0; k < 12; ++k) EXPECT_EQ(std::isnan(sim.segments[k]), k > 3) << k;
    EXPECT_EQ(sim.segments[1], 0);
    for (size_t c = 1; c < 5; ++c) sim_step(sim, nullptr);
    double sum = 0;
    for (double v : sim.segments) {
      EXPECT_FALSE(std::isnan(v));
      sum += v;
    }
    EXPECT_EQ(sum, 40);  // 10 units from 100 to 104
  }
}

TEST(EndOfBar, Frame) {
  Series s({{100, 101, 99, 100}, {100, 102, 99, 101}, {101, 103, 100, 102}}, {7, 7, 8});
  SimState sim = make_sim(s, units_config(2));
  Script script{{1, {market_long()}}};
  std::vector<std::vector<double>> frames;
  step_bars(sim, script, 0, 3, &frames);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(std::bit_cast<int64_t>(frames[1][F_TS]), T0 + HOUR);
  EXPECT_EQ(frames[0][F_FLAGS], 1);
  EXPECT_EQ(frames[1][F_FLAGS], 0);
  EXPECT_EQ(frames[2][F_FLAGS], 1);
  EXPECT_EQ(frames[0][F_POS], 0);
  EXPECT_TRUE(std::isnan(frames[0][F_AVG]));
  EXPECT_EQ(frames[1][F_POS], 2);
  EXPECT_EQ(frames[1][F_AVG], 100);
  EXPECT_EQ(frames[1][F_EQ], 100002);
  EXPECT_EQ(frames[2][F_EQ], 100004);
  EXPECT_EQ(frames[2][F_DAY], 8);
  EXPECT_EQ(frames[2][F_ENTRY_BAR], 1);
  EXPECT_EQ(frames[2][F_V], 1);
  SimResult r = finish_sim(std::move(sim));
  ASSERT_EQ(r.day_records.size(), 2u);
  EXPECT_EQ(r.day_records[0].day, 7u);
  EXPECT_EQ(r.day_records[0].close_equity, 100002);
  EXPECT_EQ(r.day_records[0].high_equity, 100004);
  EXPECT_TRUE(r.day_records[0].traded);
  EXPECT_TRUE(r.day_records[0].in_position);
  EXPECT_EQ(r.day_records[1].start_equity, 100002);
  EXPECT_EQ(r.day_records[1].max_quantity, 2);
  EXPECT_EQ(r.equity.size(), 3u);
}

TEST(EndOfBar, FillOnFirstBarOfDayCountsTowardTheDayBefore) {
  Series s(std::vector<Ohlc>(4, FLAT), {5, 5, 6, 6});
  SimState sim = make_sim(s, units_config());
  Script script{{0, {market_long()}}, {2, {intent(A_FLAT), market_short()}}};
  step_bars(sim, script, 0, 4);
  EXPECT_EQ(sim.metrics.max_day_entry_fills, 1u);  // day 5 got bar 2's fills
  EXPECT_EQ(sim.metrics.trading_days, 1u);
  EXPECT_EQ(sim.metrics.day_entry_fills, 0u);
  SimResult r = finish_sim(std::move(sim));
  EXPECT_EQ(r.metrics[43], 1);
  EXPECT_EQ(r.metrics[39], 1);  // bar 0's fill counted toward no day
}

// Run-level metric cases.
struct RunRow {
  const char* name;
  std::vector<Ohlc> bars;
  std::vector<DayId> days;
  Script script;
  double units;
  std::function<void(const SimResult&)> check;
};

TEST(FinishSim, Cases) {
  const double inf = std::numeric_limits<double>::infinity();
  const RunRow rows[] = {
      {"no trades", std::vector<Ohlc>(5, FLAT), {}, {}, 1,
       [](const SimResult& r) {
         EXPECT_EQ(r.metrics[0], 0);
         for (int i : {5, 31, 32, 33, 36, 45, 55, 56, 57, 25})
           EXPECT_EQ(std::bit_cast<uint64_t>(r.metrics[i]), 0x7FF8000000000000ull) << i;
         EXPECT_EQ(r.metrics[59], 0);
         EXPECT_EQ(r.metrics[60], 0);
         EXPECT_EQ(r.metrics[51], 0);
       }},
      {"only winning trades", {FLAT, FLAT, {101, 101, 101, 101}, {101, 101, 101, 101}}, {},
       {{1, {market_long()}}, {2, {intent(A_FLAT)}}}, 1,
       [&](const SimResult& r) {
         EXPECT_EQ(r.metrics[5], inf);
         EXPECT_TRUE(std::isnan(r.metrics[35]));
         EXPECT_TRUE(std::isnan(r.metrics[37]));
         EXPECT_TRUE(std::isnan(r.metrics[38]));
         EXPECT_EQ(r.metrics[26], 1);
         EXPECT_EQ(r.metrics[31], 100);
       }},
      {"one bar", {FLAT}, {}, {}, 1,
       [](const SimResult& r) {
         EXPECT_TRUE(std::isnan(r.metrics[6]));
         EXPECT_TRUE(std::isnan(r.metrics[23]));
         EXPECT_TRUE(std::isnan(r.metrics[58]));
         EXPECT_EQ(r.bars, 1u);
       }},
      {"Sharpe and Sortino over three months",
       {{100, 102, 100, 102}, {102, 102, 100.98, 100.98}, {100.98, 101.9898, 100.98, 101.9898}},
       {19723, 19754, 19783},  // 2024-01-01, 2024-02-01, 2024-03-01
       {{0, {market_long()}}}, 1000,
       [](const SimResult& r) {
         EXPECT_NEAR(r.metrics[15], 0.00666667 / 0.01527525, 1e-5);
         EXPECT_NEAR(r.metrics[16], 0.00666667 / std::sqrt(0.0001 / 3), 1e-5);
         EXPECT_NEAR(r.metrics[49], 200.0 / 3, 1e-9);
       }},
      {"Sortino without a losing month", {{100, 101, 100, 101}, {101, 102, 101, 102}, {102, 103, 102, 103}},
       {19723, 19754, 19783}, {{0, {market_long()}}}, 1000,
       [](const SimResult& r) {
         EXPECT_FALSE(std::isnan(r.metrics[15]));
         EXPECT_TRUE(std::isnan(r.metrics[16]));
       }},
      {"two months are too few for Sharpe", {FLAT, {101, 101, 101, 101}}, {19723, 19754},
       {{0, {market_long()}}}, 1000,
       [](const SimResult& r) {
         EXPECT_TRUE(std::isnan(r.metrics[15]));
         EXPECT_TRUE(std::isnan(r.metrics[16]));
       }},
      {"four trades leave nothing without the best trades",
       {FLAT, FLAT, {101, 101, 101, 101}, {99, 99, 99, 99}, {102, 102, 102, 102}, {100, 100, 100, 100}},
       {}, {{1, {market_long()}}, {2, {market_short()}}, {3, {market_long()}}, {4, {market_short()}}, {5, {intent(A_FLAT)}}},
       1,
       [](const SimResult& r) {
         EXPECT_EQ(r.metrics[26], 4);
         EXPECT_NEAR(r.metrics[51], 0, 1e-12);
       }},
      {"one losing trade of 1000", {FLAT, FLAT, {99, 99, 99, 99}}, {},
       {{1, {market_long()}}, {2, {intent(A_FLAT)}}}, 1000,
       [](const SimResult& r) {
         EXPECT_EQ(r.metrics[25], 1);
         EXPECT_EQ(r.metrics[0], -1000);
         EXPECT_EQ(r.metrics[22], 1);
       }},
  };
  for (const RunRow& row : rows) {
    SCOPED_TRACE(row.name);
    Series s(row.bars, row.days);
    SimState sim = make_sim(s, units_config(row.units));
    step_bars(sim, row.script, 0, row.bars.size());
    row.check(finish_sim(std::move(sim)));
  }
}

TEST(FinishSim, HashDependsOnBarCount) {
  Series s(std::vector<Ohlc>(6, FLAT));
  SimState a = make_sim(s, units_config());
  SimState b = make_sim(s, units_config());
  step_bars(a, {}, 0, 5);
  step_bars(b, {}, 0, 6);
  SimResult ra = finish_sim(std::move(a)), rb = finish_sim(std::move(b));
  EXPECT_NE(ra.hash, rb.hash);
  EXPECT_EQ(ra.hash, run_hash(ra.metrics.data(), 5));
}

// A busy scripted run: random walk, entries and exits of every kind, magnifier on.
struct Busy {
  Series series;
  std::vector<double> bo, bh, bl;
  std::vector<uint32_t> first;
  explicit Busy(size_t n) : series({}) {
    uint64_t x = 88172645463325252ull;
    auto rnd = [&] {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return static_cast<double>(x >> 11) / 9007199254740992.0;
    };
    double p = 100;
    first.push_back(0);
    for (size_t i = 0; i < n; ++i) {
      double o = p, h = p, l = p;
      for (int k = 0; k < 4; ++k) {
        double bo_ = p;
        p += (rnd() - 0.5) * 2;
        double bh_ = std::max(bo_, p) + rnd() * 0.3, bl_ = std::min(bo_, p) - rnd() * 0.3;
        bo.push_back(bo_);
        bh.push_back(bh_);
        bl.push_back(bl_);
        h = std::max(h, bh_);
        l = std::min(l, bl_);
      }
      first.push_back(static_cast<uint32_t>(bo.size()));
      push_bar(series.bars, T0 + static_cast<int64_t>(i) * HOUR, o, h, l, p, 1);
      series.day.push_back(19675 + static_cast<DayId>(i / 24));
    }
  }
  uint64_t run(bool record) const {
    SimConfig c;
    c.commission = Commission::Pct;
    c.commission_value = 0.05;
    c.spread = 0.02;
    c.slippage_ticks = 1;
    c.pyramiding = 3;
    auto r = new_sim_state(series.bars, series.day, c, record);
    SimState sim = std::move(r).value();
    BaseBarsView v{bo.data(), bh.data(), bl.data(), bo.size(), first.data(), first.size()};
    (void)attach_base_bars(sim, v);
    double frame[12];
    for (size_t i = 0; i < series.bars.size(); ++i) {
      std::vector<Order> in;
      const double px = series.bars.c[i == 0 ? 0 : i - 1];
      switch (i % 13) {
        case 1: in = {market_long(px - 2, px + 3), intent(A_TP_PART, 0, px + 1.5, 40)}; break;
        case 4: in = {intent(A_SHORT, O_LIMIT, px + 0.5, px + 3, px - 4), intent(A_TRAIL, 0, 1.5, 0.5)}; break;
        case 7: in = {intent(A_LONG, O_STOP, px + 0.7, px - 1.5, F64_NAN, TIF_DAY), intent(A_SET_TARGET, 0, px + 2)}; break;
        case 9: in = {intent(A_FLAT, 0, 50.0)}; break;
        case 11: in = {intent(A_CANCEL), intent(A_SET_STOP, 0, px - 1)}; break;
      }
      if (!in.empty()) apply_intents(sim, in.data(), in.size());
      sim_step(sim, frame);
    }
    SimResult res = finish_sim(std::move(sim));
    EXPECT_GT(res.metrics[26], 50);
    return res.hash;
  }
};

TEST(FinishSim, RunHashIsReproducibleAcrossRunsAndThreads) {
  const Busy busy(3000);
  const uint64_t h = busy.run(true);
  EXPECT_EQ(busy.run(true), h);
  EXPECT_EQ(busy.run(false), h);  // recording does not change the metrics
  std::vector<uint64_t> got(4);
  std::vector<std::thread> threads;
  for (size_t k = 0; k < got.size(); ++k) threads.emplace_back([&, k] { got[k] = busy.run(k % 2 == 0); });
  for (auto& t : threads) t.join();
  for (uint64_t g : got) EXPECT_EQ(g, h);
}


// The short step (a flat repeat, or a position held without exits) against the whole step: every
// run is made twice, once as it comes and once with the short step barred before every bar, and
// must agree in every frame, record and metric bit for bit.
namespace repeat {

struct Case {
  const char* name;
  size_t bars;
  size_t bars_per_day;
  bool record;
  bool indicators;
  std::function<void(SimConfig&)> cfg;
  Script script;
  bool holds = false;  // a position without exit levels is held by the short step
  DayId (*day_of)(size_t bar) = nullptr;  // instead of bars_per_day
  bool base_bars = false;                 // two base bars behind every chart bar (the magnifier)
};

struct Outcome {
  std::vector<std::vector<double>> frames;
  SimResult result;
  std::vector<double> equity;
  size_t short_steps = 0, holding_steps = 0, day_steps = 0;
};

// Whole: the short step barred; Short: sim_step as it comes; Loop: the strategy's bar loop as
// kzx.next takes it (sim_next_repeat, else sim_next, into a ring of frames).
enum class Way { Whole, Short, Loop };

Outcome run_case(const Case& k, Way way) {
  std::vector<Ohlc> rows;
  std::vector<DayId> days;
  for (size_t i = 0; i < k.bars; ++i) {
    const double x = static_cast<double>(i);
    const double p = 100 + 5 * std::sin(x / 37.0) + 0.25 * std::sin(x / 3.0);
    rows.push_back({p, p + 0.5, p - 0.5, p + 0.1});
    days.push_back(k.day_of ? k.day_of(i) : static_cast<DayId>(19675 + i / k.bars_per_day));
  }
  Series s(rows, days);
  SimConfig c = units_config(1);
  if (k.cfg) k.cfg(c);
  std::vector<IndicatorReq> reqs;
  if (k.indicators) {
    IndicatorReq r;
    r.kind = IndicatorKind::Ema;
    r.p[0] = 12;
    reqs.push_back(r);
    r.kind = IndicatorKind::Sma;
    r.p[0] = 30;
    reqs.push_back(r);
  }
  auto made = new_sim_state(s.bars, s.day, reqs, c, k.record);
  if (!made.ok()) throw std::runtime_error(made.error());
  BaseBars base;
  if (k.base_bars) {
    for (size_t i = 0; i < k.bars; ++i) {
      const Ohlc& r = rows[i];
      base.first.push_back(static_cast<uint32_t>(base.open.size()));
      base.open.insert(base.open.end(), {r.o, (r.o + r.c) / 2});
      base.high.insert(base.high.end(), {r.h, (r.h + r.c) / 2});
      base.low.insert(base.low.end(), {(r.l + r.o) / 2, r.l});
    }
    base.first.push_back(static_cast<uint32_t>(base.open.size()));
    if (auto st = attach_base_bars(made.value(), base); !st.ok()) throw std::runtime_error(st.error());
  }
  Outcome out;
  if (way == Way::Loop) {
    Sim handle(std::make_unique<SimState>(std::move(made).value()));
    SimState& sim = handle.state();
    const size_t frame_len = 12 + sim.outputs, ring_mask = 7;
    std::vector<double> ring(frame_len * (ring_mask + 1), F64_NAN);
    for (size_t i = 0; i < k.bars; ++i) {
      const auto it = k.script.find(i);
      const bool intents = it != k.script.end();
      if (!intents && sim.current < sim.repeat_until) ++(sim.holding ? out.holding_steps : out.short_steps);
      const size_t c = sim.current;
      if (!intents && c == sim.repeat_until && c == sim.flat_day_at) ++out.day_steps;
      // as kzx.next: a repeat bar without a call, the rest through sim_next
      if (!(!intents && sim_next_repeat(sim, ring.data(), frame_len, ring_mask)) &&
          !sim_next(handle, intents ? it->second.data() : nullptr, intents ? it->second.size() : 0, ring.data(),
                    frame_len, ring_mask))
        break;
      const double* f = ring.data() + frame_len * (c & ring_mask);
      out.frames.emplace_back(f, f + frame_len);
    }
    out.result = finish_sim(std::move(handle));
  } else {
    SimState sim = std::move(made).value();
    for (size_t i = 0; i < k.bars; ++i) {
      if (auto it = k.script.find(i); it != k.script.end()) apply_intents(sim, it->second.data(), it->second.size());
      if (way == Way::Whole) sim.repeat_until = 0;
      if (sim.current < sim.repeat_until) ++(sim.holding ? out.holding_steps : out.short_steps);
      if (sim.current == sim.repeat_until && sim.current == sim.flat_day_at) ++out.day_steps;
      std::vector<double> f(12 + sim.outputs, F64_NAN);
      if (!sim_step(sim, f.data())) break;
      out.frames.push_back(f);
    }
    out.result = finish_sim(std::move(sim));
  }
  settle_monte_carlo(out.result);
  return out;
}

bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

void expect_same(const std::vector<double>& a, const std::vector<double>& b, const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i < a.size(); ++i) ASSERT_TRUE(same_bits(a[i], b[i])) << what << " at " << i;
}

// Every frame, metric, segment and record of `fast` as in `whole`, bit for bit.
void expect_agree(const Outcome& fast, const Outcome& whole) {
  ASSERT_EQ(fast.frames.size(), whole.frames.size());
  for (size_t i = 0; i < fast.frames.size(); ++i) repeat::expect_same(fast.frames[i], whole.frames[i], "frame");
  const SimResult &a = fast.result, &b = whole.result;
  EXPECT_EQ(a.hash, b.hash);
  EXPECT_EQ(a.bars, b.bars);
  EXPECT_EQ(a.aborted_at, b.aborted_at);
  for (size_t m = 0; m < a.metrics.size(); ++m) EXPECT_TRUE(repeat::same_bits(a.metrics[m], b.metrics[m])) << m;
  for (size_t m = 0; m < a.segments.size(); ++m) EXPECT_TRUE(repeat::same_bits(a.segments[m], b.segments[m])) << m;
  repeat::expect_same(a.equity, b.equity, "equity");
  ASSERT_EQ(a.day_records.size(), b.day_records.size());
  for (size_t d = 0; d < a.day_records.size(); ++d) {
    const DayRecord &x = a.day_records[d], &y = b.day_records[d];
    EXPECT_EQ(x.day, y.day);
    EXPECT_TRUE(repeat::same_bits(x.close_equity, y.close_equity) && repeat::same_bits(x.low_equity, y.low_equity) &&
                repeat::same_bits(x.high_equity, y.high_equity) && repeat::same_bits(x.start_equity, y.start_equity) &&
                repeat::same_bits(x.max_value, y.max_value) && repeat::same_bits(x.max_quantity, y.max_quantity))
        << d;
    EXPECT_EQ(x.in_position, y.in_position);
    EXPECT_EQ(x.traded, y.traded);
  }
  ASSERT_EQ(a.trades.size(), b.trades.size());
  for (size_t t = 0; t < a.trades.size(); ++t)
    EXPECT_TRUE(repeat::same_bits(a.trades[t].mae, b.trades[t].mae) &&
                repeat::same_bits(a.trades[t].mfe, b.trades[t].mfe) &&
                repeat::same_bits(a.trades[t].pnl, b.trades[t].pnl))
        << "trade " << t;
  EXPECT_EQ(a.position_changes.size(), b.position_changes.size());
  EXPECT_EQ(a.level_changes.size(), b.level_changes.size());
  EXPECT_EQ(a.magnified_bars, b.magnified_bars);
}

}  // namespace repeat

TEST(ShortStep, AgreesWithTheWholeStep) {
  using repeat::Case;
  const Script trades = {{5, {market_long()}},
                         {40, {intent(A_FLAT)}},
                         {300, {intent(A_LONG, O_LIMIT, 96.0)}},  // waits for the price
                         {520, {intent(A_FLAT)}},
                         {700, {market_short(200.0, 10.0)}},
                         {760, {intent(A_FLAT)}},
                         {900, {intent(A_LONG, O_LIMIT, 50.0)}},  // waits, never fills
                         {1000, {intent(A_CANCEL)}},
                         {1500, {intent(A_SET_STOP, O_MARKET, 90.0)}},  // while flat: dropped
                         {2100, {market_long(), intent(A_TRAIL, 0, 1.0, 0)}},
                         {2190, {intent(A_FLAT)}}};
  const Case cases[] = {
      {"flat all along, days of 24 bars", 3000, 24, true, false, nullptr, {}},
      {"trades between flat runs", 3000, 24, true, false, nullptr, trades, true},
      {"trades without records", 3000, 24, false, false, nullptr, trades, true},
      {"indicator blocks inside flat runs", 3000, 500, true, true, nullptr, trades, true},
      {"fewer bars than segments", 7, 24, true, false, nullptr, {{2, {market_long()}}, {4, {intent(A_FLAT)}}}},
      {"one long day", 2500, 100000, true, true, nullptr, trades, true},
      {"held to the last bar", 2500, 100000, true, false, nullptr, {{5, {market_long()}}}, true},
      {"aborted by the drawdown limit", 3000, 24, true, false, [](SimConfig& c) { c.max_dd_pct = 0.001; },
       trades},
      {"aborted on a flat bar by the losing streak", 3000, 24, true, false,
       [](SimConfig& c) {
         c.max_losing_streak = 0;
         c.commission = Commission::PerOrder;
         c.commission_value = 5;
       },
       {{10, {market_long()}}, {11, {intent(A_FLAT)}}}},
      {"short held on the ask side", 3000, 24, true, false, [](SimConfig& c) { c.spread = 0.05; },
       {{5, {market_short()}}, {900, {intent(A_FLAT)}}, {950, {market_long(), market_long()}}, {1400, {intent(A_FLAT)}}},
       true},
      {"trailing that waits for its activation", 3000, 24, true, false, nullptr,
       {{170, {market_long(), intent(A_TRAIL, 0, 0.5, 3.0)}}, {1200, {intent(A_FLAT)}}}},
      {"commission and spread", 3000, 24, true, false,
       [](SimConfig& c) {
         c.spread = 0.05;
         c.commission = Commission::PerOrder;
         c.commission_value = 1.5;
       },
       trades, true},
  };
  for (const Case& k : cases) {
    const repeat::Outcome whole = repeat::run_case(k, repeat::Way::Whole);
    EXPECT_EQ(whole.short_steps + whole.holding_steps, 0u) << k.name;
    for (const repeat::Way way : {repeat::Way::Short, repeat::Way::Loop}) {
      SCOPED_TRACE(std::string(k.name) + (way == repeat::Way::Loop ? ", bar loop" : ""));
      const repeat::Outcome fast = repeat::run_case(k, way);
      if (k.bars > 100) {
        EXPECT_GT(fast.short_steps, 0u);
      }
      // Positions without exit levels are held by the short step unless an abort limit is set.
      if (k.holds) {
        EXPECT_GT(fast.holding_steps, 0u);
      }
      repeat::expect_agree(fast, whole);
    }
  }
}


// The first bar of a day after flat repeats (flat_day_bar) against the whole step: the day
// records, the day and month metrics, the new-day flag and the window of the new day must come
// out as the whole step makes them, and the bars where the whole step does more (orders waiting,
// an indicator block or a segment at the day's first bar, no room for the day record) must not
// take it.
TEST(FlatDayStep, AgreesWithTheWholeStep) {
  using repeat::Case;
  // eight bars a weekday, the weekends left out (day ids jump, months turn)
  constexpr auto sessions = [](size_t i) { return static_cast<DayId>(19675 + (i / 40) * 7 + (i / 8) % 5); };
  // days of 1, 5 and 30 bars in turn: days of one bar follow each other
  constexpr auto uneven = [](size_t i) {
    const size_t round = i / 36, in = i % 36;
    return static_cast<DayId>(19675 + round * 3 + (in < 1 ? 0 : in < 6 ? 1 : 2));
  };
  const Script close_before_day = {{5, {market_long()}}, {23, {intent(A_FLAT)}}, {30, {market_short()}},
                                   {47, {intent(A_FLAT)}}, {400, {market_long()}}, {431, {intent(A_FLAT)}}};
  const Script waiting = {{10, {intent(A_LONG, O_LIMIT, 50.0)}}, {200, {intent(A_CANCEL)}},
                          {600, {intent(A_LONG, O_LIMIT, 50.0, F64_NAN, F64_NAN, TIF_DAY)}}};
  // stop and target both inside the entry bar, which the magnifier then splits
  constexpr auto price = [](size_t i) {
    const double x = static_cast<double>(i);
    return 100 + 5 * std::sin(x / 37.0) + 0.25 * std::sin(x / 3.0);
  };
  const Script stopped = {{5, {market_long(price(5) - 0.3, price(5) + 0.3)}},
                          {100, {market_short(price(100) + 0.3, price(100) - 0.3)}},
                          {400, {market_long(price(400) - 0.3, price(400) + 0.3)}}};
  const Script losing = {{5, {market_long()}}, {20, {intent(A_FLAT)}}, {100, {market_short()}},
                         {130, {intent(A_FLAT)}}};
  struct Row {
    Case k;
    bool day_steps;  // some day changes take flat_day_bar
  };
  const Row rows[] = {
      {{"flat, days of 24 bars", 3000, 24, true, false, nullptr, {}}, true},
      {{"flat without records", 3000, 24, false, false, nullptr, {}}, true},
      {{"flat, the last bar starts a day", 24 * 50 + 1, 24, true, false, nullptr, {}}, true},
      {{"flat, days of 1, 5 and 30 bars", 3000, 0, true, false, nullptr, {}, false, uneven}, true},
      {{"flat in sessions over weekends and months", 4000, 0, true, false, nullptr, {}, false, sessions}, true},
      {{"flat with indicators, a day starts at each block", 4096, 32, true, true, nullptr, {}}, true},
      {{"flat, days ending at the segments", 3000, 250, true, false, nullptr, {}}, true},
      {{"daily bars: more days than the day records' room", 3000, 1, true, false, nullptr, {}}, true},
      {{"daily bars without records", 3000, 1, false, false, nullptr, {}}, true},
      {{"a day starts right after a close", 1200, 24, true, false, nullptr, close_before_day, true}, true},
      {{"after a close, without records", 1200, 24, false, true, nullptr, close_before_day, true}, true},
      {{"days with an order waiting", 1200, 24, true, false, nullptr, waiting}, true},
      {{"a daily loss limit that never fires", 1200, 24, true, false,
        [](SimConfig& c) { c.max_daily_loss_pct = 50; }, close_before_day},
       true},
      {{"a daily loss limit that fires", 1200, 24, true, false,
        [](SimConfig& c) {
          c.max_daily_loss_pct = 0.004;
          c.commission = Commission::PerOrder;
          c.commission_value = 2;
        },
        losing},
       true},
      {{"drawdown and streak limits", 1200, 24, true, false,
        [](SimConfig& c) {
          c.max_dd_pct = 30;
          c.max_losing_streak = 3;
        },
        close_before_day},
       true},
      {{"base bars behind the chart bars", 1200, 24, true, true, nullptr, stopped, false, nullptr, true}, true},
      {{"costs, in sessions", 4000, 0, true, true,
        [](SimConfig& c) {
          c.spread = 0.05;
          c.commission = Commission::PerOrder;
          c.commission_value = 1.5;
        },
        close_before_day, true, sessions},
       true},
  };
  for (const Row& r : rows) {
    const Case& k = r.k;
    const repeat::Outcome whole = repeat::run_case(k, repeat::Way::Whole);
    EXPECT_EQ(whole.short_steps + whole.holding_steps + whole.day_steps, 0u) << k.name;
    for (const repeat::Way way : {repeat::Way::Short, repeat::Way::Loop}) {
      SCOPED_TRACE(std::string(k.name) + (way == repeat::Way::Loop ? ", bar loop" : ""));
      const repeat::Outcome fast = repeat::run_case(k, way);
      if (r.day_steps) {
        EXPECT_GT(fast.day_steps, 0u);
      }
      if (k.base_bars) {
        EXPECT_GT(fast.result.magnified_bars, 0u);
      }
      repeat::expect_agree(fast, whole);
    }
  }
}

}  // namespace
}  // namespace qb
