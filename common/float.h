// The NaN that marks a missing value in every float series and price.
#pragma once
#include <limits>

namespace qb {

inline constexpr double F64_NAN = std::numeric_limits<double>::quiet_NaN();

}  // namespace qb
