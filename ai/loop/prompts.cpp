// The texts a search loop sends to the model: its role, the run's context and each attempt's
// message. The model sees only in-sample figures; out-of-sample bounds never appear.
#include <cmath>

#include <fmt/format.h>

#include "ai/tool_text.h"
#include "common/decimal.h"
#include "common/text.h"
#include "ai/loop/loops.h"
#include "common/utf8.h"
#include "engine/metrics.h"
#include "prop/challenge.h"

namespace qb {

namespace {

std::string fixed(double v, int digits) {
  if (std::isnan(v)) return "NaN";
  return fmt::format("{:.{}f}", v, digits);
}

std::string amount0(double v) { return std::isfinite(v) ? fixed(v, 0) : "keine"; }

const char* dd_rule_text(DrawdownMode m) {
  switch (m) {
    case DrawdownMode::trail_eod: return "trailing zum Tagesschluss";
    case DrawdownMode::trail_intraday: return "trailing intraday";
    default: return "statisch";
  }
}

std::string first_chars(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); ++i) {
    const size_t len = utf8_sequence_length(s, pos);
    pos = std::min(s.size(), pos + (len ? len : 1));
  }
  return std::string(s.substr(0, pos));
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool within(const Target& t, double v) {
  if (std::isnan(v)) return false;
  if (t.min && v < *t.min) return false;
  if (t.max && v > *t.max) return false;
  return true;
}

}  // namespace

std::string target_bound_text(const Target& t, uint8_t metric) {
  const char* name = metric_name(metric);
  if (t.min && t.max) return fmt::format("{} zwischen {} und {}", name, plain_decimal(*t.min), plain_decimal(*t.max));
  if (t.min) return fmt::format("{} ≥ {}", name, plain_decimal(*t.min));
  if (t.max) return fmt::format("{} ≤ {}", name, plain_decimal(*t.max));
  return name;
}

std::string_view loop_role_text() {
  return "Du bist der Strategie-Sucher von „quambrixel“, einem Backtester für Krypto, Forex und Futures. In einem "
         "automatischen Backtest-Loop schreibst du je Versuch EINE vollständige Strategie-Datei gegen das SDK unten "
         "(`strategy_write`). Danach sucht die Engine selbst die besten Input-Werte innerhalb der Bereiche, die du mit "
         "`c.int`/`c.float` angibst (das ist der Suchraum der Familie), bewertet In-Sample gegen die Ziele (Score "
         "0–100) und prüft den besten Kandidaten Out-of-Sample. Du siehst nur In-Sample-Zahlen und ob der "
         "Out-of-Sample-Test bestanden ist. Niemand liest deinen Text; antworte nur mit dem Werkzeugaufruf.\n"
         "\n"
         "# Regeln\n"
         "- Ein `strategy_write` mit der ganzen Datei; bei Compile-Fehlern reparieren und erneut schreiben. Sobald die "
         "Datei kompiliert, ist dein Versuch beendet.\n"
         "- 2–5 Inputs mit breiten, sinnvollen Bereichen; die Engine sucht darin. Keine Datums-, Uhrzeit- oder "
         "Preisfilter, die nur auf diese Historie passen: Ziel sind robuste Regeln, die Out-of-Sample halten.\n"
         "- „Familie verbessern“: gleiche Grundidee, gezielt an den verfehlten Zielen arbeiten (Filter, Ausstieg, "
         "Stop, Zeitfenster, Richtung), nicht nur Bereiche verschieben. Nach nicht bestandenem Out-of-Sample-Test: "
         "vereinfachen statt weitere Filter.\n"
         "- „Neue Familie“: eine andere Grundidee als die bestehenden Familien (anderer Einstieg, andere "
         "Marktlogik), sonst handelt sie zu ähnlich und zählt nicht.\n"
         "- Bausteine: Vorlagen mit `templates_list`/`templates_get`, Konzepte (FVG, Order Block, Liquidität, "
         "Struktur …) mit `concept_list`/`concept_get`.\n"
         "\n";
}

std::string build_loop_brief(const Plan& plan, const std::vector<MarketSplit>& splits,
                             const std::vector<uint8_t>& metrics, const PropsReq& props) {
  std::string out = "Märkte (du siehst nur den In-Sample-Zeitraum):\n";
  for (const MarketSplit& m : splits) {
    const size_t n = m.is_bars.size();
    out += fmt::format("- {}: {} … {}, {} Bars\n", m.label, n ? utc_minute_text(m.is_bars.t.front()) : "",
                       n ? utc_minute_text(m.is_bars.t.back()) : "", n);
  }
  out += "Ziele auf jedem Markt (In-Sample):\n";
  for (size_t i = 0; i < plan.targets.size() && i < metrics.size(); ++i)
    out += fmt::format("- {}\n", target_bound_text(plan.targets[i], metrics[i]));
  if (auto rules = plan_challenge_rules(plan)) {
    const PropGoal& g = *plan.prop;
    out += fmt::format(
        "Prop-Challenge „{}“ (Konto {}); bestanden heißt: in mindestens {} % der Monatsstarts (Replay ab jedem "
        "Monatsanfang, höchstens {} Tage) alle Phasen ohne Regelbruch, auf jedem Markt, In-Sample und "
        "Out-of-Sample.\n",
        g.label, fixed(rules->size, 0), fixed(g.rate * 100, 0), 183);
    for (size_t i = 0; i < rules->phases.size(); ++i) {
      const PhaseRule& ph = rules->phases[i];
      out += fmt::format("- Phase {}: Ziel +{}, mindestens {} Handelstage{}\n", i + 1, fixed(ph.target, 0), ph.min_days,
                         ph.max_days ? fmt::format(", höchstens {} Tage", ph.max_days) : std::string());
    }
    out += fmt::format("- Tagesverlust höchstens {}, Max Drawdown {} ({}{}), Konsistenz: bester Tag höchstens {} des "
                       "Gewinns\n",
                       amount0(rules->daily_loss), amount0(rules->max_dd), dd_rule_text(rules->dd),
                       rules->dd_lock ? ", stoppt beim Startkapital" : "",
                       std::isfinite(rules->consistency) ? fixed(rules->consistency * 100, 0) + " %" : "beliebig");
    out += fmt::format("- Über Nacht halten: {}, übers Wochenende: {}\n", rules->overnight ? "ja" : "nein",
                       rules->weekend ? "ja" : "nein");
  }
  out += fmt::format("Properties: Kapital {}, Ordergröße {} {}, Richtung {}, Pyramiding {}, Kommission {} {}, "
                     "Slippage {} Ticks.\n",
                     plain_decimal(props.capital), props.sizing, plain_decimal(props.size), props.direction,
                     props.pyramiding, props.commission, plain_decimal(props.commission_value),
                     plain_decimal(props.slippage));
  out += fmt::format("Gesucht: {} Strategie(n), die auf jedem Markt alle Ziele erfüllen, Out-of-Sample bestehen und "
                     "unterschiedlich handeln.\n",
                     plan.count);
  const std::string_view notes = trim_unicode(plan.notes);
  if (!notes.empty()) out += fmt::format("Hinweise des Nutzers: {}\n", notes);
  return out;
}

std::string family_prompt_line(uint64_t family, const Attempt& a) {
  std::string idea;
  std::string_view src = a.src;
  while (!src.empty()) {
    size_t end = src.find('\n');
    std::string_view line = trim_unicode(src.substr(0, end));
    if (line.substr(0, 3) == "///") {
      idea = std::string(trim_unicode(line.substr(3)));
      break;
    }
    if (end == std::string_view::npos) break;
    src.remove_prefix(end + 1);
  }
  return fmt::format("- Familie {} „{}“: {}\n", family_label(family), a.name, idea);
}

std::string attempt_prompt_line(const Attempt& a) {
  std::string result;
  if (a.result == "pass") result = "alle Prüfungen bestanden";
  else if (a.result == "miss") result = fmt::format("Score {}, Ziele verfehlt", fixed(a.score, 0));
  else if (a.result == "no_oos") result = "Ziele In-Sample erfüllt, Out-of-Sample-Test NICHT bestanden";
  else if (a.result == "similar") result = "bestanden, aber handelt wie eine schon gefundene Strategie";
  else if (a.result == "compile") result = "kompiliert nicht";
  else if (a.result == "repeat") result = "Wiederholung (Code schon getestet)";
  else if (a.result == "crash") result = "Absturz im Backtest";
  else result = a.result;
  std::string note = a.note.empty() ? std::string() : ": " + first_chars(a.note, 400);
  return fmt::format("- Versuch {} „{}“: {}{}", a.n, a.name, result, note);
}

std::string build_attempt_prompt(const State& s, uint64_t family, uint64_t n, const std::vector<std::string>& labels,
                                 const std::vector<uint8_t>& metrics) {
  const std::string label = family_label(family);
  std::vector<const Attempt*> own;
  for (const Attempt& a : s.attempts)
    if (a.family == family) own.push_back(&a);
  std::string others;
  for (const Family& f : s.families) {
    if (f.id == family || !f.best) continue;
    if (const Attempt* b = attempt_at(s, *f.best)) others += family_prompt_line(f.id, *b);
  }
  std::string out;
  if (own.empty()) {
    out += fmt::format("Versuch {}: neue Familie {}.\n", n, label);
    if (!others.empty()) out += "Bestehende Familien (deine Idee muss anders handeln):\n" + others;
    else out += "Wähle eine Grundidee, die zu den Märkten und Zielen passt.\n";
    std::string lower = label;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    out += fmt::format("Schreibe die Strategie mit strategy_write (Dateiname z. B. {}_idee.rs).", lower);
    return out;
  }
  out += fmt::format("Versuch {}: Familie {} verbessern.\n", n, label);
  const Family* fam = family_at(s, family);
  const Attempt* ref = nullptr;
  if (fam && fam->best) ref = attempt_at(s, *fam->best);
  if (!ref) ref = own.back();
  if (is_scored_result(ref->result))
    out += fmt::format("Bester Stand: Versuch {} „{}“, Score {}/100, Out-of-Sample-Test: {}.\n", ref->n, ref->name,
                       fixed(ref->score, 0), ref->oos_ok ? "bestanden" : "nicht bestanden");
  else
    out += "Letzter Stand (noch ohne Bewertung):\n" + attempt_prompt_line(*ref) + "\n";
  out += "```rust\n";
  out += trim_end(ref->src);
  out += "\n```\n";
  if (!ref->x.empty()) {
    std::string pairs;
    for (const auto& [k, v] : ref->x) {
      if (!pairs.empty()) pairs += ", ";
      pairs += fmt::format("{}={}", k, plain_decimal(v));
    }
    out += "Beste Input-Werte im Sweep: " + pairs + "\n";
  }
  const Plan& plan = s.plan;
  for (size_t m = 0; m < labels.size() && m < ref->is_v.size(); ++m) {
    const auto& row = ref->is_v[m];
    std::vector<std::string> parts;
    for (size_t t = 0; t < row.size() && t < plan.targets.size() && t < metrics.size(); ++t) {
      const double v = row[t] ? *row[t] : std::nan("");
      const std::string bound = target_bound_text(plan.targets[t], metrics[t]);
      const std::string name = metric_name(metrics[t]);
      std::string after(trim_unicode(std::string_view(bound).substr(name.size())));
      parts.push_back(fmt::format("{} {} ({} {})", name, fixed(v, 2), after, within(plan.targets[t], v) ? "✓" : "✗"));
    }
    if (plan.prop) {
      const size_t k = std::min(plan.targets.size(), metrics.size());
      const double v = k < row.size() && row[k] ? *row[k] : std::nan("");
      parts.push_back(fmt::format("Prop-Challenge in {} % der Monatsstarts bestanden (≥ {} % {})", fixed(v * 100, 0),
                                  fixed(plan.prop->rate * 100, 0), plan.prop->rate <= v ? "✓" : "✗"));
    }
    std::string joined;
    for (const std::string& p : parts) joined += (joined.empty() ? "" : " · ") + p;
    out += fmt::format("In-Sample {}: {}\n", labels[m], joined);
  }
  if (ref->result == "no_oos")
    out += "Out-of-Sample nicht bestanden: wahrscheinlich überangepasst. Vereinfache die Regeln oder mach sie robuster, "
           "statt weitere Filter hinzuzufügen.\n";
  out += "Letzte Versuche der Familie:\n";
  for (size_t i = own.size() > 5 ? own.size() - 5 : 0; i < own.size(); ++i) out += attempt_prompt_line(*own[i]) + "\n";
  if (!others.empty()) out += "Andere Familien (nicht kopieren):\n" + others;
  out += "Schreibe eine verbesserte Version mit neuem Dateinamen.";
  return out;
}

}  // namespace qb
