// Support and resistance zones (sr_zone): clustered pivots and their touches.
#pragma once
#include "engine/detect_common.h"

namespace qb::detect {

struct SrZoneS {
  static constexpr int MAX_ENTRIES = 64;
  PivotTracker pt;
  double tol = 0.0;
  int64_t min_touches = 1;
  // The clusters as a ring in list order (oldest first from `head`), one array per field so that
  // the nearest-cluster scan reads only the means. Unused slots hold a NaN mean.
  double cm[MAX_ENTRIES];
  int64_t ct[MAX_ENTRIES] = {};
  int64_t cs[MAX_ENTRIES] = {};  // serial: creation order, which is list order
  int head = 0, n = 0;
  int64_t next_serial = 0;
  // The clusters with at least min_touches touches sorted by (mean, serial), so that support and
  // resistance are a short walk or a binary search away.
  double qm[MAX_ENTRIES];
  int64_t qs[MAX_ENTRIES], qt[MAX_ENTRIES];
  int nq = 0;
  int pos = 0;            // last search result: clusters in q with mean <= that close
  bool q_changed = true;  // q changed since that search
  bool valid = false;
  double sup = F64_NAN, res = F64_NAN, sup_t = F64_NAN, res_t = F64_NAN;

  SrZoneS() { std::fill(cm, cm + MAX_ENTRIES, F64_NAN); }

  // First position in q whose (mean, serial) is not below (m, s); branch-free steps.
  int q_lower(double m, int64_t s) const {
    int lo = 0;
    for (int step = MAX_ENTRIES; step > 0; step >>= 1) {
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
      for (int k = 0; k < MAX_ENTRIES; k += 4) {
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
    for (int k = 0; k < MAX_ENTRIES; ++k) {
      const double d = std::fabs(cm[k] - p);
      if (d <= T && d < best) best = d;
    }
#endif
    int bc = -1;
    if (best < inf) {
      for (int j = 0; j < n; ++j) {
        const int c = (head + j) & (MAX_ENTRIES - 1);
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
    if (n == MAX_ENTRIES) {
      if (ct[head] >= min_touches) q_remove(cm[head], cs[head]);
      cm[head] = F64_NAN;
      head = (head + 1) & (MAX_ENTRIES - 1);
      --n;
    }
    int c = (head + n) & (MAX_ENTRIES - 1);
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
      sup = res = sup_t = res_t = F64_NAN;
      if (b.c == b.c) {
        // lo = number of clusters with mean <= close. The close moves little from bar to bar,
        // so while the clusters stay the same the last position is walked; otherwise searched.
        int lo = pos;
        if (q_changed) {
          lo = 0;
          for (int step = MAX_ENTRIES; step > 0; step >>= 1) {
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

}  // namespace qb::detect
