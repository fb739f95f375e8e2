// The scrambled Sobol sequence (Joe and Kuo's direction numbers, Gray-code order, one random
// digital shift per dimension) and grid enumeration.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "optim/optimizer.h"

namespace qb {

using SobolDirections = std::array<uint32_t, 32>;

// The direction numbers v_0 .. v_31 of dimension d (1-based, d <= SOBOL_MAX_DIMS).
SobolDirections sobol_directions(size_t d);

struct SobolState {
  std::vector<SobolDirections> dirs;
  std::vector<uint32_t> shift;
  std::vector<uint32_t> point;
  uint64_t index = 0;
};

// dims <= SOBOL_MAX_DIMS; the shifts are drawn from a generator seeded with seed.
SobolState sobol_state(size_t dims, uint64_t seed);
// The next unit point into u (dims values); false once 2^32 points have been produced.
bool sobol_next(SobolState& s, double* u);

class SobolSearch final : public Optimizer {
 public:
  SobolSearch(std::vector<ParamReq> space, uint64_t seed) : space_(std::move(space)), s_(sobol_state(space_.size(), seed)) {}
  std::vector<Candidate> ask(size_t n) override;
  void tell(const std::vector<Candidate>&, const std::vector<ObjectiveVector>&) override {}
  size_t batch_size() const override { return 1024; }
  const SobolState& state() const { return s_; }

 private:
  std::vector<ParamReq> space_;
  SobolState s_;
};

Result<std::unique_ptr<SobolSearch>> sobol_new(const std::vector<ParamReq>& space, uint64_t seed);

class GridSearch final : public Optimizer {
 public:
  GridSearch(std::vector<ParamReq> space, uint64_t total) : space_(std::move(space)), total_(total) {}
  std::vector<Candidate> ask(size_t n) override;
  void tell(const std::vector<Candidate>&, const std::vector<ObjectiveVector>&) override {}
  size_t batch_size() const override { return 1024; }
  uint64_t total() const { return total_; }

 private:
  std::vector<ParamReq> space_;
  uint64_t next_ = 0;
  uint64_t total_;
};

}  // namespace qb
