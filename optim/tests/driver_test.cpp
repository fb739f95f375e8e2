// The driver on a synthetic strategy with a known optimum: the run function computes metrics
// from the inputs and the case's bars, so every count (runs, bars, halving) can be checked.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <cmath>
#include <mutex>
#include <set>
#include <stdexcept>

#include "common/float.h"
#include "common/stack_thread.h"
#include "optim/driver.h"

namespace qb {
namespace {

constexpr int64_t DAY = 86'400'000'000;
const uint8_t NET = metric_index("Net Profit");
const uint8_t DD = metric_index("Max Drawdown %");

struct Market {
  std::string name;
  Bars bars;
  std::vector<DayId> day;
  OptMarket view() const { return {name, &bars, day, nullptr}; }
};

Market make_market(std::string name, size_t n, int64_t start = 1'700'000'000'000'000, double drift = 0) {
  Market m;
  m.name = std::move(name);
  for (size_t i = 0; i < n; ++i) {
    const int64_t t = start + int64_t(i) * DAY;
    const double c = 100 + drift * double(i);
    push_bar(m.bars, t, c, c + 1, c - 1, c, 1);
    m.day.push_back(DayId(t / 86'400'000'000));
  }
  return m;
}

double input(std::span<const NamedValue> in, const std::string& name, double def = 0) {
  for (const auto& [n, v] : in)
    if (n == name) return v;
  return def;
}

// Net Profit peaks at x = 3, y = 7; the market's closing drift adds a little per bar.
struct Fake {
  std::atomic<uint64_t> runs{0};
  std::atomic<uint64_t> bars{0};
  std::mutex m;
  std::vector<SimConfig> configs;
  bool throw_on_negative = false;

  OptStrategy strategy() {
    OptStrategy s;
    s.inputs = {{"x", 1, -10, 10}, {"y", 1, -10, 20}, {"k", 0, 0, 100}, {"on", 2, 0, 1}};
    s.run = [this](const OptCase& c, const SimConfig& cfg, std::span<const NamedValue> in, bool detail) {
      return run(c, cfg, in, detail);
    };
    return s;
  }

  Result<SimResult> run(const OptCase& c, const SimConfig& cfg, std::span<const NamedValue> in, bool) {
    runs++;
    bars += c.size();
    {
      std::lock_guard<std::mutex> g(m);
      if (configs.size() < 4) configs.push_back(cfg);
    }
    const double x = input(in, "x"), y = input(in, "y"), k = input(in, "k", 1);
    if (throw_on_negative && x < -9) throw std::runtime_error("kaputt");
    if (k == 13) return err("Strategie abgestürzt");
    const Bars& b = c.bars();
    const double move = b.c.back() - b.c.front();
    SimResult r;
    r.metrics.fill(0);
    r.metrics[NET] = 1000 - 10 * (x - 3) * (x - 3) - 10 * (y - 7) * (y - 7) + move;
    r.metrics[DD] = std::fabs(x - 3) * 5;
    r.metrics[6] = r.metrics[NET] / 100;                 // CAGR
    r.metrics[15] = r.metrics[NET] / 1000 + 0.01 * x;    // Sharpe Ratio
    r.metrics[25] = double(cfg.mc_runs);
    for (size_t s = 0; s < 12; ++s) r.segments[s] = r.metrics[NET] / 12 + std::sin(double(s) * (x + y));
    r.bars = c.size();
    uint64_t h = FNV1A_OFFSET;
    fnv1a_write_u64(h, std::bit_cast<uint64_t>(x));
    fnv1a_write_u64(h, std::bit_cast<uint64_t>(y));
    fnv1a_write_u64(h, uint64_t(b.t.front()));
    fnv1a_write_u64(h, c.size());
    r.hash = h;
    if (r.metrics[DD] > cfg.max_dd_pct) r.aborted_at = 0;
    for (size_t i = 0; i < c.size(); ++i) r.equity.push_back(cfg.capital + r.metrics[NET] * double(i + 1) / double(c.size()));
    return r;
  }
};

OptSpec spec_for(OptMethod m, uint64_t budget, std::string validation = "single") {
  OptSpec s;
  s.method = m;
  if (m == OptMethod::grid)
    s.params = {{"x", -5, 10, 1}, {"y", 0, 14, 1}};
  else
    s.params = {{"x", -10, 10, 0}, {"y", -10, 20, 0}};
  s.goals = {*parse_objective("Net Profit")};
  if (m == OptMethod::nsga) s.goals.push_back(*parse_objective("-Max Drawdown %"));
  s.validation = *parse_validation(validation);
  s.budget = budget;
  s.seed = 7;
  return s;
}

Result<OptSummary> run(Fake& f, const std::vector<const Market*>& ms, const OptSpec& spec, size_t workers = 4,
                       const ProgressSink& progress = {}, const std::atomic<bool>* stop_flag = nullptr) {
  static const std::atomic<bool> never{false};
  std::vector<OptMarket> views;
  for (const Market* m : ms) views.push_back(m->view());
  const OptStrategy strategy = f.strategy();
  return run_optimization(strategy, views, SimConfig{}, spec, workers, stop_flag ? *stop_flag : never, progress);
}

TEST(Driver, RequestRefusals) {
  const Market a = make_market("A/1h", 50), one = make_market("B/1h", 1);
  struct Case {
    std::function<void(OptSpec&)> edit;
    std::vector<const Market*> markets;
    std::string error;
  };
  const std::vector<const Market*> A{&a};
  std::vector<const Market*> many(41, &a);
  const Case cases[] = {
      {[](OptSpec&) {}, {}, "1 bis 40 Märkte erwartet, nicht 0"},
      {[](OptSpec&) {}, many, "1 bis 40 Märkte erwartet, nicht 41"},
      {[](OptSpec&) {}, {&a, &one}, "B/1h: zu wenige Bars"},
      {[](OptSpec& s) { s.goals.clear(); s.budget = 0; }, A, "Ziel fehlt"},
      {[](OptSpec& s) { s.budget = 0; s.params[0].name = "nope"; }, A, "Budget muss ≥ 1 sein"},
      {[](OptSpec& s) { s.params[0].name = "nope"; }, A, "unbekannter Input `nope`"},
      {[](OptSpec& s) { s.params[0].lo = -11; }, A, "Input `x` = -11: erwartet Zahl in [-10, 10]"},
      {[](OptSpec& s) { s.params[1].hi = 20.5; }, A, "Input `y` = 20.5: erwartet Zahl in [-10, 20]"},
      {[](OptSpec& s) { s.params.push_back({"k", 0, 10, 0}); }, A, "k: ganzzahliger Input braucht einen ganzzahligen Schritt ≥ 1"},
      {[](OptSpec& s) { s.params.push_back({"k", 0, 10, 0.5}); }, A, "k: ganzzahliger Input braucht einen ganzzahligen Schritt ≥ 1"},
      {[](OptSpec& s) { s.params.push_back({"k", 0.5, 10, 1}); }, A, "Input `k` = 0.5: erwartet ganze Zahl in [0, 100]"},
      {[](OptSpec& s) { s.params.push_back({"on", 0, 2, 1}); }, A, "Input `on` = 2: erwartet 0 oder 1 in [0, 1]"},
      {[](OptSpec& s) { s.fixed_inputs = {{"x", 1}}; }, A, "x: fest und optimiert zugleich"},
      {[](OptSpec& s) { s.fixed_inputs = {{"z", 1}}; }, A, "unbekannter Input `z`"},
      {[](OptSpec& s) { s.fixed_inputs = {{"k", 1.5}}; }, A, "Input `k` = 1.5: erwartet ganze Zahl in [0, 100]"},
      {[](OptSpec& s) { s.params.clear(); s.validation = *parse_validation("isoos:0.3"); }, {&a, &a},
       "Nur-Markt-Modus (ohne Parameterbereiche) unterstützt nur Single"},
      {[](OptSpec& s) { s.goals.push_back(s.goals[0]); }, A, "sobol optimiert genau ein Ziel"},
      {[](OptSpec& s) { s.params[0].lo = 5; s.params[0].hi = 1; }, A, "x: Bereich 5…1 ungültig"},
      {[](OptSpec& s) { s.validation = *parse_validation("wf:4:0.25"); }, {&one}, "B/1h: zu wenige Bars"},
  };
  for (const Case& c : cases) {
    Fake f;
    OptSpec s = spec_for(OptMethod::sobol, 64);
    c.edit(s);
    auto r = run(f, c.markets, s);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(f.runs.load(), 0u);
  }
  // Grid size against the per-case budget: 5 x 4 points over 3 markets.
  OptSpec g = spec_for(OptMethod::grid, 59);
  g.params = {{"x", 0, 4, 1}, {"y", 0, 0.3, 0.1}};
  Fake f;
  auto r = run(f, {&a, &a, &a}, g);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Grid hat 20 Kombinationen, Budget erlaubt 19 je Fall (Budget erhöhen oder Sobol/TPE)");
  g.budget = 60;
  auto ok = run(f, {&a, &a, &a}, g);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->trials.size(), 20u);
}

TEST(Driver, EveryMethodAndValidationFindsTheOptimum) {
  const Market a = make_market("A/1h", 400, 1'700'000'000'000'000, 0.01);
  const Market b = make_market("B/1h", 420, 1'700'000'000'000'000 + 10 * DAY, -0.02);
  for (OptMethod m : {OptMethod::grid, OptMethod::sobol, OptMethod::tpe, OptMethod::cma, OptMethod::nsga}) {
    for (const char* v : {"single", "isoos:0.3", "wf:3:0.25", "wf:3:0.25:anchored"}) {
      Fake f;
      const OptSpec s = spec_for(m, 800, v);
      auto r = run(f, {&a, &b}, s);
      ASSERT_TRUE(r.ok()) << r.error();
      ASSERT_FALSE(r->ranking.empty()) << opt_method_name(m) << " " << v;
      const TrialResult& best = r->trials[r->ranking[0]];
      const double tol = m == OptMethod::grid ? 1e-9 : m == OptMethod::nsga ? 1.5 : 0.8;
      EXPECT_NEAR(best.values[0], 3, tol) << opt_method_name(m) << " " << v;
      EXPECT_NEAR(best.values[1], 7, tol) << opt_method_name(m) << " " << v;
      EXPECT_FALSE(r->cancelled);
      EXPECT_FALSE(r->error);
      EXPECT_EQ(r->runs, f.runs.load());
      EXPECT_EQ(r->bars, f.bars.load());
      EXPECT_GE(r->pbo, 0);
      EXPECT_LE(r->pbo, 1);
      // Ranked best first.
      for (size_t i = 1; i < r->ranking.size(); ++i)
        EXPECT_GE(r->trials[r->ranking[i - 1]].score(), r->trials[r->ranking[i]].score());
      if (std::string(v) == "isoos:0.3") {
        EXPECT_EQ(r->oos.size(), std::min<size_t>(20, r->ranking.size()));
        EXPECT_EQ(r->oos[0].trial, r->ranking[0]);
        EXPECT_FALSE(std::isnan(r->oos[0].drop));
        EXPECT_FALSE(std::isnan(r->dsr));
      } else {
        EXPECT_TRUE(r->oos.empty());
      }
      if (v[0] == 'w') {
        ASSERT_TRUE(r->wf);
        ASSERT_EQ(r->wf->windows.size(), 3u);
        size_t oos_bars = 0;
        for (const auto& w : r->wf->windows) {
          oos_bars += w.oos_to - w.oos_from;
          EXPECT_FALSE(w.values.empty());
          EXPECT_EQ(w.is_to, w.oos_from);
          if (std::string(v).find("anchored") != std::string::npos) {
            EXPECT_EQ(w.is_from, 0u);
          }
        }
        EXPECT_EQ(r->wf->windows.back().oos_to, 400u);
        EXPECT_EQ(r->wf->equity.size(), oos_bars);
        EXPECT_FALSE(std::isnan(r->wf->wfe));
        ASSERT_EQ(r->wf->drift.size(), 2u);
        EXPECT_GE(r->wf->drift[0], 0);
      } else {
        EXPECT_FALSE(r->wf);
      }
    }
  }
}

// Outside a grid a trial's stability is the mean score of its 2p nearest trials in unit
// coordinates, ties going to the earlier trial.
TEST(Driver, StabilityIsTheMeanScoreOfTheNearestTrials) {
  const Market a = make_market("A/1h", 40);
  // 48 trials are one thread's work, 400 are shared among the workers; the constraint leaves some
  // trials and neighbours without a score.
  struct Case {
    OptMethod method;
    uint64_t budget;
    bool constrained;
  };
  for (const Case& c : {Case{OptMethod::sobol, 48, true}, Case{OptMethod::tpe, 48, true}, Case{OptMethod::sobol, 400, false},
                        Case{OptMethod::sobol, 400, true}}) {
    Fake f;
    const uint64_t budget = c.budget;
    OptSpec spec = spec_for(c.method, budget);
    spec.params = {{"x", -10, 10, 0.5}, {"y", -10, 20, 0.5}};  // a stepped space: equal distances occur
    if (c.constrained) spec.constraints = {*parse_constraint("Max Drawdown % <= 30")};
    auto r = run(f, {&a}, spec, 3);
    ASSERT_TRUE(r.ok()) << r.error();
    const std::vector<TrialResult>& t = r->trials;
    ASSERT_GE(t.size(), budget * 9 / 10);
    size_t checked = 0;
    for (size_t k = 0; k < t.size(); ++k) {
      if (!t[k].full) continue;
      std::vector<std::pair<double, size_t>> others;
      for (size_t o = 0; o < t.size(); ++o) {
        if (o == k || !t[o].full) continue;
        double dist = 0;
        for (size_t d = 0; d < spec.params.size(); ++d) {
          const double x = value_to_unit(spec.params[d], t[k].values[d]) - value_to_unit(spec.params[d], t[o].values[d]);
          dist += x * x;
        }
        others.push_back({dist, o});
      }
      std::stable_sort(others.begin(), others.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
      others.resize(std::min<size_t>(others.size(), 2 * spec.params.size()));
      double sum = 0;
      size_t n = 0;
      for (const auto& [dist, o] : others)
        if (!std::isnan(t[o].score())) {
          sum += t[o].score();
          ++n;
        }
      const double want = n ? sum / double(n) : F64_NAN;
      EXPECT_EQ(std::bit_cast<uint64_t>(t[k].stability), std::bit_cast<uint64_t>(want)) << "trial " << k;
      ++checked;
    }
    EXPECT_GE(checked, 20u);
  }
}

TEST(Driver, HashIndependentOfWorkerCount) {
  const Market a = make_market("A/1h", 300, 1'700'000'000'000'000, 0.05);
  const Market b = make_market("B/1h", 200, 1'700'000'000'000'000, -0.05);
  for (OptMethod m : {OptMethod::sobol, OptMethod::tpe, OptMethod::cma}) {
    std::set<uint64_t> hashes;
    for (size_t w : {1u, 3u, 16u}) {
      Fake f;
      OptSpec s = spec_for(m, 300, "isoos:0.25");
      s.halving = true;
      auto r = run(f, {&a, &b}, s, w);
      ASSERT_TRUE(r.ok());
      hashes.insert(r->hash);
    }
    EXPECT_EQ(hashes.size(), 1u) << opt_method_name(m);
  }
}

TEST(Driver, HalvingRunsThirtyPercentFirstAndTheBestQuarterInFull) {
  const Market a = make_market("A/1h", 1000);
  Fake f;
  OptSpec s = spec_for(OptMethod::sobol, 100);
  s.halving = true;
  auto r = run(f, {&a}, s);
  ASSERT_TRUE(r.ok());
  // One batch of 100 new candidates: 100 first passes of 300 bars, 25 full runs of 1000 bars,
  // and the deflated Sharpe re-run of the best on the whole 1000 bars.
  EXPECT_EQ(r->runs, 100u + 25u + 1u);
  EXPECT_EQ(r->bars, 100u * 300 + 25u * 1000 + 1000);
  EXPECT_EQ(r->trials.size(), 100u);
  size_t full = 0;
  for (const TrialResult& t : r->trials)
    if (t.full) {
      ++full;
      EXPECT_FALSE(std::isnan(t.score()));
    } else {
      EXPECT_TRUE(std::isnan(t.score()));
      EXPECT_FALSE(std::isnan(t.metrics[NET]));  // the first pass's metrics stay
    }
  EXPECT_EQ(full, 25u);
  EXPECT_EQ(r->ranking.size(), 25u);
}

TEST(Driver, CancelReturnsTheFinishedBatches) {
  const Market a = make_market("A/1h", 200);
  Fake f;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> seen{0};
  OptSpec s = spec_for(OptMethod::tpe, 10000);  // batches of 32
  auto r = run(
      f, {&a}, s, 4,
      [&](const OptProgress& p) {
        seen = std::max<uint64_t>(seen, p.done);
        if (p.done >= 80) stop = true;
      },
      &stop);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->cancelled);
  EXPECT_EQ(r->trials.size(), 64u);  // two whole batches; the third was dropped
  EXPECT_EQ(r->ranking.size(), 64u);
  EXPECT_TRUE(std::isnan(r->dsr));
  EXPECT_FALSE(std::isnan(r->pbo));
  EXPECT_GE(r->runs, 80u);
  EXPECT_LT(r->runs, 100u);
}

TEST(Driver, AFaultInsideOneJobFailsTheWholeCall) {
  const Market a = make_market("A/1h", 100);
  Fake f;
  f.throw_on_negative = true;
  OptSpec s = spec_for(OptMethod::grid, 21);
  s.params = {{"x", -10, 10, 1}};  // one candidate, x = -10, throws
  std::string what;
  try {
    (void)run(f, {&a}, s);
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  EXPECT_EQ(what, "Worker: kaputt");
  // The faulty worker ended; the others took the rest of the batch.
  EXPECT_EQ(f.runs.load(), 21u);

  // A run that answers with an error text is an unranked trial, not a failed optimisation.
  Fake g;
  OptSpec k = spec_for(OptMethod::grid, 100);
  k.params = {{"k", 12, 14, 1}};
  auto loose = run(g, {&a, &a}, k);
  ASSERT_TRUE(loose.ok());
  EXPECT_EQ(*loose->error, "Strategie abgestürzt");
  EXPECT_EQ(loose->ranking.size(), 2u);
}

TEST(Driver, AggregationAcrossMarkets) {
  OptSpec s = spec_for(OptMethod::sobol, 10);
  OptContext ctx;
  ctx.spec = &s;
  CaseResults res;
  for (double v : {10.0, 12.0, 14.0}) {
    CaseRun c;
    c.metrics.fill(1);
    c.metrics[NET] = v;
    res.push_back(c);
  }
  EXPECT_DOUBLE_EQ(aggregate_cases(ctx, {}, res, true).score(), 11.5);
  res.push_back(err("weg"));
  EXPECT_DOUBLE_EQ(aggregate_cases(ctx, {}, res, true).score(), 11.5);
  EXPECT_EQ(*ctx.first_error, "weg");
  s.require_all = true;
  EXPECT_TRUE(std::isnan(aggregate_cases(ctx, {}, res, true).score()));
  s.require_all = false;
  res.pop_back();
  res[1]->metrics[NET] = F64_NAN;
  EXPECT_TRUE(std::isnan(aggregate_cases(ctx, {}, res, true).score()));
  // A constraint that fails on one market leaves that market out of the score.
  s.constraints = {*parse_constraint("Max Drawdown % <= 0.5")};
  res[1]->metrics[NET] = 12;
  res[1]->metrics[DD] = 0.1;
  const TrialResult t = aggregate_cases(ctx, {}, res, true);
  EXPECT_DOUBLE_EQ(t.score(), 12);
  EXPECT_DOUBLE_EQ(t.metrics[NET], 12);  // metrics average every successful run
}

TEST(Driver, ConfigurationsFromConstraints) {
  const Market a = make_market("A/1h", 100);
  Fake f;
  OptSpec s = spec_for(OptMethod::sobol, 8);
  s.constraints = {*parse_constraint("Max Drawdown % <= 25"), *parse_constraint("Max Drawdown % <= 20"),
                   *parse_constraint("Longest Losing Streak <= 4.7"), *parse_constraint("Net Profit >= 0")};
  ASSERT_TRUE(run(f, {&a}, s).ok());
  ASSERT_FALSE(f.configs.empty());
  EXPECT_EQ(f.configs[0].max_dd_pct, 20);
  EXPECT_EQ(f.configs[0].max_losing_streak, 4u);
  EXPECT_EQ(f.configs[0].max_daily_loss_pct, INFINITY);
  EXPECT_EQ(f.configs[0].mc_runs, 0u);
  Fake g;
  s.constraints = {*parse_constraint("Monte Carlo Drawdown % <= 30"), *parse_constraint("Longest Losing Streak <= -3")};
  ASSERT_TRUE(run(g, {&a}, s).ok());
  EXPECT_EQ(g.configs[0].mc_runs, 1000u);
  EXPECT_EQ(g.configs[0].max_losing_streak, 0u);
}

TEST(Driver, MarketOnlyModeSortsMarkets) {
  const Market up = make_market("up", 100, 1'700'000'000'000'000, 1.0);
  const Market flat = make_market("flat", 100);
  const Market down = make_market("down", 100, 1'700'000'000'000'000, -1.0);
  Fake f;
  OptSpec s = spec_for(OptMethod::sobol, 8);
  s.params.clear();
  s.fixed_inputs = {{"x", 3}, {"y", 7}};
  auto r = run(f, {&flat, &down, &up}, s);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->markets.size(), 3u);
  EXPECT_EQ(r->markets[0].name, "up");
  EXPECT_EQ(r->markets[1].name, "flat");
  EXPECT_EQ(r->markets[2].name, "down");
  EXPECT_TRUE(r->trials.empty());
  EXPECT_TRUE(std::isnan(r->pbo));
  EXPECT_TRUE(std::isnan(r->dsr));
  EXPECT_EQ(r->runs, 3u);
}

TEST(Driver, CasesShareWholeSeriesAndCopyRanges) {
  Market m = make_market("A", 30);
  BaseBars base;
  for (uint32_t i = 0; i <= 30; ++i) base.first.push_back(i * 2);
  base.open.assign(60, 1.0);
  base.high = base.low = base.open;
  OptMarket v{"A", &m.bars, m.day, &base};
  const OptCase whole = case_bars(v, 0, 30);
  EXPECT_TRUE(whole.shares_bars());
  EXPECT_EQ(whole.day_ids().data(), m.day.data());
  const OptCase part = case_bars(v, 10, 20);
  EXPECT_FALSE(part.shares_bars());
  EXPECT_EQ(part.size(), 10u);
  EXPECT_EQ(part.day_ids().size(), 10u);
  ASSERT_EQ(part.base_index().size(), 11u);
  EXPECT_EQ(part.base_index().data(), base.first.data() + 10);
  std::vector<OptCase> cs;
  cs.push_back(case_bars(v, 0, 30));
  cs.push_back(case_bars(v, 0, 5));
  cs.push_back(case_bars(v, 0, 2));
  const auto h = halving_cases(true, cs);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].size(), 9u);
  EXPECT_EQ(h[1].size(), 1u);
  EXPECT_EQ(h[2].size(), 1u);
  EXPECT_EQ(h[0].base_index().size(), 10u);
  EXPECT_TRUE(halving_cases(false, cs).empty());
}

TEST(Driver, WalkForwardCoverageRefusal) {
  const Market a = make_market("A/1h", 400);
  // Starts after the first in-sample part of A ends (bar 202).
  const Market late = make_market("L/1h", 300, 1'700'000'000'000'000 + 250 * DAY);
  Fake f;
  auto r = run(f, {&a, &late}, spec_for(OptMethod::sobol, 64, "wf:3:0.25"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Markt 2 (L/1h) deckt WF-Fenster 1 nicht ab, Zeitraum kürzen oder Markt entfernen");
  EXPECT_EQ(run(f, {&a}, spec_for(OptMethod::sobol, 64, "wf:500:0.25")).error(),
            "400 Bars reichen nicht für 500 Walk-Forward-Fenster");
}

// Runs f, and ends the test process with a failure when f has not returned within 60 s (a
// search that never ends cannot be stopped from outside).
template <class F>
void ends_within_a_minute(const char* what, F f) {
  std::atomic<bool> done{false};
  std::thread watch([&] {
    for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!done) {
      std::fprintf(stderr, "%s: keine Rückkehr nach 60 s\n", what);
      std::_Exit(1);
    }
  });
  f();
  done = true;
  watch.join();
}

// A stepped space of 3 x 3 points around the optimum.
OptSpec small_stepped(OptMethod m, uint64_t budget) {
  OptSpec s = spec_for(m, budget);
  s.params = {{"x", 2, 4, 1}, {"y", 6, 8, 1}};
  return s;
}

TEST(Driver, ASearchThatProposesNothingNewEndsAsFinished) {
  const Market a = make_market("A/1h", 60);
  struct Case {
    OptMethod method;
    uint64_t budget;
    bool halving;
  };
  const Case cases[] = {
      {OptMethod::cma, 1'000'000'000'000, false},
      {OptMethod::nsga, 1'000'000'000'000, false},
      {OptMethod::tpe, 1'000'000'000'000, false},
      {OptMethod::sobol, UINT64_MAX, true},
      {OptMethod::cma, UINT64_MAX, true},
  };
  for (const Case& c : cases) {
    Fake f;
    OptSpec s = small_stepped(c.method, c.budget);
    s.halving = c.halving;
    std::atomic<uint64_t> total{0};
    Result<OptSummary> r = err("");
    ends_within_a_minute(opt_method_name(c.method), [&] { r = run(f, {&a}, s, 4, [&](const OptProgress& p) { total = p.total; }); });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->cancelled) << opt_method_name(c.method);
    EXPECT_GE(r->trials.size(), 1u);
    EXPECT_LE(r->trials.size(), 9u);
    EXPECT_FALSE(r->ranking.empty());
    // The planned count saturates instead of wrapping round.
    if (c.budget == UINT64_MAX) {
      EXPECT_EQ(total.load(), UINT64_MAX) << opt_method_name(c.method);
    }
  }
}

TEST(Driver, ACancelDuringASearchOfRepeatsEndsIt) {
  const Market a = make_market("A/1h", 60);
  for (OptMethod m : {OptMethod::cma, OptMethod::nsga, OptMethod::sobol}) {
    Fake f;
    std::atomic<bool> stop{false};
    OptSpec s = small_stepped(m, m == OptMethod::sobol ? UINT64_MAX : 1'000'000'000'000);
    s.halving = m == OptMethod::sobol;
    OptStrategy strategy = f.strategy();
    strategy.run = [&](const OptCase& c, const SimConfig& cfg, std::span<const NamedValue> in, bool detail) {
      auto r = f.run(c, cfg, in, detail);
      if (f.runs >= 3) stop = true;
      return r;
    };
    const std::vector<OptMarket> views{a.view()};
    Result<OptSummary> r = err("");
    ends_within_a_minute(opt_method_name(m), [&] { r = run_optimization(strategy, views, SimConfig{}, s, 1, stop, {}); });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->cancelled) << opt_method_name(m);
    EXPECT_EQ(f.runs.load(), 3u) << opt_method_name(m);
  }
}

TEST(Driver, AWorkerThatCannotStartFailsTheCallInGerman) {
  const Market a = make_market("A/1h", 60);
  for (long started : {0L, 2L}) {
    Fake f;
    refuse_thread_starts_for_test(EAGAIN, started);
    std::string what;
    try {
      auto r = run(f, {&a}, small_stepped(OptMethod::grid, 9), 4);
      what = r.ok() ? "ok" : r.error();
    } catch (const std::exception& e) {
      what = e.what();
    }
    refuse_thread_starts_for_test(0);
    EXPECT_EQ(what, "Worker der Optimierung konnte nicht starten (zu wenig Speicher oder zu viele Threads)");
    EXPECT_LE(f.runs.load(), 9u);
  }
}

}  // namespace
}  // namespace qb

namespace qb {
namespace {

TEST(Driver, FullTrialValuesForTheSearchLoops) {
  std::vector<TrialResult> trials(3);
  for (auto& t : trials) {
    t.metrics.fill(0);
    t.scores = {1};
  }
  trials[0].full = false;
  trials[1].metrics[NET] = 50;
  trials[1].metrics[DD] = 30;
  trials[2].metrics[NET] = NAN;
  trials[2].scores = {NAN};
  const std::vector<uint8_t> crit{NET, DD};
  const std::vector<TargetBounds> targets{{100, NAN}, {NAN, 20}};
  const std::vector<ObjectiveTerm> terms{{NET, 2}, {DD, -1}};
  size_t pos = 0;
  auto a = full_trial_values_next(trials, pos, crit, targets, terms);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->trial, &trials[1]);
  // Net Profit 50 below 100: 1 / (0.5 + 1); drawdown 30 above 20: 1 / (0.5 + 1).
  EXPECT_NEAR(a->fit, 100 * (2 / 1.5) / 2, 1e-12);
  EXPECT_EQ(a->weighted, 70);
  EXPECT_TRUE(a->scored);
  auto b = full_trial_values_next(trials, pos, crit, targets, terms);
  ASSERT_TRUE(b);
  EXPECT_NEAR(b->fit, 50, 1e-12);  // NaN criterion counts 0, the drawdown of 0 fits
  EXPECT_TRUE(std::isnan(b->weighted));
  EXPECT_FALSE(b->scored);
  EXPECT_FALSE(full_trial_values_next(trials, pos, crit, targets, terms));
  size_t p2 = 0;
  auto none = full_trial_values_next(trials, p2, {}, {}, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->fit, 0);
  EXPECT_TRUE(std::signbit(none->weighted));  // summed from -0.0
}

}  // namespace
}  // namespace qb
