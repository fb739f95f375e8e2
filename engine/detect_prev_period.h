// Previous day and week (prev_day, prev_week): their high, low, open and close.
#pragma once
#include "engine/detect_common.h"

namespace qb::detect {

struct PrevPeriodS {
  bool week = false;
  bool open = false;
  int64_t cur = 0;
  double h = F64_NAN, l = F64_NAN, o = F64_NAN, c = F64_NAN;
  double ph = F64_NAN, pl = F64_NAN, po = F64_NAN, pc = F64_NAN;

  void step(int64_t, double, const Bar& b, double* out) {
    int64_t id = week ? floor_div(int64_t(b.day) + 3, 7) : int64_t(b.day);
    if (!open || id != cur) {
      if (open) {
        ph = h;
        pl = l;
        po = o;
        pc = c;
      }
      open = true;
      cur = id;
      h = b.h;
      l = b.l;
      o = b.o;
    } else {
      h = nan_max(h, b.h);
      l = nan_min(l, b.l);
    }
    c = b.c;
    out[0] = ph;
    out[1] = pl;
    out[2] = po;
    out[3] = pc;
  }
};

}  // namespace qb::detect
