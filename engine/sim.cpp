#include "engine/sim.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace qb {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kUnits = 100000000.0;
constexpr int64_t kMaxQuantity = int64_t{1} << 62;

// min / max where a NaN operand yields the other operand
inline double nmin(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b < a ? b : a;
}
inline double nmax(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? b : a;
}

// acc = nmin(acc, x) / nmax(acc, x) in place, with two compares
inline void lower_to(double& acc, double x) {
  if (x < acc || acc != acc) acc = x;
}
inline void raise_to(double& acc, double x) {
  if (x > acc || acc != acc) acc = x;
}

// Asks for huge pages behind a large reserved buffer: a long run writes its records once, front
// to back, and with 4 KiB pages the page faults cost about as much as the bar step itself.
void advise_huge(const void* p, size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const uintptr_t b = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t e = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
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

inline bool is_flat(const Sim& s) { return s.direction == 0; }

inline void clear_parts(Sim& s) { s.part_count = 0; }

void reset_flat(Sim& s) {
  s.levels_clean = false;
  s.entries.clear();
  s.direction = 0;
  s.quantity = 0;
  s.cost = 0;
  s.quantity_units = 0;
  s.avg_price = kNaN;
  s.first_entry_bar = kNaN;
  s.stop = kNaN;
  s.target = kNaN;
  s.trail_distance = kNaN;
  clear_parts(s);
}

void make_trade(Sim& s, size_t c, const OpenEntry& e, double units, double x, double pnl,
                double commission) {
  const SimConfig& cfg = s.config;
  const double d = static_cast<double>(s.direction);
  double w, v;
  if (s.direction > 0) {
    w = nmin(e.worst, x);
    v = nmax(e.best, x);
  } else {
    w = nmax(e.worst, x);
    v = nmin(e.best, x);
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

void new_open_day(Sim& s, double equity) {
  s.open_day = DayRecord{};
  s.open_day.start_equity = s.open_day.low_equity = s.open_day.high_equity =
      s.open_day.close_equity = equity;
}

}  // namespace

SimColumns sim_columns(const Bars& bars, std::span<const uint32_t> day) {
  SimColumns c;
  c.t = bars.t.data();
  c.o = bars.o.data();
  c.h = bars.h.data();
  c.l = bars.l.data();
  c.c = bars.c.data();
  c.v = bars.v.data();
  c.n = bars.size();
  c.day = day.data();
  c.day_n = day.size();
  return c;
}

SimColumns sim_columns(const Bars& bars, std::span<const int32_t> day) {
  // day ids are never negative; both spellings of the column share one representation
  return sim_columns(bars, std::span<const uint32_t>(reinterpret_cast<const uint32_t*>(day.data()),
                                                     day.size()));
}

Result<Sim> new_sim(const SimColumns& cols, std::span<const IndicatorReq> reqs, const SimConfig& cfg,
                    bool record) {
  if (auto st = validate_sim_config(cfg); !st.ok()) return std::move(st).take_error();
  if (cols.day_n != cols.n) return err("Tag-IDs passen nicht zu den Bars");
  if (cols.n == 0) return err("keine Bars");
  auto plan = plan_indicators(reqs);
  if (!plan.ok()) return std::move(plan).take_error();

  Sim s;
  s.plan = std::move(plan).value();
  s.outputs = s.plan.n_slots;
  s.block.assign(s.outputs * kBlockBars, 0.0);
  s.config = cfg;
  s.slippage = cfg.slippage_ticks * cfg.tick;
  const double steps = std::round(cfg.qty_step * kUnits);
  int64_t step;
  if (std::isnan(steps)) {
    step = 0;
  } else if (steps >= 9223372036854775808.0) {
    step = std::numeric_limits<int64_t>::max();
  } else if (steps <= -9223372036854775808.0) {
    step = std::numeric_limits<int64_t>::min();
  } else {
    step = static_cast<int64_t>(steps);
  }
  s.step_units = std::max<int64_t>(step, 1);

  s.bars = cols;
  s.end = cols.n;
  s.current = 0;
  s.blockwise = true;

  s.entries.reserve(std::min<uint32_t>(cfg.pyramiding, 1024));
  s.market_queue.reserve(16);
  s.pending.reserve(MAX_PENDING);
  s.record = record;
  if (record) {
    // Room up front so the bar step rarely grows a list; untouched room costs no memory.
    s.equity.reserve(cols.n);
    s.trades.reserve(cols.n / 16 + 16);
    s.position_changes.reserve(cols.n / 8 + 16);
    s.level_changes.reserve(cols.n / 8 + 16);
    s.day_records.reserve(cols.n / 24 + 16);
    advise_huge(s.equity.data(), s.equity.capacity() * sizeof(double));
    advise_huge(s.trades.data(), s.trades.capacity() * sizeof(Trade));
    advise_huge(s.position_changes.data(), s.position_changes.capacity() * sizeof(PositionChange));
    advise_huge(s.level_changes.data(), s.level_changes.capacity() * sizeof(LevelRow));
  }

  const uint32_t last_day = cols.day[cols.n - 1];
  s.metrics = new_sim_metrics(cfg.capital, cfg.profit_day_pct, cfg.best_trades_left_out,
                              cfg.mc_percentile, cfg.mc_runs, last_day - cfg.trailing_days);

  s.level_snapshot.levels.fill(kNaN);
  s.level_snapshot.bar = kNoBar;
  new_open_day(s, cfg.capital);

  s.segments.fill(kNaN);
  s.next_segment = 0;
  s.next_boundary = static_cast<int64_t>(cols.n / 12);
  s.segment_start_equity = cfg.capital;

  s.abort_enabled = std::isfinite(cfg.max_dd_pct) || std::isfinite(cfg.max_daily_loss_pct) ||
                    std::isfinite(cfg.max_trade_loss_pct) || cfg.max_losing_streak != 4294967295u;
  s.last_close_equity = cfg.capital;
  return s;
}

Result<Sim> new_sim(const Bars& bars, std::span<const int32_t> day,
                    std::span<const IndicatorReq> reqs, const SimConfig& cfg, bool record) {
  return new_sim(sim_columns(bars, day), reqs, cfg, record);
}

Result<Sim> new_sim(const Bars& bars, std::span<const uint32_t> day, const SimConfig& cfg,
                    bool record) {
  return new_sim(sim_columns(bars, day), {}, cfg, record);
}

Status attach_base_bars(Sim& s, const BaseBarsView& b) {
  bool fits = b.first_n == s.bars.n + 1 && b.first != nullptr;
  for (size_t i = 1; fits && i < b.first_n; ++i) fits = b.first[i] >= b.first[i - 1];
  if (fits) fits = b.first[b.first_n - 1] <= b.n;
  if (!fits) return err("Basis-Bars passen nicht zu den Chart-Bars");
  s.magnifier = b;
  return ok_status();
}

Status attach_base_bars(Sim& s, const BaseBars& b) {
  if (b.high.size() != b.open.size() || b.low.size() != b.open.size())
    return err("Basis-Bars passen nicht zu den Chart-Bars");
  return attach_base_bars(s, BaseBarsView{b.open.data(), b.high.data(), b.low.data(), b.open.size(),
                                          b.first.data(), b.first.size()});
}

Status rebind_sim_columns(Sim& s, const SimColumns& cols) {
  if (cols.day_n != cols.n || cols.n < s.end)
    return err("Bar-Spalten passen nicht zur laufenden Simulation");
  if (s.blockwise && s.outputs > 0 && s.current < s.end)
    return err("Blockweise vorausgerechnete Indikatoren sind noch offen");
  s.bars = cols;
  s.end = cols.n;
  s.blockwise = false;
  return ok_status();
}

// ---------------------------------------------------------------------------------------------
// Order intake

void apply_intents(Sim& s, const Order* in, size_t n) {
  const SimConfig& cfg = s.config;
  if (cfg.trade_from != 0 && (s.current >= s.bars.n || s.bars.t[s.current] < cfg.trade_from))
    return;
  const uint32_t d = s.bars.day[s.current == 0 ? 0 : s.current - 1];

  for (size_t i = 0; i < n; ++i) {
    const Order& o = in[i];
    if (o.action == A_CANCEL) {
      s.pending.clear();
    } else if (o.action == A_SET_STOP) {
      s.requested_stop = o.price;
    } else if (o.action == A_SET_TARGET) {
      s.requested_target = o.price;
    }
  }

  enum class Marker { None, Market, Waiting, Refused };
  Marker marker = Marker::None;
  for (size_t i = 0; i < n; ++i) {
    const Order& o = in[i];
    const uint32_t a = o.action;
    if (a != A_CANCEL && a != A_SET_STOP && a != A_SET_TARGET && a != A_TRAIL) s.intents_counted++;
    if (a == 0 || a > A_TP_PART) {
      s.rejected_invalid++;
      marker = Marker::None;
      continue;
    }
    if (a == A_CANCEL || a == A_SET_STOP || a == A_SET_TARGET) {
      marker = Marker::None;
      continue;
    }
    if (a == A_CLOSE_LONG || a == A_CLOSE_SHORT || a == A_FLAT) {
      marker = Marker::None;
      if (o.price <= 0) {
        s.rejected_invalid++;
        continue;
      }
      PendingOrder p;
      p.exit = true;
      p.exit_side = a == A_CLOSE_LONG ? 1 : (a == A_CLOSE_SHORT ? -1 : 0);
      p.price = o.price;
      p.stop_loss = o.sl;
      p.take_profit = o.tp;
      p.until = o.until;
      p.order_type = o.otype;
      p.time_in_force = o.tif;
      p.quantity = kNaN;
      p.day = d;
      p.is_long = true;
      s.market_queue.push_back(p);
      continue;
    }
    if (a == A_LONG || a == A_SHORT) {
      const bool is_long = a == A_LONG;
      const bool allowed = cfg.direction == Direction::Both ||
                           (is_long && cfg.direction == Direction::Long) ||
                           (!is_long && cfg.direction == Direction::Short);
      if (!allowed) {
        s.rejected_direction++;
        marker = Marker::Refused;
        if (o.otype == O_MARKET) {
          PendingOrder p;
          p.exit = true;
          p.exit_side = is_long ? -1 : 1;
          p.price = kNaN;
          p.quantity = kNaN;
          p.day = d;
          p.is_long = true;
          s.market_queue.push_back(p);
        }
        continue;
      }
      PendingOrder p;
      p.price = o.price;
      p.stop_loss = o.sl;
      p.take_profit = o.tp;
      p.until = o.until;
      p.time_in_force = o.tif;
      p.quantity = kNaN;
      p.day = d;
      p.is_long = is_long;
      if (o.otype == O_MARKET) {
        p.order_type = O_MARKET;
        s.market_queue.push_back(p);
        marker = Marker::Market;
        continue;
      }
      if ((o.otype != O_LIMIT && o.otype != O_STOP) || !std::isfinite(o.price)) {
        s.rejected_invalid++;
        marker = Marker::Refused;
        continue;
      }
      if (s.pending.size() >= MAX_PENDING) {
        s.rejected_full++;
        marker = Marker::Refused;
        continue;
      }
      p.order_type = o.otype;
      s.pending.push_back(p);
      marker = Marker::Waiting;
      continue;
    }
    // A_TRAIL or A_TP_PART
    bool valid;
    if (a == A_TRAIL) {
      valid = std::isnan(o.price) || (std::isfinite(o.price) && o.price > 0);
    } else {
      valid = std::isfinite(o.price) && std::isfinite(o.sl) && o.sl > 0;
    }
    if (!valid) {
      s.rejected_invalid++;
      continue;
    }
    if (marker == Marker::Refused) continue;
    Attachments* att;
    if (marker == Marker::Market) {
      att = &s.market_queue.back().attachments;
    } else if (marker == Marker::Waiting) {
      att = &s.pending.back().attachments;
    } else {
      s.attachments_changed = true;
      att = &s.pending_attachments;
      if (a == A_TP_PART && !s.parts_replaced) {
        att->part_count = 0;
        s.parts_replaced = true;
      }
    }
    if (a == A_TRAIL) {
      att->trail_set = true;
      att->trail_distance = o.price;
      att->trail_activation = o.sl;
    } else if (att->part_count >= MAX_PARTS) {
      s.rejected_full++;
    } else {
      att->parts[att->part_count++] = PartSpec{o.price, o.sl};
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Fills and exits

bool fill_entry(Sim& s, size_t c, const PendingOrder& order, double x) {
  const SimConfig& cfg = s.config;
  const int8_t side = order.is_long ? 1 : -1;
  const double pv = cfg.point_value;
  s.levels_clean = false;
  if (s.direction != 0 && s.direction != side) close_position(s, c, x);
  if (s.direction == side && s.entries.size() >= cfg.pyramiding) {
    s.rejected_pyramiding++;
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
          s.rejected_no_stop++;
          return false;
        }
        units = cfg.size / 100 * equity / (std::fabs(x - order.stop_loss) * pv);
        break;
    }
  }
  const double qd = units * kUnits;
  if (!std::isfinite(qd) || qd > 1e17 || qd < static_cast<double>(s.step_units)) {
    s.rejected_size++;
    return false;
  }
  const int64_t q = round_to_step(static_cast<int64_t>(qd), s.step_units);
  const double t = static_cast<double>(q) / kUnits;
  // a pyramid of huge entries must not overflow the position's integer quantity
  if (s.direction == side && s.quantity > kMaxQuantity - q) {
    s.rejected_size++;
    return false;
  }

  if (cfg.margin * pv * x * t > equity - cfg.margin * s.quantity_units * x * pv) {
    s.rejected_margin++;
    return false;
  }
  const double k = commission_for(cfg, x, t);
  s.realised -= k;

  if (s.direction == 0) {
    s.stop = kNaN;
    s.target = kNaN;
    s.trail_distance = kNaN;
    clear_parts(s);
  }
  s.entries.push_back(OpenEntry{q, x, k, x, x, static_cast<uint32_t>(c), s.bars.day[c]});
  s.direction = side;
  s.quantity += q;
  s.cost += x * t;
  if (!std::isnan(order.stop_loss)) s.stop = order.stop_loss;
  if (!std::isnan(order.take_profit)) s.target = order.take_profit;
  s.quantity_units = static_cast<double>(s.quantity) / kUnits;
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
    s.open_day.max_quantity = nmax(s.open_day.max_quantity, s.quantity_units);
    s.open_day.max_value = nmax(s.open_day.max_value, x * s.quantity_units * pv);
  }
  const Attachments& att = order.attachments;
  if (att.trail_set) {
    s.trail_distance = att.trail_distance;
    s.trail_activation = att.trail_activation;
  }
  if (att.part_count > 0) set_partial_targets(s, att.parts.data(), att.part_count);
  return true;
}

void close_position(Sim& s, size_t c, double x) {
  s.levels_clean = false;
  const SimConfig& cfg = s.config;
  const double q_units = s.quantity_units;
  const double k = commission_for(cfg, x, q_units);
  const double d = static_cast<double>(s.direction);
  for (const OpenEntry& e : s.entries) {
    const double m = static_cast<double>(e.quantity) / kUnits;
    const double g = (x - e.price) * d * m * cfg.point_value;
    const double r = m / q_units * k;
    s.realised += g - r;
    make_trade(s, c, e, m, x, g - e.commission - r, e.commission + r);
  }
  reset_flat(s);
  s.metrics.day_filled = true;
  if (s.record) s.open_day.traded = true;
}

void close_quantity(Sim& s, size_t c, double x, int64_t a) {
  s.levels_clean = false;
  if (a >= s.quantity) {
    close_position(s, c, x);
    return;
  }
  const SimConfig& cfg = s.config;
  const double b = static_cast<double>(a) / kUnits;
  const double k = commission_for(cfg, x, b);
  const double d = static_cast<double>(s.direction);
  int64_t rest = a;
  size_t removed = 0;
  for (size_t i = 0; i < s.entries.size() && rest > 0; ++i) {
    OpenEntry& e = s.entries[i];
    const int64_t f = std::min(rest, e.quantity);
    const double t = static_cast<double>(f) / kUnits;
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
  s.quantity_units = static_cast<double>(s.quantity) / kUnits;
  s.avg_price = s.cost / s.quantity_units;
  s.first_entry_bar = static_cast<double>(s.entries.front().bar);
  SimMetrics& m = s.metrics;
  if (s.quantity_units > m.max_position) m.max_position = s.quantity_units;
  m.day_filled = true;
  if (s.record) {
    s.open_day.max_quantity = nmax(s.open_day.max_quantity, s.quantity_units);
    s.open_day.max_value = nmax(s.open_day.max_value, x * s.quantity_units * cfg.point_value);
    s.open_day.traded = true;
  }
}

void set_partial_targets(Sim& s, const PartSpec* parts, size_t n) {
  s.levels_clean = false;
  clear_parts(s);
  for (size_t i = 0; i < n && i < MAX_PARTS; ++i) {
    const int64_t q = percent_quantity(parts[i].percent, s.quantity, s.step_units);
    if (q == 0) {
      s.rejected_size++;
      continue;
    }
    s.parts[s.part_count++] = PartialTarget{parts[i].price, q};
  }
}

void snapshot_levels(Sim& s, size_t c) {
  auto& lv = s.level_snapshot.levels;
  lv[0] = s.stop;
  lv[1] = s.target;
  lv[2] = lv[3] = lv[4] = lv[5] = lv[6] = kNaN;
  for (size_t i = 0; i < s.part_count; ++i) lv[2 + i] = s.parts[i].price;
  s.level_snapshot.bar = static_cast<uint32_t>(c);
}

namespace {

inline bool same_bits(const std::array<double, 7>& a, const std::array<double, 7>& b) {
  auto x = [&](size_t i) { return std::bit_cast<uint64_t>(a[i]) ^ std::bit_cast<uint64_t>(b[i]); };
  return (x(0) | x(1) | x(2) | x(3) | x(4) | x(5) | x(6)) == 0;
}

}  // namespace

void record_levels(Sim& s, size_t c) {
  const uint32_t bar = static_cast<uint32_t>(c);
  if (s.level_snapshot.bar != bar) snapshot_levels(s, c);
  const double v = static_cast<double>(s.direction) * s.quantity_units;
  if (!s.position_changes.empty() && s.position_changes.back().bar == bar) {
    s.position_changes.back().position = v;
  } else if (s.position_changes.empty() ? v != 0 : v != s.position_changes.back().position) {
    s.position_changes.push_back(PositionChange{bar, v});
  }
  static constexpr std::array<double, 7> kNone = {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};
  const auto& now = s.level_snapshot.levels;
  if (!s.level_changes.empty() && s.level_changes.back().bar == bar) {
    s.level_changes.back().levels = now;
  } else {
    const auto& prev = s.level_changes.empty() ? kNone : s.level_changes.back().levels;
    if (!same_bits(prev, now)) s.level_changes.push_back(LevelRow{now, bar});
  }
  // The snapshot may predate an exit of this bar; compare what holds now with what was recorded,
  // so that later bars can skip this call while nothing changes.
  std::array<double, 7> cur;
  cur[0] = s.stop;
  cur[1] = s.target;
  cur[2] = cur[3] = cur[4] = cur[5] = cur[6] = kNaN;
  for (size_t i = 0; i < s.part_count; ++i) cur[2 + i] = s.parts[i].price;
  const auto& last = s.level_changes.empty() ? kNone : s.level_changes.back().levels;
  const bool pos_same =
      s.position_changes.empty() ? !(v != 0) : !(v != s.position_changes.back().position);
  s.levels_clean = pos_same && same_bits(last, cur);
}

namespace {

inline int64_t total_key(double x) {
  const int64_t b = std::bit_cast<int64_t>(x);
  return b ^ static_cast<int64_t>(static_cast<uint64_t>(b >> 63) >> 1);
}

bool target_touched(const Sim& s, double h, double l) {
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

void hit_partial_targets(Sim& s, size_t c, double o, double h, double l, bool gaps) {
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
    const double fill = gaps ? (is_long ? nmax(p, o) : nmin(p, o + sp)) : p;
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
void magnify_step(Sim& s, size_t c, double o, double h, double l) {
  const double p = s.slippage;
  const double sp = s.config.spread;
  double price;
  bool touched;
  if (s.direction > 0) {
    if (l <= s.stop) {
      close_position(s, c, nmin(s.stop, o) - p);
      return;
    }
    touched = h >= s.target;
    price = nmax(s.target, o);
  } else {
    if (s.stop <= h + sp) {
      close_position(s, c, nmax(s.stop, o + sp) + p);
      return;
    }
    touched = s.target >= l + sp;
    price = nmin(s.target, o + sp);
  }
  if (s.part_count == 0) {
    if (touched) close_position(s, c, price);
  } else {
    hit_partial_targets(s, c, o, h, l, true);
  }
}

}  // namespace

void magnify_bar(Sim& s, size_t c) {
  const BaseBarsView& b = *s.magnifier;
  const uint32_t from = b.first[c], to = b.first[c + 1];
  if (to > from) {
    s.magnified_bars++;
    for (uint32_t i = from; i < to && !is_flat(s); ++i) magnify_step(s, c, b.open[i], b.high[i], b.low[i]);
  } else {
    magnify_step(s, c, s.bars.o[c], s.bars.h[c], s.bars.l[c]);
  }
}

void check_exits(Sim& s, size_t c, bool gaps, bool stop_only) {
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
      close_position(s, c, (gaps ? nmin(s.stop, O) : s.stop) - p);
      return;
    }
    if (stop_only) return;
    if (s.part_count == 0) {
      if (s.target <= H) close_position(s, c, gaps ? nmax(s.target, O) : s.target);
    } else {
      hit_partial_targets(s, c, O, H, L, gaps);
    }
  } else {
    if (s.stop <= H + sp) {
      close_position(s, c, (gaps ? nmax(s.stop, O + sp) : s.stop) + p);
      return;
    }
    if (stop_only) return;
    if (s.part_count == 0) {
      if (s.target >= L + sp) close_position(s, c, gaps ? nmin(s.target, O + sp) : s.target);
    } else {
      hit_partial_targets(s, c, O, H, L, gaps);
    }
  }
}

void order_phase(Sim& s, size_t c) {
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
          s.rejected_invalid++;
          continue;
        }
        fill_entry(s, c, po, po.is_long ? buy : sell);
        continue;
      }
      if (is_flat(s) || (po.exit_side != 0 && po.exit_side != s.direction)) continue;
      if (!priced) {
        s.rejected_invalid++;
        continue;
      }
      const double x = s.direction > 0 ? sell : buy;
      if (std::isnan(po.price) || po.price >= 100) {
        close_position(s, c, x);
        continue;
      }
      const int64_t q = percent_quantity(po.price, s.quantity, s.step_units);
      if (q == 0) {
        s.rejected_size++;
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
  s.requested_stop = kNaN;
  s.requested_target = kNaN;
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
          x = nmin(po.price, O + sp);
        } else {
          triggered = po.price <= H + sp;
          x = nmax(po.price, O + sp) + p;
        }
      } else {
        if (po.order_type == O_LIMIT) {
          triggered = po.price <= H;
          x = nmax(po.price, O);
        } else {
          triggered = po.price >= L;
          x = nmin(po.price, O) - p;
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

// ---------------------------------------------------------------------------------------------
// End of the bar

void check_abort(Sim& s, size_t c) {
  const SimConfig& cfg = s.config;
  const SimMetrics& m = s.metrics;
  bool abort = m.max_drawdown_pct > cfg.max_dd_pct;
  if (!abort) {
    const double day_loss = nmax(m.max_day_loss, m.day_start_equity - m.day_low_equity);
    abort = day_loss / cfg.capital * 100 > cfg.max_daily_loss_pct;
  }
  if (!abort) {
    double loss = m.max_trade_loss;
    const double d = static_cast<double>(s.direction);
    for (const OpenEntry& e : s.entries) {
      const double l = static_cast<double>(e.quantity) / kUnits * (e.worst - e.price) * d *
                       (-cfg.point_value);
      if (l > 0) loss = nmax(loss, l);
    }
    abort = loss / cfg.capital * 100 > cfg.max_trade_loss_pct;
  }
  if (!abort) {
    const uint32_t run = m.streak < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(m.streak)) : 0;
    abort = run > cfg.max_losing_streak;
  }
  if (abort) s.aborted_at = c;
}

void track_segments(Sim& s, size_t c, double e) {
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

// The row of values the strategy reads for bar c. All loads first: the frame may be guest memory
// and the compiler cannot tell it apart from the simulation's own doubles.
[[gnu::always_inline]] inline void write_frame(const Sim& s, size_t c, double e,
                                               double* __restrict frame) {
  const SimColumns& b = s.bars;
  const uint32_t day = b.day[c];
  const double flags = (c == 0 || day != b.day[c - 1]) ? FLAG_NEW_DAY : 0.0;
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
    if (s.blockwise) {
      const double* src = s.block.data() + (c % kBlockBars);
      for (size_t k = 0; k < s.outputs; ++k) frame[F_IND + k] = src[k * kBlockBars];
    } else {
      for (size_t k = 0; k < s.outputs; ++k) frame[F_IND + k] = s.block[k];
    }
  }
}

}  // namespace

namespace {

// Blockwise: 1024 bars ahead whenever c starts a block; otherwise bar c alone.
void eval_indicators(Sim& s, size_t c) {
  const SimColumns& b = s.bars;
  const BarView view{b.t, b.o, b.h, b.l, b.c, b.v, reinterpret_cast<const int32_t*>(b.day), b.n};
  if (s.blockwise) {
    if (c % kBlockBars == 0)
      eval_indicator_block(s.plan, view, c, std::min(s.end - c, kBlockBars), s.block.data(),
                           s.block.size(), kBlockBars);
  } else {
    eval_indicator_block(s.plan, view, c, 1, s.block.data(), s.outputs, 1);
  }
}

}  // namespace

namespace {

void record_bar(Sim& s, uint32_t day, bool open, double e, double worst, double best, double C) {
  s.equity.push_back(e);
  DayRecord& od = s.open_day;
  od.day = day;
  od.in_position = open;
  od.close_equity = e;
  lower_to(od.low_equity, worst);
  raise_to(od.high_equity, best);
  if (open) {
    raise_to(od.max_quantity, s.quantity_units);
    raise_to(od.max_value, s.quantity_units * C * s.config.point_value);
  }
}

[[gnu::always_inline]] inline void end_of_bar_impl(Sim& s, size_t c, double* frame) {
  const SimConfig& cfg = s.config;
  const double C = s.bars.c[c];
  double e, best, worst;
  const bool open = !is_flat(s);
  if (!open) {
    e = best = worst = cfg.capital + s.realised;
  } else {
    const double H = s.bars.h[c], L = s.bars.l[c];
    const double sp = cfg.spread, pv = cfg.point_value;
    const double d = static_cast<double>(s.direction);
    const double q = s.quantity_units;
    const double base = cfg.capital + s.realised;
    if (s.direction > 0) {
      e = base + (C * q - s.cost) * d * pv;
      for (OpenEntry& en : s.entries) {
        lower_to(en.worst, L);
        raise_to(en.best, H);
      }
      best = base + (H * q - s.cost) * d * pv;
      worst = base + (L * q - s.cost) * d * pv;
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
    if (!std::isnan(s.trail_distance)) {
      double b = s.entries.front().best;
      for (const OpenEntry& en : s.entries) b = s.direction > 0 ? nmax(b, en.best) : nmin(b, en.best);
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
  s.last_close_equity = e;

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

  if (s.outputs > 0) eval_indicators(s, c);

  if (frame) write_frame(s, c, e, frame);
}

}  // namespace

void end_of_bar(Sim& s, size_t c, double* frame) { end_of_bar_impl(s, c, frame); }

bool sim_step(Sim& s, double* frame) {
  if (s.current >= s.end || s.aborted_at) return false;
  const size_t c = s.current;
  if (s.record && c > 0 && s.bars.day[c] != s.open_day.day) {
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
  return true;
}

}  // namespace qb
