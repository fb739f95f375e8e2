#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "data/bars.h"
#include "engine/indicator.h"

namespace qb {
namespace {

TEST(IndKinds, TablesAgreeWithRequestIds) {
  unsigned total_outputs = 0;
  for (size_t i = 0; i < KIND_COUNT; ++i) {
    auto k = static_cast<IndicatorKind>(i);
    EXPECT_EQ(kind_request_id(k), unsigned(indicator_kind_id(int(i))));
    auto back = kind_from_request_id(kind_request_id(k));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, k);
    EXPECT_EQ(is_detector(k), i >= 55);
    total_outputs += kind_outputs(k);
  }
  // 55 indicators: 2 x 3 + 4 x 2 + 49 x 1; 20 detectors: 3 x 2 + 1 x 3 + 16 x 4.
  EXPECT_EQ(total_outputs, 63u + 73u);
  for (uint32_t id : {0u, 56u, 99u, 120u, 1000u}) EXPECT_FALSE(kind_from_request_id(id));
}

TEST(IndKinds, NamesAndOutputs) {
  struct Case { IndicatorKind k; const char* name; unsigned outs; };
  const Case cases[] = {
      {IndicatorKind::Sma, "SMA", 1},          {IndicatorKind::Bbands, "BBANDS", 3},
      {IndicatorKind::Macd, "MACD", 3},        {IndicatorKind::Stoch, "STOCH", 2},
      {IndicatorKind::Stochf, "STOCHF", 2},    {IndicatorKind::Stochrsi, "STOCHRSI", 2},
      {IndicatorKind::Aroon, "AROON", 2},      {IndicatorKind::LinearregSlope, "LINEARREG_SLOPE", 1},
      {IndicatorKind::Sum, "SUM", 1},          {IndicatorKind::SwingHigh, "SWING_HIGH", 2},
      {IndicatorKind::SwingLow, "SWING_LOW", 2}, {IndicatorKind::PrevWeek, "PREV_WEEK", 2},
      {IndicatorKind::DealingRange, "DEALING_RANGE", 3}, {IndicatorKind::PrevDay, "PREV_DAY", 4},
      {IndicatorKind::Wyckoff, "WYCKOFF", 4},  {IndicatorKind::Zigzag, "ZIGZAG", 4},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(kind_name(c.k), c.name);
    EXPECT_EQ(kind_outputs(c.k), c.outs) << c.name;
  }
  EXPECT_EQ(kind_request_id(IndicatorKind::Sum), 55u);
  EXPECT_EQ(kind_request_id(IndicatorKind::SwingHigh), 100u);
  EXPECT_EQ(kind_request_id(IndicatorKind::Wyckoff), 119u);
}

TEST(IndKinds, NumberFormat) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case { double x; const char* s; };
  const Case cases[] = {
      {2.5, "2.5"}, {0, "0"}, {-0.0, "-0"}, {7, "7"}, {100001, "100001"}, {14.5, "14.5"},
      {0.1, "0.1"}, {1e21, "1000000000000000000000"}, {1e-7, "0.0000001"},
      {std::nan(""), "NaN"}, {inf, "inf"}, {-inf, "-inf"}, {-1, "-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_num(c.x), c.s);
}

}  // namespace
}  // namespace qb
