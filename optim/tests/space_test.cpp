#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "common/float.h"
#include "common/rng.h"
#include "optim/optimizer.h"
#include "optim/sobol.h"

namespace qb {
namespace {

constexpr double Inf = std::numeric_limits<double>::infinity();

ParamReq P(std::string name, double lo, double hi, double step = 0) { return {std::move(name), lo, hi, step}; }

TEST(SearchSpace, Validation) {
  struct Case {
    std::vector<ParamReq> space;
    std::string error;  // empty: valid
  };
  std::vector<ParamReq> many;
  for (int i = 0; i < 65; ++i) many.push_back(P("p" + std::to_string(i), 1, 0));  // bad ranges too
  const Case cases[] = {
      {{}, ""},
      {{P("a", 1, 1)}, ""},
      {{P("a", 0, 1, -0.0)}, ""},
      {{P("a", 2, 1)}, "a: Bereich 2…1 ungültig"},
      {{P("a", F64_NAN, 1)}, "a: Bereich NaN…1 ungültig"},
      {{P("a", 0, Inf)}, "a: Bereich 0…inf ungültig"},
      {{P("a", -Inf, 0)}, "a: Bereich -inf…0 ungültig"},
      {{P("a", 0.1, 1e-7)}, "a: Bereich 0.1…0.0000001 ungültig"},
      {{P("a", 0, 1, -1)}, "a: Schritt -1 ungültig"},
      {{P("a", 0, 1, F64_NAN)}, "a: Schritt NaN ungültig"},
      {{P("a", 0, 1, Inf)}, "a: Schritt inf ungültig"},
      {{P("x", 0, 1), P("a", 0, 1), P("b", 5, 1), P("a", 3, 4)}, "a: doppelt im Suchraum"},
      {{P("x", 0, 1), P("b", 5, 1), P("x", 3, 4)}, "x: doppelt im Suchraum"},
      {many, "höchstens 64 Parameter"},
  };
  for (const Case& c : cases) {
    auto r = validate_search_space(c.space);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.space);
    } else {
      ASSERT_FALSE(r.ok()) << c.error;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// The run's inputs that are not searched stay at their values, in the run's order; a space that
// does not check is refused with the checker's text.
TEST(SearchSpace, InputsNotSearchedStayFixed) {
  struct Case {
    std::vector<ParamReq> params;
    std::vector<NamedValue> inputs, fixed;
    std::string error;
  };
  const Case cases[] = {
      {{P("a", 0, 1), P("b", 1, 9, 1)}, {{"b", 1}, {"c", 2}, {"a", 3}, {"d", 4}}, {{"c", 2}, {"d", 4}}, ""},
      {{}, {{"x", 1}, {"y", 2}}, {{"x", 1}, {"y", 2}}, ""},
      {{P("a", 0, 1)}, {}, {}, ""},
      {{P("a", 0, 1)}, {{"A", 5}}, {{"A", 5}}, ""},
      {{P("a", 2, 1)}, {{"c", 2}}, {}, "a: Bereich 2…1 ungültig"},
  };
  for (const Case& c : cases) {
    auto r = search_space(c.params, c.inputs);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->params, c.params);
    EXPECT_EQ(r->fixed, c.fixed);
  }
}

TEST(SearchSpace, MethodNames) {
  EXPECT_EQ(*parse_opt_method("Sobol"), OptMethod::sobol);
  EXPECT_EQ(*parse_opt_method("SOBOL"), OptMethod::sobol);
  EXPECT_EQ(*parse_opt_method("grid"), OptMethod::grid);
  EXPECT_EQ(*parse_opt_method("TPE"), OptMethod::tpe);
  EXPECT_EQ(*parse_opt_method("Cma"), OptMethod::cma);
  EXPECT_EQ(*parse_opt_method("nsga"), OptMethod::nsga);
  EXPECT_EQ(parse_opt_method("random").error(), "unbekannte Methode \"random\" (grid, sobol, tpe, cma, nsga)");
  EXPECT_EQ(parse_opt_method("a\"b\\\n").error(), "unbekannte Methode \"a\\\"b\\\\\\n\" (grid, sobol, tpe, cma, nsga)");
  EXPECT_FALSE(parse_opt_method("sobol ").ok());
}

TEST(SearchSpace, StepCountAndSnapping) {
  const ParamReq a = P("a", 0.1, 0.7, 0.2);
  EXPECT_EQ(step_count(a), 4u);
  const std::vector<ParamReq> s1{a};
  const double expect[] = {0.1, 0.30000000000000004, 0.5, 0.7};
  for (int k = 0; k < 4; ++k) {
    double u = (k + 0.5) / 4;
    EXPECT_EQ(snap_to_grid(s1, &u, 1)[0], expect[k]) << k;
  }
  const std::vector<ParamReq> s2{P("b", 0, 10, 3)};
  EXPECT_EQ(step_count(s2[0]), 4u);
  struct Snap {
    double u, v;
  };
  for (Snap c : {Snap{1.0, 9}, Snap{0.9999999, 9}, Snap{0.0, 0}, Snap{0.25, 3}, Snap{-5, 0}, Snap{7, 9}, Snap{F64_NAN, 0}})
    EXPECT_EQ(snap_to_grid(s2, &c.u, 1)[0], c.v) << c.u;
  const std::vector<ParamReq> s3{P("c", -1, 3)};
  for (Snap c : {Snap{0.5, 1}, Snap{1, 3}, Snap{2, 3}, Snap{-1, -1}, Snap{F64_NAN, 3}})
    EXPECT_EQ(snap_to_grid(s3, &c.u, 1)[0], c.v) << c.u;
  // As many values as the shorter list.
  const double u2[] = {0.5, 0.5};
  EXPECT_EQ(snap_to_grid(s3, u2, 2).size(), 1u);
  EXPECT_EQ(snap_to_grid({P("a", 0, 1), P("b", 0, 1)}, u2, 1).size(), 1u);
  // Huge quotients saturate instead of wrapping to zero values.
  EXPECT_EQ(step_count(P("h", 0, 1e300, 1e-300)), UINT64_MAX);
}

TEST(SearchSpace, NewOptimizerRefusals) {
  const std::vector<ParamReq> cont{P("a", 0, 1)};
  struct Case {
    OptMethod m;
    std::vector<ParamReq> space;
    size_t goals;
    std::string error;
  };
  std::vector<ParamReq> grid64;
  for (int i = 0; i < 64; ++i) grid64.push_back(P("p" + std::to_string(i), 0, 1, 1));
  std::vector<ParamReq> dims22;
  for (int i = 0; i < 22; ++i) dims22.push_back(P("p" + std::to_string(i), 0, 1));
  const Case cases[] = {
      {OptMethod::grid, cont, 2, "grid optimiert genau ein Ziel"},
      {OptMethod::sobol, cont, 0, "sobol optimiert genau ein Ziel"},
      {OptMethod::tpe, cont, 2, "tpe optimiert genau ein Ziel"},
      {OptMethod::cma, cont, 3, "cma optimiert genau ein Ziel"},
      {OptMethod::nsga, cont, 3, ""},
      {OptMethod::grid, cont, 1, "Grid braucht für jeden Parameter einen Schritt > 0"},
      {OptMethod::grid, grid64, 1, "Grid braucht für jeden Parameter einen Schritt > 0"},
      {OptMethod::grid, {}, 1, ""},
      {OptMethod::sobol, dims22, 1, "Sobol unterstützt höchstens 21 Parameter"},
      {OptMethod::tpe, dims22, 1, ""},
      {OptMethod::tpe, {}, 1, "TPE braucht mindestens einen Parameter"},
      {OptMethod::cma, {}, 1, "CMA-ES braucht mindestens einen Parameter"},
      {OptMethod::nsga, {}, 2, "NSGA-II braucht mindestens einen Parameter"},
      // Never handed to a method unchecked.
      {OptMethod::cma, {P("a", 1, 0)}, 1, "a: Bereich 1…0 ungültig"},
      {OptMethod::sobol, {P("a", 0, F64_NAN)}, 1, "a: Bereich 0…NaN ungültig"},
  };
  for (const Case& c : cases) {
    auto r = new_optimizer(c.m, c.space, 1, c.goals);
    if (c.error.empty())
      EXPECT_TRUE(r.ok()) << r.error();
    else
      EXPECT_EQ(r.ok() ? std::string("ok") : r.error(), c.error);
  }
  EXPECT_EQ((*new_optimizer(OptMethod::grid, {}, 1, 1))->ask(5).size(), 1u);
}

TEST(Grid, MixedRadixOrderAndEnd) {
  const std::vector<ParamReq> s{P("a", 0, 1, 1), P("b", 10, 30, 10), P("c", 5, 6, 1)};
  auto g = std::move(*new_optimizer(OptMethod::grid, s, 0, 1));
  EXPECT_EQ(g->batch_size(), 1024u);
  auto first = g->ask(4);
  const std::vector<Candidate> expect{{0, 10, 5}, {1, 10, 5}, {0, 20, 5}, {1, 20, 5}};
  EXPECT_EQ(first, expect);
  auto rest = g->ask(100);
  ASSERT_EQ(rest.size(), 8u);
  EXPECT_EQ(rest.back(), (Candidate{1, 30, 6}));
  std::set<Candidate> all(first.begin(), first.end());
  all.insert(rest.begin(), rest.end());
  EXPECT_EQ(all.size(), 12u);
  EXPECT_TRUE(g->ask(1).empty());
  EXPECT_TRUE(g->ask(SIZE_MAX).empty());
}

TEST(Sobol, DirectionNumbersFollowJoeKuoRecurrence) {
  // Dimension 21 is (s 7, a 4, m 1 3 7 13 13 15 69): m_8 = 2^4 m_4 ^ 2^7 m_1 ^ m_1 = 81.
  const SobolDirections v21 = sobol_directions(21);
  const uint32_t m21[] = {1, 3, 7, 13, 13, 15, 69, 81};
  for (int j = 0; j < 8; ++j) EXPECT_EQ(v21[j], m21[j] << (31 - j)) << j;
  // Dimension 3 (s 2, a 1, m 1 3): m_3 = 2 m_2 ^ 4 m_1 ^ m_1 = 6 ^ 5 = 3.
  const SobolDirections v3 = sobol_directions(3);
  EXPECT_EQ(v3[0], 1u << 31);
  EXPECT_EQ(v3[1], 3u << 30);
  EXPECT_EQ(v3[2], 3u << 29);
  const SobolDirections v1 = sobol_directions(1);
  for (int j = 0; j < 32; ++j) EXPECT_EQ(v1[j], 1u << (31 - j));
  // Every direction number has its leading bit (m_j odd) at position 31 - j.
  for (size_t d = 1; d <= SOBOL_MAX_DIMS; ++d) {
    const SobolDirections v = sobol_directions(d);
    for (int j = 0; j < 32; ++j) EXPECT_EQ(v[j] >> (31 - j), (v[j] >> (31 - j)) | 1u) << d << " " << j;
  }
}

TEST(Sobol, UnshiftedPointsMatchPublishedValues) {
  SobolState s = sobol_state(3, 0);
  s.shift.assign(3, 0);
  const double published[10][3] = {{0, 0, 0},          {0.5, 0.5, 0.5},       {0.75, 0.25, 0.25},
                                   {0.25, 0.75, 0.75}, {0.375, 0.375, 0.625}, {0.875, 0.875, 0.125},
                                   {0.625, 0.125, 0.875}, {0.125, 0.625, 0.375}, {0.1875, 0.3125, 0.9375},
                                   {0.6875, 0.8125, 0.4375}};
  double u[3];
  for (const auto& p : published) {
    ASSERT_TRUE(sobol_next(s, u));
    for (int d = 0; d < 3; ++d) EXPECT_EQ(u[d], p[d]);
  }
}

TEST(Sobol, ScrambledNetsCoverEveryCell) {
  // The first 2^10 points of dimensions 1 and 2, and of 2 and 3, form (0,10,2)-nets, also after
  // the digital shift: each of the 32 x 32 cells holds exactly one point.
  SobolState s = sobol_state(SOBOL_MAX_DIMS, 12345);
  std::vector<std::array<double, SOBOL_MAX_DIMS>> pts(1024);
  for (auto& p : pts) ASSERT_TRUE(sobol_next(s, p.data()));
  for (auto [a, b] : {std::pair{0, 1}, std::pair{1, 2}}) {
    std::vector<int> cells(1024, 0);
    for (const auto& p : pts) cells[int(p[a] * 32) * 32 + int(p[b] * 32)]++;
    for (int c : cells) ASSERT_EQ(c, 1) << a << "," << b;
  }
  for (size_t d = 0; d < SOBOL_MAX_DIMS; ++d) {
    std::vector<int> bins(1024, 0);
    for (const auto& p : pts) bins[int(p[d] * 1024)]++;
    for (int c : bins) ASSERT_EQ(c, 1) << d;
  }
}

TEST(Sobol, FirstPointIsTheShiftAndSeedsDecide) {
  const std::vector<ParamReq> s{P("a", 0, 1), P("b", 0, 1)};
  auto a = std::move(*new_optimizer(OptMethod::sobol, s, 77, 1));
  XoshiroRng r(77);
  const double s0 = r.next_u32() * 0x1.0p-32, s1 = r.next_u32() * 0x1.0p-32;
  const auto first = a->ask(1)[0];
  EXPECT_EQ(first, (Candidate{s0, s1}));
  auto b = std::move(*new_optimizer(OptMethod::sobol, s, 77, 1));
  auto c = std::move(*new_optimizer(OptMethod::sobol, s, 77 ^ 1, 1));
  EXPECT_EQ(b->ask(1)[0], first);
  EXPECT_NE(c->ask(1)[0], first);
  EXPECT_EQ(a->ask(500), b->ask(500));
}

TEST(Sobol, EndsAfterTwoToThe32Points) {
  SobolState s = sobol_state(1, 3);
  s.index = (uint64_t(1) << 32) - 1;
  double u;
  EXPECT_TRUE(sobol_next(s, &u));
  EXPECT_FALSE(sobol_next(s, &u));
}

}  // namespace
}  // namespace qb
