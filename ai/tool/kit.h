// What the tool bodies and their parameter descriptions share.
#pragma once
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/tool_args.h"
#include "ai/tool_table.h"
#include "ai/tool_text.h"
#include "common/result.h"

namespace qb::tool_kit {

using nlohmann::json;

// The third member, null here, carries the questions when ask_user builds its own ToolOutput.
inline ToolOutput text_out(std::string t) { return ToolOutput{ToolOutput::Kind::Text, std::move(t), nullptr}; }

// Failures reach the model as "Fehler: …"; a message that already carries it stays as it is.
inline ToolOutput failure(std::string_view msg) {
  // The prefix is 8 bytes long; a shorter message gives a shorter substr and does not match.
  if (msg.substr(0, 8) == "Fehler: ") return text_out(std::string(msg));
  return text_out(fmt::format("Fehler: {}", msg));
}

// r is taken by value so that its text can be moved out instead of copied.
inline ToolOutput from(Result<std::string> r) { return r.ok() ? text_out(std::move(r).value()) : failure(r.error()); }

// Parameter descriptions.
inline json scalar(const char* type, const char* description) {
  // A null description leaves the key out, since a JSON string cannot be built from a null
  // pointer.
  json s{{"type", type}};
  if (description) s["description"] = description;
  return s;
}

inline json list(json items, const char* description) {
  json s{{"type", "array"}, {"items", std::move(items)}};
  if (description) s["description"] = description;
  return s;
}

inline json object(json properties, const std::vector<std::string>& required) {
  return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", required}};
}

// Keys are free and values must be numbers, unlike object, which lists its keys by name.
inline json number_map(const char* description) {
  return json{{"type", "object"}, {"additionalProperties", {{"type", "number"}}}, {"description", description}};
}

inline json string_param(std::string_view description) { return json{{"type", "string"}, {"description", description}}; }

// An explicit empty object, because a default-constructed json would be null.
inline json no_properties() { return json::object(); }

}  // namespace qb::tool_kit
