#include "ai/tools.h"

#include <algorithm>

#include "ai/loop/gate.h"
#include "ai/tool_table.h"
#include "ai/tool/areas.h"

namespace qb {

using nlohmann::json;

CurrentStrategy current_strategy_new(std::string_view name, std::string_view src,
                                     std::vector<std::pair<std::string, double>> inputs) {
  return CurrentStrategy{std::string(name), std::string(src), std::move(inputs), {}};
}

json tool_schema_json(std::string_view name, std::string_view description, json properties,
                      const std::vector<std::string>& required) {
  if (!properties.is_object()) properties = json::object();
  return json{{"type", "function"},
              {"function",
               {{"name", name},
                {"description", description},
                {"parameters", {{"type", "object"}, {"properties", std::move(properties)}, {"required", required}}}}}};
}

std::span<const ToolDef> tool_table() {
  static const std::vector<ToolDef> table = [] {
    std::vector<ToolDef> all;
    for (auto area : {research_tools(), strategy_tools(), chart_tools(), plan_tools(), paper_tools()})
      all.insert(all.end(), area.begin(), area.end());
    return all;
  }();
  return table;
}

const ToolDef* find_tool(std::string_view name) {
  for (const ToolDef& t : tool_table())
    if (t.name == name) return &t;
  return nullptr;
}

json tool_definitions() {
  json tools = json::array();
  for (const ToolDef& t : tool_table()) tools.push_back(tool_schema_json(t.name, t.description, t.properties(), t.required));
  return tools;
}

// The search loop's gate decides which tools a loop keeps; its list is the one list.
json loop_tool_definitions() { return loop_tool_filter(tool_definitions()); }

}  // namespace qb
