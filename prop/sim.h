// The run's trading days as the challenge evaluation sees them, and one challenge attempt
// replayed day by day at one position scale.
#pragma once
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "engine/sim.h"
#include "prop/challenge.h"

namespace qb {

struct PropDay {
  double pnl = 0;
  double low = 0;
  double high = 0;
  double max_qty = 0;
  double max_value = 0;
  int32_t day = 0;
  int32_t gap = 1;
  bool overnight = false;
  bool weekend = false;
  bool traded = false;
};

enum class FailReason : uint8_t {
  daily_loss = 0,
  max_dd = 1,
  time = 2,
  overnight = 3,
  weekend = 4,
  qty = 5,
  leverage = 6,
  slow = 7,
  none = 255,
};
const char* fail_reason_name(FailReason r);  // null for none

struct ScaleOutcome {
  double progress = 0;
  double room = 1;
  double payout = 0;
  uint32_t days = 0;
  uint8_t phase = 0;
  FailReason fail = FailReason::none;
  FailReason funded_fail = FailReason::none;
  bool pass = false;
  bool consistency_held = false;
};

inline constexpr int32_t PROP_SLOW_DAYS = 182;
inline constexpr uint32_t PROP_FUNDED_DAYS = 60;
inline constexpr uint32_t PROP_INSTANT_FUNDED_DAYS = 30;
inline constexpr int32_t PROP_MONTH_START_MIN_DAYS = 91;

std::vector<PropDay> prop_days_from_run(std::span<const DayRecord> records);

// One examined day of a replay (the detail's rows).
struct PropRow {
  double eq, lo, floor, daily, target;
  uint32_t t;
  uint8_t phase;
};

// Attempt over days[from..] or over an explicit index order (a resampled history).
ScaleOutcome simulate_challenge(std::span<const PropDay> days, size_t from, const ChallengeRules& rules,
                                double scale, bool track_room);
ScaleOutcome simulate_challenge(std::span<const PropDay> days, std::span<const uint32_t> order,
                                const ChallengeRules& rules, double scale, bool track_room);
// The same with every examined day recorded, funded stage included.
ScaleOutcome simulate_challenge_rows(std::span<const PropDay> days, std::span<const uint32_t> order,
                                     const ChallengeRules& rules, double scale, std::vector<PropRow>& rows);
ScaleOutcome simulate_challenge_rows(std::span<const PropDay> days, size_t from, const ChallengeRules& rules,
                                     double scale, std::vector<PropRow>& rows);

// (passes, starts) over the month starts with at least 91 calendar days of history after them.
std::pair<uint32_t, uint32_t> month_start_passes(std::span<const PropDay> days, const ChallengeRules& rules,
                                                 double scale);

enum class RuleSwitch { overnight, weekend, qty, leverage, consistency };
RuleSwitch rule_switch_for(FailReason r);
bool simulate_without_rule(std::span<const PropDay> days, const ChallengeRules& rules, RuleSwitch sw);

// Year and month (proleptic Gregorian) of a day number since 1970-01-01.
std::pair<int32_t, uint32_t> year_month_of(int32_t day);

}  // namespace qb
