#include "common/message.h"

#include "common/json_write.h"
#include "common/utf8.h"

#include <cmath>
#include <cstdio>

namespace qb {

namespace {

uint32_t decode_utf8(std::string_view s, size_t i, size_t n) {
  unsigned char c = (unsigned char)s[i];
  if (n == 1) return c;
  uint32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | ((unsigned char)s[i + k] & 0x3F);
  return cp;
}

}  // namespace

std::string describe_float(double d) {
  if (std::isnan(d)) return "floating point `NaN`";
  if (std::isinf(d)) return d < 0 ? "floating point `-inf`" : "floating point `inf`";
  return "floating point `" + float_text(d) + "`";
}

std::string describe_string(std::string_view s) { return "string " + quote_text(s); }

std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = (unsigned char)s[i];
    size_t n = c < 0x80 ? 1 : utf8_sequence_length(s, i);
    if (n == 0) {  // not UTF-8: show the byte as the replacement character
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    uint32_t cp = decode_utf8(s, i, n);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", unsigned(cp));
          out += buf;
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string describe_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_float: return describe_float(v.get<double>());
    case Json::value_t::string: return describe_string(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "null";
  }
}

std::string msg_invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
std::string msg_invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}
std::string msg_invalid_length(size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}
std::string msg_missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}
std::string msg_duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}
std::string name_list(const std::vector<std::string_view>& names) {
  auto q = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return q(names[0]);
  if (names.size() == 2) return q(names[0]) + " or " + q(names[1]);
  std::string s = "one of ";
  for (size_t k = 0; k < names.size(); ++k) {
    if (k) s += ", ";
    s += q(names[k]);
  }
  return s;
}
std::string msg_unknown_field(std::string_view key, const std::vector<std::string_view>& keys) {
  return "unknown field `" + std::string(key) + "`, expected " + name_list(keys);
}
std::string msg_unknown_variant(std::string_view name,
                                const std::vector<std::string_view>& names) {
  return "unknown variant `" + std::string(name) + "`, expected " + name_list(names);
}

std::string msg_missing_arg(std::string_view cmd, std::string_view name) {
  return "command " + std::string(cmd) + " missing required key " + std::string(name);
}

std::string msg_invalid_arg(std::string_view cmd, std::string_view name, std::string_view msg) {
  return "invalid args `" + std::string(name) + "` for command `" + std::string(cmd) +
         "`: " + std::string(msg);
}

std::string msg_internal(std::string_view what) { return "Interner Fehler: " + std::string(what); }

}  // namespace qb
