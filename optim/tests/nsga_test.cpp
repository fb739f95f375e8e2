#include <gtest/gtest.h>

#include <cmath>

#include "common/rng.h"
#include "optim/nsga.h"
#include "optim/tests/test_space.h"

namespace qb {
namespace {

NsgaMember M(ObjectiveVector f) { return {{0.5}, std::move(f), 0, 0}; }

TEST(Nsga2, Domination) {
  EXPECT_TRUE(nsga_dominates({1, 2}, {1, 3}));
  EXPECT_FALSE(nsga_dominates({1, 2}, {1, 2}));
  EXPECT_FALSE(nsga_dominates({1, 3}, {2, 2}));
  EXPECT_TRUE(nsga_dominates({9, 9}, {0, NAN}));
  EXPECT_FALSE(nsga_dominates({NAN, 0}, {0, NAN}));
  EXPECT_FALSE(nsga_dominates({0, NAN}, {9, 9}));
}

TEST(Nsga2, FrontsInMergedOrder) {
  const std::vector<NsgaMember> m{M({3, 3}), M({1, 1}), M({NAN, 0}), M({2, 2}), M({1, 1}), M({0, 5})};
  const auto f = nsga_fronts(m);
  const std::vector<std::vector<size_t>> expect{{1, 4, 5}, {3}, {0}, {2}};
  EXPECT_EQ(f, expect);
}

TEST(Nsga2, FirstBatchBecomesThePopulation) {
  Nsga2 n(cube(3), 4);
  EXPECT_EQ(n.batch_size(), 100u);
  auto c = n.ask(100);
  ASSERT_EQ(c.size(), 100u);
  std::vector<ObjectiveVector> f;
  for (const auto& x : c) f.push_back({x[0], 1 - x[0]});
  n.tell(c, f);
  ASSERT_EQ(n.population().size(), 100u);
  // All on one front; the two ends carry infinite crowding.
  size_t inf = 0;
  for (const auto& m : n.population()) {
    EXPECT_EQ(m.rank, 0u);
    if (std::isinf(m.crowding)) ++inf;
  }
  EXPECT_EQ(inf, 2u);
}

TEST(Nsga2, SurvivorsByRankThenCrowding) {
  Nsga2 n(cube(1), 4);
  auto c = n.ask(100);
  // Every child the same objectives: equal crowding inside the one front beyond its two ends.
  n.tell(c, std::vector<ObjectiveVector>(100, ObjectiveVector{1, 1}));
  auto c2 = n.ask(100);
  std::vector<ObjectiveVector> f(100, ObjectiveVector{1, 1});
  f[7] = {0, 0};  // dominates everything
  f[8] = {NAN, 0};
  n.tell(c2, f);
  const auto& pop = n.population();
  ASSERT_EQ(pop.size(), 100u);
  EXPECT_EQ(pop[0].f, (ObjectiveVector{0, 0}));
  EXPECT_EQ(pop[0].rank, 0u);
  for (size_t i = 1; i < pop.size(); ++i) {
    EXPECT_EQ(pop[i].rank, 1u);
    EXPECT_FALSE(std::isnan(pop[i].f[0]));
  }
}

TEST(Nsga2, SmallFrontsAndShortTells) {
  Nsga2 n(cube(2), 1);
  auto c = n.ask(3);
  ASSERT_EQ(c.size(), 3u);
  n.tell(c, {{1, 2}, {2, 1}});  // the third child has no objectives and is dropped
  ASSERT_EQ(n.population().size(), 2u);
  for (const auto& m : n.population()) EXPECT_TRUE(std::isinf(m.crowding));
  // Odd asks after the first tell cut the second child of the last pair.
  EXPECT_EQ(n.ask(5).size(), 5u);
}

}  // namespace
}  // namespace qb

namespace qb {
namespace {

TEST(Nsga2, FrontsAgreeWithPairwiseDomination) {
  XoshiroRng r(3);
  std::vector<NsgaMember> m;
  for (int i = 0; i < 150; ++i) {
    ObjectiveVector f{double(r.next_below(6)), double(r.next_below(6)), double(r.next_below(6))};
    if (r.next_below(10) == 0) f[r.next_below(3)] = NAN;
    m.push_back({{0.5}, f, 0, 0});
  }
  const auto fronts = nsga_fronts(m);
  std::vector<size_t> rank(m.size());
  size_t total = 0;
  for (size_t k = 0; k < fronts.size(); ++k) {
    total += fronts[k].size();
    for (size_t i : fronts[k]) rank[i] = k;
  }
  ASSERT_EQ(total, m.size());
  for (size_t i = 0; i < m.size(); ++i)
    for (size_t j = 0; j < m.size(); ++j)
      if (nsga_dominates(m[i].f, m[j].f)) {
        EXPECT_LT(rank[i], rank[j]);
      }
}

}  // namespace
}  // namespace qb
