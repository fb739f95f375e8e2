// How often an event followed units (trading days or bars) on which up to four conditions held.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "data/bars.h"
#include "data/calendar.h"

namespace qb {

constexpr size_t FREQ_MAX_CONDITIONS = 4;

enum class FreqKind : uint8_t { candle, streak, gap, break_prev, weekday, month, hour, trend };

struct FreqCondition {
  FreqKind kind = FreqKind::candle;
  // The direction flag (true for the first name), or the weekday, month or hour.
  uint8_t flag = 0;
  // The gap in percent, or the streak or trend length.
  double value = 0;
};

struct FreqYear {
  int64_t year = 0;
  uint64_t k = 0, n = 0;
};

struct FreqReport {
  uint64_t k = 0, n = 0;
  double lo = 0, hi = 1;
  uint64_t baseK = 0, baseN = 0;
  std::vector<FreqYear> years;
  std::array<std::array<uint64_t, 2>, 2> halves{};  // (k, n) of the first and second half
  uint64_t units = 0;
  int64_t first = 0, last = 0;
};

Result<FreqReport> frequency_report(const Bars& bars, std::span<const DayId> day, const nlohmann::json& req);

Result<FreqCondition> parse_freq_condition(const nlohmann::json& c);
Result<bool> parse_freq_dir(const nlohmann::json& c, const std::string& first, const std::string& second);
Result<double> parse_freq_n(const nlohmann::json& c, double lo, double hi);
// "Some(60.0)" or "None".
std::string freq_n_display(const nlohmann::json& c);

nlohmann::json freq_report_json(const FreqReport& r);

}  // namespace qb
