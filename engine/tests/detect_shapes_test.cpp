#include <gtest/gtest.h>

#include "data/bars.h"
#include "engine/detect.h"
#include "engine/shapes.h"
#include "engine/tests/detect_testutil.h"

using namespace qb;
using namespace qb::dtest;
using K = IndicatorKind;

namespace {

struct Cols {
  std::vector<int64_t> t;
  std::vector<double> o, h, l, c, v;
  std::vector<int32_t> day;
  BarView view() const { return {t.data(), o.data(), h.data(), l.data(), c.data(), v.data(), day.data(), t.size()}; }
};

Cols cols(const std::vector<HL>& bars, int64_t t0 = 0, int64_t dt = MICROS_PER_HOUR) {
  Cols c;
  double prev = bars.empty() ? 0 : bars[0].c;
  for (size_t i = 0; i < bars.size(); ++i) {
    c.t.push_back(t0 + int64_t(i) * dt);
    c.o.push_back(prev);
    c.h.push_back(bars[i].h);
    c.l.push_back(bars[i].l);
    c.c.push_back(bars[i].c);
    c.v.push_back(1);
    c.day.push_back(int32_t(floor_div(c.t.back(), MICROS_PER_DAY)));
    prev = bars[i].c;
  }
  return c;
}

std::vector<Shape> labels(const IndicatorReq& r, const std::vector<HL>& bars) {
  Cols c = cols(bars);
  auto s = detector_labels(r, c.view());
  EXPECT_TRUE(s.ok()) << s.error();
  return s.ok() ? *s : std::vector<Shape>{};
}

Shape shape(const char* text, uint64_t from, uint64_t to, double top, double bottom, uint64_t seen, uint8_t mark,
            int8_t side) {
  return Shape{text, from, to, top, bottom, seen, mark, side};
}

std::vector<HL> structure_bars() {
  return {{10, 9, 9.5}, {12, 10, 11}, {11, 8, 9},      {10, 7, 8},
          {11, 9, 10.5}, {13, 10, 12.5}, {12.8, 11, 11.5}, {11, 6, 6.5}};
}

}  // namespace

TEST(DetectorLabels, NothingForHtfIndicatorOrEmptyView) {
  Cols c = cols(flat(30));
  auto r = req(K::SwingHigh, 2, 2);
  r.tf = MICROS_PER_DAY;
  auto s = detector_labels(r, c.view());
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->empty());
  s = detector_labels(req(K::Rsi, 14), c.view());
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->empty());
  Cols none = cols({});
  s = detector_labels(req(K::Structure, 1, 1, 0), none.view());
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->empty());
  // The evaluation's message comes back unchanged.
  s = detector_labels(req(K::SwingHigh, 0, 2), c.view());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Indikator #0: SWING_HIGH: Parameter 1 = 0 ungültig (ganzzahlig, 1..500)");
  EXPECT_STREQ(pattern_name(0), "");
  EXPECT_STREQ(pattern_name(6), "Dreieck ↑");
  EXPECT_STREQ(mark_name(MARK_BELOW), "below");
}

TEST(DetectorLabels, OneSwingLabelPerPivot) {
  std::vector<HL> bars = {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {2, 0, 0}, {1, 0, 0}};
  for (int i = 0; i < 20; ++i) bars.push_back({1, 0, 0});
  auto s = labels(req(K::SwingHigh, 2, 2), bars);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0], shape("SH", 2, 2, 3, 3, 4, MARK_ABOVE, -1));
}

TEST(DetectorLabels, StructureBreaksAndOrderBlocks) {
  auto s = labels(req(K::Structure, 1, 1, 0), structure_bars());
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], shape("BOS", 1, 5, 12, 12, 5, MARK_LINE, 1));
  EXPECT_EQ(s[1], shape("CHoCH", 3, 7, 7, 7, 7, MARK_LINE, -1));

  s = labels(req(K::OrderBlockBull, 1, 1, 0), structure_bars());
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0], shape("OB", 3, 7, 10, 7, 5, MARK_BOX, 1));  // breaker on bar 7
}

TEST(DetectorLabels, GapBoxesEndWhenFilled) {
  // Gap 1 (11..10) forms on bar 2 and is filled on bar 5; gap 2 (13..12) is never filled.
  std::vector<HL> bars = {{10, 9, 9.5}, {12, 10, 11.5}, {14, 11, 13}, {13, 10.6, 12}, {12, 10.4, 11},
                          {11, 10, 10.5}, {12, 10.5, 11.8}, {14, 10.8, 13.5}, {16, 13, 15.5}, {15, 12.8, 14}};
  auto s = labels(req(K::FvgBull, 0, 0), bars);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], shape("FVG", 1, 5, 11, 10, 2, MARK_BOX, 1));
  EXPECT_EQ(s[1], shape("FVG", 7, 9, 13, 12, 8, MARK_BOX, 1));
}

TEST(DetectorLabels, LiquidityLinesAndSweep) {
  auto bars = flat(16);
  bars.push_back({103, 100, 102});
  bars.push_back({101, 99.5, 100});
  bars.push_back({102.95, 100, 102});
  bars.push_back({101, 99, 100});
  bars.push_back({104, 100, 103.5});
  auto s = labels(req(K::LiquidityHigh, 1, 1, 0), bars);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], shape("", 16, 18, 103, 103, 17, MARK_LINE, -1));
  EXPECT_EQ(s[1], shape("", 18, 19, 102.95, 102.95, 19, MARK_LINE, -1));
  EXPECT_EQ(s[2], shape("Sweep", 20, 20, 103, 103, 20, MARK_ABOVE, -1));
}

TEST(DetectorLabels, TrendlineEndsAtItsBreak) {
  std::vector<HL> bars = {
      {10, 9.5, 9.8}, {10, 9.0, 9.5}, {10.5, 9.6, 10}, {10.8, 9.8, 10.2}, {10.4, 9.3, 9.6}, {11, 9.45, 9.45},
      {12, 10.5, 11.5}, {11.5, 10.1, 11}, {12, 10.6, 11.8}, {10, 9.5, 9.6},
      // Later a new line through the swing lows of bars 10 and 13.
      {11, 9.4, 10}, {12, 10, 11}, {13, 11, 12}, {12.5, 10.5, 11}, {13, 11.5, 12.5}, {14, 12, 13.5}};
  auto s = labels(req(K::TrendlineUp, 1, 1, 0), bars);
  ASSERT_EQ(s.size(), 2u);
  double m = (9.3 - 9.0) / 3;
  EXPECT_EQ(s[0].from, 1u);
  EXPECT_EQ(s[0].to, 9u);  // broken on bar 9, replaced on bar 14
  EXPECT_EQ(s[0].seen, 5u);
  EXPECT_DOUBLE_EQ(s[0].top, 9.0);
  EXPECT_DOUBLE_EQ(s[0].bottom, 9.0 + 8 * m);
  EXPECT_EQ(s[1].from, 10u);
  EXPECT_EQ(s[1].to, 15u);
  EXPECT_EQ(s[1].seen, 14u);
  EXPECT_EQ(s[1].side, 1);
}

TEST(DetectorLabels, PatternDrawnToBreakout) {
  // Triangle detected on bar 5 and broken out on bar 7; rising wedges replace it on bars 8 and 9,
  // a triangle the last wedge on bar 10.
  std::vector<HL> bars = {{10, 5, 7},     {12, 6, 9},  {9, 4, 5},   {11, 6, 10},   {8, 5, 6},   {9, 6, 8},
                          {9.5, 6.5, 9},  {12, 8, 11.5}, {11, 7, 8}, {11.5, 7.5, 11}, {10, 7.8, 9}, {10.5, 8, 10}};
  auto s = labels(req(K::Pattern, 1, 1, 0), bars);
  ASSERT_EQ(s.size(), 8u);
  EXPECT_EQ(s[0], shape("Dreieck", 1, 7, 12, 12 + 6 * -0.5, 5, MARK_LINE, -1));
  EXPECT_EQ(s[1], shape("", 2, 7, 4, 4 + 5 * 0.5, 5, MARK_LINE, 1));
  EXPECT_EQ(s[2], shape("Keil ↑", 3, 8, 11, 12.25, 8, MARK_LINE, -1));
  EXPECT_EQ(s[3], shape("", 2, 8, 4, 7, 8, MARK_LINE, 1));
  EXPECT_EQ(s[4].to, 9u);
  EXPECT_EQ(s[6], shape("Dreieck", 7, 11, 12, 11, 10, MARK_LINE, -1));
  EXPECT_EQ(s[7].to, 11u);

  // A breakout before the replacement ends the lines there.
  std::vector<Shape> out;
  push_pattern_shapes(PatternSpec{100, 50, -0.1, 102, 40, 0.1, 3, 1, 110, 120}, 149, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], shape("Keil ↑", 100, 120, 50, 50 + 20 * -0.1, 110, MARK_LINE, -1));
  EXPECT_EQ(out[1], shape("", 102, 120, 40, 40 + 18 * 0.1, 110, MARK_LINE, 1));
  push_pattern_shapes(PatternSpec{100, 50, -0.1, 102, 40, 0.1, 7, 0, 110, std::nullopt}, 149, out);
  EXPECT_EQ(out[2].to, 149u);
  EXPECT_EQ(out[2].text, "Dreieck ↓");
}

TEST(DetectorLabels, ElliottLegsDrawnOnce) {
  std::vector<HL> bars;
  for (double x : {100.0, 110.0, 104.0, 125.0, 115.0, 135.0, 120.0}) bars.push_back({x, x, x});
  auto s = labels(req(K::Elliott, 1, 0), bars);
  ASSERT_EQ(s.size(), 10u);
  const double p[] = {100, 110, 104, 125, 115, 135};
  const uint64_t seen[] = {3, 3, 4, 5, 6};
  for (int j = 1; j <= 5; ++j) {
    const Shape& line = s[2 * (j - 1)];
    const Shape& lab = s[2 * (j - 1) + 1];
    EXPECT_EQ(line, shape("", j - 1, j, p[j - 1], p[j], seen[j - 1], MARK_LINE, 1)) << j;
    EXPECT_EQ(lab, shape(std::to_string(j).c_str(), j, j, p[j], p[j], seen[j - 1], j % 2 ? MARK_ABOVE : MARK_BELOW, 1));
  }
}

TEST(DetectorLabels, WyckoffBoxFromWindowStart) {
  auto bars = flat(80);
  for (int k : {9, 19, 29, 39}) bars[k] = {130, 99, 100};  // keeps every window before bar 59 wide
  bars[62] = {100.5, 98, 100};                             // spring
  bars[70] = {106, 101, 105};                              // markup
  auto s = labels(req(K::Wyckoff, 20, 1.2), bars);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], shape("Spring", 62, 62, 99, 99, 62, MARK_BELOW, 1));
  EXPECT_EQ(s[1], shape("Wyckoff", 40, 70, 101, 99, 59, MARK_BOX, 0));
}

TEST(DetectorLabels, SessionAndDealingRangeBoxes) {
  // Half-hour bars over two New York winter days; 13:30-16:00 is 18:30-21:00 UTC.
  std::vector<HL> bars;
  for (int k = 0; k < 96; ++k) bars.push_back({100.0 + k, 99.0 + k, 99.5 + k});
  Cols c = cols(bars, *parse_date("2024-01-08"), 30 * MICROS_PER_MINUTE);
  auto s = detector_labels(req(K::Session, 1330, 1600), c.view());
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s->size(), 2u);
  EXPECT_EQ((*s)[0], shape("", 37, 41, 141, 136, 41, MARK_BOX, 0));
  EXPECT_EQ((*s)[1], shape("", 85, 89, 189, 184, 89, MARK_BOX, 0));

  std::vector<HL> dr = {{10, 9, 9.5}, {12, 10, 11}, {11, 8, 9}, {10, 7, 8}, {11, 9, 10.5}, {11.5, 9.5, 11}, {13, 10, 12}};
  auto d = labels(req(K::DealingRange, 1, 1), dr);
  // High 12 from bar 2, low 7 from bar 4; the stretch 4..6 is the only one with both.
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0], shape("", 4, 6, 12, 7, 4, MARK_BOX, 0));
}

TEST(DetectorLabels, ZigzagLegs) {
  std::vector<HL> bars;
  for (double x : {100.0, 103.0, 101.5, 99.0, 99.5, 104.0, 101.0}) bars.push_back({x, x, x});
  auto s = labels(req(K::Zigzag, 2, 0), bars);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], shape("", 0, 1, 100, 103, 3, MARK_LINE, 0));
  EXPECT_EQ(s[1], shape("", 1, 3, 103, 99, 5, MARK_LINE, 0));
  EXPECT_EQ(s[2], shape("", 3, 5, 99, 104, 6, MARK_LINE, 0));
}
