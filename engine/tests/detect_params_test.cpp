#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/detect.h"
#include "engine/detect_state.h"
#include "engine/tests/detect_testutil.h"

using namespace qb;
using qb::dtest::req;

namespace {

constexpr double F64_INF = std::numeric_limits<double>::infinity();

}  // namespace

TEST(DetectorParams, Table) {
  using K = IndicatorKind;
  struct Case {
    IndicatorReq r;
    const char* msg;  // nullptr: accepted
  };
  const Case cases[] = {
      {req(K::SwingHigh, 0, 2), "SWING_HIGH: Parameter 1 = 0 ungültig (ganzzahlig, 1..500)"},
      {req(K::SwingHigh, 500, 500), nullptr},
      {req(K::SwingHigh, 501, 1), "SWING_HIGH: Parameter 1 = 501 ungültig (ganzzahlig, 1..500)"},
      {req(K::SwingLow, 3, 3.5), "SWING_LOW: Parameter 2 = 3.5 ungültig (ganzzahlig, 1..500)"},
      {req(K::SwingLow, F64_NAN, 2), "SWING_LOW: Parameter 1 = NaN ungültig (ganzzahlig, 1..500)"},
      {req(K::SwingLow, F64_INF, 2), "SWING_LOW: Parameter 1 = inf ungültig (ganzzahlig, 1..500)"},
      {req(K::Zigzag, -1, 0), "ZIGZAG: Parameter 1 = -1 muss endlich und ≥ 0 sein"},
      {req(K::Zigzag, 0, 0), "ZIGZAG: Schwelle muss > 0 sein"},
      {req(K::Zigzag, -0.0, 0), "ZIGZAG: Schwelle muss > 0 sein"},
      {req(K::Zigzag, 5, 2), "ZIGZAG: Parameter 2 = 2 ungültig (ganzzahlig, 0..1)"},
      {req(K::Zigzag, 5, 1), nullptr},
      {req(K::Elliott, F64_INF, 0), "ELLIOTT: Parameter 1 = inf muss endlich und ≥ 0 sein"},
      {req(K::Elliott, 0.5, 0), nullptr},
      {req(K::FvgBull, 0, 3), "FVG_BULL: Parameter 2 = 3 ungültig (ganzzahlig, 0..2)"},
      {req(K::FvgBear, -0.5, 0), "FVG_BEAR: Parameter 1 = -0.5 muss endlich und ≥ 0 sein"},
      {req(K::FvgBear, 0, 2), nullptr},
      {req(K::Structure, 2, 2, 2), "STRUCTURE: Parameter 3 = 2 ungültig (ganzzahlig, 0..1)"},
      {req(K::OrderBlockBull, 2, 0, 0), "ORDER_BLOCK_BULL: Parameter 2 = 0 ungültig (ganzzahlig, 1..500)"},
      {req(K::OrderBlockBear, 2, 2, 1), nullptr},
      {req(K::LiquidityHigh, 2, 2, F64_NAN), "LIQUIDITY_HIGH: Parameter 3 = NaN muss endlich und ≥ 0 sein"},
      {req(K::LiquidityLow, 2, 2, -0.0), nullptr},
      {req(K::TrendlineUp, 2, 2, -1), "TRENDLINE_UP: Parameter 3 = -1 muss endlich und ≥ 0 sein"},
      {req(K::Pattern, 1, 1, 0.25), nullptr},
      {req(K::DealingRange, 1, 600), "DEALING_RANGE: Parameter 2 = 600 ungültig (ganzzahlig, 1..500)"},
      {req(K::PrevDay, F64_NAN, -5, 1e300, 3.3), nullptr},
      {req(K::PrevWeek, F64_INF, F64_INF, F64_INF, F64_INF), nullptr},
      {req(K::Session, 930, 1600), nullptr},
      {req(K::Session, 2000, 0), nullptr},
      {req(K::Session, 0, 2400), nullptr},
      {req(K::Session, 1275, 1600), "SESSION: Uhrzeit 1275 ungültig (HHMM)"},
      {req(K::Session, 900, 1260), "SESSION: Uhrzeit 1260 ungültig (HHMM)"},
      {req(K::Session, 2401, 1600), "SESSION: Parameter 1 = 2401 ungültig (ganzzahlig, 0..2400)"},
      {req(K::Session, 900, -100), "SESSION: Parameter 2 = -100 ungültig (ganzzahlig, 0..2400)"},
      {req(K::Session, 900, 900), "SESSION: Beginn und Ende gleich"},
      {req(K::Session, 0, 0), "SESSION: Beginn und Ende gleich"},
      {req(K::SrZone, 2, 2, 0.5, 0), "SR_ZONE: Parameter 4 = 0 ungültig (ganzzahlig, 1..100)"},
      {req(K::SrZone, 2, 2, 0.5, 100), nullptr},
      {req(K::SrZone, 2, 2, -2, 0), "SR_ZONE: Parameter 3 = -2 muss endlich und ≥ 0 sein"},
      {req(K::Wyckoff, 1, 2), "WYCKOFF: Parameter 1 = 1 ungültig (ganzzahlig, 2..500)"},
      {req(K::Wyckoff, 20, 0), "WYCKOFF: Breite muss > 0 sein"},
      {req(K::Wyckoff, 20, F64_NAN), "WYCKOFF: Parameter 2 = NaN muss endlich und ≥ 0 sein"},
      {req(K::Wyckoff, 20, 1.5), nullptr},
      {req(K::Sma, 14), "SMA ist kein Detektor"},
  };
  for (const auto& c : cases) {
    auto r = validate_detector_params(c.r);
    SCOPED_TRACE(kind_name(c.r.kind));
    if (!c.msg) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(detector_req(**r).kind, c.r.kind);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.msg);
    }
  }
}

TEST(DetectorParams, HhmmMinutes) {
  struct Case {
    double x;
    int minutes;
  };
  const Case cases[] = {{930, 570}, {1600, 960}, {0, 0}, {2400, 1440}, {2359, 1439}, {59, 59}};
  for (const auto& c : cases) {
    auto r = detect::parse_hhmm(c.x, 1, "SESSION");
    ASSERT_TRUE(r.ok()) << c.x;
    EXPECT_EQ(*r, c.minutes) << c.x;
  }
}

TEST(DetectorParams, EveryDetectorBuildsWithSensibleParams) {
  for (size_t k = FIRST_DETECTOR; k < KIND_COUNT; ++k) {
    auto kind = static_cast<IndicatorKind>(k);
    IndicatorReq r = req(kind, 3, 1, 0, 1);
    if (kind == IndicatorKind::Session) r = req(kind, 930, 1600);
    auto s = validate_detector_params(r);
    ASSERT_TRUE(s.ok()) << kind_name(kind) << ": " << s.error();
    double out[4];
    detect_step(out, **s, 1, 2, 0.5, 1.5, 0, 0);
  }
}
