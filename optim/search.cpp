// The search loop: batches from the search method, repeats looked up instead of run, successive
// halving, aggregation over the cases, ranking and the neighbours' stability.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <unordered_map>

#include "common/float.h"
#include "common/parallel.h"
#include "common/quantile.h"
#include "optim/driver.h"

namespace qb {

namespace {


// Indices of the trials with a score, best first; equal scores in index order.
std::vector<size_t> rank_by_score(const std::vector<TrialResult>& trials, const std::vector<size_t>& among) {
  std::vector<size_t> r;
  for (size_t i : among)
    if (!std::isnan(trials[i].score())) r.push_back(i);
  std::stable_sort(r.begin(), r.end(), [&](size_t a, size_t b) { return total_less(trials[b].score(), trials[a].score()); });
  return r;
}

int64_t saturating_i64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775807.0) return INT64_MAX;
  if (x <= -9223372036854775808.0) return INT64_MIN;
  return int64_t(x);
}

void stability(std::vector<TrialResult>& trials, const OptSpec& spec, size_t workers) {
  const size_t p = spec.params.size();
  if (p == 0) return;
  std::vector<size_t> full;
  for (size_t i = 0; i < trials.size(); ++i)
    if (trials[i].full) full.push_back(i);
  std::vector<double> scores;
  for (size_t i : full) scores.push_back(trials[i].score());
  if (spec.method == OptMethod::grid) {
    TrialMap map;
    std::vector<GridKey> keys;
    for (size_t k = 0; k < full.size(); ++k) {
      GridKey key(p);
      for (size_t d = 0; d < p; ++d) {
        const ParamReq& q = spec.params[d];
        key[d] = saturating_i64(std::round((trials[full[k]].values[d] - q.lo) / q.step));
      }
      map[key] = k;
      keys.push_back(std::move(key));
    }
    for (size_t k = 0; k < full.size(); ++k) {
      double sum = 0;
      size_t n = 0;
      for (size_t a = 0; a < 2 * p; ++a) {
        auto s = neighbour_score(keys[k], a, map, scores);
        if (s && !std::isnan(*s)) {
          sum += *s;
          ++n;
        }
      }
      trials[full[k]].stability = n ? sum / double(n) : F64_NAN;
    }
    return;
  }
  // Flat, p coordinates a trial (`dims` of them set): the n² distances read neighbours in a row.
  std::vector<double> unit(full.size() * p);
  std::vector<size_t> dims(full.size());
  for (size_t k = 0; k < full.size(); ++k) {
    dims[k] = std::min(p, trials[full[k]].values.size());
    for (size_t d = 0; d < dims[k]; ++d) unit[k * p + d] = value_to_unit(spec.params[d], trials[full[k]].values[d]);
  }
  const size_t want = 2 * p;
  auto neighbours_of = [&](size_t from, size_t to) {
    std::vector<std::pair<double, size_t>> near;
    for (size_t k = from; k < to; ++k) {
      near.clear();
      const double* uk = unit.data() + k * p;
      for (size_t o = 0; o < full.size(); ++o) {
        if (o == k) continue;
        const double* uo = unit.data() + o * p;
        double dist = 0;
        for (size_t d = 0; d < std::min(dims[k], dims[o]); ++d) dist += (uk[d] - uo[d]) * (uk[d] - uo[d]);
        if (near.size() == want && !(dist < near.back().first)) continue;
        auto at = std::upper_bound(near.begin(), near.end(), dist,
                                   [](double v, const std::pair<double, size_t>& e) { return v < e.first; });
        near.insert(at, {dist, o});
        if (near.size() > want) near.pop_back();
      }
      double sum = 0;
      size_t n = 0;
      for (const auto& [dist, o] : near)
        if (!std::isnan(scores[o])) {
          sum += scores[o];
          ++n;
        }
      trials[full[k]].stability = n ? sum / double(n) : F64_NAN;
    }
  };
  // n² distances, shared among the processors the batch's workers just left; each trial's
  // neighbours are its own, so the values are the same for every count.
  share_range(full.size(), full.size() * full.size(), workers, neighbours_of);
}

std::optional<std::vector<TrialResult>> evaluate_batch(OptContext& ctx, const std::vector<OptCase>& cases,
                                                       const std::vector<std::span<const double>>& cands) {
  auto runs = run_parallel_jobs(ctx, cases, cands, ctx.sim_config, false);
  if (!runs) return std::nullopt;
  std::vector<TrialResult> out;
  out.reserve(cands.size());
  for (size_t c = 0; c < cands.size(); ++c) out.push_back(aggregate_cases(ctx, cands[c], (*runs)[c], true));
  return out;
}

}  // namespace

TrialResult aggregate_cases(OptContext& ctx, std::span<const double> values, const CaseResults& results,
                            bool apply_constraints) {
  const OptSpec& spec = *ctx.spec;
  bool feasible = true;
  std::vector<std::vector<double>> goal_values(spec.goals.size());
  MetricValues msum{};
  std::array<double, 12> ssum{};
  size_t ok = 0;
  uint64_t hash = FNV1A_OFFSET;
  for (const Result<CaseRun>& r : results) {
    if (!r) {
      fnv1a_write_u64(hash, ~uint64_t(0));
      if (!ctx.first_error) ctx.first_error = r.error();
      feasible = false;
      continue;
    }
    fnv1a_write_u64(hash, r->hash);
    bool passes = true;
    if (apply_constraints) {
      if (r->aborted) passes = false;
      for (const Constraint& c : spec.constraints)
        if (!constraint_holds(c, r->metrics)) passes = false;
      if (!passes) feasible = false;
    }
    if (passes)
      for (size_t g = 0; g < spec.goals.size(); ++g) goal_values[g].push_back(goal_value(spec.goals[g], r->metrics));
    for (size_t m = 0; m < METRIC_COUNT; ++m) msum[m] += r->metrics[m];
    for (size_t s = 0; s < 12; ++s) ssum[s] += r->segments[s];
    ++ok;
  }
  const bool trial_ok = spec.require_all ? feasible : !goal_values.empty() && !goal_values[0].empty();
  TrialResult t;
  t.values.assign(values.begin(), values.end());
  for (const auto& gv : goal_values) {
    double score = F64_NAN;
    if (trial_ok && !gv.empty()) {
      double sum = 0;
      bool nan = false;
      for (double x : gv) {
        nan |= std::isnan(x);
        sum += x;
      }
      if (!nan) {
        const double k = double(gv.size());
        const double m = sum / k;
        if (gv.size() == 1) {
          score = gv[0];
        } else {
          double sq = 0;
          for (double x : gv) sq += (x - m) * (x - m);
          score = m - HALVING_KEEP * std::sqrt(sq / (k - 1));
        }
      }
    }
    t.scores.push_back(score);
  }
  for (size_t m = 0; m < METRIC_COUNT; ++m) t.metrics[m] = ok ? msum[m] / double(ok) : F64_NAN;
  t.segments = ssum;
  t.hash = hash;
  return t;
}

SearchOutcome optimization_loop(OptContext& ctx, const std::vector<OptCase>& cases,
                                const std::vector<OptCase>& halved) {
  const OptSpec& spec = *ctx.spec;
  auto made = new_optimizer(spec.method, spec.params, spec.seed, spec.goals.size());
  if (!made) throw std::logic_error("in optimize geprüft");
  Optimizer& opt = **made;
  const uint64_t per_case = std::max<uint64_t>(1, spec.budget / std::max<size_t>(cases.size(), 1));
  uint64_t asked = 0;
  SearchOutcome out;
  std::unordered_map<Candidate, size_t, CandidateHash, CandidateBitsEqual> seen;

  while (asked < per_case) {
    // A batch of repeats runs no job, so the pool would never see the stop: read it here.
    if (ctx.cancel && ctx.cancel->load()) {
      out.cancelled = true;
      break;
    }
    std::vector<Candidate> batch = opt.ask(size_t(std::min<uint64_t>(opt.batch_size(), per_case - asked)));
    if (batch.empty()) break;
    asked += batch.size();
    std::vector<size_t> index(batch.size());
    std::vector<std::span<const double>> fresh;
    const size_t base = out.trials.size();
    for (size_t i = 0; i < batch.size(); ++i) {
      auto [it, inserted] = seen.try_emplace(batch[i], base + fresh.size());
      if (inserted) fresh.push_back(it->first);
      index[i] = it->second;
    }
    // Nothing new for a whole batch: a small stepped space is used up, and asking on would
    // spin through the budget (up to 2^64) without running anything.
    if (fresh.empty()) break;

    std::optional<std::vector<TrialResult>> trials;
    if (halved.empty()) {
      trials = evaluate_batch(ctx, cases, fresh);
    } else {
      trials = evaluate_batch(ctx, halved, fresh);
      if (trials) {
        std::vector<size_t> pos;
        for (size_t i = 0; i < trials->size(); ++i)
          if (!std::isnan((*trials)[i].score())) pos.push_back(i);
        std::stable_sort(pos.begin(), pos.end(),
                         [&](size_t a, size_t b) { return total_less((*trials)[b].score(), (*trials)[a].score()); });
        const size_t keep = size_t(std::ceil(HALVING_KEEP * double(fresh.size())));
        if (pos.size() > keep) pos.resize(keep);
        std::sort(pos.begin(), pos.end());
        for (TrialResult& t : *trials) {
          t.full = false;
          std::fill(t.scores.begin(), t.scores.end(), F64_NAN);
        }
        if (!pos.empty()) {
          std::vector<std::span<const double>> kept;
          for (size_t i : pos) kept.push_back(fresh[i]);
          auto full = evaluate_batch(ctx, cases, kept);
          if (!full)
            trials.reset();
          else
            for (size_t k = 0; k < pos.size(); ++k) (*trials)[pos[k]] = std::move((*full)[k]);
        }
      }
    }
    if (!trials) {
      out.cancelled = true;
      break;
    }
    for (TrialResult& t : *trials) out.trials.push_back(std::move(t));

    for (const TrialResult& t : out.trials) {
      const double s = t.score();
      if (std::isnan(s)) continue;
      if (std::isnan(ctx.best) || total_less(ctx.best, s)) ctx.best = s;
    }
    std::vector<ObjectiveVector> told;
    told.reserve(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      ObjectiveVector v;
      for (double s : out.trials[index[i]].scores) v.push_back(-s);
      told.push_back(std::move(v));
    }
    opt.tell(batch, told);
  }

  std::vector<size_t> all(out.trials.size());
  std::iota(all.begin(), all.end(), 0);
  out.ranking = rank_by_score(out.trials, all);
  stability(out.trials, spec, ctx.workers);
  return out;
}

std::optional<std::vector<OosResult>> oos_top(OptContext& ctx, const std::vector<TrialResult>& trials,
                                              const std::vector<size_t>& ranking,
                                              const std::vector<OptCase>& held_out) {
  const size_t k = std::min(ranking.size(), OOS_TOP);
  std::vector<std::span<const double>> cands;
  for (size_t i = 0; i < k; ++i) cands.push_back(trials[ranking[i]].values);
  auto runs = run_parallel_jobs(ctx, held_out, cands, ctx.oos_sim_config, false);
  if (!runs) return std::nullopt;
  std::vector<OosResult> out;
  for (size_t i = 0; i < k; ++i) {
    const TrialResult agg = aggregate_cases(ctx, cands[i], (*runs)[i], false);
    OosResult r;
    r.trial = ranking[i];
    r.metrics = agg.metrics;
    r.score = agg.score();
    const double is = trials[ranking[i]].metrics[METRIC_CAGR], oos = agg.metrics[METRIC_CAGR];
    r.drop = is > 0 ? 1 - oos / is : F64_NAN;
    out.push_back(r);
  }
  return out;
}

}  // namespace qb

namespace qb {

std::optional<FullTrialValues> full_trial_values_next(const std::vector<TrialResult>& trials, size_t& pos,
                                                      std::span<const uint8_t> criteria,
                                                      std::span<const TargetBounds> targets,
                                                      std::span<const ObjectiveTerm> terms) {
  while (pos < trials.size() && !trials[pos].full) ++pos;
  if (pos >= trials.size()) return std::nullopt;
  const TrialResult& t = trials[pos++];
  FullTrialValues v;
  v.trial = &t;
  double sum = 0;
  for (size_t i = 0; i < std::min(criteria.size(), targets.size()); ++i) {
    const double c = criteria[i] < METRIC_COUNT ? t.metrics[criteria[i]] : F64_NAN;
    const auto [lower, upper] = targets[i];
    double f = 1;
    if (std::isnan(c))
      f = 0;
    else if (lower > c)
      f = 1 / ((lower - c) / std::max(std::fabs(lower), 1.0) + 1);
    else if (upper < c)
      f = 1 / ((c - upper) / std::max(std::fabs(upper), 1.0) + 1);
    sum += f;
  }
  v.fit = 100 * sum / double(targets.empty() ? 1 : targets.size());
  double w = -0.0;
  for (const ObjectiveTerm& term : terms) w += term.weight * t.metrics[term.criterion];
  v.weighted = w;
  v.scored = !std::isnan(t.score());
  return v;
}

}  // namespace qb
