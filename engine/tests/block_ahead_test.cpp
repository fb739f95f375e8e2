// Indicator blocks computed ahead on the helper thread: whoever computes a block (the helper,
// the caller, or both in turn) a run's frames and hash are the bits of the in-place run, and the
// helper has let go of a run's memory before the run is gone.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/parallel.h"
#include "engine/sim_state.h"
#include "engine/tests/ind_test_util.h"
#include "engine/tests/sim_harness.h"

namespace qb {
namespace {

using indtest::all_kinds;
using indtest::random_walk;
using indtest::req;
using K = IndicatorKind;

// What the hooks (plain function pointers, run on the helper) and the driver share.
std::atomic<size_t> g_caller_block{0};  // the block of the bar the driver stepped last
std::atomic<bool> g_loop_done{false};
std::atomic<size_t> g_hold{SIZE_MAX};  // the block the helper holds once claimed
std::atomic<bool> g_entered{false}, g_release{false}, g_left{false};
std::atomic<const BlockAhead*> g_ahead{nullptr};  // the driver's run
// Set by a hook once the helper has claimed the block it is meant to take; the driver waits for
// it after the first bar, so that a helper slow to wake (a loaded machine) still takes part.
std::atomic<bool> g_helper_in{false};
std::atomic<bool> g_await_helper{false};

template <class F>
bool await(F cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// The helper never claims a block before the bar loop is over.
void hook_never(AheadPoint p, size_t) {
  if (p == AheadPoint::BeforeClaim) await([] { return g_loop_done.load(); });
}
// Stretches of three blocks each: the helper's, then the caller's (the helper waits until the
// caller has computed them).
void hook_turns(AheadPoint p, size_t k) {
  if (p == AheadPoint::Claimed) g_helper_in = true;
  if (p == AheadPoint::BeforeClaim && (k / 3) % 2 == 1)
    await([k] { return g_caller_block.load() >= k || g_loop_done.load(); });
}
// Holds block 3 once claimed until the caller waits for it.
void hook_meet(AheadPoint p, size_t k) {
  if (p != AheadPoint::Claimed || k != 3) return;
  g_helper_in = true;
  await([] {
    const BlockAhead* a = g_ahead.load();
    return (a && a->caller_waits() > 0) || g_loop_done.load();
  });
}
// Holds block g_hold between its claim and its evaluation until released.
void hook_hold(AheadPoint p, size_t k) {
  if (p != AheadPoint::Claimed || k != g_hold.load()) return;
  g_entered = true;
  await([] { return g_release.load(); });
  g_left = true;
}

struct Scoped {
  AheadOptions saved = ahead_options();
  explicit Scoped(const AheadOptions& o) {
    set_ahead_options(o);
    g_caller_block = 0;
    g_loop_done = false;
    g_hold = SIZE_MAX;
    g_entered = g_release = g_left = false;
    g_ahead = nullptr;
    g_helper_in = false;
    g_await_helper = o.hook == hook_turns || o.hook == hook_meet;
  }
  ~Scoped() { set_ahead_options(saved); }
};

struct Outcome {
  uint64_t frames = 14695981039346656037ull;  // the indicator values of every frame, folded
  uint64_t hash = 0;
  std::optional<uint64_t> aborted_at;
  bool ahead = false;
  size_t blocks = 0, by_helper = 0, caller_waits = 0;
};

void fold(uint64_t& h, double x) {
  uint64_t u;
  std::memcpy(&u, &x, 8);
  h = (h ^ u) * 1099511628211ull;
}

SimConfig units() { return test::units_config(); }

// A cross of slots 0 and 1 trading every turn, so that the run hash rests on the values too.
// throw_at: the driver throws after that bar (an early exit of the bar loop).
void drive(SimState& sim, Outcome& o, size_t throw_at = SIZE_MAX) {
  std::vector<double> frame(F_IND + sim.outputs);
  while (sim_step(sim, frame.data())) {
    const size_t c = sim.current - 1;
    g_caller_block = c / EVAL_BLOCK;
    for (size_t k = 0; k < sim.outputs; ++k) fold(o.frames, frame[F_IND + k]);
    if (sim.ahead) {
      g_ahead = sim.ahead.get();
      o.ahead = true;
      o.blocks = sim.ahead->blocks();
      o.by_helper = sim.ahead->by_helper();
      o.caller_waits = sim.ahead->caller_waits();
    }
    // the helper takes the block it is to hold before the run goes on
    if (c == 0 && g_hold.load() != SIZE_MAX) await([] { return g_entered.load(); });
    if (c == 0 && sim.ahead && g_await_helper.load()) await([] { return g_helper_in.load(); });
    if (c == throw_at) throw std::runtime_error("early exit");
    const double fast = frame[F_IND], slow = frame[F_IND + 1], pos = frame[F_POS];
    if (fast > slow && pos <= 0) {
      const Order in = test::market_long();
      apply_intents(sim, &in, 1);
    } else if (fast < slow && pos >= 0) {
      const Order in = test::market_short();
      apply_intents(sim, &in, 1);
    }
  }
  g_loop_done = true;
}

Outcome run(const indtest::Series& s, const std::vector<IndicatorReq>& reqs, const SimConfig& cfg = units()) {
  auto made = new_sim_state(s.view(), reqs, cfg, true);
  if (!made.ok()) throw std::runtime_error(made.error());
  SimState sim = std::move(made).value();
  Outcome o;
  drive(sim, o);
  SimResult r = finish_sim(std::move(sim));
  settle_monte_carlo(r);
  o.hash = r.hash;
  o.aborted_at = r.aborted_at;
  return o;
}

Outcome in_place(const indtest::Series& s, const std::vector<IndicatorReq>& reqs, const SimConfig& cfg = units()) {
  Scoped off({AheadMode::Off});
  return run(s, reqs, cfg);
}

std::vector<IndicatorReq> ema_pair() { return {req(K::Ema, 12), req(K::Ema, 26)}; }

std::vector<IndicatorReq> many_slots() {
  auto r = ema_pair();
  for (const auto& q : all_kinds()) r.push_back(q);
  for (const auto& q : all_kinds(SRC_HLC3, indtest::HOUR * 4))
    if (!is_detector(q.kind)) r.push_back(q);
  r.push_back(req(K::Ema, 10, 0, 0, 0, SRC_SLOT, 2));
  return r;
}

TEST(BlockAhead, SameBitsWhoeverComputesTheBlocks) {
  struct RunCase {
    const char* name;
    size_t bars;
    std::vector<IndicatorReq> reqs;
  };
  const std::vector<RunCase> runs = {
      {"two EMAs", 40000, ema_pair()},
      {"many slots", 9000, many_slots()},
      {"shorter than a block", 700, ema_pair()},
      {"too short to hand over", (AHEAD_MIN_BLOCKS - 1) * EVAL_BLOCK, ema_pair()},
      {"just long enough, the last block one bar", (AHEAD_MIN_BLOCKS - 1) * EVAL_BLOCK + 1, ema_pair()},
  };
  enum Who { HELPER_OR_CALLER, HELPER, CALLER, IN_TURNS, MEET };
  struct ModeCase {
    const char* name;
    Who who;
    AheadOptions options;
  };
  const std::vector<ModeCase> modes = {
      {"first come", HELPER_OR_CALLER, {AheadMode::On}},
      {"helper", HELPER, {AheadMode::HelperOnly, size_t(1) << 20}},
      {"helper, smallest ring", HELPER, {AheadMode::HelperOnly, 0}},
      {"caller", CALLER, {AheadMode::On, size_t(1) << 20, hook_never}},
      {"in turns, smallest ring", IN_TURNS, {AheadMode::On, 0, hook_turns}},
      {"caller waits for the helper's block", MEET, {AheadMode::On, size_t(1) << 20, hook_meet}},
  };
  // Without a processor to spare (one processor), AheadMode::On leaves the helper out by design.
  const bool spare = processor_to_spare();
  for (const RunCase& rc : runs) {
    const auto series = random_walk(rc.bars, 7, 100, 0.3, 0, indtest::MINUTE);
    const Outcome want = in_place(series, rc.reqs);
    EXPECT_FALSE(want.ahead);
    for (const ModeCase& m : modes) {
      if (m.options.mode == AheadMode::On && !spare) continue;
      SCOPED_TRACE(std::string(rc.name) + ", " + m.name);
      Scoped scoped(m.options);
      const Outcome got = run(series, rc.reqs);
      EXPECT_EQ(got.frames, want.frames);
      EXPECT_EQ(got.hash, want.hash);
      const bool ahead = rc.bars > (AHEAD_MIN_BLOCKS - 1) * EVAL_BLOCK;
      ASSERT_EQ(got.ahead, ahead);
      if (!ahead) continue;
      ASSERT_EQ(got.blocks, (rc.bars + EVAL_BLOCK - 1) / EVAL_BLOCK);
      if (m.who == HELPER) {
        EXPECT_EQ(got.by_helper, got.blocks);
      } else if (m.who == CALLER) {
        EXPECT_EQ(got.by_helper, 0u);
      }
      if (m.who == MEET) {
        EXPECT_GT(got.caller_waits, 0u);
      }
      if (m.who == IN_TURNS) {
        EXPECT_GT(got.by_helper, 0u);
        EXPECT_LE(got.by_helper, got.blocks - 3);
      }
    }
  }
}

// An abort limit, or the driver leaving the loop by an exception, while the helper is in the
// middle of a block ahead: the run's memory goes only after the helper has let go of it (under
// the address sanitizer a write into a freed ring shows at once).
TEST(BlockAhead, RunEndsEarlyWhileTheHelperIsMidBlock) {
  if (!processor_to_spare()) GTEST_SKIP() << "one processor: no helper beside the run";
  const auto series = random_walk(30000, 11, 100, 0.3, 0, indtest::MINUTE);
  SimConfig aborting = units();
  aborting.max_losing_streak = 3;
  const Outcome want = in_place(series, ema_pair(), aborting);
  ASSERT_TRUE(want.aborted_at.has_value());
  ASSERT_LT(*want.aborted_at + 3 * EVAL_BLOCK, series.size());

  for (const bool by_exception : {false, true}) {
    SCOPED_TRACE(by_exception ? "exception" : "abort limit");
    Scoped scoped({AheadMode::On, size_t(1) << 20, hook_hold});
    const size_t stop_bar = by_exception ? 1500 : *want.aborted_at;
    g_hold = stop_bar / EVAL_BLOCK + 2;
    // Releases the helper a while after it was caught mid-block: meanwhile the run is ended.
    std::thread releaser([] {
      if (!await([] { return g_entered.load(); })) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      g_release = true;
    });
    Outcome o;
    {
      auto made = new_sim_state(series.view(), ema_pair(), by_exception ? units() : aborting, true);
      ASSERT_TRUE(made.ok()) << made.error();
      SimState sim = std::move(made).value();
      if (by_exception) {
        EXPECT_THROW(drive(sim, o, stop_bar), std::runtime_error);
      } else {
        drive(sim, o);
        SimResult r = finish_sim(std::move(sim));
        settle_monte_carlo(r);
        EXPECT_EQ(r.aborted_at, want.aborted_at);
        EXPECT_EQ(r.hash, want.hash);
        EXPECT_EQ(o.frames, want.frames);
      }
    }
    ASSERT_TRUE(g_entered.load());
    EXPECT_TRUE(g_left.load()) << "the run's state went while the helper held its block";
    g_release = true;
    releaser.join();
    EXPECT_TRUE(o.ahead);
  }
}

TEST(BlockAhead, ConcurrentRunsKeepTheirBits) {
  if (!processor_to_spare()) GTEST_SKIP() << "one processor: no helper beside the runs";
  std::vector<indtest::Series> series;
  std::vector<Outcome> want;
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    series.push_back(random_walk(20000 + seed * 777, seed, 100, 0.3, 0, indtest::MINUTE));
    want.push_back(in_place(series.back(), ema_pair()));
  }
  Scoped scoped({AheadMode::On});
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (size_t w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      for (size_t i = 0; i < 6; ++i) {
        const size_t j = (w + i) % series.size();
        const Outcome got = run(series[j], ema_pair());
        if (got.frames != want[j].frames || got.hash != want[j].hash || !got.ahead) ++wrong;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

size_t own_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return size_t(CPU_COUNT(&set));
}

// A batch of workers on every processor it was given has no room for the helper: its runs
// compute their blocks in place (same bits); a batch that leaves a processor free is helped.
TEST(BlockAhead, HelperOnlyBesideABatchThatLeavesAProcessorFree) {
  const size_t n = own_processors();
  if (n < 2) GTEST_SKIP() << "one processor";
  const auto series = random_walk(20000, 3, 100, 0.3, 0, indtest::MINUTE);
  const Outcome want = in_place(series, ema_pair());
  Scoped scoped({AheadMode::On});
  for (const size_t workers : {n, size_t(1)}) {
    std::atomic<size_t> started{0}, finished{0};
    std::vector<std::optional<Outcome>> got(workers);
    ParallelJobs pool;
    pool.workers = workers;
    pool.pin = true;
    // as many jobs as workers, each waiting for the others: every worker busy at once
    run_parallel(workers, pool, [&](size_t j, size_t) {
      started.fetch_add(1);
      await([&] { return started.load() == workers; });
      got[j] = run(series, ema_pair());
      finished.fetch_add(1);
      await([&] { return finished.load() == workers; });  // nobody leaves while another starts its run
    });
    for (const auto& o : got) {
      ASSERT_TRUE(o.has_value());
      EXPECT_EQ(o->frames, want.frames) << workers << " workers";
      EXPECT_EQ(o->hash, want.hash) << workers << " workers";
      EXPECT_EQ(o->ahead, workers < n) << workers << " workers";
    }
  }
}

// A live run: the first bars blockwise (ahead), then bar by bar on the plan taken back.
TEST(BlockAhead, LiveRebindTakesThePlanBack) {
  const auto all = random_walk(8300 + 30, 5, 100, 0.3, 0, indtest::MINUTE);
  const auto reqs = ema_pair();
  auto whole = compute_indicators(reqs, all.view());
  ASSERT_TRUE(whole.ok()) << whole.error();

  Scoped scoped({AheadMode::HelperOnly});
  indtest::Series buf;
  const size_t first = 8300;
  for (size_t c = 0; c < first; ++c) buf.push(all.t[c], all.o[c], all.h[c], all.l[c], all.c[c], all.v[c], all.day[c]);
  auto made = new_sim_state(buf.view(), reqs, SimConfig{}, true);
  ASSERT_TRUE(made.ok()) << made.error();
  SimState sim = std::move(made).value();
  std::vector<double> frame(F_IND + sim.outputs);
  for (size_t c = 0; c < all.size(); ++c) {
    if (c >= first) {
      buf.push(all.t[c], all.o[c], all.h[c], all.l[c], all.c[c], all.v[c], all.day[c]);
      ASSERT_TRUE(rebind_sim_bars(sim, buf.view()).ok());
      EXPECT_FALSE(sim.ahead);
    }
    ASSERT_TRUE(sim_step(sim, frame.data()));
    if (c == 0) {
      EXPECT_TRUE(sim.ahead);
    }
    for (size_t k = 0; k < 2; ++k)
      ASSERT_TRUE(indtest::same(frame[F_IND + k], (*whole)[k][c])) << "bar " << c << " slot " << k;
  }
}

}  // namespace
}  // namespace qb
