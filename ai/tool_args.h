// Reading the arguments the model passes to a tool.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace qb {

// The member key of an object argument; nullptr when absent or when args is no object.
const nlohmann::json* arg_member(const nlohmann::json& args, const char* key);

// A string argument with Unicode white space trimmed; empty when absent or not a string.
std::string arg_string(const nlohmann::json& args, const char* key);

// "YYYY-MM-DD[ HH:MM[:SS]]" (also with "T" and a trailing "Z") → µs since 1970 UTC.
Result<int64_t> parse_time_arg(std::string_view text);

// A loop plan from the model without the keys that only the user sets.
nlohmann::json strip_plan_keys(nlohmann::json plan);

}  // namespace qb
