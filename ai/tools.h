// What the model is told about its tools, and the strategy the tools work on.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qb {

// The strategy the tools work on: the editor's file in the chat, a throw-away one for previews.
struct CurrentStrategy {
  std::string name;
  std::string src;
  std::vector<std::pair<std::string, double>> inputs;
  std::string last_failed_src;  // whitespace-free source of the last failed build
};

CurrentStrategy current_strategy_new(std::string_view name, std::string_view src,
                                     std::vector<std::pair<std::string, double>> inputs);

// {type: "function", function: {name, description, parameters: {type, properties, required}}}.
nlohmann::json tool_schema_json(std::string_view name, std::string_view description, nlohmann::json properties,
                                const std::vector<std::string>& required);

// The 23 tool definitions in their fixed order; a fresh value on every call.
nlohmann::json tool_definitions();

// The five tools a search loop keeps.
nlohmann::json loop_tool_definitions();

}  // namespace qb
