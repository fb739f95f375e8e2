// Fills and exits: entries, closes, stops and targets, partial targets and the bar magnifier.
#include "engine/sim_helpers.h"
#include "engine/sim_state.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace qb {

using namespace sim_detail;

// ---------------------------------------------------------------------------------------------
// Fills and exits

bool fill_entry(SimState& s, size_t c, const PendingOrder& order, double x) {
  const SimConfig& cfg = s.config;
  const int8_t side = order.is_long ? 1 : -1;
  const double pv = cfg.point_value;
  s.levels_clean = false;
  if (s.direction != 0 && s.direction != side) close_position(s, c, x);
  if (s.direction == side && s.entries.size() >= cfg.pyramiding) {
    s.rejected.pyramiding++;
    return false;
  }
  double equity = cfg.capital + s.realised;
  if (s.direction != 0)
    equity += (s.quantity_units * x - s.cost) * static_cast<double>(s.direction) * pv;

  double units;
  if (!std::isnan(order.quantity)) {
    units = order.quantity;
  } else {
    switch (cfg.sizing) {
      case Sizing::Units:
        units = cfg.size;
        break;
      case Sizing::Cash:
        units = cfg.size / (x * pv);
        break;
      case Sizing::Pct:
        units = cfg.size / 100 * equity / (x * pv);
        break;
      case Sizing::Risk:
      default:
        if (std::isnan(order.stop_loss)) {
          s.rejected.no_stop++;
          return false;
        }
        units = cfg.size / 100 * equity / (std::fabs(x - order.stop_loss) * pv);
        break;
    }
  }
  const double qd = units * UNITS;
  if (!std::isfinite(qd) || qd > 1e17 || qd < static_cast<double>(s.step_units)) {
    s.rejected.size++;
    return false;
  }
  const int64_t q = round_to_step(static_cast<int64_t>(qd), s.step_units);
  const double t = static_cast<double>(q) / UNITS;
  // a pyramid of huge entries must not overflow the position's integer quantity
  if (s.direction == side && s.quantity > MAX_QUANTITY - q) {
    s.rejected.size++;
    return false;
  }

  if (cfg.margin * pv * x * t > equity - cfg.margin * s.quantity_units * x * pv) {
    s.rejected.margin++;
    return false;
  }
  const double k = commission_for(cfg, x, t);
  s.realised -= k;

  if (s.direction == 0) {
    s.stop = F64_NAN;
    s.target = F64_NAN;
    s.trail_distance = F64_NAN;
    clear_parts(s);
  }
  s.entries.push_back(OpenEntry{q, x, k, x, x, static_cast<uint32_t>(c), static_cast<uint32_t>(s.bars.day[c])});
  s.direction = side;
  s.quantity += q;
  s.cost += x * t;
  if (!std::isnan(order.stop_loss)) s.stop = order.stop_loss;
  if (!std::isnan(order.take_profit)) s.target = order.take_profit;
  s.quantity_units = static_cast<double>(s.quantity) / UNITS;
  s.avg_price = s.cost / s.quantity_units;
  s.first_entry_bar = static_cast<double>(s.entries.front().bar);

  SimMetrics& m = s.metrics;
  m.day_filled = true;
  if (t > 0) {
    m.day_entry_fills++;
    m.entry_fills++;
    m.entry_qty_sum += t;
    if (t > m.entry_qty_max) m.entry_qty_max = t;
  }
  if (s.quantity_units > m.max_position) m.max_position = s.quantity_units;
  if (s.record) {
    s.open_day.traded = true;
    s.open_day.max_quantity = nan_max(s.open_day.max_quantity, s.quantity_units);
    s.open_day.max_value = nan_max(s.open_day.max_value, x * s.quantity_units * pv);
  }
  const Attachments& att = order.attachments;
  if (att.trail_set) {
    s.trail_distance = att.trail_distance;
    s.trail_activation = att.trail_activation;
  }
  if (att.part_count > 0) set_partial_targets(s, att.parts.data(), att.part_count);
  return true;
}

void close_position(SimState& s, size_t c, double x) {
  s.levels_clean = false;
  const SimConfig& cfg = s.config;
  const double q_units = s.quantity_units;
  const double k = commission_for(cfg, x, q_units);
  const double d = static_cast<double>(s.direction);
  for (const OpenEntry& e : s.entries) {
    const double m = static_cast<double>(e.quantity) / UNITS;
    const double g = (x - e.price) * d * m * cfg.point_value;
    const double r = m / q_units * k;
    s.realised += g - r;
    make_trade(s, c, e, m, x, g - e.commission - r, e.commission + r);
  }
  reset_flat(s);
  s.metrics.day_filled = true;
  if (s.record) s.open_day.traded = true;
}

void close_quantity(SimState& s, size_t c, double x, int64_t a) {
  s.levels_clean = false;
  if (a >= s.quantity) {
    close_position(s, c, x);
    return;
  }
  const SimConfig& cfg = s.config;
  const double b = static_cast<double>(a) / UNITS;
  const double k = commission_for(cfg, x, b);
  const double d = static_cast<double>(s.direction);
  int64_t rest = a;
  size_t removed = 0;
  for (size_t i = 0; i < s.entries.size() && rest > 0; ++i) {
    OpenEntry& e = s.entries[i];
    const int64_t f = std::min(rest, e.quantity);
    const double t = static_cast<double>(f) / UNITS;
    const double g = (x - e.price) * d * t * cfg.point_value;
    const double r = t / b * k;
    s.realised += g - r;
    const bool partial = f < e.quantity;
    const double ec =
        partial ? static_cast<double>(f) / static_cast<double>(e.quantity) * e.commission
                : e.commission;
    make_trade(s, c, e, t, x, g - ec - r, ec + r);
    s.cost -= e.price * t;
    rest -= f;
    if (partial) {
      e.quantity -= f;
      e.commission -= ec;
    } else {
      ++removed;
    }
  }
  s.entries.erase(s.entries.begin(), s.entries.begin() + static_cast<ptrdiff_t>(removed));
  s.quantity -= a;
  s.quantity_units = static_cast<double>(s.quantity) / UNITS;
  s.avg_price = s.cost / s.quantity_units;
  s.first_entry_bar = static_cast<double>(s.entries.front().bar);
  SimMetrics& m = s.metrics;
  if (s.quantity_units > m.max_position) m.max_position = s.quantity_units;
  m.day_filled = true;
  if (s.record) {
    s.open_day.max_quantity = nan_max(s.open_day.max_quantity, s.quantity_units);
    s.open_day.max_value = nan_max(s.open_day.max_value, x * s.quantity_units * cfg.point_value);
    s.open_day.traded = true;
  }
}

void set_partial_targets(SimState& s, const PartSpec* parts, size_t n) {
  s.levels_clean = false;
  clear_parts(s);
  for (size_t i = 0; i < n && i < MAX_PARTS; ++i) {
    const int64_t q = percent_quantity(parts[i].percent, s.quantity, s.step_units);
    if (q == 0) {
      s.rejected.size++;
      continue;
    }
    s.parts[s.part_count++] = PartialTarget{parts[i].price, q};
  }
}

void snapshot_levels(SimState& s, size_t c) {
  auto& lv = s.level_snapshot.levels;
  lv[0] = s.stop;
  lv[1] = s.target;
  lv[2] = lv[3] = lv[4] = lv[5] = lv[6] = F64_NAN;
  for (size_t i = 0; i < s.part_count; ++i) lv[2 + i] = s.parts[i].price;
  s.level_snapshot.bar = static_cast<uint32_t>(c);
}

namespace {

inline bool same_bits(const std::array<double, 7>& a, const std::array<double, 7>& b) {
  auto x = [&](size_t i) { return std::bit_cast<uint64_t>(a[i]) ^ std::bit_cast<uint64_t>(b[i]); };
  return (x(0) | x(1) | x(2) | x(3) | x(4) | x(5) | x(6)) == 0;
}

}  // namespace

void record_levels(SimState& s, size_t c) {
  const uint32_t bar = static_cast<uint32_t>(c);
  if (s.level_snapshot.bar != bar) snapshot_levels(s, c);
  const double v = static_cast<double>(s.direction) * s.quantity_units;
  if (!s.position_changes.empty() && s.position_changes.back().bar == bar) {
    s.position_changes.back().position = v;
  } else if (s.position_changes.empty() ? v != 0 : v != s.position_changes.back().position) {
    s.position_changes.push_back(PositionChange{bar, v});
  }
  static constexpr std::array<double, 7> NO_LEVELS = {F64_NAN, F64_NAN, F64_NAN, F64_NAN, F64_NAN, F64_NAN, F64_NAN};
  const auto& now = s.level_snapshot.levels;
  if (!s.level_changes.empty() && s.level_changes.back().bar == bar) {
    s.level_changes.back().levels = now;
  } else {
    const auto& prev = s.level_changes.empty() ? NO_LEVELS : s.level_changes.back().levels;
    if (!same_bits(prev, now)) s.level_changes.push_back(LevelRow{now, bar});
  }
  // The snapshot may predate an exit of this bar; compare what holds now with what was recorded,
  // so that later bars can skip this call while nothing changes.
  std::array<double, 7> cur;
  cur[0] = s.stop;
  cur[1] = s.target;
  cur[2] = cur[3] = cur[4] = cur[5] = cur[6] = F64_NAN;
  for (size_t i = 0; i < s.part_count; ++i) cur[2 + i] = s.parts[i].price;
  const auto& last = s.level_changes.empty() ? NO_LEVELS : s.level_changes.back().levels;
  const bool pos_same =
      s.position_changes.empty() ? !(v != 0) : !(v != s.position_changes.back().position);
  s.levels_clean = pos_same && same_bits(last, cur);
}

namespace {

inline int64_t total_key(double x) {
  const int64_t b = std::bit_cast<int64_t>(x);
  return b ^ static_cast<int64_t>(static_cast<uint64_t>(b >> 63) >> 1);
}

bool target_touched(const SimState& s, double h, double l) {
  const double sp = s.config.spread;
  if (s.direction > 0) {
    if (h >= s.target) return true;
    for (size_t i = 0; i < s.part_count; ++i)
      if (h >= s.parts[i].price) return true;
  } else {
    if (s.target >= l + sp) return true;
    for (size_t i = 0; i < s.part_count; ++i)
      if (s.parts[i].price >= l + sp) return true;
  }
  return false;
}

}  // namespace

void hit_partial_targets(SimState& s, size_t c, double o, double h, double l, bool gaps) {
  s.levels_clean = false;
  struct Level {
    double price;
    int64_t key;
    size_t slot;
  };
  std::array<Level, MAX_PARTS + 1> lv;
  size_t n = 0;
  const bool is_long = s.direction > 0;
  for (size_t i = 0; i < s.part_count; ++i) {
    const double p = s.parts[i].price;
    lv[n++] = Level{p, is_long ? total_key(p) : ~total_key(p), i};
  }
  if (!std::isnan(s.target)) {
    lv[n++] = Level{s.target, is_long ? total_key(s.target) : ~total_key(s.target), 5};
  }
  for (size_t i = 1; i < n; ++i) {  // stable insertion sort, nearest first
    const Level v = lv[i];
    size_t j = i;
    while (j > 0 && v.key < lv[j - 1].key) {
      lv[j] = lv[j - 1];
      --j;
    }
    lv[j] = v;
  }
  const std::array<PartialTarget, MAX_PARTS> parts = s.parts;
  const size_t count = s.part_count;
  std::array<bool, MAX_PARTS> done{};
  const double sp = s.config.spread;
  for (size_t i = 0; i < n; ++i) {
    const double p = lv[i].price;
    // a missing high or low reaches no level
    if (is_long ? !(p <= h) : !(p >= l + sp)) break;
    const double fill = gaps ? (is_long ? nan_max(p, o) : nan_min(p, o + sp)) : p;
    if (lv[i].slot == 5) {
      close_position(s, c, fill);
      break;
    }
    done[lv[i].slot] = true;
    close_quantity(s, c, fill, parts[lv[i].slot].quantity);
    if (is_flat(s)) break;
  }
  if (is_flat(s)) {
    s.part_count = 0;
    return;
  }
  size_t w = 0;
  for (size_t i = 0; i < count; ++i)
    if (!done[i]) s.parts[w++] = parts[i];
  s.part_count = w;
}

namespace {

// One price path step of the magnifier: stop first, then the targets.
void magnify_step(SimState& s, size_t c, double o, double h, double l) {
  const double p = s.slippage;
  const double sp = s.config.spread;
  double price;
  bool touched;
  if (s.direction > 0) {
    if (l <= s.stop) {
      close_position(s, c, nan_min(s.stop, o) - p);
      return;
    }
    touched = h >= s.target;
    price = nan_max(s.target, o);
  } else {
    if (s.stop <= h + sp) {
      close_position(s, c, nan_max(s.stop, o + sp) + p);
      return;
    }
    touched = s.target >= l + sp;
    price = nan_min(s.target, o + sp);
  }
  if (s.part_count == 0) {
    if (touched) close_position(s, c, price);
  } else {
    hit_partial_targets(s, c, o, h, l, true);
  }
}

}  // namespace

void magnify_bar(SimState& s, size_t c) {
  const BaseBarsView& b = *s.magnifier;
  const uint32_t from = b.first[c], to = b.first[c + 1];
  if (to > from) {
    s.magnified_bars++;
    for (uint32_t i = from; i < to && !is_flat(s); ++i) magnify_step(s, c, b.open[i], b.high[i], b.low[i]);
  } else {
    magnify_step(s, c, s.bars.o[c], s.bars.h[c], s.bars.l[c]);
  }
}

void check_exits(SimState& s, size_t c, bool gaps, bool stop_only) {
  if (is_flat(s)) return;
  if (s.record && s.level_snapshot.bar != static_cast<uint32_t>(c)) snapshot_levels(s, c);
  const double O = s.bars.o[c], H = s.bars.h[c], L = s.bars.l[c];
  const double sp = s.config.spread, p = s.slippage;
  const bool is_long = s.direction > 0;
  // base bars cover the chart bars they were mapped for; bars appended later have none
  if (!stop_only && gaps && s.magnifier && c + 1 < s.magnifier->first_n) {
    const bool inside = is_long ? (L <= s.stop && s.stop < O) : (O + sp < s.stop && s.stop <= H + sp);
    if (inside && target_touched(s, H, L)) {
      magnify_bar(s, c);
      return;
    }
  }
  if (is_long) {
    if (s.stop >= L) {
      close_position(s, c, (gaps ? nan_min(s.stop, O) : s.stop) - p);
      return;
    }
    if (stop_only) return;
    if (s.part_count == 0) {
      if (s.target <= H) close_position(s, c, gaps ? nan_max(s.target, O) : s.target);
    } else {
      hit_partial_targets(s, c, O, H, L, gaps);
    }
  } else {
    if (s.stop <= H + sp) {
      close_position(s, c, (gaps ? nan_max(s.stop, O + sp) : s.stop) + p);
      return;
    }
    if (stop_only) return;
    if (s.part_count == 0) {
      if (s.target >= L + sp) close_position(s, c, gaps ? nan_min(s.target, O + sp) : s.target);
    } else {
      hit_partial_targets(s, c, O, H, L, gaps);
    }
  }
}

void order_phase(SimState& s, size_t c) {
  s.levels_clean = false;
  const SimConfig& cfg = s.config;
  const int64_t tc = s.bars.t[c];
  const uint32_t dc = s.bars.day[c];
  if (!s.pending.empty()) {
    size_t w = 0;
    for (size_t i = 0; i < s.pending.size(); ++i) {
      const PendingOrder& po = s.pending[i];
      const bool expired = (po.time_in_force == TIF_GTD && po.until < tc) ||
                           (po.time_in_force == TIF_DAY && po.day != dc);
      if (!expired) {
        if (w != i) s.pending[w] = po;
        ++w;
      }
    }
    s.pending.resize(w);
  }

  const double O = s.bars.o[c], H = s.bars.h[c], L = s.bars.l[c];
  const double sp = cfg.spread, p = s.slippage;
  if (!s.market_queue.empty()) {
    const double buy = O + sp + p;
    const double sell = O - p;
    // a missing open gives no price: filling there would turn the money into NaN for good
    const bool priced = std::isfinite(buy) && std::isfinite(sell);
    for (const PendingOrder& po : s.market_queue) {
      if (!po.exit) {
        if (!priced) {
          s.rejected.invalid++;
          continue;
        }
        fill_entry(s, c, po, po.is_long ? buy : sell);
        continue;
      }
      if (is_flat(s) || (po.exit_side != 0 && po.exit_side != s.direction)) continue;
      if (!priced) {
        s.rejected.invalid++;
        continue;
      }
      const double x = s.direction > 0 ? sell : buy;
      if (std::isnan(po.price) || po.price >= 100) {
        close_position(s, c, x);
        continue;
      }
      const int64_t q = percent_quantity(po.price, s.quantity, s.step_units);
      if (q == 0) {
        s.rejected.size++;
      } else {
        close_quantity(s, c, x, q);
      }
    }
    s.market_queue.clear();
  }

  if (!is_flat(s)) {
    if (!std::isnan(s.requested_stop)) s.stop = s.requested_stop;
    if (!std::isnan(s.requested_target)) s.target = s.requested_target;
    if (s.attachments_changed) {
      const Attachments& a = s.pending_attachments;
      if (a.trail_set) {
        s.trail_distance = a.trail_distance;
        s.trail_activation = a.trail_activation;
      }
      if (s.parts_replaced) set_partial_targets(s, a.parts.data(), a.part_count);
    }
  }
  s.requested_stop = F64_NAN;
  s.requested_target = F64_NAN;
  s.pending_attachments = Attachments{};
  s.attachments_changed = false;
  s.parts_replaced = false;
  if (!is_flat(s)) check_exits(s, c, true, false);

  if (!s.pending.empty()) {
    size_t w = 0;
    const size_t n = s.pending.size();
    for (size_t i = 0; i < n; ++i) {
      const PendingOrder po = s.pending[i];
      bool triggered;
      double x;
      if (po.is_long) {
        if (po.order_type == O_LIMIT) {
          triggered = po.price >= L + sp;
          x = nan_min(po.price, O + sp);
        } else {
          triggered = po.price <= H + sp;
          x = nan_max(po.price, O + sp) + p;
        }
      } else {
        if (po.order_type == O_LIMIT) {
          triggered = po.price <= H;
          x = nan_max(po.price, O);
        } else {
          triggered = po.price >= L;
          x = nan_min(po.price, O) - p;
        }
      }
      if (triggered) {
        if (fill_entry(s, c, po, x)) check_exits(s, c, false, true);
        continue;
      }
      if (po.time_in_force == TIF_FOK) continue;
      s.pending[w++] = po;
    }
    s.pending.resize(w);
  }
  if (s.record) record_levels(s, c);
}

}  // namespace qb
