#include "common/message.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qb {
namespace {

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

TEST(Describe, FloatsInTheFloatText) {
  EXPECT_EQ(describe_value(Json(0.00001)), "floating point `0.00001`");
  EXPECT_EQ(describe_value(Json(1e-8)), "floating point `1e-8`");
  EXPECT_EQ(describe_float(std::nan("")), "floating point `NaN`");
  EXPECT_EQ(describe_float(-HUGE_VAL), "floating point `-inf`");
}

}  // namespace
}  // namespace qb
