// A tool host for tests: it records every call, answers from a small real bar series and runs
// previews and backtests for real.
#pragma once
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ai/tool_host.h"
#include "engine/sim.h"
#include "runner/build_strategy.h"
#include "runner/run.h"

namespace qbtest {

// n one-minute bars from 2024-03-04 00:00 UTC on a deterministic wave, one day id per UTC day.
inline qb::Bars wave_bars(size_t n) {
  qb::Bars b;
  const int64_t t0 = 1709510400LL * 1'000'000;
  double p = 100;
  for (size_t i = 0; i < n; ++i) {
    double next = 100 + 8 * std::sin(i / 90.0) + 3 * std::sin(i / 7.0);
    double hi = std::max(p, next) + 0.4, lo = std::min(p, next) - 0.4;
    qb::push_bar(b, t0 + int64_t(i) * 60'000'000, p, hi, lo, next, 10 + i % 5);
    p = next;
  }
  return b;
}

class RecordingHost : public qb::ToolHost {
 public:
  RecordingHost(const qb::WasmRuntime* rt, qb::Bars bars) : rt_(rt), bars_(std::move(bars)) {
    for (int64_t t : bars_.t) day_.push_back(static_cast<qb::DayId>(t / 86'400'000'000));
  }
  std::vector<std::string> calls;
  std::vector<qb::AiShape> drawn;
  std::string drawn_group;
  std::vector<qb::GlossaryEntry> glossary;
  qb::CurrentStrategy adopted;
  std::string context_error;
  size_t preview_trades = 0;

  qb::Result<qb::ContextBars> context_bars() override {
    calls.push_back("context_bars");
    if (!context_error.empty()) return qb::err(context_error);
    return qb::ContextBars{&bars_, &day_, qb::SimConfig{}};
  }
  void adopt_strategy(const qb::CurrentStrategy& s) override {
    calls.push_back("adopt_strategy");
    adopted = s;
  }
  qb::Result<std::string> run_backtest(const qb::CurrentStrategy& s) override {
    calls.push_back("run_backtest");
    auto c = qb::build_strategy(*rt_, s.src, s.name);
    if (!c.ok()) return qb::err(c.error());
    auto r = qb::run_compiled(*c, bars_, day_, qb::SimConfig{}, s.inputs, false);
    if (!r.ok()) return qb::err(r.error());
    return fmt::format("{} Trades", r->trades.size());
  }
  qb::Status run_preview(const qb::CurrentStrategy& s) override {
    calls.push_back("run_preview");
    auto c = qb::build_strategy(*rt_, s.src, s.name);
    if (!c.ok()) return qb::err(c.error());
    auto r = qb::run_compiled(*c, bars_, day_, qb::SimConfig{}, s.inputs, true);
    if (!r.ok()) return qb::err(r.error());
    preview_trades = r->trades.size();
    return qb::ok_status();
  }
  std::vector<qb::GlossaryEntry> glossary_entries() override {
    calls.push_back("glossary_entries");
    return glossary;
  }
  qb::Status save_glossary_entry(qb::GlossaryEntry e) override {
    calls.push_back("save_glossary_entry");
    glossary.push_back(std::move(e));
    return qb::ok_status();
  }
  qb::Status propose_loop_plan(const qb::Plan&, bool) override {
    calls.push_back("propose_loop_plan");
    return qb::ok_status();
  }
  void show_freq_report(const nlohmann::json&, const qb::FreqReport&) override { calls.push_back("show_freq_report"); }
  std::string chart_state_text() override {
    calls.push_back("chart_state_text");
    return "Chart: Test";
  }
  qb::Result<std::string> set_chart(const nlohmann::json& a) override {
    calls.push_back("set_chart");
    return "umgestellt " + a.dump();
  }
  qb::Result<uint64_t> draw_shapes(const std::string& group, std::vector<qb::AiShape> shapes) override {
    calls.push_back("draw_shapes");
    drawn_group = group;
    drawn = std::move(shapes);
    return uint64_t(drawn.size() + 2);
  }
  qb::Result<uint64_t> clear_drawings(const std::string& group) override {
    calls.push_back("clear_drawings:" + group);
    return uint64_t{3};
  }
  qb::Result<std::string> propose_order(const nlohmann::json&) override {
    calls.push_back("propose_order");
    return qb::err("kein Paper-Konto");
  }
  qb::Result<std::string> propose_watch(const nlohmann::json&) override {
    calls.push_back("propose_watch");
    return std::string("Watch-Karte angezeigt.");
  }
  qb::Result<std::string> paper_account_state() override {
    calls.push_back("paper_account_state");
    return std::string("Konto 1");
  }

 private:
  const qb::WasmRuntime* rt_;
  qb::Bars bars_;
  std::vector<qb::DayId> day_;
};

}  // namespace qbtest
