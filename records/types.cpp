#include "records/types.h"

namespace qb {

PropsReq props_req_defaults() { return PropsReq{}; }

Plan plan_defaults() {
  Plan p;
  p.props = props_req_defaults();
  return p;
}

const char* asset_class_name(AssetClass c) {
  switch (c) {
    case AssetClass::forex_cfd: return "forex_cfd";
    case AssetClass::futures: return "futures";
    case AssetClass::crypto: return "crypto";
    case AssetClass::perps: return "perps";
  }
  return "forex_cfd";
}

const char* drawdown_mode_name(DrawdownMode m) {
  switch (m) {
    case DrawdownMode::static_: return "static";
    case DrawdownMode::trail_eod: return "trail_eod";
    case DrawdownMode::trail_intraday: return "trail_intraday";
  }
  return "static";
}

std::optional<double> amount_at(const Amount& a, size_t i) {
  if (const double* one = std::get_if<double>(&a)) return *one;
  const auto& v = std::get<std::vector<double>>(a);
  if (i < v.size()) return v[i];
  return std::nullopt;
}

const Attempt* attempt_at(const State& s, uint64_t pos) {
  return pos < s.attempts.size() ? &s.attempts[size_t(pos)] : nullptr;
}
const Family* family_at(const State& s, uint64_t pos) {
  return pos < s.families.size() ? &s.families[size_t(pos)] : nullptr;
}
const Market* market_at(const Plan& p, uint64_t pos) {
  return pos < p.markets.size() ? &p.markets[size_t(pos)] : nullptr;
}
std::optional<double> goal_account_size(const PropGoal& g) {
  if (g.account >= g.program.accounts.size()) return std::nullopt;
  return g.program.accounts[size_t(g.account)];
}
std::optional<double> goal_account_fee(const PropGoal& g) {
  if (g.account >= g.program.fees.size()) return std::nullopt;
  return g.program.fees[size_t(g.account)];
}

}  // namespace qb
