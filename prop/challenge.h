// Programs resolved at one account size (plain money amounts) and the catalogue's challenges.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "prop/catalog.h"
#include "records/types.h"

namespace qb {

struct PhaseRule {
  double target = 0;
  uint32_t min_days = 0;
  uint32_t max_days = 0;  // calendar days, 0 = no limit
  bool operator==(const PhaseRule&) const = default;
};

// +infinity stands for "no limit"; fee is NaN when the program names no price.
struct ChallengeRules {
  double size = 0;
  double fee = 0;
  double split = 0.8;
  std::vector<PhaseRule> phases;
  double daily_loss = 0;
  double max_dd = 0;
  double consistency = 0;
  double max_qty = 0;
  double max_leverage = 0;
  DrawdownMode dd = DrawdownMode::static_;
  bool dd_lock = false;
  bool overnight = true;
  bool weekend = true;
};

struct Challenge {
  std::optional<int64_t> custom;
  std::string id;
  std::string firm;
  std::string program;
  std::vector<AssetClass> markets;
  std::string currency;
  ChallengeRules rules;
  std::vector<std::string> not_checked;
  std::string stand;
  std::string source;
  uint32_t steps = 0;
};

inline constexpr const char* PRESET_FIRM = "Eigene";

// The rules of a program at account-size index i (i must be below the number of sizes; an
// amount list that is too short counts as no limit).
ChallengeRules resolve_program_rules(const Program& p, size_t i);

// The size in its shortest decimal form, without ".0" for whole numbers.
std::string size_text(double size);
// "{firm}|{program}|{size}"; a "|" or "\" inside a name is escaped with "\" so ids stay unique.
std::string catalog_challenge_id(std::string_view firm, std::string_view program, double size);
std::string preset_challenge_id(int64_t preset, double size);

std::vector<Challenge> expand_program_sizes(const std::string& firm, const std::vector<AssetClass>& markets,
                                            const Program& p, std::optional<int64_t> preset);

// The catalogue's challenges one by one: firms, programs, sizes in catalogue order.
class CatalogChallenges {
 public:
  explicit CatalogChallenges(const PropCatalog& c) : cat_(c) {}
  std::optional<Challenge> next();

 private:
  const PropCatalog& cat_;
  size_t firm_ = 0, program_ = 0, size_ = 0;
  std::vector<Challenge> pending_;
};

}  // namespace qb
