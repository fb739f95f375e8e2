// A year of deterministic daily records for the prop-firm tests and benchmarks.
#pragma once
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/rng.h"
#include "engine/sim.h"

namespace qb {

// A year of daily records: a drifting equity with intraday swings, a day id per weekday.
inline std::vector<DayRecord> prop_fixture_records(uint64_t seed, double drift) {
  XoshiroRng rng(seed);
  std::vector<DayRecord> recs;
  double eq = 100000;
  uint32_t day = 19723;  // 2024-01-01, a Monday
  while (recs.size() < 250) {
    const int wd = (int(day) + 4) % 7;
    if (wd == 0 || wd == 6) {
      ++day;
      continue;
    }
    DayRecord r;
    r.day = day++;
    r.start_equity = eq;
    const double move = drift + 700 * rng.next_normal();
    r.close_equity = eq + move;
    r.low_equity = std::min(eq, r.close_equity) - 300 * rng.next_f64();
    r.high_equity = std::max(eq, r.close_equity) + 300 * rng.next_f64();
    r.max_quantity = 1 + std::floor(3 * rng.next_f64());
    r.max_value = r.max_quantity * 20000;
    r.in_position = rng.next_f64() < 0.3;
    r.traded = rng.next_f64() < 0.8;
    eq = r.close_equity;
    recs.push_back(r);
  }
  return recs;
}

}  // namespace qb
