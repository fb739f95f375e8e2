#include <gtest/gtest.h>

#include <cmath>

#include "prop/challenge.h"

namespace qb {
namespace {

TEST(ChallengeRules, ResolvedAtOneSize) {
  Program p;
  p.name = "2-Step";
  p.accounts = {25000, 50000, 100000, 150000};
  p.phases = {PhaseSpec{10.0, {}, 4, 0}, PhaseSpec{{}, Amount{std::vector<double>{1500, 3000, 6000, 9000}}, 0, 30}};
  p.max_dd = Amount{std::vector<double>{1000, 2000, 3000, 4000}};
  p.consistency_pct = 40;
  p.max_leverage = 100;
  p.max_qty = Amount{3.0};
  ChallengeRules r = resolve_program_rules(p, 2);
  EXPECT_EQ(r.size, 100000);
  EXPECT_TRUE(std::isnan(r.fee));
  EXPECT_DOUBLE_EQ(r.split, 0.8);
  ASSERT_EQ(r.phases.size(), 2u);
  EXPECT_EQ(r.phases[0].target, 10000);
  EXPECT_EQ(r.phases[0].min_days, 4u);
  EXPECT_EQ(r.phases[1].target, 6000);
  EXPECT_EQ(r.phases[1].max_days, 30u);
  EXPECT_EQ(r.daily_loss, INFINITY);
  EXPECT_EQ(r.max_dd, 3000);
  EXPECT_DOUBLE_EQ(r.consistency, 0.4);
  EXPECT_EQ(r.max_qty, 3);
  EXPECT_EQ(r.max_leverage, 100);
  p.fees = {1, 2, 3, 4};
  p.consistency_pct.reset();
  p.daily_loss_pct = 5;
  r = resolve_program_rules(p, 1);
  EXPECT_EQ(r.fee, 2);
  EXPECT_EQ(r.consistency, INFINITY);
  EXPECT_EQ(r.daily_loss, 2500);
  // A per-size list too short for the index counts as no limit rather than reading past it.
  p.max_qty = Amount{std::vector<double>{1}};
  EXPECT_EQ(resolve_program_rules(p, 3).max_qty, INFINITY);
}

TEST(ChallengeIds, FormsAndEscapes) {
  EXPECT_EQ(catalog_challenge_id("FTMO", "2-Step", 100000), "FTMO|2-Step|100000");
  EXPECT_EQ(catalog_challenge_id("A", "B", 2500.5), "A|B|2500.5");
  EXPECT_EQ(preset_challenge_id(7, 50000), "custom:7|50000");
  // Names holding the separator cannot collide: "a|b" + "c" differs from "a" + "b|c".
  EXPECT_NE(catalog_challenge_id("a|b", "c", 1), catalog_challenge_id("a", "b|c", 1));
  EXPECT_EQ(catalog_challenge_id("a|b", "c\\", 1), "a\\|b|c\\\\|1");
}

TEST(CatalogChallenges, FirmsProgramsSizesInOrder) {
  Program one;
  one.name = "One";
  one.accounts = {10, 20};
  one.max_dd_pct = 5;
  Program none = one;
  none.name = "None";
  none.accounts.clear();
  PropCatalog c{"s",
                {Firm{"A", "https://a", {AssetClass::futures}, "", {one, none}},
                 Firm{"Empty", "https://e", {AssetClass::crypto}, "n", {}},
                 Firm{"B", "https://b", {AssetClass::crypto, AssetClass::perps}, "", {none, one}}}};
  CatalogChallenges it(c);
  std::vector<std::string> ids;
  while (auto ch = it.next()) {
    ids.push_back(ch->id);
    EXPECT_FALSE(ch->custom);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"A|One|10", "A|One|20", "B|One|10", "B|One|20"}));
  auto presets = expand_program_sizes(PRESET_FIRM, {AssetClass::forex_cfd}, one, 3);
  ASSERT_EQ(presets.size(), 2u);
  EXPECT_EQ(presets[1].id, "custom:3|20");
  EXPECT_EQ(presets[1].firm, "Eigene");
  EXPECT_EQ(*presets[1].custom, 3);
  EXPECT_EQ(presets[1].steps, 0u);
  EXPECT_TRUE(presets[1].rules.phases.empty());
}

}  // namespace
}  // namespace qb
