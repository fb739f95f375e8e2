// The record framework: a codec per member kind (read from a value, read from text, write text,
// build a value) and a record as a table of members over those codecs. Every record of
// records.h is one table; the readers and writers below are shared.
#pragma once
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "records/json.h"
#include "records/types.h"

namespace qb::rec {

inline bool number_start(int c) { return c == '-' || (c >= '0' && c <= '9'); }

// ---------------------------------------------------------------- scalar codecs

struct Str {
  using T = std::string;
  static Status from_value(const Json& v, T& out) {
    if (!v.is_string()) return err(msg_invalid_type(describe_value(v), "a string"));
    out = v.get_ref<const std::string&>();
    return ok_status();
  }
  static Status from_text(TextReader& r, T& out) {
    if (r.peek() != '"') return r.invalid_type("a string");
    r.bump();
    return r.string_body(out);
  }
  static void to_text(std::string& o, const T& v) { write_json_string(o, v); }
  static Json to_value(const T& v) { return Json(v); }
};

// Any number as a 64-bit float. In stored text, null reads as NaN: the writers put null for a
// non-finite float, and what the program wrote must read back.
struct F64 {
  using T = double;
  static Status from_value(const Json& v, T& out) {
    if (!v.is_number()) return err(msg_invalid_type(describe_value(v), "f64"));
    out = v.get<double>();
    return ok_status();
  }
  static Status from_text(TextReader& r, T& out) {
    int c = r.peek();
    if (number_start(c)) {
      JsonNumber n;
      if (auto s = r.number(n); !s) return s;
      out = n.as_double();
      return ok_status();
    }
    if (c == 'n' && r.stored()) {
      if (auto s = r.ident("null"); !s) return s;
      out = std::numeric_limits<double>::quiet_NaN();
      return ok_status();
    }
    return r.invalid_type("f64");
  }
  static void to_text(std::string& o, const T& v) { write_f64(o, v); }
  static Json to_value(const T& v) { return f64_to_value(v); }
};

struct W_u64 {
  static constexpr const char* word = "u64";
  using T = uint64_t;
};
struct W_usize {
  static constexpr const char* word = "usize";
  using T = uint64_t;
};
struct W_u32 {
  static constexpr const char* word = "u32";
  using T = uint32_t;
};

template <class W>
struct UInt {
  using T = typename W::T;
  static constexpr uint64_t MAX_ENTRIES = std::numeric_limits<T>::max();
  static Status take(uint64_t u, T& out) {
    if (u > MAX_ENTRIES) return err(msg_invalid_value("integer `" + std::to_string(u) + "`", W::word));
    out = T(u);
    return ok_status();
  }
  static Status from_value(const Json& v, T& out) {
    switch (v.type()) {
      case Json::value_t::number_unsigned: return take(v.get<uint64_t>(), out);
      case Json::value_t::number_integer: {
        int64_t i = v.get<int64_t>();
        if (i >= 0) return take(uint64_t(i), out);
        return err(msg_invalid_value(describe_value(v), W::word));
      }
      default: return err(msg_invalid_type(describe_value(v), W::word));
    }
  }
  static Status from_text(TextReader& r, T& out) {
    if (!number_start(r.peek())) return r.invalid_type(W::word);
    JsonNumber n;
    if (auto s = r.number(n); !s) return s;
    if (n.kind == JsonNumber::f64) return r.error(msg_invalid_type(n.describe(), W::word));
    if (n.kind == JsonNumber::i64) return r.error(msg_invalid_value(n.describe(), W::word));
    if (auto s = take(n.u, out); !s) return r.error(s.error());
    return ok_status();
  }
  static void to_text(std::string& o, const T& v) { o += std::to_string(uint64_t(v)); }
  static Json to_value(const T& v) { return Json(uint64_t(v)); }
};

struct I32 {
  using T = int32_t;
  static Status take_i(int64_t i, T& out) {
    if (i < INT32_MIN || i > INT32_MAX)
      return err(msg_invalid_value("integer `" + std::to_string(i) + "`", "i32"));
    out = T(i);
    return ok_status();
  }
  static Status take_u(uint64_t u, T& out) {
    if (u > uint64_t(INT32_MAX))
      return err(msg_invalid_value("integer `" + std::to_string(u) + "`", "i32"));
    out = T(u);
    return ok_status();
  }
  static Status from_value(const Json& v, T& out) {
    switch (v.type()) {
      case Json::value_t::number_unsigned: return take_u(v.get<uint64_t>(), out);
      case Json::value_t::number_integer: return take_i(v.get<int64_t>(), out);
      default: return err(msg_invalid_type(describe_value(v), "i32"));
    }
  }
  static Status from_text(TextReader& r, T& out) {
    if (!number_start(r.peek())) return r.invalid_type("i32");
    JsonNumber n;
    if (auto s = r.number(n); !s) return s;
    Status s = ok_status();
    if (n.kind == JsonNumber::f64) return r.error(msg_invalid_type(n.describe(), "i32"));
    s = n.kind == JsonNumber::i64 ? take_i(n.i, out) : take_u(n.u, out);
    if (!s) return r.error(s.error());
    return ok_status();
  }
  static void to_text(std::string& o, const T& v) { o += std::to_string(v); }
  static Json to_value(const T& v) { return v < 0 ? Json(int64_t(v)) : Json(uint64_t(v)); }
};

struct Bool {
  using T = bool;
  static Status from_value(const Json& v, T& out) {
    if (!v.is_boolean()) return err(msg_invalid_type(describe_value(v), "a boolean"));
    out = v.get<bool>();
    return ok_status();
  }
  static Status from_text(TextReader& r, T& out) {
    int c = r.peek();
    if (c == 't') {
      out = true;
      return r.ident("true");
    }
    if (c == 'f') {
      out = false;
      return r.ident("false");
    }
    return r.invalid_type("a boolean");
  }
  static void to_text(std::string& o, const T& v) { o += v ? "true" : "false"; }
  static Json to_value(const T& v) { return Json(v); }
};

// ---------------------------------------------------------------- composite codecs

template <class C>
struct List {
  using T = std::vector<typename C::T>;
  static Status from_value(const Json& v, T& out) {
    if (!v.is_array()) return err(msg_invalid_type(describe_value(v), "a sequence"));
    T res;
    res.reserve(v.size());
    for (const auto& e : v) {
      typename C::T x{};
      if (auto s = C::from_value(e, x); !s) return s;
      res.push_back(std::move(x));
    }
    out = std::move(res);
    return ok_status();
  }
  static Status from_text(TextReader& r, T& out) {
    if (r.peek() != '[') return r.invalid_type("a sequence");
    if (auto s = r.begin_seq(); !s) return s;
    T res;
    bool first = true;
    for (;;) {
      auto more = r.seq_next(first);
      if (!more) return std::move(more).take_error();
      if (!*more) break;
      typename C::T x{};
      if (auto s = C::from_text(r, x); !s) return s;
      res.push_back(std::move(x));
    }
    if (auto s = r.end_seq(); !s) return s;
    out = std::move(res);
    return ok_status();
  }
  static void to_text(std::string& o, const T& v) {
    o += '[';
    for (size_t k = 0; k < v.size(); ++k) {
      if (k) o += ',';
      C::to_text(o, v[k]);
    }
    o += ']';
  }
  static Json to_value(const T& v) {
    Json a = Json::array();
    for (const auto& x : v) a.push_back(C::to_value(x));
    return a;
  }
};

template <class C>
struct Opt {
  using T = std::optional<typename C::T>;
  static Status from_value(const Json& v, T& out) {
    if (v.is_null()) {
      out.reset();
      return ok_status();
    }
    typename C::T x{};
    if (auto s = C::from_value(v, x); !s) return s;
    out = std::move(x);
    return ok_status();
  }
  static Status from_text(TextReader& r, T& out) {
    if (r.peek() == 'n') {
      out.reset();
      return r.ident("null");
    }
    typename C::T x{};
    if (auto s = C::from_text(r, x); !s) return s;
    out = std::move(x);
    return ok_status();
  }
  static void to_text(std::string& o, const T& v) {
    if (v) C::to_text(o, *v);
    else o += "null";
  }
  static Json to_value(const T& v) { return v ? C::to_value(*v) : Json(nullptr); }
};

// A fixed-size tuple [a, b] or [a, b, c] read element by element.
template <class R, class... Cs>
struct TupleOf;

// [name, number] pairs of RunReq::inputs and Attempt::x.
struct Pair {
  using T = NamedValue;
  static constexpr const char* EXP = "a tuple of size 2";
  static Status from_value(const Json& v, T& out) {
    if (!v.is_array()) return err(msg_invalid_type(describe_value(v), EXP));
    if (v.empty()) return err(msg_invalid_length(0, EXP));
    if (auto s = Str::from_value(v[0], out.first); !s) return s;
    if (v.size() < 2) return err(msg_invalid_length(1, EXP));
    if (auto s = F64::from_value(v[1], out.second); !s) return s;
    if (v.size() > 2) return err(msg_invalid_length(v.size(), "fewer elements in array"));
    return ok_status();
  }
  static Status from_text(TextReader& r, T& out) {
    if (r.peek() != '[') return r.invalid_type(EXP);
    if (auto s = r.begin_seq(); !s) return s;
    bool first = true;
    auto more = r.seq_next(first);
    if (!more) return std::move(more).take_error();
    if (!*more) return r.error(msg_invalid_length(0, EXP));
    if (auto s = Str::from_text(r, out.first); !s) return s;
    more = r.seq_next(first);
    if (!more) return std::move(more).take_error();
    if (!*more) return r.error(msg_invalid_length(1, EXP));
    if (auto s = F64::from_text(r, out.second); !s) return s;
    return r.end_seq();
  }
  static void to_text(std::string& o, const T& v) {
    o += '[';
    write_json_string(o, v.first);
    o += ',';
    write_f64(o, v.second);
    o += ']';
  }
  static Json to_value(const T& v) { return Json::array({Json(v.first), f64_to_value(v.second)}); }
};

// [market index, trading-day id, day return] of Found::daily.
struct DayTriple {
  using T = DayReturn;
  static constexpr const char* EXP = "a tuple of size 3";
  static Status from_value(const Json& v, T& out) {
    if (!v.is_array()) return err(msg_invalid_type(describe_value(v), EXP));
    if (v.empty()) return err(msg_invalid_length(0, EXP));
    if (auto s = UInt<W_usize>::from_value(v[0], out.market); !s) return s;
    if (v.size() < 2) return err(msg_invalid_length(1, EXP));
    if (auto s = I32::from_value(v[1], out.day); !s) return s;
    if (v.size() < 3) return err(msg_invalid_length(2, EXP));
    if (auto s = F64::from_value(v[2], out.ret); !s) return s;
    if (v.size() > 3) return err(msg_invalid_length(v.size(), "fewer elements in array"));
    return ok_status();
  }
  static Status from_text(TextReader& r, T& out) {
    if (r.peek() != '[') return r.invalid_type(EXP);
    if (auto s = r.begin_seq(); !s) return s;
    bool first = true;
    for (int k = 0; k < 3; ++k) {
      auto more = r.seq_next(first);
      if (!more) return std::move(more).take_error();
      if (!*more) return r.error(msg_invalid_length(size_t(k), EXP));
      Status s = k == 0   ? UInt<W_usize>::from_text(r, out.market)
                 : k == 1 ? I32::from_text(r, out.day)
                          : F64::from_text(r, out.ret);
      if (!s) return s;
    }
    return r.end_seq();
  }
  static void to_text(std::string& o, const T& v) {
    o += '[';
    o += std::to_string(v.market);
    o += ',';
    o += std::to_string(v.day);
    o += ',';
    write_f64(o, v.ret);
    o += ']';
  }
  static Json to_value(const T& v) {
    return Json::array({Json(v.market), I32::to_value(v.day), f64_to_value(v.ret)});
  }
};

// ---------------------------------------------------------------- variant names

template <class E>
struct EnumNames;
template <>
struct EnumNames<AssetClass> {
  static const std::vector<std::string_view>& names() {
    static const std::vector<std::string_view> n{"forex_cfd", "futures", "crypto", "perps"};
    return n;
  }
};
template <>
struct EnumNames<DrawdownMode> {
  static const std::vector<std::string_view>& names() {
    static const std::vector<std::string_view> n{"static", "trail_eod", "trail_intraday"};
    return n;
  }
};

template <class E>
struct Enum {
  using T = E;
  static const std::vector<std::string_view>& names() { return EnumNames<E>::names(); }
  static Status by_name(std::string_view s, T& out) {
    const auto& n = names();
    for (size_t k = 0; k < n.size(); ++k)
      if (n[k] == s) {
        out = E(k);
        return ok_status();
      }
    return err(msg_unknown_variant(s, n));
  }
  static Status from_value(const Json& v, T& out) {
    if (v.is_string()) return by_name(v.get_ref<const std::string&>(), out);
    if (v.is_object()) {
      if (v.size() != 1) return err(msg_invalid_value("map", "map with a single key"));
      auto it = v.begin();
      if (auto s = by_name(it.key(), out); !s) return s;
      if (!it.value().is_null()) return err(msg_invalid_type(describe_value(it.value()), "unit"));
      return ok_status();
    }
    return err(msg_invalid_type(describe_value(v), "string or map"));
  }
  static Status from_text(TextReader& r, T& out) {
    int c = r.peek();
    if (c == '"') {
      r.bump();
      std::string s;
      if (auto st = r.string_body(s); !st) return st;
      if (auto st = by_name(s, out); !st) return r.error(st.error());
      return ok_status();
    }
    if (c == '{') {
      if (auto s = r.begin_map(); !s) return s;
      c = r.peek();
      if (c == -1) return r.error("EOF while parsing a value");
      if (c != '"') return r.error("expected value");
      r.bump();
      std::string name;
      if (auto s = r.string_body(name); !s) return s;
      if (auto s = by_name(name, out); !s) return r.error(s.error());
      c = r.peek();
      if (c == -1) return r.error("EOF while parsing an object");
      if (c != ':') return r.error("expected `:`");
      r.bump();
      if (r.peek() != 'n') return r.invalid_type("unit");
      if (auto s = r.ident("null"); !s) return s;
      c = r.peek();
      if (c == -1) return r.error("EOF while parsing an object");
      if (c != '}') return r.error("expected value");
      return r.end_map();
    }
    if (c == -1) return r.error("EOF while parsing a value");
    return r.error("expected value");
  }
  static void to_text(std::string& o, const T& v) {
    write_json_string(o, names()[size_t(v)]);
  }
  static Json to_value(const T& v) { return Json(std::string(names()[size_t(v)])); }
};

// ---------------------------------------------------------------- Amount (untagged)

// An optional Amount: null is none, a number one amount, an array of numbers one per size.
struct OptAmount {
  using T = std::optional<Amount>;
  static constexpr const char* NO_MATCH = "data did not match any variant of untagged enum Amount";
  static Status from_json(const Json& v, T& out, bool null_elems_nan) {
    if (v.is_null()) {
      out.reset();
      return ok_status();
    }
    if (v.is_number()) {
      out = Amount{v.get<double>()};
      return ok_status();
    }
    if (v.is_array()) {
      std::vector<double> xs;
      xs.reserve(v.size());
      for (const auto& e : v) {
        if (e.is_number()) xs.push_back(e.get<double>());
        else if (e.is_null() && null_elems_nan) xs.push_back(std::numeric_limits<double>::quiet_NaN());
        else return err(NO_MATCH);
      }
      out = Amount{std::move(xs)};
      return ok_status();
    }
    return err(NO_MATCH);
  }
  static Status from_value(const Json& v, T& out) { return from_json(v, out, false); }
  static Status from_text(TextReader& r, T& out) {
    auto v = r.value();
    if (!v) return std::move(v).take_error();
    if (auto s = from_json(*v, out, r.stored()); !s) return r.error(s.error());
    return ok_status();
  }
  static void to_text(std::string& o, const T& v) {
    if (!v) {
      o += "null";
    } else if (const double* one = std::get_if<double>(&*v)) {
      write_f64(o, *one);
    } else {
      const auto& xs = std::get<std::vector<double>>(*v);
      o += '[';
      for (size_t k = 0; k < xs.size(); ++k) {
        if (k) o += ',';
        write_f64(o, xs[k]);
      }
      o += ']';
    }
  }
  static Json to_value(const T& v) {
    if (!v) return Json(nullptr);
    if (const double* one = std::get_if<double>(&*v)) return f64_to_value(*one);
    Json a = Json::array();
    for (double x : std::get<std::vector<double>>(*v)) a.push_back(f64_to_value(x));
    return a;
  }
};

// ---------------------------------------------------------------- records

// What a member that the input leaves out gets.
enum class Need : uint8_t {
  required,   // no default: "missing field" / "invalid length"
  defaulted,  // keeps the record's default in either form
  optional,   // none when absent from an object; still required in the array form
};

template <class R>
struct Member {
  const char* key;
  Need need;
  Status (*from_value)(const Json&, R&);
  Status (*from_text)(TextReader&, R&);
  void (*to_text)(std::string&, const R&);
  Json (*to_value)(const R&);
  bool (*written)(const R&);  // null: always written
};

template <class P>
struct member_ptr;
template <class R, class T>
struct member_ptr<T R::*> {
  using rec = R;
  using type = T;
};

template <class C, auto P>
Member<typename member_ptr<decltype(P)>::rec> field(
    const char* key, Need need,
    bool (*written)(const typename member_ptr<decltype(P)>::rec&) = nullptr) {
  using R = typename member_ptr<decltype(P)>::rec;
  static_assert(std::is_same_v<typename C::T, typename member_ptr<decltype(P)>::type>,
                "codec does not fit the member type");
  return Member<R>{
      key,
      need,
      [](const Json& v, R& r) -> Status { return C::from_value(v, r.*P); },
      [](TextReader& t, R& r) -> Status { return C::from_text(t, r.*P); },
      [](std::string& o, const R& r) { C::to_text(o, r.*P); },
      [](const R& r) -> Json { return C::to_value(r.*P); },
      written};
}

template <class R>
struct RecordDef {
  std::string name;  // "struct PropsReq"
  std::string with;  // "struct PropsReq with 14 elements"
  bool strict;       // unknown keys refused
  R (*defaults)();
  std::vector<Member<R>> members;
  std::vector<std::string_view> keys;

  RecordDef(const char* rec_name, bool strict_keys, R (*defs)(), std::vector<Member<R>> ms)
      : name(std::string("struct ") + rec_name),
        with(std::string("struct ") + rec_name + " with " + std::to_string(ms.size()) +
             " elements"),
        strict(strict_keys),
        defaults(defs),
        members(std::move(ms)) {
    for (const auto& m : members) keys.emplace_back(m.key);
  }

  // Member number of a key, or members.size() for a key the record does not know.
  size_t key_index(std::string_view key) const {
    for (size_t k = 0; k < members.size(); ++k)
      if (key == members[k].key) return k;
    return members.size();
  }

  Status missing(uint32_t seen, R& r) const {
    for (size_t k = 0; k < members.size(); ++k)
      if (!(seen >> k & 1) && members[k].need == Need::required)
        return err(msg_missing_field(members[k].key));
    (void)r;
    return ok_status();
  }

  Status from_value(const Json& v, R& out) const {
    R r = defaults();
    if (v.is_object()) {
      uint32_t seen = 0;
      for (const auto& [key, val] : v.get_ref<const Json::object_t&>()) {
        size_t k = key_index(key);
        if (k == members.size()) {
          if (strict) return err(msg_unknown_field(key, keys));
          continue;
        }
        seen |= 1u << k;
        if (auto s = members[k].from_value(val, r); !s) return s;
      }
      if (auto s = missing(seen, r); !s) return s;
    } else if (v.is_array()) {
      size_t n = v.size();
      for (size_t k = 0; k < members.size(); ++k) {
        if (k >= n) {
          if (members[k].need != Need::defaulted) return err(msg_invalid_length(n, with));
          continue;
        }
        if (auto s = members[k].from_value(v[k], r); !s) return s;
      }
      if (n > members.size()) return err(msg_invalid_length(n, "fewer elements in array"));
    } else {
      return err(msg_invalid_type(describe_value(v), name));
    }
    out = std::move(r);
    return ok_status();
  }

  Status from_text(TextReader& t, R& out) const {
    int c = t.peek();
    R r = defaults();
    if (c == '{') {
      if (auto s = t.begin_map(); !s) return s;
      uint32_t seen = 0;
      bool first = true;
      for (;;) {
        auto key = t.map_next_key(first);
        if (!key) return std::move(key).take_error();
        if (!*key) break;
        size_t k = key_index(**key);
        if (k == members.size()) {
          if (strict) return t.error(msg_unknown_field(**key, keys));
          if (auto s = t.skip_value(); !s) return s;
          continue;
        }
        if (seen >> k & 1) return t.error(msg_duplicate_field(**key));
        seen |= 1u << k;
        if (auto s = members[k].from_text(t, r); !s) return s;
      }
      if (auto s = missing(seen, r); !s) return t.error(s.error());
      if (auto s = t.end_map(); !s) return s;
    } else if (c == '[') {
      if (auto s = t.begin_seq(); !s) return s;
      bool first = true;
      for (size_t k = 0; k < members.size(); ++k) {
        auto more = t.seq_next(first);
        if (!more) return std::move(more).take_error();
        if (!*more) {
          for (size_t j = k; j < members.size(); ++j)
            if (members[j].need != Need::defaulted) return t.error(msg_invalid_length(k, with));
          break;
        }
        if (auto s = members[k].from_text(t, r); !s) return s;
      }
      if (auto s = t.end_seq(); !s) return s;
    } else {
      return t.invalid_type(name);
    }
    out = std::move(r);
    return ok_status();
  }

  void to_text(std::string& o, const R& r) const {
    o += '{';
    bool first = true;
    for (const auto& m : members) {
      if (m.written && !m.written(r)) continue;
      if (!first) o += ',';
      first = false;
      write_json_string(o, m.key);
      o += ':';
      m.to_text(o, r);
    }
    o += '}';
  }

  Json to_value(const R& r) const {
    Json obj = Json::object();
    for (const auto& m : members) {
      if (m.written && !m.written(r)) continue;
      obj[m.key] = m.to_value(r);
    }
    return obj;
  }
};

// The table of each record, defined in records.cpp.
template <class R>
const RecordDef<R>& def();

template <class R>
struct Rec {
  using T = R;
  static Status from_value(const Json& v, T& out) { return def<R>().from_value(v, out); }
  static Status from_text(TextReader& r, T& out) { return def<R>().from_text(r, out); }
  static void to_text(std::string& o, const T& v) { def<R>().to_text(o, v); }
  static Json to_value(const T& v) { return def<R>().to_value(v); }
};

// Whole-text and value entry points shared by the named readers.
template <class C>
Result<typename C::T> read_value(const Json& v) {
  typename C::T x{};
  if (auto s = C::from_value(v, x); !s) return std::move(s).take_error();
  return x;
}
template <class C>
Result<typename C::T> read_text_at(TextReader& r) {
  typename C::T x{};
  if (auto s = C::from_text(r, x); !s) return std::move(s).take_error();
  return x;
}
template <class C>
Result<typename C::T> read_whole_text(std::string_view text, bool stored) {
  TextReader r(text, stored);
  typename C::T x{};
  if (auto s = C::from_text(r, x); !s) return std::move(s).take_error();
  if (auto s = r.finish(); !s) return std::move(s).take_error();
  return x;
}
template <class C>
std::string write_text(const typename C::T& v) {
  std::string o;
  C::to_text(o, v);
  return o;
}

}  // namespace qb::rec
