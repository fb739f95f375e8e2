// The loop's five tools, the gate that lets only them through, and the host without interface.
#include <array>

#include <fmt/format.h>

#include "ai/dispatch.h"
#include "ai/loop/gate.h"
#include "ai/loop/loops.h"

namespace qb {

namespace {

constexpr std::array<std::string_view, 5> LOOP_TOOLS = {"strategy_write", "templates_list", "templates_get",
                                                        "concept_list", "concept_get"};

}  // namespace

bool is_loop_tool(std::string_view name) {
  for (std::string_view t : LOOP_TOOLS)
    if (t == name) return true;
  return false;
}

nlohmann::json loop_tool_filter(const nlohmann::json& definitions) {
  nlohmann::json out = nlohmann::json::array();
  if (!definitions.is_array()) return out;
  for (const auto& d : definitions) {
    if (!d.is_object()) continue;
    auto f = d.find("function");
    if (f == d.end() || !f->is_object()) continue;
    auto n = f->find("name");
    if (n == f->end() || !n->is_string() || !is_loop_tool(n->get_ref<const std::string&>())) continue;
    out.push_back(d);
  }
  return out;
}

std::string loop_tool_gate(LoopGateState& g, const std::string& name, const nlohmann::json& args) {
  ++g.tool_calls;
  std::string answer;
  if (is_loop_tool(name)) {
    LoopHost host;
    ToolOutput out = execute_tool(*g.settings, *g.runtime, host, *g.strategy, name, args);
    answer = out.kind == ToolOutput::Kind::Text ? std::move(out.text) : std::string("Keine Rückfragen im Loop.");
  } else {
    std::string list;
    for (std::string_view t : LOOP_TOOLS) list += (list.empty() ? "" : ", ") + std::string(t);
    answer = fmt::format("Fehler: `{}` ist im Loop nicht verfügbar; nur {}", name, list);
  }
  if (name == "strategy_write") {
    g.wrote = true;
    if (answer.compare(0, 10, "Kompiliert") == 0) {
      g.end_turn = true;
    } else {
      FailedWrite w;
      if (args.is_object()) {
        if (auto it = args.find("name"); it != args.end() && it->is_string()) w.name = it->get<std::string>();
        if (auto it = args.find("src"); it != args.end() && it->is_string()) w.src = it->get<std::string>();
      }
      w.answer = answer;
      g.last_failed_write = std::move(w);
    }
  }
  if (g.tool_calls > 5 || (g.stop && g.stop->load())) g.end_turn = true;
  return answer;
}

Result<ContextBars> LoopHost::context_bars() { return err("im Loop nicht verfügbar"); }
Result<std::string> LoopHost::run_backtest(const CurrentStrategy&) { return err("im Loop rechnet die Engine selbst"); }
Status LoopHost::save_glossary_entry(GlossaryEntry) { return err("im Loop nicht verfügbar"); }
Status LoopHost::propose_loop_plan(const Plan&, bool) { return err("Backtest-Loops gibt es nur in der App"); }
Result<std::string> LoopHost::set_chart(const nlohmann::json&) { return err("Chart-Steuerung gibt es nur in der App"); }
Result<uint64_t> LoopHost::draw_shapes(const std::string&, std::vector<AiShape>) {
  return err("Zeichnen gibt es nur in der App");
}
Result<uint64_t> LoopHost::clear_drawings(const std::string&) { return err("Zeichnen gibt es nur in der App"); }
Result<std::string> LoopHost::propose_order(const nlohmann::json&) { return err("Order-Karten gibt es nur in der App"); }
Result<std::string> LoopHost::propose_watch(const nlohmann::json&) { return err("Watches gibt es nur in der App"); }
Result<std::string> LoopHost::paper_account_state() { return err("Paper-Konten gibt es nur in der App"); }

}  // namespace qb
