// The tool dispatcher: one tool call of the model, its arguments checked, the work done here or
// through the tool host, and one answer for the model.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "ai/client.h"
#include "ai/tool_host.h"
#include "ai/tool_table.h"
#include "ai/tools.h"
#include "runner/host.h"

namespace qb {

ToolOutput execute_tool(const AiSettings& settings, const WasmRuntime& runtime, ToolHost& host,
                        CurrentStrategy& strategy, const std::string& name, const nlohmann::json& args);

}  // namespace qb
