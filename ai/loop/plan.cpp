// Plan check, plan reader, market split, fingerprints and candidate similarity.
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "ai/dispatch.h"
#include "common/decimal.h"
#include "ai/loop/loops.h"
#include "engine/metrics.h"
#include "prop/catalog.h"
#include "prop/challenge.h"
#include "records/records.h"
#include "runner/run.h"

namespace qb {

namespace {

Err range_error(std::string_view name, std::string_view lo, std::string_view hi, std::string_view v) {
  return err(fmt::format("{}: {} bis {}, nicht {}", name, lo, hi, v));
}

Status check_count(std::string_view name, uint64_t v, uint64_t lo, uint64_t hi) {
  if (v >= lo && v <= hi) return ok_status();
  return range_error(name, std::to_string(lo), std::to_string(hi), std::to_string(v));
}

}  // namespace

Status check_target_range(std::string_view name, double v, double lo, double hi) {
  if (v >= lo && v <= hi) return ok_status();
  return range_error(name, plain_decimal(lo), plain_decimal(hi), plain_decimal(v));
}

Result<uint8_t> check_target(const Target& t) {
  const uint8_t m = metric_index(t.crit);
  if (m >= METRIC_COUNT) return err(fmt::format("unbekanntes Kriterium „{}“", t.crit));
  const std::string head = metric_name(m);
  if (!t.min && !t.max) return err(fmt::format("{}: Min oder Max fehlt", head));
  for (const auto& b : {t.min, t.max, t.oos_min, t.oos_max})
    if (b && !std::isfinite(*b)) return err(fmt::format("{}: Grenze ist keine Zahl", head));
  if ((t.min && t.max && *t.min > *t.max) || (t.oos_min && t.oos_max && *t.oos_min > *t.oos_max))
    return err(fmt::format("{}: Min größer als Max", head));
  return m;
}

Result<std::vector<uint8_t>> check_targets(const std::vector<Target>& targets) {
  std::vector<uint8_t> out;
  for (const Target& t : targets) {
    QB_TRY(m, check_target(t));
    out.push_back(m);
  }
  return out;
}

Result<std::vector<uint8_t>> check_plan(const Plan& p) {
  Status s = check_count("Märkte", p.markets.size(), 1, MAX_PLAN_MARKETS);
  if (s.ok()) s = check_count("Anzahl Strategien", p.count, 1, 5);
  if (s.ok()) s = check_target_range("Zeitlimit (Minuten)", p.minutes, 1, 1440);
  if (s.ok()) s = check_target_range("OOS-Anteil", p.oos, 0.05, 0.6);
  if (s.ok()) s = check_count("Familien", p.families, 1, 5);
  if (s.ok()) s = check_count("Varianten je Versuch", p.budget, 8, 4096);
  if (s.ok()) s = check_count("Ziele", p.targets.size(), p.prop ? 0 : 1, MAX_PLAN_TARGETS);
  if (!s.ok()) return std::move(s).take_error();
  if (p.prop) {
    const PropGoal& g = *p.prop;
    QB_TRY(valid, validate_program(g.program));
    (void)valid;
    // Signed, so an empty list of sizes gives the upper bound -1 instead of wrapping around.
    const int64_t last = int64_t(g.program.accounts.size()) - 1;
    if (g.account > uint64_t(INT64_MAX) || int64_t(g.account) > last)
      return range_error("Kontogröße", "0", std::to_string(last), std::to_string(g.account));
    QB_TRY(rate, check_target_range("Bestehensquote", g.rate, 0.05, 1));
    (void)rate;
    if (g.program.phases.empty()) return err("Instant Funding hat kein Ziel, das ein Loop erreichen kann");
  }
  QB_TRY(cfg, props_from_req(plan_props(p)));
  (void)cfg;
  return check_targets(p.targets);
}

PropsReq plan_props(const Plan& p) {
  PropsReq out = p.props;
  if (p.prop)
    if (auto size = goal_account_size(*p.prop)) out.capital = *size;
  return out;
}

std::optional<ChallengeRules> plan_challenge_rules(const Plan& p) {
  if (!p.prop || p.prop->account >= p.prop->program.accounts.size()) return std::nullopt;
  return resolve_program_rules(p.prop->program, size_t(p.prop->account));
}

// The records' value reader already visits members in key order (the parsed value keeps its
// keys sorted and unique) and gives messages without position.
Result<Plan> plan_from_value_ai(nlohmann::json v) { return plan_from_value(v); }

std::string market_label(const Market& m) { return m.tf.empty() ? m.dataset : m.dataset + "@" + m.tf; }

Result<MarketSplit> split_is_oos(const LoopMarketBars& m, double oos) {
  const size_t n = m.bars.size();
  double want = std::round(double(n) * oos);
  if (!(want > 0)) want = 0;
  const size_t n_oos = want >= double(n) ? n : size_t(want);
  const size_t n_is = n - n_oos;
  if (n_is < MIN_IS_BARS || n_oos < MIN_OOS_BARS || m.day.size() != n)
    return err(fmt::format("{}: zu wenige Bars ({}) für In-Sample und Out-of-Sample", m.label, n));
  MarketSplit s;
  s.label = m.label;
  s.is_bars = slice_bars(m.bars, 0, n_is);
  s.oos_bars = slice_bars(m.bars, n_is, n);
  s.is_day.assign(m.day.begin(), m.day.begin() + ptrdiff_t(n_is));
  s.oos_day.assign(m.day.begin() + ptrdiff_t(n_is), m.day.end());
  return s;
}

std::string hex16(uint64_t h) { return fmt::format("{:016x}", h); }

std::string code_fingerprint(std::string_view src) {
  uint64_t h = 0xcbf29ce484222325ULL;
  size_t pos = 0;
  while (pos <= src.size()) {
    size_t end = src.find('\n', pos);
    if (end == std::string_view::npos) end = src.size();
    std::string_view line = src.substr(pos, end - pos);
    if (size_t c = line.find("//"); c != std::string_view::npos) line = line.substr(0, c);
    for (unsigned char b : line) {
      if (b == ' ' || b == '\t' || b == '\n' || b == '\f' || b == '\r') continue;
      h = (h ^ b) * 0x1efac7090aef4a21ULL;
    }
    if (end == src.size()) break;
    pos = end + 1;
  }
  return hex16(h);
}

std::string family_label(uint64_t id) {
  if (id < 26) return std::string(1, char('A' + id));
  return fmt::format("F{}", id);
}

bool is_scored_result(std::string_view r) { return r == "pass" || r == "miss" || r == "no_oos" || r == "similar"; }

Result<std::vector<DayReturn>> candidate_daily_returns(const CompiledStrategy& compiled,
                                                       std::span<const NamedValue> inputs,
                                                       const std::vector<LoopMarketBars>& markets,
                                                       const SimConfig& cfg) {
  std::vector<DayReturn> out;
  for (size_t m = 0; m < markets.size(); ++m) {
    QB_TRY(run, run_compiled(compiled, markets[m].bars, markets[m].day, cfg, inputs, true));
    for (const DayRecord& d : run.day_records) {
      if (d.start_equity == 0) continue;
      // A non-finite return would be stored with the find and break its state on reading.
      const double ret = d.close_equity / d.start_equity - 1;
      if (!std::isfinite(ret)) continue;
      out.push_back({m, int32_t(d.day), ret});
    }
  }
  return out;
}

double daily_correlation(const std::vector<DayReturn>& a, const std::vector<DayReturn>& b) {
  std::map<std::pair<uint64_t, int64_t>, std::pair<double, double>> days;
  for (const DayReturn& d : a) days[{d.market, d.day}].first = d.ret;
  for (const DayReturn& d : b) days[{d.market, d.day}].second = d.ret;
  if (days.empty()) return 0;
  double ma = 0, mb = 0;
  for (const auto& [k, v] : days) {
    ma += v.first;
    mb += v.second;
  }
  ma /= double(days.size());
  mb /= double(days.size());
  double cov = 0, va = 0, vb = 0;
  for (const auto& [k, v] : days) {
    cov += (v.first - ma) * (v.second - mb);
    va += (v.first - ma) * (v.first - ma);
    vb += (v.second - mb) * (v.second - mb);
  }
  if (!(va > 0 && vb > 0)) return 0;
  const double r = cov / std::sqrt(va * vb);
  return std::isnan(r) ? 0 : r;
}

std::optional<Similar> daily_return_correlation(const std::vector<Found>& finds,
                                                const std::vector<DayReturn>& candidate) {
  for (const Found& f : finds) {
    const double r = daily_correlation(f.daily, candidate);
    if (r >= SIMILAR_CORRELATION) return Similar{f.attempt, r};
  }
  return std::nullopt;
}

}  // namespace qb
