#include "optim/measures.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <string>

#include "common/float.h"
#include "common/parallel.h"
#include "common/quantile.h"
#include "data/bars.h"

namespace qb {

namespace {


// Year * 12 + month of a day number (proleptic Gregorian).
int64_t month_of(int32_t day) {
  const CivilDate d = civil_from_days(day);
  return d.year * 12 + int64_t(d.month) - 1;
}

}  // namespace

Result<std::vector<WfWindow>> walk_forward_windows(int64_t n, uint64_t k, double x, bool anchored) {
  if (!(k >= 1 && x > 0 && x < 1)) return err("Walk-Forward braucht ≥ 1 Fenster und einen OOS-Anteil zwischen 0 und 1");
  const double r = (1 - x) / x;
  const uint64_t d = saturating_index(static_cast<double>(n) / (static_cast<double>(k) + r));
  const uint64_t i = saturating_index(static_cast<double>(d) * r);
  if (d == 0 || i == 0)
    return err(std::to_string(n) + " Bars reichen nicht für " + std::to_string(k) + " Walk-Forward-Fenster");
  std::vector<WfWindow> out;
  out.reserve(k);
  for (uint64_t w = 0; w < k; ++w) {
    WfWindow win;
    win.oos_from = n - int64_t((k - w) * d);
    win.oos_to = win.oos_from + int64_t(d);
    win.is_to = win.oos_from;
    win.is_from = anchored ? 0 : win.oos_from - int64_t(i);
    out.push_back(win);
  }
  return out;
}

std::vector<double> monthly_returns(const double* values, size_t n_values, const int32_t* days, size_t n_days,
                                    double start) {
  std::vector<double> out;
  double prev = start;
  const size_t n = std::min(n_values, n_days);
  for (size_t j = 0; j < n; ++j) {
    const bool closes = j + 1 == n_days || month_of(days[j]) != month_of(days[j + 1]);
    if (!closes) continue;
    const double e = values[j];
    out.push_back(prev > 0 ? e / prev - 1 : F64_NAN);
    prev = e;
  }
  return out;
}

std::pair<double, double> return_moments(const std::vector<double>& x) {
  const size_t n = x.size();
  if (n < 3) return {0, 3};
  double sum = 0;
  for (double v : x) sum += v;
  const double mean = sum / double(n);
  double m2 = 0, m3 = 0, m4 = 0;
  for (double v : x) {
    const double d = v - mean;
    m2 += d * d;
  }
  m2 /= double(n);
  if (!(m2 > 0)) return {0, 3};
  for (double v : x) {
    const double d = v - mean;
    m3 += d * d * d;
    m4 += d * d * d * d;
  }
  m3 /= double(n);
  m4 /= double(n);
  return {m3 / (m2 * std::sqrt(m2)), m4 / (m2 * m2)};
}

double norm_cdf(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

double norm_ppf(double p) {
  if (std::isnan(p) || p < 0 || p > 1) return F64_NAN;
  if (p == 0) return -std::numeric_limits<double>::infinity();
  if (p == 1) return std::numeric_limits<double>::infinity();
  const double q = p - 0.5;
  if (std::fabs(q) <= 0.425) {
    const double r = 0.180625 - q * q;
    return q *
           (((((((2.5090809287301226727e+3 * r + 3.3430575583588128105e+4) * r + 6.7265770927008700853e+4) * r +
                4.5921953931549871457e+4) * r + 1.3731693765509461125e+4) * r + 1.9715909503065514427e+3) * r +
             1.3314166789178437745e+2) * r + 3.3871328727963666080e+0) /
           (((((((5.2264952788528545610e+3 * r + 2.8729085735721942674e+4) * r + 3.9307895800092710610e+4) * r +
                2.1213794301586595867e+4) * r + 5.3941960214247511077e+3) * r + 6.8718700749205790830e+2) * r +
             4.2313330701600911252e+1) * r + 1.0);
  }
  double r = std::sqrt(-std::log(q < 0 ? p : 1 - p));
  double x;
  if (r <= 5) {
    r -= 1.6;
    x = (((((((7.74545014278341407640e-4 * r + 2.27238449892691845833e-2) * r + 2.41780725177450611770e-1) * r +
             1.27045825245236838258e+0) * r + 3.64784832476320460504e+0) * r + 5.76949722146069140550e+0) * r +
          4.63033784615654529590e+0) * r + 1.42343711074968357734e+0) /
        (((((((1.05075007164441684324e-9 * r + 5.47593808499534494600e-4) * r + 1.51986665636164571966e-2) * r +
             1.48103976427480074590e-1) * r + 6.89767334985100004550e-1) * r + 1.67638483018380384940e+0) * r +
          2.05319162663775882187e+0) * r + 1.0);
  } else {
    r -= 5;
    x = (((((((2.01033439929228813265e-7 * r + 2.71155556874348757815e-5) * r + 1.24266094738807843860e-3) * r +
             2.65321895265761230930e-2) * r + 2.96560571828504891230e-1) * r + 1.78482653991729133580e+0) * r +
          5.46378491116411436990e+0) * r + 6.65790464350110377720e+0) /
        (((((((2.04426310338993978564e-15 * r + 1.42151175831644588870e-7) * r + 1.84631831751005468180e-5) * r +
             7.86869131145613259100e-4) * r + 1.48753612908506148525e-2) * r + 1.36929880922735805310e-1) * r +
          5.99832206555887937690e-1) * r + 1.0);
  }
  return q < 0 ? -x : x;
}

double deflated_sharpe(double sr, uint64_t n, double v, double t, double skew, double kurt) {
  constexpr double GAMMA = 0.5772156649015329;
  constexpr double ONE_MINUS_GAMMA = 0.42278433509846713;
  constexpr double E = 2.718281828459045;
  double sr0 = 0;
  if (n >= 2) {
    const double nn = static_cast<double>(n);
    sr0 = std::sqrt(v) * (ONE_MINUS_GAMMA * norm_ppf(1 - 1 / nn) + GAMMA * norm_ppf(1 - 1 / (nn * E)));
  }
  const double h = (kurt - 1) / 4 * sr * sr + (1 - skew * sr);
  if (!(t > 1 && h > 0)) return F64_NAN;
  return norm_cdf(std::sqrt(t - 1) * (sr - sr0) / std::sqrt(h));
}

double pbo_cscv(const std::vector<BlockValues>& trials, size_t workers) {
  const size_t n = trials.size();
  if (n < 2) return F64_NAN;
  // One column per block: a split's sums then run over all trials at once, each still added up
  // in block order from 0, so every sum has the bits the trial-by-trial loop gave.
  std::vector<double> col(PBO_BLOCKS * n);
  for (size_t t = 0; t < n; ++t)
    for (size_t blk = 0; blk < PBO_BLOCKS; ++blk) col[blk * n + t] = trials[t][blk];
  std::vector<unsigned> masks;
  for (unsigned mask = 0; mask < (1u << PBO_BLOCKS); ++mask)
    if (__builtin_popcount(mask) == int(PBO_BLOCKS / 2)) masks.push_back(mask);
  // Whether the split's best in-sample trial lies in the lower half outside.
  auto lost_in = [&](size_t from, size_t to) {
    std::vector<double> is(n), oos(n);
    size_t lost = 0;
    for (size_t m = from; m < to; ++m) {
      std::fill(is.begin(), is.end(), 0.0);
      std::fill(oos.begin(), oos.end(), 0.0);
      for (size_t blk = 0; blk < PBO_BLOCKS; ++blk) {
        double* __restrict into = (masks[m] >> blk & 1) ? is.data() : oos.data();
        const double* __restrict from_col = col.data() + blk * n;
        for (size_t t = 0; t < n; ++t) into[t] += from_col[t];
      }
      size_t best = 0;
      bool have = false;
      for (size_t t = 0; t < n; ++t) {
        if (std::isnan(is[t])) continue;
        if (!have || is[t] > is[best]) {
          best = t;
          have = true;
        }
      }
      const double at = oos[best];
      size_t below = 0;
      for (size_t t = 0; t < n; ++t) below += oos[t] < at;
      if (2 * (below + 1) <= n + 1) ++lost;
    }
    return lost;
  };
  // The splits are independent: the processors the optimisation's workers just left share them.
  std::atomic<size_t> lost{0};
  share_range(masks.size(), n * masks.size(), workers, [&](size_t from, size_t to) { lost += lost_in(from, to); });
  return double(lost.load()) / double(masks.size());
}

size_t GridKeyHash::operator()(const GridKey& k) const {
  uint64_t h = FNV1A_OFFSET;
  for (int64_t v : k) fnv1a_write_u64(h, uint64_t(v));
  return size_t(h);
}

std::optional<double> neighbour_score(const GridKey& key, size_t a, const TrialMap& map, const std::vector<double>& scores) {
  if (a / 2 >= key.size()) return std::nullopt;
  GridKey k = key;
  if (a % 2 == 0)
    k[a / 2] -= 1;
  else
    k[a / 2] += 1;
  auto it = map.find(k);
  if (it == map.end() || it->second >= scores.size()) return std::nullopt;
  return scores[it->second];
}

}  // namespace qb
