#include "data/calendar.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "data/bars.h"

namespace qb {

namespace {

using Seconds = cctz::time_point<cctz::seconds>;

Seconds seconds_at(int64_t s) { return Seconds(cctz::seconds(s)); }

int64_t micros_of(const Seconds& tp) {
  return static_cast<int64_t>(tp.time_since_epoch().count()) * MICROS_PER_SECOND;
}

// Instant of 17:00 New York time on the given civil day.
int64_t ny_five_pm(const cctz::time_zone& tz, const cctz::civil_day& d) {
  const auto look = tz.lookup(cctz::civil_second(d.year(), d.month(), d.day(), 17, 0, 0));
  if (look.kind == cctz::time_zone::civil_lookup::SKIPPED)
    throw std::runtime_error("17:00 NY existiert immer");
  return micros_of(look.pre);
}

}  // namespace

std::vector<DayId> assign_trading_days(std::span<const int64_t> times, bool new_york) {
  std::vector<DayId> ids(times.size());
  assign_trading_days(times, new_york, ids);
  return ids;
}

void assign_trading_days(std::span<const int64_t> times, bool new_york, std::span<DayId> ids) {
  if (ids.size() != times.size()) throw std::logic_error("assign_trading_days: eine Id je Zeit");
  if (!new_york) {
    // Bars of one day follow each other: one comparison each instead of a division.
    int64_t lo = 0;
    bool have = false;
    DayId id = 0;
    for (size_t i = 0; i < times.size(); ++i) {
      const int64_t t = times[i];
      if (!(have && t >= lo && static_cast<uint64_t>(t) - static_cast<uint64_t>(lo) < uint64_t{MICROS_PER_DAY})) {
        const int64_t d = floor_div(t, MICROS_PER_DAY);
        lo = d * MICROS_PER_DAY;
        have = true;
        id = static_cast<DayId>(d);
      }
      ids[i] = id;
    }
    return;
  }
  if (times.empty()) return;
  cctz::time_zone tz;
  if (!cctz::load_time_zone("America/New_York", &tz)) throw std::runtime_error("tzdb enthält America/New_York");
  const cctz::civil_day epoch(1970, 1, 1);
  int64_t lo = 0, hi = 0;  // cached trading day [lo, hi); empty at the start
  DayId id = 0;
  for (size_t i = 0; i < times.size(); ++i) {
    const int64_t t = times[i];
    if (lo <= t && t < hi) {
      ids[i] = id;
      continue;
    }
    const cctz::civil_second local = cctz::convert(seconds_at(floor_div(t, MICROS_PER_SECOND)), tz);
    cctz::civil_day d(local);
    if (local.hour() >= 17) d += 1;
    lo = ny_five_pm(tz, d - 1);
    hi = ny_five_pm(tz, d);
    id = static_cast<DayId>(d - epoch);
    ids[i] = id;
  }
}

std::string format_timeframe(int64_t step) {
  const int64_t s = step / MICROS_PER_SECOND;
  if (step >= MICROS_PER_SECOND) {
    if (s % 86'400 == 0) return std::to_string(step / MICROS_PER_DAY) + "d";
    if (s % 3'600 == 0) return std::to_string(step / MICROS_PER_HOUR) + "h";
    if (s % 60 == 0) return std::to_string(step / MICROS_PER_MINUTE) + "m";
  }
  return std::to_string(s) + "s";
}

std::string format_bar_date(int64_t t) {
  const CivilDate c = civil_from_days(floor_div(t, MICROS_PER_DAY));
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(c.year), c.month, c.day);
  return buf;
}

}  // namespace qb
