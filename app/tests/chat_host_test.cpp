// The chat's context text, its display form and the tool host on a real data folder.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "app/chat.h"
#include "app/chat_host.h"
#include "app/drawings.h"
#include "app/run_state.h"
#include "data/kzb.h"
#include "runner/tests/toolchain_fixture.h"
#include "sdk/sdk_text.h"

namespace {

using namespace qb;
using nlohmann::json;
namespace fs = std::filesystem;

TEST(ChatView, Sentences) {
  struct Case {
    json view;
    std::string text;
  };
  const std::vector<Case> cases = {
      {nullptr, ""},
      {json::object(), ""},
      {{{"to", 600}}, ""},
      {{{"from", 0}, {"to", 600}, {"cursor", nullptr}}, "Sichtbar im Chart: 1970-01-01 00:00 bis 1970-01-01 00:10 UTC."},
      {{{"cursor", -60.9}},
       " Replay steht bei 1969-12-31 23:59 UTC; spätere Bars sieht der Nutzer nicht, nenne sie nicht."},
      {{{"from", "0"}, {"to", 600}}, ""},
      {{{"from", 1e300}, {"to", 600}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_chart_view(c.view), c.text) << c.view.dump();
}

TEST(ChatContext, EmptyFieldsInputsAndGlossary) {
  RunReq r;
  r.name = "a.rs";
  r.src = "fn x() {}\n\n  ";
  r.dataset = "csv/X/1h";
  r.roll = "utc";
  std::string t = chat_context_text(r, {}, nullptr);
  EXPECT_EQ(t,
            "Datensatz csv/X/1h (TF des Datensatzes), Zeitraum Anfang bis Ende, Tageswechsel utc.\n"
            "Properties: Kapital 100000, Größe pct 100, Richtung both, Pyramiding 1, Kommission none 0, Slippage 0 "
            "Ticks, Tick 0.01, Punktwert 1.\n"
            "Datei im Editor: a.rs (neue Strategien unter neuem Namen, außer der Nutzer will diese ändern)\n"
            "```rust\nfn x() {}\n```\nGlossar: leer");
  r.inputs = {{"fast", 9}, {"k", 0.5}};
  std::string u = chat_context_text(r, {{"FVG", "Lücke", "fvg()", "user"}}, json{{"cursor", 0}});
  EXPECT_NE(u.find("Input-Werte: fast=9, k=0.5\n"), std::string::npos);
  EXPECT_NE(u.find("Glossar:\n- FVG: Lücke [fvg()]\n Replay steht bei 1970-01-01 00:00 UTC"), std::string::npos);
}

TEST(ChatToolOut, CountsCharactersNotBytes) {
  std::string ascii(1000, 'a');
  EXPECT_EQ(chat_tool_out(ascii).size(), 400u);
  std::string umlauts;
  for (int i = 0; i < 1000; ++i) umlauts += "ä";
  EXPECT_EQ(chat_tool_out(umlauts), umlauts.substr(0, 800));  // 400 characters of two bytes
  EXPECT_EQ(chat_tool_out("kurz"), "kurz");
}

json call(const std::string& id, const std::string& name, const json& args) {
  return json{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args.dump()}}}};
}

TEST(ChatDisplay, ToolsQuestionsAndAnswers) {
  EXPECT_EQ(chat_display({}), (json{{"messages", json::array()}, {"pending", nullptr}}));
  json questions = json::array({{{"term", "FVG"}, {"question", "Welche Lücke?"}, {"options", json::array()}}});
  std::vector<json> m = {
      {{"role", "user"}, {"content", "Hallo"}},
      {{"role", "assistant"},
       {"content", nullptr},
       {"tool_calls", json::array({call("c1", "backtest_run", json::object()),
                                   call("c2", "ask_user", {{"questions", questions}})})}},
      {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "Trades 3"}},
  };
  json d = chat_display(m);
  ASSERT_EQ(d["messages"].size(), 2u);
  EXPECT_EQ(d["messages"][1], (json{{"role", "assistant"}, {"text", ""}, {"tools", {"backtest_run"}}}));
  EXPECT_EQ(d["pending"], questions);
  m.push_back({{"role", "tool"}, {"tool_call_id", "c2"}, {"content", "Die große"}});
  d = chat_display(m);
  ASSERT_EQ(d["messages"].size(), 3u);
  EXPECT_EQ(d["messages"][2], (json{{"role", "user"}, {"text", "Die große"}}));
  EXPECT_TRUE(d["pending"].is_null());
}

class ChatHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = qb::testing::temp_dir("chat-host");
    // Daily bars over 2024 so the spans and the explicit range can be checked by date.
    fs::path folder = root_ / "data" / "csv" / "DAY" / "1d";
    fs::create_directories(folder);
    Bars bars;
    for (int i = 0; i < 366; ++i) {
      double p = 100 + 5 * std::sin(i / 9.0);
      push_bar(bars, 1704067200000000LL + int64_t(i) * 86400000000LL, p, p + 1, p - 1, p + 0.2, 1);
    }
    const std::string bytes = encode_bar_file(bars)->bytes;
    std::ofstream(folder / "2024.kzb", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    cargo_.emplace("CARGO_HOME", qb::testing::real_cargo_home().string());
    data_.emplace("QUAMBRI_DATA", (root_ / "data").string());
    auto a = setup_app("com.quambrixel.test");
    ASSERT_TRUE(a.ok()) << a.error();
    app_ = std::move(*a);
    req_.name = "ema_cross.rs";
    req_.src = std::string(strategy_templates()[0].source);
    req_.dataset = "csv/DAY/1d";
    req_.roll = "utc";
  }
  ChatHost host() { return ChatHost(*app_, Channel(nullptr, json()), req_, SimConfig{}, nullptr); }
  static std::vector<AiShape> shapes(size_t n) { return std::vector<AiShape>(n, AiShape{"z", 0, 1, 2, 1, 0, 0}); }

  fs::path root_;
  std::optional<qb::testing::EnvVar> cargo_, data_;
  std::unique_ptr<App> app_;
  RunReq req_;
};

TEST_F(ChatHostTest, DrawingLimitPerDatasetAndClear) {
  ChatHost h = host();
  app_->drawings->list.lock()->push_back({"other/X/1m", "a", "fremd", 0, 1, 1, 1, 0, 0});
  ASSERT_EQ(*h.draw_shapes("a", shapes(100)), 100u);
  auto refused = h.draw_shapes("b", shapes(51));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Höchstens 150 KI-Zeichnungen je Datensatz (100 in anderen Gruppen); erst `draw_clear`");
  EXPECT_EQ(*h.draw_shapes("b", shapes(50)), 150u);
  EXPECT_EQ(*h.draw_shapes("b", shapes(50)), 150u);  // a group is replaced, not added to
  EXPECT_NE(h.chart_state_text().find("KI-Zeichnungen: 150."), std::string::npos);
  EXPECT_EQ(*h.clear_drawings("nichts"), 0u);
  EXPECT_EQ(*h.clear_drawings("a"), 100u);
  EXPECT_EQ(*h.clear_drawings(""), 50u);
  ASSERT_EQ(app_->drawings->list.lock()->size(), 1u);  // the other dataset's drawing stays
}

TEST_F(ChatHostTest, GlossaryUpsertIgnoresCaseAndOrders) {
  ChatHost h = host();
  ASSERT_TRUE(h.save_glossary_entry({"FVG", "alt", "", "user"}).ok());
  ASSERT_TRUE(h.save_glossary_entry({"fvg", "neu", "fvg()", "concept:fvg"}).ok());
  ASSERT_TRUE(h.save_glossary_entry({"gamma", "g", "", "user"}).ok());
  ASSERT_TRUE(h.save_glossary_entry({"alpha", "a", "", "user"}).ok());
  ASSERT_TRUE(h.save_glossary_entry({"Beta", "b", "", "user"}).ok());
  auto g = h.glossary_entries();
  ASSERT_EQ(g.size(), 4u);
  EXPECT_EQ(g[0].term, "alpha");
  EXPECT_EQ(g[1].term, "Beta");
  EXPECT_EQ(g[2].term, "FVG");
  EXPECT_EQ(g[2].definition, "neu");
  EXPECT_EQ(g[3].term, "gamma");
}

TEST_F(ChatHostTest, SetChartSpansAndRanges) {
  ChatHost h = host();
  auto bad = h.set_chart({{"show", "2w"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "show `2W`: 1T, 1W, 1M, 3M, 6M, 1J, 5J, YTD oder Alles");
  auto ytd = h.set_chart({{"show", "ytd "}});
  ASSERT_TRUE(ytd.ok()) << ytd.error();
  EXPECT_EQ(*ytd,
            "Chart umgestellt: csv/DAY/1d (366 Bars, 2024-01-01 00:00 bis 2024-12-31 00:00). Sichtbar im Chart: "
            "2024-01-01 00:00 bis 2024-12-31 00:00 UTC. Die App rechnet die offene Strategie neu.");
  auto jan = h.set_chart({{"view_from", "2024-01-01"}, {"view_to", "2024-01-31"}, {"tf", " "}});
  ASSERT_TRUE(jan.ok()) << jan.error();
  EXPECT_NE(jan->find("Sichtbar im Chart: 2024-01-01 00:00 bis 2024-01-31 00:00 UTC."), std::string::npos);
  auto late = h.set_chart({{"view_from", "2030-01-01"}});
  ASSERT_TRUE(late.ok());
  EXPECT_NE(late->find("2024-12-31 00:00).  Die App"), std::string::npos);
  EXPECT_EQ(h.set_chart({{"dataset", "csv/NONE/1d"}}).ok(), false);
  EXPECT_EQ(h.run_req().dataset, "csv/DAY/1d");  // a failed switch leaves the request
  auto two = h.set_chart({{"tf", "2d"}, {"show", "1w"}});
  ASSERT_TRUE(two.ok()) << two.error();
  EXPECT_EQ(two->rfind("Chart umgestellt: csv/DAY/1d@2d (184 Bars", 0), 0u) << *two;
  EXPECT_NE(h.chart_state_text().find("TF 2d"), std::string::npos);
}

TEST_F(ChatHostTest, BacktestTextDescribesItsOwnRun) {
  ChatHost h = host();
  CurrentStrategy s = current_strategy_new(req_.name, req_.src, {});
  auto text = h.run_backtest(s);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text->rfind("Trades ", 0), 0u);
  EXPECT_NE(text->find(", Bars 366\nDiagnose: "), std::string::npos);
  EXPECT_EQ(text->find("Strategie-Log"), std::string::npos);
  auto broken = h.run_backtest(current_strategy_new("x.rs", "kein rust", {}));
  EXPECT_FALSE(broken.ok());
  auto cur = current_run(*app_);
  ASSERT_TRUE(cur.ok());
  EXPECT_EQ((*cur)->req.name, "ema_cross.rs");  // a failed build keeps the earlier run
}

}  // namespace
