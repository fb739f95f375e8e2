/*
 * Offers the tools for simulated trading: propose an order, propose a watch, and read the paper
 * accounts. The lambdas decide nothing themselves; they pass the call to the host, which gets the
 * model's JSON arguments as they are for the two proposals, and from turns the result into answer
 * text or a `Fehler: ` message. Nothing is kept here apart from the constant table.
 */
#include "ai/tool/areas.h"
#include "ai/tool/kit.h"

namespace qb {

using namespace tool_kit;

// A field added to a parameter description only tells the model about it. The value must also be
// read behind propose_order or propose_watch, since the lambdas pick nothing out of c.args. The
// same goes for limits in the texts, such as 1–6 conditions: the lambdas do not enforce them.
std::span<const ToolDef> paper_tools() {
  // Initialised once, on the first call; the returned span points into it for the rest of the
  // program. paper_account takes no arguments and so uses no_properties itself as its parameter
  // function.
  static const ToolDef tools[] = {
      {"order_propose",
       "Simulierte Order für ein Paper-Konto (Spielgeld) als Karte vorschlagen. Der Nutzer prüft, bestätigt den Hinweis und gibt selbst frei; nichts geht an einen Broker. Risiko-Gate und Kurs prüft die App.",
       +[] { return json{{"market", string_param("binance/SYMBOL oder mt5/SYMBOL; leer = Markt des Charts")}, {"side", string_param("long, short oder close (alles glattstellen)")}, {"type", string_param("market (Default), limit oder stop")}, {"price", scalar("number", "Preis für limit/stop")}, {"sl", scalar("number", "Stop-Preis, Pflicht für long/short")}, {"tp", scalar("number", "Ziel-Preis")}, {"qty", scalar("number", "Menge; leer = aus risk_pct")}, {"risk_pct", scalar("number", "Risiko in % der Paper-Equity bis zum Stop (Default 1)")}, {"account", scalar("integer", "Paper-Konto-Id; leer = erstes Konto")}, {"reason", string_param("technische Begründung in einem Satz (Regel, Chart, Watch), keine Aussage über Eignung oder Gewinn")}}; },
       {"side", "reason"},
       +[](const ToolUse& c) { return from(c.host.propose_order(c.args)); }},
      {"watch_propose",
       "Watch (Kursalarm am Kerzen-Schluss) als Karte vorschlagen; der Nutzer legt sie selbst an. Läuft nur bei offener App.",
       +[] { return json{{"name", string_param("kurzer Name")}, {"market", string_param("binance/SYMBOL oder mt5/SYMBOL; leer = Markt des Charts")}, {"tf", string_param("Kerze 1m bis 4h (Default 1h)")}, {"inds", list(object(json{{"name", string_param("TA-Lib-Name, z. B. EMA, RSI, ATR, BBANDS")}, {"src", string_param("close (Default), open, high, low, volume, hl2, hlc3, ohlc4")}, {"p", list(scalar("number", nullptr), "Parameter wie im SDK")}}, {"name"}), "höchstens 6; Operand ind0, ind1 … bzw. ind0.1 für die 2. Ausgabe")}, {"conds", list(object(json{{"a", string_param("open, high, low, close, volume, minute, weekday, ind<Nr>[.<Ausgabe>] oder Zahl")}, {"op", string_param("cross_up, cross_down, above, below")}, {"b", string_param("wie a")}}, {"a", "op", "b"}), "1–6 Bedingungen")}, {"any", scalar("boolean", "true = eine Bedingung reicht (ODER); Default alle (UND)")}, {"cooldown", scalar("integer", "Kerzen Pause nach einem Alarm")}, {"once", scalar("boolean", "nach dem ersten Alarm aus (Default true)")}, {"ai", scalar("boolean", "beim Alarm die KI mit der Lage wecken (höchstens 6 je Stunde)")}, {"note", string_param("was die KI beim Alarm tun soll, z. B. Chart prüfen und ggf. Order-Karte vorschlagen")}}; },
       {"conds"},
       +[](const ToolUse& c) { return from(c.host.propose_watch(c.args)); }},
      {"paper_account",
       "Paper-Konten lesen: Equity, Positionen, Stops, wartende Orders, Journal der letzten 7 Tage.",
       no_properties,
       {},
       +[](const ToolUse& c) { return from(c.host.paper_account_state()); }},
  };
  return tools;
}

}  // namespace qb
