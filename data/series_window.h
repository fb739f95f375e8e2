// The chart's series window: a window of at most 5,000 bars of every series of a run, as one
// block of raw floats, series after series.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qb {

constexpr uint64_t CHART_WINDOW_BARS = 5'000;

struct BarWindow {
  size_t first = 0;  // s
  size_t end = 0;    // e; e - s bars
  size_t size() const { return end - first; }
};

// s = min(start, n), e = min(s + min(count, 5000), n).
BarWindow chart_window(uint64_t n, uint64_t start, uint64_t count);

// Values s..e-1 of each series in order, copied bit for bit. A series shorter than n gives NaN
// where it has no value.
std::vector<double> series_window_reply(std::span<const std::span<const double>> series, uint64_t n,
                                        uint64_t start, uint64_t count);

}  // namespace qb
