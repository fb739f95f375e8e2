// Minimum and maximum that skip a NaN operand: NaN only when both are NaN; of two equal values
// the first. Used in the bar steps of the simulation, the indicator kernels and the detectors.
#pragma once

namespace qb {

[[gnu::always_inline]] inline double nan_min(double a, double b) { return (b < a || a != a) ? b : a; }
[[gnu::always_inline]] inline double nan_max(double a, double b) { return (b > a || a != a) ? b : a; }

}  // namespace qb
