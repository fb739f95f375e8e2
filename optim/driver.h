// The optimisation driver: request checks, evaluation cases (whole markets, an in-sample /
// out-of-sample split or walk-forward windows), the search loop with successive halving, the
// pinned worker pool, the held-out re-runs and the selection-bias measures. The strategy is
// reached only through a run function, so the driver knows nothing of the strategy host.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "data/bars.h"
#include "data/calendar.h"
#include "data/load.h"
#include "engine/sim.h"
#include "engine/sim_config.h"
#include "optim/goals.h"
#include "optim/measures.h"

namespace qb {

inline constexpr size_t MAX_OPT_MARKETS = 40;
inline constexpr size_t OOS_TOP = 20;
inline constexpr double HALVING_SHARE = 0.3;
inline constexpr double HALVING_KEEP = 0.25;
inline constexpr uint8_t METRIC_CAGR = 6;
inline constexpr uint8_t METRIC_MAX_DD = 12;
inline constexpr uint8_t METRIC_SHARPE = 15;
inline constexpr uint8_t METRIC_MAX_DAILY_LOSS = 19;
inline constexpr uint8_t METRIC_MAX_TRADE_LOSS = 22;
inline constexpr uint8_t METRIC_MC_DD = 25;
inline constexpr uint8_t METRIC_LOSING_STREAK = 60;

// A declared strategy input: kind 0 whole number, 1 number, 2 on/off.
struct OptInput {
  std::string name;
  uint8_t kind = 1;
  double min = 0, max = 0;
};
// "Input `{}` = {}: erwartet {} in [{}, {}]" unless v is finite, inside [min, max] and whole
// where the kind asks for it.
Status check_opt_input(const OptInput& in, double v);

// One market lent to the driver; everything it points to outlives the call.
struct OptMarket {
  std::string name;
  const Bars* bars = nullptr;
  std::span<const DayId> day_ids;
  const BaseBars* base = nullptr;  // with the magnifier only
};

// One market's bars restricted to [from, to): shared for the whole series, else an own copy;
// base bars are always shared, with the window from..to of their index list.
class OptCase {
 public:
  const Bars& bars() const { return own_ ? *own_ : *shared_; }
  std::span<const DayId> day_ids() const { return day_; }
  const BaseBars* base() const { return base_; }
  std::span<const uint32_t> base_index() const { return base_index_; }
  size_t size() const { return bars().size(); }
  bool shares_bars() const { return !own_; }

  friend OptCase case_bars(const OptMarket& m, size_t from, size_t to);
  friend std::vector<OptCase> halving_cases(bool halving, const std::vector<OptCase>& cases);

 private:
  const Bars* shared_ = nullptr;
  std::unique_ptr<Bars> own_;
  std::vector<DayId> own_day_;
  std::span<const DayId> day_;
  const BaseBars* base_ = nullptr;
  std::span<const uint32_t> base_index_;
};

OptCase case_bars(const OptMarket& m, size_t from, size_t to);
// First-pass cases of successive halving: the first 30 % of each case (at least 1 bar).
std::vector<OptCase> halving_cases(bool halving, const std::vector<OptCase>& cases);

// What the optimiser keeps of one run. The equity series only when the run was asked with detail.
struct CaseRun {
  MetricValues metrics{};
  std::array<double, 12> segments{};
  uint64_t bars = 0;
  uint64_t hash = 0;
  bool aborted = false;
  std::vector<double> equity;
};
CaseRun case_run_from(SimResult&& r, bool detail);

// One backtest of the strategy on a case with the given inputs; may be called from several
// threads at once. An error result is a failed run, not a fault.
using RunCaseFn = std::function<Result<SimResult>(const OptCase&, const SimConfig&, std::span<const NamedValue>,
                                                  bool detail)>;

struct OptStrategy {
  std::vector<OptInput> inputs;
  RunCaseFn run;
};

struct OptProgress {
  uint64_t done = 0, total = 0;
  double best = 0;
};
using ProgressSink = std::function<void(const OptProgress&)>;

struct OptContext {
  SimConfig sim_config, oos_sim_config;
  const OptStrategy* strategy = nullptr;
  const OptSpec* spec = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  ProgressSink progress;
  size_t workers = 1;
  std::atomic<uint64_t> done{0};
  uint64_t total = 0;
  double best = std::numeric_limits<double>::quiet_NaN();
  std::atomic<uint64_t> bars_run{0};
  std::optional<std::string> first_error;
};

using CaseResults = std::vector<Result<CaseRun>>;
// For each candidate its run on every case, in case order; none when the batch was stopped.
// A fault inside a job (an exception, not an error result) lets the other workers finish and
// then throws std::runtime_error "Worker: {}"; so does a worker that cannot start.
std::optional<std::vector<CaseResults>> run_parallel_jobs(OptContext& ctx, const std::vector<OptCase>& cases,
                                                          const std::vector<std::span<const double>>& candidates,
                                                          const SimConfig& cfg, bool detail);

struct TrialResult {
  std::vector<double> values;
  std::vector<double> scores;
  MetricValues metrics{};
  double stability = std::numeric_limits<double>::quiet_NaN();
  std::array<double, 12> segments{};
  uint64_t hash = 0;
  bool full = true;
  double score() const { return scores.empty() ? std::numeric_limits<double>::quiet_NaN() : scores[0]; }
};

TrialResult aggregate_cases(OptContext& ctx, std::span<const double> values, const CaseResults& results,
                            bool apply_constraints);

struct SearchOutcome {
  std::vector<TrialResult> trials;
  std::vector<size_t> ranking;
  bool cancelled = false;
};
SearchOutcome optimization_loop(OptContext& ctx, const std::vector<OptCase>& cases,
                                const std::vector<OptCase>& halved);

struct OosResult {
  uint64_t trial = 0;
  MetricValues metrics{};
  double score = std::numeric_limits<double>::quiet_NaN();
  double drop = std::numeric_limits<double>::quiet_NaN();
};
std::optional<std::vector<OosResult>> oos_top(OptContext& ctx, const std::vector<TrialResult>& trials,
                                              const std::vector<size_t>& ranking,
                                              const std::vector<OptCase>& held_out);

struct MarketResult {
  std::string name;
  MetricValues metrics{};
  double score = std::numeric_limits<double>::quiet_NaN();
};

struct WfWindowResult {
  std::vector<double> values;
  uint64_t is_from = 0, is_to = 0, oos_from = 0, oos_to = 0;
  uint64_t trials = 0;
  double is_score = std::numeric_limits<double>::quiet_NaN();
  MetricValues is_metrics;
  double oos_score = std::numeric_limits<double>::quiet_NaN();
  MetricValues oos_metrics;
  WfWindowResult() {
    is_metrics.fill(std::numeric_limits<double>::quiet_NaN());
    oos_metrics.fill(std::numeric_limits<double>::quiet_NaN());
  }
};

struct WalkForwardResult {
  std::vector<WfWindowResult> windows;
  std::vector<double> equity;
  std::vector<double> drift;
  double wfe = std::numeric_limits<double>::quiet_NaN();
};

struct OptSummary {
  std::vector<TrialResult> trials;
  std::vector<size_t> ranking;
  std::vector<OosResult> oos;
  std::vector<MarketResult> markets;
  std::optional<WalkForwardResult> wf;
  std::optional<std::string> error;
  double dsr = std::numeric_limits<double>::quiet_NaN();
  double pbo = std::numeric_limits<double>::quiet_NaN();
  uint64_t runs = 0;
  uint64_t bars = 0;
  uint64_t hash = 0;
  bool cancelled = false;
};

Result<OptSummary> run_optimization(const OptStrategy& strategy, const std::vector<OptMarket>& markets,
                                    const SimConfig& base, const OptSpec& spec, size_t workers,
                                    const std::atomic<bool>& stop, const ProgressSink& progress);

}  // namespace qb

namespace qb {

// What the search loops read of one full trial: the fit against the targets (0 to 100), the
// weighted sum of metrics, whether the trial has a main score.
struct FullTrialValues {
  double fit = 0;
  double weighted = 0;
  bool scored = false;
  const TrialResult* trial = nullptr;
};
// A target: lower and upper bound, NaN for none.
using TargetBounds = std::pair<double, double>;
// The next full trial from position pos on (pos moves past it); none at the end.
std::optional<FullTrialValues> full_trial_values_next(const std::vector<TrialResult>& trials, size_t& pos,
                                                      std::span<const uint8_t> criteria,
                                                      std::span<const TargetBounds> targets,
                                                      std::span<const ObjectiveTerm> terms);

}  // namespace qb
