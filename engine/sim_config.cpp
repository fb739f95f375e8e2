#include "engine/sim_config.h"

#include <cmath>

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

}  // namespace qb
