// Strategy-less driver for simulation tests: bars from OHLC rows, intents scripted per bar.
#pragma once
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <vector>

#include "common/float.h"
#include "data/bars.h"
#include "engine/sim_state.h"

namespace qb::test {

constexpr int64_t T0 = 1'700'000'000'000'000;  // 2023-11-14 22:13 UTC
constexpr int64_t HOUR = 3'600'000'000;

struct Ohlc {
  double o, h, l, c;
};

inline Order intent(uint32_t action, uint32_t otype = O_MARKET, double price = F64_NAN,
                    double sl = F64_NAN, double tp = F64_NAN, uint32_t tif = TIF_GTC, int64_t until = 0) {
  Order o;
  o.action = action;
  o.otype = otype;
  o.tif = tif;
  o.price = price;
  o.sl = sl;
  o.tp = tp;
  o.until = until;
  return o;
}
inline Order market_long(double sl = F64_NAN, double tp = F64_NAN) {
  return intent(A_LONG, O_MARKET, F64_NAN, sl, tp);
}
inline Order market_short(double sl = F64_NAN, double tp = F64_NAN) {
  return intent(A_SHORT, O_MARKET, F64_NAN, sl, tp);
}

// Bars one hour apart; day ids given per bar, or all on day 19675 (a Tuesday).
struct Series {
  Bars bars;
  std::vector<DayId> day;
  Series(const std::vector<Ohlc>& rows, std::vector<DayId> days = {}) {
    for (size_t i = 0; i < rows.size(); ++i)
      push_bar(bars, T0 + static_cast<int64_t>(i) * HOUR, rows[i].o, rows[i].h, rows[i].l,
               rows[i].c, 1);
    day = days.empty() ? std::vector<DayId>(rows.size(), 19675) : std::move(days);
  }
};

// Intents keyed by the bar before whose step they are applied (they fill at that bar's open).
using Script = std::map<size_t, std::vector<Order>>;

inline SimState make_sim(const Series& s, const SimConfig& cfg, bool record = true) {
  auto r = new_sim_state(s.bars, s.day, cfg, record);
  if (!r.ok()) throw std::runtime_error(r.error());
  return std::move(r).value();
}

// Steps bars [from, to) of `sim`, applying the script before each bar.
inline void step_bars(SimState& sim, const Script& script, size_t from, size_t to,
                      std::vector<std::vector<double>>* frames = nullptr) {
  for (size_t c = from; c < to; ++c) {
    if (auto it = script.find(c); it != script.end())
      apply_intents(sim, it->second.data(), it->second.size());
    std::vector<double> f(12 + sim.outputs, F64_NAN);
    if (!sim_step(sim, f.data())) break;
    if (frames) frames->push_back(f);
  }
}

inline SimConfig units_config(double units = 1) {
  SimConfig c;
  c.sizing = Sizing::Units;
  c.size = units;
  return c;
}

}  // namespace qb::test
