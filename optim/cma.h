// CMA-ES in the unit cube: rank-one and rank-mu covariance updates, cumulative step-size
// adaptation, a full eigen-decomposition per generation and a restart after a flat generation.
#pragma once
#include <vector>

#include "common/rng.h"
#include "optim/optimizer.h"

namespace qb {

// cyclic Jacobi eigen-decomposition of the symmetric n x n matrix a (row-major): the
// eigenvalues into d (unsorted), the eigenvectors as the columns of v.
void jacobi_eigen(std::vector<double> a, size_t n, std::vector<double>& d, std::vector<double>& v);

class CmaEs final : public Optimizer {
 public:
  CmaEs(std::vector<ParamReq> space, uint64_t seed);
  std::vector<Candidate> ask(size_t n) override;
  void tell(const std::vector<Candidate>& points, const std::vector<ObjectiveVector>& objectives) override;
  size_t batch_size() const override { return lambda; }

  // The strategy parameters and state, readable for checks.
  size_t n, lambda, mu;
  std::vector<double> w;
  double mu_eff, c_sigma, d_sigma, c_c, c_1, c_mu, chi_n;
  std::vector<double> mean;
  double sigma = 0.3;
  std::vector<double> p_sigma, p_c, C, B, D;
  double q = 1;

 private:
  void reset_distribution();

  std::vector<ParamReq> space_;
  std::vector<UnitVector> samples_;
  XoshiroRng rng_;
};

}  // namespace qb
