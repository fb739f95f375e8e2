// The flat nesting scan in front of the recursive readers: brackets in every string form and in
// comments never count, the first bracket past the limit is found where it stands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/nesting.h"

namespace {

constexpr size_t NONE = std::string_view::npos;

TEST(Nesting, TomlCountsOnlyBracketsOutsideStringsAndComments) {
  const std::string deep(200, '[');
  struct Case {
    std::string text;
    size_t limit;
    size_t at;
  };
  const std::vector<Case> cases = {
      {"a = [[1]]", 2, NONE},
      {"a = [[[1]]]", 2, 6},
      {"a = {b = {c = 1}}", 1, 9},
      {"[[firm]]\n[[firm.program]]\nphases = [{a = 1}]", 2, NONE},
      {"a = \"" + deep + "\"", 1, NONE},
      {"a = \"\\\"" + deep + "\"", 1, NONE},
      {"a = '" + deep + "\\'", 1, NONE},
      {"a = \"\"\"\n" + deep + "\"\"\"", 1, NONE},
      {"a = \"\"\"x\"\"\"\"\" [[", 1, 15},
      {"a = \"\"\"x\"\"\"\" [[", 1, 14},
      {"a = '''\n" + deep + "\n'''", 1, NONE},
      {"a = ''''x'''' [[", 1, 15},
      {"a = \"\" [[", 1, 8},
      {"a = 1 # " + deep + "\nb = [[", 1, 214},
      {"a = \"open\nb = [[", 1, 15},
      {"]]]]] a = [[", 1, 11},
      {"a = \"\"\"\\\"\"\"" + deep + "\"\"\"", 1, NONE},
  };
  for (const Case& c : cases) EXPECT_EQ(qb::toml_nesting_beyond(c.text, c.limit), c.at) << c.text;
  EXPECT_EQ(qb::toml_nesting_beyond(std::string(128, '[')), NONE);
  EXPECT_EQ(qb::toml_nesting_beyond(std::string(1'000'000, '{')), 128u);
}

TEST(Nesting, JsonSkipsStringsWithTheirEscapes) {
  struct Case {
    std::string text;
    size_t at;
  };
  const std::vector<Case> cases = {
      {"[[1],[2]]", NONE},
      {"[[[1]]]", 2},
      {"{\"a\":{\"b\":[1]}}", 10},
      {"[\"[[[\"]", NONE},
      {"[\"\\\"[[[\"]", NONE},
      {"[\"\\\\\",[[1]]]", 7},
  };
  for (const Case& c : cases) EXPECT_EQ(qb::json_nesting_beyond(c.text, 2), c.at) << c.text;
  EXPECT_EQ(qb::json_nesting_beyond(std::string(1'000'000, '[') + std::string(1'000'000, ']')), 128u);
}

}  // namespace
