#include "optim/driver.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <unordered_set>

#include "common/float.h"
#include "common/quantile.h"
#include "engine/indicator.h"

namespace qb {

namespace {


const OptInput* find_opt_input(const std::vector<OptInput>& inputs, const std::string& name) {
  for (const OptInput& in : inputs)
    if (in.name == name) return &in;
  return nullptr;
}

bool names_metric(const OptSpec& spec, uint8_t metric) {
  for (const Goal& g : spec.goals)
    for (const ObjectiveTerm& t : g)
      if (t.criterion == metric) return true;
  for (const Constraint& c : spec.constraints)
    if (c.criterion == metric) return true;
  return false;
}

// The smallest "<=" limit on a metric; +infinity without one.
double smallest_at_most(const OptSpec& spec, uint8_t metric) {
  double lim = std::numeric_limits<double>::infinity();
  for (const Constraint& c : spec.constraints)
    if (c.at_most && c.criterion == metric && !std::isnan(c.limit)) lim = std::min(lim, c.limit);
  return lim;
}

void hash_f64(uint64_t& h, double v) { fnv1a_write_u64(h, std::bit_cast<uint64_t>(v)); }

uint64_t summary_hash(const OptSummary& s) {
  uint64_t h = FNV1A_OFFSET;
  for (const TrialResult& t : s.trials) {
    for (double v : t.values) hash_f64(h, v);
    fnv1a_write_u64(h, t.hash);
  }
  for (const OosResult& o : s.oos) {
    fnv1a_write_u64(h, o.trial);
    for (double m : o.metrics) hash_f64(h, m);
  }
  if (s.wf)
    for (const WfWindowResult& w : s.wf->windows) {
      for (double v : w.values) hash_f64(h, v);
      for (double m : w.oos_metrics) hash_f64(h, m);
    }
  for (const MarketResult& m : s.markets)
    for (double v : m.metrics) hash_f64(h, v);
  return h;
}

// The number of bars strictly before time t.
size_t bars_before(const Bars& b, int64_t t) {
  return size_t(std::lower_bound(b.t.begin(), b.t.end(), t) - b.t.begin());
}

}  // namespace

Result<OptSummary> run_optimization(const OptStrategy& strategy, const std::vector<OptMarket>& markets,
                                    const SimConfig& base, const OptSpec& spec, size_t workers,
                                    const std::atomic<bool>& stop, const ProgressSink& progress) {
  // ---- request checks
  if (markets.empty() || markets.size() > MAX_OPT_MARKETS)
    return err("1 bis " + std::to_string(MAX_OPT_MARKETS) + " Märkte erwartet, nicht " + std::to_string(markets.size()));
  for (const OptMarket& m : markets)
    if (!m.bars || m.bars->size() < 2 || m.day_ids.size() != m.bars->size()) return err(m.name + ": zu wenige Bars");
  if (spec.goals.empty()) return err("Ziel fehlt");
  for (const Goal& g : spec.goals)
    if (g.empty()) return err("Ziel fehlt");
  if (spec.budget < 1) return err("Budget muss ≥ 1 sein");
  for (const ParamReq& p : spec.params) {
    const OptInput* in = find_opt_input(strategy.inputs, p.name);
    if (!in) return err("unbekannter Input `" + p.name + "`");
    if (auto s = check_opt_input(*in, p.lo); !s) return std::move(s).take_error();
    if (auto s = check_opt_input(*in, p.hi); !s) return std::move(s).take_error();
    if (in->kind != 1 && !(p.step >= 1 && std::trunc(p.step) == p.step))
      return err(p.name + ": ganzzahliger Input braucht einen ganzzahligen Schritt ≥ 1");
  }
  for (const auto& [name, value] : spec.fixed_inputs) {
    for (const ParamReq& p : spec.params)
      if (p.name == name) return err(name + ": fest und optimiert zugleich");
    const OptInput* in = find_opt_input(strategy.inputs, name);
    if (!in) return err("unbekannter Input `" + name + "`");
    if (auto s = check_opt_input(*in, value); !s) return std::move(s).take_error();
  }
  const bool market_only = markets.size() >= 2 && spec.params.empty();
  if (market_only && spec.validation.kind != Validation::Single)
    return err("Nur-Markt-Modus (ohne Parameterbereiche) unterstützt nur Single");
  if (!market_only) {
    auto opt = new_optimizer(spec.method, spec.params, spec.seed, spec.goals.size());
    if (!opt) return err(opt.error());
  }
  uint64_t per_case = std::max<uint64_t>(1, spec.budget / markets.size());
  if (spec.method == OptMethod::grid && !market_only) {
    uint64_t size = 0;
    if (!grid_size(spec.params, size)) size = UINT64_MAX;
    if (size > per_case)
      return err("Grid hat " + std::to_string(size) + " Kombinationen, Budget erlaubt " + std::to_string(per_case) +
                 " je Fall (Budget erhöhen oder Sobol/TPE)");
    per_case = size;
  }

  // ---- planned runs
  double a = double(markets.size()) * double(per_case);
  if (spec.halving) a *= 1.25;
  const uint64_t planned = saturating_index(a);
  // A budget near 2^64 must not wrap the planned count round to a small number.
  auto add = [](uint64_t x, uint64_t y) { return x > UINT64_MAX - y ? UINT64_MAX : x + y; };
  auto mul = [](uint64_t x, uint64_t y) { return y != 0 && x > UINT64_MAX / y ? UINT64_MAX : x * y; };
  uint64_t total = add(planned, 1);
  if (market_only)
    total = markets.size();
  else if (spec.validation.kind == Validation::IsOos)
    total = add(add(planned, OOS_TOP * markets.size()), 1);
  else if (spec.validation.kind == Validation::WalkForward)
    total = add(mul(add(planned, markets.size()), spec.validation.window_count), 1);

  // ---- configurations and context
  OptContext ctx;
  ctx.sim_config = base;
  if (!names_metric(spec, METRIC_MC_DD)) ctx.sim_config.mc_runs = 0;
  ctx.oos_sim_config = ctx.sim_config;
  const double inf = std::numeric_limits<double>::infinity();
  ctx.oos_sim_config.max_dd_pct = ctx.oos_sim_config.max_daily_loss_pct = ctx.oos_sim_config.max_trade_loss_pct = inf;
  ctx.oos_sim_config.max_losing_streak = UINT32_MAX;
  ctx.sim_config.max_dd_pct = smallest_at_most(spec, METRIC_MAX_DD);
  ctx.sim_config.max_daily_loss_pct = smallest_at_most(spec, METRIC_MAX_DAILY_LOSS);
  ctx.sim_config.max_trade_loss_pct = smallest_at_most(spec, METRIC_MAX_TRADE_LOSS);
  const double streak = smallest_at_most(spec, METRIC_LOSING_STREAK);
  ctx.sim_config.max_losing_streak =
      std::isinf(streak) ? UINT32_MAX : uint32_t(std::min(std::floor(std::max(streak, 0.0)), 4294967295.0));
  ctx.strategy = &strategy;
  ctx.spec = &spec;
  ctx.cancel = &stop;
  ctx.progress = progress;
  ctx.workers = workers;
  ctx.total = total;

  OptSummary sum;
  std::vector<OptCase> base_cases;
  for (const OptMarket& m : markets) base_cases.push_back(case_bars(m, 0, m.bars->size()));

  std::vector<OptCase> eval_cases;  // the cases of the deflated Sharpe re-run
  if (market_only) {
    const std::vector<std::span<const double>> one{std::span<const double>()};
    auto runs = run_parallel_jobs(ctx, base_cases, one, ctx.sim_config, false);
    if (!runs) {
      sum.cancelled = true;
    } else {
      for (size_t i = 0; i < markets.size(); ++i) {
        const TrialResult t = aggregate_cases(ctx, {}, CaseResults{std::move((*runs)[0][i])}, true);
        sum.markets.push_back({markets[i].name, t.metrics, t.score()});
      }
      std::stable_sort(sum.markets.begin(), sum.markets.end(), [](const MarketResult& x, const MarketResult& y) {
        if (std::isnan(y.score)) return !std::isnan(x.score);
        return !std::isnan(x.score) && x.score > y.score;
      });
    }
  } else if (spec.validation.kind == Validation::Single) {
    SearchOutcome s = optimization_loop(ctx, base_cases, halving_cases(spec.halving, base_cases));
    sum.trials = std::move(s.trials);
    sum.ranking = std::move(s.ranking);
    sum.cancelled = s.cancelled;
    eval_cases = std::move(base_cases);
  } else if (spec.validation.kind == Validation::IsOos) {
    std::vector<OptCase> in_cases, held;
    for (const OptMarket& m : markets) {
      const size_t n = m.bars->size();
      size_t k = saturating_index(std::round(double(n) * spec.validation.oos));
      k = std::min(std::max<size_t>(k, 1), n - 1);
      in_cases.push_back(case_bars(m, 0, n - k));
      held.push_back(case_bars(m, n - k, n));
    }
    SearchOutcome s = optimization_loop(ctx, in_cases, halving_cases(spec.halving, in_cases));
    sum.trials = std::move(s.trials);
    sum.ranking = std::move(s.ranking);
    sum.cancelled = s.cancelled;
    if (!sum.cancelled) {
      auto oos = oos_top(ctx, sum.trials, sum.ranking, held);
      if (oos)
        sum.oos = std::move(*oos);
      else
        sum.cancelled = true;
    }
    eval_cases = std::move(in_cases);
  } else {
    const Validation& v = spec.validation;
    const Bars& ref = *markets[0].bars;
    QB_TRY(windows, walk_forward_windows(int64_t(ref.size()), v.window_count, v.oos, v.anchored));
    auto time_of = [&](int64_t i) { return size_t(i) < ref.size() ? ref.t[size_t(i)] : ref.t.back() + 1; };
    struct Range {
      size_t is_from, is_to, oos_from, oos_to;
    };
    std::vector<std::vector<Range>> mapped(markets.size());
    for (size_t mi = 0; mi < markets.size(); ++mi) {
      const Bars& b = *markets[mi].bars;
      for (size_t w = 0; w < windows.size(); ++w) {
        const WfWindow& win = windows[w];
        Range r;
        r.is_from = bars_before(b, time_of(win.is_from));
        r.is_to = std::max(r.is_from, bars_before(b, time_of(win.is_to)));
        r.oos_from = bars_before(b, time_of(win.oos_from));
        r.oos_to = std::max(r.oos_from, bars_before(b, time_of(win.oos_to)));
        if (r.is_to == r.is_from || r.oos_to == r.oos_from)
          return err("Markt " + std::to_string(mi + 1) + " (" + markets[mi].name + ") deckt WF-Fenster " +
                     std::to_string(w + 1) + " nicht ab, Zeitraum kürzen oder Markt entfernen");
        mapped[mi].push_back(r);
      }
    }
    WalkForwardResult wf;
    double offset = 0;
    const double capital = ctx.oos_sim_config.capital;
    for (size_t w = 0; w < windows.size(); ++w) {
      std::vector<OptCase> in_cases, out_cases;
      for (size_t mi = 0; mi < markets.size(); ++mi) {
        in_cases.push_back(case_bars(markets[mi], mapped[mi][w].is_from, mapped[mi][w].is_to));
        out_cases.push_back(case_bars(markets[mi], mapped[mi][w].oos_from, mapped[mi][w].oos_to));
      }
      SearchOutcome s = optimization_loop(ctx, in_cases, halving_cases(spec.halving, in_cases));
      WfWindowResult wr;
      wr.is_from = uint64_t(windows[w].is_from);
      wr.is_to = uint64_t(windows[w].is_to);
      wr.oos_from = uint64_t(windows[w].oos_from);
      wr.oos_to = uint64_t(windows[w].oos_to);
      wr.trials = s.trials.size();
      std::vector<double> curve;
      bool have_curve = false;
      if (!s.ranking.empty() && !s.cancelled) {
        const TrialResult& best = s.trials[s.ranking[0]];
        wr.values = best.values;
        wr.is_score = best.score();
        wr.is_metrics = best.metrics;
        const std::vector<std::span<const double>> one{wr.values};
        auto runs = run_parallel_jobs(ctx, out_cases, one, ctx.oos_sim_config, true);
        if (runs) {
          const TrialResult agg = aggregate_cases(ctx, wr.values, (*runs)[0], false);
          wr.oos_score = agg.score();
          wr.oos_metrics = agg.metrics;
          if ((*runs)[0][0]) {
            curve = std::move((*runs)[0][0]->equity);
            have_curve = true;
          }
        }
      }
      if (have_curve) {
        for (double e : curve) wf.equity.push_back(e + offset);
        if (!curve.empty()) offset += curve.back() - capital;
      } else {
        wf.equity.insert(wf.equity.end(), size_t(wr.oos_to - wr.oos_from), capital + offset);
      }
      wf.windows.push_back(std::move(wr));
      const bool last = w + 1 == windows.size() || s.cancelled || stop.load();
      if (last) {
        sum.trials = std::move(s.trials);
        sum.ranking = std::move(s.ranking);
        sum.cancelled = s.cancelled || stop.load();
        eval_cases = std::move(in_cases);
        break;
      }
    }
    double is_sum = 0, oos_sum = 0;
    size_t with = 0;
    for (const WfWindowResult& r : wf.windows)
      if (!r.values.empty()) {
        is_sum += r.is_metrics[METRIC_CAGR];
        oos_sum += r.oos_metrics[METRIC_CAGR];
        ++with;
      }
    if (with) wf.wfe = (oos_sum / double(with)) / (is_sum / double(with));
    wf.drift.assign(spec.params.size(), F64_NAN);
    if (with)
      for (size_t d = 0; d < spec.params.size(); ++d) {
        std::vector<double> u;
        for (const WfWindowResult& r : wf.windows)
          if (!r.values.empty()) u.push_back(value_to_unit(spec.params[d], r.values[d]));
        const double mean = std::accumulate(u.begin(), u.end(), 0.0) / double(u.size());
        double sq = 0;
        for (double x : u) sq += (x - mean) * (x - mean);
        wf.drift[d] = std::sqrt(sq / double(u.size()));
      }
    sum.wf = std::move(wf);
  }

  // ---- selection-bias measures
  if (!market_only) {
    std::vector<BlockValues> blocks;
    for (size_t i : sum.ranking) blocks.push_back(sum.trials[i].segments);
    sum.pbo = pbo_cscv(blocks, ctx.workers);
    if (!sum.cancelled && !sum.ranking.empty() && !eval_cases.empty()) {
      std::vector<double> sharpe;
      for (size_t i : sum.ranking)
        if (std::isfinite(sum.trials[i].metrics[METRIC_SHARPE])) sharpe.push_back(sum.trials[i].metrics[METRIC_SHARPE]);
      double var = 0;
      if (sharpe.size() >= 2) {
        const double mean = std::accumulate(sharpe.begin(), sharpe.end(), 0.0) / double(sharpe.size());
        for (double x : sharpe) var += (x - mean) * (x - mean);
        var /= double(sharpe.size() - 1);
      }
      std::vector<OptCase> first;
      first.push_back(std::move(eval_cases[0]));
      const std::vector<std::span<const double>> one{sum.trials[sum.ranking[0]].values};
      auto runs = run_parallel_jobs(ctx, first, one, ctx.oos_sim_config, true);
      if (runs && (*runs)[0][0]) {
        const CaseRun& r = *(*runs)[0][0];
        const auto day = first[0].day_ids();
        const std::vector<double> R = monthly_returns(r.equity.data(), r.equity.size(), day.data(), day.size(),
                                                      ctx.oos_sim_config.capital);
        const auto [skew, kurt] = return_moments(R);
        sum.dsr = deflated_sharpe(r.metrics[METRIC_SHARPE], sum.trials.size(), var, double(R.size()), skew, kurt);
      }
    }
  }

  if (stop.load()) sum.cancelled = true;
  sum.error = ctx.first_error;
  sum.runs = ctx.done.load();
  sum.bars = ctx.bars_run.load();
  sum.hash = summary_hash(sum);
  return sum;
}

}  // namespace qb
