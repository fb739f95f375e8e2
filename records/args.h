// Command arguments: a command receives one JSON object and reads each named argument with
// a reader before its body runs. A missing argument gives "command {} missing required key {}",
// a failing reader "invalid args `{}` for command `{}`: {}".
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "records/json.h"

namespace qb {

// The member `name` of the argument object, or null when args is no object or lacks it.
const Json* find_arg(const Json& args, std::string_view name);

// Reads the required argument `name` of command `cmd` with `reader` (any callable
// const Json& -> Result<T>), e.g. command_arg(args, "run", "req", run_req_from_value).
template <class F>
auto command_arg(const Json& args, std::string_view cmd, std::string_view name, F&& reader)
    -> decltype(reader(args)) {
  const Json* v = find_arg(args, name);
  if (!v) return err(msg_missing_arg(cmd, name));
  auto r = reader(*v);
  if (!r) return err(msg_invalid_arg(cmd, name, r.error()));
  return r;
}

// An argument that may be left out: missing or null gives none.
template <class F>
auto command_opt_arg(const Json& args, std::string_view cmd, std::string_view name, F&& reader)
    -> Result<std::optional<typename std::decay_t<decltype(reader(args).value())>>> {
  using T = typename std::decay_t<decltype(reader(args).value())>;
  const Json* v = find_arg(args, name);
  if (!v || v->is_null()) return std::optional<T>{};
  auto r = reader(*v);
  if (!r) return err(msg_invalid_arg(cmd, name, r.error()));
  return std::optional<T>(std::move(r).value());
}

// Readers of plain argument values, with the record readers' member rules and messages.
Result<std::string> string_from_value(const Json& v);
Result<double> f64_from_value(const Json& v);
Result<uint64_t> u64_from_value(const Json& v);
Result<uint64_t> usize_from_value(const Json& v);
Result<uint32_t> u32_from_value(const Json& v);
Result<int64_t> i64_from_value(const Json& v);
Result<bool> bool_from_value(const Json& v);
Result<std::vector<std::string>> string_list_from_value(const Json& v);
Result<std::vector<double>> f64_list_from_value(const Json& v);

}  // namespace qb
