#include <gtest/gtest.h>

#include "data/bars.h"
#include "engine/detect.h"
#include "engine/tests/detect_testutil.h"

using namespace qb;
using namespace qb::dtest;
using K = IndicatorKind;

namespace {

int64_t utc(const char* date, int hh, int mm) {
  return *parse_date(date) + hh * MICROS_PER_HOUR + mm * MICROS_PER_MINUTE;
}

// Runs a session over half-hour bars from `from` for `hours` hours; bar k has open 1000 + k.
struct SessionRun {
  std::vector<int64_t> t;
  std::vector<Row> rows;
};
SessionRun session_run(double a, double b, int64_t from, int hours) {
  auto s = validate_detector_params(req(K::Session, a, b));
  SessionRun r;
  for (int k = 0; k < hours * 2; ++k) {
    int64_t t = from + k * 30 * MICROS_PER_MINUTE;
    Row out;
    double o = 1000 + k;
    detect_step(out.data(), **s, o, o + 0.5, o - 0.5, o, t, 0);
    r.t.push_back(t);
    r.rows.push_back(out);
  }
  return r;
}

// UTC start and end (exclusive) of every run of active bars.
std::vector<std::pair<int64_t, int64_t>> active_runs(const SessionRun& r) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (size_t k = 0; k < r.t.size(); ++k) {
    bool on = r.rows[k][0] == 1;
    bool was = k > 0 && r.rows[k - 1][0] == 1;
    if (on && !was) out.push_back({r.t[k], r.t[k]});
    if (on) out.back().second = r.t[k] + 30 * MICROS_PER_MINUTE;
  }
  return out;
}

}  // namespace

TEST(Session, FollowsNewYorkClockAcrossDst) {
  // 13:30-16:00 New York: 18:30-21:00 UTC in winter, 17:30-20:00 UTC after 10 March 2024.
  auto r = session_run(1330, 1600, utc("2024-03-08", 0, 0), 4 * 24);
  auto runs = active_runs(r);
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0], std::make_pair(utc("2024-03-08", 18, 30), utc("2024-03-08", 21, 0)));
  EXPECT_EQ(runs[1], std::make_pair(utc("2024-03-09", 18, 30), utc("2024-03-09", 21, 0)));
  EXPECT_EQ(runs[2], std::make_pair(utc("2024-03-10", 17, 30), utc("2024-03-10", 20, 0)));
  EXPECT_EQ(runs[3], std::make_pair(utc("2024-03-11", 17, 30), utc("2024-03-11", 20, 0)));
  // The last session's values stay after it ends; the open is its first bar's open.
  size_t first = (utc("2024-03-08", 18, 30) - r.t[0]) / (30 * MICROS_PER_MINUTE);
  EXPECT_ROW(r.rows[first + 4], 1, 1000.0 + double(first), 1004.5 + double(first), 999.5 + double(first));
  EXPECT_ROW(r.rows[first + 5], 0, 1000.0 + double(first), 1004.5 + double(first), 999.5 + double(first));
  EXPECT_ROW(r.rows[0], 0, F64_NAN, F64_NAN, F64_NAN);
}

TEST(Session, AcrossMidnightOnDstNights) {
  struct Case {
    double from, to;
    int64_t start;  // first bar fed
    int64_t on, off;  // the one expected run
  };
  const Case cases[] = {
      // Spring forward (2:00 EST becomes 3:00 EDT on 10 March 2024): 20:00-02:00 is six hours.
      {2000, 200, utc("2024-03-09", 12, 0), utc("2024-03-10", 1, 0), utc("2024-03-10", 7, 0)},
      // Fall back (2:00 EDT becomes 1:00 EST on 3 November 2024): seven hours.
      {2000, 200, utc("2024-11-02", 12, 0), utc("2024-11-03", 0, 0), utc("2024-11-03", 7, 0)},
      // Asia killzone 20:00-00:00 ends at New York midnight.
      {2000, 0, utc("2024-03-08", 12, 0), utc("2024-03-09", 1, 0), utc("2024-03-09", 5, 0)},
  };
  for (const auto& c : cases) {
    auto r = session_run(c.from, c.to, c.start, 20);
    auto runs = active_runs(r);
    ASSERT_EQ(runs.size(), 1u) << c.from << "-" << c.to;
    EXPECT_EQ(runs[0].first, c.on);
    EXPECT_EQ(runs[0].second, c.off);
    // One session: the open of its first bar is kept through midnight.
    size_t k0 = (c.on - c.start) / (30 * MICROS_PER_MINUTE);
    size_t k1 = (c.off - c.start) / (30 * MICROS_PER_MINUTE) - 1;
    EXPECT_EQ(r.rows[k1][1], 1000 + double(k0));
    EXPECT_EQ(r.rows[k1][2], 1000.5 + double(k1));
    EXPECT_EQ(r.rows[k1][3], 999.5 + double(k0));
  }
}

TEST(Session, WholeNewYorkDay) {
  auto r = session_run(0, 2400, utc("2024-03-09", 0, 0), 48);
  for (const auto& row : r.rows) EXPECT_EQ(row[0], 1);
  // New York midnight of 9 March is 05:00 UTC (bar 10); the next one lies past the 48 bars fed.
  EXPECT_EQ(r.rows[9][1], 1000);
  EXPECT_EQ(r.rows[10][1], 1010);
  EXPECT_EQ(r.rows[47][1], 1010);
}

TEST(SrZone, TwoTouchesMakeAZone) {
  auto bars = flat(16);
  bars.push_back({105, 100, 102});    // 16: swing high 105
  bars.push_back({101, 99, 100});     // 17: swing low 99
  bars.push_back({105.1, 100, 102});  // 18: swing high 105.1, joins 105
  bars.push_back({101, 99.5, 100});   // 19
  bars.push_back({107, 104, 106});    // 20: close above the zone
  auto rows = run(req(K::SrZone, 1, 1, 0.1, 2), bars);
  EXPECT_ROW(rows[17], F64_NAN, F64_NAN, F64_NAN, F64_NAN);  // one swing is no zone
  EXPECT_ROW(rows[19], F64_NAN, 105.05, F64_NAN, 2);
  EXPECT_ROW(rows[20], 105.05, F64_NAN, 2, F64_NAN);  // broken resistance turns into support
  // With one touch required every swing is a zone.
  rows = run(req(K::SrZone, 1, 1, 0.1, 1), bars);
  EXPECT_ROW(rows[17], F64_NAN, 105, F64_NAN, 1);
  EXPECT_ROW(rows[18], 99, 105, 1, 1);
  // Without tolerance 105.1 opens its own cluster.
  rows = run(req(K::SrZone, 1, 1, 0, 2), bars);
  EXPECT_ROW(rows[19], F64_NAN, F64_NAN, F64_NAN, F64_NAN);
}

TEST(Trendline, FormsBreaksAndKeepsOlderLine) {
  std::vector<HL> bars = {
      {10, 9.5, 9.8},   {10, 9.0, 9.5},    {10.5, 9.6, 10},   {10.8, 9.8, 10.2}, {10.4, 9.3, 9.6},
      {11, 9.45, 9.45}, {12, 10.5, 11.5},  {11.5, 10.1, 11},  {12, 10.6, 11.8},  {10, 9.5, 9.6},
  };
  auto rows = run(req(K::TrendlineUp, 1, 1, 0), bars);
  for (int i = 0; i < 5; ++i) EXPECT_ROW(rows[i], F64_NAN, F64_NAN, F64_NAN, F64_NAN);
  // Swing lows 9.0 (bar 1) and 9.3 (bar 4) give the line, confirmed on bar 5.
  double m = (9.3 - 9.0) / 3;
  EXPECT_DOUBLE_EQ(rows[5][0], 9.4);
  EXPECT_EQ(rows[5][1], m);
  EXPECT_EQ(rows[5][2], 4);
  EXPECT_EQ(rows[5][3], 0);
  // Swing low 10.1 (bar 7): bar 5 closes below the chord 9.3 -> 10.1, so the candidate is dropped.
  EXPECT_EQ(rows[8][1], m);
  EXPECT_EQ(rows[8][2], 7);
  EXPECT_EQ(rows[8][3], 0);
  // Bar 9 closes 9.6 below the line value 9.8: broken.
  EXPECT_DOUBLE_EQ(rows[9][0], 9.8);
  EXPECT_EQ(rows[9][3], 1);
}

TEST(Trendline, DownThroughSwingHighs) {
  // Mirror of an up line: lower highs 20 (bar 1) and 19 (bar 3).
  std::vector<HL> bars = {{18, 17, 17.5}, {20, 18, 19}, {18.5, 17, 18}, {19, 17.5, 18.5}, {18, 16, 16.5}, {20, 17, 19.9}};
  auto rows = run(req(K::TrendlineDown, 1, 1, 0), bars);
  EXPECT_EQ(rows[4][1], -0.5);
  EXPECT_EQ(rows[4][0], 18.5);
  EXPECT_EQ(rows[4][3], 0);
  EXPECT_EQ(rows[5][3], 1);  // close 19.9 above 18
}

TEST(Pattern, TriangleBreakoutFlatAndRefused) {
  std::vector<HL> tri = {{10, 5, 7}, {12, 6, 9}, {9, 4, 5}, {11, 6, 10}, {8, 5, 6}, {9, 6, 8}, {9.5, 6.5, 9}, {12, 8, 11.5}};
  auto rows = run(req(K::Pattern, 1, 1, 0), tri);
  for (int i = 0; i < 5; ++i) EXPECT_ROW(rows[i], F64_NAN, F64_NAN, F64_NAN, F64_NAN);
  EXPECT_ROW(rows[5], 10, 5.5, 5, 0);  // symmetric triangle
  EXPECT_ROW(rows[6], 9.5, 6, 5, 0);
  EXPECT_ROW(rows[7], 9, 6.5, 5, 1);   // close 11.5 above the upper line

  // Equal highs and equal lows: a rectangle is no pattern.
  std::vector<HL> rect = {{10, 5, 7}, {12, 6, 9}, {9, 4, 5}, {12, 6, 10}, {8, 4, 6}, {9, 6, 8}};
  rows = run(req(K::Pattern, 1, 1, 0), rect);
  for (const auto& r : rows) EXPECT_TRUE(std::isnan(r[0]));

  // Lines that have already crossed at the detection bar are refused.
  std::vector<HL> crossed = {{10, 5, 7}, {12, 6, 9}, {5.9, 4, 5}, {6, 5.7, 5.9}, {5.8, 5.5, 5.6}, {6, 5.6, 5.8}};
  rows = run(req(K::Pattern, 1, 1, 0), crossed);
  for (const auto& r : rows) EXPECT_TRUE(std::isnan(r[0]));
}

namespace {
std::vector<HL> points(std::initializer_list<double> p) {
  std::vector<HL> v;
  for (double x : p) v.push_back({x, x, x});
  return v;
}
}  // namespace

TEST(Elliott, FullImpulse) {
  auto rows = run(req(K::Elliott, 1, 0), points({100, 110, 104, 125, 115, 135, 120}));
  EXPECT_ROW(rows[0], 0, 0, F64_NAN, F64_NAN);
  EXPECT_ROW(rows[2], 0, 0, F64_NAN, F64_NAN);  // two pivots: no count yet
  EXPECT_ROW(rows[3], 1, 3, 100, 3);      // wave 2 ended above the origin: wave 3 running
  EXPECT_ROW(rows[4], 1, 4, 100, 4);
  EXPECT_ROW(rows[5], 1, 5, 100, 5);
  EXPECT_ROW(rows[6], 1, 6, 100, 6);      // impulse complete
}

TEST(Elliott, ShortWaveThreeFallsBackAndInvalidates) {
  // Wave 3 (15) is shorter than waves 1 (20) and 5 (29): the six-pivot count fails, the five-pivot
  // count (down from 120) fails too, the four-pivot count from 110 holds with level 125.
  auto rows = run(req(K::Elliott, 1, 0), points({100, 120, 110, 125, 121, 150, 130, 124}));
  EXPECT_ROW(rows[6], 1, 4, 110, 4);
  EXPECT_ROW(rows[7], 0, 0, F64_NAN, F64_NAN);  // low 124 below the invalidation level 125
}

TEST(Wyckoff, RangeSpringMarkupAndNextRange) {
  auto bars = flat(40);  // range 99..101, ATR 2
  auto rows = run(req(K::Wyckoff, 5, 1.5), bars);
  EXPECT_EQ(rows[13][0], 0);  // 5 bars seen but no ATR yet
  EXPECT_ROW(rows[14], 1, 101, 99, 0);

  // n = 20: the range begins on bar 19; a spring on bar 22, markup on bar 25.
  bars[22] = {100.5, 98.5, 99.5};
  bars[25] = {103, 101, 102};
  for (size_t i = 26; i < 50; ++i) {
    if (i < bars.size()) bars[i] = {103, 101, 102};
    else bars.push_back({103, 101, 102});
  }
  rows = run(req(K::Wyckoff, 20, 1.5), bars);
  EXPECT_ROW(rows[18], 0, F64_NAN, F64_NAN, F64_NAN);
  EXPECT_ROW(rows[19], 1, 101, 99, 0);
  EXPECT_ROW(rows[22], 2, 101, 99, 1);
  EXPECT_ROW(rows[24], 2, 101, 99, 1);
  EXPECT_ROW(rows[25], 3, 101, 99, 1);
  EXPECT_ROW(rows[44], 3, 101, 99, 1);  // 20 further bars needed
  EXPECT_ROW(rows[45], 1, 103, 101, 0);
}
