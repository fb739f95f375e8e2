// One bar series as six parallel columns, and the pure time and calendar helpers shared by
// the bar store, the engine and every later subsystem.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qb {

constexpr int64_t kMicrosPerSecond = 1'000'000;
constexpr int64_t kMicrosPerMinute = 60'000'000;
constexpr int64_t kMicrosPerHour = 3'600'000'000;
constexpr int64_t kMicrosPerDay = 86'400'000'000;

// Columns: open time (µs since 1970 UTC), open, high, low, close, volume. All equal length.
struct Bars {
  std::vector<int64_t> t;
  std::vector<double> o, h, l, c, v;

  size_t size() const { return t.size(); }
  bool empty() const { return t.empty(); }
  void reserve(size_t n);
  void clear();
  bool operator==(const Bars&) const = default;
};

void push_bar(Bars& b, int64_t t, double o, double h, double l, double c, double v);
Bars bars_with_capacity(size_t n);
// Copies bars [from, to); callers guarantee from <= to <= size.
Bars slice_bars(const Bars& b, size_t from, size_t to);
void append_bars(Bars& dst, const Bars& src);
// step > 0; buckets aligned to 1970-01-01 00:00 UTC.
Bars resample_bars(const Bars& b, int64_t step);
// The same over rows [from, to) only, without copying them first.
Bars resample_bars(const Bars& b, size_t from, size_t to, int64_t step);

// Bar buffer with day ids and a fixed capacity (forward tests fill it bar by bar).
struct DayBars {
  Bars bars;
  std::vector<uint32_t> day;
  size_t capacity = 0;
  size_t size() const { return bars.size(); }
};
DayBars bars_with_days_capacity(size_t n);

// "YYYY-MM-DD" → µs at 00:00 UTC, or "Datum `{}`: erwartet YYYY-MM-DD".
Result<int64_t> parse_date(std::string_view text);
// "15m" → 900'000'000, or "Timeframe `{}`" / "Timeframe `{}`: Einheit s, m, h oder d".
Result<int64_t> parse_timeframe(std::string_view text);

int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
  bool operator==(const CivilDate&) const = default;
};
CivilDate civil_from_days(int64_t days);
// "2023-11-14 22:13"
std::string civil_from_micros(int64_t t);

inline int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

struct NyOffset {
  int64_t valid_from;
  int64_t valid_to;
  int64_t offset;  // µs, -5h or -4h
};
NyOffset ny_utc_offset(int64_t t);

// Request id of a kind position 0..74: 1..55 then 100..119.
int indicator_kind_id(int position);

}  // namespace qb
