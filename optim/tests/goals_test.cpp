#include <gtest/gtest.h>

#include <cmath>

#include "optim/goals.h"

namespace qb {
namespace {

const uint8_t NET = metric_index("Net Profit");
const uint8_t DD = metric_index("Max Drawdown %");
const uint8_t SHARPE = metric_index("Sharpe Ratio");

TEST(Goals, ObjectiveTexts) {
  struct Case {
    std::string text;
    Goal goal;
    std::string error;
  };
  const Case cases[] = {
      {"Net Profit", {{NET, 1}}, ""},
      {"net profit", {{NET, 1}}, ""},
      {"-Max Drawdown %", {{DD, -1}}, ""},
      {" 2 * Sharpe Ratio + -0.5*Max Drawdown % ", {{SHARPE, 2}, {DD, -0.5}}, ""},
      {"2*-Net Profit", {{NET, -2}}, ""},
      {"-2*Net Profit", {{NET, -2}}, ""},
      {"-2*-Sharpe Ratio", {{SHARPE, 2}}, ""},
      {"- Net Profit", {{NET, -1}}, ""},
      {"\u00a0Net Profit\u3000", {{NET, 1}}, ""},
      {".5*Net Profit", {{NET, 0.5}}, ""},
      {"--Net Profit", {}, "unbekanntes Kriterium -Net Profit"},
      {"", {}, "unbekanntes Kriterium "},
      {"Net Profit+", {}, "unbekanntes Kriterium "},
      {"Net Profit++Sharpe Ratio", {}, "unbekanntes Kriterium "},
      {"x*Net Profit", {}, "Ziel x*Net Profit: Gewicht erwartet"},
      {"1e+3*Net Profit", {}, "unbekanntes Kriterium 1e"},
      {"Trades + Foo", {}, "unbekanntes Kriterium Trades"},
      {"nan*Net Profit", {}, "Ziel nan*Net Profit: Gewicht muss endlich sein"},
      {"-inf*Net Profit", {}, "Ziel -inf*Net Profit: Gewicht muss endlich sein"},
  };
  for (const Case& c : cases) {
    auto r = parse_objective(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(*r, c.goal) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(Goals, ConstraintTexts) {
  struct Case {
    std::string text;
    Constraint c;
    std::string error;
  };
  const Case cases[] = {
      {"Net Profit>=0", {NET, false, 0}, ""},
      {"Max Drawdown % <= 25", {DD, true, 25}, ""},
      {"Trades>=5", {}, "unbekanntes Kriterium Trades"},
      {"Win Rate>50", {}, "Nebenbedingung Win Rate>50: Kriterium<=Wert oder Kriterium>=Wert"},
      {"Closed Trades>= x", {}, "Nebenbedingung Closed Trades>= x: Zahl erwartet"},
      {"a>=1<=2", {}, "unbekanntes Kriterium a>=1"},
      {"Max Drawdown % <= nan", {}, "Nebenbedingung Max Drawdown % <= nan: Grenze muss endlich sein"},
      {"Net Profit >= -inf", {}, "Nebenbedingung Net Profit >= -inf: Grenze muss endlich sein"},
  };
  for (const Case& c : cases) {
    auto r = parse_constraint(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(*r, c.c) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(Goals, ValidationTexts) {
  const std::string form = ": single, isoos:0.3 oder wf:5:0.25[:anchored]";
  struct Case {
    std::string text;
    Validation v;
    std::string error;
  };
  const Case cases[] = {
      {"single", {Validation::Single, 0, 0, false}, ""},
      {"isoos:0.3", {Validation::IsOos, 0.3, 0, false}, ""},
      {"wf:5:0.25", {Validation::WalkForward, 0.25, 5, false}, ""},
      {"wf:5:0.25:anchored", {Validation::WalkForward, 0.25, 5, true}, ""},
      {"wf:5.9:0.25", {Validation::WalkForward, 0.25, 5, false}, ""},
      {"wf:-3:0.25", {Validation::WalkForward, 0.25, 0, false}, ""},
      {"Single", {}, "Validierung Single" + form},
      {"single ", {}, "Validierung single " + form},
      {"", {}, "Validierung " + form},
      {"isoos", {}, "Validierung isoos" + form},
      {"wf:5:0.25:Anchored", {}, "Validierung wf:5:0.25:Anchored" + form},
      {"wf:5:0.25:anchored:x", {}, "Validierung wf:5:0.25:anchored:x" + form},
      {"isoos: 0.3", {}, "Validierung isoos: 0.3: Zahl erwartet"},
      {"wf:x:0.25", {}, "Validierung wf:x:0.25: Zahl erwartet"},
      {"isoos:1", {}, "Validierung isoos:1: OOS-Anteil zwischen 0 und 1"},
      {"isoos:0", {}, "Validierung isoos:0: OOS-Anteil zwischen 0 und 1"},
      {"isoos:nan", {}, "Validierung isoos:nan: OOS-Anteil zwischen 0 und 1"},
      {"wf:4:1.5", {}, "Validierung wf:4:1.5: OOS-Anteil zwischen 0 und 1"},
  };
  for (const Case& c : cases) {
    auto r = parse_validation(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(*r, c.v) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(Goals, ValuesAndConstraints) {
  MetricValues m{};
  m[NET] = 100;
  m[DD] = 20;
  EXPECT_EQ(goal_value({{NET, 2}, {DD, -1}}, m), 180);
  m[SHARPE] = NAN;
  EXPECT_TRUE(std::isnan(goal_value({{NET, 1}, {SHARPE, 0}}, m)));
  EXPECT_TRUE(constraint_holds({DD, true, 20}, m));
  EXPECT_FALSE(constraint_holds({DD, true, 19.9}, m));
  EXPECT_TRUE(constraint_holds({NET, false, 100}, m));
  EXPECT_FALSE(constraint_holds({SHARPE, false, -1e300}, m));
  EXPECT_FALSE(constraint_holds({SHARPE, true, 1e300}, m));
}

}  // namespace
}  // namespace qb
