/*
 * Helps the model clear up terms and examine market data: it puts questions to the user, searches
 * the web, reads and writes the glossary, looks up concepts, previews detectors and counts
 * historical frequencies. The two data tools, detect_show and freq_report, take the bars and their
 * day ids from the host, compute on them, let the host display the result and return a short text
 * for the model. ask_user differs in that it returns the questions themselves instead of text. Bad
 * input ends a tool through failure, and nothing is kept here between calls.
 */
#include "ai/tool/areas.h"
#include "ai/tool/kit.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include "ai/concepts.h"
#include "analysis/freq.h"
#include "common/text.h"
#include "engine/indicator.h"
#include "engine/shapes.h"

namespace qb {

namespace {

using namespace tool_kit;

// Checks the questions and passes the array on unchanged. The first faulty entry ends the check,
// so the model hears of one problem at a time. Of the options only their presence is tested, not
// their labels.
ToolOutput ask_user(const json& args) {
  const json* q = arg_member(args, "questions");
  if (!q || !q->is_array() || q->empty()) return failure("questions: mindestens eine Frage mit term, question und options");
  for (size_t i = 0; i < q->size(); ++i) {
    const json& el = (*q)[i];
    for (const char* key : {"term", "question"}) {
      const json* v = arg_member(el, key);
      // Two characters are the least that counts as real text: `?` is refused, `OB` passes.
      // Characters are counted after trimming, not bytes, so a lone `ä` is refused although it
      // takes two bytes in UTF-8.
      if (!v || !v->is_string() || utf8_char_count(trim_unicode(v->get_ref<const std::string&>())) < 2)
        return failure(fmt::format(
            "questions[{}].{} fehlt oder ist ein Platzhalter: den geklärten Begriff bzw. die ganze Frage an den Nutzer "
            "angeben",
            i, key));
    }
    const json* o = arg_member(el, "options");
    if (!o || !o->is_array() || o->empty()) return failure(fmt::format("questions[{}].options: mindestens eine Option", i));
  }
  return ToolOutput{ToolOutput::Kind::Questions, {}, *q};
}

// Makes a separate completion with a system prompt of its own; the chat's earlier messages are not
// sent along, so the query must make sense by itself.
ToolOutput web_search(const AiSettings& settings, const json& args) {
  std::string query = arg_string(args, "query");
  if (query.empty()) return failure("query leer");
  json body{{"messages",
             json::array({{{"role", "system"},
                           {"content",
                            "Recherche für einen Trading-Strategie-Builder: Definition des Begriffs und gängige "
                            "Varianten, wie man ihn regelbasiert umsetzt. Höchstens 200 Wörter, mit Quellen-URLs."}},
                          {{"role", "user"}, {"content", query}}})},
            {"plugins", json::array({{{"id", "web"}, {"max_results", 5}}})}};
  std::atomic<bool> own_stop{false};  // the research runs to its end even when the chat stops
  // The empty callback drops the streamed pieces; the answer is read from the finished completion.
  Result<Completion> r = stream_chat_completion(settings, body, [](std::string_view) {}, own_stop);
  if (!r.ok()) return failure(r.error());
  return text_out(std::move(r->content));
}

ToolOutput glossary_get(ToolHost& host, const json& args) {
  std::string filter = unicode_lower(arg_string(args, "term"));
  std::string out;
  for (const GlossaryEntry& e : host.glossary_entries()) {
    // Whole terms are compared, ignoring case: `fvg` finds `FVG` but not `FVG bull`. An empty
    // filter keeps all entries.
    if (!filter.empty() && unicode_lower(e.term) != filter) continue;
    out += fmt::format("{}: {} [{}] ({})\n", e.term, e.definition, e.call, e.source);
  }
  return text_out(out.empty() ? "Kein Eintrag." : out);
}

ToolOutput glossary_set(ToolHost& host, const json& args) {
  // call and source may stay empty; only term and definition are demanded before the host saves
  // the entry.
  GlossaryEntry e{arg_string(args, "term"), arg_string(args, "definition"), arg_string(args, "call"),
                  arg_string(args, "source")};
  if (e.term.empty() || e.definition.empty()) return failure("term und definition erforderlich");
  Status s = host.save_glossary_entry(std::move(e));
  if (!s.ok()) return failure(s.error());
  return text_out("Gespeichert.");
}

// The casts matter because std::tolower is undefined for negative values other than EOF, which a
// signed char yields for bytes above 127.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Uses the detector in two ways: directly through detector_labels for the counts and examples the
// model gets, and through a small generated strategy that makes the host show the shapes in the
// chart. Both must use the same kind, source and parameters, or text and chart would disagree.
ToolOutput detect_show(ToolHost& host, const json& args) {
  const json* cv = arg_member(args, "call");
  std::string call = cv && cv->is_string() ? cv->get<std::string>() : std::string();
  std::optional<IndicatorKind> kind;
  // Starts at FIRST_DETECTOR, so the names of kinds before it are refused as not being detectors.
  for (size_t k = FIRST_DETECTOR; k < KIND_COUNT; ++k)
    if (ascii_iequal(kind_name(static_cast<IndicatorKind>(k)), call)) kind = static_cast<IndicatorKind>(k);
  if (!kind) return failure(fmt::format("`{}` ist kein Detektor", call));
  // Parameters that are not given stay 0: [3, 5] becomes 3, 5, 0, 0. Entries past the fourth are
  // ignored, and a `params` that is not an array counts as none.
  double p[4] = {0, 0, 0, 0};
  if (const json* pv = arg_member(args, "params"); pv && pv->is_array() && !pv->empty()) {
    for (size_t k = 0; k < 4 && k < pv->size(); ++k) {
      if (!(*pv)[k].is_number()) return failure("params: Zahlen");
      p[k] = (*pv)[k].get<double>();
    }
  }
  Result<ContextBars> ctx = host.context_bars();
  if (!ctx.ok()) return failure(ctx.error());
  const Bars& b = *ctx->bars;
  const std::vector<DayId>& day = *ctx->day;
  IndicatorReq req;
  req.kind = *kind;
  req.src = SRC_CLOSE;
  std::copy(p, p + 4, req.p);
  req.tf = 0;
  // The view holds only pointers into the bars and day ids, so ctx must stay alive until
  // detector_labels has returned.
  BarView view{b.t.data(), b.o.data(), b.h.data(), b.l.data(), b.c.data(), b.v.data(), day.data(), b.size()};
  Result<std::vector<Shape>> shapes = detector_labels(req, view);
  if (!shapes.ok()) return failure(shapes.error());
  // Span of the day ids with both ends included: first 100 and last 104 give 5, whether or not the
  // days between have bars. The minimum of 1 keeps the division below from having a zero divisor.
  // Whenever there are bars, the day list must not be empty either.
  int64_t days = b.empty() ? 1 : std::max<int64_t>(1, int64_t(day.back()) - int64_t(day.front()) + 1);
  std::string text = fmt::format("{} Formationen auf {} Bars ({:.2f} je Handelstag). Letzte Beispiele:\n", shapes->size(),
                                 b.size(), static_cast<double>(shapes->size()) / static_cast<double>(days));
  // Keeps the last five: 12 shapes start at index 7, 3 shapes at index 0.
  size_t first = shapes->size() > 5 ? shapes->size() - 5 : 0;
  for (size_t i = first; i < shapes->size(); ++i) {
    const Shape& s = (*shapes)[i];
    // s.from is a bar index; one beyond the data falls back to time 0 instead of reading out of
    // bounds.
    int64_t t = s.from < b.size() ? b.t[s.from] : 0;
    text += fmt::format("- {} {} {:.5f}…{:.5f}\n", utc_minute_text(t), s.text, s.bottom, s.top);
  }
  // Rust source of a strategy that requests the detector and places no orders, as its on_bar is
  // empty. Doubled braces are fmt's escape for literal ones, and `Close` has to match SRC_CLOSE
  // above. call can go into the text because it matched a kind name, so it is that name in the
  // model's casing.
  std::string src = fmt::format(
      "/// Vorschau {}\npub struct Vorschau;\nimpl Strategy for Vorschau {{\n    fn init(c: &mut Ctx) -> Self {{\n"
      "        c.request({}, {}, Close, [{}, {}, {}, {}]);\n        Vorschau\n    }}\n"
      "    fn on_bar(&mut self, _b: &Bar, _o: &mut Orders) {{}}\n}}\nexport!(Vorschau);\n",
      call, kind_request_id(*kind), kind_outputs(*kind), float_literal(p[0]), float_literal(p[1]), float_literal(p[2]),
      float_literal(p[3]));
  // A CurrentStrategy of its own, so the one the chat is working on is not overwritten here. If
  // the preview fails, the text already built is dropped and the model gets only the error.
  CurrentStrategy preview = current_strategy_new("vorschau.rs", src, {});
  Status shown = host.run_preview(preview);
  if (!shown.ok()) return failure(shown.error());
  return text_out(text + "Im Chart des Nutzers eingezeichnet.");
}

// Share of k in n with one decimal: 1 of 3 gives `33.3 %`. With no cases there is no rate, so a
// dash takes the place of a division by zero.
std::string rate_text(uint64_t k, uint64_t n) {
  if (n == 0) return "–";
  return fmt::format("{:.1f} %", 100.0 * static_cast<double>(k) / static_cast<double>(n));
}

// The same arguments go to frequency_report for the calculation and to the host for the card, so
// both describe the same question. A failed report reaches neither the card nor the text below.
ToolOutput freq_report(ToolHost& host, const json& args) {
  Result<ContextBars> ctx = host.context_bars();
  if (!ctx.ok()) return failure(ctx.error());
  Result<FreqReport> rep = frequency_report(*ctx->bars, *ctx->day, args);
  if (!rep.ok()) return failure(rep.error());
  host.show_freq_report(args, *rep);
  const json* unit = arg_member(args, "unit");
  // Anything but the exact string "bar" is worded as days, in line with the default in the
  // parameter description.
  const char* word = unit && unit->is_string() && *unit == "bar" ? "Bars" : "Tage";
  const json* title_v = arg_member(args, "title");
  std::string title = title_v && title_v->is_string() ? title_v->get<std::string>() : "Häufigkeit";
  const FreqReport& r = *rep;
  // r.lo and r.hi are fractions, hence the factor 100: 0.42 prints as 42.0. In halves the first
  // index picks the half, the second the hits (0) or the cases (1). The base rate stands beside
  // the result so that the two can be compared.
  std::string out = fmt::format(
      "„{}“: {} von {} Fällen ({}, 95-%-Bereich {:.1f}–{:.1f} %). Basisrate über alle {}: {} von {}. Erste Hälfte {} "
      "(n={}), zweite Hälfte {} (n={}).\nJe Jahr:",
      title, r.k, r.n, rate_text(r.k, r.n), 100 * r.lo, 100 * r.hi, word, rate_text(r.baseK, r.baseN), r.baseN,
      rate_text(r.halves[0][0], r.halves[0][1]), r.halves[0][1], rate_text(r.halves[1][0], r.halves[1][1]),
      r.halves[1][1]);
  for (const FreqYear& y : r.years) out += fmt::format(" {} {} (n={});", y.year, rate_text(y.k, y.n), y.n);
  out += fmt::format("\nZeitraum {} bis {}, {} {}.", utc_minute_text(r.first), utc_minute_text(r.last), r.units, word);
  // The threshold applies to the cases counted in r.n, not to the number of bars or days examined
  // in r.units.
  if (r.n < 30) out += " Wenige Fälle: Der Bereich ist breit, die Rate kaum belastbar.";
  out += " Historische Häufigkeit, keine Prognose; die Report-Karte ist im Chat sichtbar.";
  return text_out(std::move(out));
}

// out serves both outcomes: it holds the concept text or the error message, and the return value
// of concept_get_text tells which.
ToolOutput concept_get(const json& args) {
  std::string out;
  if (!concept_get_text(args, &out)) return failure(out);
  return text_out(std::move(out));
}

}  // namespace

// Keep the lists of required names in step with the bodies: ask_user, web_search and glossary_set
// refuse a call that lacks them.
std::span<const ToolDef> research_tools() {
  static const ToolDef tools[] = {
      {"ask_user",
       "Rückfrage an den Nutzer; beendet deinen Zug, die Antwort kommt als Ergebnis dieses Aufrufs. Alle offenen Begriffe in einem Aufruf.",
       +[] { return json{{"questions", list(object(json{{"term", string_param("Geklärter Begriff, z. B. \"FVG\"")}, {"question", string_param("Frage an den Nutzer")}, {"options", list(object(json{{"label", string_param("kurz")}, {"detail", string_param("konkrete Parameter/Regel")}}, {"label"}), nullptr)}, {"recommended", scalar("integer", "Index der empfohlenen Option (meist 0)")}}, {"term", "question", "options"}), nullptr)}}; },
       {"questions"},
       +[](const ToolUse& c) { return ask_user(c.args); }},
      {"concept_list",
       "Bekannte mehrdeutige Handelsbegriffe (ICT, SMC, Elliott, klassisch); optional gefiltert.",
       +[] { return json{{"query", string_param("Suchtext, leer = alle")}}; },
       {},
       +[](const ToolUse& c) { return text_out(concept_list_text(c.args)); }},
      {"concept_get",
       "Konzept mit Beschreibung und Varianten als SDK-Aufrufe (erste = Empfehlung).",
       +[] { return json{{"id", string_param("Konzept-Id aus concept_list")}}; },
       {"id"},
       +[](const ToolUse& c) { return concept_get(c.args); }},
      {"detect_show",
       "Rechnet einen Detektor auf dem aktuellen Datensatz, zeigt die Formationen im Chart und liefert Trefferzahlen und Beispiel-Zeitpunkte. Enums als Zahl: Zz Pct=0/Atr=1, Fill Wick=0/Close=1/Ce=2, Break Close=0/Wick=1; killzone als session(from, to).",
       +[] { return json{{"call", string_param("SDK-Methode: swing_high, swing_low, zigzag, fvg_bull, fvg_bear, structure, order_block_bull, order_block_bear, liquidity_high, liquidity_low, dealing_range, prev_day, prev_week, session, sr_zone, trendline_up, trendline_down, pattern, elliott, wyckoff")}, {"params", list(scalar("number", nullptr), "Parameter in SDK-Reihenfolge")}}; },
       {"call"},
       +[](const ToolUse& c) { return detect_show(c.host, c.args); }},
      {"freq_report",
       "Historische Häufigkeit auf dem aktuellen Datensatz: Wie oft folgte auf eine Bedingung ein Ereignis? Liefert Rate mit 95-%-Bereich, Basisrate, Rate je Jahr und je Hälfte und zeigt dem Nutzer eine Report-Karte. Keine Prognose.",
       +[] { return json{{"title", string_param("kurzer Titel, z. B. 3 rote Tage → grüner Tag")}, {"unit", string_param("day = Handelstage (Default), bar = Bars des Charts")}, {"when", list(object(json{{"type", string_param("candle | streak | gap | break_prev | weekday | month | hour | trend")}, {"dir", string_param("candle/streak: green|red · gap: up|down · break_prev: high|low · trend: above|below")}, {"n", scalar("number", "streak: Anzahl · gap: Mindest-% · trend: SMA-Länge · weekday: 0=So…6=Sa · month: 1–12 · hour: 0–23 UTC")}}, {"type"}), "0–4 Bedingungen auf dem abgeschlossenen Bar/Tag, alle müssen gelten")}, {"then", object(json{{"type", string_param("next = nächster Bar/Tag · ret = Schluss n Bars/Tage später")}, {"dir", string_param("next: green|red · ret: up|down")}, {"n", scalar("integer", "ret: Bars/Tage später (Default 1)")}}, {"type", "dir"})}}; },
       {"when", "then"},
       +[](const ToolUse& c) { return freq_report(c.host, c.args); }},
      {"glossary_get",
       "Vom Nutzer bestätigte Begriffsdefinitionen (alle oder einer).",
       +[] { return json{{"term", string_param("Begriff, leer = alle")}}; },
       {},
       +[](const ToolUse& c) { return glossary_get(c.host, c.args); }},
      {"glossary_set",
       "Bestätigte Definition speichern (nur nach Zustimmung des Nutzers).",
       +[] { return json{{"term", string_param("Begriff")}, {"definition", string_param("Definition in einem Satz")}, {"call", string_param("SDK-Aufruf, falls vorhanden")}, {"source", string_param("user, concept:<id> oder URL")}}; },
       {"term", "definition"},
       +[](const ToolUse& c) { return glossary_set(c.host, c.args); }},
      {"web_search",
       "Websuche zu einem unbekannten Begriff (höchstens 2 je Antwort). Liefert eine kurze Zusammenfassung mit Quellen.",
       +[] { return json{{"query", string_param("Suchanfrage")}}; },
       {"query"},
       +[](const ToolUse& c) { return web_search(c.settings, c.args); }},
  };
  return tools;
}

}  // namespace qb
