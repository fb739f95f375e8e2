#include "engine/sim_config.h"

#include <cmath>

#include "records/types.h"

namespace qb {

namespace {
bool positive_finite(double x) { return x > 0 && std::isfinite(x); }
bool zero_or_positive_finite(double x) { return x == 0 || positive_finite(x); }
}  // namespace

Status validate_sim_config(const SimConfig& c) {
  const char* rule = nullptr;
  if (!positive_finite(c.capital)) {
    rule = "Startkapital > 0";
  } else if (!positive_finite(c.size)) {
    rule = "Ordergröße > 0";
  } else if (c.pyramiding == 0) {
    rule = "Pyramiding ≥ 1";
  } else if (c.commission != Commission::None &&
             !(std::isfinite(c.commission_value) && c.commission_value >= 0)) {
    rule = "Kommission ≥ 0";
  } else if (!zero_or_positive_finite(c.slippage_ticks)) {
    rule = "Slippage ≥ 0";
  } else if (!positive_finite(c.tick)) {
    rule = "Tick > 0";
  } else if (!positive_finite(c.point_value)) {
    rule = "Punktwert > 0";
  } else if (!(std::isfinite(c.qty_step) && c.qty_step >= 1e-8 && c.qty_step <= 1e9)) {
    rule = "Größenschritt 1e-8..1e9";
  } else if (!zero_or_positive_finite(c.spread)) {
    rule = "Spread ≥ 0";
  } else if (!positive_finite(c.margin)) {
    rule = "Margin > 0";
  }
  if (rule) return err(std::string("Properties: ") + rule);
  return ok_status();
}

Result<SimConfig> props_from_req(const PropsReq& r) {
  SimConfig c;
  if (r.sizing == "units") {
    c.sizing = Sizing::Units;
  } else if (r.sizing == "cash") {
    c.sizing = Sizing::Cash;
  } else if (r.sizing == "pct") {
    c.sizing = Sizing::Pct;
  } else if (r.sizing == "risk") {
    c.sizing = Sizing::Risk;
  } else {
    return err("Ordergröße `" + r.sizing + "`");
  }
  c.size = r.size;
  c.capital = r.capital;
  c.pyramiding = r.pyramiding;
  if (r.direction == "both") {
    c.direction = Direction::Both;
  } else if (r.direction == "long") {
    c.direction = Direction::Long;
  } else if (r.direction == "short") {
    c.direction = Direction::Short;
  } else {
    return err("Richtung `" + r.direction + "`");
  }
  if (r.commission == "none") {
    c.commission = Commission::None;
  } else if (r.commission == "pct") {
    c.commission = Commission::Pct;
  } else if (r.commission == "unit") {
    c.commission = Commission::Unit;
  } else if (r.commission == "order") {
    c.commission = Commission::PerOrder;
  } else {
    return err("Kommission `" + r.commission + "`");
  }
  c.commission_value = r.commission_value;
  c.slippage_ticks = r.slippage;
  c.tick = r.tick;
  c.point_value = r.point_value;
  c.qty_step = r.qty_step;
  c.spread = r.spread;
  c.margin = r.margin;
  if (auto st = validate_sim_config(c); !st.ok()) return std::move(st).take_error();
  return c;
}

}  // namespace qb
