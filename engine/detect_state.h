// Inner workings of the market-structure detectors: the per-family states and their one-bar
// steps. Shared by detect.cpp (evaluation), shapes.cpp (which replays two detectors to reach
// their anchors) and the tests. Everything is inline so that detector_block can run a tight
// loop per family.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <variant>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/result.h"
#include "data/bars.h"
#include "engine/indicator.h"

namespace qb::detect {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The larger value; b when either side is NaN.
inline double max_b(double a, double b) { return a > b ? a : b; }
// Extremes where a NaN on one side yields the other side.
inline double max_nan(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}
inline double min_nan(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? a : b;
}

struct Bar {
  double o, h, l, c;
  int64_t t;
  int32_t day;
};

// Wilder ATR(14), kept by every detector for its own bars.
struct Atr14 {
  static constexpr double kKeep = 13.0 / 14.0;
  static constexpr double kTake = 1.0 - 13.0 / 14.0;
  int64_t ranges = 0;
  double prev_close = kNaN;
  double sum = 0.0;
  double value = kNaN;

  double step(bool first, double h, double l, double c) {
    if (!first) {
      double tr = max_b(std::fabs(prev_close - l), max_b(std::fabs(prev_close - h), h - l));
      if (ranges < 14) {
        sum += tr;
        ++ranges;
        if (ranges == 14) value = sum / 14.0;
      } else {
        double take = kTake * tr;
        value = std::fma(kKeep, value, take);
      }
    }
    prev_close = c;
    return value;
  }
};

// Confirms swing points `right` bars after they happen. The window of the last
// left + right + 1 bars is kept twice in a row so that it is always one contiguous run.
struct PivotTracker {
  int left = 1, right = 1, w = 3;
  std::vector<double> hb, lb;
  int pos = 0;
  int64_t fed = 0;

  PivotTracker() = default;
  PivotTracker(int l, int r) : left(l), right(r), w(l + r + 1), hb(2 * (l + r + 1)), lb(2 * (l + r + 1)) {}

  // Window position k (0 = oldest) once the window is full.
  double hi(int k) const { return hb[pos + k]; }
  double lo(int k) const { return lb[pos + k]; }

  // Feeds one bar; sh/sl get the confirmed swing high/low of the bar `right` bars back, or NaN.
  void step(double h, double l, double& sh, double& sl) {
    hb[pos] = h;
    hb[pos + w] = h;
    lb[pos] = l;
    lb[pos + w] = l;
    pos = pos + 1 == w ? 0 : pos + 1;
    ++fed;
    sh = kNaN;
    sl = kNaN;
    if (fed < w) return;
    const double* H = &hb[pos];
    const double* L = &lb[pos];
    const double ch = H[left], cl = L[left];
#if defined(__SSE2__)
    // All comparisons at once, two bars per instruction: which one fails first is unpredictable,
    // so branching on each costs more than comparing them all. A NaN fails every comparison.
    const __m128d vh = _mm_set1_pd(ch), vl = _mm_set1_pd(cl);
    __m128d okh = _mm_cmpeq_pd(vh, vh), okl = _mm_cmpeq_pd(vl, vl);
    int k = 0;
    for (; k + 2 <= left; k += 2) {
      okh = _mm_and_pd(okh, _mm_cmpgt_pd(vh, _mm_loadu_pd(H + k)));
      okl = _mm_and_pd(okl, _mm_cmplt_pd(vl, _mm_loadu_pd(L + k)));
    }
    if (k < left) {
      okh = _mm_and_pd(okh, _mm_cmpgt_pd(vh, _mm_load1_pd(H + k)));
      okl = _mm_and_pd(okl, _mm_cmplt_pd(vl, _mm_load1_pd(L + k)));
    }
    for (k = left + 1; k + 2 <= w; k += 2) {
      okh = _mm_and_pd(okh, _mm_cmpge_pd(vh, _mm_loadu_pd(H + k)));
      okl = _mm_and_pd(okl, _mm_cmple_pd(vl, _mm_loadu_pd(L + k)));
    }
    if (k < w) {
      okh = _mm_and_pd(okh, _mm_cmpge_pd(vh, _mm_load1_pd(H + k)));
      okl = _mm_and_pd(okl, _mm_cmple_pd(vl, _mm_load1_pd(L + k)));
    }
    if (_mm_movemask_pd(okh) == 3) sh = ch;
    if (_mm_movemask_pd(okl) == 3) sl = cl;
#else
    bool is_h = ch == ch, is_l = cl == cl;
    for (int k = 0; k < left; ++k) {
      is_h &= ch > H[k];
      is_l &= cl < L[k];
    }
    for (int k = left + 1; k < w; ++k) {
      is_h &= ch >= H[k];
      is_l &= cl <= L[k];
    }
    if (is_h) sh = ch;
    if (is_l) sl = cl;
#endif
  }
};

// ---- 100, 101 -------------------------------------------------------------------------------

struct SwingS {
  PivotTracker pt;
  bool high = true;
  bool has = false;
  double price = kNaN;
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
    out[1] = has ? double(i - bar) : kNaN;
  }
};

// ---- zigzag (102, and the pivots of 118) ----------------------------------------------------

struct ZigzagTracker {
  double thr = 1.0;
  bool atr_mode = false;
  int dir = 0;
  double ext_hi = kNaN, ext_lo = kNaN;
  int64_t ext_hi_bar = 0, ext_lo_bar = 0;
  double last_piv = kNaN, prev_piv = kNaN;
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
    out[1] = z.has_piv ? double(z.dir) : kNaN;
    out[2] = z.has_piv ? double(i - z.last_piv_bar) : kNaN;
    out[3] = z.prev_piv;
  }
};

// ---- 103, 104 -------------------------------------------------------------------------------

struct FvgS {
  bool bull = true;
  int fill = 0;  // 0 wick, 1 close, 2 midpoint
  double min_atr = 0.0;
  double h1 = kNaN, l1 = kNaN, h2 = kNaN, l2 = kNaN;
  bool has = false;
  double top = kNaN, bottom = kNaN;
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
      out[0] = out[1] = out[2] = out[3] = kNaN;
    }
  }
};

// ---- structure (105, and inside 106, 107) --------------------------------------------------

struct Candle {
  double ext = kNaN;    // the tracked extreme (lowest low or highest high)
  double other = kNaN;  // the candle's other end
  int64_t bar = 0;
};

struct StructureTracker {
  PivotTracker pt;
  bool wick = false;
  double sh = kNaN, sl = kNaN;
  bool sh_open = false, sl_open = false;
  int trend = 0;
  double broken = kNaN;
  int64_t break_bar = 0;
  bool has_break = false;
  double event = kNaN;
  Candle low_c;   // lowest-low candle since the current swing high (bullish block)
  Candle high_c;  // highest-high candle since the current swing low (bearish block)

  // Returns bit 1 for an up break, bit 2 for a down break on this bar.
  int step(int64_t i, const Bar& b) {
    int breaks = 0;
    if (sh_open && (wick ? b.h : b.c) > sh) {
      event = trend == -1 ? 2.0 : 1.0;
      trend = 1;
      broken = sh;
      break_bar = i;
      has_break = true;
      sh_open = false;
      breaks |= 1;
    }
    if (sl_open && (wick ? b.l : b.c) < sl) {
      event = trend == 1 ? 2.0 : 1.0;
      trend = -1;
      broken = sl;
      break_bar = i;
      has_break = true;
      sl_open = false;
      breaks |= 2;
    }
    if (low_c.ext == low_c.ext && b.l < low_c.ext) low_c = {b.l, b.h, i};
    if (high_c.ext == high_c.ext && b.h > high_c.ext) high_c = {b.h, b.l, i};
    double ph, pl;
    pt.step(b.h, b.l, ph, pl);
    if (ph == ph || pl == pl) {
      // Bars after the pivot: window positions left+1 .. w-1, i.e. bars i-right+1 .. i.
      int64_t first = i - pt.right + 1;
      if (ph == ph) {
        sh = ph;
        sh_open = true;
        Candle c;
        for (int k = pt.left + 1; k < pt.w; ++k) {
          double v = pt.lo(k);
          if (v == v && (c.ext != c.ext || v < c.ext)) c = {v, pt.hi(k), first + (k - pt.left - 1)};
        }
        low_c = c;
      }
      if (pl == pl) {
        sl = pl;
        sl_open = true;
        Candle c;
        for (int k = pt.left + 1; k < pt.w; ++k) {
          double v = pt.hi(k);
          if (v == v && (c.ext != c.ext || v > c.ext)) c = {v, pt.lo(k), first + (k - pt.left - 1)};
        }
        high_c = c;
      }
    }
    return breaks;
  }
};

struct StructureS {
  StructureTracker st;
  void step(int64_t i, double, const Bar& b, double* out) {
    st.step(i, b);
    out[0] = double(st.trend);
    out[1] = st.broken;
    out[2] = st.has_break ? double(i - st.break_bar) : kNaN;
    out[3] = st.event;
  }
};

// ---- 106, 107 -------------------------------------------------------------------------------

struct OrderBlockS {
  StructureTracker st;
  bool bull = true;
  bool has = false;
  double top = kNaN, bottom = kNaN;
  int64_t bar = 0;
  int state = 0;

  void step(int64_t i, double, const Bar& b, double* out) {
    if (has) {
      bool breaker, mitigated;
      if (bull) {
        breaker = b.c < bottom;
        mitigated = b.l <= top;
      } else {
        breaker = b.c > top;
        mitigated = b.h >= bottom;
      }
      if (breaker && state < 2) state = 2;
      else if (mitigated && state < 1) state = 1;
    }
    // The candidate is read before the step: a pivot confirmed on this bar recomputes it.
    Candle cand = bull ? st.low_c : st.high_c;
    int breaks = st.step(i, b);
    // A candle whose prices are all NaN forms no block.
    if ((breaks & (bull ? 1 : 2)) && cand.ext == cand.ext) {
      if (bull) {
        top = cand.other;
        bottom = cand.ext;
      } else {
        top = cand.ext;
        bottom = cand.other;
      }
      bar = cand.bar;
      state = 0;
      has = true;
    }
    if (has) {
      out[0] = top;
      out[1] = bottom;
      out[2] = double(i - bar);
      out[3] = double(state);
    } else {
      out[0] = out[1] = out[2] = out[3] = kNaN;
    }
  }
};

// ---- 108, 109 -------------------------------------------------------------------------------

struct LiquidityS {
  static constexpr int kMax = 64;
  struct Level {
    double price;
    int64_t bar;
    bool equal;
  };
  PivotTracker pt;
  bool high = true;
  double tol = 0.0;
  Level lv[kMax];
  int n = 0;
  bool has_near = false;
  double near_p = kNaN;
  int64_t near_bar = 0;
  bool has_sweep = false;
  int64_t sweep_bar = 0;
  double swept = kNaN;
  // The lowest (buy side) or highest (sell side) stored level: no bar that stays on the near side
  // of it can sweep anything, which spares the scan on most bars.
  double edge = kNaN;

  bool qualifies(const Level& x) const { return tol == 0.0 || x.equal; }

  void step(int64_t i, double atr, const Bar& b, double* out) {
    bool changed = false;
    if (n > 0 && (high ? b.h > edge : b.l < edge)) {
      int keep = 0;
      bool any = false;
      double best = kNaN;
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
      if (n == kMax) {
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
    out[0] = has_near ? near_p : kNaN;
    out[1] = has_near ? double(i - near_bar) : kNaN;
    out[2] = has_sweep ? double(i - sweep_bar) : kNaN;
    out[3] = swept;
  }
};

// ---- 110 ------------------------------------------------------------------------------------

struct DealingRangeS {
  PivotTracker pt;
  double hi = kNaN, lo = kNaN;
  void step(int64_t, double, const Bar& b, double* out) {
    double sh, sl;
    pt.step(b.h, b.l, sh, sl);
    if (sh == sh) hi = sh;
    if (sl == sl) lo = sl;
    out[0] = hi;
    out[1] = lo;
    out[2] = hi > lo ? (b.c - lo) / (hi - lo) : kNaN;
  }
};

// ---- 111, 112 -------------------------------------------------------------------------------

struct PrevPeriodS {
  bool week = false;
  bool open = false;
  int64_t cur = 0;
  double h = kNaN, l = kNaN, o = kNaN, c = kNaN;
  double ph = kNaN, pl = kNaN, po = kNaN, pc = kNaN;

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
      h = max_nan(h, b.h);
      l = min_nan(l, b.l);
    }
    c = b.c;
    out[0] = ph;
    out[1] = pl;
    out[2] = po;
    out[3] = pc;
  }
};

// ---- 113 ------------------------------------------------------------------------------------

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
    int64_t lday = floor_div(local, kMicrosPerDay);
    int64_t minute = (local - lday * kMicrosPerDay) / kMicrosPerMinute;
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
  double open = kNaN, high = kNaN, low = kNaN;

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
        high = max_nan(high, b.h);
        low = min_nan(low, b.l);
      }
    }
    active = in;
    out[0] = in ? 1.0 : 0.0;
    out[1] = open;
    out[2] = high;
    out[3] = low;
  }
};

// ---- 114 ------------------------------------------------------------------------------------

struct SrZoneS {
  static constexpr int kMax = 64;
  PivotTracker pt;
  double tol = 0.0;
  int64_t min_touches = 1;
  // The clusters as a ring in list order (oldest first from `head`), one array per field so that
  // the nearest-cluster scan reads only the means. Unused slots hold a NaN mean.
  double cm[kMax];
  int64_t ct[kMax] = {};
  int64_t cs[kMax] = {};  // serial: creation order, which is list order
  int head = 0, n = 0;
  int64_t next_serial = 0;
  // The clusters with at least min_touches touches sorted by (mean, serial), so that support and
  // resistance are a short walk or a binary search away.
  double qm[kMax];
  int64_t qs[kMax], qt[kMax];
  int nq = 0;
  int pos = 0;            // last search result: clusters in q with mean <= that close
  bool q_changed = true;  // q changed since that search
  bool valid = false;
  double sup = kNaN, res = kNaN, sup_t = kNaN, res_t = kNaN;

  SrZoneS() { std::fill(cm, cm + kMax, kNaN); }

  // First position in q whose (mean, serial) is not below (m, s); branch-free steps.
  int q_lower(double m, int64_t s) const {
    int lo = 0;
    for (int step = kMax; step > 0; step >>= 1) {
      int next = lo + step;
      bool below = next <= nq && (qm[next - 1] < m || (qm[next - 1] == m && qs[next - 1] < s));
      lo = below ? next : lo;
    }
    return lo;
  }
  void q_remove(double m, int64_t s) {
    int k = q_lower(m, s);
    std::copy(qm + k + 1, qm + nq, qm + k);
    std::copy(qs + k + 1, qs + nq, qs + k);
    std::copy(qt + k + 1, qt + nq, qt + k);
    --nq;
    q_changed = true;
  }
  void q_insert(double m, int64_t s, int64_t t) {
    int k = q_lower(m, s);
    std::copy_backward(qm + k, qm + nq, qm + nq + 1);
    std::copy_backward(qs + k, qs + nq, qs + nq + 1);
    std::copy_backward(qt + k, qt + nq, qt + nq + 1);
    qm[k] = m;
    qs[k] = s;
    qt[k] = t;
    ++nq;
    q_changed = true;
  }

  void add(double p, double T) {
    // Nearest cluster within T, over the live clusters in list order: a strictly smaller
    // distance wins, so the earlier one on ties.
    // First the smallest distance over all slots (a NaN slot is never within T), then the first
    // live cluster in list order at that distance.
    const double inf = std::numeric_limits<double>::infinity();
    double best = inf;
#if defined(__SSE2__)
    {
      const __m128d vp = _mm_set1_pd(p), vt = _mm_set1_pd(T), vinf = _mm_set1_pd(inf);
      const __m128d nosign = _mm_castsi128_pd(_mm_set1_epi64x(INT64_MAX));
      __m128d m0 = vinf, m1 = vinf;
      for (int k = 0; k < kMax; k += 4) {
        const __m128d d0 = _mm_and_pd(_mm_sub_pd(_mm_loadu_pd(cm + k), vp), nosign);
        const __m128d d1 = _mm_and_pd(_mm_sub_pd(_mm_loadu_pd(cm + k + 2), vp), nosign);
        // d within T, else inf (also for a NaN slot); the distances themselves are never NaN then.
        const __m128d in0 = _mm_cmple_pd(d0, vt), in1 = _mm_cmple_pd(d1, vt);
        m0 = _mm_min_pd(m0, _mm_or_pd(_mm_and_pd(in0, d0), _mm_andnot_pd(in0, vinf)));
        m1 = _mm_min_pd(m1, _mm_or_pd(_mm_and_pd(in1, d1), _mm_andnot_pd(in1, vinf)));
      }
      m0 = _mm_min_pd(m0, m1);
      const double a = _mm_cvtsd_f64(m0), b = _mm_cvtsd_f64(_mm_unpackhi_pd(m0, m0));
      best = b < a ? b : a;
    }
#else
    for (int k = 0; k < kMax; ++k) {
      const double d = std::fabs(cm[k] - p);
      if (d <= T && d < best) best = d;
    }
#endif
    int bc = -1;
    if (best < inf) {
      for (int j = 0; j < n; ++j) {
        const int c = (head + j) & (kMax - 1);
        if (std::fabs(cm[c] - p) == best) {
          bc = c;
          break;
        }
      }
    }
    if (bc >= 0) {
      const int c = bc;
      if (ct[c] >= min_touches) q_remove(cm[c], cs[c]);
      ct[c] += 1;
      cm[c] = cm[c] + (p - cm[c]) / double(ct[c]);
      if (ct[c] >= min_touches) q_insert(cm[c], cs[c], ct[c]);
      return;
    }
    if (n == kMax) {
      if (ct[head] >= min_touches) q_remove(cm[head], cs[head]);
      cm[head] = kNaN;
      head = (head + 1) & (kMax - 1);
      --n;
    }
    int c = (head + n) & (kMax - 1);
    cm[c] = p;
    ct[c] = 1;
    cs[c] = next_serial++;
    ++n;
    if (1 >= min_touches) q_insert(p, cs[c], 1);
  }

  void step(int64_t, double atr, const Bar& b, double* out) {
    double sh, sl;
    pt.step(b.h, b.l, sh, sl);
    double T = tol == 0.0 ? 0.0 : tol * atr;
    if (sh == sh) {
      valid = false;
      add(sh, T);
    }
    if (sl == sl) {
      valid = false;
      add(sl, T);
    }
    // The stored answer holds while no cluster changed and the close stays between the
    // stored support and resistance. A NaN close always looks again (it matches no cluster).
    if (!(valid && b.c == b.c && !(b.c < sup) && !(b.c >= res))) {
      sup = res = sup_t = res_t = kNaN;
      if (b.c == b.c) {
        // lo = number of clusters with mean <= close. The close moves little from bar to bar,
        // so while the clusters stay the same the last position is walked; otherwise searched.
        int lo = pos;
        if (q_changed) {
          lo = 0;
          for (int step = kMax; step > 0; step >>= 1) {
            int next = lo + step;
            lo = next <= nq && !(qm[next - 1] > b.c) ? next : lo;
          }
          q_changed = false;
        } else {
          while (lo < nq && !(qm[lo] > b.c)) ++lo;
          while (lo > 0 && qm[lo - 1] > b.c) --lo;
        }
        pos = lo;
        if (lo < nq) {
          res = qm[lo];
          res_t = double(qt[lo]);
        }
        if (lo > 0) {
          int k = lo - 1;
          while (k > 0 && qm[k - 1] == qm[k]) --k;  // the earliest of equal means
          sup = qm[k];
          sup_t = double(qt[k]);
        }
      }
      valid = b.c == b.c;
    }
    out[0] = sup;
    out[1] = res;
    out[2] = sup_t;
    out[3] = res_t;
  }
};

// ---- 115, 116 -------------------------------------------------------------------------------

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
  double piv_price = kNaN;
  bool has_line = false;
  int64_t a_bar = 0;
  double a_price = kNaN, slope = kNaN;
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
      out[0] = out[1] = out[2] = out[3] = kNaN;
    }
  }
};

// ---- 117 ------------------------------------------------------------------------------------

struct PatternInfo {
  int64_t up_bar = 0;
  double up_price = kNaN, up_slope = kNaN;
  int64_t lo_bar = 0;
  double lo_price = kNaN, lo_slope = kNaN;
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
  double h1 = kNaN, h2 = kNaN, l1 = kNaN, l2 = kNaN;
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
      out[0] = out[1] = out[2] = out[3] = kNaN;
    }
  }
};

// ---- 118 ------------------------------------------------------------------------------------

struct ElliottS {
  ZigzagTracker z;
  int64_t pb[6] = {};
  double pp[6] = {};
  int n = 0;
  int dir = 0;
  int k = 0;
  int64_t origin_bar = 0;
  double origin = kNaN;
  double level = kNaN;  // NaN: no invalidation level

  void count() {
    dir = 0;
    k = 0;
    origin = kNaN;
    level = kNaN;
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
        level = kk == 2 ? P[0] : kk <= 4 ? P[1] : kNaN;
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
        origin = kNaN;
        level = kNaN;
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
      out[2] = kNaN;
      out[3] = kNaN;
    }
  }
};

// ---- 119 ------------------------------------------------------------------------------------

// Monotonic deque of (value, bar) over a sliding window, in a power-of-two ring.
struct MonoDeque {
  std::vector<double> v;
  std::vector<int64_t> b;
  size_t mask = 0, head = 0, tail = 0;  // live entries are [head, tail)

  explicit MonoDeque(size_t room = 1) {
    size_t cap = 1;
    while (cap < room) cap <<= 1;
    v.assign(cap, 0.0);
    b.assign(cap, 0);
    mask = cap - 1;
  }
  bool empty() const { return head == tail; }
  double front() const { return v[head & mask]; }
  // drop(back, x) tells whether the back entry gives way to the new value x.
  template <class Drop>
  void push(double x, int64_t bar, int64_t window, Drop drop) {
    while (head != tail && drop(v[(tail - 1) & mask], x)) --tail;
    v[tail & mask] = x;
    b[tail & mask] = bar;
    ++tail;
    while (head != tail && b[head & mask] + window <= bar) ++head;
  }
};

struct WyckoffS {
  int64_t n = 2;
  double max_w = 1.0;
  MonoDeque hi{3}, lo{3};
  int phase = 0;
  double rh = kNaN, rl = kNaN, event = kNaN;
  int64_t end_count = 0;

  void step(int64_t i, double atr, const Bar& b, double* out) {
    hi.push(b.h, i, n, [](double back, double x) { return back <= x; });
    lo.push(b.l, i, n, [](double back, double x) { return back >= x; });
    if (phase == 1 || phase == 2) {
      if (b.c > rh) {
        phase = 3;
        event = 1.0;
        end_count = i + 1;
      } else if (b.c < rl) {
        phase = 3;
        event = -1.0;
        end_count = i + 1;
      } else if (phase == 1 && (b.h > rh || b.l < rl)) {
        phase = 2;
        event = b.l < rl ? 1.0 : -1.0;
      }
    } else if (i + 1 >= n + end_count && hi.front() - lo.front() <= max_w * atr) {
      phase = 1;
      rh = hi.front();
      rl = lo.front();
      event = 0.0;
    }
    out[0] = double(phase);
    out[1] = rh;
    out[2] = rl;
    out[3] = event;
  }
};

using Family = std::variant<SwingS, ZigzagS, FvgS, StructureS, OrderBlockS, LiquidityS, DealingRangeS,
                            PrevPeriodS, SessionS, SrZoneS, TrendlineS, PatternS, ElliottS, WyckoffS>;

// Parameter checks shared by the detectors (messages name p[k-1] as Parameter k).
Result<int64_t> whole_param(double x, int k, int64_t lo, int64_t hi, const char* name);
Result<double> finite_nonneg_param(double x, int k, const char* name);
Result<PivotTracker> pivot_params(const IndicatorReq& req, const char* name);
struct ZigzagParams {
  double thr;
  bool atr_mode;
};
Result<ZigzagParams> zigzag_params(const IndicatorReq& req, const char* name);
// HHMM New York local time → minutes after midnight (2400 → 1440).
Result<int> parse_hhmm(double x, int k, const char* name);

}  // namespace qb::detect

namespace qb {

struct DetectorState {
  IndicatorReq req;
  int64_t i = 0;  // bars fed so far
  detect::Atr14 atr;
  detect::Family fam;
};

}  // namespace qb
