// The user's chat with the assistant: settings and key, the turn, the tool host acting on the
// open application, the glossary and the saved reports.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/client.h"
#include "ai/tool_host.h"
#include "app/app.h"
#include "app/dispatch.h"
#include "common/result.h"
#include "records/types.h"

namespace qb {

struct BarCacheEntry;
struct RunState;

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
constexpr size_t MAX_AI_DRAWINGS = 150;
constexpr size_t CHAT_TOOL_OUT_CHARS = 400;
constexpr size_t MAX_CARD_REASON = 300;
constexpr double DEFAULT_CARD_RISK_PCT = 1;
constexpr double QTY_STEPS_PER_UNIT = 1'000'000;

// The member as a float when the value is an object and the member a finite number; NaN otherwise.
double json_number(const nlohmann::json& v, const char* key);

// A settings row under the db lock; nothing when the row is absent.
Result<std::optional<std::string>> read_setting(App& app, std::string_view key);
// Model, key (from the credential store) and base of every model request.
Result<AiSettings> ai_client_settings(App& app);

// The sentences about the visible chart range and the replay position; empty when none apply.
std::string parse_chart_view(const nlohmann::json& view);
// The context of a turn: run request, properties, editor file, inputs, glossary, chart view.
std::string chat_context_text(const RunReq& ctx, const std::vector<GlossaryEntry>& glossary,
                              const nlohmann::json& view);

// The application's tool host, one per chat turn.
class ChatHost : public ToolHost {
 public:
  ChatHost(App& app, Channel channel, RunReq req, SimConfig cfg, nlohmann::json view)
      : app_(app), channel_(std::move(channel)), run_req_(std::move(req)), cfg_(cfg), view_(std::move(view)) {}

  Result<ContextBars> context_bars() override;
  void adopt_strategy(const CurrentStrategy& s) override;
  Result<std::string> run_backtest(const CurrentStrategy& s) override;
  Status run_preview(const CurrentStrategy& s) override;
  std::vector<GlossaryEntry> glossary_entries() override;
  Status save_glossary_entry(GlossaryEntry e) override;
  Status propose_loop_plan(const Plan& plan, bool use_open_script) override;
  void show_freq_report(const nlohmann::json& args, const FreqReport& report) override;
  std::string chart_state_text() override;
  Result<std::string> set_chart(const nlohmann::json& args) override;
  Result<uint64_t> draw_shapes(const std::string& group, std::vector<AiShape> shapes) override;
  Result<uint64_t> clear_drawings(const std::string& group) override;
  Result<std::string> propose_order(const nlohmann::json& args) override;
  Result<std::string> propose_watch(const nlohmann::json& args) override;
  Result<std::string> paper_account_state() override;

  const RunReq& run_req() const { return run_req_; }

 private:
  Result<std::shared_ptr<const RunState>> chat_run(const CurrentStrategy& s, bool preview);
  // The trimmed `market`, else the chat's dataset, as a live market text.
  Result<std::string> live_market(const nlohmann::json& args) const;
  void send(const nlohmann::json& msg) const;
  App& app_;
  Channel channel_;
  RunReq run_req_;
  SimConfig cfg_;
  nlohmann::json view_;
  std::shared_ptr<const BarCacheEntry> context_cache_;
};

// The body of chat_send: one whole turn, streamed to the channel.
Status send_chat_message(App& app, const std::string& text, const RunReq& ctx, const nlohmann::json& view,
                         const Channel& channel, const ChatClientLimits& limits = {});

// The chat as the panel shows it: display messages and the pending questions.
nlohmann::json chat_display(const std::vector<nlohmann::json>& messages);

// A saved frequency report computed again on today's data; the new result.
Result<nlohmann::json> refresh_report(App& app, int64_t id);

// What the panel sees of a tool answer: its first 400 characters (the model gets all of it).
std::string chat_tool_out(const std::string& answer);

// The text of run_backtest for a finished run.
std::string backtest_text(const RunState& run);

}  // namespace qb
