// The run summary shown after a backtest: per-side trade figures, the 67 criteria, trading days,
// months, weekdays, a P&L histogram, the chart series, log lines and diagnostics.
#pragma once
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "data/load.h"
#include "engine/indicator.h"
#include "engine/sim.h"

namespace qb {

// Everything but `timings`, which the caller adds once the report is done. `inputs` is the
// strategy's declared inputs as a JSON array, written as they are.
nlohmann::json run_summary(const SimResult& r, const LoadedBars& loaded, double capital,
                           std::span<const IndicatorReq> requests, nlohmann::json inputs);
// The same in two steps: all but the run's figures (`criteria`, `hash`), which need no metric,
// then the figures once they are settled.
nlohmann::json run_summary_without_figures(const SimResult& r, const LoadedBars& loaded, double capital,
                                           std::span<const IndicatorReq> requests, nlohmann::json inputs);
void add_run_figures(nlohmann::json& summary, const SimResult& r);

// The chart series: one entry per indicator output slot, per detector output and per plot.
nlohmann::json chart_series(std::span<const IndicatorReq> requests, std::span<const PlotSeries> plots);

// "@4h", "@90m", "@45s"; empty for tf <= 0.
std::string tf_suffix(int64_t tf_us);
// The four parameters up to the last one that is not 0, joined with ",".
std::string param_text(const double (&p)[4]);

// "00000000000000ff"
std::string hash_text(uint64_t h);

}  // namespace qb
