#include <gtest/gtest.h>

#include <cmath>

#include "data/bars.h"

using namespace qb;

TEST(ParseDate, Cases) {
  struct Case { const char* in; bool ok; int64_t us; };
  const Case cases[] = {
      {"2024-02-29", true, 1'709'164'800'000'000}, {"1970-01-01", true, 0},
      {"1969-12-31", true, -86'400'000'000},        {"2023-02-30", true, 1'677'715'200'000'000},
      {"+2023-+01-+05", true, 1'672'876'800'000'000}, {"2021-1-5", true, 1'609'804'800'000'000},
      {"2023-13-01", false, 0}, {"2023-00-10", false, 0}, {"2023-01-32", false, 0},
      {"2023-01", false, 0},    {"2023-01-01-01", false, 0}, {"2023/01/01", false, 0},
      {" 2023-01-01", false, 0}, {"", false, 0}, {"99999999999999-01-01", false, 0},
      {"294247-01-10", true, 9'223'372'022'400'000'000}, {"294247-01-11", false, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_date(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) EXPECT_EQ(*r, c.us) << c.in;
    else EXPECT_EQ(r.error(), std::string("Datum `") + c.in + "`: erwartet YYYY-MM-DD");
  }
}

TEST(ParseTimeframe, Cases) {
  struct Case { const char* in; int64_t us; const char* msg; };
  const Case cases[] = {
      {"15m", 900'000'000, nullptr}, {"4h", 14'400'000'000, nullptr}, {"1d", 86'400'000'000, nullptr},
      {"90s", 90'000'000, nullptr},  {"015m", 900'000'000, nullptr},
      {"0m", 0, "Timeframe `0m`"},   {"m", 0, "Timeframe `m`"},
      {"15", 0, "Timeframe `15`: Einheit s, m, h oder d"}, {"1w", 0, "Timeframe `1w`: Einheit s, m, h oder d"},
      {"1.5h", 0, "Timeframe `1.5h`: Einheit s, m, h oder d"},
      {"2251799813685248d", 0, "Timeframe `2251799813685248d`"},
      {"99999999999999999999m", 0, "Timeframe `99999999999999999999m`"},
  };
  for (const auto& c : cases) {
    auto r = parse_timeframe(c.in);
    if (!c.msg) {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(*r, c.us);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error(), c.msg);
    }
  }
}

TEST(Calendar, CivilRoundTripAndMicros) {
  for (int64_t d = -800000; d < 800000; d += 37) {
    auto c = civil_from_days(d);
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), d);
  }
  EXPECT_EQ(civil_from_micros(1'700'000'000'000'000), "2023-11-14 22:13");
  EXPECT_EQ(civil_from_micros(-1), "1969-12-31 23:59");
  EXPECT_EQ(days_from_civil(2024, 2, 31), days_from_civil(2024, 3, 2));
}

TEST(Calendar, NewYorkOffset) {
  const int64_t mar10 = days_from_civil(2024, 3, 10) * MICROS_PER_DAY;
  auto a = ny_utc_offset(mar10 + 7 * MICROS_PER_HOUR - 1'000'000);
  EXPECT_EQ(a.offset, -5 * MICROS_PER_HOUR);
  EXPECT_EQ(a.valid_to, mar10 + 7 * MICROS_PER_HOUR);
  auto b = ny_utc_offset(mar10 + 7 * MICROS_PER_HOUR);
  EXPECT_EQ(b.offset, -4 * MICROS_PER_HOUR);
  EXPECT_EQ(b.valid_to, days_from_civil(2024, 11, 3) * MICROS_PER_DAY + 6 * MICROS_PER_HOUR);
  auto c = ny_utc_offset(days_from_civil(2006, 4, 2) * MICROS_PER_DAY + 7 * MICROS_PER_HOUR);
  EXPECT_EQ(c.offset, -4 * MICROS_PER_HOUR);
  EXPECT_EQ(c.valid_to, days_from_civil(2006, 10, 29) * MICROS_PER_DAY + 6 * MICROS_PER_HOUR);
}

TEST(Bars, ResampleSliceAppend) {
  Bars b;
  const int64_t base = days_from_civil(2024, 1, 1) * MICROS_PER_DAY;
  push_bar(b, base - 2 * MICROS_PER_MINUTE, 1, 2, 0.5, 1.5, 1);
  push_bar(b, base - MICROS_PER_MINUTE, 1.5, NAN, 0.4, 1.6, 2);
  push_bar(b, base, 2, 3, 1, 2.5, 3);
  push_bar(b, base + MICROS_PER_MINUTE, 2.5, 4, 2, 3.5, NAN);
  Bars r = resample_bars(b, 2 * MICROS_PER_MINUTE);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r.t[0], base - 2 * MICROS_PER_MINUTE);
  EXPECT_EQ(r.h[0], 2);
  EXPECT_EQ(r.l[0], 0.4);
  EXPECT_EQ(r.c[0], 1.6);
  EXPECT_EQ(r.v[0], 3);
  EXPECT_TRUE(std::isnan(r.v[1]));
  EXPECT_TRUE(resample_bars(Bars{}, MICROS_PER_HOUR).empty());
  EXPECT_TRUE(slice_bars(b, 2, 2).empty());
  Bars s = slice_bars(b, 1, 3);
  append_bars(s, slice_bars(b, 3, 4));
  Bars want = slice_bars(b, 1, 4);
  EXPECT_EQ(s.t, want.t);
  EXPECT_EQ(s.c, want.c);
}
