// The run's Monte Carlo drawdown against a plain transcription of its rules (FNV seed of the
// pnls, wyrand, Lemire's index, one Fisher-Yates shuffle per run continuing from the order the
// run before left, the drawdown of each order, the percentile), bit for bit: the result and the
// order the list is left in. A faster drawdown must keep both for every input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/rng.h"
#include "engine/mc_later.h"
#include "engine/mc_shuffles.h"
#include "engine/metrics.h"

namespace qb {
namespace {

namespace ref {

double nan_max(double a, double b) { return (b > a || a != a) ? b : a; }

uint64_t wyrand(uint64_t& s) {
  s += 0xa0761d6478bd642full;
  const unsigned __int128 t = static_cast<unsigned __int128>(s) * (s ^ 0xe7037ed1a0b428dbull);
  return static_cast<uint64_t>(t >> 64) ^ static_cast<uint64_t>(t);
}

uint32_t index_below(uint32_t u, uint32_t r, uint64_t& s, uint64_t& redraws) {
  uint64_t w = static_cast<uint64_t>(u) * r;
  if (static_cast<uint32_t>(w) < r) {
    const uint32_t t = static_cast<uint32_t>(0u - r) % r;
    while (static_cast<uint32_t>(w) < t) {
      ++redraws;
      u = static_cast<uint32_t>(wyrand(s));
      w = static_cast<uint64_t>(u) * r;
    }
  }
  return static_cast<uint32_t>(w >> 32);
}

// One shuffle and the deepest fall from a peak of the equity over the new order, the trades
// taken two at a time: the equity after a pair is equity + (first + second).
double shuffle_drawdown(std::vector<float>& a, double capital, uint64_t& s, uint64_t& redraws) {
  const size_t m = a.size();
  double equity = capital, peak = capital, worst = 0;
  size_t k = 0;
  for (; k + 1 < m; k += 2) {
    const uint64_t x = wyrand(s);
    const size_t j = k + index_below(static_cast<uint32_t>(x), static_cast<uint32_t>(m - k), s, redraws);
    std::swap(a[j], a[k]);
    const size_t j2 =
        k + 1 + index_below(static_cast<uint32_t>(x >> 32), static_cast<uint32_t>(m - k - 1), s, redraws);
    std::swap(a[j2], a[k + 1]);
    const double v0 = a[k], v1 = a[k + 1];
    const double e1 = equity + v0;
    const double e2 = equity + (v0 + v1);
    const double p1 = nan_max(e1, peak);
    peak = nan_max(e2, p1);
    worst = nan_max(nan_max(worst, peak - e2), p1 - e1);
    equity = e2;
  }
  if (k + 1 == m) {
    const uint64_t x = wyrand(s);
    (void)index_below(static_cast<uint32_t>(x), 1, s, redraws);
    equity += static_cast<double>(a[k]);
    worst = nan_max(worst, nan_max(equity, peak) - equity);
  }
  return worst;
}

int64_t key(double x) {
  const int64_t b = std::bit_cast<int64_t>(x);
  return b ^ static_cast<int64_t>(static_cast<uint64_t>(b >> 63) >> 1);
}

double monte_carlo_drawdown_pct(std::vector<float>& a, uint32_t runs, double percentile, double capital,
                                uint64_t& redraws) {
  if (runs == 0 || a.empty()) return std::bit_cast<double>(0x7FF8000000000000ull);
  uint64_t s = FNV_OFFSET;
  for (float f : a) s = (s ^ std::bit_cast<uint32_t>(f)) * FNV_PRIME;
  std::vector<double> dds;
  for (uint32_t r = 0; r < runs; ++r) dds.push_back(shuffle_drawdown(a, capital, s, redraws));
  std::stable_sort(dds.begin(), dds.end(), [](double x, double y) { return key(x) < key(y); });
  const double qf = std::ceil(static_cast<double>(runs) * percentile / 100);
  uint64_t q = 0;
  if (qf >= 18446744073709551616.0) q = ~0ull;
  else if (qf > 0) q = static_cast<uint64_t>(qf);
  const size_t pos = q == 0 ? 0 : static_cast<size_t>(std::min<uint64_t>(q, runs) - 1);
  return dds[pos] / capital * 100;
}

}  // namespace ref

std::vector<float> normal_pnls(size_t n, uint64_t seed, float mean = 20, float sd = 250) {
  XoshiroRng g(seed);
  std::vector<float> v(n);
  for (float& f : v) f = static_cast<float>(mean + sd * g.next_normal());
  return v;
}

struct Case {
  std::string name;
  std::vector<float> pnls;
  uint32_t runs;
  double pct, capital;
};

std::vector<Case> cases() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const double dnan = std::numeric_limits<double>::quiet_NaN();
  const double dinf = std::numeric_limits<double>::infinity();
  const std::vector<float> odd = normal_pnls(11, 1), even = normal_pnls(12, 2);
  std::vector<float> with_nan = normal_pnls(301, 3), with_inf = normal_pnls(300, 4),
                     with_neg_inf = normal_pnls(257, 5), with_neg_zero = normal_pnls(256, 6),
                     signalling = normal_pnls(64, 7), tiny = normal_pnls(99, 8, 0, 1e-40f),
                     huge = normal_pnls(77, 9, 0, 3e38f), both_inf = normal_pnls(40, 10);
  with_nan[150] = nan;
  with_inf[7] = inf;
  with_neg_inf[256] = -inf;
  with_neg_zero[1] = -0.0f;
  signalling[3] = std::numeric_limits<float>::signaling_NaN();
  both_inf[0] = inf;
  both_inf[39] = -inf;
  std::vector<float> long_nan = normal_pnls(3001, 16), long_inf = normal_pnls(2000, 17);
  long_nan[1234] = nan;
  long_inf[1999] = inf;
  std::vector<float> zeros(10, 0.0f), all_nan(9, nan);
  // magnitudes from 1e-8 to 1e7, so that sums in double round and their grouping shows
  std::vector<float> mixed = normal_pnls(2001, 18);
  for (size_t i = 0; i < mixed.size(); ++i) mixed[i] *= std::pow(10.0f, static_cast<float>(i % 16) - 8);
  return {
      {"none", {}, 1000, 95, 100000},
      {"no runs", odd, 0, 95, 100000},
      {"one loss", {-1000.0f}, 1000, 95, 100000},
      {"one gain", {1000.0f}, 7, 95, 100000},
      {"one NaN", {nan}, 30, 95, 100000},
      {"two", {-3, 5}, 1000, 95, 1000},
      {"odd, one run", odd, 1, 95, 100000},
      {"odd, 7 runs", odd, 7, 50, 100000},
      {"even, 20 runs", even, 20, 95, 100000},
      {"even, 21 runs", even, 21, 95, 100000},
      {"odd, 1000 runs", odd, 1000, 95, 100000},
      {"percentile 0", even, 200, 0, 100000},
      {"percentile 100", even, 200, 100, 100000},
      {"percentile above 100", even, 200, 250, 100000},
      {"negative percentile", even, 200, -5, 100000},
      {"NaN percentile", even, 200, dnan, 100000},
      {"capital 0", even, 200, 95, 0},
      {"capital -0", even, 200, 95, -0.0},
      {"negative capital", odd, 300, 95, -50000},
      {"NaN capital", odd, 300, 95, dnan},
      {"infinite capital", odd, 300, 95, dinf},
      {"a NaN", with_nan, 200, 95, 100000},
      {"an infinity", with_inf, 200, 95, 100000},
      {"a negative infinity", with_neg_inf, 21, 95, 100000},
      {"both infinities", both_inf, 25, 95, 100000},
      {"a negative zero", with_neg_zero, 200, 95, 100000},
      {"a signalling NaN", signalling, 50, 95, 100000},
      {"only NaN", all_nan, 50, 95, 100000},
      {"zeros", zeros, 50, 95, 100000},
      {"subnormal", tiny, 100, 95, 1e-30},
      {"huge", huge, 100, 95, 100000},
      {"mixed magnitudes", mixed, 300, 95, 100000},
      {"mixed magnitudes, few runs", mixed, 9, 50, 3},
      // the size of the benchmark's run, odd and even
      {"2462 trades", normal_pnls(2462, 11), 1000, 95, 100000},
      {"3001 trades", normal_pnls(3001, 12), 333, 60, 100000},
      {"3001 trades, a NaN", long_nan, 1000, 95, 100000},
      {"2000 trades, an infinity", long_inf, 200, 95, 100000},
      // long enough that Lemire's index draws again now and then
      {"60001 trades", normal_pnls(60001, 13), 25, 95, 1000000},
      {"65536 trades", normal_pnls(65536, 14), 21, 95, 1000000},
      // the first count whose indices no longer fit in 16 bits
      {"65537 trades", normal_pnls(65537, 19), 22, 95, 1000000},
      {"70001 trades", normal_pnls(70001, 15), 3, 95, 1000000},
  };
}

uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

// Each form of the drawdown against the plain rules: in one thread with each instruction set's
// loops, and split, the indices drawn first (a few shuffles at a time, so that the stream must
// carry on between the pieces) and the swaps and drawdowns taken from them.
enum class Form { Base, Avx2, Split };

double drawdown_in(Form form, std::vector<float>& a, const Case& c) {
  if (form == Form::Base) return monte_carlo_drawdown_pct(a, c.runs, c.pct, c.capital, McIsa::Base);
  if (form == Form::Avx2) return monte_carlo_drawdown_pct(a, c.runs, c.pct, c.capital, McIsa::Avx2);
  McShuffles mc(a, c.runs, c.pct, c.capital);
  if (a.empty()) return mc.result();
  const size_t per = McShuffles::run_bytes(a.size());
  std::vector<char> idx(per * c.runs + 1);
  uint64_t s = McShuffles::seed(a);
  for (uint32_t r = 0, piece = 1; r < c.runs; r += piece, piece = piece % 5 + 2)
    McShuffles::draw(s, a.size(), std::min(piece, c.runs - r), idx.data() + r * per);
  for (uint32_t r = 0; r < c.runs; ++r) mc.take(idx.data() + r * per);
  EXPECT_EQ(mc.taken(), c.runs);
  return mc.result();
}

TEST(MonteCarloDrawdown, SameBitsAsThePlainRules) {
  std::vector<Form> forms = {Form::Base, Form::Split};
  if (mc_best_isa() == McIsa::Avx2) forms.push_back(Form::Avx2);
  uint64_t redraws_long = 0;
  for (const Case& c : cases()) {
    std::vector<float> want_order = c.pnls;
    uint64_t redraws = 0;
    const double want = ref::monte_carlo_drawdown_pct(want_order, c.runs, c.pct, c.capital, redraws);
    if (c.pnls.size() >= 60000) redraws_long += redraws;
    for (Form form : forms) {
      SCOPED_TRACE(c.name + (form == Form::Base ? ", baseline" : form == Form::Avx2 ? ", AVX2" : ", split"));
      std::vector<float> a = c.pnls;
      const double got = drawdown_in(form, a, c);
      EXPECT_EQ(bits(got), bits(want)) << got << " != " << want;
      ASSERT_EQ(a.size(), want_order.size());
      EXPECT_EQ(std::memcmp(a.data(), want_order.data(), a.size() * sizeof(float)), 0)
          << "the list is left in another order";
    }
  }
  EXPECT_GT(redraws_long, 0u) << "the long lists no longer reach Lemire's second draw";
  std::vector<float> a = normal_pnls(10, 1);
  EXPECT_EQ(bits(monte_carlo_drawdown_pct(a, 100, 95, 1000)),
            bits(monte_carlo_drawdown_pct(a = normal_pnls(10, 1), 100, 95, 1000, mc_best_isa())))
      << "the plain call takes the best loops";
}

// Handed to the helper thread, asked for at once, a little later or long after (so that the caller
// computes it itself, waits for it or finds it done), from many threads at once: always the
// in-place bits.
TEST(LaterDrawdown, SameBitsAsInPlaceFromManyThreads) {
  const std::vector<Case> all = cases();
  std::vector<double> want(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    std::vector<float> a = all[i].pnls;
    want[i] = monte_carlo_drawdown_pct(a, all[i].runs, all[i].pct, all[i].capital);
  }
  constexpr int THREADS = 8;
  std::vector<std::string> wrong[THREADS];
  std::atomic<int> split{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < all.size(); ++i) {
          const Case& c = all[i];
          LaterDrawdown later = LaterDrawdown::start(c.pnls, c.runs, c.pct, c.capital);
          split += later.split();
          const int how = (static_cast<int>(i) + t + round) % 5;
          if (how == 4) {
            // as the backtest asks: other work of the caller's while the helper draws
            int ran = 0;
            later.compute_here_unless_begun([&] { ++ran; });
            if (ran > 1) wrong[t].push_back(c.name + ": other work run twice");
          } else if (how) {
            std::this_thread::sleep_for(std::chrono::microseconds(how * 700));
          }
          if (bits(later.get()) != bits(want[i])) wrong[t].push_back(c.name);
          if (later.valid()) wrong[t].push_back(c.name + ": still valid");
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < THREADS; ++t) EXPECT_TRUE(wrong[t].empty()) << "thread " << t << ": " << wrong[t].front();
  EXPECT_GT(split.load(), 0) << "no run had the helper draw for it";
}

// The helper's index buffer: one run at a time holds it, back for the next as soon as its caller
// is done; a run whose indices it cannot hold is computed whole, with the same bits.
TEST(LaterDrawdown, OneBufferForOneRunAtATime) {
  const std::vector<float> pnls = normal_pnls(2462, 25);
  std::vector<float> a = pnls;
  const double want = monte_carlo_drawdown_pct(a, 1000, 95, 100000);
  LaterDrawdown first = LaterDrawdown::start(pnls, 1000, 95, 100000);
  LaterDrawdown second = LaterDrawdown::start(pnls, 1000, 95, 100000);
  EXPECT_TRUE(first.split());
  EXPECT_FALSE(second.split()) << "two runs share the buffer";
  EXPECT_EQ(bits(second.get()), bits(want));
  EXPECT_EQ(bits(first.get()), bits(want));
  for (int i = 0; i < 3; ++i) {
    LaterDrawdown again = LaterDrawdown::start(pnls, 1000, 95, 100000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the helper has begun it
    EXPECT_TRUE(again.split()) << "the buffer did not come back, round " << i;
    EXPECT_EQ(bits(again.get()), bits(want));
  }
  // 65537 trades take 4 bytes an index, 256 KiB a shuffle: 32 runs fill 8 MiB
  const std::vector<float> big = normal_pnls(65537, 26);
  for (uint32_t runs : {32u, 33u}) {
    SCOPED_TRACE(runs);
    std::vector<float> b = big;
    const double whole = monte_carlo_drawdown_pct(b, runs, 95, 1000000);
    LaterDrawdown later = LaterDrawdown::start(big, runs, 95, 1000000);
    EXPECT_EQ(later.split(), runs == 32u);
    EXPECT_EQ(bits(later.get()), bits(whole));
  }
}

// The size of bm_backtest's run alone, the caller arriving at every stage of the helper's work:
// before it begins, while it computes, after it is done.
TEST(LaterDrawdown, CallerArrivingAtEveryStage) {
  const std::vector<float> pnls = normal_pnls(2462, 21);
  std::vector<float> a = pnls;
  const double want = monte_carlo_drawdown_pct(a, 1000, 95, 100000);
  for (bool other_work : {false, true}) {
    for (int wait_us : {0, 50, 200, 500, 1000, 2000, 4000, 8000, 20000}) {
      SCOPED_TRACE(testing::Message() << wait_us << (other_work ? " with other work" : ""));
      LaterDrawdown later = LaterDrawdown::start(pnls, 1000, 95, 100000);
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(wait_us);
      while (std::chrono::steady_clock::now() < until) {
      }
      if (other_work) {
        const std::thread::id me = std::this_thread::get_id();
        int ran = 0;
        later.compute_here_unless_begun([&] {
          ++ran;
          EXPECT_EQ(std::this_thread::get_id(), me);
          std::this_thread::sleep_for(std::chrono::microseconds(700));
        });
        EXPECT_LE(ran, 1);
      }
      EXPECT_EQ(bits(later.get()), bits(want));
    }
  }
  LaterDrawdown none;
  EXPECT_FALSE(none.valid());
  EXPECT_TRUE(std::isnan(none.get()));
}

// Pieces of work from many threads at once, some asked for at once and some later: each runs once,
// what one throws comes back to its caller, and one dropped unasked has still run when it goes.
TEST(HelperTask, EachRunsOnceAndThrowsToItsCaller) {
  constexpr int THREADS = 8, TASKS = 300;
  std::vector<std::atomic<int>> ran(THREADS * TASKS);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < TASKS; ++i) {
        const int k = t * TASKS + i;
        const bool throws = i % 7 == 3;
        {
          HelperTask task = HelperTask::post([&, k, throws] {
            ran[k].fetch_add(1);
            if (throws) throw std::runtime_error("Aufgabe " + std::to_string(k));
          });
          if (i % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
          if (i % 11 == 10) continue;  // dropped unasked
          try {
            task.finish();
            if (throws) bad.fetch_add(1);
          } catch (const std::runtime_error& e) {
            if (!throws || e.what() != "Aufgabe " + std::to_string(k)) bad.fetch_add(1);
          }
        }
        if (ran[k].load() != 1) bad.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  for (auto& r : ran) ASSERT_EQ(r.load(), 1);
}

// One dropped unasked while the helper is busy with another: it runs in its destructor, before
// what it refers to goes.
TEST(HelperTask, DroppedUnaskedRunsBeforeItGoes) {
  std::atomic<bool> busy{false};
  HelperTask blocker = HelperTask::post([&] {
    busy = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  while (!busy) std::this_thread::yield();  // the helper (or, without one, this thread) has it
  int ran = 0;
  { HelperTask dropped = HelperTask::post([&] { ++ran; }); }
  EXPECT_EQ(ran, 1);
  blocker.finish();
}

// A process that leaves a drawdown unasked, or exits while the helper is in the middle of one,
// ends at once and cleanly.
TEST(LaterDrawdownDeathTest, ProcessExitsCleanlyWithJobsPending) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(20);  // a hang at exit ends in SIGALRM, not in the exit code
        const std::vector<float> pnls = normal_pnls(3001, 22);
        LaterDrawdown a = LaterDrawdown::start(pnls, 1000, 95, 100000);
        LaterDrawdown b = LaterDrawdown::start(pnls, 1000, 95, 100000);
        LaterDrawdown c = LaterDrawdown::start(normal_pnls(40000, 23), 100, 95, 100000);
        std::exit(3);
      },
      testing::ExitedWithCode(3), "");
  EXPECT_EXIT(
      {
        alarm(20);
        LaterDrawdown a = LaterDrawdown::start(normal_pnls(2462, 24), 1000, 95, 100000);
        (void)a.get();
        std::exit(4);
      },
      testing::ExitedWithCode(4), "");
}

}  // namespace
}  // namespace qb
