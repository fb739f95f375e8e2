#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "engine/sim_config.h"

namespace qb {
namespace {

struct Row {
  const char* name;
  std::function<void(SimConfig&)> change;
  const char* message;  // nullptr: valid
};

TEST(ValidateSimConfig, RulesInOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Row rows[] = {
      {"defaults", [](SimConfig&) {}, nullptr},
      {"capital and size 0", [](SimConfig& c) { c.capital = 0; c.size = 0; }, "Properties: Startkapital > 0"},
      {"capital subnormal", [](SimConfig& c) { c.capital = 4.9e-324; }, nullptr},
      {"capital inf", [&](SimConfig& c) { c.capital = inf; }, "Properties: Startkapital > 0"},
      {"size nan", [&](SimConfig& c) { c.size = nan; }, "Properties: Ordergröße > 0"},
      {"pyramiding 0", [](SimConfig& c) { c.pyramiding = 0; }, "Properties: Pyramiding ≥ 1"},
      {"commission none -5", [](SimConfig& c) { c.commission_value = -5; }, nullptr},
      {"commission pct -5", [](SimConfig& c) { c.commission = Commission::Pct; c.commission_value = -5; }, "Properties: Kommission ≥ 0"},
      {"commission unit nan", [&](SimConfig& c) { c.commission = Commission::Unit; c.commission_value = nan; }, "Properties: Kommission ≥ 0"},
      {"slippage -0 spread 0", [](SimConfig& c) { c.slippage_ticks = -0.0; c.spread = 0; }, nullptr},
      {"slippage -0.5", [](SimConfig& c) { c.slippage_ticks = -0.5; }, "Properties: Slippage ≥ 0"},
      {"tick 0", [](SimConfig& c) { c.tick = 0; }, "Properties: Tick > 0"},
      {"point value -1", [](SimConfig& c) { c.point_value = -1; }, "Properties: Punktwert > 0"},
      {"qty step 1e-8", [](SimConfig& c) { c.qty_step = 1e-8; }, nullptr},
      {"qty step 1e9", [](SimConfig& c) { c.qty_step = 1e9; }, nullptr},
      {"qty step 5e-9", [](SimConfig& c) { c.qty_step = 5e-9; }, "Properties: Größenschritt 1e-8..1e9"},
      {"qty step 2e9", [](SimConfig& c) { c.qty_step = 2e9; }, "Properties: Größenschritt 1e-8..1e9"},
      {"spread -0", [](SimConfig& c) { c.spread = -0.0; }, nullptr},
      {"spread nan", [&](SimConfig& c) { c.spread = nan; }, "Properties: Spread ≥ 0"},
      {"margin 0", [](SimConfig& c) { c.margin = 0; }, "Properties: Margin > 0"},
      {"margin 0.05", [](SimConfig& c) { c.margin = 0.05; }, nullptr},
      {"limits not validated", [&](SimConfig& c) { c.max_dd_pct = -inf; c.trade_from = -5; }, nullptr},
  };
  for (const Row& r : rows) {
    SimConfig c;
    r.change(c);
    Status st = validate_sim_config(c);
    if (r.message) {
      ASSERT_FALSE(st.ok()) << r.name;
      EXPECT_EQ(st.error(), r.message) << r.name;
    } else {
      EXPECT_TRUE(st.ok()) << r.name << ": " << (st.ok() ? "" : st.error());
    }
  }
}

}  // namespace
}  // namespace qb
