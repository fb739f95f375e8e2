// The optimisation driver bound to a compiled strategy: its declared inputs, its runs through the
// strategy host, and workers pinned to the physical cores in turn.
#pragma once
#include "optim/driver.h"
#include "runner/host.h"

namespace qb {

// The compiled strategy must outlive the returned value.
OptStrategy opt_strategy(const CompiledStrategy& compiled);

}  // namespace qb
