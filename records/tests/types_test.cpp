#include "records/types.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(Defaults, PropsReq) {
  PropsReq p = props_req_defaults();
  EXPECT_EQ(p.capital, 100000.0);
  EXPECT_EQ(p.sizing, "pct");
  EXPECT_EQ(p.size, 100.0);
  EXPECT_EQ(p.pyramiding, 1u);
  EXPECT_EQ(p.direction, "both");
  EXPECT_EQ(p.commission, "none");
  EXPECT_EQ(p.commission_value, 0.0);
  EXPECT_EQ(p.slippage, 0.0);
  EXPECT_EQ(p.tick, 0.01);
  EXPECT_EQ(p.point_value, 1.0);
  EXPECT_EQ(p.qty_step, 1e-8);
  EXPECT_EQ(p.spread, 0.0);
  EXPECT_EQ(p.margin, 1.0);
  EXPECT_FALSE(p.magnifier);
}

TEST(Defaults, Plan) {
  Plan p = plan_defaults();
  EXPECT_EQ(p.name, "loop");
  EXPECT_TRUE(p.markets.empty());
  EXPECT_EQ(p.from, "");
  EXPECT_EQ(p.roll, "utc");
  EXPECT_EQ(p.oos, 0.3);
  EXPECT_EQ(p.props, props_req_defaults());
  EXPECT_FALSE(p.prop.has_value());
  EXPECT_EQ(p.count, 1u);
  EXPECT_EQ(p.minutes, 30.0);
  EXPECT_FALSE(p.start.has_value());
  EXPECT_EQ(p.families, 3u);
  EXPECT_EQ(p.budget, 128u);
}

TEST(Amount, AtChecksTheIndex) {
  EXPECT_EQ(amount_at(Amount{5.0}, 7), 5.0);
  Amount per = std::vector<double>{1, 2};
  EXPECT_EQ(amount_at(per, 1), 2.0);
  EXPECT_EQ(amount_at(per, 2), std::nullopt);
}

}  // namespace
}  // namespace qb
