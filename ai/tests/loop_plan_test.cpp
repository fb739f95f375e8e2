/*
 * Checks the functions around a strategy loop as plain input and output: reading a plan from JSON,
 * validating it, deriving its properties, splitting market bars, scoring targets and recognising
 * repeated strategies by code or by daily returns. Plan tests start from valid_plan and four_sizes
 * and change one aspect, so a failure points at a single rule. Error texts are compared literally,
 * which makes the German validation messages and the English parse messages part of the contract.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ai/loop/loops.h"
#include "engine/metrics.h"
#include "records/records.h"

namespace qb {
namespace {

using nlohmann::json;

// Sets only markets and one target; the other fields keep the defaults of Plan, which must
// themselves pass check_plan. A target is filled by position: criterion, min, max, out-of-sample
// min, out-of-sample max.
Plan valid_plan() {
  Plan p;
  p.markets = {{"BTCUSDT", "1h"}};
  p.targets = {{"Net Profit", 1000, std::nullopt, std::nullopt, std::nullopt}};
  return p;
}

// Four account sizes make 0 to 3 the valid account indices, so index 4 is the first one refused
// and index 2 means 50000.
Program four_sizes() {
  Program g;
  g.name = "Zwei Phasen";
  g.accounts = {10000, 25000, 50000, 100000};
  g.phases = {PhaseSpec{10.0, std::nullopt, 4, 0}};
  g.max_dd_pct = 10;
  g.daily_loss_pct = 5;
  return g;
}

TEST(CheckPlan, EveryRuleWithItsMessage) {
  // A case edits a fresh valid plan and names the start of the expected message. Where an edit
  // breaks two rules, the expected text fixes which is reported first: count 9 with budget 1
  // complains about the count, and a bad direction wins over an unknown criterion.
  struct Case {
    const char* what;
    void (*edit)(Plan&);
    const char* want;  // empty: passes
  } cases[] = {
      {"valid", [](Plan&) {}, ""},
      {"no markets", [](Plan& p) { p.markets.clear(); }, "Märkte: 1 bis 5, nicht 0"},
      {"six markets", [](Plan& p) { p.markets.assign(6, {"A", ""}); }, "Märkte: 1 bis 5, nicht 6"},
      {"count 0", [](Plan& p) { p.count = 0; }, "Anzahl Strategien: 1 bis 5, nicht 0"},
      {"minutes 1440", [](Plan& p) { p.minutes = 1440; }, ""},
      {"minutes 1440.5", [](Plan& p) { p.minutes = 1440.5; }, "Zeitlimit (Minuten): 1 bis 1440, nicht 1440.5"},
      {"half a minute", [](Plan& p) { p.minutes = 0.5; }, "Zeitlimit (Minuten): 1 bis 1440, nicht 0.5"},
      {"minutes NaN", [](Plan& p) { p.minutes = std::nan(""); }, "Zeitlimit (Minuten): 1 bis 1440, nicht NaN"},
      {"oos 0.05", [](Plan& p) { p.oos = 0.05; }, ""},
      {"oos 0.6", [](Plan& p) { p.oos = 0.6; }, ""},
      {"oos 0.7", [](Plan& p) { p.oos = 0.7; }, "OOS-Anteil: 0.05 bis 0.6, nicht 0.7"},
      {"families 6", [](Plan& p) { p.families = 6; }, "Familien: 1 bis 5, nicht 6"},
      {"budget 7", [](Plan& p) { p.budget = 7; }, "Varianten je Versuch: 8 bis 4096, nicht 7"},
      {"budget 4096", [](Plan& p) { p.budget = 4096; }, ""},
      {"rule 2 before rule 6", [](Plan& p) { p.count = 9, p.budget = 1; }, "Anzahl Strategien: 1 bis 5, nicht 9"},
      {"no targets", [](Plan& p) { p.targets.clear(); }, "Ziele: 1 bis 12, nicht 0"},
      {"unknown crit", [](Plan& p) { p.targets[0].crit = "Glück"; }, "unbekanntes Kriterium „Glück“"},
      {"only oosMin", [](Plan& p) { p.targets[0] = {"Sharpe Ratio", {}, {}, 1.0, {}}; },
       "Sharpe Ratio: Min oder Max fehlt"},
      {"min > max", [](Plan& p) { p.targets[0] = {"Sharpe Ratio", 2.0, 1.0, {}, {}}; }, "Sharpe Ratio: Min größer als Max"},
      {"oosMin > oosMax", [](Plan& p) { p.targets[0] = {"Sharpe Ratio", 1.0, {}, 3.0, 2.0}; },
       "Sharpe Ratio: Min größer als Max"},
      {"infinite bound", [](Plan& p) { p.targets[0].oos_max = INFINITY; }, "Net Profit: Grenze ist keine Zahl"},
      {"direction", [](Plan& p) { p.props.direction = "up"; p.targets[0].crit = "x"; }, "Richtung `up`"},
      {"goal without targets", [](Plan& p) { p.targets.clear(); p.prop = PropGoal{"", "", four_sizes(), 1, 0.5}; }, ""},
      {"account = sizes", [](Plan& p) { p.prop = PropGoal{"", "", four_sizes(), 4, 0.5}; }, "Kontogröße: 0 bis 3, nicht 4"},
      {"rate 0.04", [](Plan& p) { p.prop = PropGoal{"", "", four_sizes(), 0, 0.04}; }, "Bestehensquote: 0.05 bis 1, nicht 0.04"},
      {"no phases",
       [](Plan& p) {
         Program g = four_sizes();
         g.phases.clear();
         p.prop = PropGoal{"", "", g, 0, 0.5};
       },
       "Instant Funding hat kein Ziel, das ein Loop erreichen kann"},
  };
  for (const Case& c : cases) {
    Plan p = valid_plan();
    c.edit(p);
    auto r = check_plan(p);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      // Only as many characters as the expected text has are compared, so a case may give just the
      // beginning, as the direction case does. The ASSERT before it matters because error() is
      // read here.
      EXPECT_EQ(r.error().substr(0, std::string(c.want).size()), c.want) << c.what;
    }
  }
}

TEST(CheckPlan, EmptyAccountListDoesNotWrapAround) {
  Plan p = valid_plan();
  Program g = four_sizes();
  g.accounts.clear();
  g.fees.clear();
  p.prop = PropGoal{"", "", g, 0, 0.5};
  auto r = check_plan(p);
  ASSERT_FALSE(r.ok());
  // validate_program may refuse first; when it does not, the range must read -1, not 2^64-1.
  EXPECT_EQ(r.error().find("18446744073709551615"), std::string::npos) << r.error();
}

TEST(CheckPlan, MetricIndicesAndCaseFolding) {
  Plan p = valid_plan();
  p.targets.push_back({"max drawdown %", {}, 20.0, {}, {}});
  auto r = check_plan(p);
  ASSERT_TRUE(r.ok()) << r.error();
  // A successful check returns one metric index per target, in target order. The second target is
  // written in lower case and still resolves to the same index as the properly cased name.
  EXPECT_EQ(*r, (std::vector<uint8_t>{0, metric_index("Max Drawdown %")}));
}

TEST(PlanProps, GoalAccountSizeIsCapital) {
  Plan p = valid_plan();
  p.props.capital = 5;
  EXPECT_EQ(plan_props(p).capital, 5);
  p.prop = PropGoal{"", "", four_sizes(), 2, 0.5};
  // Account index 2 picks 50000 and overrides the capital of 5 set above; without a goal that 5 is
  // kept. Other properties, such as the direction, pass through.
  EXPECT_EQ(plan_props(p).capital, 50000);
  EXPECT_EQ(plan_props(p).direction, p.props.direction);
}

TEST(PlanFromValueAi, DefaultsAndMessages) {
  auto empty = plan_from_value_ai(json::object());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, plan_defaults());
  EXPECT_EQ(empty->budget, 128u);
  EXPECT_EQ(empty->families, 3u);
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"count": 2.0})", "invalid type: floating point `2.0`, expected usize"},
      {R"({"count": -1, "oos": "x"})", "invalid value: integer `-1`, expected usize"},
      {R"({"minutes": "30"})", "invalid type: string \"30\", expected f64"},
      {R"({"markets": {}})", "invalid type: map, expected a sequence"},
      {R"({"markets": [{}]})", "missing field `dataset`"},
      {R"({"markets": ["x"]})", "invalid type: string \"x\", expected struct Market"},
      {R"({"markets": [[]]})", "invalid length 0, expected struct Market with 2 elements"},
      {R"({"start": {"name": "a"}})", "missing field `src`"},
      {R"(["n", [], "", "", "utc", 0.3, {}, [], null, 1, 30, "", null, 3, 128, 0])", "invalid length 16, expected fewer elements in array"},
      {R"(null)", "invalid type: null, expected struct Plan"},
      {R"({"props": {"pyramiding": 4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"props": {"magnifier": 1}})", "invalid type: integer `1`, expected a boolean"},
  };
  // Number types are strict one way only: 2.0 is refused for an integer field, while the integer 1
  // is accepted for a fractional one further down. 4294967296 is 2^32, one more than a u32 holds.
  for (const Case& c : cases) {
    auto r = plan_from_value_ai(json::parse(c.json));
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.want) << c.json;
  }
  // A plan may also be an array read by position. Fields past its end take their defaults, so two
  // elements are enough here, while the table above shows 16 are too many.
  auto named = plan_from_value_ai(json::parse(R"(["mein", [{"dataset": "A"}]])"));
  ASSERT_TRUE(named.ok()) << named.error();
  EXPECT_EQ(named->name, "mein");
  EXPECT_EQ(named->markets, (std::vector<Market>{{"A", ""}}));
  // Keys match case-sensitively and unknown ones are ignored, so "Name" leaves the default "loop".
  // Parsing doesn't check ranges either: oos 1 is accepted here although check_plan stops at 0.6.
  // A null bound counts as unset.
  auto cased = plan_from_value_ai(json::parse(R"({"Name": "x", "oos": 1, "targets": [{"min": null, "max": 5}]})"));
  ASSERT_TRUE(cased.ok());
  EXPECT_EQ(cased->name, "loop");
  EXPECT_EQ(cased->oos, 1.0);
  EXPECT_FALSE(cased->targets[0].min);
  EXPECT_EQ(cased->targets[0].max, 5.0);
}

LoopMarketBars market_of(size_t n) {
  LoopMarketBars m;
  m.label = "M@1m";
  for (size_t i = 0; i < n; ++i) push_bar(m.bars, int64_t(i) * 60'000'000, 1, 1, 1, 1, 1);
  m.day.assign(n, 0);
  // Bars are one minute apart, so 1440 of them share a day and bar 1440 opens day 1.
  for (size_t i = 0; i < n; ++i) m.day[i] = DayId(i / 1440);
  return m;
}

TEST(SplitIsOos, CountsAndTooFewBars) {
  auto bad = split_is_oos(market_of(285), 0.3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "M@1m: zu wenige Bars (285) für In-Sample und Out-of-Sample");
  // A share of 0.3 of 286 bars leaves 200.2 in-sample, cut to 200, with 86 for out-of-sample. With
  // 285 bars it would be 199.5, and the split is refused.
  auto good = split_is_oos(market_of(286), 0.3);
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(good->is_bars.size(), 200u);
  EXPECT_EQ(good->oos_bars.size(), 86u);
  // The out-of-sample part begins at bar 200, directly after the last in-sample bar, so no bar is
  // lost or used twice.
  EXPECT_EQ(good->oos_bars.t.front(), 200 * 60'000'000LL);
  EXPECT_EQ(good->is_day.size(), 200u);
  EXPECT_EQ(good->oos_day.size(), 86u);
  EXPECT_FALSE(split_is_oos(market_of(1000), 0.01).ok());  // 10 out-of-sample bars
}

TEST(CodeFingerprint, IgnoresSpaceCommentsAndLineBreaks) {
  EXPECT_EQ(code_fingerprint(""), "cbf29ce484222325");
  const std::string a = "let x = 1; // eins\nlet y = 2;\n";
  // The comment has to end at its line break before breaks are dropped, or "let y = 2;" would
  // vanish with it. Spaces go even between words, so "let x" and "letx" count as the same code.
  EXPECT_EQ(code_fingerprint(a), code_fingerprint("let x=1;\r\nlet y=2;"));
  EXPECT_EQ(code_fingerprint(a), code_fingerprint("letx=1;lety=2;"));
  EXPECT_NE(code_fingerprint(a), code_fingerprint("let x = 1;\nlet y = 3;\n"));
  EXPECT_EQ(code_fingerprint(a).size(), 16u);
}

TEST(FamilyLabel, LettersThenNumbers) {
  EXPECT_EQ(family_label(0), "A");
  EXPECT_EQ(family_label(25), "Z");
  // Indices 0 to 25 use up the alphabet; from there the label is F plus the zero-based index, so
  // 26 gives F26 and not F27.
  EXPECT_EQ(family_label(26), "F26");
}

TEST(TargetScore, Table) {
  struct Case {
    double v, lo, hi, want;
  } cases[] = {
      {4, 10, INFINITY, 0.625},
      {0.2, 0.5, INFINITY, 1 / 1.3},
      {10, 10, INFINITY, 1},
      {NAN, -INFINITY, INFINITY, 0},
      {25, -INFINITY, 20, 1 / (5.0 / 20 + 1)},
      {-INFINITY, 1, INFINITY, 0},
      {9.9, 10, INFINITY, 1 / (0.1 / 10 + 1)},
  };
  // A value within its bounds scores 1, otherwise 1 / (1 + gap / scale). For 4 against a minimum
  // of 10 the gap is 6, giving 1 / 1.6 = 0.625. The scale is the bound's size but at least 1, so
  // 0.2 against 0.5 gives 1 / 1.3. NaN scores 0 even with no bounds.
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(target_score(c.v, c.lo, c.hi), c.want) << c.v;
}

TEST(ScaleOosBound, ByMetric) {
  // This percentage compounds: 20 % over the full span becomes about 4.66 % over a quarter of it.
  // A bound of -150 would need a root of 1 - 1.5 = -0.5, so it is scaled linearly to -37.5. Net
  // Profit is linear too, while Profit Factor, a ratio, doesn't shrink with time.
  EXPECT_NEAR(scale_oos_bound(1, 20, 0.25), (std::pow(1.2, 0.25) - 1) * 100, 1e-12);
  EXPECT_DOUBLE_EQ(scale_oos_bound(1, -150, 0.25), -37.5);
  EXPECT_DOUBLE_EQ(scale_oos_bound(0, 1000, 0.5), 500);
  EXPECT_DOUBLE_EQ(scale_oos_bound(metric_index("Profit Factor"), 1.5, 0.5), 1.5);
  EXPECT_EQ(scale_oos_bound(0, INFINITY, 0.5), INFINITY);
}

TEST(NullableValueLists, NonFiniteBecomesNull) {
  auto v = nullable_value_lists({{1, NAN, INFINITY}, {-INFINITY}});
  ASSERT_EQ(v.size(), 2u);
  // Non-finite entries are replaced and not dropped, so list lengths and positions stay as they
  // were.
  EXPECT_EQ(v[0], (std::vector<std::optional<double>>{1.0, std::nullopt, std::nullopt}));
  EXPECT_EQ(v[1], (std::vector<std::optional<double>>{std::nullopt}));
}

TEST(DailyReturnCorrelation, Cases) {
  // Returns pair up by market and day together: day 1 occurs in markets 0 and 1 as two separate
  // points.
  std::vector<DayReturn> a{{0, 1, 0.01}, {0, 2, -0.02}, {0, 3, 0.03}, {1, 1, 0.0}};
  std::vector<DayReturn> inv;
  for (auto d : a) inv.push_back({d.market, d.day, -d.ret});
  EXPECT_NEAR(daily_correlation(a, a), 1, 1e-12);
  EXPECT_NEAR(daily_correlation(a, inv), -1, 1e-12);
  EXPECT_EQ(daily_correlation(a, {}), 0);
  EXPECT_EQ(daily_correlation({}, {}), 0);
  std::vector<DayReturn> nan = a;
  nan[0].ret = NAN;
  // A single NaN makes the result 0, so broken returns can't be taken for similarity.
  EXPECT_EQ(daily_correlation(a, nan), 0);
  // Two finds at 0.9 and more: the earlier is named; inverted is never similar.
  std::vector<Found> finds{{4, inv}, {7, a}, {9, a}};
  auto s = daily_return_correlation(finds, a);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->attempt, 7u);
  EXPECT_NEAR(s->r, 1, 1e-12);
  // Days only one side has count as 0 for the other and lower r.
  std::vector<DayReturn> other{{0, 10, 0.01}, {0, 11, -0.02}, {0, 12, 0.03}};
  // No day is shared, so the products sum to 0 and only the means remain, which puts r slightly
  // below zero.
  EXPECT_LT(daily_correlation(a, other), 0.7);
  EXPECT_FALSE(daily_return_correlation({{1, other}}, a));
}

TEST(DailyReturnCorrelation, ExactlyPointSevenIsSimilar) {
  // Build b = r*a + sqrt(1-r^2)*e with e orthogonal to a (both centred): correlation r.
  std::vector<double> x{1, -1, 1, -1}, e{1, 1, -1, -1};
  const double r = 0.7;
  std::vector<DayReturn> a, b;
  for (int i = 0; i < 4; ++i) {
    a.push_back({0, i, x[i]});
    b.push_back({0, i, r * x[i] + std::sqrt(1 - r * r) * e[i]});
  }
  const double got = daily_correlation(a, b);
  EXPECT_NEAR(got, 0.7, 1e-12);
  // Rounding may put the computed r a hair below 0.7, so the expectation follows the actual value
  // and still pins the threshold as inclusive.
  EXPECT_EQ(daily_return_correlation({{0, a}}, b).has_value(), got >= 0.7);
}

}  // namespace
}  // namespace qb
