// Fair value gaps (fvg_bull, fvg_bear): the last gap, its age and fill state.
#pragma once
#include "engine/detect_common.h"

namespace qb::detect {

struct FvgS {
  bool bull = true;
  int fill = 0;  // 0 wick, 1 close, 2 midpoint
  double min_atr = 0.0;
  double h1 = F64_NAN, l1 = F64_NAN, h2 = F64_NAN, l2 = F64_NAN;
  bool has = false;
  double top = F64_NAN, bottom = F64_NAN;
  int64_t mid_bar = 0;
  int state = 0;

  void step(int64_t i, double atr, const Bar& b, double* out) {
    if (has) {
      bool inv, far, mid;
      double half = (top + bottom) / 2.0;
      if (bull) {
        inv = b.c < bottom;
        far = b.l <= bottom;
        mid = b.l <= half;
      } else {
        inv = b.c > top;
        far = b.h >= top;
        mid = b.h >= half;
      }
      bool filled = fill == 0 ? far : fill == 1 ? inv : mid;
      if (inv && state < 3) state = 3;
      else if (filled && state < 2) state = 2;
      else if (mid && state < 1) state = 1;
    }
    double nt, nb;
    if (bull) {
      nt = b.l;
      nb = h2;
    } else {
      nt = l2;
      nb = b.h;
    }
    if (nt - nb > 0 && (min_atr == 0.0 || nt - nb >= min_atr * atr)) {
      top = nt;
      bottom = nb;
      mid_bar = i - 1;
      state = 0;
      has = true;
    }
    h2 = h1;
    l2 = l1;
    h1 = b.h;
    l1 = b.l;
    if (has) {
      out[0] = top;
      out[1] = bottom;
      out[2] = double(i - mid_bar);
      out[3] = double(state);
    } else {
      out[0] = out[1] = out[2] = out[3] = F64_NAN;
    }
  }
};

}  // namespace qb::detect
