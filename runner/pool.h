// Batches of backtests over windows of one run's bars, on worker threads pinned to the
// machine's physical cores.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "common/result.h"
#include "data/load.h"
#include "engine/sim.h"
#include "records/types.h"
#include "runner/host.h"

namespace qb {

// bars first .. end - 1
using BarWindow = std::pair<uint64_t, uint64_t>;

// Builds the request's strategy and configuration once and runs it on every window (collect
// off). Results in window order, or the message of the first failed window. A fault inside a
// job throws std::runtime_error "Worker: {}" after the other windows ran (common/parallel.h).
// `workers` 0 means one per logical processor.
Result<std::vector<SimResult>> run_windows_parallel(const WasmRuntime& runtime, const RunReq& req,
                                                    const LoadedBars& loaded, std::span<const BarWindow> windows,
                                                    size_t workers = 0);

// The same batch, but each window's result goes to keep(window index, result) on the worker
// that ran it and is released right after, so a batch of many windows holds only what `keep`
// takes. keep is called once per successful window, never twice for one index.
Status run_windows_each(const WasmRuntime& runtime, const RunReq& req, const LoadedBars& loaded,
                        std::span<const BarWindow> windows, const std::function<void(size_t, SimResult&)>& keep,
                        size_t workers = 0);

}  // namespace qb
