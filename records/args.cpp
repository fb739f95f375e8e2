#include "records/args.h"

#include "records/codec.h"

namespace qb {

const Json* find_arg(const Json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  if (it == args.end()) return nullptr;
  return &*it;
}

namespace {
struct I64 {
  using T = int64_t;
  static Status from_value(const Json& v, T& out) {
    switch (v.type()) {
      case Json::value_t::number_integer: out = v.get<int64_t>(); return ok_status();
      case Json::value_t::number_unsigned: {
        uint64_t u = v.get<uint64_t>();
        if (u > uint64_t(INT64_MAX))
          return err(msg_invalid_value("integer `" + std::to_string(u) + "`", "i64"));
        out = int64_t(u);
        return ok_status();
      }
      default: return err(msg_invalid_type(describe_value(v), "i64"));
    }
  }
};
}  // namespace

Result<std::string> string_from_value(const Json& v) { return rec::read_value<rec::Str>(v); }
Result<double> f64_from_value(const Json& v) { return rec::read_value<rec::F64>(v); }
Result<uint64_t> u64_from_value(const Json& v) {
  return rec::read_value<rec::UInt<rec::W_u64>>(v);
}
Result<uint64_t> usize_from_value(const Json& v) {
  return rec::read_value<rec::UInt<rec::W_usize>>(v);
}
Result<uint32_t> u32_from_value(const Json& v) {
  return rec::read_value<rec::UInt<rec::W_u32>>(v);
}
Result<int64_t> i64_from_value(const Json& v) { return rec::read_value<I64>(v); }
Result<bool> bool_from_value(const Json& v) { return rec::read_value<rec::Bool>(v); }
Result<std::vector<std::string>> string_list_from_value(const Json& v) {
  return rec::read_value<rec::List<rec::Str>>(v);
}
Result<std::vector<double>> f64_list_from_value(const Json& v) {
  return rec::read_value<rec::List<rec::F64>>(v);
}

}  // namespace qb
