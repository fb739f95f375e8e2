// One agent turn: the conversation goes to the model, the model's tool calls are carried out and
// answered, and so on until the model answers without tools, asks the user, fails, is
// cancelled or reaches the step limit.
#pragma once
#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ai/client.h"

namespace qb {

constexpr int AGENT_MAX_STEPS = 40;
constexpr int AGENT_MAX_WEB_SEARCHES = 2;

struct ToolReply {
  enum class Kind { Text, Ask };
  Kind kind = Kind::Text;
  std::string text;
  nlohmann::json questions;  // Ask only

  static ToolReply answer(std::string t) { return ToolReply{Kind::Text, std::move(t), nullptr}; }
  static ToolReply ask(nlohmann::json q) { return ToolReply{Kind::Ask, {}, std::move(q)}; }
};

struct AgentEvent {
  enum class Kind { Text, Tool, Usage };
  Kind kind = Kind::Text;
  std::string text;       // Text: the piece; Tool: the answer
  std::string name;       // Tool
  nlohmann::json args;    // Tool: the arguments, null when they were not JSON
  nlohmann::json usage;   // Usage
};

struct TurnOutcome {
  enum class Kind { Done, AskUser, StepLimit, Cancelled, Failed };
  Kind kind = Kind::Done;
  std::string call_id;       // AskUser
  nlohmann::json questions;  // AskUser
  std::string error;         // Failed
};

using ToolExecutor = std::function<ToolReply(const std::string& name, const nlohmann::json& args)>;
using AgentSink = std::function<void(const AgentEvent&)>;

// history is a JSON array without the system message; the turn appends to it in place.
TurnOutcome run_agent_turn(const AiSettings& settings, const std::atomic<bool>& cancel,
                           const nlohmann::json& system_message, const nlohmann::json& tools,
                           nlohmann::json& history, const ToolExecutor& execute, const AgentSink& sink,
                           const ChatClientLimits& limits = {});

void push_tool_message(nlohmann::json& history, const std::string& id, const std::string& content);

// The id of the first call of the last assistant message that has no tool message after it.
std::optional<std::string> find_open_tool_calls(const nlohmann::json& history);

}  // namespace qb
