// The Monte Carlo drawdown's inner loops, built once for the baseline processor and once for
// AVX2 (see mc_kernels.inc).
#pragma once
#include <cstddef>
#include <cstdint>

namespace qb {

struct McKernels {
  // `count` shuffles' indices, u16 or u32 each (wide).
  void (*draw)(uint64_t& s, uint32_t m, uint32_t count, void* out, bool wide);
  // One shuffle of a from its indices; the new order is copied to lane.
  void (*swap)(float* a, uint32_t m, const void* idx, bool wide, float* lane);
  // The same, drawing the indices on the way.
  void (*draw_swap)(float* a, uint32_t m, uint64_t& s, float* lane);
  // The deepest drawdown of each of the first `lanes` orders of a group: four lanes `stride`
  // floats apart, each zero past m up to a multiple of four.
  void (*pass)(const float* group, size_t stride, uint32_t m, double capital, bool exact, uint32_t lanes,
               double* out);
};

namespace mcbase {
extern const McKernels kernels;
}
namespace mcavx2 {
extern const McKernels kernels;
}

}  // namespace qb
