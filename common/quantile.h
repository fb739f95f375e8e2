// Rank-rounded quantile and the 40-bin histogram shared by the analyses, the optimiser and
// the prop-firm evaluation.
#pragma once
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace qb {

// Total order of doubles: -NaN < -inf < ... < -0 < +0 < ... < +inf < NaN.
inline int64_t total_order_key(double v) {
  int64_t b;
  std::memcpy(&b, &v, 8);
  return b ^ static_cast<int64_t>(static_cast<uint64_t>(b >> 63) >> 1);
}

inline bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

// Saturating float-to-index conversion (NaN and negatives give 0).
inline size_t saturating_index(double x) {
  if (!(x > 0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(x);
}

inline size_t quantile_rank(size_t n, double q) {
  size_t k = saturating_index(std::round(static_cast<double>(n - 1) * q));
  return k > n - 1 ? n - 1 : k;
}

inline void select_rank(double* first, double* kth, double* last) {
  std::nth_element(first, kth, last, [](double a, double b) { return total_order_key(a) < total_order_key(b); });
}

// The element of rank round((n-1)*q) in ascending total order; reorders the range by selection.
// The range must not be empty.
inline double quantile(double* v, size_t n, double q) {
  const size_t k = quantile_rank(n, q);
  select_rank(v, v + k, v + n);
  return v[k];
}

inline double from_total_order_key(int64_t k) {
  const int64_t b = k ^ static_cast<int64_t>(static_cast<uint64_t>(k >> 63) >> 1);
  double v;
  std::memcpy(&v, &b, 8);
  return v;
}

// Puts the key of rank k of a[0, n) at a[k], smaller keys before it and larger ones after, as
// nth_element does, but with partitions free of data-dependent branches: selections over
// random values are bound by mispredictions otherwise.
inline void select_key(int64_t* a, size_t n, size_t k) {
  size_t lo = 0, hi = n;
  for (int round = 0; hi - lo > 24; ++round) {
    if (round == 64) {  // a pathological order: leave it to the library
      std::nth_element(a + lo, a + k, a + hi);
      return;
    }
    const int64_t x = a[lo], y = a[lo + (hi - lo) / 2], z = a[hi - 1];
    const int64_t pivot = std::max(std::min(x, y), std::min(std::max(x, y), z));
    size_t j = lo;  // keys below the pivot to the front
    for (size_t i = lo; i < hi; ++i) {
      const int64_t v = a[i];
      a[i] = a[j];
      a[j] = v;
      j += v < pivot;
    }
    if (k < j) {
      hi = j;
      continue;
    }
    size_t e = j;  // then the keys equal to it
    for (size_t i = j; i < hi; ++i) {
      const int64_t v = a[i];
      a[i] = a[e];
      a[e] = v;
      e += v == pivot;
    }
    if (k < e) return;
    lo = e;
  }
  std::sort(a + lo, a + hi);
}

// Long ranges of finite values: one pass counts the values into equal buckets between the
// minimum and the maximum (about four values each, at most 4096; a bucket index never
// decreases with the value, so every rank falls into a known bucket), and only the buckets
// that hold a wanted rank are gathered and selected in. False (nothing written) for a short
// range, a non-finite value or a span that overflows.
inline bool bucket_quantiles(const double* v, size_t n, const double* qs, double* out, size_t m,
                             std::vector<int64_t>& keys) {
  if (n < 1024 || n > 0xFFFFFFFFu || m > 16) return false;
  const size_t BUCKETS = std::min<size_t>(std::bit_floor(n / 4), 4096);
  // Four running minima and maxima: one chain would wait for every compare.
  double lo4[4] = {v[0], v[0], v[0], v[0]}, hi4[4] = {v[0], v[0], v[0], v[0]};
  bool finite = true;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (size_t l = 0; l < 4; ++l) {
      const double x = v[i + l];
      finite &= std::fabs(x) <= std::numeric_limits<double>::max();
      lo4[l] = x < lo4[l] ? x : lo4[l];
      hi4[l] = x > hi4[l] ? x : hi4[l];
    }
  }
  for (; i < n; ++i) {
    const double x = v[i];
    finite &= std::fabs(x) <= std::numeric_limits<double>::max();
    lo4[0] = x < lo4[0] ? x : lo4[0];
    hi4[0] = x > hi4[0] ? x : hi4[0];
  }
  const double lo = std::min(std::min(lo4[0], lo4[1]), std::min(lo4[2], lo4[3]));
  const double hi = std::max(std::max(hi4[0], hi4[1]), std::max(hi4[2], hi4[3]));
  // One value (or -0 and +0 only) leaves nothing to count: the ordinary selection.
  if (!finite || !(hi > lo) || !std::isfinite(hi - lo)) return false;
  const double scale = static_cast<double>(BUCKETS) / (hi - lo);
  if (!std::isfinite(scale)) return false;
  const size_t last = BUCKETS - 1;
  std::vector<uint32_t> count(BUCKETS + 1, 0);
  std::vector<uint16_t> ids(n);
  for (size_t j = 0; j < n; ++j) {
    const size_t b = static_cast<size_t>((v[j] - lo) * scale);
    const uint16_t id = static_cast<uint16_t>(b < last ? b : last);
    ids[j] = id;
    count[id]++;
  }
  // Start of every bucket in rank order; the bucket of each wanted rank.
  uint32_t start = 0;
  for (size_t b = 0; b <= BUCKETS; ++b) {
    const uint32_t c = count[b];
    count[b] = start;
    start += c;
  }
  size_t rank[16], home[16];
  std::vector<int32_t> slot(BUCKETS, -1);
  size_t used = 0;
  size_t slot_bucket[16];
  for (size_t q = 0; q < m; ++q) {
    rank[q] = quantile_rank(n, qs[q]);
    size_t b = static_cast<size_t>(std::upper_bound(count.begin(), count.begin() + BUCKETS,
                                                    static_cast<uint32_t>(rank[q])) -
                                   count.begin()) -
               1;
    if (slot[b] < 0) {
      slot[b] = static_cast<int32_t>(used);
      slot_bucket[used++] = b;
    }
    home[q] = b;
  }
  // Gather the keys of the wanted buckets, each bucket's keys together.
  size_t total = 0, offset[17];
  for (size_t u = 0; u < used; ++u) {
    offset[u] = total;
    total += count[slot_bucket[u] + 1] - count[slot_bucket[u]];
  }
  offset[used] = total;
  keys.resize(total);
  size_t fill[16];
  for (size_t u = 0; u < used; ++u) fill[u] = offset[u];
  for (size_t j = 0; j < n; ++j) {
    const int32_t u = slot[ids[j]];
    if (u >= 0) keys[fill[u]++] = total_order_key(v[j]);
  }
  for (size_t q = 0; q < m; ++q) {
    const size_t u = static_cast<size_t>(slot[home[q]]);
    int64_t* a = keys.data() + offset[u];
    const size_t k = rank[q] - count[home[q]];
    select_key(a, offset[u + 1] - offset[u], k);
    out[q] = from_total_order_key(a[k]);
  }
  return true;
}

// Several quantiles of one range (qs ascending), each as quantile() gives it. The selection
// runs on the values' order keys (plain integer compares), the middle rank first and then each
// side within its part only, so m quantiles cost far less than m selections. The range itself
// is left as it is; `keys` is scratch space that grows to n.
inline void quantiles(const double* v, size_t n, const double* qs, double* out, size_t m,
                      std::vector<int64_t>& keys) {
  if (m == 0) return;
  if (bucket_quantiles(v, n, qs, out, m, keys)) return;
  keys.resize(n);
  for (size_t i = 0; i < n; ++i) keys[i] = total_order_key(v[i]);
  int64_t* k0 = keys.data();
  struct Part {
    size_t lo, hi, qa, qb;  // keys [lo, hi), quantiles [qa, qb)
  };
  std::vector<Part> stack{{0, n, 0, m}};
  while (!stack.empty()) {
    Part p = stack.back();
    stack.pop_back();
    if (p.qa >= p.qb) continue;
    const size_t mid = p.qa + (p.qb - p.qa) / 2;
    const size_t k = quantile_rank(n, qs[mid]);
    size_t cut_lo = k, cut_hi = k + 1;
    if (k < p.lo || k >= p.hi) {
      // Equal ranks: the element stands at a border that an earlier selection fixed.
      cut_lo = cut_hi = k < p.lo ? p.lo : p.hi;
    } else {
      select_key(k0 + p.lo, p.hi - p.lo, k - p.lo);
    }
    out[mid] = from_total_order_key(k0[k]);
    stack.push_back({p.lo, cut_lo, p.qa, mid});
    stack.push_back({cut_hi, p.hi, mid + 1, p.qb});
  }
}

inline void quantiles(const double* v, size_t n, const double* qs, double* out, size_t m) {
  std::vector<int64_t> keys;
  quantiles(v, n, qs, out, m, keys);
}

inline double quantile(std::vector<double>& v, double q) { return quantile(v.data(), v.size(), q); }

struct Histogram {
  double lo = 0;
  double width = 1;
  std::array<uint32_t, 40> counts{};
};

// 40 equal bins from the minimum to the maximum (NaN ignored for the bounds, counted in bin 0).
inline Histogram histogram40(const double* v, size_t n) {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < n; ++i) {
    if (std::isnan(v[i])) continue;
    lo = std::min(lo, v[i]);
    hi = std::max(hi, v[i]);
  }
  Histogram h;
  h.lo = lo;
  h.width = hi > lo ? (hi - lo) / 40 : 1;
  for (size_t i = 0; i < n; ++i) {
    size_t b = saturating_index(std::floor((v[i] - lo) / h.width));
    if (b > 39) b = 39;
    h.counts[b]++;
  }
  return h;
}

inline Histogram histogram40(const std::vector<double>& v) { return histogram40(v.data(), v.size()); }

}  // namespace qb
