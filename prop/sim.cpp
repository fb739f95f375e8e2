#include "prop/sim.h"
#include "common/float.h"

#include <algorithm>
#include <cmath>

namespace qb {

namespace {
constexpr double INF = std::numeric_limits<double>::infinity();

// Weekday with 0 = Sunday, 6 = Saturday (1970-01-01 was a Thursday).
int weekday(int64_t d) {
  int64_t w = (d + 4) % 7;
  return static_cast<int>(w < 0 ? w + 7 : w);
}

struct FromIndex {
  size_t from;
  size_t operator[](size_t j) const { return from + j; }
};
struct ByOrder {
  const uint32_t* order;
  size_t operator[](size_t j) const { return order[j]; }
};

struct NoRows {
  static constexpr bool on = false;
  void add(const PropRow&) {}
};
struct Rows {
  static constexpr bool on = true;
  std::vector<PropRow>& out;
  void add(const PropRow& r) { out.push_back(r); }
};

// Per-attempt constants of the day checks.
struct Limits {
  double A, max_dd, neg_daily, lock_at, qty, lev_value;
  bool locked, overnight, weekend;
  explicit Limits(const ChallengeRules& r)
      : A(r.size),
        max_dd(r.max_dd),
        neg_daily(-r.daily_loss),
        lock_at(r.size + r.max_dd),
        qty(r.max_qty),
        lev_value(r.max_leverage * r.size),
        locked(r.dd_lock && !std::isnan(r.size + r.max_dd)),
        overnight(r.overnight),
        weekend(r.weekend) {}
};

// One day judged against the rules: the fail reason or none, with the floor it was judged by.
struct DayJudge {
  double floor;
  double close;
  double cand;
  FailReason fail;
};

template <DrawdownMode DD>
inline DayJudge judge(const PropDay& d, const Limits& l, double E, double H, double k) {
  double R;
  if constexpr (DD == DrawdownMode::static_) {
    R = l.A;
  } else if constexpr (DD == DrawdownMode::trail_eod) {
    R = H;
  } else {
    const double s = E + d.high * k;
    R = std::isnan(s) ? H : std::max(H, s);
  }
  const double locked = l.locked ? std::min(R, l.lock_at) : R;
  DayJudge j;
  j.floor = locked - l.max_dd;
  j.close = E + d.pnl * k;
  if constexpr (DD == DrawdownMode::trail_intraday) j.cand = std::isnan(j.close) ? R : std::max(R, j.close);
  else j.cand = j.close;
  const double low = d.low * k;
  j.fail = FailReason::none;
  if (low < l.neg_daily) [[unlikely]] j.fail = FailReason::daily_loss;
  else if (E + low < j.floor) [[unlikely]] j.fail = FailReason::max_dd;
  else if (d.max_qty * k > l.qty) [[unlikely]] j.fail = FailReason::qty;
  else if (d.max_value * k > l.lev_value) [[unlikely]] j.fail = FailReason::leverage;
  else if (d.overnight && !l.overnight) [[unlikely]] j.fail = FailReason::overnight;
  else if (d.weekend && !l.weekend) [[unlikely]] j.fail = FailReason::weekend;
  return j;
}

inline void take_room(double& M, const PropDay& d, const ChallengeRules& r, double E, double F, double k) {
  const double low = d.low * k;
  const double r1 = (E + low - F) / r.max_dd;
  const double r2 = (low + r.daily_loss) / r.daily_loss;
  double x;
  if (std::isnan(r2)) x = r1;
  else if (std::isnan(r1)) x = r2;
  else x = std::min(r1, r2);
  if (!std::isnan(x)) M = std::min(M, x);
}

template <DrawdownMode DD, bool TRACK, class Order, class Rec>
ScaleOutcome attempt_dd(const PropDay* days, Order idx, size_t n, const ChallengeRules& r, double k, Rec& rec) {
  constexpr bool track = TRACK;
  const Limits lim(r);
  ScaleOutcome o;
  const double A = r.size;
  const size_t nph = r.phases.size();
  size_t pos = 0;
  double M = 1;
  uint32_t off = 0;  // calendar offset of the next day from the attempt's first day

  if (nph > 0) {
    size_t p = 0;
    double E = A, H = A, B = 0, G = 0;
    uint32_t T = 0, C = 0, Ctot = 0;
    for (;;) {
      FailReason pre = FailReason::none;
      if (Ctot > static_cast<uint32_t>(PROP_SLOW_DAYS)) pre = FailReason::slow;
      else if (static_cast<uint32_t>(r.phases[p].max_days - 1) < C) pre = FailReason::time;
      else if (pos >= n) pre = FailReason::slow;
      if (pre != FailReason::none) {
        o.fail = pre;
        o.phase = static_cast<uint8_t>(p);
        o.progress = G;
        o.room = std::max(M, 0.0);
        return o;
      }
      const PropDay& d = days[idx[pos++]];
      const PhaseRule& ph = r.phases[p];
      const DayJudge j = judge<DD>(d, lim, E, H, k);
      if constexpr (track) take_room(M, d, r, E, j.floor, k);
      if constexpr (Rec::on)
        rec.add({j.close, E + d.low * k, j.floor, E - r.daily_loss, A + ph.target, off, static_cast<uint8_t>(p)});
      if (j.fail != FailReason::none) {
        o.fail = j.fail;
        o.days = Ctot + 1;
        o.phase = static_cast<uint8_t>(p);
        o.progress = G;
        o.room = std::max(M, 0.0);
        return o;
      }
      if constexpr (DD != DrawdownMode::static_) H = std::isnan(j.cand) ? H : std::max(H, j.cand);
      o.days = Ctot + 1;
      if (d.traded) ++T;
      const double pk = d.pnl * k;
      if (!std::isnan(pk)) B = std::max(B, pk);
      const double P = j.close - A;
      const double g = P / ph.target;
      if (!std::isnan(g)) G = std::max(G, g);
      const uint32_t gap = static_cast<uint32_t>(d.gap);
      Ctot += gap;
      C += gap;
      off += gap;
      E = j.close;
      if (P >= ph.target && T >= ph.min_days) {
        if (B > P * r.consistency) {
          o.consistency_held = true;
        } else {
          ++p;
          if (p == nph) break;
          E = A;
          H = A;
          T = 0;
          C = 0;
          B = 0;
          G = 0;
        }
      }
    }
    o.pass = true;
    o.phase = static_cast<uint8_t>(nph);
    o.progress = G;
    o.room = std::max(M, 0.0);
  } else {
    o.progress = F64_NAN;
  }

  // Funded stage.
  const uint32_t L = nph > 0 ? PROP_FUNDED_DAYS : PROP_INSTANT_FUNDED_DAYS;
  double E = A, H = A, last = F64_NAN;
  bool any = false;
  uint32_t Cf = 0;
  FailReason ff = FailReason::none;
  while (pos < n) {
    const PropDay& d = days[idx[pos++]];
    const DayJudge j = judge<DD>(d, lim, E, H, k);
    if constexpr (track) if (nph == 0) take_room(M, d, r, E, j.floor, k);
    if constexpr (Rec::on)
      rec.add({j.close, E + d.low * k, j.floor, E - r.daily_loss, F64_NAN, off, static_cast<uint8_t>(nph)});
    if (j.fail != FailReason::none) {
      ff = j.fail;
      break;
    }
    any = true;
    last = j.close;
    Cf += static_cast<uint32_t>(d.gap);
    off += static_cast<uint32_t>(d.gap);
    if (Cf >= L) break;
    if constexpr (DD != DrawdownMode::static_) H = std::isnan(j.cand) ? H : std::max(H, j.cand);
    E = j.close;
  }
  const double P = any ? last - A : 0;
  if (nph > 0) {
    if (ff != FailReason::none) {
      o.funded_fail = ff;
      o.payout = 0;
    } else {
      o.payout = P > 0 ? P * r.split : 0;
    }
    return o;
  }
  o.room = std::max(M, 0.0);
  o.days = Cf;
  if (ff != FailReason::none) {
    o.fail = ff;
    return o;
  }
  if (P > 0 && Cf >= PROP_INSTANT_FUNDED_DAYS) {
    o.pass = true;
    o.payout = P * r.split;
  } else {
    o.fail = FailReason::slow;
  }
  return o;
}

template <class Order, class Rec>
ScaleOutcome attempt(const PropDay* days, Order idx, size_t n, const ChallengeRules& r, double k, bool track,
                     Rec& rec) {
  switch (r.dd) {
    case DrawdownMode::static_:
      return track ? attempt_dd<DrawdownMode::static_, true>(days, idx, n, r, k, rec)
                   : attempt_dd<DrawdownMode::static_, false>(days, idx, n, r, k, rec);
    case DrawdownMode::trail_eod:
      return track ? attempt_dd<DrawdownMode::trail_eod, true>(days, idx, n, r, k, rec)
                   : attempt_dd<DrawdownMode::trail_eod, false>(days, idx, n, r, k, rec);
    default:
      return track ? attempt_dd<DrawdownMode::trail_intraday, true>(days, idx, n, r, k, rec)
                   : attempt_dd<DrawdownMode::trail_intraday, false>(days, idx, n, r, k, rec);
  }
}

}  // namespace

const char* fail_reason_name(FailReason r) {
  static const char* names[] = {"daily_loss", "max_dd", "time", "overnight", "weekend", "qty", "leverage", "slow"};
  const auto i = static_cast<size_t>(r);
  return i < 8 ? names[i] : nullptr;
}

std::vector<PropDay> prop_days_from_run(std::span<const DayRecord> recs) {
  std::vector<PropDay> out(recs.size());
  for (size_t i = 0; i < recs.size(); ++i) {
    const DayRecord& r = recs[i];
    PropDay& d = out[i];
    d.pnl = r.close_equity - r.start_equity;
    d.low = r.low_equity - r.start_equity;
    d.high = r.high_equity - r.start_equity;
    d.max_qty = r.max_quantity;
    d.max_value = r.max_value;
    d.day = static_cast<int32_t>(r.day);
    int64_t gap = i + 1 < recs.size() ? int64_t(recs[i + 1].day) - int64_t(r.day) : 1;
    d.gap = gap >= 2 ? static_cast<int32_t>(std::min<int64_t>(gap, INT32_MAX)) : 1;
    d.overnight = r.in_position;
    d.traded = r.traded;
    d.weekend = false;
    if (d.overnight)
      for (int64_t x = 1; x <= std::min<int64_t>(d.gap, 7); ++x) {
        int w = weekday(int64_t(d.day) + x);
        if (w == 0 || w == 6) {
          d.weekend = true;
          break;
        }
      }
  }
  return out;
}

ScaleOutcome simulate_challenge(std::span<const PropDay> days, size_t from, const ChallengeRules& rules,
                                double scale, bool track_room) {
  NoRows nr;
  const size_t n = from < days.size() ? days.size() - from : 0;
  return attempt(days.data(), FromIndex{from}, n, rules, scale, track_room, nr);
}

ScaleOutcome simulate_challenge(std::span<const PropDay> days, std::span<const uint32_t> order,
                                const ChallengeRules& rules, double scale, bool track_room) {
  NoRows nr;
  return attempt(days.data(), ByOrder{order.data()}, order.size(), rules, scale, track_room, nr);
}

ScaleOutcome simulate_challenge_rows(std::span<const PropDay> days, std::span<const uint32_t> order,
                                     const ChallengeRules& rules, double scale, std::vector<PropRow>& rows) {
  Rows r{rows};
  return attempt(days.data(), ByOrder{order.data()}, order.size(), rules, scale, true, r);
}

ScaleOutcome simulate_challenge_rows(std::span<const PropDay> days, size_t from, const ChallengeRules& rules,
                                     double scale, std::vector<PropRow>& rows) {
  Rows r{rows};
  const size_t n = from < days.size() ? days.size() - from : 0;
  return attempt(days.data(), FromIndex{from}, n, rules, scale, true, r);
}

std::pair<int32_t, uint32_t> year_month_of(int32_t day) {
  // Civil-from-days (Howard Hinnant's algorithm).
  int64_t z = int64_t(day) + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return {static_cast<int32_t>(y), static_cast<uint32_t>(m)};
}

std::pair<uint32_t, uint32_t> month_start_passes(std::span<const PropDay> days, const ChallengeRules& rules,
                                                 double scale) {
  uint32_t passes = 0, starts = 0;
  if (days.empty()) return {0, 0};
  const int32_t last = days.back().day;
  auto prev = year_month_of(days[0].day);
  for (size_t i = 0; i < days.size(); ++i) {
    auto ym = year_month_of(days[i].day);
    const bool candidate = i == 0 || ym != prev;
    prev = ym;
    if (!candidate) continue;
    if (int64_t(last) - days[i].day < PROP_MONTH_START_MIN_DAYS) break;
    ++starts;
    if (simulate_challenge(days, i, rules, scale, false).pass) ++passes;
  }
  return {passes, starts};
}

RuleSwitch rule_switch_for(FailReason r) {
  switch (r) {
    case FailReason::overnight: return RuleSwitch::overnight;
    case FailReason::weekend: return RuleSwitch::weekend;
    case FailReason::qty: return RuleSwitch::qty;
    default: return RuleSwitch::leverage;
  }
}

bool simulate_without_rule(std::span<const PropDay> days, const ChallengeRules& rules, RuleSwitch sw) {
  ChallengeRules r = rules;
  switch (sw) {
    case RuleSwitch::overnight: r.overnight = true; break;
    case RuleSwitch::weekend: r.weekend = true; break;
    case RuleSwitch::qty: r.max_qty = INF; break;
    case RuleSwitch::leverage: r.max_leverage = INF; break;
    case RuleSwitch::consistency: r.consistency = INF; break;
  }
  return simulate_challenge(days, 0, r, 1.0, false).pass;
}

}  // namespace qb
