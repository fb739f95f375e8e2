// Rank-rounded quantile and the 40-bin histogram shared by the analyses, the optimiser and
// the prop-firm evaluation.
#pragma once
#include <algorithm>
#include <array>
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

// The element of rank round((n-1)*q) in ascending total order; reorders the range by selection.
// The range must not be empty.
inline double quantile(double* v, size_t n, double q) {
  size_t k = saturating_index(std::round(static_cast<double>(n - 1) * q));
  if (k > n - 1) k = n - 1;
  std::nth_element(v, v + k, v + n, total_less);
  return v[k];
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
