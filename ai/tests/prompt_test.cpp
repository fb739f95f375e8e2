#include <gtest/gtest.h>

#include "ai/prompt.h"
#include "sdk/sdk_text.h"

namespace qb {
namespace {

using nlohmann::json;

TEST(SdkReference, CutRules) {
  const char* sdk =
      "// before the marker\n"
      "pub fn hidden_before() {}\n"
      "/// Eine Strategie\n"
      "pub trait Strategy {\n"
      "    fn init(&mut self);\n"
      "}\n"
      "/// dropped with the empty line\n"
      "\n"
      "\n"
      "\n"
      "/// Indikator\n"
      "#[derive(Clone, Copy, Debug, PartialEq, Eq)]\n"
      "pub struct Ind(u16);\n"
      "pub struct Ctx {\n"
      "    /// field doc\n"
      "    pub x: u32,\n"
      "}\n"
      "/// Zz\n"
      "pub enum Zz { Pct = 0, Atr = 1 }\n"
      "#[doc(hidden)]\n"
      "/// secret\n"
      "pub fn secret() {\n"
      "    let a = 1;\n"
      "}\n"
      "impl Ctx {\n"
      "    /// plot\n"
      "    pub fn plot(&mut self, name: &str) -> Plot { self.plot_decl(name, 0) }\n"
      "    fn private(&self) {\n"
      "        x();\n"
      "    }\n"
      "    pub fn many(&self) -> u32;;;\n"
      "}\n"
      "impl Bar {\n"
      "    fn only_private() {}\n"
      "}\n"
      "impl From<Ind> for Src {\n"
      "    pub fn from(i: Ind) -> Src { Src(i) }\n"
      "}\n"
      "const X: u32 = 1;\n"
      "/// Export\n"
      "macro_rules! export {\n"
      "    ($t:ty) => {};\n"
      "}\n";
  EXPECT_EQ(sdk_reference(sdk),
            "/// Eine Strategie\n"
            "pub trait Strategy {\n"
            "    fn init(&mut self);\n"
            "}\n"
            "\n"
            "/// Indikator\n"
            "pub struct Ind(u16);\n"
            "pub struct Ctx { /* intern */ }\n"
            "/// Zz\n"
            "pub enum Zz { Pct = 0, Atr = 1 }\n"
            "impl Ctx {\n"
            "    /// plot\n"
            "    pub fn plot(&mut self, name: &str) -> Plot;\n"
            "    pub fn many(&self) -> u32;\n"
            "}\n"
            "/// Export\n"
            "// export!(Name);\n");
}

TEST(SdkReference, ShippedSdk) {
  std::string ref = sdk_reference(sdk_text());
  EXPECT_EQ(ref.rfind("/// Eine Strategie: `init` fordert Inputs und Indikatoren an, `on_bar` entscheidet je\n", 0), 0u);
  ASSERT_GE(ref.size(), 18u);
  EXPECT_EQ(ref.substr(ref.size() - 18), "// export!(Name);\n");
  for (auto item : {"pub trait Strategy", "pub struct Ctx { /* intern */ }", "impl Ctx {", "impl Bar {", "impl Orders {"})
    EXPECT_NE(ref.find(item), std::string::npos) << item;
  EXPECT_EQ(ref.find("\n\n\n"), std::string::npos);
}

TEST(SystemPrompt, Layout) {
  json m = build_system_prompt("", "");
  EXPECT_EQ(m["role"], "system");
  ASSERT_EQ(m["content"].size(), 2u);
  const std::string stat = m["content"][0]["text"];
  EXPECT_EQ(stat.rfind("\n# SDK-Referenz\n```rust\n/// Eine Strategie", 0), 0u);
  EXPECT_EQ(m["content"][0]["cache_control"], (json{{"type", "ephemeral"}}));
  EXPECT_EQ(m["content"][1]["text"], "# Aktueller Kontext\n");
  const std::string tail = std::string("```\n\n# Beispiel\n```rust\n") + std::string(strategy_templates()[0].source) +
                           "```\nWeitere Beispiele: `templates_list` / `templates_get`.";
  EXPECT_EQ(stat.substr(stat.size() - tail.size()), tail);
  EXPECT_EQ(m.dump().rfind("{\"content\":[{\"cache_control\":{\"type\":\"ephemeral\"},\"text\":", 0), 0u);
}

TEST(SystemPrompt, ChatRoleTextSizes) {
  EXPECT_EQ(builder_prompt().size(), 5738u);
  EXPECT_EQ(strategy_file_rules().size(), 860u);
  EXPECT_EQ(pine_mql_map().size(), 622u);
}

TEST(SystemPrompt, ChatRoleText) {
  json m = chat_system_prompt("Datensatz x.");
  const std::string stat = m["content"][0]["text"];
  EXPECT_EQ(stat.rfind("Du bist der Strategy-Builder von „quambrixel“, einem Backtester für Krypto, Forex und Futures.", 0),
            0u);
  // Headings follow an empty line; the rules follow the builder prompt after one.
  EXPECT_NE(stat.find("\n\n# Strategie-Datei\n- "), std::string::npos);
  EXPECT_NE(stat.find("\n\n# Pine/MQL → SDK\n"), std::string::npos);
  EXPECT_NE(stat.find("cfg.\n- Höhere Timeframes"), std::string::npos);
  EXPECT_EQ(m["content"][1]["text"], "# Aktueller Kontext\nDatensatz x.");
  for (auto heading : {"# Grundregel: keine stillen Annahmen\n", "# Ablauf\n", "# Backtest-Loop\n", "# Häufigkeiten\n",
                       "# Chart, Daten, Zeichnungen\n", "# Handelsentscheidungen\n",
                       "# Paper-Trading, Order-Karten, Watches\n"})
    EXPECT_NE(stat.find(std::string("\n\n") + heading), std::string::npos) << heading;
}

}  // namespace
}  // namespace qb
