// Running compiled strategies: the bar loop against the simulation, ring checks, plots, logs,
// drawings, failures in the loop, live bars, and the readers of the guest's records.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "common/float.h"
#include "engine/sim_state.h"
#include "runner/tests/host_fixture.h"

namespace qb::test {
namespace {


// Long above a 10-bar SMA of the close, short below; plots the close and (on even bars) the
// position, logs on bar 3 and labels bar 5.
const Holes CROSS = {
    {"FRAME_LEN", "13"},
    {"INIT",
     "(call $req (i32.const 1) (i32.const 3) (f64.const 10))\n"
     "(call $plot (i32.const 100) (i32.const 5) (i32.const 0))\n"
     "(call $plot (i32.const 105) (i32.const 3) (i32.const 1))"},
    {"BAR",
     "(local.set $c (f64.load offset=32 (local.get $f)))\n"
     "(local.set $s (f64.load offset=96 (local.get $f)))\n"
     "(local.set $pos (f64.load offset=48 (local.get $f)))\n"
     "(if (i32.and (f64.gt (local.get $c) (local.get $s)) (f64.le (local.get $pos) (f64.const 0)))\n"
     "  (then (call $intent (i32.const 1) (i32.const 0) (f64.const nan) (f64.const nan)))\n"
     "  (else (if (i32.and (f64.lt (local.get $c) (local.get $s)) (f64.ge (local.get $pos) (f64.const 0)))\n"
     "    (then (call $intent (i32.const 2) (i32.const 0) (f64.const nan) (f64.const nan))))))\n"
     "(f64.store (i32.add (global.get $abi) (i32.const 14528)) (local.get $c))\n"
     "(if (i32.eqz (i32.and (local.get $t) (i32.const 1)))\n"
     "  (then (f64.store (i32.add (global.get $abi) (i32.const 14536)) (local.get $pos))))\n"
     "(if (i32.eq (local.get $t) (i32.const 3)) (then (call $log_msg (local.get $t) (i32.const 120) (i32.const 6))))\n"
     "(if (i32.eq (local.get $t) (i32.const 5)) (then (call $drawing (i32.const 2) (i32.const 0) (local.get $t)\n"
     "  (local.get $t) (local.get $t) (f64.const nan) (f64.const nan) (i32.const 130) (i32.const 4))))"},
    {"DATA", "(data (i32.const 100) \"closepos\") (data (i32.const 120) \"gr\\c3\\bcn!\") (data (i32.const 130) \"Hoch\")"}};

// Takes h by value, so a shared base such as CROSS stays unchanged; entries in more win over
// entries of the same name.
Holes with(Holes h, const Holes& more) {
  for (const auto& [k, v] : more) h[k] = v;
  return h;
}

// The same rule as the cross guest, scripted straight into the simulation.
SimResult reference_run(const BarView& cols, const SimConfig& cfg) {
  // This request mirrors the guest's $req call in INIT: kind 1, source 3 and length 10.
  IndicatorReq rq;
  rq.kind = IndicatorKind::Sma;
  rq.src = SRC_CLOSE;
  rq.src_slot = SRC_CLOSE;
  rq.p[0] = 10;
  auto made = new_sim(cols, std::span<const IndicatorReq>(&rq, 1), cfg, true);
  if (!made.ok()) throw std::runtime_error(made.error());
  Sim sim = std::move(made).value();
  std::vector<Order> out;
  // Twelve fixed values and one indicator make 13 slots. The guest reads the same SMA at byte
  // offset 96, which is slot 12.
  std::vector<double> frame(13, F64_NAN);
  for (;;) {
    // Orders decided on one bar are handed over just before the step to the next, and out is
    // cleared so that none is applied twice. Once the step reports the end, the loop stops with
    // nothing pending.
    if (!out.empty()) apply_intents(sim, out.data(), out.size());
    out.clear();
    if (!sim_step(sim, frame.data())) break;
    const double c = frame[F_C], s = frame[F_IND], pos = frame[F_POS];
    Order o;
    // If the SMA is NaN, both comparisons are false and no order is made; a close equal to the SMA
    // makes none either. The position test keeps the rule from repeating an order in a direction
    // already held.
    if (c > s && pos <= 0) {
      o.action = A_LONG;
      out.push_back(o);
    } else if (c < s && pos >= 0) {
      o.action = A_SHORT;
      out.push_back(o);
    }
  }
  return finish_sim(std::move(sim));
}

// Compares the stored bytes, so a NaN equals a NaN with the same bits while 0.0 and -0.0 differ.
// An ordinary == would do the opposite in both cases.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, 8) == 0; }

// The two size checks are ASSERTs because the loops after them index both vectors. A failing
// ASSERT leaves only this helper, and the calling test goes on.
void expect_same_run(const SimResult& a, const SimResult& b) {
  EXPECT_EQ(a.hash, b.hash);
  EXPECT_EQ(a.bars, b.bars);
  EXPECT_EQ(a.aborted_at, b.aborted_at);
  EXPECT_EQ(a.intents_counted, b.intents_counted);
  ASSERT_EQ(a.trades.size(), b.trades.size());
  for (size_t i = 0; i < a.trades.size(); ++i) {
    EXPECT_EQ(a.trades[i].entry_bar, b.trades[i].entry_bar);
    EXPECT_EQ(a.trades[i].exit_bar, b.trades[i].exit_bar);
    EXPECT_TRUE(same_bits(a.trades[i].pnl, b.trades[i].pnl));
    EXPECT_EQ(a.trades[i].is_long, b.trades[i].is_long);
  }
  ASSERT_EQ(a.equity.size(), b.equity.size());
  for (size_t i = 0; i < a.equity.size(); ++i) EXPECT_TRUE(same_bits(a.equity[i], b.equity[i])) << i;
  for (size_t i = 0; i < a.metrics.size(); ++i) EXPECT_TRUE(same_bits(a.metrics[i], b.metrics[i])) << "metric " << i;
}

// Folds success and failure into one string, so a table of cases can expect "<ok>" next to error
// texts. An exception from run_compiled is not turned into text and reaches the test.
std::string run_error(const CompiledStrategy& cs, size_t bars = 20, bool collect = true) {
  TestBars tb(bars);
  auto r = run_compiled(cs, tb.bars, tb.day, units_cfg(), {}, collect);
  return r.ok() ? "<ok>" : r.error();
}

TEST(Run, WatStrategyEqualsTheScriptedSimulation) {
  auto cs = strategy(CROSS);
  TestBars tb(2500);  // three indicator blocks
  SimConfig abort_cfg = units_cfg();
  // A drawdown limit this small is meant to stop the run early, so the comparison also covers
  // aborted_at and the state left by an abort.
  abort_cfg.max_dd_pct = 0.001;
  for (const SimConfig& cfg : {units_cfg(), SimConfig{}, abort_cfg}) {
    auto r = run_compiled(cs, tb.bars, tb.day, cfg, {}, true);
    ASSERT_TRUE(r.ok()) << r.error();
    const SimResult ref = reference_run(bar_view(tb.bars, tb.day), cfg);
    // Guards against two runs that agree only because neither trades. An aborted run is exempt,
    // since it may stop before it has closed that many.
    if (!ref.aborted_at) {
      EXPECT_GT(ref.trades.size(), 3u);
    }
    expect_same_run(*r, ref);
  }
  // Shows that abort_cfg really aborts; without this the third comparison above could pass as just
  // another full run.
  auto aborted = run_compiled(cs, tb.bars, tb.day, abort_cfg, {}, true);
  ASSERT_TRUE(aborted.ok());
  EXPECT_TRUE(aborted->aborted_at.has_value());
}

// The bar loop through kzx.next, whose leaf takes flat repeats and the first bar of a day after
// them itself, against the simulation with its short steps barred (the whole step on every bar):
// an empty strategy and one that is long for three bars in a hundred, over hourly bars whose last
// bar starts a day, with and without records, in both tiers.
TEST(Run, FlatDaysThroughTheImportEqualTheWholeStep) {
  const Holes now_and_then = {
      {"BAR",
       "(if (i32.eq (i32.rem_u (local.get $t) (i32.const 100)) (i32.const 10))\n"
       "  (then (call $intent (i32.const 1) (i32.const 0) (f64.const nan) (f64.const nan))))\n"
       "(if (i32.eq (i32.rem_u (local.get $t) (i32.const 100)) (i32.const 13))\n"
       "  (then (call $intent (i32.const 5) (i32.const 0) (f64.const nan) (f64.const nan))))"}};
  // Two bars before midnight, sixty full days of 24 bars and one more bar that opens a new day:
  // 1443 in total.
  TestBars tb(2 + 24 * 60 + 1);
  const BarView cols = bar_view(tb.bars, tb.day);
  for (auto tier : {wasm::EngineSettings::Tier::Interpreter, wasm::EngineSettings::Tier::Native}) {
    // Each tier gets its own runtime, and the guest is compiled again for it below, because a
    // compiled module is tied to its engine.
    auto rt = new_wasm_runtime(scratch_dir() / ".cache", 1, tier);
    ASSERT_TRUE(rt.ok()) << rt.error();
    for (const bool trades : {false, true}) {
      CompiledStrategy cs = compile_guest(assemble(strategy_text(trades ? now_and_then : Holes{})), *rt);
      for (const bool collect : {true, false}) {
        SCOPED_TRACE(std::string(tier == wasm::EngineSettings::Tier::Native ? "native" : "interpreter") +
                     (trades ? ", trading" : ", empty") + (collect ? ", records" : ""));
        auto r = run_compiled(cs, tb.bars, tb.day, units_cfg(), {}, collect);
        ASSERT_TRUE(r.ok()) << r.error();
        auto made = new_sim(cols, {}, units_cfg(), collect);
        ASSERT_TRUE(made.ok()) << made.error();
        Sim sim = std::move(made).value();
        std::vector<double> frame(12, F64_NAN);
        for (size_t t = 0;; ++t) {
          // Cleared before every step, not just once, because a step may set it again; otherwise
          // the reference would take the very shortcut it is meant to check.
          sim.state().repeat_until = 0;
          if (!sim_step(sim, frame.data())) break;
          Order o;
          // A_FLAT is also the value on bars without an order, but the condition below passes the
          // order on only at remainders 10 and 13. Those match the guest's intents 1 and 5.
          o.action = trades && t % 100 == 10 ? A_LONG : A_FLAT;
          // Applied after the step for bar t and before the next one, the same point at which a
          // guest's intents from bar t count.
          if (trades && (t % 100 == 10 || t % 100 == 13)) apply_intents(sim, &o, 1);
        }
        const SimResult ref = finish_sim(std::move(sim));
        // Entries fall on bars 10, 110 and so on up to 1410, fifteen in all, each with an exit
        // three bars later. More than ten closed trades shows that the trading case really trades.
        if (trades && collect) {
          EXPECT_GT(ref.trades.size(), 10u);
        }
        expect_same_run(*r, ref);
        // expect_same_run does not look at day records, so they are compared here. They matter
        // most for the shortcut, which has to keep each day's low, high and close without walking
        // every bar the long way.
        ASSERT_EQ(r->day_records.size(), ref.day_records.size());
        for (size_t d = 0; d < ref.day_records.size(); ++d) {
          const DayRecord& x = r->day_records[d];
          const DayRecord& y = ref.day_records[d];
          EXPECT_EQ(x.day, y.day) << d;
          EXPECT_TRUE(same_bits(x.start_equity, y.start_equity) && same_bits(x.low_equity, y.low_equity) &&
                      same_bits(x.high_equity, y.high_equity) && same_bits(x.close_equity, y.close_equity) &&
                      same_bits(x.max_quantity, y.max_quantity) && same_bits(x.max_value, y.max_value))
              << d;
          EXPECT_EQ(x.in_position, y.in_position) << d;
        }
      }
    }
  }
}

TEST(Run, PlotsLogsAndDrawings) {
  auto cs = strategy(CROSS);
  TestBars tb(40);
  auto r = run_compiled(cs, tb.bars, tb.day, units_cfg(), {}, true);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->plots.size(), 2u);
  // Both names come from the one data string "closepos": five bytes from address 100, then three
  // from 105. The last argument of $plot becomes own_pane.
  EXPECT_EQ(r->plots[0].name, "close");
  EXPECT_FALSE(r->plots[0].own_pane);
  EXPECT_EQ(r->plots[1].name, "pos");
  EXPECT_TRUE(r->plots[1].own_pane);
  ASSERT_EQ(r->plots[0].values.size(), 40u);
  for (size_t i = 0; i < 40; ++i) {
    EXPECT_EQ(r->plots[0].values[i], tb.bars.c[i]) << i;
    EXPECT_EQ(std::isnan(r->plots[1].values[i]), i % 2 == 1) << i;  // a gap where it was not set
  }
  ASSERT_EQ(r->logs.size(), 1u);
  EXPECT_EQ(r->logs[0].bar, 3u);
  // The guest passes a length of 6 for five characters, because the ü takes two bytes in UTF-8;
  // lengths count bytes.
  EXPECT_EQ(r->logs[0].text, "grün!");
  ASSERT_EQ(r->draws.size(), 1u);
  EXPECT_EQ(r->draws[0].kind, 2);
  EXPECT_EQ(r->draws[0].bar, 5u);
  EXPECT_EQ(r->draws[0].from, 5u);
  EXPECT_EQ(r->draws[0].to, 5u);
  // The guest passes NaN for both prices of the label, and the reader has to hand that on as NaN
  // and not refuse the record.
  EXPECT_TRUE(std::isnan(r->draws[0].a));
  EXPECT_EQ(r->draws[0].text, "Hoch");
  EXPECT_EQ(r->logs_dropped, 0u);

  // The same guest still plots, logs and draws, but with collect off none of it reaches the
  // result.
  auto quiet = run_compiled(cs, tb.bars, tb.day, units_cfg(), {}, false);
  ASSERT_TRUE(quiet.ok()) << quiet.error();
  EXPECT_TRUE(quiet->plots.empty());
  EXPECT_TRUE(quiet->logs.empty());
  EXPECT_TRUE(quiet->draws.empty());
}

// The host expects twelve fixed values plus one per requested indicator. CROSS requests one and
// needs 13, while the bare template requests none and needs 12; both directions of the mismatch
// are tried.
TEST(Run, FrameLengthAndRingChecks) {
  EXPECT_EQ(run_error(strategy(with(CROSS, {{"FRAME_LEN", "12"}}))),
            "Frame-Länge des Gasts (12) passt nicht zu den Indikatoren (13)");
  EXPECT_EQ(run_error(strategy({{"FRAME_LEN", "13"}})), "Frame-Länge des Gasts (13) passt nicht zu den Indikatoren (12)");
  const std::string bad = "Frame-Ring des Gasts ungültig";
  // Size of the default ring: 64 frames of 12 doubles, 6144 bytes. The cases below use it to place
  // the ring right at a boundary and then 8 bytes beyond it. Three pages end at 196608, so a ring
  // starting at 190464 just fits. With the ABI block at 8192, the ring may end exactly there or
  // start at 22864, directly behind the block's 14672 bytes, but may not overlap either edge.
  // Address 147460 is refused because it is not a multiple of 8.
  const int ring_bytes = 64 * 12 * 8;
  struct Case {
    Holes holes;
    std::string want;
  } cases[] = {
      {{{"RING_LEN", "0"}}, bad},
      {{{"RING_LEN", "3"}}, bad},
      {{{"RING_LEN", "8192"}, {"PAGES", "8"}}, bad},
      {{{"RING_LEN", "4096"}, {"PAGES", "9"}, {"RING", "147456"}}, "<ok>"},
      {{{"RING_LEN", "1"}}, "<ok>"},
      {{{"RING", "147460"}}, bad},
      {{{"RING", std::to_string(196608 - ring_bytes)}}, "<ok>"},
      {{{"RING", std::to_string(196608 - ring_bytes + 8)}}, bad},
      {{{"ABI", "8192"}, {"RING", std::to_string(8192 - ring_bytes)}}, "<ok>"},
      {{{"ABI", "8192"}, {"RING", std::to_string(8192 - ring_bytes + 8)}}, bad},
      {{{"ABI", "8192"}, {"RING", std::to_string(8192 + 14672 - 8)}}, bad},
      {{{"ABI", "8192"}, {"RING", std::to_string(8192 + 14672)}}, "<ok>"},
  };
  // Holes is sorted by name, so the trace shows the value of the alphabetically first hole: for a
  // case that sets RING_LEN and PAGES it is the page count.
  for (const auto& c : cases) EXPECT_EQ(run_error(strategy(c.holes)), c.want) << c.holes.begin()->second;
}

// A failure names the last bar handed to the guest, and its time follows from TestBars: bar 7 is
// seven hours after 22:00, so 05:00. A panic before the first bar counts as bar 0. Growing by 600
// pages asks for 37.5 MB, above the limit of 32; the guest drops the result and traps, and the
// text names the memory limit instead of the trap.
TEST(Run, FailuresInTheBarLoop) {
  struct Case {
    Holes holes;
    std::string want;
  } cases[] = {
      {{{"RUN", "(return)"}}, "Strategie hat die Bar-Schleife vorzeitig verlassen"},
      {{{"BAR", "(if (i32.eq (local.get $t) (i32.const 2)) (then (loop $x (br $x))))"}},
       "Absturz im Backtest, Bar #2 (2023-11-15 00:00): Rechenzeit-Limit überschritten (Endlosschleife?)"},
      {{{"RUN", "(call $panic (i32.const 100) (i32.const 4))"}, {"DATA", "(data (i32.const 100) \"oops\")"}},
       "Absturz im Backtest, Bar #0 (2023-11-14 22:00): Panic: oops"},
      {{{"BAR", "(if (i32.eq (local.get $t) (i32.const 7)) (then (drop (memory.grow (i32.const 600))) unreachable))"}},
       "Absturz im Backtest, Bar #7 (2023-11-15 05:00): Speicherlimit (32 MB) überschritten"},
      // Calling next for ever after the end: no fresh fuel once the end was reported.
      {{{"AFTER", "(loop $again (drop (call $next)) (br $again))"}},
       "Absturz im Backtest, Bar #19 (2023-11-15 17:00): Rechenzeit-Limit überschritten (Endlosschleife?)"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_error(strategy(c.holes)), c.want);
}

TEST(Run, SpendingNearlyAllFuelOnEveryBarIsFine) {
  // About 4.5 million units per bar: only a refill per bar lets 20 bars pass.
  Holes h = {{"BAR",
              "(local.set $i (i32.const 0))"
              "(loop $k (local.set $i (i32.add (local.get $i) (i32.const 1)))"
              "  (br_if $k (i32.lt_u (local.get $i) (i32.const 1000000))))"}};
  // Over the default 20 bars this adds up to about 90 million units, so the run passes only if the
  // budget starts afresh with each bar.
  EXPECT_EQ(run_error(strategy(h)), "<ok>");
}

TEST(Run, AtMostSixteenIntentsPerBar) {
  // The text leaves its if and then blocks open. Both variants in the loop below close them, the
  // second after one more store.
  const std::string seventeen =
      "(if (i32.eqz (local.get $t)) (then (local.set $i (i32.const 0))"
      "  (loop $k (call $intent (i32.const 1) (i32.const 0) (f64.const nan) (f64.const nan))"
      "    (local.set $i (i32.add (local.get $i) (i32.const 1))) (br_if $k (i32.lt_u (local.get $i) (i32.const 17))))";
  // After the seventeen calls this guest overwrites the word at offset 12 with 1000. The expected
  // numbers are the same as for the honest guest, so the host must bound the count itself.
  const std::string lying = seventeen + " (call $w32 (i32.const 12) (i32.const 1000))))";
  for (const std::string& bar : {seventeen + "))", lying}) {
    TestBars tb(10);
    auto r = run_compiled(strategy({{"BAR", bar}}), tb.bars, tb.day, units_cfg(), {}, true);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->intents_counted, 16u);
    // The first of the sixteen opens a long, and the other fifteen are turned away because it
    // would be added to. Nothing closes that position afterwards, so the trade list stays empty.
    EXPECT_EQ(r->rejected.pyramiding, 15u);
    ASSERT_EQ(r->trades.size(), 0u);
  }
}

// INIT sets the lengths and drop counts directly, and DATA supplies the records. The first log
// record takes 8 of the 18 bytes; the second has a 6-byte head, which leaves 4 for the 200 it
// claims, so reading stops there. The drawing buffer claims 64 bytes: one whole record of 32, then
// one whose kind is refused.
TEST(Run, DamagedLogAndDrawingRecordsKeepWhatCameBefore) {
  Holes h = {{"INIT",
              "(call $w32 (i32.const 13868) (i32.const 18)) (call $w32 (i32.const 13872) (i32.const 3))"
              "(call $w32 (i32.const 14660) (i32.const 64)) (call $w32 (i32.const 14664) (i32.const 2))"},
             {"DATA",
              // log: (bar 1, "hi"), then a record claiming 200 bytes
              "(data (i32.const 16384) \"\\01\\00\\00\\00\\02\\00hi\\02\\00\\00\\00\\c8\\00xx\")"
              // drawings: a line with side -5, then a record of kind 4
              "(data (i32.const 81920) \"\\01\\fb\\00\\00\\04\\00\\00\\00\\01\\00\\00\\00\\09\\00\\00\\00"
              "\\00\\00\\00\\00\\00\\00\\f8\\3f\\00\\00\\00\\00\\00\\00\\04\\40\\04\")"}};
  TestBars tb(5);
  auto r = run_compiled(strategy(h), tb.bars, tb.day, units_cfg(), {}, true);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->logs.size(), 1u);
  EXPECT_EQ(r->logs[0].bar, 1u);
  EXPECT_EQ(r->logs[0].text, "hi");
  // The drop counts are the guest's own numbers, 3 here and 2 for drawings. Records lost through
  // damage are not added to them.
  EXPECT_EQ(r->logs_dropped, 3u);
  ASSERT_EQ(r->draws.size(), 1u);
  EXPECT_EQ(r->draws[0].kind, 1);
  // The side byte 0xfb is -5 as a signed value; only its sign is kept.
  EXPECT_EQ(r->draws[0].side, -1);
  EXPECT_EQ(r->draws[0].bar, 4u);
  EXPECT_EQ(r->draws[0].from, 1u);
  EXPECT_EQ(r->draws[0].to, 9u);
  EXPECT_EQ(r->draws[0].a, 1.5);
  EXPECT_EQ(r->draws[0].b, 2.5);
  EXPECT_EQ(r->draws[0].text, "");
  EXPECT_EQ(r->draws_dropped, 2u);
}

TEST(Run, NoBarsAndRequestFailures) {
  EXPECT_EQ(run_error(strategy(), 0), "keine Bars");
  EXPECT_EQ(run_error(strategy({{"INIT", "(call $req (i32.const 56) (i32.const 3) (f64.const 10))"}})),
            "Indikator #0: unbekannte Art 56");
  TestBars tb(20);
  BaseBars base;
  base.open = base.high = base.low = std::vector<double>(40, 100);
  base.first.resize(20);  // one entry short
  auto r = run_compiled(strategy(), tb.bars, tb.day, units_cfg(), {}, true, &base);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Basis-Bars passen nicht zu den Chart-Bars");
  // The index needs one entry more than there are chart bars. With first[i] = 2 * i, bar 0 covers
  // base bars 0 and 1, and the closing entry first[20] = 40 equals the number of base bars.
  base.first.resize(21);
  for (size_t i = 0; i <= 20; ++i) base.first[i] = static_cast<uint32_t>(2 * i);
  EXPECT_TRUE(run_compiled(strategy(), tb.bars, tb.day, units_cfg(), {}, true, &base).ok());
}

TEST(Run, RunsInParallelThreadsShareOnlyTheModule) {
  auto cs = strategy(CROSS);
  TestBars tb(3000);
  // Computed once on the main thread before the others start, and compared only after all of them
  // have been joined.
  const uint64_t want = reference_run(bar_view(tb.bars, tb.day), units_cfg()).hash;
  std::vector<uint64_t> got(4, 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 3; ++k) {
        auto r = run_compiled(cs, tb.bars, tb.day, units_cfg(), {}, true);
        // Each thread writes only its own element, so no lock is needed. A failed run or a
        // differing hash stores 0, and later rounds then differ from that 0 and keep it, so one
        // bad round out of three is still seen at the end.
        got[i] = r.ok() && (k == 0 || got[i] == r->hash) ? r->hash : 0;
      }
    });
  for (auto& t : threads) t.join();
  for (uint64_t h : got) EXPECT_EQ(h, want);
}

// Inspecting needs no bars: the requests come from the guest's init alone. A trap there is
// reported with the prefix for init and without the bar number that failures in the loop carry.
TEST(Inspect, RequestsOrTheInitFailure) {
  auto info = inspect_strategy(strategy(CROSS), {});
  ASSERT_TRUE(info.ok()) << info.error();
  ASSERT_EQ(info->requests.size(), 1u);
  EXPECT_EQ(info->requests[0].kind, IndicatorKind::Sma);
  EXPECT_EQ(info->requests[0].src, SRC_CLOSE);
  EXPECT_EQ(info->requests[0].p[0], 10);
  auto bad = inspect_strategy(strategy({{"INIT", "unreachable"}}), {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Absturz in init: wasm trap: wasm `unreachable` instruction executed");
}

TEST(Inspect, ARunHandsOutTheRequestsInspectReads) {
  const CompiledStrategy cs = strategy(CROSS);
  TestBars tb(300);
  StrategyInfo declared;
  // The last argument receives the requests the run itself read, which saves a caller a separate
  // inspect_strategy call.
  auto r = run_compiled(cs, tb.bars, tb.day, units_cfg(), {}, true, nullptr, &declared);
  ASSERT_TRUE(r.ok()) << r.error();
  auto info = inspect_strategy(cs, {});
  ASSERT_TRUE(info.ok()) << info.error();
  ASSERT_EQ(declared.requests.size(), info->requests.size());
  for (size_t i = 0; i < info->requests.size(); ++i) {
    const IndicatorReq &a = declared.requests[i], &b = info->requests[i];
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.src, b.src);
    EXPECT_EQ(a.src_slot, b.src_slot);
    EXPECT_EQ(a.tf, b.tf);
    // Compared as bits so that a parameter holding NaN would still equal itself.
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(std::bit_cast<uint64_t>(a.p[k]), std::bit_cast<uint64_t>(b.p[k]));
  }
  // A failed run hands out nothing.
  StrategyInfo none;
  ASSERT_FALSE(run_compiled(strategy({{"BAR", "unreachable"}}), tb.bars, tb.day, units_cfg(), {}, true, nullptr, &none).ok());
  EXPECT_TRUE(none.requests.empty());
}

// ---- live bars ----------------------------------------------------------------------------------

LiveBar live_bar(const TestBars& tb, size_t i) {
  // The fields are filled by position, so the order has to match LiveBar: time, open, high, low,
  // close, volume.
  return {tb.bars.t[i], tb.bars.o[i], tb.bars.h[i], tb.bars.l[i], tb.bars.c[i], tb.bars.v[i]};
}

TEST(Live, WarmUpThenLiveBarsWithTheDecisionHook) {
  TestBars tb(40);
  const size_t warm = 30;
  // Room for exactly the 30 warm-up bars and the 10 live ones. The two stale bars pushed below
  // must not take a place, or the buffer would run full before the end.
  auto buf = std::make_shared<ForwardBarBuffer>(40);
  for (size_t i = 0; i < warm; ++i) buf->append(live_bar(tb, i), static_cast<uint32_t>(tb.day[i]));
  auto ch = make_forward_channel();
  for (size_t i = warm; i < 40; ++i) {
    push_forward_bar(ch.sender, live_bar(tb, i), static_cast<uint32_t>(tb.day[i]));
    if (i == warm + 2) push_forward_bar(ch.sender, live_bar(tb, i), 0);       // same time: skipped
    if (i == warm + 4) push_forward_bar(ch.sender, live_bar(tb, i - 3), 0);   // earlier: skipped
  }
  // All bars are queued and the sender is closed before the run starts, so no second thread is
  // needed: the run drains the queue and then sees the end.
  ch.sender.close();

  std::vector<double> hook_closes;
  LiveInput live;
  live.receiver = ch.receiver;
  live.bar_buffer = buf;
  // Called once per accepted live bar, not for warm-up bars or skipped ones, which is why ten
  // closes are expected below. It captures hook_closes by reference, which therefore has to
  // outlive the run.
  live.decision_hook = [&](const Sim& sim, const double* frame, size_t frame_len, LiveClock::duration a,
                           LiveClock::duration b) {
    EXPECT_EQ(frame_len, 13u);
    EXPECT_GE(a.count(), 0);
    EXPECT_GE(b.count(), 0);
    // The simulation must not compute indicators in blocks here, because later bars are not yet
    // known.
    EXPECT_FALSE(sim.blockwise());
    hook_closes.push_back(frame[F_C]);
  };
  auto r = run_compiled(strategy(CROSS), buf->columns(), units_cfg(), {}, true, nullptr, std::move(live));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->bars, 40u);
  // Plots are empty for a live run even though collect is true.
  EXPECT_TRUE(r->plots.empty());
  ASSERT_EQ(hook_closes.size(), 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(hook_closes[i], tb.bars.c[warm + i]);
  // Indicators per live bar give the same run as blocks over all bars.
  expect_same_run(*r, reference_run(bar_view(tb.bars, tb.day), units_cfg()));
}

TEST(Live, AFullBufferEndsTheRun) {
  TestBars tb(12);
  // Ten warm-up bars and one live bar fill the 11 places, so bar 11 finds no room.
  auto buf = std::make_shared<ForwardBarBuffer>(11);
  for (size_t i = 0; i < 10; ++i) buf->append(live_bar(tb, i), static_cast<uint32_t>(tb.day[i]));
  auto ch = make_forward_channel();
  // The sender is not closed, so the end of the run has to come from the full buffer and not from
  // a drained channel.
  push_forward_bar(ch.sender, live_bar(tb, 10), static_cast<uint32_t>(tb.day[10]));
  push_forward_bar(ch.sender, live_bar(tb, 11), static_cast<uint32_t>(tb.day[11]));
  LiveInput live;
  live.receiver = ch.receiver;
  live.bar_buffer = buf;
  auto r = run_compiled(strategy(), buf->columns(), units_cfg(), {}, true, nullptr, std::move(live));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Live-Puffer voll (11 Bars); bitte den Forward-Test neu starten");
}

TEST(Live, ABrokenHostAssumptionIsAnInternalFailure) {
  // A live source without its bar buffer: host_next fails, and the run throws instead of
  // turning it into a guest failure text.
  TestBars tb(5);
  LiveInput live;
  // Only the receiver is set; bar_buffer keeps its empty default, which is the broken assumption
  // under test.
  live.receiver = make_forward_channel().receiver;
  EXPECT_THROW(
      (void)run_compiled(strategy(), bar_view(tb.bars, tb.day), units_cfg(), {}, true, nullptr, std::move(live)),
      std::runtime_error);
}

// A failure inside the bar step (kzx.next's long way, here a live bar's decision hook or a
// live source without its buffer) stops the guest at the same bar in both tiers and the run
// throws the step's own text.
TEST(Live, AFailingBarStepIsTheSameInternalFailureInBothTiers) {
  struct Case {
    const char* what;
    int kind;  // 0: no bar buffer, 1: bad_alloc, 2: logic_error, 3: no std::exception
    std::string want;
  } cases[] = {
      {"no bar buffer", 0, "live source without a bar buffer"},
      {"out of memory", 1, "std::bad_alloc"},
      {"a logic_error", 2, "Kanal vertauscht"},
      {"something else", 3, "host_next"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One slot per tier, indexed by k, so that the two runs can be compared after the loop.
    int hook_calls[2] = {0, 0};
    std::string text[2];
    int k = 0;
    for (auto tier : {wasm::EngineSettings::Tier::Interpreter, wasm::EngineSettings::Tier::Native}) {
      auto rt = new_wasm_runtime(scratch_dir() / ".cache", 1, tier);
      ASSERT_TRUE(rt.ok()) << rt.error();
      CompiledStrategy cs = compile_guest(assemble(strategy_text(CROSS)), *rt);
      TestBars tb(12);
      auto buf = std::make_shared<ForwardBarBuffer>(12);
      for (size_t i = 0; i < 6; ++i) buf->append(live_bar(tb, i), static_cast<uint32_t>(tb.day[i]));
      auto ch = make_forward_channel();
      for (size_t i = 6; i < 12; ++i) push_forward_bar(ch.sender, live_bar(tb, i), static_cast<uint32_t>(tb.day[i]));
      ch.sender.close();
      LiveInput live;
      live.receiver = ch.receiver;
      // Kind 0 leaves the buffer unset, so the step fails before it reaches the hook.
      if (c.kind != 0) live.bar_buffer = buf;
      // Bound to this tier's slot now; the hook counts through this reference and does not depend
      // on k, which changes at the end of the pass.
      int& calls = hook_calls[k];
      live.decision_hook = [&calls, kind = c.kind](const Sim&, const double*, size_t, LiveClock::duration,
                                                   LiveClock::duration) {
        // The first two live bars pass and the third fails. A final count of 3 therefore shows
        // that the guest got no further bar after the failure.
        if (++calls < 3) return;
        if (kind == 1) throw std::bad_alloc();
        if (kind == 2) throw std::logic_error("Kanal vertauscht");
        // An int carries no text of its own, so the expected message falls back to "host_next".
        throw 7;
      };
      // Only runtime_error is caught. A bad_alloc or logic_error that came through in its own type
      // would escape this block and fail the test, so the run has to rethrow each as a
      // runtime_error with the same text.
      try {
        (void)run_compiled(cs, buf->columns(), units_cfg(), {}, true, nullptr, std::move(live));
        text[k] = "<no failure>";
      } catch (const std::runtime_error& e) {
        text[k] = e.what();
      }
      k++;
    }
    EXPECT_EQ(text[0], c.want);
    EXPECT_EQ(text[1], c.want);
    // Without a buffer the hook is never reached; in the other cases it is called three times, in
    // both tiers.
    EXPECT_EQ(hook_calls[0], c.kind == 0 ? 0 : 3);
    EXPECT_EQ(hook_calls[1], hook_calls[0]);
  }
}

// ---- record readers on a plain buffer ------------------------------------------------------------

struct Block {
  // Zeroed memory with the ABI block at address 0 and 70000 bytes behind it, enough for a log
  // buffer at its cap of 65,536 bytes.
  std::vector<uint8_t> mem = std::vector<uint8_t>(abi::ABI_BYTES + 70000, 0);
  // The view only points into mem, so it must not be used after the Block is gone.
  GuestMemory view() const { return {mem.data(), mem.size()}; }
  // Copied with memcpy because off need not be aligned for a uint32_t in a byte vector.
  void u32(size_t off, uint32_t v) { std::memcpy(mem.data() + off, &v, 4); }
  // A request takes 48 bytes: kind at 0, source at 4, four doubles from 8 and the timeframe at 40.
  void req(size_t i, uint32_t kind, uint32_t src) {
    u32(abi::OFF_REQS + 48 * i, kind);
    u32(abi::OFF_REQS + 48 * i + 4, src);
  }
};

// The cases sit at the edges of the accepted ranges: kinds 55 and 56, 99 and 100, 119 and 120;
// sources 8 and 9, 1255 and 1256.
TEST(Records, RequestKindsAndSources) {
  struct Case {
    uint32_t kind, src;
    std::string want;
  } cases[] = {
      {1, 3, "<ok>"},     {55, 0, "<ok>"},    {100, 8, "<ok>"},  {119, 1255, "<ok>"},
      {56, 3, "Indikator #1: unbekannte Art 56"},  {99, 3, "Indikator #1: unbekannte Art 99"},
      {120, 3, "Indikator #1: unbekannte Art 120"}, {0, 3, "Indikator #1: unbekannte Art 0"},
      {1, 9, "Indikator #1: unbekannte Quelle 9"},  {1, 999, "Indikator #1: unbekannte Quelle 999"},
      {1, 1256, "Indikator #1: unbekannte Quelle 1256"},
  };
  for (const auto& c : cases) {
    Block b;
    b.u32(abi::OFF_N_REQS, 2);
    // The first request is valid, so the error must name #1 and not simply the first entry.
    b.req(0, 1, 3);
    b.req(1, c.kind, c.src);
    auto r = read_requests(b.view(), 0);
    EXPECT_EQ(r.ok() ? "<ok>" : r.error(), c.want) << c.kind << " " << c.src;
  }
  Block b;
  b.u32(abi::OFF_N_REQS, 2);
  // Source 1255 is a slot reference: 1000 is taken off, which leaves slot 255, while src itself
  // becomes SRC_SLOT.
  b.req(0, 100, 1255);
  b.req(1, 55, 7);
  double p[4] = {14, 2.5, 0, -1};
  std::memcpy(b.mem.data() + abi::OFF_REQS + 48 + 8, p, 32);
  int64_t tf = 3'600'000'000;
  std::memcpy(b.mem.data() + abi::OFF_REQS + 48 + 40, &tf, 8);
  auto r = read_requests(b.view(), 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].kind, IndicatorKind::SwingHigh);
  EXPECT_EQ((*r)[0].src, SRC_SLOT);
  EXPECT_EQ((*r)[0].src_slot, 255);
  EXPECT_EQ((*r)[1].kind, IndicatorKind::Sum);
  EXPECT_EQ((*r)[1].src, SRC_OHLC4);
  EXPECT_EQ((*r)[1].p[1], 2.5);
  EXPECT_EQ((*r)[1].tf, tf);

  Block many;
  many.u32(abi::OFF_N_REQS, 129);  // refused before any kind is looked at
  EXPECT_EQ(read_requests(many.view(), 0).error(), "zu viele Indikator-Anfragen");
  // The memory is exactly as long as the block, so a block starting at 8 would end 8 bytes outside
  // it.
  EXPECT_EQ(read_requests(GuestMemory{many.mem.data(), abi::ABI_BYTES}, 8).error(), "ABI-Block ungültig");
}

TEST(Records, BuffersAreBoundedByTheMemory) {
  Block b;
  // The buffer starts directly behind the ABI block, which lies at address 0.
  const uint32_t buf = abi::ABI_BYTES;
  b.u32(abi::OFF_LOG, buf);
  b.u32(abi::OFF_LOG_DROP, 7);
  // Two records; the length field claims far more than 65,536 bytes, which is capped.
  uint8_t rec[] = {9, 0, 0, 0, 3, 0, 'a', 'b', 'c', 10, 0, 0, 0, 1, 0, 0xC3};
  // The records take 9 and 7 bytes: a 4-byte bar, a 2-byte length and the text.
  std::memcpy(b.mem.data() + buf, rec, sizeof rec);
  b.u32(abi::OFF_LOG_LEN, 0xFFFFFFFF);
  auto logs = read_log_records(b.view(), 0);
  EXPECT_EQ(logs.dropped, 7u);
  // At least two, not exactly two: the capped length runs on into the zero bytes behind the
  // records, which can be read as empty lines for bar 0.
  ASSERT_GE(logs.lines.size(), 2u);
  EXPECT_EQ(logs.lines[0].text, "abc");
  EXPECT_EQ(logs.lines[1].bar, 10u);
  // 0xC3 begins a two-byte UTF-8 character whose second byte is absent, so it is replaced by
  // U+FFFD.
  EXPECT_EQ(logs.lines[1].text, "\xEF\xBF\xBD");
  // With 15 bytes, 6 remain after the first record. That covers the second head but not its one
  // byte of text, so the record is left out.
  b.u32(abi::OFF_LOG_LEN, sizeof rec - 1);  // the second text does not fit
  EXPECT_EQ(read_log_records(b.view(), 0).lines.size(), 1u);
  b.u32(abi::OFF_LOG_LEN, 5);  // less than one head
  EXPECT_TRUE(read_log_records(b.view(), 0).lines.empty());
  // Only 4 bytes lie between this address and the end of the memory, fewer than the 16 claimed.
  // Nothing is read, yet the drop count still comes back.
  b.u32(abi::OFF_LOG, static_cast<uint32_t>(b.mem.size() - 4));  // outside the memory
  b.u32(abi::OFF_LOG_LEN, sizeof rec);
  logs = read_log_records(b.view(), 0);
  EXPECT_TRUE(logs.lines.empty());
  EXPECT_EQ(logs.dropped, 7u);

  b.u32(abi::OFF_DRAW, buf);
  b.u32(abi::OFF_DRAW_DROP, 1);
  // The buffer starts inside the memory, but start plus length ends ABI_BYTES beyond it. As with
  // the log, there are no records and the drop count is kept.
  b.u32(abi::OFF_DRAW_LEN, static_cast<uint32_t>(b.mem.size()));  // beyond the memory
  auto draws = read_drawings(b.view(), 0);
  EXPECT_TRUE(draws.draws.empty());
  EXPECT_EQ(draws.dropped, 1u);
}

}  // namespace
}  // namespace qb::test
