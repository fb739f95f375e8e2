/*
 * Checks the metrics gathered during a simulation, the table of metric names, the run hash and the
 * Monte Carlo drawdown. The metric tests start from fresh(), feed days, bars or trades by hand and
 * then read the counters, so the order of the calls is part of what they check. A day is counted
 * only when the next one begins. The Monte Carlo function reorders the list it is given, so tests
 * that compare calls give each its own copy. Where results must not drift at all, they are
 * compared as bit patterns.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "common/rng.h"
#include "engine/metrics.h"
#include "engine/tests/sim_harness.h"

namespace qb {
namespace {
using namespace qb::test;

// Capital is 100000 and the daily profit threshold 0.5 %; the 5 is the number of best trades kept.
// The expected values below depend on these.
SimMetrics fresh() { return new_sim_metrics(100000, 0.5, 5, 95, 1000, 0); }

// A long trade of one unit entered at 100, so the exit price agrees with the P&L: -3 exits at 97.
// By default it opens and closes on the same day.
Trade trade(double pnl, uint32_t entry_day = 19675, uint32_t exit_day = 19675) {
  Trade t{};
  t.quantity = 1;
  t.entry_price = 100;
  t.exit_price = 100 + pnl;
  t.pnl = pnl;
  t.entry_day = entry_day;
  t.exit_day = exit_day;
  t.is_long = true;
  return t;
}

TEST(Metrics, DayClassification) {
  SimMetrics m = fresh();
  metrics_on_new_day(m, 19675);
  // The arguments are the bar's worst, best and closing equity. The gain of 500 sits right on the
  // threshold and still counts as a profitable day.
  metrics_on_bar(m, 100000, 100500, 100500, false);  // exactly 0.5 % of capital
  metrics_on_new_day(m, 19676);
  metrics_on_bar(m, 100500, 100500, 100500, false);  // P&L 0
  // Closes day 19676. Day 19677 has only begun, so two days are counted, and the flat one is
  // neither winning nor losing.
  metrics_on_new_day(m, 19677);
  EXPECT_EQ(m.days, 2u);
  EXPECT_EQ(m.winning_days, 1u);
  EXPECT_EQ(m.profitable_days, 1u);
  EXPECT_EQ(m.losing_days, 0u);
  EXPECT_EQ(m.no_high_run_max, 1u);
}

TEST(Metrics, OvernightAndWeekend) {
  // Day numbers count from 1970-01-01, a Thursday, so a remainder of 1 modulo 7 is a Friday: 19678
  // = 7 * 2811 + 1. A weekend counts as held only when the trade reaches the next Monday-based
  // week, which is why Monday to Sunday expects 0.
  struct Row {
    uint32_t entry, exit;
    uint32_t overnight, weekend;
  } rows[] = {
      {19678, 19681, 1, 1},  // Friday to the next Monday
      {19674, 19680, 1, 0},  // Monday to Sunday of the same week
      {19675, 19675, 0, 0},
  };
  for (const Row& r : rows) {
    SimMetrics m = fresh();
    metrics_on_trade(m, trade(1, r.entry, r.exit), 1);
    EXPECT_EQ(m.held_overnight, r.overnight) << r.entry;
    EXPECT_EQ(m.held_weekend, r.weekend) << r.entry;
  }
}

TEST(Metrics, BestTradesKeepsTheLargest) {
  SimMetrics m = fresh();
  // Six trades for five places: the 1 drops out, and the two equal 9s both stay.
  for (double p : {3.0, 9.0, 1.0, 9.0, 7.0, 2.0}) metrics_on_trade(m, trade(p), 1);
  ASSERT_EQ(m.best_trades_count, 5u);
  const double want[] = {9, 9, 7, 3, 2};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(m.best_trades[i], want[i]);
  EXPECT_EQ(m.streak, 6);
  EXPECT_EQ(m.largest_win, 9);
}

TEST(Metrics, StreaksAndLargest) {
  SimMetrics m = fresh();
  // The zero trade is neither a win nor a loss: as a win it would make the win streak 2, as a loss
  // it would make the loss streak 4. It still counts among the 7 closed trades.
  for (double p : {-1.0, -2.0, 5.0, 0.0, -3.0, -1.0, -1.0}) metrics_on_trade(m, trade(p), 1);
  EXPECT_EQ(m.loss_streak_max, 3u);
  EXPECT_EQ(m.win_streak_max, 1u);
  EXPECT_EQ(m.streak, -3);
  // The same loss is kept signed here and as a positive size in max_trade_loss.
  EXPECT_EQ(m.largest_loss, -3);
  EXPECT_EQ(m.max_trade_loss, 3);
  EXPECT_EQ(m.closed_trades, 7u);
  EXPECT_EQ(m.trade_pnls.size(), 7u);
}

TEST(Metrics, IntrabarDrawdownBeforeNewPeak) {
  SimMetrics m = fresh();
  metrics_on_new_day(m, 19675);
  metrics_on_bar(m, 99990, 100020, 100010, true);
  // The low is measured against the old peak: 100000 - 99990 = 10. Raising the peak to the close
  // first would give 20.
  EXPECT_EQ(m.max_drawdown, 10);
  // The peak follows the closing equity, not the bar's best of 100020, while the run-up does use
  // that best: 100020 - 100000 = 20.
  EXPECT_EQ(m.peak_equity, 100010);
  EXPECT_EQ(m.max_runup, 20);
}

TEST(MetricNames, LookupAndCriteria) {
  EXPECT_EQ(metric_index("net profit %"), 1);
  EXPECT_EQ(metric_index("EQUITY CURVE R²"), 52);
  // Lookup ignores case but does not trim, so the trailing blank makes the name unknown, reported
  // as 255.
  EXPECT_EQ(metric_index("Net Profit "), 255);
  EXPECT_EQ(metric_index("Net Profit"), 0);
  EXPECT_EQ(std::string(metric_name(66)), "Outperformance vs Buy & Hold");
  const std::string j = criteria_json();
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(j.rfind("[\"Net Profit\",\"Net Profit %\",", 0), 0u);
  EXPECT_EQ(j.substr(j.size() - 31), "\"Outperformance vs Buy & Hold\"]");
  size_t commas = 0;
  for (char ch : j) commas += ch == ',';
  // 67 names need 66 separators, so this also shows that no name contains a comma.
  EXPECT_EQ(commas, 66u);
  EXPECT_EQ(j.find(' ', 0) != std::string::npos, true);  // blanks only inside names
  EXPECT_EQ(j.find("\", \""), std::string::npos);
}

TEST(RunHash, Fnv1aVectors) {
  struct Row {
    const char* text;
    uint64_t hash;
  } rows[] = {
      {"", 0xcbf29ce484222325ull},
      {"a", 0xaf63dc4c8601ec8cull},
      {"foobar", 0x85944171f73967e8ull},
  };
  for (const Row& r : rows)
    EXPECT_EQ(fnv1a_bytes(FNV_OFFSET, r.text, std::strlen(r.text)), r.hash) << r.text;
  // the run hash walks each value's bytes least significant first, then the bar count
  double v[METRIC_COUNT];
  // Multiples of 0.5 are exact in binary and all differ, so values hashed in the wrong order would
  // show.
  for (size_t i = 0; i < METRIC_COUNT; ++i) v[i] = static_cast<double>(i) * 0.5;
  uint64_t bars = 1234;
  unsigned char bytes[METRIC_COUNT * 8 + 8];
  for (size_t i = 0; i < METRIC_COUNT; ++i) {
    const uint64_t b = std::bit_cast<uint64_t>(v[i]);
    // Shifting fixes the byte order whatever the host's: 0.5 is 0x3FE0000000000000 and gives six
    // zero bytes, then 0xE0, then 0x3F.
    for (int k = 0; k < 8; ++k) bytes[i * 8 + k] = static_cast<unsigned char>(b >> (8 * k));
  }
  for (int k = 0; k < 8; ++k) bytes[METRIC_COUNT * 8 + k] = static_cast<unsigned char>(bars >> (8 * k));
  EXPECT_EQ(run_hash(v, bars), fnv1a_bytes(FNV_OFFSET, bytes, sizeof bytes));
  EXPECT_NE(run_hash(v, bars), run_hash(v, bars + 1));
  // The hash works on bits, so a NaN with another payload would change it.
  EXPECT_EQ(std::bit_cast<uint64_t>(rule_nan()), 0x7FF8000000000000ull);
  EXPECT_EQ(hash_hex(0x00ab00000000cdefull), "00ab00000000cdef");
}

TEST(MonteCarlo, OneLosingTrade) {
  std::vector<float> pnls{-1000.0f};
  // With one trade every shuffle is the same: 1000 lost of 100000 is 1 %.
  EXPECT_EQ(monte_carlo_drawdown_pct(pnls, 1000, 95, 100000), 1.0);
  std::vector<float> none;
  EXPECT_TRUE(std::isnan(monte_carlo_drawdown_pct(none, 1000, 95, 100000)));
  std::vector<float> some{1, 2};
  EXPECT_TRUE(std::isnan(monte_carlo_drawdown_pct(some, 0, 95, 100000)));
}

TEST(MonteCarlo, PercentileOfShuffles) {
  // a fixed list always has the same drawdown set; the percentile position follows the runs
  std::vector<float> base{-500, 300, -200, 800, -700, 100, 50};
  // Each call needs its own copy, since the list comes back shuffled and a second call on it would
  // start from another order.
  std::vector<float> a = base, b = base;
  const double x = monte_carlo_drawdown_pct(a, 200, 95, 100000);
  const double y = monte_carlo_drawdown_pct(b, 200, 95, 100000);
  EXPECT_EQ(std::bit_cast<uint64_t>(x), std::bit_cast<uint64_t>(y));
  std::vector<float> c = base;
  // Percentiles 0 and 100 pick the smallest and largest drawdown of the 200 shuffles, which must
  // bracket the 95th.
  const double lo = monte_carlo_drawdown_pct(c, 200, 0, 100000);
  std::vector<float> d = base;
  const double hi = monte_carlo_drawdown_pct(d, 200, 100, 100000);
  EXPECT_LE(lo, x);
  EXPECT_LE(x, hi);
  EXPECT_GE(lo, 0.0);
  // The losses add up to 500 + 200 + 700 = 1400, or 1.4 % of capital. The largest alone, 700,
  // gives the lower bound of 0.7 %.
  EXPECT_LE(hi, 1.4 + 1e-12);  // never worse than all losses in a row
  EXPECT_GE(hi, 0.7);                          // at least the single largest loss
}

// Values from an independent transcription of the shuffle (seed, wyrand, Lemire, pairs of swaps).
TEST(MonteCarlo, MatchesReferenceShuffles) {
  const std::vector<float> mixed{-284.72f, -613.39f, 336.78f, -762.37f, 118.18f, -205.19f, -789.8f,
                                 64.13f,   -828.76f, -76.07f, -767.27f, -727.65f, -93.41f, 671.02f,
                                 -664.78f, -475.85f, 292.12f, 900.65f,  196.5f,   -146.31f, 954.88f,
                                 -811.49f, 731.09f,  -349.74f, -625.92f};
  const std::vector<float> odd{1.1f, -2.2f, 3.3f, -4.4f, 5.5f, -6.6f, 7.7f, -8.8f, 9.9f, -10.1f, 0.25f};
  struct Row {
    std::vector<float> pnls;
    uint32_t runs;
    double pct, capital, want;
  } rows[] = {
      {mixed, 100, 60, 50000, 10.300280014038087},
      {mixed, 1000, 95, 50000, 12.770340011596678},
      {odd, 7, 50, 100000, 0.017550000905990598},  // insertion-sort path, odd count
  };
  // Not const, because the call reorders the row's own list.
  for (Row& r : rows) {
    SCOPED_TRACE(r.runs);
    EXPECT_DOUBLE_EQ(monte_carlo_drawdown_pct(r.pnls, r.runs, r.pct, r.capital), r.want);
  }
}

// Long lists, odd and even, with and without a NaN or a negative zero in them, pinned by their
// bits: a faster pass over the shuffles must give the same percentile and leave the list in
// the same order.
TEST(MonteCarlo, LongListsKeepTheirBits) {
  XoshiroRng g(5);
  std::vector<float> base(3001);
  // One fixed list for all rows; a shorter row takes its first n values, so changing the seed or
  // this formula invalidates every pinned number.
  for (float& f : base) f = static_cast<float>(20 + 250 * g.next_normal());
  struct Row {
    size_t n;
    int special;  // 0 none, 1 a NaN, 2 a negative zero, 3 an infinity
    uint32_t runs;
    double pct, capital;
    // Bits of the percentage, and a hash of the list's order after the call.
    uint64_t want, order;
  } rows[] = {
      {3001, 0, 1000, 95, 100000, 0x4025d26e6bcbc6a8ull, 0x09d107a261e5ea9cull},
      {3000, 0, 333, 50, 100000, 0x401b9fbf2270a3d8ull, 0xd1317387e66edf22ull},
      {2, 0, 1000, 95, 1000, 0x404291acb3333333ull, 0x8931641f410af70eull},
      {3, 0, 25, 99, 1000, 0x404291acb3333333ull, 0x43e5bc99ee905165ull},
      {501, 1, 200, 95, 100000, 0x4019f589bc3126eaull, 0x09a028b36a5c8778ull},
      {500, 2, 200, 95, 100000, 0x401bbb55e3e353f8ull, 0x8d15f0e6adee566eull},
      {500, 3, 200, 95, 100000, 0x7ff0000000000000ull, 0x5172bcf755124740ull},
      {500, 0, 200, 95, -0.0, 0xfff0000000000000ull, 0x74a7658d91c9f276ull},
      {500, 0, 200, 95, 0, 0x7ff0000000000000ull, 0x74a7658d91c9f276ull},
  };
  for (const Row& r : rows) {
    std::vector<float> a(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (r.special == 1) a[r.n / 2] = std::numeric_limits<float>::quiet_NaN();
    if (r.special == 2) a[1] = -0.0f;
    if (r.special == 3) a[r.n - 1] = -std::numeric_limits<float>::infinity();
    // Capital does not influence the shuffling: the rows with capital 0 and -0.0 end in the same
    // order, and dividing by them gives plus and minus infinity.
    const double x = monte_carlo_drawdown_pct(a, r.runs, r.pct, r.capital);
    // Hashes the floats as they lie in memory, so the pinned order values assume a little-endian
    // host.
    const uint64_t order = fnv1a_bytes(FNV_OFFSET, a.data(), a.size() * sizeof(float));
    EXPECT_EQ(std::bit_cast<uint64_t>(x), r.want) << r.n << " " << r.special;
    EXPECT_EQ(order, r.order) << r.n << " " << r.special;
  }
}

}  // namespace
}  // namespace qb
