// The search space of an optimisation and the interface of its five search methods. The methods
// work in the unit cube of the searched inputs and hand out candidates already snapped to the
// inputs' grids; every objective value is minimised.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "records/types.h"

namespace qb {

inline constexpr size_t MAX_SEARCH_PARAMS = 64;
inline constexpr size_t SOBOL_MAX_DIMS = 21;
// Lets a quotient such as 2.9999999999999996 count as 3 steps.
inline constexpr double GRID_EPS = 1e-9;

enum class OptMethod : uint8_t { grid = 0, sobol = 1, tpe = 2, cma = 3, nsga = 4 };

using UnitVector = std::vector<double>;
using ObjectiveVector = std::vector<double>;
// One candidate: a value per searched input, in the order of the search space.
using Candidate = std::vector<double>;

// Candidates compared by the exact bit patterns of their values (0.0 and -0.0 differ).
struct CandidateHash {
  size_t operator()(const Candidate& c) const;
};
struct CandidateBitsEqual {
  bool operator()(const Candidate& a, const Candidate& b) const;
};

class Optimizer {
 public:
  virtual ~Optimizer() = default;
  // Up to n candidates; fewer (down to none) when the method has run out.
  virtual std::vector<Candidate> ask(size_t n) = 0;
  // The candidates of the last ask, in order, with one objective vector each.
  virtual void tell(const std::vector<Candidate>& points, const std::vector<ObjectiveVector>& objectives) = 0;
  virtual size_t batch_size() const = 0;
};

// Saturating: a negative or NaN quotient gives 1 value, an overflowing one 2^64 - 1.
uint64_t step_count(const ParamReq& p);
// The number of points of a grid over the space; none when a parameter is continuous or the
// product does not fit in 64 bits.
bool grid_size(const std::vector<ParamReq>& space, uint64_t& total);

Result<std::vector<ParamReq>> validate_search_space(std::vector<ParamReq> space);

// The space of an optimisation of a run with `inputs`: the searched parameters, checked, and
// every input of the run that is not searched, kept at its value.
struct SearchSpace {
  std::vector<ParamReq> params;
  std::vector<NamedValue> fixed;
};
Result<SearchSpace> search_space(std::vector<ParamReq> params, std::span<const NamedValue> inputs);
Result<OptMethod> parse_opt_method(std::string_view name);
const char* opt_method_name(OptMethod m);

// Values for the first min(space, n) coordinates of u.
Candidate snap_to_grid(const std::vector<ParamReq>& space, const double* u, size_t n);
inline Candidate snap_to_grid(const std::vector<ParamReq>& space, const UnitVector& u) {
  return snap_to_grid(space, u.data(), u.size());
}
// The centre of a value's grid cell (stepped) or its position in the range (continuous).
double value_to_unit(const ParamReq& p, double v);

// Method seeds derived from the request seed.
inline constexpr uint64_t TPE_SEED_XOR = 0x7e7e7e7e;
inline constexpr uint64_t CMA_SEED_XOR = 0xc3a5c85c;
inline constexpr uint64_t NSGA_SEED_XOR = 0x5eed9a11;

Result<std::unique_ptr<Optimizer>> new_optimizer(OptMethod method, const std::vector<ParamReq>& space, uint64_t seed,
                                                 size_t goals);

}  // namespace qb
