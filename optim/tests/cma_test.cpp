#include <gtest/gtest.h>

#include <cmath>

#include "common/rng.h"
#include "optim/cma.h"
#include "optim/tests/test_space.h"

namespace qb {
namespace {

TEST(CmaEs, PopulationSizesAndWeights) {
  struct Case {
    size_t n, lambda, mu;
  };
  for (Case c : {Case{1, 4, 2}, Case{2, 6, 3}, Case{5, 8, 4}, Case{10, 10, 5}, Case{21, 13, 6}, Case{64, 16, 8}}) {
    CmaEs e(cube(c.n), 0);
    EXPECT_EQ(e.lambda, c.lambda) << c.n;
    EXPECT_EQ(e.batch_size(), c.lambda);
    EXPECT_EQ(e.mu, c.mu) << c.n;
    double sum = 0;
    for (double w : e.w) sum += w;
    EXPECT_NEAR(sum, 1, 1e-15);
  }
  CmaEs one(cube(1), 0);
  EXPECT_NEAR(one.w[0], 0.8042, 5e-5);
  EXPECT_NEAR(one.w[1], 0.1958, 5e-5);
  EXPECT_NEAR(one.mu_eff, 1.4598, 5e-5);
  CmaEs ten(cube(10), 0);
  EXPECT_NEAR(ten.c_sigma, 0.2844, 5e-5);
  EXPECT_NEAR(ten.d_sigma, 1.2844, 5e-5);
  EXPECT_NEAR(ten.c_c, 0.2950, 5e-5);
  EXPECT_NEAR(ten.c_1, 0.0153, 5e-5);
  EXPECT_NEAR(ten.c_mu, 0.0202, 5e-5);
  EXPECT_NEAR(ten.chi_n, 3.0847, 5e-5);
}

TEST(CmaEs, JacobiReconstructsTheMatrix) {
  XoshiroRng r(4);
  for (size_t n : {1u, 2u, 5u, 17u}) {
    std::vector<double> m(n * n), a(n * n, 0.0);
    for (double& x : m) x = r.next_normal();
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j)
        for (size_t k = 0; k < n; ++k) a[i * n + j] += m[i * n + k] * m[j * n + k];
    std::vector<double> d, v;
    jacobi_eigen(a, n, d, v);
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j) {
        double x = 0, orth = 0;
        for (size_t k = 0; k < n; ++k) {
          x += v[i * n + k] * d[k] * v[j * n + k];
          orth += v[k * n + i] * v[k * n + j];
        }
        EXPECT_NEAR(x, a[i * n + j], 1e-9 * (1 + std::fabs(a[i * n + j])));
        EXPECT_NEAR(orth, i == j ? 1 : 0, 1e-12);
      }
  }
}

TEST(CmaEs, FirstUpdateFollowsTheRules) {
  CmaEs e(cube(2), 11);
  auto c = e.ask(e.lambda);
  ASSERT_EQ(c.size(), 6u);
  // Score = first coordinate: the mean moves to the weighted best three.
  std::vector<ObjectiveVector> f;
  for (const auto& x : c) f.push_back({x[0]});
  std::vector<size_t> idx{0, 1, 2, 3, 4, 5};
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return c[a][0] < c[b][0]; });
  std::vector<double> expect(2, 0.0);
  for (size_t k = 0; k < 3; ++k)
    for (size_t i = 0; i < 2; ++i) expect[i] += e.w[k] * c[idx[k]][i];
  e.tell(c, f);
  EXPECT_NEAR(e.mean[0], expect[0], 1e-15);
  EXPECT_NEAR(e.mean[1], expect[1], 1e-15);
  EXPECT_NEAR(e.q, (1 - e.c_sigma) * (1 - e.c_sigma), 1e-15);
  EXPECT_EQ(e.C[1], e.C[2]);
  EXPECT_GT(e.C[0], 0);
}

TEST(CmaEs, FlatGenerationRestarts) {
  CmaEs e(cube(3), 2);
  for (int g = 0; g < 5; ++g) {
    auto c = e.ask(e.lambda);
    std::vector<ObjectiveVector> f;
    for (const auto& x : c) f.push_back({x[0] + x[1]});
    e.tell(c, f);
  }
  EXPECT_NE(e.q, 1.0);
  auto c = e.ask(e.lambda);
  e.tell(c, std::vector<ObjectiveVector>(c.size(), ObjectiveVector{NAN}));
  EXPECT_EQ(e.sigma, 0.3);
  EXPECT_EQ(e.q, 1.0);
  for (double x : e.p_sigma) EXPECT_EQ(x, 0);
  for (double x : e.D) EXPECT_EQ(x, 1);
  for (double x : e.mean) {
    EXPECT_GE(x, 0);
    EXPECT_LT(x, 1);
  }
}

TEST(CmaEs, WrongCountsChangeNothing) {
  CmaEs e(cube(2), 1);
  auto c = e.ask(6);
  const auto mean = e.mean;
  e.tell(c, std::vector<ObjectiveVector>(5, ObjectiveVector{1.0}));
  EXPECT_EQ(e.mean, mean);
  EXPECT_EQ(e.q, 1.0);
  // The samples are gone: a tell without a new ask is ignored too.
  e.tell(c, std::vector<ObjectiveVector>(6, ObjectiveVector{1.0}));
  EXPECT_EQ(e.q, 1.0);
  // A short last batch of at least mu still updates.
  auto s = e.ask(3);
  std::vector<ObjectiveVector> f{{1.0}, {2.0}, {3.0}};
  e.tell(s, f);
  EXPECT_NE(e.q, 1.0);
}

TEST(CmaEs, StepSizeCappedAndMeanInsideTheCube) {
  // Pushing towards a corner with huge steps: samples are clipped, sigma never exceeds 1.
  CmaEs e(cube(4), 9);
  for (int g = 0; g < 60; ++g) {
    auto c = e.ask(e.lambda);
    std::vector<ObjectiveVector> f;
    for (const auto& x : c) f.push_back({-(x[0] + x[1] + x[2] + x[3]) + 1e-9 * g});
    e.tell(c, f);
    EXPECT_LE(e.sigma, 1.0);
    for (double m : e.mean) {
      EXPECT_GE(m, 0);
      EXPECT_LE(m, 1);
    }
  }
}

}  // namespace
}  // namespace qb
