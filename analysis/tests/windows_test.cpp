#include <gtest/gtest.h>

#include <cmath>

#include "analysis/windows.h"
#include "data/bars.h"
#include "engine/metrics.h"

namespace {

using namespace qb;

TEST(PurgedSections, SectionArithmetic) {
  struct Case {
    size_t bars;
    std::vector<BarWindow> want;
  } cases[] = {
      {1000, {{0, 184}, {204, 388}, {408, 592}, {612, 796}, {816, 1000}}},
      {200, {{0, 36}, {40, 76}, {80, 116}, {120, 156}, {160, 196}}},
      {10, {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {8, 9}}},
      {11, {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {8, 9}}},
  };
  for (auto& c : cases) {
    auto r = purged_sections(c.bars);
    ASSERT_TRUE(r.ok()) << c.bars;
    EXPECT_EQ(*r, c.want) << c.bars;
  }
  for (size_t b : {0, 3, 8}) {
    auto r = purged_sections(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::to_string(b) + " Bars reichen nicht für 5 Abschnitte");
  }
}

TEST(PurgedCv, Verdict) {
  struct Case {
    std::vector<double> nets;
    bool pass;
  } cases[] = {
      {{100, 50, -20, -10, 10}, true},
      {{300, 50, -200, -100, 10}, false},  // 60 < 300
      {{100, 50, -20, -10, -5}, false},    // two of five
      {{1, 1, 1, 0, 0}, true},
      {{1, 1, 0, 0, 0}, false},
      {{100, 50, NAN, 10, 10}, false},
      {{}, false},
      {{5}, false},  // the best alone: 5 < 5 fails
  };
  for (auto& c : cases) EXPECT_EQ(purged_cv_passed(c.nets), c.pass) << ::testing::PrintToString(c.nets);
}

TEST(RandomDayWindows, WholeDaysAndRefusals) {
  // Day ids of 12 bars over 5 trading days with uneven day lengths.
  std::vector<DayId> day = {10, 10, 10, 11, 12, 12, 13, 13, 13, 13, 14, 14};
  std::vector<size_t> starts = {0, 3, 4, 6, 10, 12};
  auto w = random_day_windows(day, 300, 2, 77);
  ASSERT_TRUE(w.ok());
  ASSERT_EQ(w->size(), 300u);
  std::vector<int> seen(4, 0);
  for (auto [a, b] : *w) {
    auto it = std::find(starts.begin(), starts.end(), a);
    ASSERT_NE(it, starts.end());
    ASSERT_LE(it - starts.begin(), 3);
    EXPECT_EQ(b, *(it + 2));
    seen[it - starts.begin()]++;
  }
  for (int s : seen) EXPECT_GT(s, 40);  // every first day is drawn
  EXPECT_EQ(*w, *random_day_windows(day, 300, 2, 77));
  EXPECT_NE(*w, *random_day_windows(day, 300, 2, 78));
  auto whole = random_day_windows(day, 4, 5, 1);
  for (auto win : *whole) EXPECT_EQ(win, (BarWindow{0, 12}));
  for (auto [count, days] : {std::pair{0, 2}, {3, 0}, {3, 6}}) {
    auto r = random_day_windows(day, count, days, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "5 Handelstage reichen nicht für Fenster à " + std::to_string(days) + " Tage");
  }
}

TEST(WindowResultJson, TimesAndNonFinite) {
  Bars b;
  push_bar(b, -1500000, 1, 1, 1, 1, 0);  // -1.5 s
  push_bar(b, 59999999, 1, 1, 1, 1, 0);
  push_bar(b, 120000000, 1, 1, 1, 1, 0);
  EXPECT_EQ(window_result_json(b, 0, 2, {12.5, 3, NAN}).dump(),
            R"({"dd":null,"from":-2,"net":12.5,"to":59,"trades":3.0})");
  EXPECT_EQ(window_result_json(b, 2, 3, {INFINITY, 0, 1}).dump(),
            R"({"dd":1.0,"from":120,"net":null,"to":120,"trades":0.0})");
}

TEST(WindowFigures, MetricIndices) {
  EXPECT_EQ(metric_index("Net Profit"), 0);
  EXPECT_EQ(metric_index("Max Drawdown %"), 12);
  EXPECT_EQ(metric_index("Closed Trades"), 26);
}

}  // namespace
