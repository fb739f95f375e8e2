// Elliott wave count (elliott): impulse waves over the zigzag pivots.
#pragma once
#include "engine/detect_common.h"
#include "engine/detect_zigzag.h"

namespace qb::detect {

struct ElliottS {
  ZigzagTracker z;
  int64_t pb[6] = {};
  double pp[6] = {};
  int n = 0;
  int dir = 0;
  int k = 0;
  int64_t origin_bar = 0;
  double origin = F64_NAN;
  double level = F64_NAN;  // NaN: no invalidation level

  void count() {
    dir = 0;
    k = 0;
    origin = F64_NAN;
    level = F64_NAN;
    if (n < 3) return;
    for (int kk = std::min(5, n - 1); kk >= 2; --kk) {
      const double* P = pp + (n - kk - 1);
      double d = P[1] > P[0] ? 1.0 : -1.0;
      bool ok = d * P[2] > d * P[0];
      if (ok && kk >= 3) ok = d * P[3] > d * P[1];
      if (ok && kk >= 4) ok = d * P[4] > d * P[1];
      if (ok && kk == 5) {
        ok = d * P[5] > d * P[3];
        double w1 = (P[1] - P[0]) * d, w3 = (P[3] - P[2]) * d, w5 = (P[5] - P[4]) * d;
        if (ok && w3 < w1 && w3 < w5) ok = false;
      }
      if (ok) {
        dir = int(d);
        k = kk;
        origin_bar = pb[n - kk - 1];
        origin = P[0];
        level = kk == 2 ? P[0] : kk <= 4 ? P[1] : F64_NAN;
        return;
      }
    }
  }

  // The k + 1 pivots of the current count, oldest first.
  int pivot_offset() const { return n - k - 1; }

  void step(int64_t i, double atr, const Bar& b, double* out) {
    int64_t before_bar = z.last_piv_bar;
    double before = z.last_piv;
    bool had = z.has_piv;
    z.step(i, atr, b.h, b.l);
    if (z.has_piv && (!had || z.last_piv_bar != before_bar || !(z.last_piv == before))) {
      if (n == 6) {
        std::copy(pb + 1, pb + 6, pb);
        std::copy(pp + 1, pp + 6, pp);
        --n;
      }
      pb[n] = z.last_piv_bar;
      pp[n] = z.last_piv;
      ++n;
      count();
    }
    if (dir != 0 && level == level) {
      double x = dir > 0 ? b.l : b.h;
      if ((x - level) * double(dir) < 0) {
        dir = 0;
        k = 0;
        origin = F64_NAN;
        level = F64_NAN;
      }
    }
    if (dir != 0) {
      out[0] = double(dir);
      out[1] = double(k + 1);
      out[2] = origin;
      out[3] = double(i - origin_bar);
    } else {
      out[0] = 0.0;
      out[1] = 0.0;
      out[2] = F64_NAN;
      out[3] = F64_NAN;
    }
  }
};

}  // namespace qb::detect
