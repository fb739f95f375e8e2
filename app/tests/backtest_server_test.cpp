// A backtest end to end against the real program with --serve: strategy files, run, the chart
// and replay commands, saved runs and their reproduction, and the German failure texts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "app/tests/server_fixture.h"
#include "sdk/sdk_text.h"

namespace {

using namespace qbtest;
namespace fs = std::filesystem;

class BacktestServer : public ServerFixture {
 protected:
  void SetUp() override {
    root_ = qb::testing::temp_dir("backtest-srv");
    write_wave(root_ / "data" / "csv" / "WAVE" / "1h", 1704067200000000LL, 24 * 60);
    start_program();
  }
};

TEST_F(BacktestServer, RunChartReplaySaveAndReopen) {
  const std::string ema = std::string(qb::strategy_templates()[0].source);
  // Strategy files: the seeded template, a written copy, refused names.
  EXPECT_EQ(ok("strategies"), Json::array({"ema_cross.rs"}));
  EXPECT_EQ(ok("read_strategy", {{"name", "ema_cross.rs"}}), ema);
  EXPECT_EQ(ok("write_strategy", {{"name", "B-2.rs"}, {"src", "long text"}}), nullptr);
  EXPECT_EQ(ok("write_strategy", {{"name", "B-2.rs"}, {"src", "short"}}), nullptr);
  EXPECT_EQ(ok("read_strategy", {{"name", "B-2.rs"}}), "short");
  EXPECT_EQ(ok("strategies"), Json::array({"B-2.rs", "ema_cross.rs"}));
  for (std::string bad : {"../x.rs", "a.RS", ".rs", "a b.rs", "ü.rs"})
    EXPECT_EQ(fail("write_strategy", {{"name", bad}, {"src", ""}}),
              "Dateiname `" + bad + "`: nur Buchstaben, Ziffern, _ und -, Endung .rs");
  EXPECT_EQ(fail("read_strategy", {{"name", "none.rs"}}), "none.rs: Datei oder Verzeichnis nicht gefunden (os error 2)");

  // Before any run.
  for (std::string cmd : {"trades", "save_run", "ai_draw_clear"}) EXPECT_EQ(fail(cmd), "noch kein Run");
  EXPECT_EQ(fail("chart_bars", {{"start", 0}, {"count", 5}}), "noch kein Run");

  Json inputs = ok("inspect", {{"name", "x y.rs"}, {"src", ema}});
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].dump(), R"({"default":12.0,"kind":"int","max":200.0,"min":2.0,"name":"fast"})");

  Json s = ok("run", {{"req", request(ema)}});
  ASSERT_TRUE(s.is_object()) << s.dump();
  EXPECT_EQ(s["bars"], 24 * 60);
  EXPECT_EQ(s["first"], "2024-01-01 00:00");
  EXPECT_EQ(s["criteria"].size(), 67u);
  EXPECT_EQ(s["sides"].size(), 3u);
  EXPECT_EQ(s["days"]["day"].size(), 60u);
  EXPECT_TRUE(std::regex_match(s["hash"].get<std::string>(), std::regex("[0-9a-f]{16}")));
  EXPECT_EQ(s["inds"].dump(), R"j([{"label":"EMA(12)","pane":0,"step":false},{"label":"EMA(26)","pane":0,"step":false}])j");
  for (auto k : {"compile", "load", "report", "run"}) EXPECT_TRUE(s["timings"][k].is_number());
  const int64_t n_trades = s["sides"][0]["trades"];
  ASSERT_GT(n_trades, 0);
  EXPECT_EQ(s["sides"][2]["trades"], 0);  // long only

  auto bars = floats("chart_bars", {{"start", 1438}, {"count", 10}});
  ASSERT_EQ(bars.size(), 10u);
  EXPECT_EQ(bars[0], 1704067200.0 + 1438 * 3600);
  auto ind = floats("indicators", {{"start", 100}, {"count", 50}});
  EXPECT_EQ(ind.size(), 100u);
  auto tr = floats("trades");
  ASSERT_EQ(tr.size(), static_cast<size_t>(12 * n_trades));
  double sum = 0;
  for (int64_t i = 0; i < n_trades; ++i) sum += tr[12 * i + 5];
  EXPECT_NEAR(tr[12 * (n_trades - 1) + 6], sum, 1e-9);
  EXPECT_NEAR(sum, s["sides"][0]["net"].get<double>(), 1e-6);
  auto eq = floats("equity", {{"points", 2}});
  EXPECT_LE(eq.size(), 8u);
  EXPECT_GE(eq.size(), 4u);
  auto tk = floats("track", {{"start", 0}, {"count", 10}});
  EXPECT_EQ(tk.size(), 90u);
  EXPECT_EQ(tk[0], 100000.0);  // equity row
  EXPECT_EQ(tk[10], 0.0);      // position row, before any entry
  EXPECT_TRUE(std::isnan(tk[20]));
  EXPECT_EQ(ok("next_day", {{"t", 5}, {"dir", 1}}), 24);
  EXPECT_EQ(ok("next_day", {{"t", 30}, {"dir", -1}}), 24);
  EXPECT_EQ(ok("next_day", {{"t", 24}, {"dir", -1}}), 0);
  EXPECT_EQ(ok("next_day", {{"t", 99999}, {"dir", 1}}), 24 * 60 - 1);
  EXPECT_EQ(ok("detect", {{"start", 0}, {"count", 5000}}), Json::array());
  EXPECT_EQ(ok("ai_draw_clear"), 0);
  EXPECT_EQ(ok("ai_draw_undo"), 0);

  // Save, list, reopen, delete.
  Json id = ok("save_run");
  ASSERT_TRUE(id.is_number_integer());
  Json list = ok("list_runs");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["hash"], s["hash"]);
  EXPECT_EQ(list[0]["tf"], "1h");
  Json re = ok("open_run", {{"id", id}});
  EXPECT_EQ(re["reproduced"], true);
  EXPECT_EQ(re["savedHash"], s["hash"]);
  EXPECT_EQ(re["hash"], s["hash"]);
  EXPECT_EQ(re["req"]["src"], ema);
  EXPECT_EQ(fail("open_run", {{"id", 999}}), "Query returned no rows");
  EXPECT_EQ(ok("delete_run", {{"id", id}}), nullptr);
  EXPECT_EQ(ok("delete_run", {{"id", id}}), nullptr);
  EXPECT_EQ(ok("list_runs"), Json::array());

  // Failures keep the current run.
  EXPECT_EQ(fail("run", {{"req", request(ema, "csv/NOPE")}}),
            (root_ / "data" / "csv" / "NOPE").string() + ": nicht gefunden");
  EXPECT_EQ(fail("run", {{"req", request(ema, "csv/NOPE/1h")}}), "Datei oder Verzeichnis nicht gefunden");
  EXPECT_EQ(fail("run", {{"req", request(ema, "csv/WAVE/1h", "7x")}}), "Timeframe `7x`: Einheit s, m, h oder d");
  std::string broken = fail("run", {{"req", request("fn broken( {}")}});
  EXPECT_NE(broken.find("ema_cross.rs"), std::string::npos) << broken;
  EXPECT_EQ(floats("chart_bars", {{"start", 0}, {"count", 1}}).size(), 5u);
  Json noprops = request(ema);
  noprops.erase("props");
  EXPECT_NE(fail("run", {{"req", noprops}}).find("missing field `props`"), std::string::npos);

  // A second run over the same bars takes them from the cache.
  Json req2 = request(ema);
  req2["inputs"] = Json::array({Json::array({"fast", 5})});
  Json s2 = ok("run", {{"req", req2}});
  EXPECT_NE(s2["hash"], s["hash"]);
  EXPECT_LT(s2["timings"]["load"].get<double>(), 50.0);
}

}  // namespace

namespace {

// The robustness analyses over the command server after a real backtest.
TEST_F(BacktestServer, RobustnessAnalysesOfTheCurrentRun) {
  const std::string ema = std::string(qb::strategy_templates()[0].source);
  const Json cfg = {{"shuffle", false}, {"runs", 1000}, {"variation", 0},
                    {"keep_sign", true}, {"dd_pct", false}, {"dd_mult", 2}};
  EXPECT_EQ(fail("monte_carlo", {{"cfg", cfg}}), "noch kein Run");
  EXPECT_EQ(fail("mc_windows", {{"count", 1001}, {"days", 5}}), "höchstens 1.000 Fenster");
  EXPECT_EQ(fail("mc_windows", {{"count", 1000}, {"days", 5}}), "noch kein Run");
  EXPECT_EQ(fail("purged_cv"), "noch kein Run");

  Json s = ok("run", {{"req", request(ema)}});
  const int64_t n_trades = s["sides"][0]["trades"];
  ASSERT_GT(n_trades, 0);

  Frame first = call("monte_carlo", {{"cfg", cfg}});
  Json mc = first.json()["ok"];
  EXPECT_EQ(mc["runs"], 1000);
  EXPECT_EQ(mc["x"].size(), static_cast<size_t>(std::min<int64_t>(n_trades, 200) + 1));
  EXPECT_EQ(mc["bands"].size(), mc["x"].size());
  EXPECT_NEAR(mc["net"]["actual"].get<double>(), s["sides"][0]["net"].get<double>(), 1e-6);
  EXPECT_EQ(mc["dd_hist"]["counts"].size(), 40u);
  auto body = [](const Frame& f) { return f.data.substr(f.data.find(',')); };  // without the call id
  EXPECT_EQ(body(call("monte_carlo", {{"cfg", cfg}})), body(first)) << "the same bytes every time";
  Json as_list = ok("monte_carlo", {{"cfg", Json::array({false, 1000, 0, true, false, 2})}});
  EXPECT_EQ(as_list, mc);
  Json other = cfg;
  other["shuffle"] = true;
  other["variation"] = 0.2;
  other["dd_pct"] = true;
  Json mc2 = ok("monte_carlo", {{"cfg", other}});
  EXPECT_NE(mc2["net"]["p5"], mc2["net"]["p95"]);
  Json zero = cfg;
  zero["runs"] = 0;
  EXPECT_EQ(fail("monte_carlo", {{"cfg", zero}}), "Simulationen: 1 bis 10000");
  Json neg = cfg;
  neg["variation"] = -1;
  EXPECT_EQ(fail("monte_carlo", {{"cfg", neg}}), "P&L-Variation muss ≥ 0 sein");
  Json partial = cfg;
  partial.erase("dd_mult");
  EXPECT_NE(fail("monte_carlo", {{"cfg", partial}}).find("missing field `dd_mult`"), std::string::npos);

  Json w = ok("mc_windows", {{"count", 25}, {"days", 10}});
  ASSERT_EQ(w["windows"].size(), 25u);
  for (const Json& win : w["windows"]) {
    EXPECT_EQ(win["to"].get<int64_t>() - win["from"].get<int64_t>(), (10 * 24 - 1) * 3600);
    EXPECT_TRUE(win["net"].is_number());
  }
  EXPECT_LE(w["p5"].get<double>(), w["median"].get<double>());
  EXPECT_LE(w["median"].get<double>(), w["p95"].get<double>());
  uint64_t counted = 0;
  for (const Json& c : w["hist"]["counts"]) counted += c.get<uint64_t>();
  EXPECT_EQ(counted, 25u);
  EXPECT_EQ(ok("mc_windows", {{"count", 25}, {"days", 10}}), w);
  EXPECT_EQ(fail("mc_windows", {{"count", 3}, {"days", 61}}), "60 Handelstage reichen nicht für Fenster à 61 Tage");
  EXPECT_EQ(fail("mc_windows", {{"count", 0}, {"days", 5}}), "60 Handelstage reichen nicht für Fenster à 5 Tage");
  Json whole = ok("mc_windows", {{"count", 1}, {"days", 60}});
  EXPECT_EQ(whole["p5"], whole["median"]);
  EXPECT_NEAR(whole["median"].get<double>(), s["sides"][0]["net"].get<double>(), 1e-6);

  Json cv = ok("purged_cv");
  ASSERT_EQ(cv["folds"].size(), 5u);
  EXPECT_TRUE(cv["pass"].is_boolean());
  EXPECT_EQ(cv["folds"][0]["from"], 1704067200);
  EXPECT_EQ(cv["folds"][1]["from"], 1704067200 + (265 + 28) * 3600);  // 1,440 bars: L = 265, E = 28

  // A run without trades: the Monte Carlo's own text, the windows still run.
  Json flat = request(ema);
  flat["inputs"] = Json::array({Json::array({"fast", 20}), Json::array({"slow", 20})});
  Json s2 = ok("run", {{"req", flat}});
  ASSERT_EQ(s2["sides"][0]["trades"], 0);
  EXPECT_EQ(fail("monte_carlo", {{"cfg", cfg}}), "Monte Carlo braucht geschlossene Trades");
  Json w2 = ok("mc_windows", {{"count", 3}, {"days", 5}});
  EXPECT_EQ(w2["p_profit"], 0.0);
  EXPECT_EQ(ok("purged_cv")["pass"], false);
}

}  // namespace
