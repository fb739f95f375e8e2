#include <gtest/gtest.h>

#include "data/bars.h"
#include "data/calendar.h"
#include "data/tests/test_util.h"

using namespace qb;
using namespace qb::test;

TEST(TradingDays, UtcRoll) {
  const std::vector<int64_t> t{at(2024, 1, 1), at(2024, 1, 1) - 1, 0, -1};
  EXPECT_EQ(assign_trading_days(t, false), (std::vector<DayId>{19'723, 19'722, 0, -1}));
  EXPECT_TRUE(assign_trading_days({}, false).empty());
  EXPECT_TRUE(assign_trading_days({}, true).empty());
}

TEST(TradingDays, NewYorkRoll) {
  struct Case { int64_t t; DayId id; };
  const Case cases[] = {
      {at(2024, 1, 2, 21, 59), 19'724},  {at(2024, 1, 2, 22, 0), 19'725},   // winter, UTC-5
      {at(2024, 7, 1, 20, 59), 19'905},  {at(2024, 7, 1, 21, 0), 19'906},   // summer, UTC-4
      {at(2024, 1, 5, 22, 0), 19'728},   {at(2024, 1, 6, 12, 0), 19'728},   // Friday evening, Saturday
      // the spring trading day 2024-03-10 lasts 23 hours, the autumn one 2024-11-03 25 hours
      {at(2024, 3, 9, 21, 59), 19'791},  {at(2024, 3, 9, 22, 0), 19'792},
      {at(2024, 3, 10, 20, 59), 19'792}, {at(2024, 3, 10, 21, 0), 19'793},
      {at(2024, 11, 2, 20, 59), 20'029}, {at(2024, 11, 2, 21, 0), 20'030},
      {at(2024, 11, 3, 21, 59), 20'030}, {at(2024, 11, 3, 22, 0), 20'031},
      {at(1965, 6, 1, 12, 0), static_cast<DayId>(days_from_civil(1965, 6, 1))},
  };
  std::vector<int64_t> times;
  std::vector<DayId> want;
  for (const auto& c : cases) {
    times.push_back(c.t);
    want.push_back(c.id);
  }
  EXPECT_EQ(assign_trading_days(times, true), want);
  // Out of order, and in order one minute apart, give the same ids as one by one.
  std::reverse(times.begin(), times.end());
  std::reverse(want.begin(), want.end());
  EXPECT_EQ(assign_trading_days(times, true), want);
  std::vector<int64_t> minutes;
  for (int64_t t = at(2024, 3, 8); t < at(2024, 3, 12); t += MICROS_PER_MINUTE) minutes.push_back(t);
  const auto ids = assign_trading_days(minutes, true);
  for (size_t i = 0; i < minutes.size(); i += 97)
    EXPECT_EQ(ids[i], assign_trading_days(std::vector<int64_t>{minutes[i]}, true)[0]);
}

TEST(Labels, FormatTimeframeAndDate) {
  struct Case { int64_t step; const char* label; };
  const Case cases[] = {{60'000'000, "1m"},         {3'600'000'000, "1h"},   {14'400'000'000, "4h"},
                        {86'400'000'000, "1d"},     {604'800'000'000, "7d"}, {5'400'000'000, "90m"},
                        {90'000'000, "90s"},        {1'000'000, "1s"},       {500'000, "0s"},
                        {0, "0s"},                  {86'400'500'000, "1d"}};
  for (const auto& c : cases) EXPECT_EQ(format_timeframe(c.step), c.label) << c.step;
  EXPECT_EQ(format_bar_date(at(2020, 3, 5, 13, 7)), "2020-03-05");
  EXPECT_EQ(format_bar_date(-1), "1969-12-31");
  EXPECT_EQ(format_bar_date(at(812, 1, 2)), "0812-01-02");
}
