// Baseline build of the kernel code.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "engine/indicator.h"
#include "engine/kernel_state.h"

#define QB_KNS kbase
#include "engine/kernel_impl.h"
