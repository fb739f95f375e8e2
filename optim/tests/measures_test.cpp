#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "common/float.h"
#include "common/rng.h"
#include "optim/measures.h"

namespace qb {
namespace {


TEST(WalkForward, WindowArithmetic) {
  auto rolling = walk_forward_windows(1000, 4, 0.25, false);
  ASSERT_TRUE(rolling.ok());
  const std::vector<WfWindow> expect{{6, 432, 432, 574}, {148, 574, 574, 716}, {290, 716, 716, 858}, {432, 858, 858, 1000}};
  EXPECT_EQ(*rolling, expect);

  auto anchored = walk_forward_windows(1000, 5, 0.2, true);
  ASSERT_TRUE(anchored.ok());
  const int64_t starts[] = {445, 556, 667, 778, 889};
  for (size_t w = 0; w < 5; ++w) {
    EXPECT_EQ((*anchored)[w].is_from, 0);
    EXPECT_EQ((*anchored)[w].oos_from, starts[w]);
    EXPECT_EQ((*anchored)[w].oos_to, starts[w] + 111);
    EXPECT_EQ((*anchored)[w].is_to, starts[w]);
  }
  EXPECT_EQ(anchored->back().oos_to, 1000);

  const std::string first = "Walk-Forward braucht ≥ 1 Fenster und einen OOS-Anteil zwischen 0 und 1";
  struct Bad {
    int64_t n;
    uint64_t k;
    double x;
    std::string msg;
  };
  for (const Bad& b : {Bad{6, 4, 0.25, "6 Bars reichen nicht für 4 Walk-Forward-Fenster"}, Bad{1000, 4, 0, first},
                       Bad{1000, 4, 1, first}, Bad{1000, 0, 0.3, first}, Bad{1000, 4, F64_NAN, first},
                       Bad{-5, 2, 0.5, "-5 Bars reichen nicht für 2 Walk-Forward-Fenster"}}) {
    auto r = walk_forward_windows(b.n, b.k, b.x, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), b.msg);
  }
}

TEST(MonthlyReturns, MonthEndsAgainstThePreviousMonthEnd) {
  // 1970-01-31, 1970-02-01, 1970-02-02.
  auto r = monthly_returns({100, 110, 121}, {30, 31, 32}, 100);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], 0);
  EXPECT_NEAR(r[1], 0.21, 1e-15);
  // Leap day and a year change: 2000-02-29 (11016), 2000-03-01, 2000-12-31 (11322), 2001-01-01.
  auto y = monthly_returns({50, 100, 100, 0, 10}, {11016, 11017, 11322, 11323, 11323}, 0);
  ASSERT_EQ(y.size(), 4u);
  EXPECT_TRUE(std::isnan(y[0]));  // the start value is not above 0
  EXPECT_EQ(y[1], 1.0);
  EXPECT_EQ(y[2], 0.0);
  EXPECT_NEAR(y[3], -0.9, 1e-15);  // the last value closes its month
  EXPECT_TRUE(monthly_returns({}, {}, 1).empty());
}

TEST(ReturnMoments, PopulationMoments) {
  auto [s, k] = return_moments({1, 2, 3, 4});
  EXPECT_NEAR(s, 0, 1e-15);
  EXPECT_NEAR(k, 1.64, 1e-12);
  EXPECT_EQ(return_moments({5, 5, 5}), (std::pair<double, double>{0, 3}));
  EXPECT_EQ(return_moments({1, 9}), (std::pair<double, double>{0, 3}));
  auto [s2, k2] = return_moments({0, 0, 0, 10});
  EXPECT_NEAR(s2, 1.1547005383792515, 1e-12);
  EXPECT_NEAR(k2, 2.3333333333333335, 1e-12);
}

TEST(NormPpf, InvertsTheDistributionFunction) {
  EXPECT_NEAR(norm_ppf(0.975), 1.959964, 5e-7);
  EXPECT_EQ(norm_ppf(0.5), 0);
  EXPECT_EQ(norm_ppf(0), -INFINITY);
  EXPECT_EQ(norm_ppf(1), INFINITY);
  for (double p : {F64_NAN, -0.1, 1.1}) EXPECT_TRUE(std::isnan(norm_ppf(p)));
  // All three regions of the approximation: central, tail, far tail.
  for (double z : {-37.0, -20.0, -12.0, -8.0, -5.0, -3.0, -1.5, -0.7, -0.1, 0.3, 1.0, 2.5}) {
    const double p = norm_cdf(z);
    EXPECT_NEAR(norm_ppf(p), z, 1e-13 * std::max(1.0, std::fabs(z))) << z;
  }
  EXPECT_NEAR(norm_ppf(0.025), -1.959963984540054, 1e-15);
}

TEST(DeflatedSharpe, PublishedAndWorkedExamples) {
  // sr 0.3, 100 trials, variance 0.01, 60 returns, normal returns.
  const double sr0 = std::sqrt(0.01) * (0.42278433509846713 * norm_ppf(1 - 0.01) +
                                        0.5772156649015329 * norm_ppf(1 - 1 / (100 * 2.718281828459045)));
  EXPECT_NEAR(sr0, 0.2531, 5e-5);
  EXPECT_NEAR(deflated_sharpe(0.3, 100, 0.01, 60, 0, 3), 0.638, 5e-4);
  EXPECT_NEAR(deflated_sharpe(0.3, 1, 0.01, 60, 0, 3), 0.988, 5e-4);
  // Bailey and López de Prado (2014): SR 2.5 annualised over 5 years of daily returns = 0.1575
  // per day, 100 trials with annualised variance 0.5 (daily 0.5/250), skew -3, kurtosis 10:
  // the expected maximum is 0.1132 per day and DSR ≈ 0.9004.
  const double v = 0.5 / 250;
  EXPECT_NEAR(deflated_sharpe(2.5 / std::sqrt(250), 100, v, 1250, -3, 10), 0.9004, 2e-3);
  EXPECT_TRUE(std::isnan(deflated_sharpe(0.3, 10, 0.01, 1, 0, 3)));
  EXPECT_TRUE(std::isnan(deflated_sharpe(3, 10, 0.01, 60, 5, 3)));  // h = 2 * 9 / 4 + 1 - 15 < 0
  EXPECT_TRUE(std::isnan(deflated_sharpe(F64_NAN, 10, 0.01, 60, 0, 3)));
}

TEST(Pbo, CombinatoriallySymmetricCrossValidation) {
  BlockValues same{};
  same.fill(1.0);
  EXPECT_EQ(pbo_cscv({same, same, same}), 1.0);
  std::vector<BlockValues> one_best(5);
  for (size_t t = 0; t < 5; ++t)
    for (size_t b = 0; b < 12; ++b) one_best[t][b] = t == 3 ? 10.0 + b : double((t * 7 + b * 3) % 5);
  EXPECT_EQ(pbo_cscv(one_best), 0.0);
  EXPECT_TRUE(std::isnan(pbo_cscv({same})));
  EXPECT_TRUE(std::isnan(pbo_cscv({})));
  // Blocks of fixed total: more in sample means less outside, so the choice always overfits.
  std::vector<BlockValues> rotate(4);
  for (size_t t = 0; t < 4; ++t)
    for (size_t b = 0; b < 12; ++b) rotate[t][b] = b % 4 == t ? 1.0 : 0.0;
  EXPECT_EQ(pbo_cscv(rotate), 1.0);
  // Pure noise: the in-sample choice says nothing, about half the splits are lost.
  XoshiroRng rng(5);
  std::vector<BlockValues> noise(200);
  for (auto& t : noise)
    for (double& v : t) v = rng.next_normal();
  const double p = pbo_cscv(noise);
  EXPECT_GT(p, 0.3);
  EXPECT_LT(p, 0.7);
  // A trial whose in-sample sums are NaN is never selected.
  std::vector<BlockValues> with_nan = one_best;
  with_nan[0].fill(F64_NAN);
  EXPECT_EQ(pbo_cscv(with_nan), 0.0);
  // Strictly reversed in and out of sample: the best in sample is always the worst outside.
  std::vector<BlockValues> flip(3);
  for (size_t t = 0; t < 3; ++t)
    for (size_t b = 0; b < 12; ++b) flip[t][b] = 0;
  EXPECT_EQ(pbo_cscv(flip), 1.0);
}

// The split-by-split definition, one trial at a time, against the column-wise version on one or
// several threads: the same fraction on fields with ties, NaN, infinities and signed zeros.
double pbo_by_trial(const std::vector<BlockValues>& trials) {
  const size_t n = trials.size();
  if (n < 2) return F64_NAN;
  size_t lost = 0, splits = 0;
  for (unsigned mask = 0; mask < (1u << PBO_BLOCKS); ++mask) {
    if (__builtin_popcount(mask) != int(PBO_BLOCKS / 2)) continue;
    ++splits;
    std::vector<double> is(n), oos(n);
    for (size_t t = 0; t < n; ++t)
      for (size_t b = 0; b < PBO_BLOCKS; ++b) (mask >> b & 1 ? is[t] : oos[t]) += trials[t][b];
    std::optional<size_t> best;
    for (size_t t = 0; t < n; ++t)
      if (!std::isnan(is[t]) && (!best || is[t] > is[*best])) best = t;
    const double at = oos[best.value_or(0)];
    size_t below = 0;
    for (size_t t = 0; t < n; ++t) below += oos[t] < at ? 1 : 0;
    if (2 * (below + 1) <= n + 1) ++lost;
  }
  return double(lost) / double(splits);
}

TEST(Pbo, ColumnWiseSumsGiveTheTrialByTrialFraction) {
  const double inf = std::numeric_limits<double>::infinity();
  const double odd[] = {0.0, -0.0, 1.0, -1.0, inf, -inf, F64_NAN, 1e300, -1e300, 0.1, 0.2, 0.3};
  XoshiroRng rng(11);
  for (size_t n : {2, 3, 7, 64, 301}) {
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<BlockValues> trials(n);
      for (auto& t : trials)
        for (double& v : t) {
          const double u = rng.next_f64();
          // kind 0: noise; 1: coarse values with many ties; 2: a sprinkling of special values
          v = kind == 0 ? rng.next_normal() : kind == 1 ? std::floor(u * 3) : u < 0.3 ? odd[size_t(u * 40) % 12] : rng.next_normal();
        }
      const uint64_t want = std::bit_cast<uint64_t>(pbo_by_trial(trials));
      for (size_t workers : {1, 3, 8})
        EXPECT_EQ(std::bit_cast<uint64_t>(pbo_cscv(trials, workers)), want) << "n=" << n << " kind=" << kind << " workers=" << workers;
    }
  }
}

TEST(NeighbourScore, LooksUpOneStepAway) {
  TrialMap map;
  map[{0, 0}] = 0;
  map[{1, 0}] = 1;
  map[{-1, 0}] = 2;
  map[{0, 1}] = 3;
  const std::vector<double> scores{5, 6, 7, 8};
  EXPECT_EQ(neighbour_score({0, 0}, 0, map, scores), 7.0);
  EXPECT_EQ(neighbour_score({0, 0}, 1, map, scores), 6.0);
  EXPECT_EQ(neighbour_score({0, 0}, 2, map, scores), std::nullopt);
  EXPECT_EQ(neighbour_score({0, 0}, 3, map, scores), 8.0);
  EXPECT_EQ(neighbour_score({0, 0}, 4, map, scores), std::nullopt);
  EXPECT_EQ(neighbour_score({5, 5}, 0, map, scores), std::nullopt);
}

TEST(Fnv1a, KnownValue) {
  uint64_t h = FNV1A_OFFSET;
  fnv1a_write_u64(h, 0);
  // FNV-1a 64 of eight zero bytes.
  EXPECT_EQ(h, 0xa8c7f832281a39c5ull);
  uint64_t a = FNV1A_OFFSET, b = FNV1A_OFFSET;
  fnv1a_write_u64(a, 1);
  fnv1a_write_u64(b, uint64_t(1) << 56);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qb
