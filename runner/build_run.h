// The start of every run of a request: its strategy built, then its backtest properties read.
// The backtest, the optimisation, the forward test and the window batches begin here.
#pragma once
#include <chrono>

#include "common/result.h"
#include "engine/sim_config.h"
#include "records/types.h"
#include "runner/host.h"

namespace qb {

struct BuiltRun {
  CompiledStrategy compiled;
  SimConfig cfg;
  std::chrono::steady_clock::duration build_time{};  // of the build alone
};

// A source that does not build is reported before a property that does not read.
Result<BuiltRun> build_run(const WasmRuntime& runtime, const RunReq& req);

}  // namespace qb
