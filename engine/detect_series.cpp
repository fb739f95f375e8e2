#include "engine/detect_series.h"

#include <string>

#include "engine/detect.h"

namespace qb {

Result<std::vector<std::vector<double>>> detector_series(const IndicatorReq& req, const BarView& bars) {
  // Same checks and messages as planning the request alone.
  const std::string name = kind_name(req.kind);
  if (req.src == SRC_SLOT) return err("Indikator #0 (" + name + ") verweist auf einen späteren Slot " + std::to_string(req.src_slot));
  if (req.tf < 0) return err("Indikator #0 (" + name + "): Timeframe negativ");
  auto st = validate_detector_params(req);
  if (!st.ok()) return err("Indikator #0: " + st.error());
  const unsigned m = kind_outputs(req.kind);
  const size_t stride = bars.n > 0 ? bars.n : 1;
  std::vector<double> buf(m * stride, 0.0);
  detector_block(**st, bars.n, bars, 0, buf.data(), buf.size(), stride);
  std::vector<std::vector<double>> out(m);
  for (unsigned k = 0; k < m; ++k) out[k].assign(buf.begin() + k * stride, buf.begin() + k * stride + bars.n);
  return out;
}

}  // namespace qb
