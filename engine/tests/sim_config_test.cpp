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

#include "records/types.h"

namespace qb {
namespace {

TEST(PropsFromReq, Conversion) {
  auto d = props_from_req(props_req_defaults());
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->sizing, Sizing::Pct);
  EXPECT_EQ(d->size, 100);
  EXPECT_EQ(d->capital, 100000);
  EXPECT_EQ(d->pyramiding, 1u);
  EXPECT_EQ(d->direction, Direction::Both);
  EXPECT_EQ(d->commission, Commission::None);
  EXPECT_EQ(d->tick, 0.01);
  EXPECT_EQ(d->qty_step, 1e-8);
  EXPECT_EQ(d->margin, 1);
  EXPECT_TRUE(std::isinf(d->max_dd_pct));
  EXPECT_EQ(d->max_losing_streak, 4294967295u);
  EXPECT_EQ(d->trade_from, 0);
  EXPECT_EQ(d->mc_runs, 1000u);

  struct Row {
    std::function<void(PropsReq&)> change;
    const char* message;
  } rows[] = {
      {[](PropsReq& r) { r.sizing = "Units"; }, "Ordergröße `Units`"},
      {[](PropsReq& r) { r.sizing = "PCT"; }, "Ordergröße `PCT`"},
      {[](PropsReq& r) { r.sizing = ""; }, "Ordergröße ``"},
      {[](PropsReq& r) { r.sizing = "x"; r.direction = "up"; }, "Ordergröße `x`"},
      {[](PropsReq& r) { r.direction = "up"; }, "Richtung `up`"},
      {[](PropsReq& r) { r.commission = "fixed"; }, "Kommission `fixed`"},
      {[](PropsReq& r) { r.capital = 0; r.size = 0; }, "Properties: Startkapital > 0"},
      {[](PropsReq& r) { r.commission = "order"; r.commission_value = -1; }, "Properties: Kommission ≥ 0"},
      {[](PropsReq& r) { r.pyramiding = 0; }, "Properties: Pyramiding ≥ 1"},
  };
  for (const Row& row : rows) {
    PropsReq r = props_req_defaults();
    row.change(r);
    auto c = props_from_req(r);
    ASSERT_FALSE(c.ok()) << row.message;
    EXPECT_EQ(c.error(), row.message);
  }
  PropsReq r = props_req_defaults();
  r.sizing = "risk";
  r.direction = "short";
  r.commission = "unit";
  r.commission_value = 0.5;
  r.slippage = 2;
  r.spread = 0.1;
  r.qty_step = 0.01;
  r.magnifier = true;
  auto c = props_from_req(r);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->sizing, Sizing::Risk);
  EXPECT_EQ(c->direction, Direction::Short);
  EXPECT_EQ(c->commission, Commission::Unit);
  EXPECT_EQ(c->commission_value, 0.5);
  EXPECT_EQ(c->slippage_ticks, 2);
  EXPECT_EQ(c->spread, 0.1);
  EXPECT_EQ(c->qty_step, 0.01);
}

}  // namespace
}  // namespace qb
