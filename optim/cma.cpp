#include "optim/cma.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "common/quantile.h"

namespace qb {

void jacobi_eigen(std::vector<double> a, size_t n, std::vector<double>& d, std::vector<double>& v) {
  v.assign(n * n, 0.0);
  for (size_t i = 0; i < n; ++i) v[i * n + i] = 1;
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0, diag = 0;
    for (size_t i = 0; i < n; ++i) {
      diag += a[i * n + i] * a[i * n + i];
      for (size_t j = 0; j < i; ++j) off += a[i * n + j] * a[i * n + j];
    }
    if (off == 0 || off <= 1e-30 * diag) break;
    for (size_t l = 0; l + 1 < n; ++l) {
      for (size_t r = l + 1; r < n; ++r) {
        const double alr = a[l * n + r];
        if (alr == 0) continue;
        const double theta = (a[r * n + r] - a[l * n + l]) / (2 * alr);
        const double t = std::fabs(theta) > 1e150
                             ? 0.5 / theta
                             : std::copysign(1.0, theta) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1);
        const double s = t * c;
        for (size_t k = 0; k < n; ++k) {
          const double akl = a[k * n + l], akr = a[k * n + r];
          a[k * n + l] = c * akl - s * akr;
          a[k * n + r] = s * akl + c * akr;
        }
        for (size_t k = 0; k < n; ++k) {
          const double alk = a[l * n + k], ark = a[r * n + k];
          a[l * n + k] = c * alk - s * ark;
          a[r * n + k] = s * alk + c * ark;
        }
        for (size_t k = 0; k < n; ++k) {
          const double vkl = v[k * n + l], vkr = v[k * n + r];
          v[k * n + l] = c * vkl - s * vkr;
          v[k * n + r] = s * vkl + c * vkr;
        }
      }
    }
  }
  d.resize(n);
  for (size_t i = 0; i < n; ++i) d[i] = a[i * n + i];
}

CmaEs::CmaEs(std::vector<ParamReq> space, uint64_t seed) : space_(std::move(space)), rng_(seed ^ CMA_SEED_XOR) {
  n = space_.size();
  const double nd = double(n);
  lambda = 4 + size_t(std::floor(3 * std::log(nd)));
  mu = lambda / 2;
  double sum = 0;
  for (size_t i = 1; i <= mu; ++i) {
    w.push_back(std::log(double(mu) + 0.5) - std::log(double(i)));
    sum += w.back();
  }
  double sq = 0;
  for (double& x : w) {
    x /= sum;
    sq += x * x;
  }
  mu_eff = 1 / sq;
  c_sigma = (mu_eff + 2) / (nd + mu_eff + 5);
  d_sigma = 1 + 2 * std::max(0.0, std::sqrt((mu_eff - 1) / (nd + 1)) - 1) + c_sigma;
  c_c = (4 + mu_eff / nd) / (nd + 4 + 2 * mu_eff / nd);
  c_1 = 2 / ((nd + 1.3) * (nd + 1.3) + mu_eff);
  c_mu = std::min(1 - c_1, 2 * (mu_eff - 2 + 1 / mu_eff) / ((nd + 2) * (nd + 2) + mu_eff));
  chi_n = std::sqrt(nd) * (1 - 1 / (4 * nd) + 1 / (21 * nd * nd));
  mean.assign(n, 0.5);
  reset_distribution();
}

void CmaEs::reset_distribution() {
  sigma = 0.3;
  p_sigma.assign(n, 0.0);
  p_c.assign(n, 0.0);
  C.assign(n * n, 0.0);
  B.assign(n * n, 0.0);
  for (size_t i = 0; i < n; ++i) C[i * n + i] = B[i * n + i] = 1;
  D.assign(n, 1.0);
  q = 1;
}

std::vector<Candidate> CmaEs::ask(size_t k) {
  samples_.clear();
  std::vector<Candidate> out;
  out.reserve(k);
  std::vector<double> y(n);
  for (size_t s = 0; s < k; ++s) {
    for (size_t j = 0; j < n; ++j) y[j] = D[j] * rng_.next_normal();
    UnitVector x(n);
    for (size_t i = 0; i < n; ++i) {
      double acc = 0;
      for (size_t j = 0; j < n; ++j) acc += B[i * n + j] * y[j];
      x[i] = std::min(std::max(mean[i] + sigma * acc, 0.0), 1.0);
    }
    out.push_back(snap_to_grid(space_, x));
    samples_.push_back(std::move(x));
  }
  return out;
}

void CmaEs::tell(const std::vector<Candidate>&, const std::vector<ObjectiveVector>& objectives) {
  std::vector<UnitVector> xs = std::move(samples_);
  samples_.clear();
  if (objectives.size() != xs.size() || objectives.size() < mu) return;
  const size_t m = xs.size();
  std::vector<double> f(m);
  for (size_t i = 0; i < m; ++i) {
    f[i] = objectives[i].empty() ? NAN : objectives[i][0];
    if (std::isnan(f[i])) f[i] = INFINITY;
  }
  std::vector<size_t> idx(m);
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return total_less(f[a], f[b]); });

  const std::vector<double> m_old = mean;
  for (size_t i = 0; i < n; ++i) {
    double acc = 0;
    for (size_t k = 0; k < mu; ++k) acc += w[k] * xs[idx[k]][i];
    mean[i] = acc;
  }
  std::vector<double> yw(n), t1(n), t2(n);
  for (size_t i = 0; i < n; ++i) yw[i] = (mean[i] - m_old[i]) / sigma;
  // B * (D^-1 * (B^T * yw))
  for (size_t j = 0; j < n; ++j) {
    double acc = 0;
    for (size_t i = 0; i < n; ++i) acc += B[i * n + j] * yw[i];
    t1[j] = acc / D[j];
  }
  for (size_t i = 0; i < n; ++i) {
    double acc = 0;
    for (size_t j = 0; j < n; ++j) acc += B[i * n + j] * t1[j];
    t2[i] = acc;
  }
  const double cs = std::sqrt(c_sigma * (2 - c_sigma) * mu_eff);
  double norm2 = 0;
  for (size_t i = 0; i < n; ++i) {
    p_sigma[i] = (1 - c_sigma) * p_sigma[i] + cs * t2[i];
    norm2 += p_sigma[i] * p_sigma[i];
  }
  const double ps_norm = std::sqrt(norm2);
  q = q * ((1 - c_sigma) * (1 - c_sigma));
  const double ratio = ps_norm / std::sqrt(1 - q) / chi_n;
  const double h_sigma = ratio < 1.4 + 2 / (double(n) + 1) ? 1.0 : 0.0;
  const double cc = std::sqrt(c_c * (2 - c_c) * mu_eff);
  for (size_t i = 0; i < n; ++i) p_c[i] = (1 - c_c) * p_c[i] + h_sigma * cc * yw[i];

  std::vector<double> ysel(mu * n);
  for (size_t k = 0; k < mu; ++k)
    for (size_t i = 0; i < n; ++i) ysel[k * n + i] = (xs[idx[k]][i] - m_old[i]) / sigma;
  double a = 1 - c_1 - c_mu;
  if (h_sigma == 0) a += c_1 * c_c * (2 - c_c);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j <= i; ++j) {
      double rank_mu = 0;
      for (size_t k = 0; k < mu; ++k) rank_mu += w[k] * ysel[k * n + i] * ysel[k * n + j];
      const double v = a * C[i * n + j] + c_1 * p_c[i] * p_c[j] + c_mu * rank_mu;
      C[i * n + j] = v;
      C[j * n + i] = v;
    }
  }
  sigma = std::min(sigma * std::exp((c_sigma / d_sigma) * (ps_norm / chi_n - 1)), 1.0);

  std::vector<double> evals;
  jacobi_eigen(C, n, evals, B);
  for (size_t i = 0; i < n; ++i) D[i] = std::sqrt(std::max(evals[i], 1e-30));

  bool flat = true;
  const uint64_t first = std::bit_cast<uint64_t>(objectives[0].empty() ? NAN : objectives[0][0]);
  for (const ObjectiveVector& o : objectives)
    if (std::bit_cast<uint64_t>(o.empty() ? NAN : o[0]) != first) flat = false;
  // A step size that has collapsed to 0 would turn the next update into 0 / 0.
  if (!(sigma > 0)) flat = true;
  if (flat) {
    for (double& x : mean) x = rng_.next_f64();
    reset_distribution();
  }
}

}  // namespace qb
