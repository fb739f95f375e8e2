/*
 * Turns catalogue programs into challenges, one per account size, with percentages and amounts
 * resolved to plain numbers. expand_program_sizes handles one program, using the size's index both
 * for the id and for the rules; next() walks firms and programs and hands out its results one by
 * one. Limits that are not set become infinity.
 */
#include "prop/challenge.h"

#include <cmath>
#include <limits>

#include "common/float.h"
#include "records/json.h"

namespace qb {

namespace {
constexpr double INF = std::numeric_limits<double>::infinity();

double pct_of(double pct, double size) { return pct / 100 * size; }

// An amount at i; a list without element i sets no limit.
double amount_or(const std::optional<Amount>& a, size_t i, double none) {
  if (!a) return none;
  auto v = amount_at(*a, i);
  return v ? *v : none;
}
}  // namespace

// A percentage wins over an amount when both are set: 8 % of 50000 gives 4000. With i past the
// accounts the size is NaN, and so is every limit taken as a percentage of it.
ChallengeRules resolve_program_rules(const Program& p, size_t i) {
  ChallengeRules r;
  r.size = i < p.accounts.size() ? p.accounts[i] : F64_NAN;
  r.fee = i < p.fees.size() ? p.fees[i] : F64_NAN;
  r.split = p.split / 100;
  for (const PhaseSpec& ph : p.phases) {
    PhaseRule pr;
    pr.target = ph.target_pct ? pct_of(*ph.target_pct, r.size) : amount_or(ph.target, i, INF);
    pr.min_days = ph.min_days;
    pr.max_days = ph.max_days;
    r.phases.push_back(pr);
  }
  r.daily_loss = p.daily_loss_pct ? pct_of(*p.daily_loss_pct, r.size) : amount_or(p.daily_loss, i, INF);
  r.max_dd = p.max_dd_pct ? pct_of(*p.max_dd_pct, r.size) : amount_or(p.max_dd, i, INF);
  r.consistency = p.consistency_pct ? *p.consistency_pct / 100 : INF;
  r.max_qty = amount_or(p.max_qty, i, INF);
  r.max_leverage = p.max_leverage ? *p.max_leverage : INF;
  r.dd = p.dd;
  r.dd_lock = p.dd_lock;
  r.overnight = p.overnight;
  r.weekend = p.weekend;
  return r;
}

std::string size_text(double size) {
  if (!std::isfinite(size)) return std::isnan(size) ? "NaN" : (size > 0 ? "inf" : "-inf");
  std::string s = float_text(size);
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}

namespace {
// Keeps the id's separators distinct from bars inside names: firm "A|B" with program "C" starts
// A\|B|C|, firm "A" with program "B|C" starts A|B\|C|.
void escaped(std::string& o, std::string_view s) {
  for (char c : s) {
    if (c == '|' || c == '\\') o += '\\';
    o += c;
  }
}
}  // namespace

std::string catalog_challenge_id(std::string_view firm, std::string_view program, double size) {
  std::string id;
  escaped(id, firm);
  id += '|';
  escaped(id, program);
  id += '|';
  id += size_text(size);
  return id;
}

// Holds one bar where a catalogue id has two unescaped ones, so the two kinds cannot collide;
// preset 7 at 50000 gives custom:7|50000.
std::string preset_challenge_id(int64_t preset, double size) {
  return "custom:" + std::to_string(preset) + "|" + size_text(size);
}

std::vector<Challenge> expand_program_sizes(const std::string& firm, const std::vector<AssetClass>& markets,
                                            const Program& p, std::optional<int64_t> preset) {
  std::vector<Challenge> out;
  out.reserve(p.accounts.size());
  for (size_t i = 0; i < p.accounts.size(); ++i) {
    Challenge c;
    c.custom = preset;
    c.id = preset ? preset_challenge_id(*preset, p.accounts[i]) : catalog_challenge_id(firm, p.name, p.accounts[i]);
    c.firm = firm;
    c.program = p.name;
    c.markets = markets;
    c.currency = p.currency;
    c.rules = resolve_program_rules(p, i);
    c.not_checked = p.not_checked;
    c.stand = p.stand;
    c.source = p.source;
    c.steps = static_cast<uint32_t>(p.phases.size());
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<Challenge> CatalogChallenges::next() {
  // A loop, not a single test, because a program without accounts expands to nothing and the next
  // one must be tried.
  while (size_ >= pending_.size()) {
    if (firm_ >= cat_.firm.size()) return std::nullopt;
    const Firm& f = cat_.firm[firm_];
    if (program_ >= f.program.size()) {
      ++firm_;
      program_ = 0;
      continue;
    }
    pending_ = expand_program_sizes(f.name, f.markets, f.program[program_], std::nullopt);
    size_ = 0;
    ++program_;
  }
  // The element is left moved-from; size_ steps past it, so it is not handed out again.
  return std::move(pending_[size_++]);
}

}  // namespace qb
