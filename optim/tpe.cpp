#include "optim/tpe.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>

#include "common/quantile.h"
#include "optim/measures.h"

namespace qb {

namespace {

constexpr double TINY = 2.2250738585072014e-308;
constexpr double P_MAX = 0.9999999999999998;
const double SQRT_2PI = std::sqrt(2 * M_PI);

}  // namespace

// The prior's term alone is at least 0.92 anywhere in [0, 1], so a term below 2^-55 is lost in
// rounding once the prior is summed first: those terms (found by centre, since the centres are
// sorted) are skipped without changing the sum.
double ParzenEstimator::density(double u) const {
  const size_t m = mu.size();
  const size_t data = m - 1;
  double z = (u - mu[data]) * inv_sigma[data];
  double sum = factor[data] * std::exp(-0.5 * (z * z));
  const size_t from = size_t(std::lower_bound(mu.begin(), mu.begin() + data, u - reach) - mu.begin());
  for (size_t c = from; c < data && mu[c] <= u + reach; ++c) {
    z = (u - mu[c]) * inv_sigma[c];
    const double e = -0.5 * (z * z);
    if (e < cut[c]) continue;
    sum += factor[c] * std::exp(e);
  }
  return sum / double(m) + TINY;
}

ParzenEstimator parzen_build(std::vector<double> x, double cell_width) {
  std::sort(x.begin(), x.end(), total_less);
  const size_t n = x.size();
  const double sigma_min = std::max(cell_width, 1.0 / double(std::min<size_t>(n + 1, 100)));
  ParzenEstimator pe;
  pe.mu.reserve(n + 1);
  pe.sigma.reserve(n + 1);
  pe.factor.reserve(n + 1);
  for (size_t j = 0; j < n; ++j) {
    const double left = j == 0 ? 0.0 : x[j - 1];
    const double right = j + 1 == n ? 1.0 : x[j + 1];
    double bw = std::max(x[j] - left, right - x[j]);
    bw = std::min(std::max(bw, sigma_min), 1.0);
    pe.mu.push_back(x[j]);
    pe.sigma.push_back(bw);
  }
  pe.mu.push_back(0.5);
  pe.sigma.push_back(1.0);
  for (size_t c = 0; c <= n; ++c) {
    const double m = pe.mu[c], s = pe.sigma[c];
    pe.factor.push_back(1.0 / (s * SQRT_2PI * (norm_cdf((1 - m) / s) - norm_cdf((0 - m) / s))));
    pe.inv_sigma.push_back(1.0 / s);
    pe.cut.push_back(std::log(0x1.0p-55 / pe.factor.back()));
    if (c < n) pe.reach = std::max(pe.reach, s * std::sqrt(std::max(0.0, -2 * pe.cut.back())));
  }
  pe.reach *= 1 + 1e-12;
  return pe;
}

TpeSearch::TpeSearch(std::vector<ParamReq> space, uint64_t seed)
    : space_(std::move(space)), rng_(seed ^ TPE_SEED_XOR) {
  for (const ParamReq& p : space_) cell_.push_back(p.step > 0 ? 1.0 / double(step_count(p)) : 0.0);
  if (space_.size() <= SOBOL_MAX_DIMS) startup_ = std::make_unique<SobolState>(sobol_state(space_.size(), seed));
}

void TpeSearch::tell(const std::vector<Candidate>& points, const std::vector<ObjectiveVector>& objectives) {
  const size_t m = std::min(points.size(), objectives.size());
  for (size_t k = 0; k < m; ++k) {
    UnitVector u(space_.size());
    for (size_t i = 0; i < space_.size() && i < points[k].size(); ++i) u[i] = value_to_unit(space_[i], points[k][i]);
    double s = objectives[k].empty() ? NAN : objectives[k][0];
    if (std::isnan(s)) s = INFINITY;
    obs_.push_back({std::move(u), s});
  }
}

void TpeSearch::split(std::vector<size_t>& good, std::vector<size_t>& bad) const {
  good.clear();
  bad.clear();
  const size_t n = obs_.size();
  if (n < TPE_STARTUP) return;
  std::vector<size_t> idx(n);
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return total_less(obs_[a].score, obs_[b].score); });
  const size_t g = std::min((n + 9) / 10, TPE_GOOD_MAX);
  const size_t stride = (n - g + TPE_BAD_MAX - 1) / TPE_BAD_MAX;
  good.assign(idx.begin(), idx.begin() + g);
  for (size_t p = g; p < n; p += stride) bad.push_back(idx[p]);
}

Candidate TpeSearch::next_startup() {
  UnitVector u(space_.size(), 0.5);
  if (startup_) {
    if (!sobol_next(*startup_, u.data())) std::fill(u.begin(), u.end(), 0.5);
  } else {
    for (double& x : u) x = rng_.next_f64();
  }
  return snap_to_grid(space_, u);
}

std::vector<Candidate> TpeSearch::ask(size_t n) {
  std::vector<Candidate> out;
  const size_t dims = space_.size();
  // Distinct snapped points: a continuous range of zero width holds one value.
  uint64_t grid_total = 1;
  bool finite = true;
  for (const ParamReq& p : space_) {
    const uint64_t c = p.step > 0 ? step_count(p) : p.lo == p.hi ? 1 : 0;
    if (c == 0 || __builtin_mul_overflow(grid_total, c, &grid_total)) finite = false;
  }

  std::vector<size_t> good, bad;
  split(good, bad);
  const bool model = !good.empty();
  std::vector<ParzenEstimator> pg, pb;
  if (model) {
    std::vector<double> x;
    for (size_t d = 0; d < dims; ++d) {
      x.clear();
      for (size_t i : good) x.push_back(obs_[i].u[d]);
      pg.push_back(parzen_build(x, cell_[d]));
      x.clear();
      for (size_t i : bad) x.push_back(obs_[i].u[d]);
      pb.push_back(parzen_build(x, cell_[d]));
    }
  }

  UnitVector sample(dims);
  size_t discarded = 0;
  while (out.size() < n) {
    if (finite && tried_.size() >= grid_total) break;
    if (!model) {
      Candidate c = next_startup();
      if (tried_.count(c)) {
        // A range so narrow that its doubles run out would otherwise never end the loop.
        if (++discarded >= TPE_MAX_DISCARDS) break;
        continue;
      }
      discarded = 0;
      tried_.insert(c);
      out.push_back(std::move(c));
      continue;
    }
    Candidate best;
    double best_score = 0;
    bool best_tried = false;
    for (size_t s = 0; s < TPE_SAMPLES; ++s) {
      for (size_t d = 0; d < dims; ++d) {
        const ParzenEstimator& e = pg[d];
        const size_t c = size_t(rng_.next_below(e.mu.size()));
        const double mu = e.mu[c], sg = e.sigma[c];
        const double a = norm_cdf((0 - mu) / sg), b = norm_cdf((1 - mu) / sg);
        double p = a + (b - a) * rng_.next_f64();
        p = std::min(std::max(p, TINY), P_MAX);
        double x = mu + sg * norm_ppf(p);
        sample[d] = std::min(std::max(x, 0.0), 1.0);
      }
      Candidate snapped = snap_to_grid(space_, sample);
      double score = 0;
      for (size_t d = 0; d < dims; ++d) {
        const double u = value_to_unit(space_[d], snapped[d]);
        score += std::log(pg[d].density(u)) - std::log(pb[d].density(u));
      }
      const bool tried = tried_.count(snapped) > 0;
      if (s == 0 || (tried == best_tried && score > best_score) || (best_tried && !tried)) {
        best = std::move(snapped);
        best_score = score;
        best_tried = tried;
      }
    }
    if (!best_tried) tried_.insert(best);
    out.push_back(std::move(best));
  }
  return out;
}

}  // namespace qb
