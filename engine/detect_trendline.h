// Trendlines (trendline_up, trendline_down): the line through two pivots and its break.
#pragma once
#include "engine/detect_common.h"

namespace qb::detect {

struct TrendlineS {
  PivotTracker pt;
  int side = 1;
  double tol = 0.0;
  // (bar, close) of the bars after the last pivot of this side; [head, size) is live.
  std::vector<int64_t> rb;
  std::vector<double> rc;
  size_t head = 0;
  bool has_piv = false;
  int64_t piv_bar = 0;
  double piv_price = F64_NAN;
  bool has_line = false;
  int64_t a_bar = 0;
  double a_price = F64_NAN, slope = F64_NAN;
  int state = 0;

  void drop_through(int64_t bar) {
    while (head < rb.size() && rb[head] <= bar) ++head;
    if (head > 64 && head * 2 > rb.size()) {
      rb.erase(rb.begin(), rb.begin() + head);
      rc.erase(rc.begin(), rc.begin() + head);
      head = 0;
    }
  }

  void step(int64_t i, double atr, const Bar& b, double* out) {
    rb.push_back(i);
    rc.push_back(b.c);
    double sh, sl;
    pt.step(b.h, b.l, sh, sl);
    double p2 = side > 0 ? sl : sh;
    double T = tol == 0.0 ? 0.0 : tol * atr;
    if (p2 == p2) {
      int64_t b2 = i - pt.right;
      if (has_piv && double(side) * (p2 - piv_price) > 0) {
        int64_t b1 = piv_bar;
        double p1 = piv_price;
        double m = (p2 - p1) / double(b2 - b1);
        bool ok = true;
        for (size_t k = head; k < rb.size() && rb[k] < b2; ++k) {
          if (rb[k] <= b1) continue;
          double exc = double(side) * (double(rb[k] - b1) * m + p1 - rc[k]);
          if (exc > T) {
            ok = false;
            break;
          }
        }
        if (ok) {
          has_line = true;
          a_bar = b1;
          a_price = p1;
          slope = m;
          state = 0;
        }
      }
      has_piv = true;
      piv_bar = b2;
      piv_price = p2;
      drop_through(b2);
    } else if (!has_piv) {
      // Before the first pivot only bars after a future pivot can matter.
      drop_through(i - pt.right);
    }
    if (has_line) {
      double v = double(i - a_bar) * slope + a_price;
      if (state == 0 && double(side) * (v - b.c) > T) state = 1;
      out[0] = v;
      out[1] = slope;
      out[2] = double(i - a_bar);
      out[3] = double(state);
    } else {
      out[0] = out[1] = out[2] = out[3] = F64_NAN;
    }
  }
};

}  // namespace qb::detect
