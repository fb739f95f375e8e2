// The search loop's tool gate and its tool host, which refuses everything that needs the
// user's open application.
#pragma once
#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/client.h"
#include "ai/tool_host.h"
#include "ai/tools.h"
#include "runner/host.h"

namespace qb {

// ---- tool gate and host ----

bool is_loop_tool(std::string_view name);
nlohmann::json loop_tool_filter(const nlohmann::json& definitions);

struct FailedWrite {
  std::string name, src, answer;
};

struct LoopGateState {
  uint64_t tool_calls = 0;
  bool wrote = false;
  std::atomic<bool> end_turn{false};
  std::optional<FailedWrite> last_failed_write;
  const AiSettings* settings = nullptr;
  const WasmRuntime* runtime = nullptr;
  CurrentStrategy* strategy = nullptr;
  const std::atomic<bool>* stop = nullptr;
};

class LoopHost final : public ToolHost {
 public:
  Result<ContextBars> context_bars() override;
  void adopt_strategy(const CurrentStrategy&) override {}
  Result<std::string> run_backtest(const CurrentStrategy&) override;
  Status run_preview(const CurrentStrategy&) override { return ok_status(); }
  std::vector<GlossaryEntry> glossary_entries() override { return {}; }
  Status save_glossary_entry(GlossaryEntry) override;
  Status propose_loop_plan(const Plan&, bool) override;
  void show_freq_report(const nlohmann::json&, const FreqReport&) override {}
  std::string chart_state_text() override { return "Kein Chart (ohne Oberfläche)."; }
  Result<std::string> set_chart(const nlohmann::json&) override;
  Result<uint64_t> draw_shapes(const std::string&, std::vector<AiShape>) override;
  Result<uint64_t> clear_drawings(const std::string&) override;
  Result<std::string> propose_order(const nlohmann::json&) override;
  Result<std::string> propose_watch(const nlohmann::json&) override;
  Result<std::string> paper_account_state() override;
};

std::string loop_tool_gate(LoopGateState& gate, const std::string& name, const nlohmann::json& args);

}  // namespace qb
