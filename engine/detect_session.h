// Sessions and killzones (session): active flag, open, high and low in New York time.
#pragma once
#include "engine/detect_common.h"

namespace qb::detect {

// Session membership of a bar in New York local time; shared with the chart shapes.
struct SessionClock {
  int start = 0, end = 0;  // minutes after midnight, end exclusive
  int64_t win_from = 0, win_to = 0, offset = 0;

  // Returns whether the bar is in the session and, if so, its session day.
  bool member(int64_t t, int64_t& sday) {
    if (t < win_from || t >= win_to) {
      NyOffset o = ny_utc_offset(t);
      win_from = o.valid_from;
      win_to = o.valid_to;
      offset = o.offset;
    }
    int64_t local = t + offset;
    int64_t lday = floor_div(local, MICROS_PER_DAY);
    int64_t minute = (local - lday * MICROS_PER_DAY) / MICROS_PER_MINUTE;
    if (start <= end) {
      sday = lday;
      return start <= minute && minute < end;
    }
    if (minute >= start) {
      sday = lday;
      return true;
    }
    if (minute < end) {
      sday = lday - 1;
      return true;
    }
    return false;
  }
};

struct SessionS {
  SessionClock clk;
  bool active = false;
  int64_t day = 0;
  double open = F64_NAN, high = F64_NAN, low = F64_NAN;

  void step(int64_t, double, const Bar& b, double* out) {
    int64_t sday = 0;
    bool in = clk.member(b.t, sday);
    if (in) {
      if (!active || sday != day) {
        day = sday;
        open = b.o;
        high = b.h;
        low = b.l;
      } else {
        high = nan_max(high, b.h);
        low = nan_min(low, b.l);
      }
    }
    active = in;
    out[0] = in ? 1.0 : 0.0;
    out[1] = open;
    out[2] = high;
    out[3] = low;
  }
};

// HHMM New York local time → minutes after midnight (2400 → 1440).
Result<int> parse_hhmm(double x, int k, const char* name);

}  // namespace qb::detect
