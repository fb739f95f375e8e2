// The output series of one detector request over a whole bar view (one vector per output).
#pragma once
#include <vector>

#include "common/result.h"
#include "engine/indicator.h"

namespace qb {

Result<std::vector<std::vector<double>>> detector_series(const IndicatorReq& req, const BarView& bars);

}  // namespace qb
