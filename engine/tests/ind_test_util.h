// Small fixtures shared by the indicator tests.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "common/float.h"
#include "engine/indicator.h"
#include "engine/plan.h"

namespace qb::indtest {

constexpr double F64_INF = std::numeric_limits<double>::infinity();

// Parameters fill p[0] to p[3] in order, and those left out are written as 0, so req(K::Sma, 10)
// gives p = {10, 0, 0, 0}.
inline IndicatorReq req(IndicatorKind k, double a = 0, double b = 0, double c = 0, double d = 0,
                        uint16_t src = SRC_CLOSE, uint16_t slot = 0, int64_t tf = 0) {
  IndicatorReq r;
  r.kind = k;
  r.p[0] = a;
  r.p[1] = b;
  r.p[2] = c;
  r.p[3] = d;
  r.src = src;
  r.src_slot = slot;
  r.tf = tf;
  return r;
}

// Owned bar columns with a view onto them.
struct Series {
  std::vector<int64_t> t;
  std::vector<double> o, h, l, c, v;
  // Day number of each bar. It stays 0 unless the caller passes one to push.
  std::vector<int32_t> day;
  size_t size() const { return c.size(); }
  // Appends to all seven columns at once. The equal lengths matter because size() and view() take
  // the bar count from c alone.
  void push(int64_t tt, double oo, double hh, double ll, double cc, double vv, int32_t dd = 0) {
    t.push_back(tt);
    o.push_back(oo);
    h.push_back(hh);
    l.push_back(ll);
    c.push_back(cc);
    v.push_back(vv);
    day.push_back(dd);
  }
  // The view borrows raw pointers into the vectors. Take it after the last push, which may
  // reallocate them, and keep the Series alive while it is used.
  BarView view() const {
    return BarView{t.data(), o.data(), h.data(), l.data(), c.data(), v.data(), day.data(), c.size()};
  }
};

// Bar times are in microseconds, so a minute is 60 * 1,000,000.
constexpr int64_t MINUTE = 60'000'000;
constexpr int64_t HOUR = 3'600'000'000;
constexpr int64_t DAY = 86'400'000'000;

// Bars whose open, high, low and close all equal the given closes.
inline Series closes(const std::vector<double>& cs, int64_t step = MINUTE) {
  Series s;
  // Volume is 1 and the day stays 0 whatever the step, so these bars never cross into a new day.
  for (size_t i = 0; i < cs.size(); ++i) s.push(int64_t(i) * step, cs[i], cs[i], cs[i], cs[i], 1);
  return s;
}

// A seeded random walk of OHLCV bars around `base`; the first `nan_head` bars are NaN.
inline Series random_walk(size_t n, uint64_t seed, double base = 100, double vol = 1,
                          size_t nan_head = 0, int64_t step = MINUTE) {
  // The engine's sequence is fixed by the C++ standard but the distributions' output is not, so a
  // seed repeats within one standard library and may give other bars with another.
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> nd(0, 1);
  std::uniform_real_distribution<double> ud(0, 1);
  Series s;
  double px = base;
  for (size_t i = 0; i < n; ++i) {
    // Each bar opens at the previous close, so the walk has no gaps between bars.
    const double o = px;
    const double c = o + nd(rng) * vol;
    // Stretching outward from the larger and smaller of open and close keeps low <= open, close <=
    // high for a non-negative vol.
    const double h = std::max(o, c) + ud(rng) * vol;
    const double l = std::min(o, c) - ud(rng) * vol;
    // Whole volumes from 1 to 1000, never 0: a draw of 0.2567 gives floor(256.7) + 1 = 257.
    const double v = std::floor(ud(rng) * 1000) + 1;
    px = c;
    const int64_t t = int64_t(i) * step;
    // Days count from the first bar. With an HOUR step, bars 0 to 23 are day 0 and bar 24 starts
    // day 1.
    const int32_t d = int32_t(t / DAY);
    // The random draws are already made here, so nan_head blanks bars without changing the ones
    // after them for the same seed.
    if (i < nan_head) {
      s.push(t, F64_NAN, F64_NAN, F64_NAN, F64_NAN, F64_NAN, d);
    } else {
      s.push(t, o, h, l, c, v, d);
    }
  }
  return s;
}

inline uint64_t bits(double x) {
  uint64_t u;
  std::memcpy(&u, &x, 8);
  return u;
}

// Same bits, with every NaN treated as equal.
inline bool same(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  // Stricter than ==: 0.0 and -0.0 compare equal as doubles but differ in the sign bit, so they
  // are not the same here.
  return bits(a) == bits(b);
}

// Evaluates the requests over the series in blocks of `block` bars (0 = one block); returns
// the slot-major values of every bar.
inline std::vector<std::vector<double>> eval_blocks(const std::vector<IndicatorReq>& reqs,
                                                    const Series& s, size_t block) {
  auto plan = plan_indicators(reqs);
  // A plan that fails shows up as an empty result, so a caller should check the size before
  // indexing a slot.
  if (!plan.ok()) return {};
  const size_t n = s.size();
  // An empty series gets a block of 1, which keeps the loop's step above zero.
  if (block == 0) block = n > 0 ? n : 1;
  std::vector<std::vector<double>> out(plan->n_slots, std::vector<double>(n));
  std::vector<double> buf(plan->n_slots * block);
  const BarView bv = s.view();
  for (size_t start = 0; start < n; start += block) {
    // The last block may be short: 10 bars in blocks of 4 give counts 4, 4 and 2.
    const size_t cnt = std::min(block, n - start);
    // The whole view is passed along with the start, not a slice of it. The last argument is the
    // row width in buf, which stays `block` even when cnt is smaller.
    eval_indicator_block(*plan, bv, start, cnt, buf.data(), buf.size(), block);
    // Bar i of slot k lies at k * block + i: with blocks of 4, slot 2 and bar 1 read buf[9]. Using
    // cnt as the width would misread the short last block.
    for (size_t k = 0; k < plan->n_slots; ++k)
      for (size_t i = 0; i < cnt; ++i) out[k][start + i] = buf[k * block + i];
  }
  return out;
}

// Single-output request over closes.
inline std::vector<double> run1(const IndicatorReq& r, const std::vector<double>& cs) {
  // The temporary Series lives until the end of this full expression, so its view stays valid
  // during the call.
  auto res = compute_indicators(std::vector<IndicatorReq>{r}, closes(cs).view());
  if (!res.ok()) return {};
  // Only slot 0 is returned; further outputs of a request would be dropped.
  return (*res)[0];
}

// Every kind once, detectors included, with common parameters.
inline std::vector<IndicatorReq> all_kinds(uint16_t src = SRC_CLOSE, int64_t tf = 0) {
  using K = IndicatorKind;
  std::vector<IndicatorReq> r = {
      req(K::Sma, 10), req(K::Ema, 10), req(K::Wma, 10), req(K::Dema, 10), req(K::Tema, 10),
      req(K::Trima, 10), req(K::Kama, 10), req(K::T3, 5, 0.7), req(K::Bbands, 20, 2, 1.5, 0),
      req(K::Midpoint, 14), req(K::Midprice, 14), req(K::Sar, 0.02, 0.2), req(K::Rsi, 14),
      req(K::Macd, 12, 26, 9), req(K::Stoch, 5, 3, 3, 0), req(K::Stochf, 5, 3, 1),
      req(K::Stochrsi, 14, 14, 3, 0), req(K::Adx, 14), req(K::Adxr, 14), req(K::Dx, 14),
      req(K::PlusDi, 14), req(K::MinusDi, 14), req(K::PlusDm, 14), req(K::MinusDm, 14),
      req(K::Cci, 14), req(K::Mfi, 14), req(K::Mom, 10), req(K::Roc, 10), req(K::Rocp, 10),
      req(K::Rocr, 10), req(K::Willr, 14), req(K::Apo, 12, 26, 2), req(K::Ppo, 12, 26, 5),
      req(K::Cmo, 14), req(K::Aroon, 14), req(K::Aroonosc, 14), req(K::Bop), req(K::Trix, 5),
      req(K::Ultosc, 7, 14, 28), req(K::Obv), req(K::Ad), req(K::Adosc, 3, 10), req(K::Atr, 14),
      req(K::Natr, 14), req(K::Trange), req(K::Stddev, 20, 2), req(K::Var, 20),
      req(K::Linearreg, 14), req(K::LinearregSlope, 14), req(K::LinearregAngle, 14),
      req(K::LinearregIntercept, 14), req(K::Tsf, 14), req(K::Max, 14), req(K::Min, 14),
      req(K::Sum, 14),
      // Other MA types inside the kernels that hold moving averages.
      req(K::Stoch, 5, 3, 4, 8), req(K::Stochrsi, 9, 5, 3, 6), req(K::Bbands, 10, 1, 1, 4),
      req(K::Apo, 5, 9, 3),
      req(K::SwingHigh, 3, 3), req(K::SwingLow, 3, 3), req(K::Zigzag, 1, 0), req(K::FvgBull, 0, 0),
      req(K::FvgBear, 0, 1), req(K::Structure, 3, 3, 0), req(K::OrderBlockBull, 3, 3, 0),
      req(K::OrderBlockBear, 3, 3, 1), req(K::LiquidityHigh, 3, 3, 0.1),
      req(K::LiquidityLow, 3, 3, 0.1), req(K::DealingRange, 3, 3), req(K::PrevDay),
      req(K::PrevWeek), req(K::Session, 930, 1600), req(K::SrZone, 3, 3, 0.5, 2),
      req(K::TrendlineUp, 3, 3, 0.1), req(K::TrendlineDown, 3, 3, 0.1), req(K::Pattern, 3, 3, 0.2),
      req(K::Elliott, 1, 0), req(K::Wyckoff, 20, 3),
  };
  for (auto& q : r) {
    q.tf = tf;
    // Detectors keep the SRC_CLOSE that req() gave them, while tf applies to every request.
    if (!is_detector(q.kind)) q.src = src;
  }
  return r;
}

}  // namespace qb::indtest
