#include "ai/agent.h"
#include "common/nesting.h"

#include <fmt/format.h>

namespace qb {

namespace {

using nlohmann::json;

bool blank(const std::string& s) {
  for (unsigned char c : s)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')) return false;
  return true;
}

TurnOutcome outcome(TurnOutcome::Kind k) {
  TurnOutcome o;
  o.kind = k;
  return o;
}

}  // namespace

void push_tool_message(json& history, const std::string& id, const std::string& content) {
  history.push_back(json{{"role", "tool"}, {"tool_call_id", id}, {"content", content}});
}

std::optional<std::string> find_open_tool_calls(const json& history) {
  if (!history.is_array()) return std::nullopt;
  auto is_role = [](const json& m, const char* role) {
    if (!m.is_object()) return false;
    auto r = m.find("role");
    return r != m.end() && r->is_string() && *r == role;
  };
  size_t at = history.size();
  while (at > 0 && !is_role(history[at - 1], "assistant")) --at;
  if (at == 0) return std::nullopt;
  const json& a = history[--at];
  auto calls = a.find("tool_calls");
  if (calls == a.end() || !calls->is_array() || calls->empty()) return std::nullopt;
  for (const json& c : *calls) {
    if (!c.is_object()) continue;
    auto id = c.find("id");
    if (id == c.end() || !id->is_string()) continue;
    bool answered = false;
    for (size_t i = at + 1; i < history.size() && !answered; ++i) {
      const json& m = history[i];
      if (!is_role(m, "tool")) continue;
      auto tid = m.find("tool_call_id");
      answered = tid != m.end() && *tid == *id;
    }
    if (!answered) return id->get<std::string>();
  }
  return std::nullopt;
}

TurnOutcome run_agent_turn(const AiSettings& settings, const std::atomic<bool>& cancel, const json& system_message,
                           const json& tools, json& history, const ToolExecutor& execute, const AgentSink& sink,
                           const ChatClientLimits& limits) {
  if (!history.is_array()) history = json::array();
  int steps = 0;
  int searches = 0;
  for (;;) {
    if (steps >= AGENT_MAX_STEPS) return outcome(TurnOutcome::Kind::StepLimit);
    if (cancel.load()) return outcome(TurnOutcome::Kind::Cancelled);

    json messages = json::array();
    messages.push_back(system_message);
    for (const json& m : history) messages.push_back(m);
    json body{{"messages", std::move(messages)}, {"tools", tools}};
    auto on_text = [&](std::string_view piece) {
      AgentEvent e;
      e.kind = AgentEvent::Kind::Text;
      e.text = std::string(piece);
      sink(e);
    };
    Result<Completion> res = stream_chat_completion(settings, body, on_text, cancel, limits);
    if (!res.ok()) {
      if (cancel.load()) return outcome(TurnOutcome::Kind::Cancelled);
      TurnOutcome out = outcome(TurnOutcome::Kind::Failed);
      out.error = res.error();
      return out;
    }
    Completion c = std::move(res).value();
    if (c.usage) {
      AgentEvent e;
      e.kind = AgentEvent::Kind::Usage;
      e.usage = *c.usage;
      sink(e);
    }
    const size_t before = history.size();
    for (size_t i = 0; i < c.tool_calls.size(); ++i)
      if (c.tool_calls[i].id.empty()) c.tool_calls[i].id = fmt::format("call_{}_{}", before, i);

    json assistant{{"role", "assistant"}, {"content", c.content}};
    if (!c.tool_calls.empty()) {
      json calls = json::array();
      for (const ToolCall& t : c.tool_calls)
        calls.push_back(json{{"id", t.id},
                             {"type", "function"},
                             {"function", {{"name", t.name}, {"arguments", blank(t.arguments) ? "{}" : t.arguments}}}});
      assistant["tool_calls"] = std::move(calls);
    }
    history.push_back(std::move(assistant));
    if (c.tool_calls.empty()) return outcome(TurnOutcome::Kind::Done);
    ++steps;

    std::optional<TurnOutcome> ask;
    for (const ToolCall& t : c.tool_calls) {
      json args;
      std::string answer;
      bool answered = false;
      if (blank(t.arguments)) {
        args = json::object();
      } else if (json_nesting_beyond(t.arguments) != std::string::npos) {
        // The tools copy and write their arguments, which recurses once per level.
        args = nullptr;
        answer = fmt::format("Fehler: Argumente tiefer verschachtelt als {} Ebenen", MAX_TEXT_NESTING);
        answered = true;
      } else {
        args = json::parse(t.arguments, nullptr, false);
        if (args.is_discarded() || args.is_null()) {
          args = nullptr;
          answer = fmt::format("Fehler: Argumente sind kein gültiges JSON: {}", t.arguments);
          answered = true;
        }
      }
      if (!answered && ask) {
        answer = "Nicht ausgeführt: erst die Antwort auf ask_user abwarten.";
        answered = true;
      }
      if (!answered && cancel.load()) {
        answer = "Nicht ausgeführt: abgebrochen.";
        answered = true;
      }
      if (!answered && t.name == "web_search" && searches >= AGENT_MAX_WEB_SEARCHES) {
        answer = fmt::format("Nicht ausgeführt: höchstens {} Websuchen je Antwort. Frage den Nutzer.",
                             AGENT_MAX_WEB_SEARCHES);
        answered = true;
      }
      if (!answered) {
        if (t.name == "web_search") ++searches;
        ToolReply r = execute(t.name, args);
        if (r.kind == ToolReply::Kind::Ask) {
          TurnOutcome o = outcome(TurnOutcome::Kind::AskUser);
          o.call_id = t.id;
          o.questions = std::move(r.questions);
          ask = std::move(o);
          continue;
        }
        answer = std::move(r.text);
      }
      AgentEvent e;
      e.kind = AgentEvent::Kind::Tool;
      e.name = t.name;
      e.args = args;
      e.text = answer;
      sink(e);
      push_tool_message(history, t.id, answer);
    }
    if (ask) return std::move(*ask);
  }
}

}  // namespace qb
