/*
 * Runs one optimisation of the current strategy for the chat and returns the outcome as text for
 * the model. The arguments become a search space and a budget, the strategy is built, and the
 * optimiser runs over the host's bars with a fixed objective and a fixed 30 % test share. The
 * summary is then cut down to a short report and written out as sentences. Bad arguments, a failed
 * build, missing data and optimiser errors all come back as errors instead of text.
 */
#include "ai/optimize_tool.h"

#include <fmt/format.h>

#include <cmath>

#include "ai/dispatch.h"
#include "ai/tool_args.h"
#include "common/decimal.h"
#include "common/parallel.h"
#include "optim/goals.h"
#include "optim/optimizer.h"
#include "runner/build_strategy.h"
#include "runner/opt.h"

namespace qb {

namespace {

using nlohmann::json;

constexpr uint64_t DEFAULT_BUDGET = 64;
constexpr uint64_t MIN_BUDGET = 8;
constexpr uint64_t MAX_BUDGET = 512;

// Returns null for a non-object as well as for a missing key, so callers can pass any list element
// and need just one check.
const json* member(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// Unusable values fall back to the default, while whole numbers are clamped: 3 gives 8, 1000 gives
// 512, but -1 and 10.5 give 64.
uint64_t budget_of(const json& args) {
  const json* b = member(args, "budget");
  if (!b || !b->is_number()) return DEFAULT_BUDGET;
  double d = b->get<double>();
  if (!(d >= 0) || std::floor(d) != d) return DEFAULT_BUDGET;
  // Checked before the cast, because converting a double too large for the integer type is
  // undefined.
  if (d > static_cast<double>(MAX_BUDGET)) return MAX_BUDGET;
  return std::max<uint64_t>(MIN_BUDGET, static_cast<uint64_t>(d));
}

}  // namespace

// Takes up to five trials in ranking order. The names must be in the same order as the trial
// values, since the text pairs them by index.
OptimizeReport optimize_report(const OptSummary& s, std::vector<std::string> names) {
  OptimizeReport r;
  r.names = std::move(names);
  for (size_t i = 0; i < s.ranking.size() && i < 5; ++i) {
    if (s.ranking[i] >= s.trials.size()) continue;  // the driver never names a missing trial
    const TrialResult& t = s.trials[s.ranking[i]];
    r.top.push_back({t.values, t.metrics[0], t.metrics[5], t.metrics[12], t.metrics[26], t.stability});
  }
  r.tested = s.trials.size();
  if (!s.oos.empty()) {
    const OosResult& o = s.oos.front();
    // Passing needs a positive score and a drop below one half. Through the negation, a NaN drop
    // does not fail the test by itself.
    r.oos_passed = o.score > 0 && !(o.drop >= 0.5);
  }
  return r;
}

std::string optimize_verdict_text(const OptimizeReport& r) {
  // The 70 % is fixed text and belongs to the "isoos:0.3" in optimize_run_tool; the two must
  // change together.
  std::string out = fmt::format("In-Sample (70 %), {} Varianten getestet, Ziel Net Profit. Top {}:\n", r.tested, r.top.size());
  // Spells out NaN and infinities so the model reads the same words on every platform.
  auto fixed2 = [](double v) {
    if (std::isnan(v)) return std::string("NaN");
    if (std::isinf(v)) return std::string(v < 0 ? "-inf" : "inf");
    return fmt::format("{:.2f}", v);
  };
  for (size_t i = 0; i < r.top.size(); ++i) {
    const TopVariant& v = r.top[i];
    std::string list;
    for (size_t k = 0; k < r.names.size() && k < v.inputs.size(); ++k) {
      if (k) list += ", ";
      list += fmt::format("{}={}", r.names[k], plain_decimal(v.inputs[k]));
    }
    out += fmt::format("{}. {}: Net Profit {}, PF {}, Max DD {} %, Trades {}, Stabilität {}\n", i + 1, list,
                       fixed2(v.net_profit), fixed2(v.profit_factor), fixed2(v.max_dd_pct),
                       plain_decimal(v.closed_trades), fixed2(v.stability));
  }
  out += r.oos_passed ? "Out-of-Sample-Test: bestanden."
                      : "Out-of-Sample-Test: NICHT bestanden (Ergebnis vermutlich überangepasst).";
  return out;
}

Result<std::string> optimize_run_tool(const WasmRuntime& runtime, ToolHost& host, const CurrentStrategy& cur,
                                      const json& args) {
  // Arguments, objective and validation are checked before the build and the bars are fetched, so
  // a bad call fails early. Without a params array the list stays empty and search_space gets only
  // the strategy's inputs.
  if (cur.src.empty()) return err("noch keine Strategie");
  std::vector<ParamReq> params;
  if (const json* p = member(args, "params"); p && p->is_array()) {
    for (const json& el : *p) {
      const json* name = member(el, "name");
      if (!name || !name->is_string()) return err("params.name");
      const json* lo = member(el, "lo");
      if (!lo || !lo->is_number()) return err("params.lo: Zahl");
      const json* hi = member(el, "hi");
      if (!hi || !hi->is_number()) return err("params.hi: Zahl");
      const json* step = member(el, "step");
      ParamReq q;
      q.name = name->get<std::string>();
      q.lo = lo->get<double>();
      q.hi = hi->get<double>();
      // A missing or non-numeric step is no error and becomes 0.
      q.step = step && step->is_number() ? step->get<double>() : 0.0;
      params.push_back(std::move(q));
    }
  }
  QB_TRY(space, search_space(std::move(params), cur.inputs));
  const uint64_t budget = budget_of(args);
  QB_TRY(goal, parse_objective("Net Profit"));
  QB_TRY(validation, parse_validation("isoos:0.3"));
  QB_TRY(compiled, build_strategy(runtime, cur.src, cur.name));
  QB_TRY(ctx, host.context_bars());

  OptSpec spec;
  spec.method = OptMethod::sobol;
  // Copied, not moved, because the names for the report are read from space.params after the run.
  spec.params = space.params;
  spec.fixed_inputs = std::move(space.fixed);
  spec.goals = {std::move(goal)};
  spec.validation = validation;
  spec.budget = budget;
  spec.seed = 1;
  spec.halving = true;
  spec.require_all = false;
  // The day span is a view into ctx, so ctx has to live until the optimiser is done.
  std::vector<OptMarket> markets{{"Datensatz", ctx.bars, std::span<const DayId>(*ctx.day), nullptr}};
  const OptStrategy strategy = opt_strategy(compiled);
  const size_t workers = cpu_count();
  std::atomic<bool> own_stop{false};  // the chat's cancel does not reach a running optimisation
  QB_TRY(summary, run_optimization(strategy, markets, ctx.cfg, spec, workers, own_stop, {}));
  // A finished run can still carry an error in its summary, separate from the one QB_TRY passes
  // on.
  if (summary.error) return err(*summary.error);
  std::vector<std::string> names;
  for (const ParamReq& q : space.params) names.push_back(q.name);
  return optimize_verdict_text(optimize_report(summary, std::move(names)));
}

}  // namespace qb
