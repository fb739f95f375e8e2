// Fresh backtests of the current run's strategy on parts of its own bars: randomly placed
// windows of whole trading days, and five purged sections for cross-validation.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "data/load.h"
#include "records/types.h"
#include "runner/host.h"
#include "runner/pool.h"

namespace qb {

constexpr uint64_t MAX_WINDOWS = 1000;
constexpr size_t CV_SECTIONS = 5;
constexpr double CV_EMBARGO_SHARE = 0.02;

// What the replies read of one window's backtest.
struct WindowFigures {
  double net = 0;     // "Net Profit"
  double trades = 0;  // "Closed Trades"
  double dd = 0;      // "Max Drawdown %"
};

// `count` windows of `days` whole trading days with uniformly drawn first days.
Result<std::vector<BarWindow>> random_day_windows(std::span<const DayId> day, uint64_t count, uint64_t days,
                                                  uint64_t seed);
// The five sections of n bars with the embargo between them.
Result<std::vector<BarWindow>> purged_sections(size_t n);
// More than half profitable, and the others sum to a profit without the best one.
bool purged_cv_passed(std::span<const double> nets);

nlohmann::json window_result_json(const Bars& bars, uint64_t from, uint64_t to, const WindowFigures& f);

// Runs the windows on the worker pool and keeps only their figures.
Result<std::vector<WindowFigures>> run_window_figures(const WasmRuntime& runtime, const RunReq& req,
                                                      const LoadedBars& loaded, std::span<const BarWindow> windows,
                                                      size_t workers = 0);

// The replies of `mc_windows` (count already checked against MAX_WINDOWS by the caller) and
// `purged_cv`, seeded and computed from the run's request, bars and hash.
Result<nlohmann::json> mc_windows_json(const WasmRuntime& runtime, const RunReq& req, const LoadedBars& loaded,
                                       uint64_t hash, uint64_t count, uint64_t days, size_t workers = 0);
Result<nlohmann::json> purged_cv_json(const WasmRuntime& runtime, const RunReq& req, const LoadedBars& loaded,
                                      size_t workers = 0);

}  // namespace qb
