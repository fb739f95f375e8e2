/*
 * Builds a request's strategy, times that step alone, then reads its properties; a failed step
 * returns its error and skips the rest.
 */
#include "runner/build_run.h"

#include "runner/build_strategy.h"

namespace qb {

Result<BuiltRun> build_run(const WasmRuntime& runtime, const RunReq& req) {
  const auto t0 = std::chrono::steady_clock::now();
  QB_TRY(compiled, build_strategy(runtime, req.src, req.name));
  const auto built = std::chrono::steady_clock::now();
  QB_TRY(cfg, props_from_req(req.props));
  return BuiltRun{std::move(compiled), std::move(cfg), built - t0};
}

}  // namespace qb
