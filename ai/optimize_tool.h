// The assistant's quick optimisation: Sobol over the current strategy's inputs on the first 70 %
// of the chart's data, Net Profit as the goal, and the verdict text for the model.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/tool_host.h"
#include "ai/tools.h"
#include "common/result.h"
#include "optim/driver.h"
#include "runner/host.h"

namespace qb {

struct TopVariant {
  std::vector<double> inputs;
  double net_profit = 0, profit_factor = 0, max_dd_pct = 0, closed_trades = 0;
  double stability = 0;
};

struct OptimizeReport {
  std::vector<std::string> names;
  std::vector<TopVariant> top;
  uint64_t tested = 0;
  bool oos_passed = false;
};

OptimizeReport optimize_report(const OptSummary& summary, std::vector<std::string> names);
std::string optimize_verdict_text(const OptimizeReport& report);

Result<std::string> optimize_run_tool(const WasmRuntime& runtime, ToolHost& host, const CurrentStrategy& strategy,
                                      const nlohmann::json& args);

}  // namespace qb
