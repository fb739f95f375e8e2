// What every market-structure detector shares: the bar it steps on, its ATR(14), the pivot
// tracker and the parameter checks. Each detector family has its own header (detect_*.h);
// detect_state.h gathers them. Everything is inline so that detector_block can run a tight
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

#include "common/float.h"
#include "common/minmax.h"
#include "common/result.h"
#include "data/bars.h"
#include "engine/indicator.h"

namespace qb::detect {


// The larger value; b when either side is NaN.
inline double max_b(double a, double b) { return a > b ? a : b; }

struct Bar {
  double o, h, l, c;
  int64_t t;
  int32_t day;
};

// Wilder ATR(14), kept by every detector for its own bars.
struct Atr14 {
  static constexpr double KEEP = 13.0 / 14.0;
  static constexpr double TAKE = 1.0 - 13.0 / 14.0;
  int64_t ranges = 0;
  double prev_close = F64_NAN;
  double sum = 0.0;
  double value = F64_NAN;

  double step(bool first, double h, double l, double c) {
    if (!first) {
      double tr = max_b(std::fabs(prev_close - l), max_b(std::fabs(prev_close - h), h - l));
      if (ranges < 14) {
        sum += tr;
        ++ranges;
        if (ranges == 14) value = sum / 14.0;
      } else {
        double take = TAKE * tr;
        value = std::fma(KEEP, value, take);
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
    sh = F64_NAN;
    sl = F64_NAN;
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

// Parameter checks shared by the detectors (messages name p[k-1] as Parameter k).
Result<int64_t> whole_param(double x, int k, int64_t lo, int64_t hi, const char* name);
Result<double> finite_nonneg_param(double x, int k, const char* name);
Result<PivotTracker> pivot_params(const IndicatorReq& req, const char* name);

}  // namespace qb::detect
