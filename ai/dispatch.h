// The tool dispatcher: one tool call of the model, its arguments checked, the work done here or
// through the tool host, and one answer for the model.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/client.h"
#include "ai/tool_host.h"
#include "ai/tools.h"
#include "common/result.h"
#include "common/decimal.h"
#include "runner/host.h"
#include "sdk/sdk_text.h"

namespace qb {

struct ToolOutput {
  enum class Kind { Text, Questions };
  Kind kind = Kind::Text;
  std::string text;
  nlohmann::json questions;
};

ToolOutput execute_tool(const AiSettings& settings, const WasmRuntime& runtime, ToolHost& host,
                        CurrentStrategy& strategy, const std::string& name, const nlohmann::json& args);

// "YYYY-MM-DD[ HH:MM[:SS]]" (also with "T" and a trailing "Z") → µs since 1970 UTC.
Result<int64_t> parse_time_arg(std::string_view text);

// German price text: "43.250,75", "1,0845", "–" for non-finite values.
std::string format_price(double x);

// A string argument with Unicode white space trimmed; empty when absent or not a string.
std::string arg_string(const nlohmann::json& args, const char* key);

std::string inputs_text(const std::vector<InputInfo>& declared, const std::vector<NamedValue>& values);
std::string price_source_name(uint16_t src, uint16_t slot);
nlohmann::json strip_plan_keys(nlohmann::json plan);
std::string templates_list_text(const StrategyTemplate& t);
const StrategyTemplate* find_template(const nlohmann::json& args);

// The first three error blocks of compiler output (at most 4096 bytes).
std::string condense_compile_errors(std::string_view output);

// Always with a point or an exponent ("14.0", "0.5", "1e-5", "1e16").
std::string float_literal(double x);
// "YYYY-MM-DD HH:MM" in UTC.
std::string utc_minute_text(int64_t micros);

// Unicode white space (the White_Space property) removed at both ends, or everywhere.
std::string_view trim_unicode(std::string_view s);
std::string strip_unicode_space(std::string_view s);

}  // namespace qb
