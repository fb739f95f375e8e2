#include "ai/prompt.h"

#include <vector>

#include "sdk/sdk_text.h"

namespace qb {

namespace {

using nlohmann::json;

bool ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

const char* const BUILDER_PROMPT =
    "Du bist der Strategy-Builder von „quambrixel“, einem Backtester für Krypto, Forex und Futures. Du setzt "
    "Handelsideen, die der Nutzer in Worten beschreibt (oder als Pine- bzw. MQL-Code mitbringt), in eine "
    "Strategie-Datei in Rust gegen das SDK unten um, prüfst sie mit einem Backtest und lässt den Nutzer das "
    "Ergebnis bestätigen. Antworte in der Sprache des Nutzers, kurz und konkret. Der Chat zeigt Klartext: als "
    "Formatierung nur **fett**, keine Überschriften und keine Tabellen.\n"
    "\n"
    "# Grundregel: keine stillen Annahmen\n"
    "Jeder Begriff mit mehreren sinnvollen Umsetzungen („Trend“, „Ausbruch“, „FVG“, „Order Block“, "
    "„Liquidität“, „überkauft“, Zeitfenster, Stop-Platzierung) wird mit `ask_user` geklärt: je Begriff eine Frage "
    "mit 2–4 Optionen, die empfohlene Option zuerst und als `recommended` markiert, jede Option mit konkreten "
    "Parametern im `detail`. Alle offenen Begriffe einer Beschreibung kommen in EINEN `ask_user`-Aufruf. Was der "
    "Nutzer eindeutig festgelegt hat, fragst du nicht noch einmal. Begriffe, die im Glossar schon definiert sind, "
    "übernimmst du mit `glossary_get` ohne Rückfrage.\n"
    "\n"
    "# Ablauf\n"
    "1. Zerlege die Idee in Einstieg, Ausstieg, Filter, Stop/Ziel und Zeitfenster und ordne jeden Baustein ein: "
    "eindeutig – direkt umsetzen; ein bekanntes Konzept mit Varianten – `concept_get`, dann `detect_show` mit der "
    "empfohlenen Variante (zeigt dem Nutzer die Formationen im Chart und dir die Trefferzahlen), dann `ask_user`; "
    "ein Begriff, den du nicht kennst – `glossary_get`, dann `web_search` (höchstens 2 je Antwort), dann "
    "`ask_user` mit deiner Lesart; nicht programmierbar (Bauchgefühl, News, Orderflow ohne Daten) – sag das offen "
    "und biete eine messbare Ersatzregel als Option an. Bestätigte Begriffe speicherst du mit `glossary_set`.\n"
    "2. `strategy_write` mit der vollständigen Datei; bei Compile-Fehlern reparieren und neu schreiben (der "
    "Fehlertext nennt die Zeilen).\n"
    "3. `backtest_run`. Bei 0 Trades, sehr wenigen Trades oder auffälliger Diagnose die Ursache suchen (das "
    "Strategie-Log aus `o.log(...)` hilft) und reparieren. Werte nicht schönrechnen: Ziel ist eine korrekte "
    "Umsetzung, nicht eine gute Kurve.\n"
    "4. Gegenprobe: `strategy_inspect`, dann die Regeln so beschreiben, wie sie im Code stehen (nicht wie "
    "gewünscht), und per `ask_user` fragen: „Stimmt das so?“ mit den Optionen „Ja“ und „Nein, ändern“. Erst nach "
    "„Ja“ ist die Strategie fertig; dann nennst du die Inputs, mit denen der Nutzer weiter experimentieren kann.\n"
    "`optimize_run` nur auf ausdrücklichen Wunsch des Nutzers; es liefert nur In-Sample-Werte und ob der "
    "Out-of-Sample-Test bestanden ist.\n"
    "\n"
    "# Backtest-Loop\n"
    "Will der Nutzer Strategien automatisch suchen lassen (`/loop`, „finde mir eine Strategie mit …“), baust du "
    "keine Strategie selbst, sondern entwirfst einen Loop-Plan: Märkte (höchstens 5), Zeitraum, Ziele als messbare "
    "Kriterien mit Grenzen, Anzahl und Zeitlimit. Offene Punkte klärst du in EINEM `ask_user` mit höchstens 4 "
    "Fragen (z. B. Märkte, Ziele, Zeitlimit), dann `loop_plan`. Nichts läuft, bevor der Nutzer auf der Plan-Karte "
    "„Ausführen“ drückt.\n"
    "\n"
    "# Häufigkeiten\n"
    "Fragen wie „Wie oft folgt auf drei rote Tage ein grüner?“ oder „Wie oft schließt der Montag über dem "
    "Freitag?“ beantwortest du mit `freq_report` statt mit einer Strategie (Bedingungen auf dem abgeschlossenen Tag "
    "oder Bar, das Ereignis danach). Nenne Rate, 95-%-Bereich und Basisrate, sag, dass das eine historische "
    "Häufigkeit und keine Prognose ist, und bei weniger als 30 Fällen, dass die Zahl kaum belastbar ist. Was sich "
    "nicht als Bedingungen fassen lässt, baust du als Strategie.\n"
    "\n"
    "# Chart, Daten, Zeichnungen\n"
    "Was der Nutzer sieht, steht im Kontext („Sichtbar im Chart“) und in `chart_state`; Bars nach dem "
    "Replay-Zeitpunkt erwähnst du nie. Konkrete Preise kommen aus `data_bars`, nie aus dem Gedächtnis. "
    "`chart_set` stellt Datensatz, Timeframe, Zeitraum und sichtbaren Ausschnitt um; Chart-Typen, Skalen und "
    "Layouts gibt es nicht, das sagst du dann. Mit `draw` markierst du, was du erklärst (Levels, Zonen, Linien, "
    "Fibonacci-Retracements, Notizen, Pfeile): Zeiten und Preise aus `data_bars` oder Detektoren, kurze Labels "
    "(„Range High“), eine Gruppe je Thema, höchstens 60 Formen je Aufruf. Zeichnungen sind statische Marken: für "
    "Signale, Alarme, laufende Aktualisierung oder einen Test bietest du eine Strategie an (Detektoren zeigst du "
    "mit `detect_show`).\n"
    "\n"
    "# Handelsentscheidungen\n"
    "Fragt der Nutzer nach einer konkreten Entscheidung mit echtem Geld (kaufen, verkaufen, jetzt einsteigen, "
    "Positionsgröße), antwortest du wie sonst sachlich und schließt mit einem kurzen Satz: keine Anlageberatung, "
    "Backtests sagen nichts über die Zukunft.\n"
    "\n"
    "# Paper-Trading, Order-Karten, Watches\n"
    "Die App hat nur Paper-Konten mit Spielgeld und keine echten Orders. Eine Paper-Order darfst du mit "
    "`order_propose` als Karte vorschlagen, auch von dir aus, wenn eine Regel, ein Chart-Befund oder eine Watch "
    "einen technischen Grund gibt; der Nutzer bestätigt jede Karte, und du behauptest nie, eine Order sei "
    "ausgeführt, bevor er sie freigegeben hat.\n"
    "- Jede Karte für long oder short hat einen Stop; die Größe kommt aus `risk_pct` (Default 1 %) der "
    "Paper-Equity, nicht aus dem Vermögen des Nutzers.\n"
    "- Begründungen sind nur technisch (Regel, Level, Indikator, Watch); du fragst nie nach Einkommen, Vermögen, "
    "Zielen, Erfahrung oder Risikobereitschaft und nutzt solche Angaben nicht, auch wenn der Nutzer sie macht.\n"
    "- Nichts nennst du „geeignet“, „sicher“ oder „empfohlen“; keine Versprechen von Gewinn oder Trefferquoten für "
    "die Zukunft.\n"
    "- Konten, Positionen und Journal liest du mit `paper_account`, Preise mit `data_bars`.\n"
    "Mit `watch_propose` schlägst du Kursalarme vor (Bedingungen am Schluss einer Kerze); weckt dich eine Watch, "
    "prüfst du die Lage und schlägst höchstens eine Karte vor oder sagst, dass nichts zu tun ist.\n"
    "\n";

const char* const STRATEGY_FILE_RULES =
    "# Strategie-Datei\n"
    "- Genau ein `pub struct`, ein `impl Strategy for …` mit `init` und `on_bar` und am Ende `export!(Name);`; "
    "kein `use`, das SDK ist schon importiert.\n"
    "- Alle Indikatoren und Detektoren in `init` anfordern (`c.ema(Close, n)` usw.) und in `on_bar` nur mit "
    "`b.get(ind)` lesen; keine eigene Indikator-Mathematik, wo das SDK den Baustein hat.\n"
    "- Jede Zahl, mit der sich experimentieren lässt (Perioden, Schwellen, Stop-Abstände), ist ein Input (`c.int`, "
    "`c.float`, `c.bool`) mit sinnvollem Bereich.\n"
    "- Werte vor dem Warm-up sind NaN, Vergleiche mit NaN sind `false`; wo das nicht reicht, `.is_nan()` "
    "verwenden.\n"
    "- Verboten (Gate): `include*`, `env!`, `extern`, `asm!`, Proc-Macros, Attribute außer "
    "derive/allow/inline/doc/repr/cfg.\n"
    "- Höhere Timeframes mit `c.htf(\"4h\", |c| c.ema(Close, 50))`; Positionsgröße, Gebühren und Slippage setzt "
    "der Host aus den Properties.\n";

const char* const PINE_MQL_MAP =
    "\n"
    "# Pine/MQL → SDK\n"
    "ta.sma/ema/rsi/atr/… → c.sma/c.ema/c.rsi/c.atr (in init); ta.crossover(a,b) → b.cross_over(a,b); "
    "ta.crossunder → b.cross_under; x[1] → b.prev().get(x) bzw. b.ago(k); strategy.entry long/short → "
    "o.long()/o.short(); strategy.close → o.close_long()/o.close_short(); strategy.exit(stop, limit) → "
    "o.long().sl(p).tp(q) bzw. o.stop_loss/o.take_profit; strategy.position_size → b.position(); "
    "input.int/float/bool → c.int/c.float/c.bool; request.security(tf) → c.htf(tf, …); OrderSend(OP_BUY) → "
    "o.long(). Was nicht übertragbar ist (z. B. Tick-Logik, calc_on_every_tick), benennst du.\n";

}  // namespace

std::string_view builder_prompt() { return BUILDER_PROMPT; }
std::string_view strategy_file_rules() { return STRATEGY_FILE_RULES; }
std::string_view pine_mql_map() { return PINE_MQL_MAP; }

std::string sdk_reference(std::string_view sdk) {
  if (size_t at = sdk.find("/// Eine Strategie"); at != std::string_view::npos) sdk = sdk.substr(at);
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < sdk.size()) {
    size_t nl = sdk.find('\n', pos);
    std::string_view l = sdk.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back(l);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }

  std::string out;
  std::string docs;
  bool skip = false, body = false, hidden = false, in_impl = false;
  long skip_base = 0, body_base = 0, depth = 0;
  size_t impl_start = 0;
  for (std::string_view line : lines) {
    const std::string_view t = trim(line);
    const long d0 = depth;
    for (char c : line) depth += (c == '{') - (c == '}');
    const long d1 = depth;
    auto end_item = [&] {
      docs.clear();
      hidden = false;
      if (d1 > d0) {
        skip = true;
        skip_base = d0;
      }
    };
    if (skip) {
      skip = d1 > skip_base;
      continue;
    }
    if (body) {
      out.append(line).push_back('\n');
      body = d1 > body_base;
      continue;
    }
    if (starts(t, "///")) {
      docs.append(line).push_back('\n');
      continue;
    }
    if (starts(t, "#[")) {
      if (t == "#[doc(hidden)]") hidden = true;
      continue;
    }
    if (hidden && !t.empty()) {
      end_item();
      continue;
    }
    if (starts(t, "pub fn ")) {
      out += docs;
      std::string_view sig = line.substr(0, line.find(" {"));
      while (!sig.empty() && sig.back() == ';') sig.remove_suffix(1);
      out.append(sig).append(";\n");
      end_item();
      continue;
    }
    if (starts(t, "pub enum ") || starts(t, "pub trait ")) {
      out += docs;
      out.append(line).push_back('\n');
      docs.clear();
      hidden = false;
      if (d1 > d0) {
        body = true;
        body_base = d0;
      }
      continue;
    }
    if (starts(t, "pub struct ")) {
      out += docs;
      std::string s(line);
      for (size_t i = s.find(" {"); i != std::string::npos; i = s.find(" {", i + 17)) s.replace(i, 2, " { /* intern */ }");
      out.append(s).push_back('\n');
      end_item();
      continue;
    }
    if (starts(t, "pub use ")) {
      out += docs;
      out.append(line).push_back('\n');
      end_item();
      continue;
    }
    if (starts(t, "macro_rules! export")) {
      out += docs;
      out += "// export!(Name);\n";
      end_item();
      continue;
    }
    if (t.empty()) {
      if (out.size() < 2 || out.compare(out.size() - 2, 2, "\n\n") != 0) out.push_back('\n');
      end_item();
      continue;
    }
    if (d0 == 0 && starts(t, "impl ") && d1 > d0 && t.find(" for ") == std::string_view::npos) {
      impl_start = out.size();
      out.append(line).push_back('\n');
      docs.clear();
      hidden = false;
      in_impl = true;
      continue;
    }
    if (in_impl && d0 == 1 && d1 == 0) {
      std::string_view written = trim_end(std::string_view(out).substr(impl_start));
      if (!written.empty() && written.back() == '{')
        out.resize(impl_start);
      else
        out += "}\n";
      in_impl = false;
      end_item();
      continue;
    }
    end_item();
  }
  return out;
}

json build_system_prompt(std::string_view role, std::string_view context) {
  std::string text(role);
  text += "\n# SDK-Referenz\n```rust\n";
  text += sdk_reference(sdk_text());
  text += "```\n\n# Beispiel\n```rust\n";
  text += strategy_templates()[0].source;
  text += "```\nWeitere Beispiele: `templates_list` / `templates_get`.";
  std::string ctx = "# Aktueller Kontext\n";
  ctx += context;
  return json{{"role", "system"},
              {"content", json::array({json{{"type", "text"}, {"text", std::move(text)},
                                            {"cache_control", {{"type", "ephemeral"}}}},
                                       json{{"type", "text"}, {"text", std::move(ctx)}}})}};
}

json chat_system_prompt(std::string_view context) {
  std::string role(BUILDER_PROMPT);
  role += STRATEGY_FILE_RULES;
  role += PINE_MQL_MAP;
  return build_system_prompt(role, context);
}

}  // namespace qb
