// Cleaning a bar series before it is stored: drop bars that cannot be prices, order by time,
// keep the last of equal times, widen high and low, and measure step and gaps.
#pragma once
#include <cstdint>

#include "data/bars.h"

namespace qb {

struct CleanCounts {
  uint64_t rows = 0;        // bars kept
  uint64_t dropped = 0;     // bars that failed the validity test
  uint64_t duplicates = 0;  // valid bars replaced by a later bar of the same time
  uint64_t gaps = 0;        // consecutive kept bars further apart than step
  int64_t step = 0;         // lower median of the first 10,000 time differences; 0 under two bars
  bool operator==(const CleanCounts&) const = default;
};

struct ImportReport : CleanCounts {
  Bars bars;  // strictly increasing times, high >= max(open, close), low <= min(open, close)
};

ImportReport clean_bars(Bars bars);

}  // namespace qb
