/*
 * Covers the model's work on a strategy: write and compile it, inspect it, backtest it, optimise
 * it and read templates. The tools share one CurrentStrategy, passed by reference: strategy_write
 * replaces its name, source and inputs after a successful build, and strategy_inspect and
 * backtest_run refuse to work while its source is empty. Input values set in one call therefore
 * carry over to later ones. The template tools neither need nor change that strategy.
 */
#include "ai/tool/areas.h"
#include "ai/tool/kit.h"

#include <algorithm>
#include <cmath>
#include "ai/optimize_tool.h"
#include "common/decimal.h"
#include "common/text.h"
#include "engine/indicator.h"
#include "runner/build_strategy.h"
#include "runner/run.h"
#include "sdk/sdk_text.h"

namespace qb {

namespace {

using namespace tool_kit;

// Needs at least one character before `.rs`, so `a.rs` passes and `.rs` fails. The stem allows no
// dots, slashes or spaces, so a name cannot carry a path; `a.b.rs` is refused too.
bool valid_strategy_file_name(std::string_view n) {
  if (n.size() < 4 || n.substr(n.size() - 3) != ".rs") return false;
  for (char c : n.substr(0, n.size() - 3)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A failed build changes only last_failed_src in cur, so the last strategy that compiled stays the
// current one.
ToolOutput strategy_write(const WasmRuntime& runtime, ToolHost& host, CurrentStrategy& cur, const json& args) {
  std::string name = arg_string(args, "name");
  const json* src_v = arg_member(args, "src");
  std::string src = src_v && src_v->is_string() ? src_v->get<std::string>() : std::string();
  if (!valid_strategy_file_name(name))
    return failure(fmt::format("Dateiname `{}`: nur Buchstaben, Ziffern, _ und -, Endung .rs", name));
  std::string bare = strip_unicode_white(src);
  // Saves a build when the model resends a source that just failed. Both sides went through
  // strip_unicode_white, so changing only what it removes does not count as a new attempt.
  if (!cur.last_failed_src.empty() && cur.last_failed_src == bare)
    return failure("Code unverändert gegenüber dem letzten fehlerhaften Versuch. Erst die Fehler beheben.");
  Result<CompiledStrategy> built = build_strategy(runtime, src, name);
  if (!built.ok()) {
    cur.last_failed_src = std::move(bare);
    return failure(fmt::format("Compile-Fehler:\n{}", condense_compile_errors(built.error())));
  }
  std::vector<NamedValue> inputs;
  // Starts from the new code's inputs and keeps values already set under the same name: a default
  // of 14 gives way to a current 20. Inputs that the new code does not declare drop out.
  for (const InputInfo& in : built->inputs) {
    double v = in.def;
    for (const auto& [n, x] : cur.inputs)
      if (n == in.name) {
        v = x;
        break;
      }
    inputs.emplace_back(in.name, v);
  }
  cur.name = name;
  cur.src = std::move(src);
  cur.inputs = std::move(inputs);
  cur.last_failed_src.clear();
  // Must come after the assignments above, as the host receives cur in the state it has now.
  host.adopt_strategy(cur);
  return text_out(fmt::format("Kompiliert. Inputs:\n{}Nächster Schritt: backtest_run.", inputs_text(built->inputs, cur.inputs)));
}

// Builds the stored source again, then asks the compiled strategy which requests it makes with the
// current input values, so the list reflects the code and not what the model remembers of it.
ToolOutput strategy_inspect(const WasmRuntime& runtime, CurrentStrategy& cur) {
  if (cur.src.empty()) return failure("noch keine Strategie");
  Result<CompiledStrategy> built = build_strategy(runtime, cur.src, cur.name);
  if (!built.ok()) return failure(built.error());
  Result<StrategyInfo> info = inspect_strategy(*built, cur.inputs);
  if (!info.ok()) return failure(info.error());
  std::string out = fmt::format("{} – Indikator-/Detektor-Anfragen in init:\n", cur.name);
  for (const IndicatorReq& r : info->requests) {
    // Trailing zeros are cut, inner ones kept: 14, 0, 0, 0 prints as `14` and 0, 3, 0, 0 as `0,
    // 3`. All zeros leave last at -1 and the brackets empty. NaN counts as a set value.
    int last = -1;
    for (int k = 0; k < 4; ++k)
      if (r.p[k] != 0 || std::isnan(r.p[k])) last = k;
    std::string params;
    for (int k = 0; k <= last; ++k) {
      if (k) params += ", ";
      params += plain_decimal(r.p[k]);
    }
    std::string src_part = is_detector(r.kind) ? std::string() : " auf " + price_source_name(r.src, r.src_slot);
    // tf is in microseconds: 3,600,000,000 divided by 60,000,000 gives `@60 min`. Below 1 no
    // timeframe is printed.
    std::string tf_part = r.tf >= 1 ? fmt::format(" @{} min", r.tf / 60'000'000) : std::string();
    out += fmt::format("- {}({}){}{}\n", kind_name(r.kind), params, src_part, tf_part);
  }
  out += "Inputs:\n";
  out += inputs_text(built->inputs, cur.inputs);
  out += "Regeln (Einstieg, Ausstieg, Stops) stehen in on_bar; beschreibe sie aus dem Code.";
  return text_out(std::move(out));
}

// Overrides are written into cur, so they stay in force for later runs and show up in
// strategy_inspect. An `inputs` that is not an object is ignored.
ToolOutput backtest_run(ToolHost& host, CurrentStrategy& cur, const json& args) {
  if (cur.src.empty()) return failure("noch keine Strategie; erst strategy_write");
  if (const json* in = arg_member(args, "inputs"); in && in->is_object()) {
    for (auto it = in->begin(); it != in->end(); ++it) {  // keys in ascending byte order
      // Only inputs the strategy already has can be set. With several bad keys, the first in byte
      // order is the one reported.
      auto slot = std::find_if(cur.inputs.begin(), cur.inputs.end(), [&](const NamedValue& v) { return v.first == it.key(); });
      if (slot == cur.inputs.end() || !it.value().is_number())
        return text_out(fmt::format("Fehler: Input `{}` unbekannt oder kein Zahlwert", it.key()));
      slot->second = it.value().get<double>();
    }
  }
  return from(host.run_backtest(cur));
}

// Takes the description from the first line of the template: `/// Trend` gives `Trend`. Without a
// newline, find returns npos and the whole source counts as the first line.
std::string templates_list_text(const StrategyTemplate& t) {
  std::string_view first = t.source.substr(0, t.source.find('\n'));
  // The size comparison shows whether a newline followed; only then is the \r part of a line
  // ending.
  if (!first.empty() && first.back() == '\r' && first.size() < t.source.size()) first.remove_suffix(1);
  while (first.substr(0, 3) == "///") first.remove_prefix(3);
  return fmt::format("{}: {}\n", t.file, trim_unicode(first));
}

// Matches the file name exactly, case included, and returns null if none fits. The pointer refers
// to an element of strategy_templates() and is not owned by the caller.
const StrategyTemplate* find_template(const json& args) {
  std::string name = arg_string(args, "name");
  for (const StrategyTemplate& t : strategy_templates())
    if (t.file == name) return &t;
  return nullptr;
}

ToolOutput templates_list() {
  std::string out;
  for (const StrategyTemplate& t : strategy_templates()) out += templates_list_text(t);
  return text_out(std::move(out));
}

ToolOutput templates_get(const json& args) {
  const StrategyTemplate* t = find_template(args);
  if (!t) return failure("unbekannte Vorlage");
  return text_out(std::string(t->source));
}

}  // namespace

// optimize_run has no body above: it goes straight to optimize_run_tool with the same shared
// strategy, and from wraps the result.
std::span<const ToolDef> strategy_tools() {
  static const ToolDef tools[] = {
      {"strategy_write",
       "Vollständige Strategie-Datei schreiben und kompilieren. Liefert Compile-Fehler oder die Inputs.",
       +[] { return json{{"name", string_param("Dateiname, z. B. fvg_london.rs (a-z, 0-9, _)")}, {"src", string_param("Vollständiger Quelltext")}}; },
       {"name", "src"},
       +[](const ToolUse& c) { return strategy_write(c.runtime, c.host, c.strategy, c.args); }},
      {"strategy_inspect",
       "Bausteine der aktuellen Strategie aus dem kompilierten Code (Indikator-/Detektor-Anfragen, Inputs) für die Gegenprobe.",
       no_properties,
       {},
       +[](const ToolUse& c) { return strategy_inspect(c.runtime, c.strategy); }},
      {"backtest_run",
       "Backtest der aktuellen Strategie auf dem gewählten Datensatz; zeigt ihn dem Nutzer und liefert Kennzahlen, Diagnose und Strategie-Log.",
       +[] { return json{{"inputs", number_map("Input-Werte, die abweichen sollen")}}; },
       {},
       +[](const ToolUse& c) { return backtest_run(c.host, c.strategy, c.args); }},
      {"optimize_run",
       "Nur auf Wunsch des Nutzers: Parametersuche (Sobol) auf In-Sample (70 %). Liefert IS-Top-5 und ob der Out-of-Sample-Test bestanden ist.",
       +[] { return json{{"params", list(object(json{{"name", string_param("Input")}, {"lo", scalar("number", nullptr)}, {"hi", scalar("number", nullptr)}, {"step", scalar("number", "0 = stetig")}}, {"name", "lo", "hi"}), nullptr)}, {"budget", scalar("integer", "Varianten, Default 64, höchstens 512")}}; },
       {"params"},
       +[](const ToolUse& c) { return from(optimize_run_tool(c.runtime, c.host, c.strategy, c.args)); }},
      {"templates_list",
       "Vorlagen-Strategien (Name und Beschreibung).",
       no_properties,
       {},
       +[](const ToolUse& c) { return templates_list(); }},
      {"templates_get",
       "Quelltext einer Vorlage.",
       +[] { return json{{"name", string_param("Dateiname aus templates_list")}}; },
       {"name"},
       +[](const ToolUse& c) { return templates_get(c.args); }},
  };
  return tools;
}

}  // namespace qb
