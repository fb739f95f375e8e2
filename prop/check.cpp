#include "prop/check.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <map>

#include "common/quantile.h"

namespace qb {

namespace {
constexpr double INF = std::numeric_limits<double>::infinity();

Json num(double d) { return f64_to_value(d); }

Json reason_value(FailReason r) {
  const char* n = fail_reason_name(r);
  return n ? Json(n) : Json(nullptr);
}

int64_t key_int(double x) {
  const double v = std::round(x * 10000.0);  // halves away from zero
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

const char* class_name(ChallengeClass c) {
  switch (c) {
    case ChallengeClass::pass: return "pass";
    case ChallengeClass::almost: return "almost";
    default: return "nofit";
  }
}
const char* verdict_name(RobustnessVerdict v) {
  switch (v) {
    case RobustnessVerdict::robust: return "robust";
    case RobustnessVerdict::wechselhaft: return "wechselhaft";
    default: return "fragil";
  }
}

Json scale_value(const ScaleOutcome& s) {
  Json o = Json::object();
  o["pass"] = s.pass;
  o["fail"] = reason_value(s.fail);
  o["days"] = s.days;
  o["phase"] = s.phase;
  o["progress"] = num(s.progress);
  o["room"] = num(s.room);
  o["payout"] = num(s.payout);
  o["funded_fail"] = reason_value(s.funded_fail);
  return o;
}

}  // namespace

double challenge_scale_factor(const PropRunFacts& run, double account) {
  if (run.sizing == "pct" || run.sizing == "risk") {
    const double t = account / run.capital;
    if (t > 0 && std::isfinite(t)) return t;
  }
  return 1.0;
}

ChallengeRules job_rules(const ChallengeRules& r, double t) {
  ChallengeRules j = r;
  j.size = r.size / t;
  j.daily_loss = r.daily_loss / t;
  j.max_dd = r.max_dd / t;
  j.max_qty = r.max_qty / t;
  for (PhaseRule& p : j.phases) p.target /= t;
  j.fee = 0;
  j.split = 1.0;
  return j;
}

std::vector<int64_t> job_key(const ChallengeRules& j) {
  std::vector<int64_t> k;
  k.reserve(10 + 3 * j.phases.size());
  for (double x : {j.size, j.daily_loss, j.max_dd, j.max_qty, j.max_leverage, j.consistency}) k.push_back(key_int(x));
  k.push_back(static_cast<int64_t>(j.dd));
  k.push_back(j.dd_lock);
  k.push_back(j.overnight);
  k.push_back(j.weekend);
  for (const PhaseRule& p : j.phases) {
    k.push_back(key_int(p.target));
    k.push_back(p.min_days);
    k.push_back(p.max_days);
  }
  return k;
}

Json challenge_result_to_value(const Challenge& c, const ChallengeOutcome& o, const std::vector<std::string>& badges) {
  Json v = Json::object();
  v["id"] = c.id;
  v["firm"] = c.firm;
  v["program"] = c.program;
  v["custom"] = c.custom ? Json(*c.custom) : Json(nullptr);
  Json markets = Json::array();
  for (AssetClass m : c.markets) markets.push_back(asset_class_name(m));
  v["markets"] = std::move(markets);
  v["currency"] = c.currency;
  v["steps"] = c.steps;
  v["account"] = num(c.rules.size);
  v["fee"] = num(c.rules.fee);
  v["split"] = num(c.rules.split);

  Json rules = Json::object();
  Json targets = Json::array(), mins = Json::array(), maxs = Json::array();
  for (const PhaseRule& p : c.rules.phases) {
    targets.push_back(num(p.target));
    mins.push_back(p.min_days);
    maxs.push_back(p.max_days);
  }
  rules["targets"] = std::move(targets);
  rules["min_days"] = std::move(mins);
  rules["max_days"] = std::move(maxs);
  rules["daily_loss"] = num(c.rules.daily_loss);
  rules["max_dd"] = num(c.rules.max_dd);
  rules["dd"] = drawdown_mode_name(c.rules.dd);
  rules["dd_lock"] = c.rules.dd_lock;
  rules["consistency"] = num(c.rules.consistency);
  rules["overnight"] = c.rules.overnight;
  rules["weekend"] = c.rules.weekend;
  rules["max_qty"] = num(c.rules.max_qty);
  rules["max_leverage"] = num(c.rules.max_leverage);
  v["rules"] = std::move(rules);
  v["not_checked"] = strings_to_value(c.not_checked);
  v["stand"] = c.stand;
  v["source"] = c.source;

  v["class"] = class_name(o.cls);
  if (o.cls == ChallengeClass::almost) {
    Json h = Json::object();
    h["size"] = o.hints.size ? num(SIZE_SCALES[*o.hints.size]) : Json(nullptr);
    h["phase"] = o.hints.phase;
    h["progress"] = num(o.hints.progress);
    h["only"] = o.hints.only ? reason_value(*o.hints.only) : Json(nullptr);
    h["consistency"] = o.hints.consistency;
    h["slow"] = o.hints.slow;
    v["hints"] = std::move(h);
  } else {
    v["hints"] = nullptr;
  }
  const size_t chosen = o.size < 8 ? o.size : SIZE_ONE;
  v["size"] = num(SIZE_SCALES[chosen]);
  Json passes = Json::array();
  for (const ScaleOutcome& s : o.scales) passes.push_back(s.pass);
  v["passes"] = std::move(passes);
  v["out"] = scale_value(o.scales[chosen]);
  v["starts"] = Json::array({o.starts[0], o.starts[1]});
  v["lucky"] = o.lucky;

  Json stress = Json::object();
  Json rates = Json::array();
  for (double r : o.rates) rates.push_back(num(r));
  stress["rates"] = std::move(rates);
  stress["lo"] = num(o.lo);
  stress["hi"] = num(o.hi);
  stress["verdict"] = verdict_name(o.verdict);
  stress["days_med"] = num(o.days_med);
  stress["days_p90"] = num(o.days_p90);
  stress["fees"] = num(o.fees);
  stress["payout"] = num(o.payout);
  stress["ev"] = num(o.ev);
  Json fails = Json::object();
  for (size_t i = 0; i < 8; ++i)
    if (o.fails[i]) fails[fail_reason_name(FailReason(i))] = o.fails[i];
  stress["fails"] = std::move(fails);
  v["stress"] = std::move(stress);

  Json pf = Json::object();
  pf["worst_day"] = num(o.profile.worst_day);
  pf["worst_dd"] = num(o.profile.worst_dd);
  pf["qty"] = num(o.profile.qty);
  pf["lev"] = num(o.profile.lev);
  pf["held"] = o.profile.held;
  pf["weekend"] = o.profile.weekend;
  pf["traded"] = o.profile.traded;
  pf["net"] = num(o.profile.net);
  pf["best_share"] = num(o.profile.best_share);
  pf["to_target"] = o.profile.to_target;
  v["profile"] = std::move(pf);
  v["badges"] = strings_to_value(badges);
  return v;
}

Json prop_check_reply(const PropRunFacts& run, const std::vector<Challenge>& challenges, size_t workers) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<uint32_t> hist = random_start_days(run.days.size(), PROP_CHECK_HISTORIES, run.hash);

  std::vector<ChallengeRules> jobs;
  std::map<std::vector<int64_t>, size_t> by_key;
  std::vector<size_t> job_of(challenges.size());
  std::vector<double> t_of(challenges.size());
  for (size_t i = 0; i < challenges.size(); ++i) {
    const double t = challenge_scale_factor(run, challenges[i].rules.size);
    t_of[i] = t;
    ChallengeRules j = job_rules(challenges[i].rules, t);
    auto [it, fresh] = by_key.try_emplace(job_key(j), jobs.size());
    if (fresh) jobs.push_back(std::move(j));
    job_of[i] = it->second;
  }

  const std::vector<ChallengeOutcome> outs = run_prop_pool(jobs, run.days, hist, workers);

  std::vector<ChallengeOutcome> per(challenges.size());
  for (size_t i = 0; i < challenges.size(); ++i) {
    ChallengeOutcome o = outs[job_of[i]];
    const double t = t_of[i], split = challenges[i].rules.split, fee = challenges[i].rules.fee;
    for (ScaleOutcome& s : o.scales) s.payout *= split * t;
    o.payout *= split * t;
    const double p = o.rates[o.size];
    o.fees = p > 0 ? fee / p : INF;
    o.ev = p * o.payout - fee;
    o.profile.worst_day *= t;
    o.profile.worst_dd *= t;
    o.profile.qty *= t;
    o.profile.net *= t;
    per[i] = std::move(o);
  }

  std::vector<std::vector<std::string>> badges(challenges.size());
  static const char* groups[] = {"reliable", "buffer", "value", "fastest"};
  for (int g = 0; g < 4; ++g) {
    std::optional<size_t> best;
    double best_score = 0;
    for (size_t i = 0; i < challenges.size(); ++i) {
      const ChallengeOutcome& o = per[i];
      if (o.cls != ChallengeClass::pass) continue;
      double s = g == 0 ? o.rates[o.size] : g == 1 ? o.scales[o.size].room : g == 2 ? o.ev : -o.days_med;
      if (!std::isfinite(s)) continue;
      if (!best || !total_less(s, best_score)) {
        best = i;
        best_score = s;
      }
    }
    if (best) badges[*best].push_back(groups[g]);
  }

  Json list = Json::array();
  for (size_t i = 0; i < challenges.size(); ++i) list.push_back(challenge_result_to_value(challenges[i], per[i], badges[i]));
  Json reply = Json::object();
  reply["challenges"] = std::move(list);
  reply["days"] = run.days.size();
  reply["groups"] = jobs.size();
  Json sizes = Json::array();
  for (double s : SIZE_SCALES) sizes.push_back(s);
  reply["sizes"] = std::move(sizes);
  reply["first"] = run.days.empty() ? 0 : run.days.front().day;
  reply["last"] = run.days.empty() ? 0 : run.days.back().day;
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  reply["ms"] = num(ms);
  return reply;
}

Json prop_detail_reply(const PropRunFacts& run, const Challenge& c, double size) {
  const double x = size * challenge_scale_factor(run, c.rules.size);
  std::vector<PropRow> rows;
  const ScaleOutcome main = simulate_challenge_rows(run.days, size_t{0}, c.rules, x, rows);
  Json reply = Json::object();
  reply["pass"] = main.pass;
  reply["fail"] = reason_value(main.fail);
  reply["days"] = main.days;
  reply["start"] = run.days.empty() ? 0 : run.days.front().day;
  reply["account"] = num(c.rules.size);
  Json t = Json::array(), ph = Json::array(), eq = Json::array(), lo = Json::array(), fl = Json::array(),
       dl = Json::array(), tg = Json::array();
  for (const PropRow& r : rows) {
    t.push_back(r.t);
    ph.push_back(r.phase);
    eq.push_back(num(r.eq));
    lo.push_back(num(r.lo));
    fl.push_back(num(r.floor));
    dl.push_back(num(r.daily));
    tg.push_back(num(r.target));
  }
  reply["t"] = std::move(t);
  reply["phase"] = std::move(ph);
  reply["eq"] = std::move(eq);
  reply["lo"] = std::move(lo);
  reply["floor"] = std::move(fl);
  reply["daily"] = std::move(dl);
  reply["target"] = std::move(tg);

  const std::vector<uint32_t> hist = random_start_days(run.days.size(), PROP_DETAIL_HISTORIES, run.hash);
  Json fan = Json::array();
  for (size_t h = 0; h < PROP_DETAIL_HISTORIES; ++h) {
    std::span<const uint32_t> order(hist.data() + h * PROP_BOOTSTRAP_DAYS, PROP_BOOTSTRAP_DAYS);
    rows.clear();
    const ScaleOutcome o = simulate_challenge_rows(run.days, order, c.rules, x, rows);
    Json ft = Json::array(), fy = Json::array();
    double sum = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      sum += run.days[order[i]].pnl * x;
      ft.push_back(rows[i].t);
      fy.push_back(num(sum));
    }
    Json e = Json::object();
    e["t"] = std::move(ft);
    e["y"] = std::move(fy);
    e["pass"] = o.pass;
    fan.push_back(std::move(e));
  }
  reply["fan"] = std::move(fan);
  return reply;
}

}  // namespace qb
