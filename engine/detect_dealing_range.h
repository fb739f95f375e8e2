// Dealing range (dealing_range): the range between the last swings and the close within it.
#pragma once
#include "engine/detect_common.h"

namespace qb::detect {

struct DealingRangeS {
  PivotTracker pt;
  double hi = F64_NAN, lo = F64_NAN;
  void step(int64_t, double, const Bar& b, double* out) {
    double sh, sl;
    pt.step(b.h, b.l, sh, sl);
    if (sh == sh) hi = sh;
    if (sl == sl) lo = sl;
    out[0] = hi;
    out[1] = lo;
    out[2] = hi > lo ? (b.c - lo) / (hi - lo) : F64_NAN;
  }
};

}  // namespace qb::detect
