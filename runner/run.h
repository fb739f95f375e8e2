// Running a compiled strategy over bars, and reading its declarations and buffers.
#pragma once
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "data/load.h"
#include "engine/sim.h"
#include "runner/host.h"

namespace qb {

// A strategy's indicator requests in declaration order.
struct StrategyInfo {
  std::vector<IndicatorReq> requests;
};

// One whole run: instantiation, requests, simulation, bar loop, logs, drawings, plots. With a
// live input the bars are the forward test's buffer columns and the run waits for live bars.
// The columns (and base bars) must stay alive and unchanged while the call runs. A broken
// host-side assumption throws std::runtime_error.
Result<SimResult> run_compiled(const CompiledStrategy& compiled, const BarView& bars, const SimConfig& cfg,
                               std::span<const NamedValue> inputs, bool collect, const BaseBars* base_bars,
                               std::optional<LiveInput> live);
// The same with base bars given as a view (a window of a longer base-bar index list).
Result<SimResult> run_compiled_view(const CompiledStrategy& compiled, const BarView& bars, const SimConfig& cfg,
                                    std::span<const NamedValue> inputs, bool collect, const BaseBarsView* base_bars);
// `info`, when given, receives the requests the run's instance declared: what inspect_strategy
// with the same inputs reads, without a second instance.
Result<SimResult> run_compiled(const CompiledStrategy& compiled, const Bars& bars, std::span<const DayId> day,
                               const SimConfig& cfg, std::span<const NamedValue> inputs, bool collect,
                               const BaseBars* base_bars = nullptr, StrategyInfo* info = nullptr);

Result<StrategyInfo> inspect_strategy(const CompiledStrategy& compiled, std::span<const NamedValue> inputs);

Result<std::vector<IndicatorReq>> read_requests(const GuestMemory& mem, uint64_t abi);

struct LogRecords {
  std::vector<LogLine> lines;
  uint32_t dropped = 0;
};
struct DrawingRecords {
  std::vector<Drawing> draws;
  uint32_t dropped = 0;
};
LogRecords read_log_records(const GuestMemory& mem, uint64_t abi);
DrawingRecords read_drawings(const GuestMemory& mem, uint64_t abi);

}  // namespace qb
