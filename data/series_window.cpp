#include "data/series_window.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace qb {

BarWindow chart_window(uint64_t n, uint64_t start, uint64_t count) {
  const uint64_t s = std::min(start, n);
  const uint64_t e = std::min(s + std::min(count, CHART_WINDOW_BARS), n);
  return {static_cast<size_t>(s), static_cast<size_t>(e)};
}

std::vector<double> series_window_reply(std::span<const std::span<const double>> series, uint64_t n,
                                        uint64_t start, uint64_t count) {
  const BarWindow w = chart_window(n, start, count);
  const size_t len = w.size();
  std::vector<double> out(series.size() * len, std::numeric_limits<double>::quiet_NaN());
  for (size_t k = 0; k < series.size(); ++k) {
    const std::span<const double> s = series[k];
    if (s.size() <= w.first) continue;
    const size_t avail = std::min(s.size(), w.end) - w.first;
    if (avail) std::memcpy(out.data() + k * len, s.data() + w.first, avail * sizeof(double));
  }
  return out;
}

}  // namespace qb
