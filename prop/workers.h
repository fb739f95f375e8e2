// Resampled histories and the pool of pinned workers that evaluates distinct rule sets.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "prop/sim.h"

namespace qb {

inline constexpr std::array<double, 8> SIZE_SCALES{0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 1.75, 2.0};
inline constexpr size_t SIZE_ONE = 3;  // the run as traded
inline constexpr uint32_t PROP_BOOTSTRAP_DAYS = 243;
inline constexpr uint32_t PROP_BLOCK_DAYS = 5;
inline constexpr uint32_t PROP_CHECK_HISTORIES = 2000;
inline constexpr uint32_t PROP_DETAIL_HISTORIES = 40;

// m histories of 243 indices below n (n >= 1), drawn in blocks of 5 consecutive days that wrap.
std::vector<uint32_t> random_start_days(size_t n, size_t m, uint64_t seed);

enum class ChallengeClass : uint8_t { pass, almost, nofit };
enum class RobustnessVerdict : uint8_t { robust, wechselhaft, fragil };

struct ChallengeHints {
  std::optional<size_t> size;
  double progress = 0;
  bool consistency = false;
  bool slow = false;
  std::optional<FailReason> only;
  uint8_t phase = 0;
};

struct ChallengeProfile {
  double worst_day = 0;
  double worst_dd = 0;
  double qty = 0;
  double lev = 0;
  double net = 0;
  double best_share = 0;
  uint32_t held = 0;
  uint32_t weekend = 0;
  uint32_t traded = 0;
  uint32_t to_target = 0;
};

struct ChallengeOutcome {
  uint64_t job = 0;
  ChallengeClass cls = ChallengeClass::nofit;
  ChallengeHints hints;
  std::array<ScaleOutcome, 8> scales{};
  std::array<double, 8> rates{};
  double lo = 0, hi = 1;
  double days_med = 0, days_p90 = 0;
  double fees = 0;
  double payout = 0;
  double ev = 0;
  std::array<uint32_t, 8> fails{};
  RobustnessVerdict verdict = RobustnessVerdict::fragil;
  uint64_t size = SIZE_ONE;
  std::array<uint32_t, 2> starts{};
  ChallengeProfile profile;
  bool lucky = false;
};

// Everything the check computes for one rule set (jobs carry fee 0 and split 1).
ChallengeOutcome challenge_outcome(uint64_t job, std::span<const PropDay> days, std::span<const uint32_t> histories,
                                   const ChallengeRules& rules);

// Worker count for a pool: logical processors (4 when unknown), at most the jobs, at least 1.
size_t prop_worker_count(size_t jobs, size_t logical);

// One outcome per job in job order on pinned workers; `workers` 0 takes the processor count. A
// fault inside a job is rethrown after the other jobs ran.
std::vector<ChallengeOutcome> run_prop_pool(std::span<const ChallengeRules> jobs, std::span<const PropDay> days,
                                            std::span<const uint32_t> histories, size_t workers = 0);

}  // namespace qb
