// Build of the kernel code for processors with fused multiply-add and 256-bit vectors. The
// target switch comes after every library header, so only this file's own functions (all of
// them internal or in their own namespace) are compiled for it.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "common/float.h"
#include "common/minmax.h"
#include "engine/indicator.h"
#include "engine/kernel_state.h"

#pragma GCC push_options
#pragma GCC target("avx2,fma")
#define QB_KNS kfma
#include "engine/kernels.inc"
#pragma GCC pop_options
