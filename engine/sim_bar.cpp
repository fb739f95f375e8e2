// End of the bar: equity, day records, abort checks, segments, indicators, the frame, and the
// step of one bar.
#include "engine/sim_helpers.h"
#include "engine/sim_repeat.h"
#include "engine/sim_state.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace qb {

using namespace sim_detail;

// ---------------------------------------------------------------------------------------------
// End of the bar

void check_abort(SimState& s, size_t c) {
  const SimConfig& cfg = s.config;
  const SimMetrics& m = s.metrics;
  bool abort = m.max_drawdown_pct > cfg.max_dd_pct;
  if (!abort) {
    const double day_loss = nan_max(m.max_day_loss, m.day_start_equity - m.day_low_equity);
    abort = day_loss / cfg.capital * 100 > cfg.max_daily_loss_pct;
  }
  if (!abort) {
    double loss = m.max_trade_loss;
    const double d = static_cast<double>(s.direction);
    for (const OpenEntry& e : s.entries) {
      const double l = static_cast<double>(e.quantity) / UNITS * (e.worst - e.price) * d *
                       (-cfg.point_value);
      if (l > 0) loss = nan_max(loss, l);
    }
    abort = loss / cfg.capital * 100 > cfg.max_trade_loss_pct;
  }
  if (!abort) {
    const uint32_t run = m.streak < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(m.streak)) : 0;
    abort = run > cfg.max_losing_streak;
  }
  if (abort) {
    s.aborted_at = c;
    if (s.ahead) s.ahead->request_stop();  // the helper is free for other runs' work
  }
}

void track_segments(SimState& s, size_t c, double e) {
  const uint64_t end = s.end;
  while (s.next_segment <= 11 && c + 1 >= end * (s.next_segment + 1) / 12) {
    s.segments[s.next_segment] = e - s.segment_start_equity;
    s.segment_start_equity = e;
    s.next_segment++;
  }
  s.next_boundary =
      s.next_segment <= 11 ? static_cast<int64_t>(end * (s.next_segment + 1) / 12) : -1;
}

namespace {

// Blockwise: 1024 bars ahead whenever c starts a block; otherwise bar c alone. A backtest (all
// bars known from the start, no base bars) has the helper thread compute its blocks ahead.
void eval_indicators(SimState& s, size_t c) {
  const BarView& view = s.bars;
  if (s.blockwise) {
    if (c % EVAL_BLOCK != 0) return;
    const size_t count = std::min(s.end - c, EVAL_BLOCK);
    if (c == 0 && !s.ahead && !s.magnifier) s.ahead = BlockAhead::start(s.plan, view, s.outputs);
    if (s.ahead) {
      s.block_values = s.ahead->take(c / EVAL_BLOCK, s.block.data(), s.block.size());
      if (c + count >= s.end) s.ahead->request_stop();
    } else {
      eval_indicator_block(s.plan, view, c, count, s.block.data(), s.block.size(), EVAL_BLOCK);
    }
  } else {
    eval_indicator_block(s.plan, view, c, 1, s.block.data(), s.outputs, 1);
  }
}

}  // namespace

namespace {

// The first bar from c on that a flat repeat cannot take: the next segment boundary, the next
// indicator block (every bar without blockwise) and the end of the equity's room.
[[gnu::always_inline]] inline size_t repeat_limit(const SimState& s, size_t c) {
  size_t lim = s.end;
  if (s.next_boundary >= 0) lim = std::min(lim, static_cast<size_t>(std::max<int64_t>(s.next_boundary - 1, 0)));
  if (s.outputs > 0) lim = std::min(lim, s.blockwise ? (c + EVAL_BLOCK - 1) / EVAL_BLOCK * EVAL_BLOCK : 0);
  if (s.record) lim = std::min(lim, c + (s.equity.capacity() - s.equity.size()));
  return lim;
}

// The first bar after bar c on another day (or the end): one scan per day, so that the short
// step need not read the day column.
[[gnu::always_inline]] inline size_t day_end(SimState& s, size_t c) {
  if (c >= s.day_from && c < s.day_end) return s.day_end;
  const int32_t* day = s.bars.day;
  const int32_t d = day[c];
  size_t k = c + 1;
#if defined(__SSE2__)
  // Eight at a time; the first eight that do not all match give the place of the first that
  // differs, so that the scan below ends at once instead of going back bar by bar.
  const __m128i want = _mm_set1_epi32(d);
  for (; k + 8 <= s.end; k += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(day + k));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(day + k + 4));
    const int same = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, want))) |
                     (_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(b, want))) << 4);
    if (same != 0xff) {
      k += static_cast<size_t>(__builtin_ctz(~same));
      break;
    }
  }
#else
  for (; k + 8 <= s.end; k += 8) {
    int32_t diff = 0;
    for (size_t j = 0; j < 8; ++j) diff |= day[k + j] ^ d;
    if (diff != 0) break;
  }
#endif
  while (k < s.end && day[k] == d) ++k;
  s.day_from = c;
  s.day_end = k;
  return k;
}

// The short steps' window after bar c (on `day`): the bars below repeat_until repeat it, and a flat
// run's next day may start with flat_day_bar when the day ends before every other limit (so no
// segment closes, no indicator block starts and the equity has room at that bar) and the day
// records have room for the day that closes.
[[gnu::always_inline]] inline void open_window(SimState& s, size_t c, uint32_t day, bool open) {
  const size_t lim = repeat_limit(s, c + 1), next_day = day_end(s, c);
  s.repeat_until = std::min(lim, next_day);
  const bool day_room = !s.record || s.day_records.size() < s.day_records.capacity();
  s.flat_day_at = !open && next_day < lim && day_room ? next_day : std::numeric_limits<size_t>::max();
  set_repeat_tail(s, day);
}

[[gnu::always_inline]] inline void end_of_bar_impl(SimState& s, size_t c, double* frame) {
  const SimConfig& cfg = s.config;
  const double C = s.bars.c[c];
  double e, best, worst;
  const bool open = !is_flat(s);
  if (!open) {
    e = best = worst = cfg.capital + s.realised;
  } else {
    mark_open(s, c, C, e, best, worst);
    if (!std::isnan(s.trail_distance)) {
      double b = s.entries.front().best;
      for (const OpenEntry& en : s.entries) b = s.direction > 0 ? nan_max(b, en.best) : nan_min(b, en.best);
      const double profit = s.direction > 0 ? b - s.avg_price : s.avg_price - b;
      if (!(s.trail_activation > 0 && profit < s.trail_activation)) {
        if (s.direction > 0) {
          const double cand = b - s.trail_distance;
          if (std::isnan(s.stop) || cand > s.stop) {
            s.stop = cand;
            s.levels_clean = false;
          }
        } else {
          const double cand = b + s.trail_distance;
          if (std::isnan(s.stop) || cand < s.stop) {
            s.stop = cand;
            s.levels_clean = false;
          }
        }
      }
    }
  }

  const uint32_t day = s.bars.day[c];
  SimMetrics& m = s.metrics;
  if (!m.day_open || day != m.day_id) [[unlikely]] {
    metrics_on_new_day(m, day);
    s.flat_repeat = false;
  }
  if (!open && s.flat_repeat && day == s.flat_day &&
      std::bit_cast<uint64_t>(e) == std::bit_cast<uint64_t>(s.flat_equity)) [[likely]] {
    // Flat again at the same equity on the same day: the running extremes, the drawdown and the
    // open day record already hold this value, so only the counters move.
    m.bars += 1;
    if (s.record) s.equity.push_back(e);
  } else {
    metrics_on_bar(m, worst, best, e, open);
    s.flat_repeat = !open;
    s.flat_day = day;
    s.flat_equity = e;
    if (s.record) record_bar(s, day, open, e, worst, best, C);
  }
  if (s.abort_enabled) check_abort(s, c);
  if (static_cast<int64_t>(c) + 1 >= s.next_boundary) track_segments(s, c, e);
  s.current = c + 1;
  s.repeat_until = 0;
  if (s.market_queue.empty() && s.pending.empty() && std::isnan(s.requested_stop) &&
      std::isnan(s.requested_target) && !s.attachments_changed && !s.aborted_at) {
    // Open without exit levels, trailing or abort limits: the next bars of the day only hold it.
    s.holding = open && std::isnan(s.stop) && std::isnan(s.target) && s.part_count == 0 &&
                std::isnan(s.trail_distance) && !s.abort_enabled;
    if (!open || s.holding) open_window(s, c, day, open);
  }

  // Blockwise, the indicators are computed once per 1024 bars: the test stays out of the call.
  if (s.outputs > 0 && (!s.blockwise || c % EVAL_BLOCK == 0)) eval_indicators(s, c);

  if (frame) write_frame(s, c, day, c == 0 || day != static_cast<uint32_t>(s.bars.day[c - 1]), e, frame, s.blockwise);
}

}  // namespace

void end_of_bar(SimState& s, size_t c, double* frame) { end_of_bar_impl(s, c, frame); }

namespace {

// The step of bar c = s.current < s.end of a run not aborted; sim_step and sim_next share it.
[[gnu::always_inline]] inline void step_bar(SimState& s, double* frame) {
  const size_t c = s.current;
  if (s.record && c > 0 && static_cast<uint32_t>(s.bars.day[c]) != s.open_day.day) {
    s.day_records.push_back(s.open_day);
    new_open_day(s, s.open_day.close_equity);
  }
  if (!s.market_queue.empty() || !s.pending.empty() || !std::isnan(s.requested_stop) ||
      !std::isnan(s.requested_target) || s.attachments_changed) {
    order_phase(s, c);
  } else if (!is_flat(s) && (!std::isnan(s.stop) || !std::isnan(s.target) || s.part_count > 0)) {
    // Neither level reached: nothing closes and the magnifier has nothing to split (it only
    // runs for bars that reach the stop), so only the records may need a row.
    bool reached;
    if (s.part_count != 0) {
      reached = true;
    } else if (s.direction > 0) {
      reached = s.stop >= s.bars.l[c] || s.target <= s.bars.h[c];
    } else {
      const double sp = s.config.spread;
      reached = s.stop <= s.bars.h[c] + sp || s.target >= s.bars.l[c] + sp;
    }
    if (reached) {
      check_exits(s, c, true, false);
      if (s.record) record_levels(s, c);
    } else if (s.record && !s.levels_clean) {
      record_levels(s, c);
    }
  }
  end_of_bar_impl(s, c, frame);
}

}  // namespace

void sim_detail::hold_bar(SimState& s, size_t c, double* frame) noexcept {
  const double C = s.bars.c[c];
  double e, best, worst;
  mark_open(s, c, C, e, best, worst);
  metrics_on_bar(s.metrics, worst, best, e, true);
  s.flat_equity = e;
  if (s.record) {
    if (s.equity.size() == s.equity.capacity()) __builtin_unreachable();
    record_bar(s, s.flat_day, true, e, worst, best, C, true);
  }
  s.current = c + 1;
  if (frame) write_repeat_frame(s, c, e, frame);
}

// The whole step of such a bar does no more than this: the order phase and the exits have
// nothing to do, the day before goes to the records, the metrics close it and open the new day,
// and the end of the bar is end_of_bar_impl's for a flat bar on a new day, with the same
// operations in the same order.
void sim_detail::flat_day_bar(SimState& s, size_t c, double* frame) noexcept {
  const uint32_t day = s.bars.day[c];
  if (s.record && day != s.open_day.day) {
    if (s.day_records.size() == s.day_records.capacity()) __builtin_unreachable();
    s.day_records.push_back(s.open_day);
    new_open_day(s, s.open_day.close_equity);
  }
  const double e = s.config.capital + s.realised;
  SimMetrics& m = s.metrics;
  if (!m.day_open || day != m.day_id) metrics_on_new_day(m, day);
  metrics_on_bar(m, e, e, e, false);
  s.flat_repeat = true;
  s.flat_day = day;
  s.flat_equity = e;
  if (s.record) {
    if (s.equity.size() == s.equity.capacity()) __builtin_unreachable();
    record_bar(s, day, false, e, e, e, 0.0);
  }
  if (s.abort_enabled) check_abort(s, c);
  s.current = c + 1;
  s.repeat_until = 0;
  s.holding = false;
  if (!s.aborted_at) open_window(s, c, day, false);
  if (frame) write_frame(s, c, day, true, e, frame, s.blockwise);
}

namespace {

[[gnu::noinline]] bool step_whole(SimState& s, double* frame) {
  step_bar(s, frame);
  return true;
}

[[gnu::noinline]] bool next_after_intents(SimState& s, const Order* intents, size_t n, double* ring,
                                          size_t frame_len, size_t ring_mask) {
  apply_intents(s, intents, n);
  if (s.current >= s.end || s.aborted_at) return false;
  step_bar(s, ring + frame_len * (s.current & ring_mask));
  return true;
}

}  // namespace

bool sim_step(SimState& s, double* frame) {
  const size_t c = s.current;
  if (repeat_bar(s, c, frame)) return true;
  if (c >= s.end || s.aborted_at) return false;
  step_bar(s, frame);
  return true;
}

bool sim_step(Sim& sim, double* frame) { return sim_step(sim.state(), frame); }

// The bar loop's step: a repeat bar without a call, everything else out of line.
bool sim_next(Sim& sim, const Order* intents, size_t n, double* ring, size_t frame_len, size_t ring_mask) {
  SimState& s = sim.state();
  if (n != 0) [[unlikely]] return next_after_intents(s, intents, n, ring, frame_len, ring_mask);
  const size_t c = s.current;
  double* frame = ring + frame_len * (c & ring_mask);
  if (repeat_bar(s, c, frame)) [[likely]] return true;
  if (c >= s.end || s.aborted_at) return false;
  return step_whole(s, frame);
}

}  // namespace qb
