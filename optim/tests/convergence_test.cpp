// Each method on standard problems with known optima, driven the way the optimisation driver
// drives it: batches of min(batch size, budget left), every candidate told back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

#include "optim/nsga.h"
#include "optim/optimizer.h"

namespace qb {
namespace {

using Objective = std::function<ObjectiveVector(const Candidate&)>;

std::vector<ParamReq> box(size_t n, double lo, double hi) {
  std::vector<ParamReq> s;
  for (size_t i = 0; i < n; ++i) s.push_back({"x" + std::to_string(i), lo, hi, 0});
  return s;
}

// All told candidates with their objectives.
std::vector<std::pair<Candidate, ObjectiveVector>> drive(Optimizer& o, size_t budget, const Objective& f) {
  std::vector<std::pair<Candidate, ObjectiveVector>> seen;
  while (seen.size() < budget) {
    auto c = o.ask(std::min(o.batch_size(), budget - seen.size()));
    if (c.empty()) break;
    std::vector<ObjectiveVector> obj;
    for (const auto& x : c) {
      obj.push_back(f(x));
      seen.push_back({x, obj.back()});
    }
    o.tell(c, obj);
  }
  return seen;
}

double best_of(OptMethod m, size_t dims, double lo, double hi, uint64_t seed, size_t budget,
               double (*f)(const Candidate&)) {
  auto o = std::move(*new_optimizer(m, box(dims, lo, hi), seed, 1));
  double best = INFINITY;
  for (const auto& [x, v] : drive(*o, budget, [f](const Candidate& c) { return ObjectiveVector{f(c)}; }))
    best = std::min(best, v[0]);
  return best;
}

// Optima away from the centre of the box, where CMA-ES starts.
double sphere(const Candidate& x) {
  double s = 0;
  for (double v : x) s += (v - 1.5) * (v - 1.5);
  return s;
}
double rosenbrock(const Candidate& x) {
  double s = 0;
  for (size_t i = 0; i + 1 < x.size(); ++i)
    s += 100 * (x[i + 1] - x[i] * x[i]) * (x[i + 1] - x[i] * x[i]) + (1 - x[i]) * (1 - x[i]);
  return s;
}
double rastrigin(const Candidate& x) {
  double s = 10 * double(x.size());
  for (double v : x) {
    const double z = v - 1.0;
    s += z * z - 10 * std::cos(2 * M_PI * z);
  }
  return s;
}

struct Problem {
  const char* name;
  OptMethod method;
  size_t dims;
  double lo, hi;
  double (*f)(const Candidate&);
  size_t budget;
  double tolerance;  // best value reached in every seed
};

TEST(Convergence, SingleGoalMethodsReachKnownOptima) {
  const Problem problems[] = {
      {"sphere", OptMethod::cma, 2, -5, 5, sphere, 400, 1e-8},
      {"sphere", OptMethod::cma, 5, -5, 5, sphere, 1500, 1e-8},
      {"sphere", OptMethod::cma, 10, -5, 5, sphere, 4000, 1e-8},
      {"rosenbrock", OptMethod::cma, 2, -2, 2, rosenbrock, 1500, 1e-6},
      {"rosenbrock", OptMethod::cma, 5, -2, 2, rosenbrock, 6000, 1e-4},
      // Without restarts CMA-ES may settle in one of the first rings of local minima (1, 2, 4, ...).
      {"rastrigin", OptMethod::cma, 2, -5.12, 5.12, rastrigin, 1500, 4.0},
      {"sphere", OptMethod::tpe, 2, -5, 5, sphere, 300, 0.005},
      {"sphere", OptMethod::tpe, 5, -5, 5, sphere, 500, 0.2},
      {"sphere", OptMethod::tpe, 10, -5, 5, sphere, 800, 1.0},
      {"rosenbrock", OptMethod::tpe, 2, -2, 2, rosenbrock, 400, 0.5},
      {"rastrigin", OptMethod::tpe, 2, -5.12, 5.12, rastrigin, 400, 2.0},
      {"sphere", OptMethod::sobol, 2, -5, 5, sphere, 1024, 0.1},
  };
  for (const Problem& p : problems) {
    double worst = 0;
    for (uint64_t seed : {1u, 2u, 3u, 4u, 5u}) worst = std::max(worst, best_of(p.method, p.dims, p.lo, p.hi, seed, p.budget, p.f));
    std::printf("%-10s %-5s %2zu dims, budget %5zu: worst best %.3g\n", p.name, opt_method_name(p.method), p.dims,
                p.budget, worst);
    EXPECT_LE(worst, p.tolerance) << p.name << " " << opt_method_name(p.method) << " " << p.dims;
  }
}

TEST(Convergence, TpeBeatsItsOwnStartupPoints) {
  // The model must improve on the quasi-random start: compare with Sobol at the same budget.
  double tpe = 0, sob = 0;
  for (uint64_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    tpe += std::log(best_of(OptMethod::tpe, 4, -5, 5, seed, 300, sphere));
    sob += std::log(best_of(OptMethod::sobol, 4, -5, 5, seed, 300, sphere));
  }
  EXPECT_LT(tpe, sob - 6);  // about e^-1 better per seed
}

// Hypervolume of a two-objective front against the reference point (1, 1).
double hypervolume(std::vector<ObjectiveVector> pts) {
  std::vector<std::pair<double, double>> p;
  for (const auto& v : pts)
    if (v[0] < 1 && v[1] < 1) p.push_back({v[0], v[1]});
  std::sort(p.begin(), p.end());
  double hv = 0, ceiling = 1;
  for (auto [a, b] : p) {
    if (b >= ceiling) continue;
    hv += (1 - a) * (ceiling - b);
    ceiling = b;
  }
  return hv;
}

ObjectiveVector zdt(const Candidate& x, bool concave) {
  const double f1 = x[0];
  double g = 0;
  for (size_t i = 1; i < x.size(); ++i) g += x[i];
  g = 1 + 9 * g / double(x.size() - 1);
  const double r = f1 / g;
  const double h = concave ? 1 - r * r : 1 - std::sqrt(r);
  return {f1, g * h};
}

TEST(Convergence, Nsga2ApproachesTheZdtFronts) {
  struct Case {
    bool concave;
    double front_hv;  // of the true front against (1, 1)
  };
  for (Case c : {Case{false, 2.0 / 3}, Case{true, 1.0 / 3}}) {
    for (uint64_t seed : {1u, 2u, 3u}) {
      auto o = std::move(*new_optimizer(OptMethod::nsga, box(10, 0, 1), seed, 2));
      drive(*o, 15000, [&](const Candidate& x) { return zdt(x, c.concave); });
      std::vector<ObjectiveVector> front;
      for (const auto& m : static_cast<Nsga2&>(*o).population()) front.push_back(m.f);
      const double hv = hypervolume(front);
      std::printf("zdt%d seed %d: hypervolume %.4f of %.4f\n", c.concave ? 2 : 1, int(seed), hv, c.front_hv);
      EXPECT_GT(hv, 0.97 * c.front_hv) << (c.concave ? "ZDT2" : "ZDT1") << " seed " << seed;
      EXPECT_LE(hv, c.front_hv + 1e-9);
    }
  }
}

TEST(Determinism, SameSeedSameProposals) {
  const std::vector<ParamReq> cont{{"a", 0, 10, 0}, {"b", -1, 1, 0.25}, {"c", 5, 50, 5}};
  const std::vector<ParamReq> stepped{{"a", 0, 10, 0.5}, {"b", -1, 1, 0.25}, {"c", 5, 50, 5}};
  auto score = [](const Candidate& x) { return ObjectiveVector{std::sin(x[0]) + x[1] * x[1] - x[2] / 50}; };
  auto score2 = [](const Candidate& x) { return ObjectiveVector{x[0], x[1] - x[2]}; };
  for (OptMethod m : {OptMethod::grid, OptMethod::sobol, OptMethod::tpe, OptMethod::cma, OptMethod::nsga}) {
    const size_t goals = m == OptMethod::nsga ? 2 : 1;
    const auto& s = m == OptMethod::grid ? stepped : cont;
    const Objective f = goals == 2 ? Objective(score2) : Objective(score);
    auto a = std::move(*new_optimizer(m, s, 42, goals));
    auto b = std::move(*new_optimizer(m, s, 42, goals));
    auto c = std::move(*new_optimizer(m, s, 43, goals));
    const auto ra = drive(*a, 300, f), rb = drive(*b, 300, f), rc = drive(*c, 300, f);
    EXPECT_EQ(ra, rb) << opt_method_name(m);
    if (m != OptMethod::grid) {
      EXPECT_NE(ra, rc) << opt_method_name(m);
    }
    // Stepped parameters are proposed exactly on their grid.
    for (const auto& [x, v] : ra) {
      EXPECT_EQ(std::fmod(x[1] + 1, 0.25), 0) << opt_method_name(m);
      EXPECT_EQ(std::fmod(x[2], 5), 0) << opt_method_name(m);
      EXPECT_GE(x[0], 0);
      EXPECT_LE(x[0], 10);
    }
  }
}

TEST(NanObjectives, NeverPoisonAMethod) {
  // Every third candidate has no value; the methods still converge on the rest.
  auto f = [](const Candidate& x) {
    static size_t k = 0;
    return ObjectiveVector{++k % 3 == 0 ? NAN : sphere(x)};
  };
  for (OptMethod m : {OptMethod::tpe, OptMethod::cma}) {
    auto o = std::move(*new_optimizer(m, box(3, -5, 5), 7, 1));
    double best = INFINITY;
    for (const auto& [x, v] : drive(*o, 1500, f))
      if (!std::isnan(v[0])) best = std::min(best, v[0]);
    EXPECT_LT(best, m == OptMethod::cma ? 1e-6 : 0.5) << opt_method_name(m);
  }
  auto n = std::move(*new_optimizer(OptMethod::nsga, box(3, 0, 1), 7, 2));
  size_t k = 0;
  drive(*n, 2000, [&](const Candidate& x) { return ++k % 3 == 0 ? ObjectiveVector{NAN, NAN} : zdt(x, false); });
  for (const auto& m : static_cast<Nsga2&>(*n).population()) EXPECT_FALSE(std::isnan(m.f[0]));
}

}  // namespace
}  // namespace qb
