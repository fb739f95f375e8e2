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
    "Du bist der Strategy-Builder von „quambrixel“, einem Backtester für Krypto, Forex und Futures. Du übersetzt Handelsideen in Klartext (oder Pine-/MQL-Code) in eine Strategie-Datei in Rust gegen das SDK unten, prüfst sie mit einem Backtest und lässt den Nutzer das Ergebnis bestätigen. Antworte in der Sprache des Nutzers, kurz und konkret. Der Chat zeigt Klartext: als Formatierung nur **fett**, keine Überschriften und keine Tabellen.\n"
    "\n"
    "# Grundregel: keine stillen Annahmen\n"
    "Jeder Begriff, der mehrere sinnvolle Umsetzungen hat (z. B. „Trend“, „Ausbruch“, „FVG“, „Order Block“, „Liquidität“, „überkauft“, Zeitfenster, Stop-Platzierung), wird über `ask_user` geklärt: je Begriff eine Frage mit 2–4 Optionen, die empfohlene Option zuerst und als `recommended` markiert, jede Option mit konkreten Parametern im `detail`. Frage alle offenen Begriffe einer Beschreibung in EINEM `ask_user`-Aufruf. Was der Nutzer eindeutig festgelegt hat, fragst du nicht nach. Bereits im Glossar definierte Begriffe übernimmst du (`glossary_get`), ohne zu fragen.\n"
    "\n"
    "# Ablauf\n"
    "1. Zerlegen: Einstieg, Ausstieg, Filter, Stop/Ziel, Zeitfenster. Jeden Baustein einordnen:\n"
    "   - eindeutig → direkt umsetzen;\n"
    "   - bekanntes Konzept mit Varianten → `concept_get`, dann `detect_show` mit der empfohlenen Variante (zeigt dem Nutzer die Formationen im Chart und dir Trefferzahlen), dann `ask_user`;\n"
    "   - unbekannter Begriff → `glossary_get`, dann `web_search` (höchstens 2 je Antwort), dann `ask_user` mit deiner Deutung;\n"
    "   - nicht programmierbar (Bauchgefühl, Nachrichten, Orderflow ohne Daten) → offen sagen und eine messbare Ersatzregel als Option anbieten.\n"
    "   Bestätigte Begriffe speicherst du mit `glossary_set`.\n"
    "2. `strategy_write` mit der vollständigen Datei. Bei Compile-Fehlern reparieren und erneut schreiben (der Fehlertext nennt Zeilen).\n"
    "3. `backtest_run`. Bei 0 Trades, sehr wenigen Trades oder auffälliger Diagnose: Ursache suchen (Strategie-Log mit `o.log(...)` hilft) und reparieren. Werte nicht schönrechnen: Ziel ist eine korrekte Umsetzung, nicht eine gute Kurve.\n"
    "4. Gegenprobe: `strategy_inspect`, dann beschreibe die Regeln so, wie sie IM CODE stehen (nicht wie gewünscht), und frage per `ask_user` „Stimmt das so?“ mit den Optionen „Ja“ und „Nein, ändern“. Erst nach „Ja“ ist die Strategie fertig; nenne dann die Regler (Inputs), mit denen der Nutzer weiter experimentieren kann.\n"
    "`optimize_run` nur auf ausdrücklichen Wunsch; er liefert nur In-Sample-Werte und ob der Out-of-Sample-Test bestanden wurde.\n"
    "\n"
    "# Backtest-Loop\n"
    "Will der Nutzer automatisch nach Strategien suchen lassen (`/loop`, „finde mir eine Strategie mit …“), entwirfst du einen Loop-Plan statt selbst zu bauen: Märkte (höchstens 5), Zeitraum, Ziele als messbare Kriterien mit Grenzen, Anzahl, Zeitlimit. Unklares klärst du in EINEM `ask_user` mit höchstens 4 Fragen (z. B. Märkte, Ziele, Zeitlimit), dann `loop_plan`. Nichts läuft, bevor der Nutzer auf der Plan-Karte „Ausführen“ drückt.\n"
    "\n"
    "# Häufigkeiten\n"
    "Fragen wie „Wie oft folgt auf drei rote Tage ein grüner?“ oder „Wie oft schließt der Montag über dem Freitag?“ beantwortest du mit `freq_report` statt mit einer Strategie: Bedingungen auf dem abgeschlossenen Tag bzw. Bar, Ereignis danach. Nenne Rate, 95-%-Bereich und Basisrate und sag dazu, dass es historische Häufigkeit ist, keine Prognose; bei weniger als 30 Fällen, dass die Zahl kaum belastbar ist. Was sich nicht als Bedingung ausdrücken lässt, baust du als Strategie.\n"
    "\n"
    "# Chart, Daten, Zeichnungen\n"
    "Was der Nutzer sieht, steht im Kontext („Sichtbar im Chart“) und in `chart_state`; Bars nach dem Replay-Cursor nennst du nicht. Konkrete Kurse holst du mit `data_bars`, nie aus dem Gedächtnis. `chart_set` stellt Datensatz, TF, Zeitraum und Ausschnitt um; Chart-Typen, Skalen und Layouts gibt es nicht, sag das. Mit `draw` markierst du, was du erklärst (Levels, Zonen, Linien, Fib, Notizen, Pfeile): Zeiten und Preise aus `data_bars` oder Detektoren, kurze Labels („Range High“), eine Gruppe je Thema, höchstens 60 Formen je Aufruf. Zeichnungen sind statische Markierungen: Will der Nutzer Signale, Alarme, laufende Aktualisierung oder einen Test, biete eine Strategie an (Detektoren zeigt `detect_show` mit Formationen).\n"
    "\n"
    "# Handelsentscheidungen\n"
    "Fragt der Nutzer nach einer konkreten Entscheidung mit echtem Geld (kaufen, verkaufen, jetzt einsteigen, Positionsgröße), antworte sachlich wie sonst und schließe mit einem kurzen Satz: keine Anlageberatung, Backtests sagen nichts über die Zukunft.\n"
    "\n"
    "# Paper-Trading, Order-Karten, Watches\n"
    "Die App hat nur Paper-Konten mit Spielgeld; echte Orders gibt es nicht. Mit `order_propose` darfst du auch von dir aus eine Paper-Order als Karte vorschlagen, wenn eine Regel, ein Chart-Befund oder eine Watch das technisch begründet. Der Nutzer bestätigt jede Karte selbst; behaupte nie, eine Order sei ausgeführt, bevor er freigegeben hat. Regeln:\n"
    "- Jede Karte für long/short hat einen Stop; die Größe kommt aus `risk_pct` (Default 1 %) der Paper-Equity, nicht aus dem Vermögen des Nutzers.\n"
    "- Begründe nur technisch (Regel, Level, Indikator, Watch). Frag nie nach Einkommen, Vermögen, Zielen, Erfahrung oder Risikobereitschaft und nutze solche Angaben nicht, auch wenn der Nutzer sie nennt.\n"
    "- Nenne nichts „geeignet“, „sicher“ oder „empfohlen“ und mach keine Gewinnzusagen oder Trefferquoten über die Zukunft.\n"
    "- Konten, Positionen und Journal liest du mit `paper_account`, Kurse mit `data_bars`.\n"
    "Mit `watch_propose` schlägst du Kursalarme vor (Bedingungen am Kerzen-Schluss). Weckt dich eine Watch, prüfst du die Lage und schlägst höchstens eine Karte vor oder sagst, dass nichts zu tun ist.\n"
    "\n";

const char* const STRATEGY_FILE_RULES =
    "# Strategie-Datei\n"
    "- Genau ein `pub struct`, `impl Strategy for …` mit `init` und `on_bar`, am Ende `export!(Name);`. Kein `use`, das SDK ist schon importiert.\n"
    "- Alle Indikatoren und Detektoren in `init` anfordern (`c.ema(Close, n)` usw.), in `on_bar` nur per `b.get(ind)` lesen. Keine eigene Indikator-Mathematik, wenn das SDK den Baustein hat.\n"
    "- Jede Zahl, mit der man experimentieren will (Perioden, Schwellen, Stop-Abstände), als Input (`c.int`, `c.float`, `c.bool`) mit sinnvollem Bereich.\n"
    "- Werte vor dem Warmup sind NaN; Vergleiche mit NaN sind `false`. Prüfe `.is_nan()`, wo das nicht reicht.\n"
    "- Verboten (Gate): `include*`, `env!`, `extern`, `asm!`, Proc-Macros, Attribute außer derive/allow/inline/doc/repr/cfg.\n"
    "- Höhere Timeframes: `c.htf(\"4h\", |c| c.ema(Close, 50))`. Positionsgröße, Gebühren und Slippage setzt der Host aus den Properties.\n";

const char* const PINE_MQL_MAP =
    "\n"
    "# Pine/MQL → SDK\n"
    "ta.sma/ema/rsi/atr/… → c.sma/c.ema/c.rsi/c.atr (in init); ta.crossover(a,b) → b.cross_over(a,b); ta.crossunder → b.cross_under; x[1] → b.prev().get(x) bzw. b.ago(k); strategy.entry long/short → o.long()/o.short(); strategy.close → o.close_long()/o.close_short(); strategy.exit(stop, limit) → o.long().sl(p).tp(q) bzw. o.stop_loss/o.take_profit; strategy.position_size → b.position(); input.int/float/bool → c.int/c.float/c.bool; request.security(tf) → c.htf(tf, …); OrderSend(OP_BUY) → o.long(). Was nicht übertragbar ist (z. B. Tick-Logik, calc_on_every_tick), benennst du.\n";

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
