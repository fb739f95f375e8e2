// Build of the Monte Carlo drawdown's loops for processors with AVX2 and BMI2: the same
// operations in three-operand forms, four lanes to a register, and mulx. No FMA: the target
// leaves it out, so no add can be fused with anything.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "common/minmax.h"
#include "engine/mc_kernels.h"

#pragma GCC push_options
#pragma GCC target("avx2,bmi2")
#define QB_MCNS mcavx2
#define QB_MC_WIDE 1
#define QB_MC_AVX __attribute__((target("avx2,bmi2")))
#include "engine/mc_kernels.inc"
#pragma GCC pop_options
