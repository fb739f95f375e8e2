#include "prop/workers.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/float.h"
#include "common/minmax.h"
#include "common/parallel.h"
#include "common/quantile.h"
#include "common/rng.h"

namespace qb {

namespace {
constexpr double INF = std::numeric_limits<double>::infinity();


ChallengeProfile profile_of(std::span<const PropDay> days, const ChallengeRules& r) {
  ChallengeProfile pf;
  const double A = r.size;
  const double first_target = r.phases.empty() ? INF : r.phases[0].target;
  double E = A, H = A, best = 0;
  uint64_t off = 0;
  for (const PropDay& d : days) {
    if (off > static_cast<uint64_t>(PROP_SLOW_DAYS)) break;
    double R = r.dd == DrawdownMode::static_ ? A : H;
    if (r.dd == DrawdownMode::trail_intraday) R = nan_max(H, E + d.high);
    const double lock_at = A + r.max_dd;
    if (r.dd_lock && !std::isnan(lock_at)) R = std::min(R, lock_at);
    const double X = E + d.pnl;
    if (pf.to_target == 0 && X - A >= first_target) pf.to_target = static_cast<uint32_t>(off + 1);
    pf.worst_day = nan_min(pf.worst_day, d.low);
    pf.worst_dd = nan_max(pf.worst_dd, R - (E + d.low));
    pf.qty = nan_max(pf.qty, d.max_qty);
    pf.lev = nan_max(pf.lev, d.max_value / A);
    best = nan_max(best, d.pnl);
    if (d.overnight) ++pf.held;
    if (d.weekend) ++pf.weekend;
    if (d.traded) ++pf.traded;
    H = nan_max(H, X);
    if (r.dd == DrawdownMode::trail_intraday) H = nan_max(H, R);
    off += static_cast<uint64_t>(d.gap);
    E = X;
  }
  pf.net = E - A;
  pf.best_share = pf.net > 0 ? best / pf.net : F64_NAN;
  return pf;
}

}  // namespace

std::vector<uint32_t> random_start_days(size_t n, size_t m, uint64_t seed) {
  std::vector<uint32_t> out;
  out.reserve(m * PROP_BOOTSTRAP_DAYS);
  XoshiroRng rng(seed);
  for (size_t h = 0; h < m; ++h) {
    for (uint32_t o = 0; o < PROP_BOOTSTRAP_DAYS;) {
      const uint32_t len = std::min(PROP_BLOCK_DAYS, PROP_BOOTSTRAP_DAYS - o);
      const uint64_t start = rng.next_below(n);
      for (uint32_t j = 0; j < len; ++j) out.push_back(static_cast<uint32_t>((start + j) % n));
      o += len;
    }
  }
  return out;
}

ChallengeOutcome challenge_outcome(uint64_t job, std::span<const PropDay> days, std::span<const uint32_t> histories,
                                   const ChallengeRules& rules) {
  ChallengeOutcome o;
  o.job = job;
  for (size_t s = 0; s < 8; ++s) o.scales[s] = simulate_challenge(days, 0, rules, SIZE_SCALES[s], true);

  const ScaleOutcome& s1 = o.scales[SIZE_ONE];
  size_t chosen = SIZE_ONE;
  if (s1.pass) {
    o.cls = ChallengeClass::pass;
  } else {
    ChallengeHints h;
    const auto f = static_cast<uint8_t>(s1.fail);
    if (f >= 3 && f <= 6 && simulate_without_rule(days, rules, rule_switch_for(s1.fail))) h.only = s1.fail;
    for (size_t dist = 1; dist <= 4 && !h.size; ++dist) {
      if (dist <= SIZE_ONE && o.scales[SIZE_ONE - dist].pass) h.size = SIZE_ONE - dist;
      else if (SIZE_ONE + dist < 8 && o.scales[SIZE_ONE + dist].pass) h.size = SIZE_ONE + dist;
    }
    h.consistency = s1.consistency_held && simulate_without_rule(days, rules, RuleSwitch::consistency);
    h.slow = s1.fail == FailReason::slow && s1.progress > 0;
    h.progress = s1.progress;
    h.phase = s1.phase;
    const bool progress_enough = s1.fail == FailReason::slow ? s1.progress > 0 : s1.progress >= 0.5;
    if (h.size || h.only || s1.phase > 0 || h.consistency || progress_enough) {
      o.cls = ChallengeClass::almost;
      if (h.size) chosen = *h.size;
    } else {
      o.cls = ChallengeClass::nofit;
    }
    o.hints = h;
  }
  o.size = chosen;
  const double k = SIZE_SCALES[chosen];

  auto [sp, st] = month_start_passes(days, rules, k);
  o.starts = {sp, st};
  const ScaleOutcome& at = o.scales[chosen];
  o.lucky = at.pass && (at.room < 0.1 || 2ull * sp < st);

  const size_t h = histories.size() / PROP_BOOTSTRAP_DAYS;
  std::vector<double> pass_days;
  pass_days.reserve(h);
  double payout_sum = 0;
  for (size_t s = 0; s < 8; ++s) {
    uint32_t passes = 0;
    for (size_t i = 0; i < h; ++i) {
      const ScaleOutcome r = simulate_challenge(days, histories.subspan(i * PROP_BOOTSTRAP_DAYS, PROP_BOOTSTRAP_DAYS),
                                                rules, SIZE_SCALES[s], false);
      if (r.pass) ++passes;
      if (s != chosen) continue;
      if (r.pass) {
        pass_days.push_back(static_cast<double>(r.days));
        payout_sum += r.payout;
      } else if (r.fail != FailReason::none) {
        o.fails[static_cast<size_t>(r.fail)]++;
      }
    }
    o.rates[s] = static_cast<double>(passes) / static_cast<double>(std::max<size_t>(h, 1));
  }
  const double p = o.rates[chosen];
  const size_t q = pass_days.size();
  if (h == 0) {
    o.lo = 0;
    o.hi = 1;
  } else {
    const double z = 1.96, z2 = 3.8416, hn = static_cast<double>(h), ph = static_cast<double>(q) / hn;
    const double den = 1 + z2 / hn;
    const double c = (ph + z2 / (2 * hn)) / den;
    const double w = z * std::sqrt(ph * (1 - ph) / hn + z2 / (4 * hn * hn)) / den;
    o.lo = std::max(c - w, 0.0);
    o.hi = std::min(c + w, 1.0);
  }
  o.payout = q ? payout_sum / static_cast<double>(q) : 0;
  if (q) {
    o.days_med = quantile(pass_days, 0.5);
    o.days_p90 = quantile(pass_days, 0.9);
  } else {
    o.days_med = o.days_p90 = F64_NAN;
  }
  o.verdict = p >= 0.6 ? RobustnessVerdict::robust : p >= 0.3 ? RobustnessVerdict::wechselhaft : RobustnessVerdict::fragil;
  o.fees = p > 0 ? rules.fee / p : INF;
  o.ev = p * o.payout - rules.fee;
  o.profile = profile_of(days, rules);
  return o;
}

size_t prop_worker_count(size_t jobs, size_t logical) {
  if (logical == 0) logical = 4;
  return std::max<size_t>(1, std::min(logical, jobs));
}

std::vector<ChallengeOutcome> run_prop_pool(std::span<const ChallengeRules> jobs, std::span<const PropDay> days,
                                            std::span<const uint32_t> histories, size_t workers) {
  ParallelJobs pool;
  pool.what = "Worker der Challenge-Prüfung";
  pool.workers = workers ? workers : prop_worker_count(jobs.size(), cpu_count());
  pool.pin = true;
  pool.thread_name = "Worker";
  auto slots = parallel_results<ChallengeOutcome>(
      jobs.size(), pool, [&](size_t j, size_t) { return challenge_outcome(j, days, histories, jobs[j]); });
  std::vector<ChallengeOutcome> out;
  out.reserve(jobs.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace qb
