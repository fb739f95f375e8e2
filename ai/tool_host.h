// The one interface through which the assistant's tools act on the application. The chat
// implements it for the user's open application; the search loop with fixed refusals.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/glossary.h"
#include "ai/tools.h"
#include "common/result.h"
#include "data/bars.h"
#include "data/calendar.h"
#include "engine/sim_config.h"
#include "records/types.h"

namespace qb {

struct FreqReport;

// The bars of the dataset the user looks at, one trading-day id per bar, and the run's costs.
struct ContextBars {
  const Bars* bars = nullptr;
  const std::vector<DayId>* day = nullptr;
  SimConfig cfg;
};

// One AI drawing on the user's chart; kinds and sides as a strategy's drawings.
struct AiShape {
  std::string text;
  int64_t from = 0;
  int64_t to = 0;
  double price1 = 0;
  double price2 = 0;
  uint8_t kind = 0;  // 0 box, 1 line, 2 label above, 3 label below
  int8_t side = 0;   // +1 green, -1 red, 0 grey
  bool operator==(const AiShape&) const = default;
};

class ToolHost {
 public:
  virtual ~ToolHost() = default;
  virtual Result<ContextBars> context_bars() = 0;
  virtual void adopt_strategy(const CurrentStrategy& s) = 0;
  virtual Result<std::string> run_backtest(const CurrentStrategy& s) = 0;
  virtual Status run_preview(const CurrentStrategy& s) = 0;
  virtual std::vector<GlossaryEntry> glossary_entries() = 0;
  virtual Status save_glossary_entry(GlossaryEntry e) = 0;
  virtual Status propose_loop_plan(const Plan& plan, bool use_open_script) = 0;
  virtual void show_freq_report(const nlohmann::json& args, const FreqReport& report) = 0;
  virtual std::string chart_state_text() = 0;
  virtual Result<std::string> set_chart(const nlohmann::json& args) = 0;
  virtual Result<uint64_t> draw_shapes(const std::string& group, std::vector<AiShape> shapes) = 0;
  virtual Result<uint64_t> clear_drawings(const std::string& group) = 0;
  virtual Result<std::string> propose_order(const nlohmann::json& args) = 0;
  virtual Result<std::string> propose_watch(const nlohmann::json& args) = 0;
  virtual Result<std::string> paper_account_state() = 0;
};

}  // namespace qb
