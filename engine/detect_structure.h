// Market structure (structure, and inside the order blocks): trend, broken level, break events.
#pragma once
#include "engine/detect_common.h"

namespace qb::detect {

struct Candle {
  double ext = F64_NAN;    // the tracked extreme (lowest low or highest high)
  double other = F64_NAN;  // the candle's other end
  int64_t bar = 0;
};

struct StructureTracker {
  PivotTracker pt;
  bool wick = false;
  double sh = F64_NAN, sl = F64_NAN;
  bool sh_open = false, sl_open = false;
  int trend = 0;
  double broken = F64_NAN;
  int64_t break_bar = 0;
  bool has_break = false;
  double event = F64_NAN;
  Candle low_c;   // lowest-low candle since the current swing high (bullish block)
  Candle high_c;  // highest-high candle since the current swing low (bearish block)

  // Returns bit 1 for an up break, bit 2 for a down break on this bar.
  int step(int64_t i, const Bar& b) {
    int breaks = 0;
    if (sh_open && (wick ? b.h : b.c) > sh) {
      event = trend == -1 ? 2.0 : 1.0;
      trend = 1;
      broken = sh;
      break_bar = i;
      has_break = true;
      sh_open = false;
      breaks |= 1;
    }
    if (sl_open && (wick ? b.l : b.c) < sl) {
      event = trend == 1 ? 2.0 : 1.0;
      trend = -1;
      broken = sl;
      break_bar = i;
      has_break = true;
      sl_open = false;
      breaks |= 2;
    }
    if (low_c.ext == low_c.ext && b.l < low_c.ext) low_c = {b.l, b.h, i};
    if (high_c.ext == high_c.ext && b.h > high_c.ext) high_c = {b.h, b.l, i};
    double ph, pl;
    pt.step(b.h, b.l, ph, pl);
    if (ph == ph || pl == pl) {
      // Bars after the pivot: window positions left+1 .. w-1, i.e. bars i-right+1 .. i.
      int64_t first = i - pt.right + 1;
      if (ph == ph) {
        sh = ph;
        sh_open = true;
        Candle c;
        for (int k = pt.left + 1; k < pt.w; ++k) {
          double v = pt.lo(k);
          if (v == v && (c.ext != c.ext || v < c.ext)) c = {v, pt.hi(k), first + (k - pt.left - 1)};
        }
        low_c = c;
      }
      if (pl == pl) {
        sl = pl;
        sl_open = true;
        Candle c;
        for (int k = pt.left + 1; k < pt.w; ++k) {
          double v = pt.hi(k);
          if (v == v && (c.ext != c.ext || v > c.ext)) c = {v, pt.lo(k), first + (k - pt.left - 1)};
        }
        high_c = c;
      }
    }
    return breaks;
  }
};

struct StructureS {
  StructureTracker st;
  void step(int64_t i, double, const Bar& b, double* out) {
    st.step(i, b);
    out[0] = double(st.trend);
    out[1] = st.broken;
    out[2] = st.has_break ? double(i - st.break_bar) : F64_NAN;
    out[3] = st.event;
  }
};

}  // namespace qb::detect
