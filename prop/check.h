// The challenge check over every challenge on offer, its result records, and the detail of one
// challenge. The application layer supplies the run's facts and the challenge list.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "prop/workers.h"
#include "records/json.h"

namespace qb {

// What the evaluation reads of the current run.
struct PropRunFacts {
  std::vector<PropDay> days;
  uint64_t hash = 0;
  std::string sizing;  // "pct", "risk", "units", "cash"
  double capital = 0;
};

// t: how the run's money grows with the challenge's account.
double challenge_scale_factor(const PropRunFacts& run, double account);

// The rule set of a challenge brought to the run's capital (fee 0, split 1) and its key.
ChallengeRules job_rules(const ChallengeRules& r, double t);
std::vector<int64_t> job_key(const ChallengeRules& job);

Json challenge_result_to_value(const Challenge& c, const ChallengeOutcome& o, const std::vector<std::string>& badges);

// The check's reply; run.days must not be empty. `workers` 0 takes the processor count.
Json prop_check_reply(const PropRunFacts& run, const std::vector<Challenge>& challenges, size_t workers = 0);

// The detail's reply for one challenge at one size scale; run.days must not be empty.
Json prop_detail_reply(const PropRunFacts& run, const Challenge& c, double size);

}  // namespace qb
