// Automatic search loops: the plan check, the plan reader for the model's arguments, the split of
// each market into in-sample and out-of-sample bars, the texts sent to the model, the tool gate,
// the variant sweep with its scoring, the similarity of candidates, and the loop itself.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/client.h"
#include "ai/tools.h"
#include "common/result.h"
#include "data/bars.h"
#include "data/calendar.h"
#include "engine/sim.h"
#include "engine/sim_config.h"
#include "records/types.h"
#include "runner/host.h"

namespace qb {

struct ChallengeRules;

inline constexpr size_t MAX_PLAN_MARKETS = 5;
inline constexpr size_t MAX_PLAN_TARGETS = 12;
inline constexpr size_t SWEEP_CANDIDATES = 5;
inline constexpr double SIMILAR_CORRELATION = 0.7;
inline constexpr uint64_t STALL_ATTEMPTS = 19;   // a stale count above this ends the run
inline constexpr uint64_t FAMILY_STALE_LIMIT = 4;
inline constexpr double SCORE_EPSILON = 0.01;
inline constexpr int MODEL_RETRIES = 2;
inline constexpr size_t MIN_IS_BARS = 200;
inline constexpr size_t MIN_OOS_BARS = 50;
inline constexpr uint8_t METRIC_RECOVERY_FACTOR = 17;

// ---- plan check and properties ----

// "{}: {} bis {}, nicht {}" unless lo <= v <= hi (NaN fails).
Status check_target_range(std::string_view name, double v, double lo, double hi);
Result<uint8_t> check_target(const Target& t);
Result<std::vector<uint8_t>> check_targets(const std::vector<Target>& targets);
// The first rule the plan breaks, or the metric index of each target.
Result<std::vector<uint8_t>> check_plan(const Plan& plan);
// The plan's properties; with a prop goal the capital is the goal's account size.
PropsReq plan_props(const Plan& plan);
// The goal's rules when its account position exists.
std::optional<ChallengeRules> plan_challenge_rules(const Plan& plan);

// The model's plan argument (already parsed) read with every default.
Result<Plan> plan_from_value_ai(nlohmann::json v);

// ---- markets ----

struct LoopMarketBars {
  std::string label;
  Bars bars;
  std::vector<DayId> day;
};

struct MarketSplit {
  std::string label;
  Bars is_bars;
  std::vector<DayId> is_day;
  Bars oos_bars;
  std::vector<DayId> oos_day;
};

// "dataset@tf", or the dataset alone without tf.
std::string market_label(const Market& m);
Result<MarketSplit> split_is_oos(const LoopMarketBars& m, double oos);

// ---- attempts ----

// 16 hex digits; white space, comments after "//" and line breaks do not count.
std::string code_fingerprint(std::string_view src);
std::string hex16(uint64_t h);
// "A".."Z", then "F26", "F27", ...
std::string family_label(uint64_t id);
bool is_scored_result(std::string_view result);

// ---- events ----

struct LoopEvent {
  enum class Kind { Step, Sweep, Saved };
  Kind kind = Kind::Step;
  std::string text;
  uint64_t done = 0, total = 0;
  const State* state = nullptr;  // Saved
};
using LoopEventSink = std::function<void(const LoopEvent&)>;
using LoopPersist = std::function<Status(const State&)>;

// ---- prompts ----

std::string target_bound_text(const Target& t, uint8_t metric);
std::string_view loop_role_text();
std::string build_loop_brief(const Plan& plan, const std::vector<MarketSplit>& splits,
                             const std::vector<uint8_t>& metrics, const PropsReq& props);
std::string family_prompt_line(uint64_t family, const Attempt& a);
std::string attempt_prompt_line(const Attempt& a);
std::string build_attempt_prompt(const State& s, uint64_t family, uint64_t n, const std::vector<std::string>& labels,
                                 const std::vector<uint8_t>& metrics);

// ---- sweep and scoring ----

double target_score(double v, double lower, double upper);
std::vector<std::vector<std::optional<double>>> nullable_value_lists(const std::vector<std::vector<double>>& v);
std::vector<double> target_values(std::span<const uint8_t> metrics, const ChallengeRules* rules, const SimResult& r);
// The out-of-sample bound of a target metric for out-of-sample / in-sample bar ratio.
double scale_oos_bound(uint8_t metric, double bound, double ratio);

struct SweepResult {
  std::vector<NamedValue> inputs;
  std::vector<std::vector<double>> is_values, oos_values;
  double score = 0;
  uint64_t variants = 0;
  uint64_t fingerprint = 0;
  bool oos_pass = false;
  uint64_t bars = 0;  // bars simulated in all runs of the sweep, for the throughput
};

struct SweepOutcome {
  enum class Kind { Done, Stopped, Failed };
  Kind kind = Kind::Failed;
  SweepResult result;
  std::string error;
};

SweepOutcome evaluate_variants_parallel(const CompiledStrategy& compiled, const Plan& plan,
                                        const std::vector<uint8_t>& metrics, const std::vector<MarketSplit>& markets,
                                        const SimConfig& cfg, size_t workers, const std::atomic<bool>& stop,
                                        const LoopEventSink& sink);

// ---- similarity ----

Result<std::vector<DayReturn>> candidate_daily_returns(const CompiledStrategy& compiled,
                                                       std::span<const NamedValue> inputs,
                                                       const std::vector<LoopMarketBars>& markets,
                                                       const SimConfig& cfg);
struct Similar {
  uint64_t attempt = 0;
  double r = 0;
};
double daily_correlation(const std::vector<DayReturn>& a, const std::vector<DayReturn>& b);
std::optional<Similar> daily_return_correlation(const std::vector<Found>& finds,
                                                const std::vector<DayReturn>& candidate);

// ---- the loop ----

void add_usage_cost(double& cost, const struct AgentEvent& e);

struct LoopRunArgs {
  AiSettings settings;
  const WasmRuntime* runtime = nullptr;
  size_t workers = 4;
  const std::atomic<bool>* stop = nullptr;
  LoopPersist persist;
  LoopEventSink sink;
  uint64_t base_elapsed_ms = 0;
  std::chrono::steady_clock::time_point started;
  // Seconds slept before model retry k (1-based); tests shorten it.
  std::function<void(int)> retry_sleep;
};

// An end status ("done", "stopped", "timeup", "stalled") or an error text.
Result<std::string> run_search_loop(State& s, const std::vector<LoopMarketBars>& markets, const LoopRunArgs& a);

}  // namespace qb
