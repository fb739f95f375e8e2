#include <gtest/gtest.h>

#include "ai/agent.h"
#include "ai/tests/fake_llm.h"

namespace qb {
namespace {

using nlohmann::json;
using qbtest::FakeLlm;
using qbtest::sse;

std::string call_chunk(const std::vector<std::tuple<std::string, std::string, std::string>>& calls) {
  json tcs = json::array();
  int i = 0;
  for (auto& [id, name, args] : calls) {
    json c{{"index", i++}, {"function", {{"name", name}, {"arguments", args}}}};
    if (!id.empty()) c["id"] = id;
    tcs.push_back(c);
  }
  return json{{"choices", json::array({{{"delta", {{"tool_calls", tcs}}}}})}}.dump();
}

std::string text_chunk(const std::string& t) {
  return json{{"choices", json::array({{{"delta", {{"content", t}}}}})}}.dump();
}

struct Turn {
  FakeLlm llm;
  std::atomic<bool> cancel{false};
  json history = json::array();
  std::vector<std::string> executed;
  std::vector<AgentEvent> events;
  std::function<ToolReply(const std::string&, const json&)> tool = [](const std::string& n, const json&) {
    return ToolReply::answer("ok " + n);
  };

  TurnOutcome run() {
    history.push_back(json{{"role", "user"}, {"content", "los"}});
    json system{{"role", "system"}, {"content", json::array({{{"type", "text"}, {"text", "S"}}})}};
    return run_agent_turn(
        AiSettings{"m", "k", llm.base()}, cancel, system, json::array(), history,
        [&](const std::string& n, const json& a) {
          executed.push_back(n);
          return tool(n, a);
        },
        [&](const AgentEvent& e) { events.push_back(e); });
  }
};

TEST(AgentTurn, AnswerWithoutToolsEndsAfterOneRequest) {
  Turn t;
  t.llm.push(sse({R"({"choices":[],"usage":{"cost":1}})"}));
  TurnOutcome o = t.run();
  EXPECT_EQ(o.kind, TurnOutcome::Kind::Done);
  ASSERT_EQ(t.history.size(), 2u);
  EXPECT_EQ(t.history[1], (json{{"role", "assistant"}, {"content", ""}}));
  ASSERT_EQ(t.events.size(), 1u);
  EXPECT_EQ(t.events[0].kind, AgentEvent::Kind::Usage);
  json sent = json::parse(t.llm.received()[0].body);
  EXPECT_EQ(sent["messages"][0]["role"], "system");
  EXPECT_EQ(sent["messages"][1]["content"], "los");
  EXPECT_EQ(sent["tools"], json::array());
}

TEST(AgentTurn, ToolsRunAndAnswersGoBackWithMadeUpIds) {
  Turn t;
  t.llm.push(sse({text_chunk("Ich schaue."), call_chunk({{"", "strategy_read", ""}, {"", "chart_goto", "  "}})}));
  t.llm.push(sse({text_chunk("Fertig.")}));
  TurnOutcome o = t.run();
  EXPECT_EQ(o.kind, TurnOutcome::Kind::Done);
  EXPECT_EQ(t.executed, (std::vector<std::string>{"strategy_read", "chart_goto"}));
  // user, assistant with calls, two tool messages, final assistant
  ASSERT_EQ(t.history.size(), 5u);
  EXPECT_EQ(t.history[1]["tool_calls"][0]["id"], "call_1_0");
  EXPECT_EQ(t.history[1]["tool_calls"][1]["id"], "call_1_1");
  EXPECT_EQ(t.history[1]["tool_calls"][1]["function"]["arguments"], "{}");
  EXPECT_EQ(t.history[1]["tool_calls"][0]["type"], "function");
  EXPECT_EQ(t.history[3], (json{{"role", "tool"}, {"tool_call_id", "call_1_1"}, {"content", "ok chart_goto"}}));
  json second = json::parse(t.llm.received()[1].body);
  EXPECT_EQ(second["messages"].size(), 5u);  // system + 4
}

TEST(AgentTurn, AskUserStopsTheTurnAndLaterCallsWait) {
  Turn t;
  t.tool = [](const std::string& n, const json& a) {
    if (n == "ask_user") return ToolReply::ask(a["questions"]);
    return ToolReply::answer("lief");
  };
  t.llm.push(sse({call_chunk({{"q1", "ask_user", R"({"questions":[{"q":"Welcher Markt?"}]})"},
                              {"w1", "web_search", R"({"query":"x"})"},
                              {"b1", "chart_goto", "null"}})}));
  TurnOutcome o = t.run();
  ASSERT_EQ(o.kind, TurnOutcome::Kind::AskUser);
  EXPECT_EQ(o.call_id, "q1");
  EXPECT_EQ(o.questions[0]["q"], "Welcher Markt?");
  EXPECT_EQ(t.executed, std::vector<std::string>{"ask_user"});
  ASSERT_EQ(t.history.size(), 4u);
  EXPECT_EQ(t.history[2]["tool_call_id"], "w1");
  EXPECT_EQ(t.history[2]["content"], "Nicht ausgeführt: erst die Antwort auf ask_user abwarten.");
  EXPECT_EQ(t.history[3]["content"], "Fehler: Argumente sind kein gültiges JSON: null");
  EXPECT_EQ(find_open_tool_calls(t.history), std::optional<std::string>("q1"));
  push_tool_message(t.history, "q1", "BTC");
  EXPECT_EQ(find_open_tool_calls(t.history), std::nullopt);
}

TEST(AgentTurn, AtMostTwoWebSearchesPerTurn) {
  Turn t;
  t.llm.push(sse({call_chunk({{"a", "web_search", "{}"}, {"b", "web_search", "{}"}, {"c", "web_search", "{}"}})}));
  t.llm.push(sse({call_chunk({{"d", "web_search", "{}"}})}));
  t.llm.push(sse({text_chunk("ok")}));
  EXPECT_EQ(t.run().kind, TurnOutcome::Kind::Done);
  EXPECT_EQ(t.executed.size(), 2u);
  std::string limit = "Nicht ausgeführt: höchstens 2 Websuchen je Antwort. Frage den Nutzer.";
  EXPECT_EQ(t.history[4]["content"], limit);
  EXPECT_EQ(t.history[6]["content"], limit);
  int tool_events = 0;
  for (auto& e : t.events) tool_events += e.kind == AgentEvent::Kind::Tool;
  EXPECT_EQ(tool_events, 4);
}

TEST(AgentTurn, BadArgumentsAreAnsweredAndTheTurnGoesOn) {
  for (std::string bad : {"null", "[1,", "{} x"}) {
    Turn t;
    t.llm.push(sse({call_chunk({{"a", "chart_goto", bad}})}));
    t.llm.push(sse({text_chunk("ok")}));
    EXPECT_EQ(t.run().kind, TurnOutcome::Kind::Done);
    EXPECT_TRUE(t.executed.empty());
    EXPECT_EQ(t.history[2]["content"], "Fehler: Argumente sind kein gültiges JSON: " + bad);
    EXPECT_TRUE(t.events[0].args.is_null());
  }
}

TEST(AgentTurn, DeeplyNestedArgumentsAreAnsweredNotRun) {
  Turn t;
  // As deep as the fake service carries in one answer; copying it would still exhaust the stack.
  const std::string deep = "{\"q\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  t.llm.push(sse({call_chunk({{"a", "chart_goto", deep}})}));
  t.llm.push(sse({text_chunk("ok")}));
  const TurnOutcome o = t.run();
  EXPECT_EQ(o.kind, TurnOutcome::Kind::Done) << o.error.substr(0, 300);
  EXPECT_TRUE(t.executed.empty());
  EXPECT_EQ(t.history[2]["content"], "Fehler: Argumente tiefer verschachtelt als 128 Ebenen");
}

TEST(AgentTurn, CancelDuringAToolAnswersTheRestAndEnds) {
  Turn t;
  t.tool = [&](const std::string& n, const json&) {
    t.cancel = true;
    return ToolReply::answer("lief");
  };
  t.llm.push(sse({call_chunk({{"a", "x", "{}"}, {"b", "y", "{}"}})}));
  EXPECT_EQ(t.run().kind, TurnOutcome::Kind::Cancelled);
  EXPECT_EQ(t.executed, std::vector<std::string>{"x"});
  EXPECT_EQ(t.history.back()["content"], "Nicht ausgeführt: abgebrochen.");
  EXPECT_EQ(t.llm.received().size(), 1u);
}

TEST(AgentTurn, StepLimitAfterFortyRequests) {
  Turn t;
  t.llm.set_default(sse({call_chunk({{"", "x", "{}"}})}));
  EXPECT_EQ(t.run().kind, TurnOutcome::Kind::StepLimit);
  EXPECT_EQ(t.llm.received().size(), 40u);
  EXPECT_EQ(t.history.back()["role"], "tool");
  EXPECT_EQ(t.executed.size(), 40u);
}

TEST(AgentTurn, FailedRequestLeavesTheHistory) {
  Turn t;
  t.llm.push(qbtest::Scripted{500, {}, {{R"({"error":{"message":"weg"}})", 0}}, 0});
  TurnOutcome o = t.run();
  EXPECT_EQ(o.kind, TurnOutcome::Kind::Failed);
  EXPECT_EQ(o.error, "HTTP 500: weg");
  EXPECT_EQ(t.history.size(), 1u);
}

TEST(AgentTurn, FindOpenToolCalls) {
  json h = json::array();
  EXPECT_EQ(find_open_tool_calls(h), std::nullopt);
  h.push_back({{"role", "tool"}, {"tool_call_id", "a"}, {"content", ""}});
  h.push_back({{"role", "assistant"}, {"content", "x"}});
  EXPECT_EQ(find_open_tool_calls(h), std::nullopt);
  h.push_back({{"role", "assistant"},
               {"content", ""},
               {"tool_calls", json::array({{{"id", 5}}, {{"id", "a"}}, {{"id", "b"}}})}});
  EXPECT_EQ(find_open_tool_calls(h), std::optional<std::string>("a"));  // the tool message before does not count
  push_tool_message(h, "a", "1");
  EXPECT_EQ(find_open_tool_calls(h), std::optional<std::string>("b"));
  push_tool_message(h, "b", "2");
  EXPECT_EQ(find_open_tool_calls(h), std::nullopt);
}

}  // namespace
}  // namespace qb
