// Loading the bars of one run: period, year files on parallel reader threads, chart
// timeframe, trading-day ids and the base bars of the bar magnifier.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "data/bars.h"
#include "data/calendar.h"

namespace qb {

// The stored (finer) bars behind the chart bars. Chart bar i owns the base bars
// first[i] .. first[i + 1] - 1; first has one entry per chart bar plus one, the last being
// the number of base bars.
struct BaseBars {
  std::vector<double> open, high, low;
  std::vector<uint32_t> first;
  bool operator==(const BaseBars&) const = default;
};

// Chart bars (strictly increasing times), one trading-day id per chart bar, and the base bars
// when the magnifier was asked for with a chart timeframe.
struct LoadedBars {
  Bars bars;
  std::vector<DayId> day;
  std::optional<BaseBars> base;
};

// first[i] = number of base bars whose time is before chart_times[i]; then the base count.
// Takes the base bars by value so that a caller done with them can move them in.
BaseBars base_bar_map(Bars base, std::span<const int64_t> chart_times);

// dataset: a DatasetSpec; tf, from, to: empty for "not given"; roll "utc" or "ny".
// Failures are German message texts. Internal failures (a reader thread that crashed, a
// missing New York zone) throw std::runtime_error for the computing command to report.
// Holds no lock; runs one scoped reader thread per year file the period touches.
Result<LoadedBars> load_bars(const std::filesystem::path& data_dir, std::string_view dataset, std::string_view tf,
                             std::string_view from, std::string_view to, std::string_view roll, bool magnifier);

}  // namespace qb
