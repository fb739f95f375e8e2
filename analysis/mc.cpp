#include "analysis/mc.h"

#include <cmath>
#include <limits>
#include <string>

#include "common/float.h"
#include "common/rng.h"

namespace qb {

namespace {


struct Walk {
  double final = 0, dd = 0, streak = 0, len = 0, recovery = 0;
  bool ruin = false;
};

// One walk over n trades. next(j, E) gives the P&L and MAE of the j-th trade of the sequence
// (0-based) at equity E. The value at sample point k is written to out[k * stride]. Written
// without data-dependent branches where the compiler can use conditional moves: the signs of
// shuffled P&Ls are unpredictable.
template <bool PCT, class Next>
Walk walk(size_t n, double C, const std::vector<uint32_t>& x, double* out, size_t stride, Next&& next) {
  double E = C, P = C, D = 0, Q = C;
  size_t H = 0, T = 0, L = 0, V = 0;
  bool R = true, ruin = false;
  uint64_t s = 0, S = 0;
  out[0] = 0;
  size_t i = 1;
  for (size_t k = 1; k <= x.size(); ++k) {
    const size_t stop = k < x.size() ? x[k] : n;
    for (; i <= stop; ++i) {
      auto [p, a] = next(i - 1, E);
      const double low = E + (p < a ? p : a);  // a NaN P&L takes the MAE
      ruin |= low <= 0;
      double dd = P - low;
      if constexpr (PCT) dd = P > 0 ? dd / P * 100 : 100;
      if (dd > D) [[unlikely]] {
        D = dd;
        L = i - H;
        T = i;
        Q = P;
        R = false;
      }
      E = E + p;
      if (!R && E >= Q) {
        V = i - T;
        R = true;
      }
      s = (s + 1) & (uint64_t{0} - static_cast<uint64_t>(p < 0));
      S = s > S ? s : S;
      const bool high = E > P;
      P = high ? E : P;
      H = high ? i : H;
    }
    if (k < x.size()) out[stride * k] = E - C;
  }
  Walk w;
  w.final = E - C;
  w.dd = D;
  w.streak = static_cast<double>(S);
  w.len = static_cast<double>(L);
  w.recovery = static_cast<double>(R ? V : n - T);
  w.ruin = ruin;
  return w;
}

template <class Next>
Walk walk(size_t n, double C, bool dd_pct, const std::vector<uint32_t>& x, double* out, size_t stride, Next&& next) {
  return dd_pct ? walk<true>(n, C, x, out, stride, next) : walk<false>(n, C, x, out, stride, next);
}

McBand band(double actual, std::vector<double>& v) {
  static constexpr double QS[4] = {0.05, 0.5, 0.95, 0.99};
  double q[4];
  quantiles(v.data(), v.size(), QS, q, 4);
  McBand b;
  b.actual = actual;
  b.p5 = q[0];
  b.median = q[1];
  b.p95 = q[2];
  b.p99 = q[3];
  return b;
}

}  // namespace

McOptions mc_options(const McReq& req, uint64_t seed, std::string_view sizing) {
  McOptions o;
  static_cast<McReq&>(o) = req;
  o.seed = seed;
  o.compound = sizing == "pct" || sizing == "risk";
  return o;
}

Result<McResult> monte_carlo_trades(std::span<const Trade> trades, double C, const McOptions& o) {
  const size_t n = trades.size();
  if (n == 0) return err("Monte Carlo braucht geschlossene Trades");
  if (o.runs < 1 || o.runs > MC_MAX_RUNS) return err("Simulationen: 1 bis " + std::to_string(MC_MAX_RUNS));
  if (!(o.variation >= 0) || std::isinf(o.variation)) return err("P&L-Variation muss ≥ 0 sein");
  if (n > std::numeric_limits<uint32_t>::max()) throw std::runtime_error("zu viele Trades für Monte Carlo");

  McResult res;
  res.runs = o.runs;
  if (n <= MC_PATH_POINTS) {
    for (size_t k = 0; k <= n; ++k) res.x.push_back(static_cast<uint32_t>(k));
  } else {
    for (size_t k = 0; k <= MC_PATH_POINTS; ++k)
      res.x.push_back(static_cast<uint32_t>(static_cast<unsigned __int128>(k) * n / MC_PATH_POINTS));
  }
  const size_t points = res.x.size();

  // The real sequence: real P&L and MAE, no variation, no compounding.
  res.actual.assign(points, 0);
  const Walk real = walk(n, C, o.dd_pct, res.x, res.actual.data(), 1, [&](size_t j, double) {
    return std::pair{trades[j].pnl, trades[j].mae};
  });

  // Per-trade values: absolute, or relative to the equity before the trade in the real order.
  std::vector<double> tp(n), ta(n);
  double X = C;
  for (size_t t = 0; t < n; ++t) {
    if (!o.compound) {
      tp[t] = trades[t].pnl;
      ta[t] = trades[t].mae;
    } else if (X > 0) {
      tp[t] = trades[t].pnl / X;
      ta[t] = trades[t].mae / X;
    } else {
      tp[t] = 0;
      ta[t] = 0;
    }
    X += trades[t].pnl;
  }

  const size_t R = static_cast<size_t>(o.runs);
  std::vector<double> finals(R), dds(R), streaks(R), lens(R), recs(R);
  std::vector<double> paths(points * R);  // point after point, each point's runs contiguous
  uint64_t profit = 0, ruined = 0;
  XoshiroRng rng(o.seed);
  std::vector<uint32_t> idx(n);
  std::vector<double> fac(n);
  for (size_t i = 0; i < n; ++i) idx[i] = static_cast<uint32_t>(i);
  const double v = o.variation;
  const bool vary = v > 0;

  // A block of runs writes its paths into a small buffer first; copying it out point by point
  // keeps the writes into the large point-major array contiguous.
  constexpr size_t BLOCK = 32;
  std::vector<double> block(points * BLOCK);
  size_t r0 = 0;
  auto flush = [&](size_t end) {
    for (size_t k = 0; k < points; ++k)
      std::copy_n(block.data() + k * BLOCK, end - r0, paths.data() + k * R + r0);
    r0 = end;
  };
  for (size_t r = 0; r < R; ++r) {
    if (r - r0 == BLOCK) flush(r);
    if (o.shuffle) {
      for (size_t m = n; m >= 2; --m) std::swap(idx[m - 1], idx[rng.next_below(m)]);
    } else {
      for (size_t k = 0; k < n; ++k) idx[k] = static_cast<uint32_t>(rng.next_below(n));
    }
    // The run's variation factors, drawn in walk order right after its ordering draws.
    if (vary) {
      for (size_t j = 0; j < n; ++j) {
        double f = (2 * rng.next_f64() - 1) * v + 1;
        if (o.keep_sign && f <= 0) f = 0;
        fac[j] = f;
      }
    }
    double* out = block.data() + (r - r0);
    auto walk_with = [&]<bool COMPOUND, bool VARY>() {
      return walk(n, C, o.dd_pct, res.x, out, BLOCK, [&](size_t j, double E) {
        const uint32_t t = idx[j];
        double p = tp[t], a = ta[t];
        if constexpr (COMPOUND) {
          const double base = E > 0 ? E : 0;
          p = p * base;
          a = a * base;
        }
        if constexpr (VARY) p = p * fac[j];
        return std::pair{p, a};
      });
    };
    const Walk w = o.compound ? (vary ? walk_with.template operator()<true, true>()
                                      : walk_with.template operator()<true, false>())
                              : (vary ? walk_with.template operator()<false, true>()
                                      : walk_with.template operator()<false, false>());
    finals[r] = w.final;
    dds[r] = w.dd;
    streaks[r] = w.streak;
    lens[r] = w.len;
    recs[r] = w.recovery;
    profit += w.final > 0;
    ruined += w.ruin;
  }
  flush(R);

  const double runs = static_cast<double>(R);
  res.p_profit = static_cast<double>(profit) / runs;
  res.ruin = static_cast<double>(ruined) / runs;
  if (real.dd > 0) {
    const double limit = o.dd_mult * real.dd;
    uint64_t deep = 0;
    for (double d : dds) deep += d >= limit;
    res.p_dd = static_cast<double>(deep) / runs;
  } else {
    res.p_dd = F64_NAN;
  }
  res.net_hist = histogram40(finals);
  res.dd_hist = histogram40(dds);
  res.net = band(real.final, finals);
  res.dd = band(real.dd, dds);
  res.loss_streak = band(real.streak, streaks);
  res.dd_len = band(real.len, lens);
  res.recovery = band(real.recovery, recs);
  res.bands.resize(points);
  static constexpr double QS[5] = {0.05, 0.25, 0.5, 0.75, 0.95};
  std::vector<int64_t> keys;
  for (size_t k = 0; k < points; ++k) quantiles(paths.data() + k * R, R, QS, res.bands[k].data(), 5, keys);
  return res;
}

nlohmann::json band_json(const McBand& b) {
  return {{"actual", b.actual}, {"median", b.median}, {"p5", b.p5}, {"p95", b.p95}, {"p99", b.p99}};
}

nlohmann::json histogram_json(const Histogram& h) {
  return {{"counts", h.counts}, {"lo", h.lo}, {"width", h.width}};
}

nlohmann::json mc_result_json(const McResult& r) {
  nlohmann::json j = nlohmann::json::object();
  j["actual"] = r.actual;
  j["bands"] = r.bands;
  j["dd"] = band_json(r.dd);
  j["dd_hist"] = histogram_json(r.dd_hist);
  j["dd_len"] = band_json(r.dd_len);
  j["loss_streak"] = band_json(r.loss_streak);
  j["net"] = band_json(r.net);
  j["net_hist"] = histogram_json(r.net_hist);
  j["p_dd"] = r.p_dd;
  j["p_profit"] = r.p_profit;
  j["recovery"] = band_json(r.recovery);
  j["ruin"] = r.ruin;
  j["runs"] = r.runs;
  j["x"] = r.x;
  return j;
}

}  // namespace qb
