#include "common/json_write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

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

}  // namespace
}  // namespace qb
