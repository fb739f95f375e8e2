#include "records/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

#include "records/args.h"
#include "records/records.h"

namespace qb {
namespace {

TEST(FloatText, Table) {
  struct C {
    double d;
    const char* text;
  } cases[] = {
      {100, "100.0"},
      {-3, "-3.0"},
      {0, "0.0"},
      {-0.0, "-0.0"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {0.00000015, "1.5e-7"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456789012345.6, "123456789012345.6"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {1e-8, "1e-8"},
      {0.01, "0.01"},
      {2.5, "2.5"},
      {1e300, "1e+300"},
      {-1.25e-300, "-1.25e-300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {100000, "100000.0"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_text(c.d), c.text) << c.text;
    // The text reads back to the same float.
    if (std::string(c.text) != "-0.0") {
      EXPECT_EQ(std::strtod(c.text, nullptr), c.d) << c.text;
    }
  }
  std::string s;
  write_f64(s, std::nan(""));
  write_f64(s, std::numeric_limits<double>::infinity());
  write_f64(s, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(s, "nullnullnull");
}

TEST(StringText, Escapes) {
  std::string s;
  write_json_string(s, "a\"b\\c\td\n\x01\x08\x0c\r/é");
  EXPECT_EQ(s, "\"a\\\"b\\\\c\\td\\n\\u0001\\b\\f\\r/é\"");
  s.clear();
  write_json_string(s, std::string("x\xff", 2));  // not UTF-8: replaced so it reads back
  EXPECT_EQ(s, "\"x\xEF\xBF\xBD\"");
}

TEST(ValueText, KeyOrderAndFloats) {
  Json v = Json::object();
  v["b"] = 1.0;
  v["a"] = Json::array({uint64_t(5), int64_t(-2), 0.00001, nullptr, true});
  v["B"] = "x";
  v["n"] = std::nan("");
  EXPECT_EQ(value_to_text(v), R"({"B":"x","a":[5,-2,0.00001,null,true],"b":1.0,"n":null})");
}

TEST(Describe, Values) {
  EXPECT_EQ(describe_value(Json(nullptr)), "null");
  EXPECT_EQ(describe_value(Json(true)), "boolean `true`");
  EXPECT_EQ(describe_value(Json(uint64_t(5))), "integer `5`");
  EXPECT_EQ(describe_value(Json(int64_t(-5))), "integer `-5`");
  EXPECT_EQ(describe_value(Json(10.0)), "floating point `10.0`");
  EXPECT_EQ(describe_value(Json("a\"\t\n\r\\")), R"(string "a\"\t\n\r\\")");
  EXPECT_EQ(describe_value(Json(std::string("\x01", 1))), R"(string "\u{1}")");
  EXPECT_EQ(describe_value(Json(std::string("\0", 1))), R"(string "\0")");
  EXPECT_EQ(describe_value(Json::array()), "sequence");
  EXPECT_EQ(describe_value(Json::object()), "map");
}

TEST(NameList, Forms) {
  EXPECT_EQ(name_list({"a"}), "`a`");
  EXPECT_EQ(name_list({"a", "b"}), "`a` or `b`");
  EXPECT_EQ(name_list({"static", "trail_eod", "trail_intraday"}),
            "one of `static`, `trail_eod`, `trail_intraday`");
}

TEST(ParseValue, NumbersAndDuplicates) {
  auto v = parse_json_value(R"({"a":1,"a":2,"u":18446744073709551615,"big":18446744073709551616,
    "neg":-9223372036854775808,"nb":-9223372036854775809,"f":1.0,"e":1e3,"z":-0})");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ((*v)["a"], 2);  // later occurrence wins
  EXPECT_TRUE((*v)["u"].is_number_unsigned());
  EXPECT_TRUE((*v)["big"].is_number_float());
  EXPECT_TRUE((*v)["neg"].is_number_integer());
  EXPECT_TRUE((*v)["nb"].is_number_float());
  EXPECT_TRUE((*v)["f"].is_number_float());
  EXPECT_TRUE((*v)["e"].is_number_float());
  EXPECT_TRUE((*v)["z"].is_number_float());
  EXPECT_TRUE(std::signbit((*v)["z"].get<double>()));
  auto tiny = parse_json_value("1e-400");
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(tiny->get<double>(), 0.0);
  auto s = parse_json_value(R"("\u00e9\ud83d\ude00\/")");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->get<std::string>(), "é\xF0\x9F\x98\x80/");
}

TEST(ParseValue, SyntaxMessages) {
  struct C {
    const char* in;
    const char* msg;
  } cases[] = {
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul]", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 2"},
      {"-", "invalid number at line 1 column 1"},
      {"1e", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 1"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 8"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"\\ud800x\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\u12\"", "unexpected end of hex escape at line 1 column 6"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"\n\n  [1 2]", "expected `,` or `]` at line 3 column 6"},
  };
  for (const auto& c : cases) {
    auto v = parse_json_value(c.in);
    ASSERT_FALSE(v.ok()) << c.in;
    EXPECT_EQ(v.error(), c.msg) << c.in;
  }
}

TEST(ParseValue, NestingLimit) {
  std::string ok(128, '[');
  ok += std::string(128, ']');
  EXPECT_TRUE(parse_json_value(ok).ok());
  std::string deep(129, '[');
  deep += std::string(129, ']');
  auto v = parse_json_value(deep);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), "recursion limit exceeded at line 1 column 129");
}

TEST(CommandArgs, MissingAndInvalid) {
  Json args = Json::parse(R"({"req":{"run":5},"n":-1,"on":true})");
  auto missing = command_arg(Json::parse(R"({"x":1})"), "optimize", "req", opt_req_from_value);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "command optimize missing required key req");
  auto bad = command_arg(args, "optimize", "req", opt_req_from_value);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            "invalid args `req` for command `optimize`: invalid type: integer `5`, expected "
            "struct RunReq");
  auto n = command_arg(args, "indicators", "n", usize_from_value);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error(),
            "invalid args `n` for command `indicators`: invalid value: integer `-1`, expected usize");
  auto on = command_arg(args, "x", "on", bool_from_value);
  ASSERT_TRUE(on.ok());
  EXPECT_TRUE(*on);
  auto none = command_opt_arg(args, "x", "missing", string_from_value);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto not_object = command_arg(Json::array(), "run", "req", run_req_from_value);
  EXPECT_EQ(not_object.error(), "command run missing required key req");
}

}  // namespace
}  // namespace qb
