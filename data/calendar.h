// Trading-day ids under the two day rolls, and the timeframe and date labels of the store.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qb {

// Days since 1970-01-01 of a bar's trading day. Signed, so that bars before 1970 keep
// increasing ids.
using DayId = int32_t;

// roll "utc": the bar's UTC date. roll "ny": the New York date on which the trading day ends
// at 17:00 New York time. Times in any order. The ny roll throws std::runtime_error when the
// zone database lacks America/New_York (an internal failure for the caller).
std::vector<DayId> assign_trading_days(std::span<const int64_t> times, bool new_york);
// The same into out, which holds one id per time; parts of a series may go to different threads.
void assign_trading_days(std::span<const int64_t> times, bool new_york, std::span<DayId> out);

// 60'000'000 -> "1m", 14'400'000'000 -> "4h", 90'000'000 -> "90s", under a second -> "0s".
std::string format_timeframe(int64_t step);

// UTC date of a time as "YYYY-MM-DD" (year at least four digits).
std::string format_bar_date(int64_t t);

}  // namespace qb
