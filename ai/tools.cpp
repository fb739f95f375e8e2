#include "ai/tools.h"

#include "ai/loop_gate.h"

#include <algorithm>

namespace qb {

namespace {

using nlohmann::json;

json scalar(const char* type, const char* description) {
  json s{{"type", type}};
  if (description) s["description"] = description;
  return s;
}

json list(json items, const char* description) {
  json s{{"type", "array"}, {"items", std::move(items)}};
  if (description) s["description"] = description;
  return s;
}

json object(json properties, const std::vector<std::string>& required) {
  return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", required}};
}

json number_map(const char* description) {
  return json{{"type", "object"}, {"additionalProperties", {{"type", "number"}}}, {"description", description}};
}

}  // namespace

CurrentStrategy current_strategy_new(std::string_view name, std::string_view src,
                                     std::vector<std::pair<std::string, double>> inputs) {
  return CurrentStrategy{std::string(name), std::string(src), std::move(inputs), {}};
}

json tool_schema_json(std::string_view name, std::string_view description, json properties,
                      const std::vector<std::string>& required) {
  if (!properties.is_object()) properties = json::object();
  return json{{"type", "function"},
              {"function",
               {{"name", name},
                {"description", description},
                {"parameters", {{"type", "object"}, {"properties", std::move(properties)}, {"required", required}}}}}};
}

json push_tool_schema(std::string_view description) { return json{{"type", "string"}, {"description", description}}; }

json tool_definitions() {
  json tools = json::array();
  tools.push_back(tool_schema_json("ask_user",
      "Rückfrage an den Nutzer; beendet deinen Zug, die Antwort kommt als Ergebnis dieses Aufrufs. Alle offenen Begriffe in einem Aufruf.",
      json{{"questions", list(object(json{{"term", push_tool_schema("Geklärter Begriff, z. B. \"FVG\"")}, {"question", push_tool_schema("Frage an den Nutzer")}, {"options", list(object(json{{"label", push_tool_schema("kurz")}, {"detail", push_tool_schema("konkrete Parameter/Regel")}}, {"label"}), nullptr)}, {"recommended", scalar("integer", "Index der empfohlenen Option (meist 0)")}}, {"term", "question", "options"}), nullptr)}},
      {"questions"}));
  tools.push_back(tool_schema_json("concept_list",
      "Bekannte mehrdeutige Handelsbegriffe (ICT, SMC, Elliott, klassisch); optional gefiltert.",
      json{{"query", push_tool_schema("Suchtext, leer = alle")}},
      {}));
  tools.push_back(tool_schema_json("concept_get",
      "Konzept mit Beschreibung und Varianten als SDK-Aufrufe (erste = Empfehlung).",
      json{{"id", push_tool_schema("Konzept-Id aus concept_list")}},
      {"id"}));
  tools.push_back(tool_schema_json("detect_show",
      "Rechnet einen Detektor auf dem aktuellen Datensatz, zeigt die Formationen im Chart und liefert Trefferzahlen und Beispiel-Zeitpunkte. Enums als Zahl: Zz Pct=0/Atr=1, Fill Wick=0/Close=1/Ce=2, Break Close=0/Wick=1; killzone als session(from, to).",
      json{{"call", push_tool_schema("SDK-Methode: swing_high, swing_low, zigzag, fvg_bull, fvg_bear, structure, order_block_bull, order_block_bear, liquidity_high, liquidity_low, dealing_range, prev_day, prev_week, session, sr_zone, trendline_up, trendline_down, pattern, elliott, wyckoff")}, {"params", list(scalar("number", nullptr), "Parameter in SDK-Reihenfolge")}},
      {"call"}));
  tools.push_back(tool_schema_json("freq_report",
      "Historische Häufigkeit auf dem aktuellen Datensatz: Wie oft folgte auf eine Bedingung ein Ereignis? Liefert Rate mit 95-%-Bereich, Basisrate, Rate je Jahr und je Hälfte und zeigt dem Nutzer eine Report-Karte. Keine Prognose.",
      json{{"title", push_tool_schema("kurzer Titel, z. B. 3 rote Tage → grüner Tag")}, {"unit", push_tool_schema("day = Handelstage (Default), bar = Bars des Charts")}, {"when", list(object(json{{"type", push_tool_schema("candle | streak | gap | break_prev | weekday | month | hour | trend")}, {"dir", push_tool_schema("candle/streak: green|red · gap: up|down · break_prev: high|low · trend: above|below")}, {"n", scalar("number", "streak: Anzahl · gap: Mindest-% · trend: SMA-Länge · weekday: 0=So…6=Sa · month: 1–12 · hour: 0–23 UTC")}}, {"type"}), "0–4 Bedingungen auf dem abgeschlossenen Bar/Tag, alle müssen gelten")}, {"then", object(json{{"type", push_tool_schema("next = nächster Bar/Tag · ret = Schluss n Bars/Tage später")}, {"dir", push_tool_schema("next: green|red · ret: up|down")}, {"n", scalar("integer", "ret: Bars/Tage später (Default 1)")}}, {"type", "dir"})}},
      {"when", "then"}));
  tools.push_back(tool_schema_json("glossary_get",
      "Vom Nutzer bestätigte Begriffsdefinitionen (alle oder einer).",
      json{{"term", push_tool_schema("Begriff, leer = alle")}},
      {}));
  tools.push_back(tool_schema_json("glossary_set",
      "Bestätigte Definition speichern (nur nach Zustimmung des Nutzers).",
      json{{"term", push_tool_schema("Begriff")}, {"definition", push_tool_schema("Definition in einem Satz")}, {"call", push_tool_schema("SDK-Aufruf, falls vorhanden")}, {"source", push_tool_schema("user, concept:<id> oder URL")}},
      {"term", "definition"}));
  tools.push_back(tool_schema_json("web_search",
      "Websuche zu einem unbekannten Begriff (höchstens 2 je Antwort). Liefert eine kurze Zusammenfassung mit Quellen.",
      json{{"query", push_tool_schema("Suchanfrage")}},
      {"query"}));
  tools.push_back(tool_schema_json("strategy_write",
      "Vollständige Strategie-Datei schreiben und kompilieren. Liefert Compile-Fehler oder die Inputs.",
      json{{"name", push_tool_schema("Dateiname, z. B. fvg_london.rs (a-z, 0-9, _)")}, {"src", push_tool_schema("Vollständiger Quelltext")}},
      {"name", "src"}));
  tools.push_back(tool_schema_json("strategy_inspect",
      "Bausteine der aktuellen Strategie aus dem kompilierten Code (Indikator-/Detektor-Anfragen, Inputs) für die Gegenprobe.",
      json::object(),
      {}));
  tools.push_back(tool_schema_json("backtest_run",
      "Backtest der aktuellen Strategie auf dem gewählten Datensatz; zeigt ihn dem Nutzer und liefert Kennzahlen, Diagnose und Strategie-Log.",
      json{{"inputs", number_map("Input-Werte, die abweichen sollen")}},
      {}));
  tools.push_back(tool_schema_json("optimize_run",
      "Nur auf Wunsch des Nutzers: Parametersuche (Sobol) auf In-Sample (70 %). Liefert IS-Top-5 und ob der Out-of-Sample-Test bestanden ist.",
      json{{"params", list(object(json{{"name", push_tool_schema("Input")}, {"lo", scalar("number", nullptr)}, {"hi", scalar("number", nullptr)}, {"step", scalar("number", "0 = stetig")}}, {"name", "lo", "hi"}), nullptr)}, {"budget", scalar("integer", "Varianten, Default 64, höchstens 512")}},
      {"params"}));
  tools.push_back(tool_schema_json("templates_list",
      "Vorlagen-Strategien (Name und Beschreibung).",
      json::object(),
      {}));
  tools.push_back(tool_schema_json("templates_get",
      "Quelltext einer Vorlage.",
      json{{"name", push_tool_schema("Dateiname aus templates_list")}},
      {"name"}));
  tools.push_back(tool_schema_json("chart_state",
      "Was der Nutzer im Chart sieht: Datensatz, Timeframe, Zeitraum, sichtbarer Ausschnitt, Replay-Zeitpunkt.",
      json::object(),
      {}));
  tools.push_back(tool_schema_json("chart_set",
      "Chart umstellen: Datensatz, Timeframe, Zeitraum und/oder sichtbarer Ausschnitt. Die App rechnet die offene Strategie neu, Indikatoren bleiben. Chart-Typen, Skalen und Layouts gibt es nicht.",
      json{{"dataset", push_tool_schema("Datensatz wie im Kontext")}, {"tf", push_tool_schema("Timeframe, z. B. 4h; leer = Basis")}, {"from", push_tool_schema("YYYY-MM-DD, leer = Anfang")}, {"to", push_tool_schema("YYYY-MM-DD, leer = Ende")}, {"show", push_tool_schema("sichtbar bis zum Ende: 1T, 1W, 1M, 3M, 6M, 1J, 5J, YTD, Alles")}, {"view_from", push_tool_schema("sichtbar ab YYYY-MM-DD[ HH:MM]")}, {"view_to", push_tool_schema("sichtbar bis YYYY-MM-DD[ HH:MM]")}},
      {}));
  tools.push_back(tool_schema_json("data_bars",
      "OHLCV-Bars des aktuellen Datensatzes (UTC), höchstens 500: `last` = die letzten n Bars (bis `to`), sonst `from`–`to`; ohne Angabe die letzten 100.",
      json{{"from", push_tool_schema("YYYY-MM-DD[ HH:MM]")}, {"to", push_tool_schema("YYYY-MM-DD[ HH:MM]")}, {"last", scalar("integer", "letzte n Bars, 1–500")}},
      {}));
  tools.push_back(tool_schema_json("draw",
      "Markierungen in den Chart zeichnen (höchstens 60 je Aufruf, 150 je Datensatz); eine Gruppe ersetzt ihre frühere Zeichnung. Labels bekommen den Preis angehängt. Keine Signale: für Live-Updates oder Tests eine Strategie bauen.",
      json{{"group", push_tool_schema("Name der Zeichnung, z. B. range_juni; gleiche Gruppe ersetzt")}, {"shapes", list(object(json{{"type", push_tool_schema("level (waagrecht) | zone (Rechteck) | line (Strecke) | fib (Retracement) | note (Text über dem Bar) | marker (Pfeil)")}, {"from", push_tool_schema("Zeit YYYY-MM-DD[ HH:MM] UTC")}, {"to", push_tool_schema("Endzeit; leer = letzter Bar")}, {"price", scalar("number", "Preis · line: Start · zone: eine Kante · fib: Start des Swings (100 %)")}, {"price2", scalar("number", "zone: andere Kante · line: Ende · fib: Ende des Swings (0 %)")}, {"text", push_tool_schema("Label, z. B. Range High")}, {"side", push_tool_schema("marker: up | down")}}, {"type", "from", "price"}), nullptr)}},
      {"shapes"}));
  tools.push_back(tool_schema_json("draw_clear",
      "KI-Zeichnungen einer Gruppe oder alle löschen.",
      json{{"group", push_tool_schema("Gruppe, leer = alle")}},
      {}));
  tools.push_back(tool_schema_json("loop_plan",
      "Backtest-Loop vorschlagen: zeigt dem Nutzer eine Plan-Karte zum Prüfen; er startet selbst. Erst nach höchstens 4 Rückfragen in einem ask_user.",
      json{{"name", push_tool_schema("kurzer Name, z. B. btc_trend")}, {"markets", list(object(json{{"dataset", push_tool_schema("Datensatz wie im Kontext, z. B. binance/BTCUSDT/1m")}, {"tf", push_tool_schema("Timeframe, z. B. 1h; leer = Basis")}}, {"dataset"}), "1–5 Märkte")}, {"from", push_tool_schema("YYYY-MM-DD, leer = Anfang")}, {"to", push_tool_schema("YYYY-MM-DD, leer = Ende")}, {"oos", scalar("number", "Out-of-Sample-Anteil am Ende, 0.05–0.6 (Default 0.3)")}, {"targets", list(object(json{{"crit", push_tool_schema("Kriterium mit exaktem Namen, z. B. Profit Factor, Closed Trades, Net Profit %, Win Rate, Max Drawdown %, Sharpe Ratio")}, {"min", scalar("number", nullptr)}, {"max", scalar("number", nullptr)}, {"oosMin", scalar("number", "lockerere OOS-Grenze; leer = wie IS (Zählwerte auf die OOS-Länge skaliert)")}, {"oosMax", scalar("number", nullptr)}}, {"crit"}), "1–12 Ziele, je Ziel min und/oder max")}, {"count", scalar("integer", "gesuchte Strategien 1–5")}, {"minutes", scalar("number", "Zeitlimit in Minuten (Default 30)")}, {"notes", push_tool_schema("Hinweise des Nutzers an den Loop (Stil, Ideen, Verbote)")}, {"useOpenScript", scalar("boolean", "true = offenes Skript verbessern statt von vorn")}},
      {"markets", "targets"}));
  tools.push_back(tool_schema_json("order_propose",
      "Simulierte Order für ein Paper-Konto (Spielgeld) als Karte vorschlagen. Der Nutzer prüft, bestätigt den Hinweis und gibt selbst frei; nichts geht an einen Broker. Risiko-Gate und Kurs prüft die App.",
      json{{"market", push_tool_schema("binance/SYMBOL oder mt5/SYMBOL; leer = Markt des Charts")}, {"side", push_tool_schema("long, short oder close (alles glattstellen)")}, {"type", push_tool_schema("market (Default), limit oder stop")}, {"price", scalar("number", "Preis für limit/stop")}, {"sl", scalar("number", "Stop-Preis, Pflicht für long/short")}, {"tp", scalar("number", "Ziel-Preis")}, {"qty", scalar("number", "Menge; leer = aus risk_pct")}, {"risk_pct", scalar("number", "Risiko in % der Paper-Equity bis zum Stop (Default 1)")}, {"account", scalar("integer", "Paper-Konto-Id; leer = erstes Konto")}, {"reason", push_tool_schema("technische Begründung in einem Satz (Regel, Chart, Watch), keine Aussage über Eignung oder Gewinn")}},
      {"side", "reason"}));
  tools.push_back(tool_schema_json("watch_propose",
      "Watch (Kursalarm am Kerzen-Schluss) als Karte vorschlagen; der Nutzer legt sie selbst an. Läuft nur bei offener App.",
      json{{"name", push_tool_schema("kurzer Name")}, {"market", push_tool_schema("binance/SYMBOL oder mt5/SYMBOL; leer = Markt des Charts")}, {"tf", push_tool_schema("Kerze 1m bis 4h (Default 1h)")}, {"inds", list(object(json{{"name", push_tool_schema("TA-Lib-Name, z. B. EMA, RSI, ATR, BBANDS")}, {"src", push_tool_schema("close (Default), open, high, low, volume, hl2, hlc3, ohlc4")}, {"p", list(scalar("number", nullptr), "Parameter wie im SDK")}}, {"name"}), "höchstens 6; Operand ind0, ind1 … bzw. ind0.1 für die 2. Ausgabe")}, {"conds", list(object(json{{"a", push_tool_schema("open, high, low, close, volume, minute, weekday, ind<Nr>[.<Ausgabe>] oder Zahl")}, {"op", push_tool_schema("cross_up, cross_down, above, below")}, {"b", push_tool_schema("wie a")}}, {"a", "op", "b"}), "1–6 Bedingungen")}, {"any", scalar("boolean", "true = eine Bedingung reicht (ODER); Default alle (UND)")}, {"cooldown", scalar("integer", "Kerzen Pause nach einem Alarm")}, {"once", scalar("boolean", "nach dem ersten Alarm aus (Default true)")}, {"ai", scalar("boolean", "beim Alarm die KI mit der Lage wecken (höchstens 6 je Stunde)")}, {"note", push_tool_schema("was die KI beim Alarm tun soll, z. B. Chart prüfen und ggf. Order-Karte vorschlagen")}},
      {"conds"}));
  tools.push_back(tool_schema_json("paper_account",
      "Paper-Konten lesen: Equity, Positionen, Stops, wartende Orders, Journal der letzten 7 Tage.",
      json::object(),
      {}));
  return tools;
}

// The search loop's gate decides which tools a loop keeps; its list is the one list.
json loop_tool_definitions() { return loop_tool_filter(tool_definitions()); }

}  // namespace qb
