/*
 * Pins the JSON layer at both ends: the text writers give a float, and how parse_json_value sorts
 * numbers, resolves repeated keys and words each refusal with its line and column. The last test
 * passes argument objects through command_arg and command_opt_arg and checks the sentence they
 * wrap round a reader's own message. Each test builds its own input, so their order does not
 * matter.
 */
#include "records/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

#include "records/args.h"
#include "records/records.h"

namespace qb {
namespace {

// Every record writer, text or value, gives a float the one float text.
TEST(RecordFloats, EveryWriterUsesTheFloatText) {
  // The cases sit on both sides of the switch to exponent form: 1e-5 is still spelled out as
  // 0.00001 while 1.5e-7 is not. Whole numbers keep a `.0`, so they read back as floats, and NaN
  // becomes null.
  const struct {
    double d;
    const char* text;
  } cases[] = {
      {1e-8, "1e-8"},   {1e-5, "0.00001"}, {1e15, "1000000000000000.0"}, {1.5e-7, "1.5e-7"},
      {0.1, "0.1"},     {100.0, "100.0"},  {-0.0, "-0.0"},                {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    const std::string t = c.text;
    std::string member;
    write_f64_member(member, "v", c.d);
    EXPECT_EQ(member, "\"v\":" + t);
    Json obj = Json::object();
    value_map_put_f64(obj, "v", c.d);
    value_map_put_opt_f64(obj, "w", c.d);
    value_map_put_f64s(obj, "x", {c.d});
    EXPECT_EQ(value_to_text(obj), "{\"v\":" + t + ",\"w\":" + t + ",\"x\":[" + t + "]}");
    EXPECT_EQ(value_to_text(named_values_to_value({{"n", c.d}})), "[[\"n\"," + t + "]]");
    std::string named;
    write_named_values_member(named, "i", {{"n", c.d}});
    EXPECT_EQ(named, "\"i\":[[\"n\"," + t + "]]");
    const double eight[8] = {c.d, c.d, c.d, c.d, c.d, c.d, c.d, c.d};
    // Only the first of the eight elements is compared: for 0.1 the prefix is `[0.1,`, which is
    // the text plus two characters.
    EXPECT_EQ(value_to_text(f64x8_to_value(eight)).substr(0, t.size() + 2), "[" + t + ",");

    RunReq r;
    r.props.qty_step = c.d;
    const std::string stored = run_req_to_json(r);
    // The trailing comma makes the match exact; without it, a longer number starting with the same
    // digits would pass.
    EXPECT_NE(stored.find("\"qtyStep\":" + t + ","), std::string::npos) << stored;
    const std::string reply = value_to_text(run_req_to_value(r));
    EXPECT_NE(reply.find("\"qtyStep\":" + t + ","), std::string::npos) << reply;
  }
}

TEST(ParseValue, NumbersAndDuplicates) {
  // The integers sit at the edges of 64 bits: 18446744073709551615 still fits unsigned and
  // -9223372036854775808 fits signed, while one step further turns each into a float. `-0` must
  // become a float too, since an integer has no negative zero.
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
  // Underflow is accepted as zero, whereas the overflowing 1e400 is refused in the next test.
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
  // 128 open lists are the deepest accepted nesting. The 129th bracket is refused where it stands,
  // hence column 129, before a closing bracket is seen.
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
  // -1 is an integer outside the range of usize, so the message says "invalid value"; a wrong kind
  // of JSON value says "invalid type".
  auto n = command_arg(args, "indicators", "n", usize_from_value);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error(),
            "invalid args `n` for command `indicators`: invalid value: integer `-1`, expected usize");
  auto on = command_arg(args, "x", "on", bool_from_value);
  ASSERT_TRUE(on.ok());
  EXPECT_TRUE(*on);
  // An absent optional argument is a success holding nothing, not an error.
  auto none = command_opt_arg(args, "x", "missing", string_from_value);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto not_object = command_arg(Json::array(), "run", "req", run_req_from_value);
  EXPECT_EQ(not_object.error(), "command run missing required key req");
}

}  // namespace
}  // namespace qb
