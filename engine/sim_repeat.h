// The short step of the bar loop and the end-of-bar pieces it shares with the whole step: the
// frame, the mark-to-market of an open position and the bar's records. Inline here so that the
// strategy host's kzx.next takes a repeat bar without a call into the engine; everything else goes
// through sim_next (engine/sim.h).
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/sim_helpers.h"
#include "engine/sim_state.h"

namespace qb::sim_detail {

// The frame slots that stay the same on the bars below repeat_until (pos, avg, day, entry bar);
// set with repeat_until.
inline void set_repeat_tail(SimState& s, DayId day) {
  s.repeat_tail = {static_cast<double>(s.direction) * s.quantity_units, s.avg_price, static_cast<double>(day),
                   s.first_entry_bar};
}

// The row of values the strategy reads for bar c. All loads first: the frame may be guest memory
// and the compiler cannot tell it apart from the simulation's own doubles.
[[gnu::always_inline]] inline void write_frame(const SimState& s, size_t c, DayId day, bool new_day, double e,
                                               double* __restrict frame, bool blockwise) {
  const BarView& b = s.bars;
  const double flags = new_day ? FLAG_NEW_DAY : 0.0;
  const double pos = static_cast<double>(s.direction) * s.quantity_units;
  const double avg = s.avg_price, entry_bar = s.first_entry_bar;
  frame[F_TS] = std::bit_cast<double>(b.t[c]);
  frame[F_O] = b.o[c];
  frame[F_H] = b.h[c];
  frame[F_L] = b.l[c];
  frame[F_C] = b.c[c];
  frame[F_V] = b.v[c];
  frame[F_POS] = pos;
  frame[F_AVG] = avg;
  frame[F_EQ] = e;
  frame[F_DAY] = static_cast<double>(day);
  frame[F_FLAGS] = flags;
  frame[F_ENTRY_BAR] = entry_bar;
  if (s.outputs > 0) {
    if (blockwise) {
      const double* src = s.block_values + (c % EVAL_BLOCK);
      for (size_t k = 0; k < s.outputs; ++k) frame[F_IND + k] = src[k * EVAL_BLOCK];
    } else {
      for (size_t k = 0; k < s.outputs; ++k) frame[F_IND + k] = s.block[k];
    }
  }
}

// A repeat bar's frame: the bar's columns, the tail as set with repeat_until, the equity e, no
// flags (a repeat bar never starts a day), and the block's outputs.
[[gnu::always_inline]] inline void write_repeat_frame(const SimState& s, size_t c, double e,
                                                      double* __restrict frame) {
  const BarView& b = s.bars;
  const double* tail = s.repeat_tail.data();
  const double t = std::bit_cast<double>(b.t[c]), o = b.o[c], h = b.h[c], l = b.l[c], cl = b.c[c], v = b.v[c];
  const double pos = tail[0], avg = tail[1], day = tail[2], flags = 0.0, entry_bar = tail[3];
  frame[F_TS] = t;
  frame[F_O] = o;
  frame[F_H] = h;
  frame[F_L] = l;
  frame[F_C] = cl;
  frame[F_V] = v;
  frame[F_POS] = pos;
  frame[F_AVG] = avg;
  frame[F_EQ] = e;
  frame[F_DAY] = day;
  frame[F_FLAGS] = flags;
  frame[F_ENTRY_BAR] = entry_bar;
  if (const size_t n = s.outputs; n > 0) {
    // most strategies read one or two indicators: those without the loop
    const double* src = s.block_values + (c % EVAL_BLOCK);
    frame[F_IND] = src[0];
    if (n > 1) {
      frame[F_IND + 1] = src[EVAL_BLOCK];
      for (size_t k = 2; k < n; ++k) frame[F_IND + k] = src[k * EVAL_BLOCK];
    }
  }
}

// The bar's equity and its day's record. A held repeat bar (`held`) lies on the day the bar
// before recorded with the same position: the day, the position flag and the largest quantity
// stand.
[[gnu::always_inline]] inline void record_bar(SimState& s, uint32_t day, bool open, double e, double worst, double best,
                                              double C, bool held = false) {
  s.equity.push_back(e);
  DayRecord& od = s.open_day;
  if (!held) {
    od.day = day;
    od.in_position = open;
  }
  od.close_equity = e;
  lower_to(od.low_equity, worst);
  raise_to(od.high_equity, best);
  if (open) {
    if (!held) raise_to(od.max_quantity, s.quantity_units);
    raise_to(od.max_value, s.quantity_units * C * s.config.point_value);
  }
}

// Mark-to-market of an open position at bar c (close C): the close equity e, the equity at the
// bar's best and worst price, and every entry's extremes.
[[gnu::always_inline]] inline void mark_open(SimState& s, size_t c, double C, double& e, double& best,
                                             double& worst) {
  const SimConfig& cfg = s.config;
  const double H = s.bars.h[c], L = s.bars.l[c];
  const double sp = cfg.spread, pv = cfg.point_value;
  const double d = static_cast<double>(s.direction);
  const double q = s.quantity_units;
  const double base = cfg.capital + s.realised;
  if (s.direction > 0) {
    // d is 1 here, and x * 1 is x bit for bit
    e = base + (C * q - s.cost) * pv;
    for (OpenEntry& en : s.entries) {
      lower_to(en.worst, L);
      raise_to(en.best, H);
    }
    best = base + (H * q - s.cost) * pv;
    worst = base + (L * q - s.cost) * pv;
  } else {
    e = base + ((C + sp) * q - s.cost) * d * pv;
    const double hs = H + sp, ls = L + sp;
    for (OpenEntry& en : s.entries) {
      raise_to(en.worst, hs);
      lower_to(en.best, ls);
    }
    best = base + (ls * q - s.cost) * d * pv;
    worst = base + (hs * q - s.cost) * d * pv;
  }
}

// Bar c below s.repeat_until while holding (see repeat_bar); out of line, so that a flat repeat
// keeps its few registers.
void hold_bar(SimState& s, size_t c, double* frame) noexcept;

// Bar c == s.repeat_until == s.flat_day_at: the first bar of a day after flat repeats, with nothing
// waiting or requested and no segment, indicator block or full record list at it. Out of line: it
// comes once a day.
void flat_day_bar(SimState& s, size_t c, double* frame) noexcept;

// Bar c below s.repeat_until (which lies on the day of the bar that set it) takes a short step
// without a call. Nothing waits and nothing is requested, so the order phase has nothing to do,
// and the bar before lies on the same day.
//
// Flat (not s.holding): a repeat at the same equity (nothing closes or fills while flat), so the
// end of the bar moves only the counters (as the flat repeat in end_of_bar_impl), and the abort
// limits read nothing that moved since their last test.
//
// Holding a position without exit levels, trailing or abort limits: there are no exits to
// check, and the end of the bar is end_of_bar_impl's for an open position on the same day.
//
// Without outputs the frame's indicator part is empty; with them the bar is blockwise here.
[[gnu::always_inline]] inline void window_bar(SimState& s, size_t c, double* frame) {
  if (s.holding) {
    hold_bar(s, c, frame);
    return;
  }
  const double e = s.flat_equity;
  s.metrics.bars += 1;
  if (s.record) {
    if (s.equity.size() == s.equity.capacity()) __builtin_unreachable();
    s.equity.push_back(e);
  }
  s.current = c + 1;
  if (frame) write_repeat_frame(s, c, e, frame);
}

// The bar at s.repeat_until takes flat_day_bar when it is s.flat_day_at.
[[gnu::always_inline]] inline bool is_flat_day(const SimState& s, size_t c) {
  return c == s.repeat_until && c == s.flat_day_at;
}

// Bar c's short step (window_bar or flat_day_bar); false, with nothing changed, when it has none.
[[gnu::always_inline]] inline bool repeat_bar(SimState& s, size_t c, double* frame) {
  if (c < s.repeat_until) [[likely]] {
    window_bar(s, c, frame);
    return true;
  }
  if (!is_flat_day(s, c)) return false;
  flat_day_bar(s, c, frame);
  return true;
}

}  // namespace qb::sim_detail

namespace qb {

// The bar loop's step for a bar without intents below repeat_until (window_bar), its frame
// written to ring + frame_len * (c & ring_mask); false, with nothing changed, otherwise.
[[gnu::always_inline]] inline bool sim_next_window(SimState& s, double* ring, size_t frame_len, size_t ring_mask) {
  const size_t c = s.current;
  double* frame = ring + frame_len * (c & ring_mask);
  if (frame == nullptr) __builtin_unreachable();
  if (c >= s.repeat_until) return false;
  sim_detail::window_bar(s, c, frame);
  return true;
}

// The same for the first bar of a day after flat repeats (flat_day_bar).
[[gnu::always_inline]] inline bool sim_next_flat_day(SimState& s, double* ring, size_t frame_len,
                                                     size_t ring_mask) {
  const size_t c = s.current;
  if (!sim_detail::is_flat_day(s, c)) return false;
  sim_detail::flat_day_bar(s, c, ring + frame_len * (c & ring_mask));
  return true;
}

// Either short step (see repeat_bar); false, with nothing changed, when the bar has none (sim_next
// then takes it).
[[gnu::always_inline]] inline bool sim_next_repeat(SimState& s, double* ring, size_t frame_len, size_t ring_mask) {
  return sim_next_window(s, ring, frame_len, ring_mask) || sim_next_flat_day(s, ring, frame_len, ring_mask);
}

}  // namespace qb
