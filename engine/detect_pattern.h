// Chart patterns (pattern): channels, wedges and triangles from the last pivots.
#pragma once
#include "engine/detect_common.h"

namespace qb::detect {

struct PatternInfo {
  int64_t up_bar = 0;
  double up_price = F64_NAN, up_slope = F64_NAN;
  int64_t lo_bar = 0;
  double lo_price = F64_NAN, lo_slope = F64_NAN;
  int type = 0;
  int breakout = 0;
  int64_t det_bar = 0;
  bool has_bo = false;
  int64_t bo_bar = 0;
};

struct PatternS {
  PivotTracker pt;
  double tol = 0.0;
  int64_t h1b = 0, h2b = 0, l1b = 0, l2b = 0;
  double h1 = F64_NAN, h2 = F64_NAN, l1 = F64_NAN, l2 = F64_NAN;
  bool active = false;
  PatternInfo pat;

  static int classify(double su, double sl, double W, double T) {
    bool up_flat = std::fabs(su * W) <= T;
    bool lo_flat = std::fabs(sl * W) <= T;
    bool parallel = std::fabs((su - sl) * W) <= T;
    if (up_flat) {
      if (lo_flat) return 0;
      if (sl > 0) return 6;
    } else if (su < 0 && lo_flat) {
      return 7;
    }
    if (su > 0 && sl > 0 && parallel) return 1;
    if (!parallel) {
      if (su > 0 && sl > su) return 3;
      if (sl < 0 && sl > su) return 4;
      if (su < 0 && sl > 0) return 5;
      return 0;
    }
    if (su < 0 && sl < 0) return 2;
    if (su < 0 && sl > 0) return 5;
    return 0;
  }

  void step(int64_t i, double atr, const Bar& b, double* out) {
    double T = tol == 0.0 ? 0.0 : tol * atr;
    if (active && pat.breakout == 0) {
      double upper = pat.up_price + double(i - pat.up_bar) * pat.up_slope;
      if (b.c - upper > T) {
        pat.breakout = 1;
        pat.has_bo = true;
        pat.bo_bar = i;
      } else {
        double lower = pat.lo_price + double(i - pat.lo_bar) * pat.lo_slope;
        if (lower - b.c > T) {
          pat.breakout = -1;
          pat.has_bo = true;
          pat.bo_bar = i;
        }
      }
    }
    double sh, sl;
    pt.step(b.h, b.l, sh, sl);
    bool piv = false;
    if (sh == sh) {
      h1 = h2;
      h1b = h2b;
      h2 = sh;
      h2b = i - pt.right;
      piv = true;
    }
    if (sl == sl) {
      l1 = l2;
      l1b = l2b;
      l2 = sl;
      l2b = i - pt.right;
      piv = true;
    }
    if (piv && h1 == h1 && l1 == l1) {
      double W = double(std::max(h2b, l2b) - std::min(h1b, l1b));
      double su = (h2 - h1) / double(h2b - h1b);
      double sl_ = (l2 - l1) / double(l2b - l1b);
      int type = classify(su, sl_, W, T);
      if (type != 0 && h1 + double(i - h1b) * su > l1 + double(i - l1b) * sl_) {
        active = true;
        pat = PatternInfo{h1b, h1, su, l1b, l1, sl_, type, 0, i, false, 0};
      }
    }
    if (active) {
      out[0] = pat.up_price + double(i - pat.up_bar) * pat.up_slope;
      out[1] = pat.lo_price + double(i - pat.lo_bar) * pat.lo_slope;
      out[2] = double(pat.type);
      out[3] = double(pat.breakout);
    } else {
      out[0] = out[1] = out[2] = out[3] = F64_NAN;
    }
  }
};

}  // namespace qb::detect
