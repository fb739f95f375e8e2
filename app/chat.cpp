#include "app/chat.h"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "ai/agent.h"
#include "ai/dispatch.h"
#include "ai/keyring.h"
#include "ai/prompt.h"
#include "ai/tools.h"
#include "app/chat_host.h"
#include "app/run_state.h"
#include "app/store/chat_store.h"
#include "app/store/settings_store.h"
#include "common/decimal.h"
#include "common/json_write.h"
#include "common/message.h"
#include "common/text.h"
#include "common/utf8.h"
#include "engine/sim_config.h"

namespace qb {

using nlohmann::json;

namespace {

// Chart times beyond this many seconds from 1970 are no bar times; they give no sentence.
constexpr double MAX_VIEW_SECONDS = 1e11;

// A chart time in seconds as a bar-time text, when it is a usable number.
std::optional<std::string> view_time(const json& view, const char* key) {
  auto it = view.find(key);
  if (it == view.end() || !it->is_number()) return std::nullopt;
  double s = std::trunc(it->get<double>());
  if (!std::isfinite(s) || std::fabs(s) > MAX_VIEW_SECONDS) return std::nullopt;
  return civil_from_micros(static_cast<int64_t>(s) * 1'000'000);
}

}  // namespace

std::string chat_tool_out(const std::string& answer) { return std::string(utf8_prefix(answer, CHAT_TOOL_OUT_CHARS)); }

// ---- settings ---------------------------------------------------------------------------------

Result<std::optional<std::string>> read_setting(App& app, std::string_view key) {
  auto db = app.db.lock();
  return setting_value(*db, key);
}

Result<AiSettings> ai_client_settings(App& app) {
  QB_TRY(model_row, read_setting(app, "model"));
  std::string model(trim_unicode(model_row.value_or("")));
  auto entry = credential_entry(API_KEY_ACCOUNT);
  if (!entry.ok) return err("Schlüsselbund: " + entry.error.description);
  auto key = entry.value.get_password();
  if (!key.ok) return err("Kein API-Key: Einstellungen (Zahnrad) öffnen");
  if (model.empty()) return err("Kein Modell gewählt: Einstellungen (Zahnrad) öffnen");
  QB_TRY(base_row, read_setting(app, "base"));
  std::string base = base_row && !trim_unicode(*base_row).empty() ? *base_row : DEFAULT_AI_BASE;
  return AiSettings{std::move(model), std::move(key.value), std::move(base)};
}

// ---- context ----------------------------------------------------------------------------------

std::string parse_chart_view(const json& view) {
  if (!view.is_object()) return {};
  std::string out;
  auto from = view_time(view, "from");
  auto to = view_time(view, "to");
  if (from && to) out = fmt::format("Sichtbar im Chart: {} bis {} UTC.", *from, *to);
  if (auto cursor = view_time(view, "cursor")) {
    out += fmt::format(" Replay steht bei {} UTC; spätere Bars sieht der Nutzer nicht, nenne sie nicht.", *cursor);
  }
  return out;
}

std::string chat_context_text(const RunReq& ctx, const std::vector<GlossaryEntry>& glossary, const json& view) {
  std::string out = fmt::format("Datensatz {} (TF {}), Zeitraum {} bis {}, Tageswechsel {}.\n", ctx.dataset,
                                or_text(ctx.tf, "des Datensatzes"), or_text(ctx.from, "Anfang"),
                                or_text(ctx.to, "Ende"), ctx.roll);
  const PropsReq& p = ctx.props;
  out += fmt::format(
      "Properties: Kapital {}, Größe {} {}, Richtung {}, Pyramiding {}, Kommission {} {}, Slippage {} Ticks, Tick {}, "
      "Punktwert {}.\n",
      plain_decimal(p.capital), p.sizing, plain_decimal(p.size), p.direction, p.pyramiding, p.commission,
      plain_decimal(p.commission_value), plain_decimal(p.slippage), plain_decimal(p.tick), plain_decimal(p.point_value));
  std::string_view src = ctx.src;
  while (!src.empty() && std::strchr(" \t\r\n\f\v", src.back())) src.remove_suffix(1);
  out += fmt::format(
      "Datei im Editor: {} (neue Strategien unter neuem Namen, außer der Nutzer will diese ändern)\n```rust\n{}\n```\n",
      ctx.name, src);
  if (!ctx.inputs.empty()) {
    std::string list;
    for (const auto& [name, value] : ctx.inputs) {
      if (!list.empty()) list += ", ";
      list += fmt::format("{}={}", name, plain_decimal(value));
    }
    out += fmt::format("Input-Werte: {}\n", list);
  }
  out += "Glossar:";
  if (glossary.empty()) out += " leer";
  for (const GlossaryEntry& e : glossary) out += fmt::format("\n- {}: {} [{}]", e.term, e.definition, e.call);
  std::string v = parse_chart_view(view);
  if (!v.empty()) out += "\n" + v;
  return out;
}

// ---- the turn ---------------------------------------------------------------------------------

namespace {

void emit_chat_event(const Channel& ch, const AgentEvent& e) {
  switch (e.kind) {
    case AgentEvent::Kind::Text:
      ch.send(json{{"type", "delta"}, {"text", e.text}});
      break;
    case AgentEvent::Kind::Tool:
      ch.send(json{{"type", "tool"}, {"name", e.name}, {"out", chat_tool_out(e.text)}});
      break;
    case AgentEvent::Kind::Usage:
      ch.send(json{{"type", "usage"}, {"usage", e.usage}});
      break;
  }
}

Status store_chat(App& app, ChatSlot& chat, const std::string& strategy) {
  json arr = json::array();
  for (const json& m : chat.messages) arr.push_back(m);
  const std::string text = value_to_text(arr);
  auto db = app.db.lock();
  return save_chat_row(*db, chat.id, strategy, text);
}

}  // namespace

Status send_chat_message(App& app, const std::string& text, const RunReq& ctx, const json& view,
                         const Channel& channel, const ChatClientLimits& limits) {
  std::unique_lock turn(app.chat->turn_lock, std::try_to_lock);
  if (!turn.owns_lock()) return err("Der Chat arbeitet noch");
  app.chat->cancel.store(false);
  QB_TRY(settings, ai_client_settings(app));
  QB_TRY(cfg, props_from_req(ctx.props));
  ChatHost host(app, channel, clone_run_req(ctx), cfg, view);
  std::string context = chat_context_text(ctx, host.glossary_entries(), view);
  json system = chat_system_prompt(context);

  auto chat = app.chat->slot.lock();
  json history = json::array();
  for (json& m : chat->messages) history.push_back(std::move(m));
  chat->messages.clear();
  if (auto open = find_open_tool_calls(history)) {
    push_tool_message(history, *open, text);
  } else {
    history.push_back(json{{"role", "user"}, {"content", text}});
  }
  CurrentStrategy strategy = current_strategy_new(ctx.name, ctx.src, ctx.inputs);
  json tools = tool_definitions();
  const WasmRuntime* runtime = app.wasm_runtime.get();
  auto execute = [&](const std::string& name, const json& args) -> ToolReply {
    ToolOutput out;
    try {
      if (!runtime) throw std::runtime_error("keine WebAssembly-Laufzeit");
      out = execute_tool(settings, *runtime, host, strategy, name, args);
    } catch (const std::exception& e) {
      return ToolReply::answer(fmt::format("Fehler: Interner Fehler: {}", e.what()));
    }
    if (out.kind == ToolOutput::Kind::Questions) return ToolReply::ask(std::move(out.questions));
    return ToolReply::answer(std::move(out.text));
  };
  auto sink = [&](const AgentEvent& e) { emit_chat_event(channel, e); };
  TurnOutcome outcome;
  try {
    outcome = run_agent_turn(settings, app.chat->cancel, system, tools, history, execute, sink, limits);
  } catch (const std::exception& e) {
    outcome.kind = TurnOutcome::Kind::Failed;
    outcome.error = fmt::format("Interner Fehler: {}", e.what());
  }
  for (json& m : history) chat->messages.push_back(std::move(m));
  // A failed store keeps the turn in memory for the next store, and the page still gets the
  // turn's end (a question stays answerable); the command then reports the failure.
  Status stored = store_chat(app, *chat, strategy.name);
  switch (outcome.kind) {
    case TurnOutcome::Kind::Done:
      channel.send(json{{"type", "done"}});
      break;
    case TurnOutcome::Kind::AskUser:
      channel.send(json{{"type", "ask"}, {"questions", outcome.questions}});
      break;
    case TurnOutcome::Kind::StepLimit:
      channel.send(json{{"type", "done"},
                        {"note", fmt::format("Schrittlimit ({}) erreicht; „weiter“ setzt fort.", AGENT_MAX_STEPS)}});
      break;
    case TurnOutcome::Kind::Cancelled:
      channel.send(json{{"type", "done"}, {"note", "Abgebrochen."}});
      break;
    case TurnOutcome::Kind::Failed:
      channel.send(json{{"type", "error"}, {"error", outcome.error}});
      break;
  }
  if (!stored) return err("Chat nicht gespeichert: " + stored.error());
  return ok_status();
}

}  // namespace qb
