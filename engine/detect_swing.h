// Swing highs and lows (swing_high, swing_low): the last confirmed pivot and its age.
#pragma once
#include "engine/detect_common.h"

namespace qb::detect {

struct SwingS {
  PivotTracker pt;
  bool high = true;
  bool has = false;
  double price = F64_NAN;
  int64_t bar = 0;

  void step(int64_t i, double, const Bar& b, double* out) {
    double sh, sl;
    pt.step(b.h, b.l, sh, sl);
    double p = high ? sh : sl;
    if (p == p) {
      price = p;
      bar = i - pt.right;
      has = true;
    }
    out[0] = price;
    out[1] = has ? double(i - bar) : F64_NAN;
  }
};

}  // namespace qb::detect
