// The assistant's tools as one table: each tool's name, what the model is told of it and its
// body, in the order the model is told of them.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/client.h"
#include "ai/tool_host.h"
#include "ai/tools.h"
#include "runner/host.h"

namespace qb {

struct ToolOutput {
  enum class Kind { Text, Questions };
  Kind kind = Kind::Text;
  std::string text;
  nlohmann::json questions;
};

// What a tool's body may use during one call of the model.
struct ToolUse {
  const AiSettings& settings;
  const WasmRuntime& runtime;
  ToolHost& host;
  CurrentStrategy& strategy;
  const nlohmann::json& args;
};

struct ToolDef {
  std::string_view name;
  std::string_view description;
  nlohmann::json (*properties)();  // the parameters' properties
  std::vector<std::string> required;
  ToolOutput (*run)(const ToolUse& call);
};

std::span<const ToolDef> tool_table();

// nullptr for a name the table does not hold.
const ToolDef* find_tool(std::string_view name);

}  // namespace qb
