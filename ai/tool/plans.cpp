/*
 * Turns the model's arguments into a checked plan for a backtest loop and has the host show it as
 * a card. The order is fixed: read the useOpenScript flag, parse the plan, check it, pass it to
 * the host; the first step that fails ends the call with its message. The loop is not started here
 * but left to the user, as the answer text tells the model.
 */
#include "ai/tool/areas.h"
#include "ai/tool/kit.h"

#include "ai/loop/loops.h"

namespace qb {

namespace {

using namespace tool_kit;

ToolOutput loop_plan(ToolHost& host, const json& args) {
  // Other JSON than an object gets end(), and the test below stops at is_object before it touches
  // the iterator.
  auto flag = args.is_object() ? args.find("useOpenScript") : args.end();
  // Only a real boolean true counts; the string "true" or the number 1 gives false.
  const bool use_open = args.is_object() && flag != args.end() && flag->is_boolean() && flag->get<bool>();
  // The flag was taken from the raw arguments above and reaches the host as its own argument
  // beside the plan.
  auto plan = plan_from_value_ai(strip_plan_keys(args));
  if (!plan.ok()) return failure(fmt::format("Plan: {}", plan.error()));
  if (auto checked = check_plan(*plan); !checked.ok()) return failure(checked.error());
  if (Status s = host.propose_loop_plan(*plan, use_open); !s.ok()) return failure(s.error());
  return text_out("Plan-Karte angezeigt. Der Nutzer prüft, ändert und startet den Loop selbst; fasse den Plan in "
                  "einem Satz zusammen.");
}

}  // namespace

std::span<const ToolDef> plan_tools() {
  static const ToolDef tools[] = {
      {"loop_plan",
       "Backtest-Loop vorschlagen: zeigt dem Nutzer eine Plan-Karte zum Prüfen; er startet selbst. Erst nach höchstens 4 Rückfragen in einem ask_user.",
       +[] { return json{{"name", string_param("kurzer Name, z. B. btc_trend")}, {"markets", list(object(json{{"dataset", string_param("Datensatz wie im Kontext, z. B. binance/BTCUSDT/1m")}, {"tf", string_param("Timeframe, z. B. 1h; leer = Basis")}}, {"dataset"}), "1–5 Märkte")}, {"from", string_param("YYYY-MM-DD, leer = Anfang")}, {"to", string_param("YYYY-MM-DD, leer = Ende")}, {"oos", scalar("number", "Out-of-Sample-Anteil am Ende, 0.05–0.6 (Default 0.3)")}, {"targets", list(object(json{{"crit", string_param("Kriterium mit exaktem Namen, z. B. Profit Factor, Closed Trades, Net Profit %, Win Rate, Max Drawdown %, Sharpe Ratio")}, {"min", scalar("number", nullptr)}, {"max", scalar("number", nullptr)}, {"oosMin", scalar("number", "lockerere OOS-Grenze; leer = wie IS (Zählwerte auf die OOS-Länge skaliert)")}, {"oosMax", scalar("number", nullptr)}}, {"crit"}), "1–12 Ziele, je Ziel min und/oder max")}, {"count", scalar("integer", "gesuchte Strategien 1–5")}, {"minutes", scalar("number", "Zeitlimit in Minuten (Default 30)")}, {"notes", string_param("Hinweise des Nutzers an den Loop (Stil, Ideen, Verbote)")}, {"useOpenScript", scalar("boolean", "true = offenes Skript verbessern statt von vorn")}}; },
       {"markets", "targets"},
       +[](const ToolUse& c) { return loop_plan(c.host, c.args); }},
  };
  return tools;
}

}  // namespace qb
