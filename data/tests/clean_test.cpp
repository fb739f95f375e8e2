#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "data/clean.h"

using namespace qb;

namespace {
constexpr int64_t S = MICROS_PER_SECOND;
Bars at_times(std::initializer_list<int64_t> secs) {
  Bars b;
  for (int64_t s : secs) push_bar(b, s * S, 1, 1, 1, 1, 1);
  return b;
}
}  // namespace

TEST(Clean, Counts) {
  struct Case { Bars in; CleanCounts want; };
  const double inf = std::numeric_limits<double>::infinity();
  Bars invalid;
  push_bar(invalid, 1, 0, 1, 1, 1, 1);      // open 0
  push_bar(invalid, 2, 1, 1, -1, 1, 1);     // negative low
  push_bar(invalid, 3, 1, 1, 1, NAN, 1);    // NaN close
  push_bar(invalid, 4, 1, inf, 1, 1, 1);    // infinite high
  push_bar(invalid, 5, 1, 1, 1, 1, -1);     // negative volume
  push_bar(invalid, 6, 1, 1, 1, 1, NAN);    // NaN volume
  Bars zero_vol;
  push_bar(zero_vol, 1, 1, 1, 1, 1, -0.0);
  push_bar(zero_vol, 2, 5e-324, 1, 5e-324, 1, 0);  // subnormal prices are above 0
  Bars long_series;
  for (int64_t i = 0; i < 20'000; ++i) push_bar(long_series, i * 60 * S, 1, 1, 1, 1, 1);
  push_bar(long_series, (20'000 * 60 + 86'400) * S, 1, 1, 1, 1, 1);
  Case cases[] = {
      {Bars{}, {0, 0, 0, 0, 0}},
      {invalid, {0, 6, 0, 0, 0}},
      {at_times({7}), {1, 0, 0, 0, 0}},
      {zero_vol, {2, 0, 0, 0, 1}},
      {at_times({0, 60, 180}), {3, 0, 0, 1, 60 * S}},
      {at_times({0, 60, 120, 240, 300}), {5, 0, 0, 1, 60 * S}},
      {at_times({0, 60, 60, 60, 120}), {3, 0, 2, 0, 60 * S}},
      {long_series, {20'001, 0, 0, 1, 60 * S}},
  };
  for (auto& c : cases) {
    const size_t n = c.in.size();
    ImportReport r = clean_bars(std::move(c.in));
    EXPECT_EQ(static_cast<const CleanCounts&>(r), c.want) << n;
    EXPECT_EQ(r.bars.size(), r.rows);
    EXPECT_EQ(r.rows + r.dropped + r.duplicates, n);
  }
}

TEST(Clean, OrderDuplicatesAndWidening) {
  for (bool sorted : {true, false}) {
    Bars b;
    if (!sorted) push_bar(b, 20 * S, 5, 5, 5, 5, 0);
    push_bar(b, 10 * S, 1, 1, 1, 1.0, 0);
    push_bar(b, 10 * S, 1, 1, 1, 2.0, 0);
    if (sorted) push_bar(b, 20 * S, 5, 5, 5, 5, 0);
    auto r = clean_bars(std::move(b));
    ASSERT_EQ(r.rows, 2u);
    EXPECT_EQ(r.duplicates, 1u);
    EXPECT_EQ(r.bars.c[0], 2.0);  // the later row of the time wins
    EXPECT_EQ(r.bars.t, (std::vector<int64_t>{10 * S, 20 * S}));
  }
  Bars shuffled = at_times({3, 1, 2});
  EXPECT_EQ(clean_bars(std::move(shuffled)).bars.t, (std::vector<int64_t>{1 * S, 2 * S, 3 * S}));
  Bars wide;
  push_bar(wide, 0, 10, 9, 11, 12, 1);
  auto w = clean_bars(std::move(wide));
  EXPECT_EQ(w.bars.h[0], 12);
  EXPECT_EQ(w.bars.l[0], 10);
  EXPECT_EQ(w.bars.o[0], 10);
  EXPECT_EQ(w.bars.c[0], 12);
}

// A series needing no reordering is fixed up in place; one invalid row sends it the long way.
// Both give the same bars and counts.
TEST(Clean, InPlaceMatchesTheGeneralPath) {
  Bars plain, with_bad;
  for (int64_t i = 0; i < 3000; ++i) {
    const double o = 1 + (i % 13) * 0.01, c = 1 + (i % 7) * 0.02;
    const int64_t t = (i * 60 + i / 500 * 3600) * S;
    push_bar(plain, t, o, 1 + (i % 5) * 0.01, 1 - (i % 3) * 0.01 + 0.02, c, static_cast<double>(i % 4));
  }
  with_bad = plain;
  push_bar(with_bad, with_bad.t.back() + 60 * S, 1, 1, 1, NAN, 1);
  const ImportReport a = clean_bars(plain), b = clean_bars(with_bad);
  EXPECT_EQ(b.dropped, 1u);
  EXPECT_EQ(a.rows, b.rows);
  EXPECT_EQ(a.step, b.step);
  EXPECT_EQ(a.gaps, b.gaps);
  EXPECT_EQ(a.gaps, 5u);
  EXPECT_TRUE(a.bars.t == b.bars.t && a.bars.o == b.bars.o && a.bars.h == b.bars.h && a.bars.l == b.bars.l &&
              a.bars.c == b.bars.c && a.bars.v == b.bars.v);
}
