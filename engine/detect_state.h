// The state of one detector: its request, bar count, ATR and the state of its family. The
// families' states and one-bar steps are in their own headers.
#pragma once
#include <variant>

#include "engine/detect_swing.h"
#include "engine/detect_zigzag.h"
#include "engine/detect_fvg.h"
#include "engine/detect_structure.h"
#include "engine/detect_order_block.h"
#include "engine/detect_liquidity.h"
#include "engine/detect_dealing_range.h"
#include "engine/detect_prev_period.h"
#include "engine/detect_session.h"
#include "engine/detect_sr_zone.h"
#include "engine/detect_trendline.h"
#include "engine/detect_pattern.h"
#include "engine/detect_elliott.h"
#include "engine/detect_wyckoff.h"

namespace qb::detect {

using Family = std::variant<SwingS, ZigzagS, FvgS, StructureS, OrderBlockS, LiquidityS, DealingRangeS,
                            PrevPeriodS, SessionS, SrZoneS, TrendlineS, PatternS, ElliottS, WyckoffS>;

}  // namespace qb::detect

namespace qb {

struct DetectorState {
  IndicatorReq req;
  int64_t i = 0;  // bars fed so far
  detect::Atr14 atr;
  detect::Family fam;
};

}  // namespace qb
