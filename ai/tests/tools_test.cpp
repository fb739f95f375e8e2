#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>

#include "ai/concepts.h"
#include "ai/tools.h"

namespace qb {
namespace {

using nlohmann::json;

TEST(ToolDefinitions, TwentyThreeToolsInTheirOrder) {
  json t = tool_definitions();
  std::vector<std::string> names;
  for (auto& d : t) names.push_back(d["function"]["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"ask_user", "concept_list", "concept_get", "detect_show", "freq_report",
                                             "glossary_get", "glossary_set", "web_search", "strategy_write",
                                             "strategy_inspect", "backtest_run", "optimize_run", "templates_list",
                                             "templates_get", "chart_state", "chart_set", "data_bars", "draw",
                                             "draw_clear", "loop_plan", "order_propose", "watch_propose",
                                             "paper_account"}));
  for (auto& d : t) {
    EXPECT_EQ(d["type"], "function");
    EXPECT_EQ(d["function"]["parameters"]["type"], "object");
    EXPECT_TRUE(d["function"]["parameters"]["required"].is_array());
  }
}

TEST(ToolDefinitions, RequiredListsAndEmptyParameterObjects) {
  json t = tool_definitions();
  auto find = [&](const std::string& n) -> const json& {
    for (auto& d : t)
      if (d["function"]["name"] == n) return d["function"]["parameters"];
    throw std::runtime_error(n);
  };
  for (auto n : {"strategy_inspect", "templates_list", "chart_state", "paper_account"}) {
    EXPECT_EQ(find(n)["properties"], json::object()) << n;
    EXPECT_EQ(find(n)["required"], json::array()) << n;
  }
  for (auto n : {"concept_list", "glossary_get", "backtest_run", "chart_set", "data_bars", "draw_clear"}) {
    EXPECT_FALSE(find(n)["properties"].empty()) << n;
    EXPECT_EQ(find(n)["required"], json::array()) << n;
  }
  EXPECT_EQ(find("freq_report")["required"], (json{"when", "then"}));
  EXPECT_EQ(find("ask_user")["properties"]["questions"]["items"]["required"], (json{"term", "question", "options"}));
  EXPECT_EQ(find("optimize_run")["properties"]["params"]["items"]["properties"]["lo"], (json{{"type", "number"}}));
  EXPECT_EQ(find("optimize_run")["properties"]["budget"],
            (json{{"type", "integer"}, {"description", "Varianten, Default 64, höchstens 512"}}));
  EXPECT_EQ(find("backtest_run")["properties"]["inputs"]["additionalProperties"], (json{{"type", "number"}}));
  EXPECT_EQ(find("loop_plan")["properties"]["targets"]["items"]["properties"]["oosMax"], (json{{"type", "number"}}));
  EXPECT_EQ(find("ask_user")["properties"]["questions"]["items"]["properties"]["term"]["description"],
            "Geklärter Begriff, z. B. \"FVG\"");
  EXPECT_EQ(find("freq_report")["properties"]["title"]["description"], "kurzer Titel, z. B. 3 rote Tage → grüner Tag");
}

TEST(ToolDefinitions, WrittenWithSortedKeysAndNoValueLimits) {
  std::string text = tool_definitions().dump();
  EXPECT_EQ(text.rfind("[{\"function\":{\"description\":", 0), 0u);
  EXPECT_NE(text.find("\"parameters\":{\"properties\":{\"account\":"), std::string::npos);
  for (auto k : {"\"enum\"", "\"minimum\"", "\"maximum\"", "\"default\"", "\"format\""})
    EXPECT_EQ(text.find(k), std::string::npos) << k;
}

TEST(ToolDefinitions, FreshValuesAndTheLoopsFive) {
  json a = tool_definitions();
  json b = tool_definitions();
  a[0]["function"]["name"] = "x";
  EXPECT_EQ(b[0]["function"]["name"], "ask_user");
  json loop = loop_tool_definitions();
  ASSERT_EQ(loop.size(), 5u);
  EXPECT_EQ(loop[0]["function"]["name"], "concept_list");
  EXPECT_EQ(loop[4]["function"]["name"], "templates_get");
}

TEST(CurrentStrategy, StartsWithoutAFailedSource) {
  CurrentStrategy s = current_strategy_new("ema_cross.rs", "src", {{"fast", 12}});
  EXPECT_EQ(s.name, "ema_cross.rs");
  EXPECT_TRUE(s.last_failed_src.empty());
  ASSERT_EQ(s.inputs.size(), 1u);
}

}  // namespace
}  // namespace qb

namespace qb {
namespace {

std::vector<std::string> ids(std::string_view q) {
  std::vector<std::string> out;
  for (auto* c : concept_lookup(q)) out.emplace_back(c->id);
  return out;
}

TEST(Concepts, TableAndLookup) {
  ASSERT_EQ(concepts().size(), 18u);
  for (auto& c : concepts()) EXPECT_EQ(c.variants.at(0).first.substr(0, 10), "Empfohlen:") << c.id;
  EXPECT_EQ(ids("").size(), 18u);
  EXPECT_EQ(ids("FVG"), std::vector<std::string>{"fvg"});
  EXPECT_EQ(ids("trend"), (std::vector<std::string>{"trendline", "trend"}));
  EXPECT_EQ(ids("rsi"), (std::vector<std::string>{"fvg", "overbought"}));
  EXPECT_EQ(ids("Stop"), (std::vector<std::string>{"liquidity", "stop"}));
  EXPECT_TRUE(ids("x").empty());
  EXPECT_EQ(ids("ÜBERKAUFT"), std::vector<std::string>{"overbought"});
}

TEST(Concepts, ListAndGet) {
  EXPECT_EQ(concept_list_text({{"query", "x"}}), "");
  EXPECT_EQ(concept_list_text({{"query", "wyckoff"}}).rfind("wyckoff: Wyckoff (Akkumulation, Spring) — Messbar", 0), 0u);
  std::string out;
  EXPECT_FALSE(concept_get_text({{"id", "FVG"}}, &out));
  EXPECT_EQ(out, "unbekanntes Konzept `FVG`; siehe concept_list");
  ASSERT_TRUE(concept_get_text({{"id", " fvg "}}, &out));
  EXPECT_EQ(out.rfind("Fair Value Gap (FVG, Imbalance)\nLücke zwischen", 0), 0u);
  EXPECT_NE(out.find("\nVarianten (erste = Empfehlung):\n1. Empfohlen: ab 0,25 ATR, gilt bis zum Docht an der fernen "
                     "Kante: c.fvg_bull(0.25, Fill::Wick)\n"),
            std::string::npos);
  const std::string last = "4. Gefüllt schon bei Berührung der Mitte (CE): c.fvg_bull(0.25, Fill::Ce)\n";
  EXPECT_EQ(out.substr(out.size() - last.size()), last);
}

}  // namespace
}  // namespace qb

namespace qb {
namespace {

// The definitions are what the model is told; any change to them must be deliberate.
TEST(ToolDefinitions, GoldenText) {
  const char* dir = std::getenv("QB_SOURCE_DIR");
  ASSERT_TRUE(dir);
  std::ifstream f(std::string(dir) + "/ai/tests/golden/tool_definitions.json", std::ios::binary);
  std::string golden((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(tool_definitions().dump(2), golden);
}

}  // namespace
}  // namespace qb
