// Tree-structured Parzen estimator: quasi-random start-up points, then per parameter a mixture of
// truncated Gaussians over the best and over the rest of the observations; each candidate is the
// best density ratio among 24 samples from the good model.
#pragma once
#include <memory>
#include <unordered_set>
#include <vector>

#include "common/rng.h"
#include "optim/optimizer.h"
#include "optim/sobol.h"

namespace qb {

inline constexpr size_t TPE_STARTUP = 32;
inline constexpr size_t TPE_GOOD_MAX = 25;
inline constexpr size_t TPE_BAD_MAX = 256;
inline constexpr size_t TPE_SAMPLES = 24;
inline constexpr size_t TPE_BATCH = 32;
// Start-up points in a row that were all proposed before: the space has no new point left.
inline constexpr size_t TPE_MAX_DISCARDS = 100000;

// One parameter's mixture for one set of observations; the last component is the prior. The
// data components are sorted by centre.
struct ParzenEstimator {
  std::vector<double> mu, sigma, factor;
  // Per component 1 / sigma and the exponent below which its term vanishes beside the prior's.
  std::vector<double> inv_sigma, cut;
  double reach = 0;  // largest distance from a centre at which a term still counts
  double density(double u) const;
};

ParzenEstimator parzen_build(std::vector<double> x, double cell_width);

class TpeSearch final : public Optimizer {
 public:
  TpeSearch(std::vector<ParamReq> space, uint64_t seed);
  std::vector<Candidate> ask(size_t n) override;
  void tell(const std::vector<Candidate>& points, const std::vector<ObjectiveVector>& objectives) override;
  size_t batch_size() const override { return TPE_BATCH; }

  struct Observation {
    UnitVector u;
    double score;
  };
  const std::vector<Observation>& observations() const { return obs_; }
  // The good and bad observation indices of the model the next ask builds (empty below start-up).
  void split(std::vector<size_t>& good, std::vector<size_t>& bad) const;

 private:
  Candidate next_startup();

  std::vector<ParamReq> space_;
  std::vector<double> cell_;
  std::vector<Observation> obs_;
  std::unique_ptr<SobolState> startup_;
  std::unordered_set<Candidate, CandidateHash, CandidateBitsEqual> tried_;
  XoshiroRng rng_;
};

}  // namespace qb
