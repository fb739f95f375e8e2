// Goals, constraints and validation schemes of an optimisation as the user writes them
// ("2*Sharpe Ratio + -0.5*Max Drawdown %", "Max Drawdown % <= 25", "wf:5:0.25:anchored"), and the
// parsed request handed to the driver.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "engine/metrics.h"
#include "optim/optimizer.h"
#include "records/types.h"

namespace qb {

struct ObjectiveTerm {
  uint8_t criterion = 0;  // metric index
  double weight = 1;      // negative: make the metric small
  bool operator==(const ObjectiveTerm&) const = default;
};
using Goal = std::vector<ObjectiveTerm>;

struct Constraint {
  uint8_t criterion = 0;
  bool at_most = false;  // "<=" when true, ">=" otherwise
  double limit = 0;
  bool operator==(const Constraint&) const = default;
};

struct Validation {
  enum Kind : uint8_t { Single, IsOos, WalkForward } kind = Single;
  double oos = 0;
  uint64_t window_count = 0;
  bool anchored = false;
  bool operator==(const Validation&) const = default;
};

struct OptSpec {
  OptMethod method = OptMethod::sobol;
  std::vector<ParamReq> params;
  std::vector<NamedValue> fixed_inputs;
  std::vector<Goal> goals;
  std::vector<Constraint> constraints;
  Validation validation;
  uint64_t budget = 0;
  uint64_t seed = 0;
  bool halving = false;
  bool require_all = false;
};

Result<ObjectiveTerm> parse_objective_term(std::string_view piece);
Result<Goal> parse_objective(std::string_view text);
Result<Constraint> parse_constraint(std::string_view text);
Result<Validation> parse_validation(std::string_view text);

using MetricValues = std::array<double, kMetricCount>;
// Sum of weight x metric in term order; NaN when a metric is NaN.
double goal_value(const Goal& g, const MetricValues& m);
// Never holds for a NaN metric or limit.
bool constraint_holds(const Constraint& c, const MetricValues& m);

}  // namespace qb
