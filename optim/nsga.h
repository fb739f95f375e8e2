// NSGA-II: binary tournament, simulated binary crossover and polynomial mutation in the unit
// cube; survivors by non-dominated sorting and crowding distance.
#pragma once
#include <vector>

#include "common/rng.h"
#include "optim/optimizer.h"

namespace qb {

inline constexpr size_t NSGA_POP = 100;

struct NsgaMember {
  UnitVector u;
  ObjectiveVector f;
  uint64_t rank = 0;
  double crowding = 0;
};

// Does a dominate b (minimising; a vector with a NaN is dominated by one without).
bool nsga_dominates(const ObjectiveVector& a, const ObjectiveVector& b);
// Fronts of members by merged index, front 0 first.
std::vector<std::vector<size_t>> nsga_fronts(const std::vector<NsgaMember>& m);

class Nsga2 final : public Optimizer {
 public:
  Nsga2(std::vector<ParamReq> space, uint64_t seed) : space_(std::move(space)), rng_(seed ^ NSGA_SEED_XOR) {}
  std::vector<Candidate> ask(size_t k) override;
  void tell(const std::vector<Candidate>& points, const std::vector<ObjectiveVector>& objectives) override;
  size_t batch_size() const override { return NSGA_POP; }
  const std::vector<NsgaMember>& population() const { return pop_; }

 private:
  size_t tournament();
  void crossover(UnitVector& c1, UnitVector& c2);
  void mutate(UnitVector& x);

  std::vector<ParamReq> space_;
  std::vector<NsgaMember> pop_;
  std::vector<UnitVector> pending_;
  XoshiroRng rng_;
};

}  // namespace qb
