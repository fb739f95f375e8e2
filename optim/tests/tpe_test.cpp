#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "common/rng.h"
#include "optim/sobol.h"
#include "optim/tpe.h"
#include "optim/tests/test_space.h"

namespace qb {
namespace {

void tell_scores(TpeSearch& t, size_t n, double (*f)(size_t)) {
  auto c = t.ask(n);
  std::vector<ObjectiveVector> o;
  for (size_t i = 0; i < c.size(); ++i) o.push_back({f(i)});
  t.tell(c, o);
}

TEST(Tpe, GoodAndBadSets) {
  struct Case {
    size_t n, good, bad;
  };
  for (Case c : {Case{31, 0, 0}, Case{32, 4, 28}, Case{300, 25, 138}, Case{281, 25, 256}, Case{2000, 25, 247}}) {
    TpeSearch t(cube(2), 1);
    std::vector<Candidate> pts;
    std::vector<ObjectiveVector> obj;
    for (size_t i = 0; i < c.n; ++i) {
      pts.push_back({double(i) / double(c.n), 0.5});
      obj.push_back({double((i * 7919) % c.n)});
    }
    t.tell(pts, obj);
    std::vector<size_t> good, bad;
    t.split(good, bad);
    EXPECT_EQ(good.size(), c.good) << c.n;
    EXPECT_EQ(bad.size(), c.bad) << c.n;
    for (size_t i = 1; i < good.size(); ++i)
      EXPECT_LE(t.observations()[good[i - 1]].score, t.observations()[good[i]].score);
  }
}

TEST(Tpe, NanScoresRankLastAndStayOutOfTheGoodSet) {
  TpeSearch t(cube(1), 1);
  std::vector<Candidate> pts;
  std::vector<ObjectiveVector> obj;
  for (size_t i = 0; i < 40; ++i) {
    pts.push_back({i / 40.0});
    obj.push_back({i % 2 ? NAN : double(i)});
  }
  t.tell(pts, obj);
  std::vector<size_t> good, bad;
  t.split(good, bad);
  ASSERT_EQ(good.size(), 4u);
  for (size_t g : good) EXPECT_EQ(g % 2, 0u);
  EXPECT_EQ(t.observations()[1].score, INFINITY);
  // The model still proposes points inside the range.
  for (const auto& c : t.ask(32)) {
    EXPECT_GE(c[0], 0);
    EXPECT_LE(c[0], 1);
  }
}

TEST(Tpe, ParzenBandwidths) {
  const ParzenEstimator one = parzen_build({0.2}, 0);
  ASSERT_EQ(one.mu.size(), 2u);
  EXPECT_DOUBLE_EQ(one.sigma[0], 0.8);
  EXPECT_EQ(one.mu[1], 0.5);
  EXPECT_EQ(one.sigma[1], 1.0);
  // Neighbour distances, the least bandwidth 1 / min(n + 1, 100) and the cell width.
  const ParzenEstimator three = parzen_build({0.9, 0.1, 0.12}, 0);
  EXPECT_DOUBLE_EQ(three.sigma[0], 0.25);  // 0.1: max(0.1, 0.02), raised to 1 / 4
  EXPECT_DOUBLE_EQ(three.sigma[1], 0.78);  // 0.12: max(0.02, 0.78)
  EXPECT_DOUBLE_EQ(three.sigma[2], 0.78);  // 0.9: max(0.78, 0.1)
  EXPECT_DOUBLE_EQ(parzen_build({0.5, 0.51}, 0).sigma[1], 0.49);
  EXPECT_DOUBLE_EQ(parzen_build({0.5, 0.5, 0.5}, 0).sigma[1], 0.25);
  EXPECT_DOUBLE_EQ(parzen_build({0.5, 0.5, 0.5}, 0.4).sigma[1], 0.4);
  // Each truncated component integrates to one over [0, 1].
  double sum = 0;
  for (int i = 0; i < 100000; ++i) sum += three.density((i + 0.5) / 100000);
  EXPECT_NEAR(sum / 100000, 1.0, 1e-6);
}

TEST(Tpe, StartupPointsAreTheSobolPoints) {
  const std::vector<ParamReq> s{{"a", 0, 1, 0}, {"b", -2, 2, 0}, {"c", 0, 10, 0}};
  TpeSearch t(s, 99);
  auto sob = std::move(*new_optimizer(OptMethod::sobol, s, 99, 1));
  EXPECT_EQ(t.ask(32), sob->ask(32));
  EXPECT_EQ(t.batch_size(), 32u);
}

TEST(Tpe, ManyParametersStartFromUniformDraws) {
  TpeSearch t(cube(22), 5);
  XoshiroRng r(5 ^ TPE_SEED_XOR);
  auto c = t.ask(2);
  for (size_t k = 0; k < 2; ++k)
    for (size_t i = 0; i < 22; ++i) EXPECT_EQ(c[k][i], r.next_f64());
}

TEST(Tpe, FiniteGridRunsOut) {
  const std::vector<ParamReq> s{{"a", 0, 2, 1}, {"b", 0, 2, 1}};
  TpeSearch t(s, 3);
  auto c = t.ask(32);
  EXPECT_EQ(c.size(), 9u);
  std::set<Candidate> uniq(c.begin(), c.end());
  EXPECT_EQ(uniq.size(), 9u);
  std::vector<ObjectiveVector> o(c.size(), ObjectiveVector{1.0});
  t.tell(c, o);
  EXPECT_TRUE(t.ask(32).empty());
}

TEST(Tpe, ZeroWidthRangeDoesNotHang) {
  TpeSearch t({{"a", 3, 3, 0}}, 3);
  auto c = t.ask(32);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0][0], 3);
  EXPECT_TRUE(t.ask(32).empty());
  // Two values' worth of doubles in a continuous range: the start-up runs out instead of looping.
  TpeSearch narrow({{"a", 1, std::nextafter(1.0, 2.0), 0}}, 3);
  EXPECT_LE(narrow.ask(32).size(), 2u);
}

TEST(Tpe, ModelCandidatesAvoidEachOtherWithinABatch) {
  const std::vector<ParamReq> s{{"a", 0, 99, 1}, {"b", 0, 99, 1}};
  TpeSearch t(s, 8);
  tell_scores(t, 32, [](size_t i) { return double(i); });
  auto c = t.ask(32);
  ASSERT_EQ(c.size(), 32u);
  std::set<Candidate> uniq(c.begin(), c.end());
  EXPECT_EQ(uniq.size(), 32u);
}

}  // namespace
}  // namespace qb

namespace qb {
namespace {

TEST(Tpe, SkippedTermsLeaveTheDensityUnchanged) {
  XoshiroRng r(12);
  for (size_t n : {1u, 4u, 25u, 256u}) {
    std::vector<double> x;
    for (size_t i = 0; i < n; ++i) x.push_back(i % 5 == 0 ? 0.3 : r.next_f64());
    const ParzenEstimator pe = parzen_build(x, n == 25 ? 0.01 : 0);
    for (int k = 0; k <= 1000; ++k) {
      const double u = k / 1000.0;
      const size_t m = pe.mu.size();
      double sum = 0;
      for (size_t c = m; c-- > 0;) {  // prior first, then every data component in order
        const size_t i = c == m - 1 ? c : m - 2 - c;
        const double z = (u - pe.mu[i]) * pe.inv_sigma[i];
        sum += pe.factor[i] * std::exp(-0.5 * (z * z));
      }
      ASSERT_EQ(pe.density(u), sum / double(m) + 2.2250738585072014e-308) << n << " " << u;
    }
  }
}

}  // namespace
}  // namespace qb
