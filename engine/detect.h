// The twenty market-structure detectors (request kinds 100..119): parameter checks, the
// starting state, and the bar-by-bar step used inside simulations and for chart series.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/result.h"
#include "engine/indicator.h"

namespace qb {

struct DetectorState;
struct DetectorStateDelete {
  void operator()(DetectorState*) const noexcept;
};
using DetectorBox = std::unique_ptr<DetectorState, DetectorStateDelete>;

// Checks the four parameters of a detector request and builds its starting state. Source and
// timeframe are not looked at. Messages carry no request number (the planner adds it).
Result<DetectorBox> validate_detector_params(const IndicatorReq& req);

// Advances the detector by one bar; out[0..3] get its outputs (beyond kind_outputs unused).
void detect_step(double out[4], DetectorState& s, double o, double h, double l, double c, int64_t t,
                 int32_t day);

// Feeds bars start .. start+count-1 of the view; output k of the j-th bar goes to
// values[k * stride + j] for k < kind_outputs(kind).
void detector_block(DetectorState& s, size_t count, const BarView& bars, size_t start, double* values,
                    size_t values_len, size_t stride);

const IndicatorReq& detector_req(const DetectorState& s);

}  // namespace qb
