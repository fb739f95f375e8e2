#include <gtest/gtest.h>

#include <string>

#include "ai/agent.h"
#include "ai/loop/gate.h"
#include "ai/loop/loops.h"
#include "ai/tests/fake_llm.h"
#include "ai/tests/recording_host.h"
#include "records/records.h"
#include "runner/build_strategy.h"
#include "runner/tests/toolchain_fixture.h"
#include "sdk/sdk_text.h"

namespace qb {
namespace {

using nlohmann::json;
using namespace qb::testing;
using qbtest::FakeLlm;
using qbtest::sse;

std::string call_chunk(const std::string& name, const json& args) {
  json tcs = json::array({{{"index", 0}, {"id", "c1"}, {"function", {{"name", name}, {"arguments", args.dump()}}}}});
  return json{{"choices", json::array({{{"delta", {{"tool_calls", tcs}}}}})}}.dump();
}
std::string text_chunk(const std::string& t) {
  return json{{"choices", json::array({{{"delta", {{"content", t}}}}})}}.dump();
}
qbtest::Scripted write_call(const std::string& name, const std::string& src) {
  return sse({call_chunk("strategy_write", {{"name", name}, {"src", src}}),
              R"({"choices":[],"usage":{"cost":0.25}})"});
}
qbtest::Scripted text_answer(const std::string& t) { return sse({text_chunk(t)}); }

std::string ema_src() {
  for (const StrategyTemplate& t : strategy_templates())
    if (t.file == "ema_cross.rs") return std::string(t.source);
  return {};
}

struct Env {
  EnvVar home{"CARGO_HOME", real_cargo_home().string()};
  WasmRuntime rt = *new_wasm_runtime(temp_dir("ai-loop"), 8);
  FakeLlm llm;
  AiSettings settings{"m", "k", llm.base()};
  std::atomic<bool> stop{false};
};

LoopMarketBars wave_market(size_t n, double phase = 0) {
  LoopMarketBars m;
  m.label = "WAVE@1m";
  Bars b = qbtest::wave_bars(n);
  for (double& x : b.c) x += phase;
  m.bars = std::move(b);
  for (size_t i = 0; i < n; ++i) m.day.push_back(DayId(i / 1440));
  return m;
}

Plan small_plan() {
  Plan p;
  p.markets = {{"WAVE", "1m"}};
  p.targets = {{"Closed Trades", 0.0, std::nullopt, std::nullopt, std::nullopt}};
  p.families = 1;
  p.budget = 8;
  p.count = 3;
  return p;
}

TEST(LoopToolGate, RefusesOtherToolsAndEndsTheTurn) {
  Env env;
  CurrentStrategy cur;
  LoopGateState g;
  g.settings = &env.settings;
  g.runtime = &env.rt;
  g.strategy = &cur;
  g.stop = &env.stop;
  EXPECT_EQ(loop_tool_gate(g, "backtest_run", json::object()),
            "Fehler: `backtest_run` ist im Loop nicht verfügbar; nur strategy_write, templates_list, templates_get, "
            "concept_list, concept_get");
  EXPECT_EQ(loop_tool_gate(g, "Strategy_write", json::object()).substr(0, 26), "Fehler: `Strategy_write` i");
  EXPECT_EQ(loop_tool_gate(g, "templates_list ", json::object()).substr(0, 27), "Fehler: `templates_list ` i");
  EXPECT_FALSE(g.wrote);
  const std::string bad = "pub struct X;\nimpl Strategy for X { fn init(c: &mut Ctx) -> Self { X } fn on_bar(";
  std::string a1 = loop_tool_gate(g, "strategy_write", {{"name", "a.rs"}, {"src", bad}});
  EXPECT_EQ(a1.substr(0, 8), "Fehler: ");
  ASSERT_TRUE(g.last_failed_write);
  EXPECT_EQ(g.last_failed_write->src, bad);
  EXPECT_EQ(g.last_failed_write->answer, a1);
  EXPECT_TRUE(g.wrote);
  EXPECT_FALSE(g.end_turn);
  loop_tool_gate(g, "strategy_write", {{"name", "b.rs"}, {"src", bad + "x"}});
  EXPECT_EQ(g.last_failed_write->name, "b.rs");
  EXPECT_EQ(g.tool_calls, 5u);
  EXPECT_FALSE(g.end_turn);
  // The sixth call still runs and is answered; then the turn ends.
  EXPECT_EQ(loop_tool_gate(g, "templates_list", json::object()).find("ema_cross.rs") != std::string::npos, true);
  EXPECT_TRUE(g.end_turn);

  LoopGateState ok;
  ok.settings = &env.settings;
  ok.runtime = &env.rt;
  ok.strategy = &cur;
  ok.stop = &env.stop;
  EXPECT_EQ(loop_tool_gate(ok, "strategy_write", {{"name", "e.rs"}, {"src", ema_src()}}).substr(0, 10), "Kompiliert");
  EXPECT_TRUE(ok.end_turn);
  EXPECT_FALSE(ok.last_failed_write);
  EXPECT_EQ(cur.src, ema_src());
}

TEST(LoopToolFilter, KeepsTheFiveInOrder) {
  json defs = tool_definitions();
  defs.push_back({{"type", "function"}, {"function", {{"description", "ohne Namen"}}}});
  json kept = loop_tool_filter(defs);
  std::vector<std::string> names;
  for (const auto& d : kept) names.push_back(d["function"]["name"]);
  std::vector<std::string> in_order;
  for (const auto& d : tool_definitions())
    if (is_loop_tool(d["function"]["name"].get<std::string>())) in_order.push_back(d["function"]["name"]);
  EXPECT_EQ(names, in_order);
  EXPECT_EQ(names.size(), 5u);
  EXPECT_EQ(kept, loop_tool_definitions());
}

TEST(LoopHostTest, FixedRefusals) {
  LoopHost h;
  EXPECT_EQ(h.context_bars().error(), "im Loop nicht verfügbar");
  EXPECT_EQ(h.run_backtest({}).error(), "im Loop rechnet die Engine selbst");
  EXPECT_EQ(h.propose_loop_plan({}, false).error(), "Backtest-Loops gibt es nur in der App");
  EXPECT_EQ(h.chart_state_text(), "Kein Chart (ohne Oberfläche).");
  EXPECT_EQ(h.paper_account_state().error(), "Paper-Konten gibt es nur in der App");
  EXPECT_TRUE(h.glossary_entries().empty());
}

TEST(VariantSweep, SameResultTwiceAndAllBoolInputsGiveOneVariant) {
  Env env;
  auto built = build_strategy(env.rt, ema_src(), "ema.rs");
  ASSERT_TRUE(built.ok()) << built.error();
  Plan plan = small_plan();
  plan.targets.push_back({"Max Drawdown %", std::nullopt, 50.0, std::nullopt, std::nullopt});
  auto metrics = check_plan(plan);
  ASSERT_TRUE(metrics.ok()) << metrics.error();
  auto split = split_is_oos(wave_market(6 * 1440), plan.oos);
  ASSERT_TRUE(split.ok());
  auto cfg = props_from_req(plan_props(plan));
  ASSERT_TRUE(cfg.ok());
  std::vector<MarketSplit> markets{*split};
  std::vector<LoopEvent> sweeps;
  auto sink = [&](const LoopEvent& e) { sweeps.push_back(e); };
  SweepOutcome a = evaluate_variants_parallel(*built, plan, *metrics, markets, *cfg, 4, env.stop, sink);
  SweepOutcome b = evaluate_variants_parallel(*built, plan, *metrics, markets, *cfg, 1, env.stop, nullptr);
  ASSERT_EQ(a.kind, SweepOutcome::Kind::Done) << a.error;
  ASSERT_EQ(b.kind, SweepOutcome::Kind::Done) << b.error;
  EXPECT_EQ(a.result.inputs, b.result.inputs);
  EXPECT_EQ(a.result.fingerprint, b.result.fingerprint);
  EXPECT_EQ(a.result.score, b.result.score);
  EXPECT_EQ(a.result.is_values, b.result.is_values);
  EXPECT_GE(a.result.variants, 8u);
  EXPECT_EQ(a.result.inputs.size(), 2u);
  EXPECT_EQ(a.result.is_values.size(), 1u);
  EXPECT_EQ(a.result.is_values[0].size(), 2u);
  EXPECT_FALSE(sweeps.empty());
  // A stop before the sweep gives Stopped, never a result.
  std::atomic<bool> stopped{true};
  EXPECT_EQ(evaluate_variants_parallel(*built, plan, *metrics, markets, *cfg, 2, stopped, nullptr).kind,
            SweepOutcome::Kind::Stopped);
}

struct LoopRun {
  Env env;
  State s;
  std::vector<LoopMarketBars> markets;
  std::vector<std::string> events;  // "step:..", "saved:n"
  std::vector<State> stored;
  int stop_after_saved = -1;

  explicit LoopRun(Plan p) {
    s.plan = std::move(p);
    s.status = "running";
    s.best = -1;
    markets.push_back(wave_market(6 * 1440));
  }
  Result<std::string> run(uint64_t base_ms = 0) {
    LoopRunArgs a;
    a.settings = env.settings;
    a.runtime = &env.rt;
    a.workers = 4;
    a.stop = &env.stop;
    a.persist = [this](const State& st) {
      stored.push_back(st);
      return ok_status();
    };
    a.sink = [this](const LoopEvent& e) {
      if (e.kind == LoopEvent::Kind::Step) events.push_back("step:" + e.text);
      if (e.kind == LoopEvent::Kind::Saved) {
        events.push_back("saved:" + std::to_string(e.state->attempts.size()));
        if (int(e.state->attempts.size()) == stop_after_saved) env.stop = true;
      }
    };
    a.base_elapsed_ms = base_ms;
    a.started = std::chrono::steady_clock::now();
    a.retry_sleep = [](int) {};
    return run_search_loop(s, markets, a);
  }
};

TEST(SearchLoop, PassRepeatCompileSimilarNoWriteAndStop) {
  Plan plan = small_plan();
  LoopRun r(plan);
  const std::string src = ema_src();
  std::string changed = src;
  const std::string head = "fn on_bar(&mut self, b: &Bar, o: &mut Orders) {";
  ASSERT_NE(changed.find(head), std::string::npos);
  changed.replace(changed.find(head), head.size(), head + "\n        let _spare = 0;");
  r.env.llm.push(write_call("a_idee.rs", src));                       // 1 pass
  r.env.llm.push(write_call("b_idee.rs", src));                       // 2 repeat
  r.env.llm.push(write_call("c_idee.rs", "pub struct Kaputt {"));     // 3 compile …
  r.env.llm.push(text_answer("Ich gebe auf."));                       //   … and no new write
  r.env.llm.push(write_call("d_idee.rs", changed));                   // 4 similar
  r.env.llm.push(text_answer("Hier ist meine Idee."));                // 5 no write …
  r.env.llm.push(text_answer("Immer noch nichts."));                  //   … after the reminder
  r.stop_after_saved = 5;
  auto end = r.run();
  ASSERT_TRUE(end.ok()) << end.error();
  EXPECT_EQ(*end, "stopped");
  ASSERT_EQ(r.s.attempts.size(), 5u);
  const auto& at = r.s.attempts;
  EXPECT_EQ(at[0].result, "pass") << at[0].note;
  EXPECT_EQ(at[0].key, code_fingerprint(src));
  EXPECT_EQ(at[0].hash.size(), 16u);
  EXPECT_EQ(at[0].x.size(), 2u);
  EXPECT_EQ(at[1].result, "repeat");
  EXPECT_EQ(at[1].note, "gleicher Code wie Versuch 1");
  EXPECT_EQ(at[2].result, "compile");
  EXPECT_EQ(at[2].src, "pub struct Kaputt {");
  EXPECT_EQ(at[2].note.substr(0, 8), "Fehler: ");
  EXPECT_TRUE(at[2].key.empty());
  EXPECT_EQ(at[3].result, "similar") << at[3].note;
  EXPECT_EQ(at[3].note, "Tages-Korrelation 1.00 zum Fund aus Versuch 1");
  EXPECT_EQ(at[4].result, "compile");
  EXPECT_EQ(at[4].note, "Kein strategy_write.");
  EXPECT_TRUE(at[4].name.empty());
  ASSERT_EQ(r.s.found.size(), 1u);
  EXPECT_EQ(r.s.found[0].attempt, 0u);
  // Family A closed by its pass; B, C … opened one at a time with families = 1.
  EXPECT_FALSE(r.s.families[0].active);
  EXPECT_EQ(at[1].family, 1u);
  EXPECT_EQ(r.s.calls, 7u);
  EXPECT_DOUBLE_EQ(r.s.cost, 1.0);  // four answers reported 0.25 each
  // The fifth prompt carried the reminder.
  auto rec = r.env.llm.received();
  ASSERT_EQ(rec.size(), 7u);
  EXPECT_NE(rec[6].body.find("Kein strategy_write erhalten"), std::string::npos);
  EXPECT_NE(rec[0].body.find("neue Familie A"), std::string::npos);
  EXPECT_EQ(json::parse(rec[0].body)["tools"].size(), 5u);
  // Events: a step before each model attempt, one saved per stored attempt, in order.
  ASSERT_GE(r.events.size(), 5u);
  EXPECT_EQ(r.events[0], "step:Versuch 1 · Familie A: Modell schreibt");
  std::vector<std::string> saved;
  for (auto& e : r.events)
    if (e.rfind("saved:", 0) == 0) saved.push_back(e);
  EXPECT_EQ(saved, (std::vector<std::string>{"saved:1", "saved:2", "saved:3", "saved:4", "saved:5"}));
  ASSERT_EQ(r.stored.size(), 5u);
  // Every stored state reads back.
  auto back = loop_state_from_json(loop_state_to_json(r.stored.back()));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->attempts.size(), 5u);
}

TEST(SearchLoop, MissThenStalledOnRepeats) {
  Plan plan = small_plan();
  plan.targets = {{"Net Profit", 1e12, std::nullopt, std::nullopt, std::nullopt}};
  LoopRun r(plan);
  r.env.llm.set_default(write_call("a_idee.rs", ema_src()));
  auto end = r.run();
  ASSERT_TRUE(end.ok()) << end.error();
  EXPECT_EQ(*end, "stalled");
  ASSERT_EQ(r.s.attempts.size(), 21u);
  EXPECT_EQ(r.s.attempts[0].result, "miss");
  EXPECT_LT(r.s.attempts[0].score, 100);
  for (size_t i = 1; i < 21; ++i) EXPECT_EQ(r.s.attempts[i].result, "repeat");
  EXPECT_EQ(r.s.stale, 20u);
}

TEST(SearchLoop, EndsAtTheHead) {
  Plan plan = small_plan();
  {
    LoopRun r(plan);
    plan.minutes = 1;
    r.s.plan.minutes = 1;
    auto end = r.run(60'000);
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(*end, "timeup");
  }
  {
    LoopRun r(small_plan());
    r.s.plan.count = 1;
    r.s.found.push_back({});
    EXPECT_EQ(*r.run(), "done");
  }
  {
    LoopRun r(small_plan());
    r.markets.clear();
    EXPECT_EQ(r.run().error(), "Daten passen nicht zu den Märkten des Plans");
  }
  {
    LoopRun r(small_plan());
    r.markets[0] = wave_market(285);
    EXPECT_EQ(r.run().error(), "WAVE@1m: zu wenige Bars (285) für In-Sample und Out-of-Sample");
  }
}

TEST(SearchLoop, ModelKeepsFailingEndsWithItsText) {
  LoopRun r(small_plan());
  r.env.llm.set_default(qbtest::Scripted{500, {}, {{R"({"error":{"message":"weg"}})", 0}}, 0});
  auto end = r.run();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error(), "Modell: HTTP 500: weg");
  EXPECT_TRUE(r.s.attempts.empty());
  EXPECT_EQ(r.env.llm.received().size(), 3u);
  int retries = 0;
  for (auto& e : r.events) retries += e.rfind("step:Modell-Fehler, neuer Versuch in ", 0) == 0;
  EXPECT_EQ(retries, 2);
}

TEST(SearchLoop, StartStrategyWithoutModel) {
  Plan plan = small_plan();
  plan.count = 1;
  plan.start = Start{"start.rs", ema_src()};
  LoopRun r(plan);
  auto end = r.run();
  ASSERT_TRUE(end.ok()) << end.error();
  EXPECT_EQ(*end, "done");
  EXPECT_TRUE(r.env.llm.received().empty());
  ASSERT_EQ(r.s.attempts.size(), 1u);
  EXPECT_EQ(r.s.attempts[0].name, "start.rs");
  EXPECT_EQ(r.s.attempts[0].result, "pass");
}

}  // namespace
}  // namespace qb
