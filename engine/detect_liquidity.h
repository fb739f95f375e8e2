// Liquidity pools (liquidity_high, liquidity_low): equal highs or lows and their sweeps.
#pragma once
#include "engine/detect_common.h"

namespace qb::detect {

struct LiquidityS {
  static constexpr int MAX_ENTRIES = 64;
  struct Level {
    double price;
    int64_t bar;
    bool equal;
  };
  PivotTracker pt;
  bool high = true;
  double tol = 0.0;
  Level lv[MAX_ENTRIES];
  int n = 0;
  bool has_near = false;
  double near_p = F64_NAN;
  int64_t near_bar = 0;
  bool has_sweep = false;
  int64_t sweep_bar = 0;
  double swept = F64_NAN;
  // The lowest (buy side) or highest (sell side) stored level: no bar that stays on the near side
  // of it can sweep anything, which spares the scan on most bars.
  double edge = F64_NAN;

  bool qualifies(const Level& x) const { return tol == 0.0 || x.equal; }

  void step(int64_t i, double atr, const Bar& b, double* out) {
    bool changed = false;
    if (n > 0 && (high ? b.h > edge : b.l < edge)) {
      int keep = 0;
      bool any = false;
      double best = F64_NAN;
      for (int k = 0; k < n; ++k) {
        bool gone = high ? b.h > lv[k].price : b.l < lv[k].price;
        if (gone) {
          changed = true;
          if (qualifies(lv[k]) && (!any || (high ? lv[k].price > best : lv[k].price < best))) {
            best = lv[k].price;
            any = true;
          }
        } else {
          lv[keep++] = lv[k];
        }
      }
      n = keep;
      if (any) {
        has_sweep = true;
        sweep_bar = i;
        swept = best;
      }
    }
    double sh, sl;
    pt.step(b.h, b.l, sh, sl);
    double p = high ? sh : sl;
    if (p == p) {
      bool eq = false;
      if (tol > 0.0) {
        double T = tol * atr;
        for (int k = 0; k < n; ++k)
          if (std::fabs(lv[k].price - p) <= T) {
            lv[k].equal = true;
            eq = true;
          }
      }
      if (n == MAX_ENTRIES) {
        std::copy(lv + 1, lv + n, lv);
        --n;
      }
      lv[n++] = {p, i - pt.right, eq};
      changed = true;
    }
    if (changed) {
      // Without branches: which level wins is unpredictable. The later of equal prices wins.
      const double inf = std::numeric_limits<double>::infinity();
      double e = high ? inf : -inf, np = high ? inf : -inf;
      int64_t nb = 0;
      bool any = false;
      for (int k = 0; k < n; ++k) {
        double pr = lv[k].price;
        bool q = tol == 0.0 || lv[k].equal;
        if (high) {
          e = pr < e ? pr : e;
          bool take = q & (pr <= np);
          np = take ? pr : np;
          nb = take ? lv[k].bar : nb;
        } else {
          e = pr > e ? pr : e;
          bool take = q & (pr >= np);
          np = take ? pr : np;
          nb = take ? lv[k].bar : nb;
        }
        any |= q;
      }
      edge = e;
      has_near = any;
      if (any) {
        near_p = np;
        near_bar = nb;
      }
    }
    out[0] = has_near ? near_p : F64_NAN;
    out[1] = has_near ? double(i - near_bar) : F64_NAN;
    out[2] = has_sweep ? double(i - sweep_bar) : F64_NAN;
    out[3] = swept;
  }
};

}  // namespace qb::detect
