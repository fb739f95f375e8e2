// Zigzag (zigzag, and the pivots behind elliott): legs by percent or ATR threshold.
#pragma once
#include "engine/detect_common.h"

namespace qb::detect {

struct ZigzagTracker {
  double thr = 1.0;
  bool atr_mode = false;
  int dir = 0;
  double ext_hi = F64_NAN, ext_lo = F64_NAN;
  int64_t ext_hi_bar = 0, ext_lo_bar = 0;
  double last_piv = F64_NAN, prev_piv = F64_NAN;
  int64_t last_piv_bar = 0;
  bool has_piv = false;

  void step(int64_t i, double atr, double h, double l) {
    bool moved_hi = false, moved_lo = false;
    if (dir >= 0 && (h > ext_hi || std::isnan(ext_hi))) {
      ext_hi = h;
      ext_hi_bar = i;
      moved_hi = true;
    }
    if (dir <= 0 && (l < ext_lo || std::isnan(ext_lo))) {
      ext_lo = l;
      ext_lo_bar = i;
      moved_lo = true;
    }
    double d_hi = atr_mode ? thr * atr : ext_hi * thr / 100.0;
    double d_lo = atr_mode ? thr * atr : ext_lo * thr / 100.0;
    bool down = false, up = false;
    if (dir >= 0 && !moved_hi) {
      if (l <= ext_hi - d_hi) down = true;
      else if (dir == 0 && !moved_lo && h >= ext_lo + d_lo) up = true;
    } else if (dir <= 0 && !moved_lo && h >= ext_lo + d_lo) {
      up = true;
    }
    if (down) {
      prev_piv = last_piv;
      last_piv = ext_hi;
      last_piv_bar = ext_hi_bar;
      has_piv = true;
      dir = -1;
      ext_lo = l;
      ext_lo_bar = i;
    } else if (up) {
      prev_piv = last_piv;
      last_piv = ext_lo;
      last_piv_bar = ext_lo_bar;
      has_piv = true;
      dir = 1;
      ext_hi = h;
      ext_hi_bar = i;
    }
  }
};

struct ZigzagS {
  ZigzagTracker z;
  void step(int64_t i, double atr, const Bar& b, double* out) {
    z.step(i, atr, b.h, b.l);
    out[0] = z.last_piv;
    out[1] = z.has_piv ? double(z.dir) : F64_NAN;
    out[2] = z.has_piv ? double(i - z.last_piv_bar) : F64_NAN;
    out[3] = z.prev_piv;
  }
};

struct ZigzagParams {
  double thr;
  bool atr_mode;
};
Result<ZigzagParams> zigzag_params(const IndicatorReq& req, const char* name);

}  // namespace qb::detect
