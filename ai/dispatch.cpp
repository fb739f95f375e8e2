#include "ai/dispatch.h"

#include <fmt/format.h>

namespace qb {

ToolOutput execute_tool(const AiSettings& settings, const WasmRuntime& runtime, ToolHost& host,
                        CurrentStrategy& strategy, const std::string& name, const nlohmann::json& args) {
  const ToolDef* tool = find_tool(name);
  if (!tool) return ToolOutput{ToolOutput::Kind::Text, fmt::format("Fehler: unbekanntes Werkzeug `{}`", name), nullptr};
  return tool->run(ToolUse{settings, runtime, host, strategy, args});
}

}  // namespace qb
