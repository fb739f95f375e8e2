// The variant sweep of one attempt: the optimiser over the in-sample bars of every market, the
// best trials re-run and scored against the targets, the best of them tested out of sample.
#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <mutex>

#include "ai/loop/loops.h"
#include "common/float.h"
#include "common/parallel.h"
#include "optim/measures.h"
#include "optim/driver.h"
#include "optim/optimizer.h"
#include "prop/challenge.h"
#include "prop/sim.h"
#include "runner/opt.h"
#include "runner/run.h"

namespace qb {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

using JobResult = std::optional<Result<SimResult>>;

// Jobs on pinned workers; an empty entry is a job no worker took. A fault inside a job is
// that job's failure, not the sweep's.
std::vector<JobResult> run_jobs(size_t jobs, size_t workers, const std::atomic<bool>& stop,
                                const std::function<Result<SimResult>(size_t)>& job) {
  ParallelJobs pool;
  pool.what = "Worker des Varianten-Sweeps";
  pool.workers = workers;
  pool.pin = true;
  // Jobs not taken because of the stop flag stay empty, which all_ran later turns into a stopped
  // sweep.
  pool.stop = &stop;
  return parallel_results<Result<SimResult>>(jobs, pool, [&](size_t j, size_t) -> Result<SimResult> {
    try {
      return job(j);
    } catch (const std::exception& e) {
      return err(std::string("Interner Fehler: ") + e.what());
    } catch (...) {
      return err("Interner Fehler");
    }
  });
}

bool all_ran(const std::vector<JobResult>& v) {
  return std::all_of(v.begin(), v.end(), [](const JobResult& r) { return r.has_value(); });
}

// An empty list runs the strategy on its defaults.
struct SweepCandidate {
  std::vector<NamedValue> inputs;
};

SweepOutcome failed(std::string msg) {
  SweepOutcome o;
  o.kind = SweepOutcome::Kind::Failed;
  o.error = std::move(msg);
  return o;
}

SweepOutcome stopped() {
  SweepOutcome o;
  o.kind = SweepOutcome::Kind::Stopped;
  return o;
}

}  // namespace

// Gives 1 inside the bounds and a falling share outside, relative to the size of the missed bound.
// With lower 2 and v 1 the miss is 1/2 and the score 1/1.5, about 0.67. The floor of 1 under the
// scale avoids a division by zero for a bound of 0. NaN scores 0, and an infinite bound is never
// missed.
double target_score(double v, double lower, double upper) {
  if (std::isnan(v)) return 0;
  if (lower > v) return 1 / ((lower - v) / std::max(std::fabs(lower), 1.0) + 1);
  if (v > upper) return 1 / ((v - upper) / std::max(std::fabs(upper), 1.0) + 1);
  return 1;
}

// NaN and infinities become empty entries instead of being dropped, so each value keeps its place
// beside its target.
std::vector<std::vector<std::optional<double>>> nullable_value_lists(const std::vector<std::vector<double>>& v) {
  std::vector<std::vector<std::optional<double>>> out;
  out.reserve(v.size());
  for (const auto& row : v) {
    auto& o = out.emplace_back();
    for (double x : row) o.push_back(std::isfinite(x) ? std::optional<double>(x) : std::nullopt);
  }
  return out;
}

// The order is a contract with the sweep: one value per metric, then the pass rate last if there
// are rules. Bounds are paired with these values by index.
std::vector<double> target_values(std::span<const uint8_t> metrics, const ChallengeRules* rules, const SimResult& r) {
  std::vector<double> out;
  // An index beyond the run's metrics gives NaN, which target_score rates 0.
  for (uint8_t m : metrics) out.push_back(m < r.metrics.size() ? r.metrics[m] : F64_NAN);
  if (rules) {
    const std::vector<PropDay> days = prop_days_from_run(r.day_records);
    const auto [passes, starts] = month_start_passes(days, *rules, 1.0);
    // The share of starts that passed, such as 3 of 12 giving 0.25. With no starts it is NaN, so
    // it can't count as met.
    out.push_back(starts ? double(passes) / double(starts) : F64_NAN);
  }
  return out;
}

// Adapts an in-sample bound to the length of the out-of-sample part. With ratio 0.5, a
// proportional bound of 100 becomes 50, while metric 1 compounds: 21 becomes (1.21^0.5 - 1) * 100
// = 10. Metrics not listed keep their bound.
double scale_oos_bound(uint8_t metric, double bound, double ratio) {
  switch (metric) {
    case 0: case 2: case 3: case 26: case 28: case 29: case 30: case 39: case 40: case 41: case 42:
      return bound * ratio;
    case 1:
      // At -100 or below the base of the power would be zero or negative, so the bound is scaled
      // linearly instead; this also keeps -INF as it is.
      return bound > -100 ? (std::pow(1 + bound / 100, ratio) - 1) * 100 : bound * ratio;
    default:
      return bound;
  }
}

// The optimiser proposes candidates, each is run again on every market's in-sample bars, and the
// highest score wins. Only that winner is run out of sample, so those bars decide pass or fail but
// never the choice of inputs. Stop requests seen in a phase end the sweep without a result.
SweepOutcome evaluate_variants_parallel(const CompiledStrategy& compiled, const Plan& plan,
                                        const std::vector<uint8_t>& metrics, const std::vector<MarketSplit>& markets,
                                        const SimConfig& cfg, size_t workers, const std::atomic<bool>& stop,
                                        const LoopEventSink& sink) {
  // 1. Search space.
  std::vector<ParamReq> space;
  for (const InputInfo& in : compiled.inputs) {
    if (space.size() >= MAX_SEARCH_PARAMS) break;
    // Switches and inputs without a real range can't be searched. The negated comparison also
    // skips NaN limits.
    if (in.kind == InputKind::Bool || !(in.max > in.min)) continue;
    space.push_back({in.name, in.min, in.max, in.kind == InputKind::Int ? 1.0 : 0.0});
  }
  // 2. Ranges and objective.
  std::vector<TargetBounds> ranges;
  // A missing side becomes infinite, so target_score never penalises it.
  for (const Target& t : plan.targets) ranges.push_back({t.min ? *t.min : -INF, t.max ? *t.max : INF});
  const std::optional<ChallengeRules> rules = plan_challenge_rules(plan);
  std::vector<TargetBounds> full = ranges;
  // The rate goes last, matching the order of target_values.
  if (rules) full.push_back({plan.prop->rate, INF});
  ObjectiveTerm term{METRIC_RECOVERY_FACTOR, 1};
  if (!plan.targets.empty() && !metrics.empty()) {
    // The first target sets the default direction: up if it has a minimum, otherwise down. The
    // loop then prefers the first target without a maximum. With targets "max 20" and "min 1.5"
    // the objective becomes the second metric, maximised.
    term = {metrics[0], plan.targets[0].min ? 1.0 : -1.0};
    for (size_t i = 0; i < plan.targets.size() && i < metrics.size(); ++i)
      if (!plan.targets[i].max) {
        term = {metrics[i], 1};
        break;
      }
  }

  SweepResult res;
  std::vector<SweepCandidate> candidates;
  if (space.empty()) {
    candidates.push_back({});
    res.variants = 1;
  } else {
    // 3. Optimisation.
    // A candidate carries the searched values only; every other input keeps its default.
    auto checked = search_space(space, {});
    if (!checked.ok()) return failed(checked.error());
    OptSpec spec;
    spec.method = OptMethod::sobol;
    spec.params = checked->params;
    spec.goals = {Goal{term}};
    // The plan's budget is per market: 100 with three markets gives 300.
    spec.budget = plan.budget * markets.size();
    // A fixed seed keeps the sampling the same from one sweep to the next.
    spec.seed = 1;
    spec.halving = true;
    spec.require_all = true;
    std::vector<OptMarket> cases;
    // The cases hold pointers to the bars in markets, which must stay in place until the optimiser
    // returns.
    for (const MarketSplit& m : markets) cases.push_back({m.label, &m.is_bars, m.is_day, nullptr});
    const OptStrategy strategy = opt_strategy(compiled);
    // The optimiser reports from its workers; the sink gets one event at a time.
    std::mutex sink_mu;
    auto summary = run_optimization(strategy, cases, cfg, spec, workers, stop, [&](const OptProgress& p) {
      if (!sink) return;
      std::lock_guard lk(sink_mu);
      sink(LoopEvent{LoopEvent::Kind::Sweep, {}, p.done, p.total, nullptr});
    });
    if (!summary.ok()) return failed(summary.error());
    if (summary->cancelled) return stopped();
    res.variants = summary->trials.size();
    res.bars = summary->bars;
    // 4. Ranking of the trials that ran on all bars.
    struct Ranked {
      FullTrialValues v;
      size_t order;
    };
    std::vector<Ranked> ranked;
    const std::vector<ObjectiveTerm> terms{term};
    size_t pos = 0;
    while (auto v = full_trial_values_next(summary->trials, pos, metrics, ranges, terms))
      ranked.push_back({*v, ranked.size()});
    if (ranked.empty()) return failed(summary->error ? *summary->error : "keine Variante gerechnet");
    // Scored trials come first, then higher fit, then higher weighted value. strong_order gives
    // even NaN a fixed place, so the comparison stays valid for sorting, and full ties keep their
    // trial order.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
      if (a.v.scored != b.v.scored) return a.v.scored;
      if (auto c = std::strong_order(a.v.fit, b.v.fit); c != 0) return c > 0;
      return std::strong_order(a.v.weighted, b.v.weighted) > 0;
    });
    for (size_t i = 0; i < ranked.size() && i < SWEEP_CANDIDATES; ++i) {
      SweepCandidate c;
      const std::vector<double>& vals = ranked[i].v.trial->values;
      // Trial values stand in the order of the search space, so the index supplies the name.
      for (size_t k = 0; k < space.size() && k < vals.size(); ++k) c.inputs.push_back({space[k].name, vals[k]});
      candidates.push_back(std::move(c));
    }
  }
  const bool detail = rules.has_value();
  const ChallengeRules* rp = rules ? &*rules : nullptr;
  const size_t M = markets.size();

  // 5. In-sample runs.
  auto is_runs = run_jobs(candidates.size() * M, workers, stop, [&](size_t j) {
    // Jobs are laid out candidate by candidate: with three markets, job 7 is candidate 2 on market
    // 1. The scoring below reads them back as c * M + m.
    const MarketSplit& m = markets[j % M];
    return run_compiled(compiled, m.is_bars, m.is_day, cfg, candidates[j / M].inputs, detail);
  });
  if (!all_ran(is_runs)) return stopped();

  // 6. In-sample score and choice.
  std::string last_error;
  std::optional<size_t> best;
  double best_s = -INF;
  std::vector<std::vector<double>> best_values;
  uint64_t best_hash = 0;
  for (size_t c = 0; c < candidates.size(); ++c) {
    bool ok = true;
    uint64_t h = FNV1A_OFFSET;
    std::vector<std::vector<double>> values;
    double sum = 0;
    for (size_t m = 0; m < M; ++m) {
      const Result<SimResult>& r = *is_runs[c * M + m];
      if (!r.ok()) {
        // One failed market rules the candidate out, but the loop goes on so that the bars of its
        // other runs are still counted.
        ok = false;
        last_error = r.error();
        continue;
      }
      res.bars += r->bars;
      values.push_back(target_values(metrics, rp, *r));
      fnv1a_write_u64(h, r->hash);
      const auto& v = values.back();
      for (size_t i = 0; i < v.size() && i < full.size(); ++i) sum += target_score(v[i], full[i].first, full[i].second);
    }
    if (!ok) continue;
    // The mean over all markets and bounds in percent: two markets with two targets and a sum of
    // 3.5 give 87.5. The minimum of 1 avoids dividing by zero when there are no bounds.
    const double s = 100 * sum / double(std::max<size_t>(M * full.size(), 1));
    // Strictly greater, so among equal scores the candidate ranked higher by the optimiser stays.
    if (!best || s > best_s) {
      best = c;
      best_s = s;
      best_values = std::move(values);
      best_hash = h;
    }
  }
  // With no winner, at least one run of each candidate failed, so last_error is set.
  if (!best) return failed(last_error);

  // 7. Out-of-sample runs.
  const SweepCandidate& chosen = candidates[*best];
  auto oos_runs = run_jobs(M, workers, stop, [&](size_t m) {
    return run_compiled(compiled, markets[m].oos_bars, markets[m].oos_day, cfg, chosen.inputs, detail);
  });
  if (!all_ran(oos_runs)) return stopped();
  for (size_t m = 0; m < M; ++m)
    if (!oos_runs[m]->ok()) return failed(oos_runs[m]->error());

  // 8. Out-of-sample test.
  bool pass = true;
  // Continues the in-sample hash, so the fingerprint covers both parts, in market order.
  uint64_t h = best_hash;
  for (size_t m = 0; m < M; ++m) {
    const SimResult& r = oos_runs[m]->value();
    res.bars += r.bars;
    fnv1a_write_u64(h, r.hash);
    std::vector<double> v = target_values(metrics, rp, r);
    // The length of the test part relative to the in-sample part, for instance 300 / 700 = 0.43.
    const double ratio = double(markets[m].oos_bars.size()) / double(markets[m].is_bars.size());
    bool market_ok = true;
    for (size_t i = 0; i < plan.targets.size() && i < metrics.size(); ++i) {
      const Target& t = plan.targets[i];
      // A bound given for the test part is used as it stands; only one derived from the in-sample
      // bound is scaled.
      const double lo = t.oos_min ? *t.oos_min : scale_oos_bound(metrics[i], ranges[i].first, ratio);
      const double hi = t.oos_max ? *t.oos_max : scale_oos_bound(metrics[i], ranges[i].second, ratio);
      if (std::isnan(v[i]) || target_score(v[i], lo, hi) != 1) market_ok = false;
    }
    if (rules) {
      const double rate = v.back();
      // Negated so that a NaN rate fails too.
      if (!(rate >= plan.prop->rate)) market_ok = false;
    }
    // No early exit after a miss, because every market's values belong in the result.
    pass = pass && market_ok;
    res.oos_values.push_back(std::move(v));
  }

  // 9./10. Result.
  res.inputs = chosen.inputs;
  res.is_values = std::move(best_values);
  // The score stays purely in-sample; the test shows only in oos_pass and the stored values.
  res.score = best_s;
  res.fingerprint = h;
  res.oos_pass = pass;
  SweepOutcome out;
  out.kind = SweepOutcome::Kind::Done;
  out.result = std::move(res);
  return out;
}

}  // namespace qb
