// JSON rules shared by every record: value descriptions and message templates, the float text,
// the compact writer, the strict text reader (positions, duplicate keys, nesting limit) and the
// parser for command arguments. Values are nlohmann::json (objects ordered by key).
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace qb {

using Json = nlohmann::json;

// ---- float text and compact writing ----

// Shortest text that reads back to d; plain with ".0" for exponents -5..15, else 1.5e-7 / 1e+16.
// d must be finite.
std::string float_text(double d);
// float_text, or null when d is NaN or infinite.
void write_f64(std::string& out, double d);
// A JSON string: \" \\ \b \t \n \f \r, other controls as \u00xx, everything else as UTF-8 bytes.
// Invalid UTF-8 is written as U+FFFD so that the text always reads back.
void write_json_string(std::string& out, std::string_view s);
// Compact text of a value: members in key order, floats in the float text, non-finite as null.
void write_value(std::string& out, const Json& v);
std::string value_to_text(const Json& v);

// A float as a value: finite as a float number, otherwise null.
Json f64_to_value(double d);

// ---- messages ----

// How "invalid type"/"invalid value" describe what was found: null, boolean `true`,
// integer `5`, floating point `5.0`, string "x", sequence, map.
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

// ---- the text reader ----

// A number as the text gave it.
struct JsonNumber {
  enum Kind { u64, i64, f64 } kind = u64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  double as_double() const { return kind == u64 ? double(u) : kind == i64 ? double(i) : f; }
  std::string describe() const;
};

// Cursor over JSON text. Every error carries " at line {} column {}".
// stored (the default): the text is one the program wrote itself; then null in a float member
// reads as NaN, because the writers put null for a non-finite float and such a record must
// still read back. Text from outside (import options) is read with stored = false.
class TextReader {
 public:
  explicit TextReader(std::string_view text, bool stored = true) : s_(text), stored_(stored) {}

  bool stored() const { return stored_; }
  size_t pos() const { return i_; }
  std::string_view text() const { return s_; }

  Err error(std::string_view msg) const;        // at the current place
  Err error_at(size_t at, std::string_view msg) const;

  // Skips blanks; the next byte or -1 at the end.
  int peek();
  void bump() { ++i_; }

  // Reads the value at the current place and builds "invalid type: {}, expected {exp}"; a
  // syntax error inside that value is returned instead.
  Err invalid_type(std::string_view exp);

  Status ident(const char* word);        // true / false / null (first letter not consumed)
  Status string_body(std::string& out);  // after the opening quote
  Status number(JsonNumber& out);        // at '-' or a digit
  Status skip_value();                   // any well-formed value
  Result<Json> value();                  // any value, as nlohmann::json (later duplicate wins)

  // Arrays: begin at '[' (caller checked), next() tells whether an element follows, end() after
  // the last wanted element (surplus elements: "trailing characters").
  Status begin_seq();
  Result<bool> seq_next(bool& first);
  Status end_seq();
  // Objects: begin at '{'; next_key gives the next key (colon consumed) or none at '}'.
  Status begin_map();
  Result<std::optional<std::string>> map_next_key(bool& first);
  Status end_map();
  // Only blanks may follow the top-level value.
  Status finish();

 private:
  Status enter();
  std::string_view s_;
  size_t i_ = 0;
  int depth_ = 0;
  bool stored_;
};

// Command arguments and other JSON text from outside: a value in which a repeated key keeps
// its later value; syntax errors carry the position.
Result<Json> parse_json_value(std::string_view text);

// ---- shared value helpers ----

Json str_to_value(std::string_view s);
Json string_to_value(std::string s);
Json opt_string_to_value(const std::optional<std::string>& s);
Json strings_to_value(const std::vector<std::string>& v);
Json strs_to_value(const std::vector<std::string_view>& v);
Json named_values_to_value(const std::vector<std::pair<std::string, double>>& v);
Json u32s_to_value(const std::vector<uint32_t>& v);
Json f64x8_to_value(const double (&v)[8]);
Json map_to_value(const std::map<std::string, Json>& m);

void value_map_put_str(Json& obj, std::string_view key, std::string_view s);
void value_map_put_f64(Json& obj, std::string_view key, double d);
void value_map_put_opt_f64(Json& obj, std::string_view key, std::optional<double> d);
void value_map_put_u64(Json& obj, std::string_view key, uint64_t n);
void value_map_put_u32(Json& obj, std::string_view key, uint32_t n);
void value_map_put_bool(Json& obj, std::string_view key, bool b);
void value_map_put_strings(Json& obj, std::string_view key, const std::vector<std::string>& v);
void value_map_put_named_values(Json& obj, std::string_view key,
                                const std::vector<std::pair<std::string, double>>& v);
void value_map_put_f64s(Json& obj, std::string_view key, const std::vector<double>& v);

// Members appended to compact text of an object under construction (comma when not first).
void write_member_key(std::string& out, std::string_view key);
void write_str_member(std::string& out, std::string_view key, std::string_view s);
void write_f64_member(std::string& out, std::string_view key, double d);
void write_u64_member(std::string& out, std::string_view key, uint64_t n);
void write_u32_member(std::string& out, std::string_view key, uint32_t n);
void write_bool_member(std::string& out, std::string_view key, bool b);
void write_strings_member(std::string& out, std::string_view key,
                          const std::vector<std::string>& v);
void write_named_values_member(std::string& out, std::string_view key,
                               const std::vector<std::pair<std::string, double>>& v);
void write_json_strings(std::string& out, const std::vector<std::string>& v);

// Single values at the reader's place.
Result<std::string> json_text_string(TextReader& r);
Result<std::string> json_slice_string(TextReader& r);
Result<double> json_text_f64(TextReader& r);
Result<uint64_t> json_text_u64(TextReader& r);
Result<std::optional<double>> json_text_opt_f64(TextReader& r);
Result<std::optional<uint64_t>> json_text_opt_u64(TextReader& r);
Result<std::vector<std::string>> json_text_strings(TextReader& r);
Result<std::vector<std::vector<std::optional<double>>>> json_text_opt_f64_rows(TextReader& r);

Result<std::vector<std::string>> strings_from_value(const Json& v);

}  // namespace qb
