// The user's chat with the assistant: the open chat, settings and key, the context of a turn,
// the turn itself, the panel's view of the messages and the saved reports. The tool host the
// turn acts through is app/chat_host.h.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/client.h"
#include "ai/glossary.h"
#include "app/app.h"
#include "app/dispatch.h"
#include "common/result.h"
#include "records/types.h"

namespace qb {

// The open chat: its stored row id and its messages.
struct ChatSlot {
  std::optional<int64_t> id;
  std::vector<nlohmann::json> messages;
};

struct ChatState {
  Guarded<ChatSlot> slot;
  std::mutex turn_lock;  // held for a whole chat turn and by chat_reset
  std::atomic<bool> cancel{false};
};

constexpr const char* DEFAULT_AI_BASE = "https://openrouter.ai/api/v1";
constexpr size_t CHAT_TOOL_OUT_CHARS = 400;

// The text, or `fallback` when it is empty (a request's open tf, from or to).
inline std::string or_text(const std::string& s, const char* fallback) { return s.empty() ? fallback : s; }

// A settings row under the db lock; nothing when the row is absent.
Result<std::optional<std::string>> read_setting(App& app, std::string_view key);
// Model, key (from the credential store) and base of every model request.
Result<AiSettings> ai_client_settings(App& app);

// The sentences about the visible chart range and the replay position; empty when none apply.
std::string parse_chart_view(const nlohmann::json& view);
// The context of a turn: run request, properties, editor file, inputs, glossary, chart view.
std::string chat_context_text(const RunReq& ctx, const std::vector<GlossaryEntry>& glossary,
                              const nlohmann::json& view);

// The body of chat_send: one whole turn, streamed to the channel.
Status send_chat_message(App& app, const std::string& text, const RunReq& ctx, const nlohmann::json& view,
                         const Channel& channel, const ChatClientLimits& limits = {});

// The chat as the panel shows it: display messages and the pending questions.
nlohmann::json chat_display(const std::vector<nlohmann::json>& messages);

// A saved frequency report computed again on today's data; the new result.
Result<nlohmann::json> refresh_report(App& app, int64_t id);

// What the panel sees of a tool answer: its first 400 characters (the model gets all of it).
std::string chat_tool_out(const std::string& answer);

}  // namespace qb
