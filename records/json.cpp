#include "records/json.h"

#include "common/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace qb {

// ---------------------------------------------------------------- float text

std::string float_text(double d) {
  std::string out;
  if (std::signbit(d)) {
    out += '-';
    d = -d;
  }
  if (d == 0) return out + "0.0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, size_t(r.ptr - buf));  // d[.ddd]e±XX
  size_t e = sci.find('e');
  std::string digits;
  digits += sci[0];
  if (e > 1) digits.append(sci.substr(2, e - 2));
  int exp = 0;
  std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), exp);
  if (sci[e + 1] == '-') exp = -exp;
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      out += "0.";
      out.append(size_t(-exp - 1), '0');
      out += digits;
    } else if (size_t(exp) + 1 >= digits.size()) {
      out += digits;
      out.append(size_t(exp) + 1 - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, size_t(exp) + 1);
      out += '.';
      out.append(digits, size_t(exp) + 1, std::string::npos);
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    out += std::to_string(exp < 0 ? -exp : exp);
  }
  return out;
}

void write_f64(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  out += float_text(d);
}

Json f64_to_value(double d) { return std::isfinite(d) ? Json(d) : Json(nullptr); }

namespace {

uint32_t decode_utf8(std::string_view s, size_t i, size_t n) {
  unsigned char c = (unsigned char)s[i];
  if (n == 1) return c;
  uint32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | ((unsigned char)s[i + k] & 0x3F);
  return cp;
}

}  // namespace

void write_json_string(std::string& out, std::string_view s) {
  out += '"';
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    // Plain ASCII runs go out in one piece.
    size_t j = i;
    while (j < s.size()) {
      unsigned char b = (unsigned char)s[j];
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
      ++j;
    }
    if (j > i) {
      out.append(s.data() + i, j - i);
      i = j;
      if (i == s.size()) break;
    }
    unsigned char c = (unsigned char)s[i];
    if (c >= 0x80) {
      size_t n = utf8_sequence_length(s, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 8: out += "\\b"; break;
      case 9: out += "\\t"; break;
      case 10: out += "\\n"; break;
      case 12: out += "\\f"; break;
      case 13: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += char(c);
        }
    }
    ++i;
  }
  out += '"';
}

void write_value(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case Json::value_t::number_float: write_f64(out, v.get<double>()); break;
    case Json::value_t::string: write_json_string(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        write_value(out, e);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        write_json_string(out, k);
        out += ':';
        write_value(out, e);
      }
      out += '}';
      break;
    }
  }
}

std::string value_to_text(const Json& v) {
  std::string s;
  write_value(s, v);
  return s;
}

// ---------------------------------------------------------------- messages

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

std::string JsonNumber::describe() const {
  switch (kind) {
    case u64: return "integer `" + std::to_string(u) + "`";
    case i64: return "integer `" + std::to_string(i) + "`";
    default: return describe_float(f);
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

// ---------------------------------------------------------------- text reader

namespace {
constexpr int kMaxDepth = 128;
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

Err TextReader::error_at(size_t at, std::string_view msg) const {
  if (at > s_.size()) at = s_.size();
  size_t line = 1, line_start = 0;
  for (size_t k = 0; k < at; ++k)
    if (s_[k] == '\n') ++line, line_start = k + 1;
  size_t col = at - line_start + (at < s_.size() ? 1 : 0);
  return err(std::string(msg) + " at line " + std::to_string(line) + " column " +
             std::to_string(col));
}

Err TextReader::error(std::string_view msg) const { return error_at(i_, msg); }

int TextReader::peek() {
  while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
  return i_ < s_.size() ? (unsigned char)s_[i_] : -1;
}

Status TextReader::ident(const char* word) {
  // The first letter was peeked, not consumed.
  size_t n = std::strlen(word);
  for (size_t k = 0; k < n; ++k) {
    if (i_ >= s_.size()) return error("EOF while parsing a value");
    if (s_[i_] != word[k]) return error("expected ident");
    ++i_;
  }
  return ok_status();
}

Status TextReader::string_body(std::string& out) {
  out.clear();
  auto hex4 = [&](uint32_t& v) -> Status {
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return error("EOF while parsing a string");
      char c = s_[i_];
      int d = (c >= '0' && c <= '9') ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return error("unexpected end of hex escape");
      v = v * 16 + uint32_t(d);
      ++i_;
    }
    return ok_status();
  };
  for (;;) {
    size_t j = i_;
    while (j < s_.size()) {
      unsigned char b = (unsigned char)s_[j];
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
      ++j;
    }
    if (j > i_) {
      out.append(s_.data() + i_, j - i_);
      i_ = j;
    }
    if (i_ >= s_.size()) return error("EOF while parsing a string");
    unsigned char c = (unsigned char)s_[i_];
    if (c == '"') {
      ++i_;
      return ok_status();
    }
    if (c < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
    if (c == '\\') {
      ++i_;
      if (i_ >= s_.size()) return error("EOF while parsing a string");
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (auto s = hex4(cp); !s) return s;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return error("invalid unicode code point");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
              if (i_ >= s_.size()) return error("EOF while parsing a string");
              return error("lone leading surrogate in hex escape");
            }
            i_ += 2;
            uint32_t lo;
            if (auto s = hex4(lo); !s) return s;
            if (lo < 0xDC00 || lo > 0xDFFF) return error("invalid unicode code point");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default: return error_at(i_ - 1, "invalid escape");
      }
      continue;
    }
    if (c < 0x80) {
      out += char(c);
      ++i_;
      continue;
    }
    size_t n = utf8_sequence_length(s_, i_);
    if (n == 0) return error("invalid unicode code point");
    out.append(s_.substr(i_, n));
    i_ += n;
  }
}

Status TextReader::number(JsonNumber& out) {
  size_t start = i_;
  bool neg = false;
  if (s_[i_] == '-') {
    neg = true;
    ++i_;
  }
  auto digit = [&](size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
  if (!digit(i_)) return error("invalid number");
  bool overflow = false;
  uint64_t mant = 0;
  if (s_[i_] == '0') {
    ++i_;
    if (digit(i_)) return error("invalid number");
  } else {
    while (digit(i_)) {
      unsigned d = unsigned(s_[i_] - '0');
      if (mant > (UINT64_MAX - d) / 10) overflow = true;
      else mant = mant * 10 + d;
      ++i_;
    }
  }
  bool is_float = overflow;
  if (i_ < s_.size() && s_[i_] == '.') {
    ++i_;
    if (!digit(i_)) return error("invalid number");
    while (digit(i_)) ++i_;
    is_float = true;
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (!digit(i_)) return error("invalid number");
    while (digit(i_)) ++i_;
    is_float = true;
  }
  if (!is_float) {
    if (!neg) {
      out.kind = JsonNumber::u64;
      out.u = mant;
      return ok_status();
    }
    if (mant != 0 && mant <= uint64_t(INT64_MAX) + 1) {
      out.kind = JsonNumber::i64;
      out.i = mant == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(mant);
      return ok_status();
    }
    // "-0" and integers below the signed range are floats.
  }
  std::string_view lit = s_.substr(start, i_ - start);
  double d = 0;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: decide by the position of the first significant digit.
    size_t e = lit.find_first_of("eE");
    std::string_view m = lit.substr(0, e);
    long exp = 0;
    if (e != std::string_view::npos) {
      std::string_view es = lit.substr(e + 1);
      bool en = !es.empty() && es[0] == '-';
      if (!es.empty() && (es[0] == '-' || es[0] == '+')) es.remove_prefix(1);
      for (char c : es) {
        exp = exp * 10 + (c - '0');
        if (exp > 100000) break;
      }
      if (en) exp = -exp;
    }
    long int_digits = 0;
    bool seen = false;
    long lead_frac_zeros = 0;
    size_t dot = m.find('.');
    std::string_view ip = m.substr(neg ? 1 : 0, dot == std::string_view::npos ? std::string_view::npos : dot - (neg ? 1 : 0));
    for (char c : ip) {
      if (c != '0') seen = true;
      if (seen) ++int_digits;
    }
    if (!seen && dot != std::string_view::npos) {
      for (char c : m.substr(dot + 1)) {
        if (c != '0') break;
        ++lead_frac_zeros;
      }
    }
    long mag = seen ? int_digits + exp : exp - lead_frac_zeros;
    if (mag > 0) return error_at(start, "number out of range");
    d = neg ? -0.0 : 0.0;
  } else if (r.ec != std::errc()) {
    return error("invalid number");
  }
  if (std::isinf(d)) return error_at(start, "number out of range");
  out.kind = JsonNumber::f64;
  out.f = d;
  return ok_status();
}

Status TextReader::enter() {
  if (++depth_ > kMaxDepth) return error_at(i_ - 1, "recursion limit exceeded");
  return ok_status();
}

Status TextReader::begin_seq() {
  ++i_;  // '['
  return enter();
}

Result<bool> TextReader::seq_next(bool& first) {
  int c = peek();
  if (c == -1) return error("EOF while parsing a list");
  if (c == ']') return false;
  if (!first) {
    if (c != ',') return error("expected `,` or `]`");
    ++i_;
    c = peek();
    if (c == ']') return error("trailing comma");
    if (c == -1) return error("EOF while parsing a value");
  }
  first = false;
  return true;
}

Status TextReader::end_seq() {
  int c = peek();
  if (c == ']') {
    ++i_;
    --depth_;
    return ok_status();
  }
  if (c == ',') {
    ++i_;
    if (peek() == ']') return error("trailing comma");
    return error("trailing characters");
  }
  if (c == -1) return error("EOF while parsing a list");
  return error("trailing characters");
}

Status TextReader::begin_map() {
  ++i_;  // '{'
  return enter();
}

Result<std::optional<std::string>> TextReader::map_next_key(bool& first) {
  int c = peek();
  if (c == -1) return error("EOF while parsing an object");
  if (c == '}') return std::optional<std::string>{};
  if (!first) {
    if (c != ',') return error("expected `,` or `}`");
    ++i_;
    c = peek();
    if (c == '}') return error("trailing comma");
    if (c == -1) return error("EOF while parsing a value");
  }
  first = false;
  if (c != '"') return error("key must be a string");
  ++i_;
  std::string key;
  if (auto s = string_body(key); !s) return std::move(s).take_error();
  c = peek();
  if (c == -1) return error("EOF while parsing an object");
  if (c != ':') return error("expected `:`");
  ++i_;
  return std::optional<std::string>(std::move(key));
}

Status TextReader::end_map() {
  int c = peek();
  if (c == '}') {
    ++i_;
    --depth_;
    return ok_status();
  }
  if (c == ',') return error("trailing comma");
  if (c == -1) return error("EOF while parsing an object");
  return error("trailing characters");
}

Status TextReader::finish() {
  if (peek() != -1) return error("trailing characters");
  return ok_status();
}

Err TextReader::invalid_type(std::string_view exp) {
  int c = peek();
  size_t at = i_;
  std::string found;
  switch (c) {
    case 'n':
      if (auto s = ident("null"); !s) return std::move(s).take_error();
      found = "null";
      break;
    case 't':
      if (auto s = ident("true"); !s) return std::move(s).take_error();
      found = "boolean `true`";
      break;
    case 'f':
      if (auto s = ident("false"); !s) return std::move(s).take_error();
      found = "boolean `false`";
      break;
    case '"': {
      ++i_;
      std::string s;
      if (auto st = string_body(s); !st) return std::move(st).take_error();
      found = describe_string(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    case -1: return error("EOF while parsing a value");
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        JsonNumber n;
        if (auto s = number(n); !s) return std::move(s).take_error();
        found = n.describe();
        break;
      }
      return error("expected value");
  }
  (void)at;
  return error(msg_invalid_type(found, exp));
}

Status TextReader::skip_value() {
  auto v = value();
  if (!v) return std::move(v).take_error();
  return ok_status();
}

Result<Json> TextReader::value() {
  int c = peek();
  switch (c) {
    case -1: return error("EOF while parsing a value");
    case 'n':
      if (auto s = ident("null"); !s) return std::move(s).take_error();
      return Json(nullptr);
    case 't':
      if (auto s = ident("true"); !s) return std::move(s).take_error();
      return Json(true);
    case 'f':
      if (auto s = ident("false"); !s) return std::move(s).take_error();
      return Json(false);
    case '"': {
      ++i_;
      std::string s;
      if (auto st = string_body(s); !st) return std::move(st).take_error();
      return Json(std::move(s));
    }
    case '[': {
      if (auto s = begin_seq(); !s) return std::move(s).take_error();
      Json arr = Json::array();
      bool first = true;
      for (;;) {
        auto more = seq_next(first);
        if (!more) return std::move(more).take_error();
        if (!*more) break;
        auto e = value();
        if (!e) return e;
        arr.push_back(std::move(*e));
      }
      if (auto s = end_seq(); !s) return std::move(s).take_error();
      return arr;
    }
    case '{': {
      if (auto s = begin_map(); !s) return std::move(s).take_error();
      Json obj = Json::object();
      bool first = true;
      for (;;) {
        auto key = map_next_key(first);
        if (!key) return std::move(key).take_error();
        if (!*key) break;
        auto e = value();
        if (!e) return e;
        obj[**key] = std::move(*e);  // a repeated key keeps the later value
      }
      if (auto s = end_map(); !s) return std::move(s).take_error();
      return obj;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        JsonNumber n;
        if (auto s = number(n); !s) return std::move(s).take_error();
        if (n.kind == JsonNumber::u64) return Json(n.u);
        if (n.kind == JsonNumber::i64) return Json(n.i);
        return Json(n.f);
      }
      return error("expected value");
  }
}

Result<Json> parse_json_value(std::string_view text) {
  TextReader r(text);
  auto v = r.value();
  if (!v) return v;
  if (auto s = r.finish(); !s) return std::move(s).take_error();
  return v;
}

// ---------------------------------------------------------------- value helpers

Json str_to_value(std::string_view s) { return Json(std::string(s)); }
Json string_to_value(std::string s) { return Json(std::move(s)); }
Json opt_string_to_value(const std::optional<std::string>& s) {
  return s ? Json(*s) : Json(nullptr);
}
Json strings_to_value(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}
Json strs_to_value(const std::vector<std::string_view>& v) {
  Json a = Json::array();
  for (auto s : v) a.push_back(std::string(s));
  return a;
}
Json named_values_to_value(const std::vector<std::pair<std::string, double>>& v) {
  Json a = Json::array();
  for (const auto& [n, x] : v) a.push_back(Json::array({Json(n), f64_to_value(x)}));
  return a;
}
Json u32s_to_value(const std::vector<uint32_t>& v) {
  Json a = Json::array();
  for (uint32_t x : v) a.push_back(uint64_t(x));
  return a;
}
Json f64x8_to_value(const double (&v)[8]) {
  Json a = Json::array();
  for (double x : v) a.push_back(f64_to_value(x));
  return a;
}
Json map_to_value(const std::map<std::string, Json>& m) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

void value_map_put_str(Json& obj, std::string_view key, std::string_view s) {
  obj[std::string(key)] = std::string(s);
}
void value_map_put_f64(Json& obj, std::string_view key, double d) {
  obj[std::string(key)] = f64_to_value(d);
}
void value_map_put_opt_f64(Json& obj, std::string_view key, std::optional<double> d) {
  obj[std::string(key)] = d ? f64_to_value(*d) : Json(nullptr);
}
void value_map_put_u64(Json& obj, std::string_view key, uint64_t n) { obj[std::string(key)] = n; }
void value_map_put_u32(Json& obj, std::string_view key, uint32_t n) {
  obj[std::string(key)] = uint64_t(n);
}
void value_map_put_bool(Json& obj, std::string_view key, bool b) { obj[std::string(key)] = b; }
void value_map_put_strings(Json& obj, std::string_view key, const std::vector<std::string>& v) {
  obj[std::string(key)] = strings_to_value(v);
}
void value_map_put_named_values(Json& obj, std::string_view key,
                                const std::vector<std::pair<std::string, double>>& v) {
  obj[std::string(key)] = named_values_to_value(v);
}
void value_map_put_f64s(Json& obj, std::string_view key, const std::vector<double>& v) {
  Json a = Json::array();
  for (double x : v) a.push_back(f64_to_value(x));
  obj[std::string(key)] = std::move(a);
}

void write_member_key(std::string& out, std::string_view key) {
  if (!out.empty() && out.back() != '{') out += ',';
  write_json_string(out, key);
  out += ':';
}
void write_str_member(std::string& out, std::string_view key, std::string_view s) {
  write_member_key(out, key);
  write_json_string(out, s);
}
void write_f64_member(std::string& out, std::string_view key, double d) {
  write_member_key(out, key);
  write_f64(out, d);
}
void write_u64_member(std::string& out, std::string_view key, uint64_t n) {
  write_member_key(out, key);
  out += std::to_string(n);
}
void write_u32_member(std::string& out, std::string_view key, uint32_t n) {
  write_member_key(out, key);
  out += std::to_string(n);
}
void write_bool_member(std::string& out, std::string_view key, bool b) {
  write_member_key(out, key);
  out += b ? "true" : "false";
}
void write_json_strings(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (size_t k = 0; k < v.size(); ++k) {
    if (k) out += ',';
    write_json_string(out, v[k]);
  }
  out += ']';
}
void write_strings_member(std::string& out, std::string_view key,
                          const std::vector<std::string>& v) {
  write_member_key(out, key);
  write_json_strings(out, v);
}
void write_named_values_member(std::string& out, std::string_view key,
                               const std::vector<std::pair<std::string, double>>& v) {
  write_member_key(out, key);
  out += '[';
  for (size_t k = 0; k < v.size(); ++k) {
    if (k) out += ',';
    out += '[';
    write_json_string(out, v[k].first);
    out += ',';
    write_f64(out, v[k].second);
    out += ']';
  }
  out += ']';
}

}  // namespace qb
