// Small helpers shared by the simulation's files: NaN-aware min and max, quantities in 1e-8
// units, commission, and the resets of a flat position and a new day.
#pragma once
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/float.h"
#include "common/minmax.h"
#include "engine/sim_state.h"

namespace qb::sim_detail {

constexpr double UNITS = 100000000.0;
constexpr int64_t MAX_QUANTITY = int64_t{1} << 62;


// acc = nan_min(acc, x) / nan_max(acc, x) in place, with two compares
inline void lower_to(double& acc, double x) {
  if (x < acc || acc != acc) acc = x;
}
inline void raise_to(double& acc, double x) {
  if (x > acc || acc != acc) acc = x;
}

// Asks for huge pages behind a large reserved buffer: a long run writes its records once, front
// to back, and with 4 KiB pages the page faults cost about as much as the bar step itself.
inline void advise_huge(const void* p, size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t HUGE = uintptr_t{2} << 20;
  const uintptr_t b = (reinterpret_cast<uintptr_t>(p) + HUGE - 1) & ~(HUGE - 1);
  const uintptr_t e = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(HUGE - 1);
  if (e > b) (void)madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

inline int64_t round_to_step(int64_t q, int64_t step) { return q - q % step; }

// Quantity in 1e-8 units for `percent` of `qty`, truncated and rounded down to the step.
inline int64_t percent_quantity(double percent, int64_t qty, int64_t step) {
  const double whole = static_cast<double>(qty);
  const double want = std::min(percent / 100 * whole, whole);
  if (!(want >= 1)) return 0;
  return round_to_step(static_cast<int64_t>(want), step);
}

inline double commission_for(const SimConfig& cfg, double x, double units) {
  switch (cfg.commission) {
    case Commission::Pct:
      return x * units * cfg.point_value * cfg.commission_value / 100;
    case Commission::Unit:
      return cfg.commission_value * units;
    case Commission::PerOrder:
      return cfg.commission_value;
    case Commission::None:
      break;
  }
  return 0;
}

inline bool is_flat(const SimState& s) { return s.direction == 0; }

inline void clear_parts(SimState& s) { s.part_count = 0; }

inline void reset_flat(SimState& s) {
  s.levels_clean = false;
  s.entries.clear();
  s.direction = 0;
  s.quantity = 0;
  s.cost = 0;
  s.quantity_units = 0;
  s.avg_price = F64_NAN;
  s.first_entry_bar = F64_NAN;
  s.stop = F64_NAN;
  s.target = F64_NAN;
  s.trail_distance = F64_NAN;
  clear_parts(s);
}

inline void make_trade(SimState& s, size_t c, const OpenEntry& e, double units, double x, double pnl,
                double commission) {
  const SimConfig& cfg = s.config;
  const double d = static_cast<double>(s.direction);
  double w, v;
  if (s.direction > 0) {
    w = nan_min(e.worst, x);
    v = nan_max(e.best, x);
  } else {
    w = nan_max(e.worst, x);
    v = nan_min(e.best, x);
  }
  Trade t;
  t.quantity = units;
  t.entry_price = e.price;
  t.exit_price = x;
  t.pnl = pnl;
  t.commission = commission;
  t.mae = (w - e.price) * d * units * cfg.point_value;
  t.mfe = (v - e.price) * d * units * cfg.point_value;
  t.entry_bar = e.bar;
  t.exit_bar = static_cast<uint32_t>(c);
  t.entry_day = e.day;
  t.exit_day = s.bars.day[c];
  t.is_long = s.direction > 0;
  metrics_on_trade(s.metrics, t, cfg.point_value);
  if (s.record) s.trades.push_back(t);
}

inline void new_open_day(SimState& s, double equity) {
  s.open_day = DayRecord{};
  s.open_day.start_equity = s.open_day.low_equity = s.open_day.high_equity =
      s.open_day.close_equity = equity;
}

}  // namespace qb::sim_detail
