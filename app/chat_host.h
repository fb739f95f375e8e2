// The chat's tool host: what the assistant's tools (ai/tool_host.h) do to the open application
// during one turn — runs, chart, drawings, glossary, reports, order and watch cards, paper
// account.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/tool_host.h"
#include "app/app.h"
#include "app/dispatch.h"
#include "common/result.h"
#include "engine/sim_config.h"
#include "records/types.h"

namespace qb {

struct BarCacheEntry;
struct RunState;

constexpr size_t MAX_AI_DRAWINGS = 150;
constexpr size_t MAX_CARD_REASON = 300;
constexpr double DEFAULT_CARD_RISK_PCT = 1;
constexpr double QTY_STEPS_PER_UNIT = 1'000'000;

// The member as a float when the value is an object and the member a finite number; NaN otherwise.
double json_number(const nlohmann::json& v, const char* key);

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

// The text of run_backtest for a finished run.
std::string backtest_text(const RunState& run);

}  // namespace qb
