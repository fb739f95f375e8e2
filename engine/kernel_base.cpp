// Baseline build of the kernel code.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "common/float.h"
#include "common/minmax.h"
#include "engine/indicator.h"
#include "engine/kernel_state.h"

#define QB_KNS kbase
#include "engine/kernels.inc"
