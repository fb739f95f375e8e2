// The texts that describe a wrong value and the message templates of readers and commands,
// built once for the record readers and the command dispatcher alike.
#pragma once
#include <nlohmann/json.hpp>

#include "common/result.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

using Json = nlohmann::json;

// How "invalid type"/"invalid value" describe what was found: null, boolean `true`,
// integer `5`, floating point `5.0` (in the float text), string "x", sequence, map.
std::string describe_value(const Json& v);
std::string describe_string(std::string_view s);
// s in double quotes; quotes, backslashes and control characters escaped by a backslash.
std::string quote_text(std::string_view s);
std::string describe_float(double d);

std::string msg_invalid_type(std::string_view found, std::string_view expected);
std::string msg_invalid_value(std::string_view found, std::string_view expected);
std::string msg_invalid_length(size_t n, std::string_view expected);
std::string msg_missing_field(std::string_view key);
std::string msg_duplicate_field(std::string_view key);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(const std::vector<std::string_view>& names);
std::string msg_unknown_field(std::string_view key, const std::vector<std::string_view>& keys);
std::string msg_unknown_variant(std::string_view name, const std::vector<std::string_view>& names);

// Command arguments: "command {} missing required key {}" and
// "invalid args `{}` for command `{}`: {}".
std::string msg_missing_arg(std::string_view cmd, std::string_view name);
std::string msg_invalid_arg(std::string_view cmd, std::string_view name, std::string_view msg);

// "Interner Fehler: {}": what a broken assumption (an exception) tells the user.
std::string msg_internal(std::string_view what);

}  // namespace qb

namespace qb {

// Runs `f` where no command boundary catches it (runner threads, a tool inside a chat turn): a
// broken assumption becomes "Interner Fehler: {}" like at the dispatcher.
template <class F>
auto guard_internal(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return Err{msg_internal(e.what())};
  } catch (...) {
    return Err{msg_internal("")};
  }
}

}  // namespace qb
