#include "ai/dispatch.h"
#include "ai/loops.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "ai/concepts.h"
#include "ai/optimize_tool.h"
#include "analysis/freq.h"
#include "common/text.h"
#include "common/utf8.h"
#include "engine/indicator.h"
#include "engine/shapes.h"
#include "runner/build_strategy.h"
#include "runner/run.h"

namespace qb {

namespace {

using nlohmann::json;

// Decodes the code point at s[i] (valid UTF-8 assumed; a stray byte counts as itself).
uint32_t code_point_at(std::string_view s, size_t i, size_t* len) {
  size_t n = utf8_sequence_length(s, i);
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (n <= 1) {
    *len = 1;
    return c;
  }
  uint32_t cp = c & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  *len = n;
  return cp;
}

bool unicode_space(uint32_t cp) { return is_unicode_white(static_cast<char32_t>(cp)); }

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    code_point_at(s, i, &len);
    i += len;
    ++n;
  }
  return n;
}

ToolOutput text_out(std::string t) { return ToolOutput{ToolOutput::Kind::Text, std::move(t), nullptr}; }

// Failures reach the model as "Fehler: …"; a message that already carries it stays as it is.
ToolOutput failure(std::string_view msg) {
  if (msg.substr(0, 8) == "Fehler: ") return text_out(std::string(msg));
  return text_out(fmt::format("Fehler: {}", msg));
}

ToolOutput from(Result<std::string> r) { return r.ok() ? text_out(std::move(r).value()) : failure(r.error()); }

const json* member(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

const char* input_kind_name(InputKind k) {
  switch (k) {
    case InputKind::Int: return "int";
    case InputKind::Bool: return "bool";
    default: return "float";
  }
}

bool valid_strategy_file_name(std::string_view n) {
  if (n.size() < 4 || n.substr(n.size() - 3) != ".rs") return false;
  for (char c : n.substr(0, n.size() - 3)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// --- the tools ---------------------------------------------------------------------------------

ToolOutput strategy_write(const WasmRuntime& runtime, ToolHost& host, CurrentStrategy& cur, const json& args) {
  std::string name = arg_string(args, "name");
  const json* src_v = member(args, "src");
  std::string src = src_v && src_v->is_string() ? src_v->get<std::string>() : std::string();
  if (!valid_strategy_file_name(name))
    return failure(fmt::format("Dateiname `{}`: nur Buchstaben, Ziffern, _ und -, Endung .rs", name));
  std::string bare = strip_unicode_space(src);
  if (!cur.last_failed_src.empty() && cur.last_failed_src == bare)
    return failure("Code unverändert gegenüber dem letzten fehlerhaften Versuch. Erst die Fehler beheben.");
  Result<CompiledStrategy> built = build_strategy(runtime, src, name);
  if (!built.ok()) {
    cur.last_failed_src = std::move(bare);
    return failure(fmt::format("Compile-Fehler:\n{}", condense_compile_errors(built.error())));
  }
  std::vector<NamedValue> inputs;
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
  host.adopt_strategy(cur);
  return text_out(fmt::format("Kompiliert. Inputs:\n{}Nächster Schritt: backtest_run.", inputs_text(built->inputs, cur.inputs)));
}

ToolOutput strategy_inspect(const WasmRuntime& runtime, CurrentStrategy& cur) {
  if (cur.src.empty()) return failure("noch keine Strategie");
  Result<CompiledStrategy> built = build_strategy(runtime, cur.src, cur.name);
  if (!built.ok()) return failure(built.error());
  Result<StrategyInfo> info = inspect_strategy(*built, cur.inputs);
  if (!info.ok()) return failure(info.error());
  std::string out = fmt::format("{} – Indikator-/Detektor-Anfragen in init:\n", cur.name);
  for (const IndicatorReq& r : info->requests) {
    int last = -1;
    for (int k = 0; k < 4; ++k)
      if (r.p[k] != 0 || std::isnan(r.p[k])) last = k;
    std::string params;
    for (int k = 0; k <= last; ++k) {
      if (k) params += ", ";
      params += plain_decimal(r.p[k]);
    }
    std::string src_part = is_detector(r.kind) ? std::string() : " auf " + price_source_name(r.src, r.src_slot);
    std::string tf_part = r.tf >= 1 ? fmt::format(" @{} min", r.tf / 60'000'000) : std::string();
    out += fmt::format("- {}({}){}{}\n", kind_name(r.kind), params, src_part, tf_part);
  }
  out += "Inputs:\n";
  out += inputs_text(built->inputs, cur.inputs);
  out += "Regeln (Einstieg, Ausstieg, Stops) stehen in on_bar; beschreibe sie aus dem Code.";
  return text_out(std::move(out));
}

ToolOutput backtest_run(ToolHost& host, CurrentStrategy& cur, const json& args) {
  if (cur.src.empty()) return failure("noch keine Strategie; erst strategy_write");
  if (const json* in = member(args, "inputs"); in && in->is_object()) {
    for (auto it = in->begin(); it != in->end(); ++it) {  // keys in ascending byte order
      auto slot = std::find_if(cur.inputs.begin(), cur.inputs.end(), [&](const NamedValue& v) { return v.first == it.key(); });
      if (slot == cur.inputs.end() || !it.value().is_number())
        return text_out(fmt::format("Fehler: Input `{}` unbekannt oder kein Zahlwert", it.key()));
      slot->second = it.value().get<double>();
    }
  }
  return from(host.run_backtest(cur));
}

ToolOutput ask_user(const json& args) {
  const json* q = member(args, "questions");
  if (!q || !q->is_array() || q->empty()) return failure("questions: mindestens eine Frage mit term, question und options");
  for (size_t i = 0; i < q->size(); ++i) {
    const json& el = (*q)[i];
    for (const char* key : {"term", "question"}) {
      const json* v = member(el, key);
      if (!v || !v->is_string() || char_count(trim_unicode(v->get_ref<const std::string&>())) < 2)
        return failure(fmt::format(
            "questions[{}].{} fehlt oder ist ein Platzhalter: den geklärten Begriff bzw. die ganze Frage an den Nutzer "
            "angeben",
            i, key));
    }
    const json* o = member(el, "options");
    if (!o || !o->is_array() || o->empty()) return failure(fmt::format("questions[{}].options: mindestens eine Option", i));
  }
  return ToolOutput{ToolOutput::Kind::Questions, {}, *q};
}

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
  Result<Completion> r = stream_chat_completion(settings, body, [](std::string_view) {}, own_stop);
  if (!r.ok()) return failure(r.error());
  return text_out(std::move(r->content));
}

ToolOutput glossary_get(ToolHost& host, const json& args) {
  std::string filter = unicode_lower(arg_string(args, "term"));
  std::string out;
  for (const GlossaryEntry& e : host.glossary_entries()) {
    if (!filter.empty() && unicode_lower(e.term) != filter) continue;
    out += fmt::format("{}: {} [{}] ({})\n", e.term, e.definition, e.call, e.source);
  }
  return text_out(out.empty() ? "Kein Eintrag." : out);
}

ToolOutput glossary_set(ToolHost& host, const json& args) {
  GlossaryEntry e{arg_string(args, "term"), arg_string(args, "definition"), arg_string(args, "call"),
                  arg_string(args, "source")};
  if (e.term.empty() || e.definition.empty()) return failure("term und definition erforderlich");
  Status s = host.save_glossary_entry(std::move(e));
  if (!s.ok()) return failure(s.error());
  return text_out("Gespeichert.");
}

// --- chart tools ---------------------------------------------------------------------------------

struct FibLevel {
  double ratio;
  const char* label;
};
constexpr FibLevel FIB_LEVELS[] = {{0, "0"},       {0.236, "23,6"}, {0.382, "38,2"}, {0.5, "50"},
                                   {0.618, "61,8"}, {0.786, "78,6"}, {1, "100"}};
constexpr size_t MAX_DRAW_SHAPES = 60;
constexpr size_t MAX_DATA_BARS = 500;
constexpr size_t DEFAULT_DATA_BARS = 100;

Result<int64_t> read_time(const json& el, const char* key, bool* present) {
  const json* v = member(el, key);
  *present = false;
  if (!v || !v->is_string()) return int64_t{0};
  std::string_view t = trim_unicode(v->get_ref<const std::string&>());
  if (t.empty()) return int64_t{0};
  *present = true;
  return parse_time_arg(t);
}

Result<double> read_price(const json& el, const char* key) {
  const json* v = member(el, key);
  if (!v || !v->is_number() || !std::isfinite(v->get<double>())) return err(fmt::format("{}: Zahl fehlt", key));
  return v->get<double>();
}

ToolOutput draw(ToolHost& host, const json& args) {
  Result<ContextBars> ctx = host.context_bars();
  if (!ctx.ok()) return failure(ctx.error());
  const json* shapes = member(args, "shapes");
  if (!shapes || !shapes->is_array()) return failure("shapes: Liste von Formen");
  if (shapes->empty() || shapes->size() > MAX_DRAW_SHAPES)
    return failure(fmt::format("shapes: 1–{} Formen je Aufruf", MAX_DRAW_SHAPES));
  const Bars& bars = *ctx->bars;
  if (bars.empty()) return failure("Keine Bars");
  std::vector<AiShape> made;
  for (size_t i = 0; i < shapes->size(); ++i) {
    const json& el = (*shapes)[i];
    auto bad = [&](std::string_view m) { return failure(fmt::format("shapes[{}]: {}", i, m)); };
    std::string text = arg_string(el, "text");
    bool has_from, has_to;
    Result<int64_t> from_t = read_time(el, "from", &has_from);
    if (!from_t.ok()) return bad(from_t.error());
    if (!has_from) return bad("from fehlt");
    Result<int64_t> to_t = read_time(el, "to", &has_to);
    if (!to_t.ok()) return bad(to_t.error());
    int64_t to = has_to ? *to_t : bars.t.back();
    Result<double> price = read_price(el, "price");
    if (!price.ok()) return bad(price.error());
    const json* tv = member(el, "type");
    std::string type = tv && tv->is_string() ? tv->get<std::string>() : std::string();
    double price2 = *price;
    if (type == "zone" || type == "line" || type == "fib") {
      Result<double> p2 = read_price(el, "price2");
      if (!p2.ok()) return bad(p2.error());
      price2 = *p2;
    }
    const int64_t start = std::min(*from_t, to), end = std::max(*from_t, to);
    if (type == "level") {
      std::string label = text.empty() ? format_price(*price) : fmt::format("{} ({})", text, format_price(*price));
      made.push_back({label, start, end, *price, *price, 1, 0});
    } else if (type == "zone") {
      made.push_back({text, start, end, std::max(*price, price2), std::min(*price, price2), 0, 0});
    } else if (type == "line") {
      bool forward = *from_t <= to;
      made.push_back({text, start, end, forward ? *price : price2, forward ? price2 : *price, 1, 0});
    } else if (type == "fib") {
      for (const FibLevel& f : FIB_LEVELS) {
        double level = price2 - f.ratio * (price2 - *price);
        made.push_back({fmt::format("{}{} % ({})", text.empty() ? "" : text + " ", f.label, format_price(level)), start,
                        end, level, level, 1, 0});
      }
    } else if (type == "note") {
      made.push_back({text, start, start, *price, *price, 2, 0});
    } else if (type == "marker") {
      const json* sv = member(el, "side");
      bool down = sv && sv->is_string() && *sv == "down";
      made.push_back({text, start, start, *price, *price, static_cast<uint8_t>(down ? 2 : 3),
                      static_cast<int8_t>(down ? -1 : 1)});
    } else {
      return bad(fmt::format("type `{}` unbekannt (level, zone, line, fib, note, marker)", type));
    }
  }
  std::string group = arg_string(args, "group");
  if (group.empty()) group = "ki";
  std::string texts;
  for (const AiShape& s : made)
    if (!s.text.empty()) texts += (texts.empty() ? "" : " · ") + s.text;
  const size_t count = made.size();
  Result<uint64_t> total = host.draw_shapes(group, std::move(made));
  if (!total.ok()) return failure(total.error());
  return text_out(fmt::format("{} Formen in Gruppe `{}` gezeichnet ({} KI-Zeichnungen im Chart). {}", count, group,
                              *total, texts));
}

ToolOutput draw_clear(ToolHost& host, const json& args) {
  Result<uint64_t> n = host.clear_drawings(arg_string(args, "group"));
  if (!n.ok()) return failure(n.error());
  return text_out(fmt::format("{} KI-Zeichnungen gelöscht.", *n));
}

ToolOutput data_bars(ToolHost& host, const json& args) {
  Result<ContextBars> ctx = host.context_bars();
  if (!ctx.ok()) return failure(ctx.error());
  const Bars& b = *ctx->bars;
  bool has_from, has_to;
  Result<int64_t> from_t = read_time(args, "from", &has_from);
  if (!from_t.ok()) return failure(from_t.error());
  Result<int64_t> to_t = read_time(args, "to", &has_to);
  if (!to_t.ok()) return failure(to_t.error());
  size_t end = has_to ? static_cast<size_t>(std::upper_bound(b.t.begin(), b.t.end(), *to_t) - b.t.begin()) : b.size();
  size_t start;
  const json* last = member(args, "last");
  bool last_ok = false;
  uint64_t count = 0;
  if (last && last->is_number_unsigned()) {
    last_ok = true;
    count = last->get<uint64_t>();
  } else if (last && last->is_number_integer() && last->get<int64_t>() >= 0) {
    last_ok = true;
    count = static_cast<uint64_t>(last->get<int64_t>());
  } else if (last && last->is_number_float()) {
    double d = last->get<double>();
    if (d >= 0 && std::floor(d) == d && d < 1e18) {
      last_ok = true;
      count = static_cast<uint64_t>(d);
    }
  }
  if (last_ok) {
    count = std::clamp<uint64_t>(count, 1, MAX_DATA_BARS);
    start = end > count ? end - count : 0;
  } else if (has_from) {
    start = static_cast<size_t>(std::lower_bound(b.t.begin(), b.t.end(), *from_t) - b.t.begin());
  } else {
    start = end > DEFAULT_DATA_BARS ? end - DEFAULT_DATA_BARS : 0;
  }
  if (start >= end) return text_out("Keine Bars im Zeitraum.");
  if (end - start > MAX_DATA_BARS)
    return failure(fmt::format("{} Bars: höchstens 500 je Aufruf; Zeitraum enger wählen oder `last`", end - start));
  std::string out = "Zeit (UTC),Open,High,Low,Close,Volume\n";
  for (size_t i = start; i < end; ++i)
    out += fmt::format("{},{},{},{},{},{}\n", utc_minute_text(b.t[i]), plain_decimal(b.o[i]), plain_decimal(b.h[i]),
                       plain_decimal(b.l[i]), plain_decimal(b.c[i]), plain_decimal(b.v[i]));
  return text_out(std::move(out));
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

ToolOutput detect_show(ToolHost& host, const json& args) {
  const json* cv = member(args, "call");
  std::string call = cv && cv->is_string() ? cv->get<std::string>() : std::string();
  std::optional<IndicatorKind> kind;
  for (size_t k = FIRST_DETECTOR; k < KIND_COUNT; ++k)
    if (ascii_iequal(kind_name(static_cast<IndicatorKind>(k)), call)) kind = static_cast<IndicatorKind>(k);
  if (!kind) return failure(fmt::format("`{}` ist kein Detektor", call));
  double p[4] = {0, 0, 0, 0};
  if (const json* pv = member(args, "params"); pv && pv->is_array() && !pv->empty()) {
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
  BarView view{b.t.data(), b.o.data(), b.h.data(), b.l.data(), b.c.data(), b.v.data(), day.data(), b.size()};
  Result<std::vector<Shape>> shapes = detector_labels(req, view);
  if (!shapes.ok()) return failure(shapes.error());
  int64_t days = b.empty() ? 1 : std::max<int64_t>(1, int64_t(day.back()) - int64_t(day.front()) + 1);
  std::string text = fmt::format("{} Formationen auf {} Bars ({:.2f} je Handelstag). Letzte Beispiele:\n", shapes->size(),
                                 b.size(), static_cast<double>(shapes->size()) / static_cast<double>(days));
  size_t first = shapes->size() > 5 ? shapes->size() - 5 : 0;
  for (size_t i = first; i < shapes->size(); ++i) {
    const Shape& s = (*shapes)[i];
    int64_t t = s.from < b.size() ? b.t[s.from] : 0;
    text += fmt::format("- {} {} {:.5f}…{:.5f}\n", utc_minute_text(t), s.text, s.bottom, s.top);
  }
  std::string src = fmt::format(
      "/// Vorschau {}\npub struct Vorschau;\nimpl Strategy for Vorschau {{\n    fn init(c: &mut Ctx) -> Self {{\n"
      "        c.request({}, {}, Close, [{}, {}, {}, {}]);\n        Vorschau\n    }}\n"
      "    fn on_bar(&mut self, _b: &Bar, _o: &mut Orders) {{}}\n}}\nexport!(Vorschau);\n",
      call, kind_request_id(*kind), kind_outputs(*kind), float_literal(p[0]), float_literal(p[1]), float_literal(p[2]),
      float_literal(p[3]));
  CurrentStrategy preview = current_strategy_new("vorschau.rs", src, {});
  Status shown = host.run_preview(preview);
  if (!shown.ok()) return failure(shown.error());
  return text_out(text + "Im Chart des Nutzers eingezeichnet.");
}

std::string rate_text(uint64_t k, uint64_t n) {
  if (n == 0) return "–";
  return fmt::format("{:.1f} %", 100.0 * static_cast<double>(k) / static_cast<double>(n));
}

ToolOutput freq_report(ToolHost& host, const json& args) {
  Result<ContextBars> ctx = host.context_bars();
  if (!ctx.ok()) return failure(ctx.error());
  Result<FreqReport> rep = frequency_report(*ctx->bars, *ctx->day, args);
  if (!rep.ok()) return failure(rep.error());
  host.show_freq_report(args, *rep);
  const json* unit = member(args, "unit");
  const char* word = unit && unit->is_string() && *unit == "bar" ? "Bars" : "Tage";
  const json* title_v = member(args, "title");
  std::string title = title_v && title_v->is_string() ? title_v->get<std::string>() : "Häufigkeit";
  const FreqReport& r = *rep;
  std::string out = fmt::format(
      "„{}“: {} von {} Fällen ({}, 95-%-Bereich {:.1f}–{:.1f} %). Basisrate über alle {}: {} von {}. Erste Hälfte {} "
      "(n={}), zweite Hälfte {} (n={}).\nJe Jahr:",
      title, r.k, r.n, rate_text(r.k, r.n), 100 * r.lo, 100 * r.hi, word, rate_text(r.baseK, r.baseN), r.baseN,
      rate_text(r.halves[0][0], r.halves[0][1]), r.halves[0][1], rate_text(r.halves[1][0], r.halves[1][1]),
      r.halves[1][1]);
  for (const FreqYear& y : r.years) out += fmt::format(" {} {} (n={});", y.year, rate_text(y.k, y.n), y.n);
  out += fmt::format("\nZeitraum {} bis {}, {} {}.", utc_minute_text(r.first), utc_minute_text(r.last), r.units, word);
  if (r.n < 30) out += " Wenige Fälle: Der Bereich ist breit, die Rate kaum belastbar.";
  out += " Historische Häufigkeit, keine Prognose; die Report-Karte ist im Chat sichtbar.";
  return text_out(std::move(out));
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

// --- helpers -----------------------------------------------------------------------------------

std::string strip_unicode_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    uint32_t cp = code_point_at(s, i, &len);
    if (!unicode_space(cp)) out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string arg_string(const json& args, const char* key) {
  const json* v = member(args, key);
  if (!v || !v->is_string()) return {};
  return std::string(trim_unicode(v->get_ref<const std::string&>()));
}

std::string float_literal(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  double a = std::fabs(x);
  if (x == 0 || (a >= 1e-4 && a < 1e16)) {
    std::string s = plain_decimal(x);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  size_t e = s.find('e');
  std::string mant = s.substr(0, e), exp = s.substr(e + 1);
  bool neg = exp[0] == '-';
  size_t d = exp.find_first_not_of("+-0");
  return mant + "e" + (neg ? "-" : "") + (d == std::string::npos ? "0" : exp.substr(d));
}

std::string utc_minute_text(int64_t micros) {
  int64_t days = micros >= 0 ? micros / 86'400'000'000 : -((-micros + 86'400'000'000 - 1) / 86'400'000'000);
  int64_t rest = micros - days * 86'400'000'000;
  CivilDate d = civil_from_days(days);
  int64_t minutes = rest / 60'000'000;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", d.year, d.month, d.day, minutes / 60, minutes % 60);
}

Result<int64_t> parse_time_arg(std::string_view text) {
  std::string_view t = trim_unicode(text);
  while (!t.empty() && t.back() == 'Z') t.remove_suffix(1);
  auto bad = [&] { return err(fmt::format("Zeit `{}`: erwartet YYYY-MM-DD HH:MM", t)); };
  size_t cut = std::min<size_t>(10, t.size());
  if (cut < t.size() && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) return bad();
  QB_TRY(day, parse_date(t.substr(0, cut)));
  std::string_view rest = t.substr(cut);
  while (!rest.empty() && (rest.front() == 'T' || rest.front() == ' ')) rest.remove_prefix(1);
  if (rest.empty()) return day;
  int64_t parts[3] = {0, 0, 0};
  int count = 0;
  size_t pos = 0;
  while (true) {
    size_t colon = rest.find(':', pos);
    std::string_view part = rest.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    if (count == 3) return bad();
    part = part.substr(0, part.find('.'));
    bool neg = false;
    if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
      neg = part.front() == '-';
      part.remove_prefix(1);
    }
    if (part.empty() || part.size() > 9) return bad();
    int64_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return bad();
      v = v * 10 + (c - '0');
    }
    if (neg && v != 0) return bad();
    parts[count++] = v;
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return bad();
  return day + parts[0] * 3'600'000'000 + parts[1] * 60'000'000 + parts[2] * 1'000'000;
}

std::string format_price(double x) {
  if (!std::isfinite(x)) return "–";
  int d = 4 - static_cast<int>(std::floor(std::log10(std::max(std::fabs(x), 1e-12))));
  d = std::clamp(d, 2, 8);
  std::string s = fmt::format("{:.{}f}", std::fabs(x), d);
  size_t point = s.find('.');
  std::string intpart = s.substr(0, point), frac = s.substr(point + 1);
  std::string grouped;
  for (size_t i = 0; i < intpart.size(); ++i) {
    if (i && (intpart.size() - i) % 3 == 0) grouped += '.';
    grouped += intpart[i];
  }
  return (x < 0 ? "-" : "") + grouped + "," + frac;
}

std::string inputs_text(const std::vector<InputInfo>& declared, const std::vector<NamedValue>& values) {
  if (declared.empty()) return "keine Inputs\n";
  std::string out;
  for (const InputInfo& in : declared) {
    double v = in.def;
    for (const auto& [n, x] : values)
      if (n == in.name) {
        v = x;
        break;
      }
    out += fmt::format("- {} ({}) = {} [{} … {}], Default {}\n", in.name, input_kind_name(in.kind), plain_decimal(v),
                       plain_decimal(in.min), plain_decimal(in.max), plain_decimal(in.def));
  }
  return out;
}

std::string price_source_name(uint16_t src, uint16_t slot) {
  static const char* names[] = {"Open", "High", "Low", "Close", "Volume", "Hl2", "Hlc3", "Ohlc4", "Hlcc4"};
  if (src < 9) return names[src];
  return fmt::format("Slot({})", slot);
}

json strip_plan_keys(json plan) {
  if (plan.is_object())
    for (const char* k : {"prop", "props", "start", "budget", "families", "useOpenScript"}) plan.erase(k);
  return plan;
}

std::string templates_list_text(const StrategyTemplate& t) {
  std::string_view first = t.source.substr(0, t.source.find('\n'));
  if (!first.empty() && first.back() == '\r' && first.size() < t.source.size()) first.remove_suffix(1);
  while (first.substr(0, 3) == "///") first.remove_prefix(3);
  return fmt::format("{}: {}\n", t.file, trim_unicode(first));
}

const StrategyTemplate* find_template(const json& args) {
  std::string name = arg_string(args, "name");
  for (const StrategyTemplate& t : strategy_templates())
    if (t.file == name) return &t;
  return nullptr;
}

std::string condense_compile_errors(std::string_view output) {
  std::vector<std::string_view> blocks;
  size_t pos = 0;
  while (true) {
    size_t at = output.find("\n\n", pos);
    if (at == std::string_view::npos) {
      blocks.push_back(output.substr(pos));
      break;
    }
    blocks.push_back(output.substr(pos, at - pos));
    pos = at + 2;
  }
  std::string digest;
  size_t errors = 0;
  for (std::string_view b : blocks) {
    size_t lead = 0;
    while (lead < b.size()) {
      size_t len;
      if (!unicode_space(code_point_at(b, lead, &len))) break;
      lead += len;
    }
    std::string_view s = b.substr(lead);
    if (s.substr(0, 5) != "error" || s.substr(0, 15) == "error: aborting") continue;
    if (++errors <= 3) {
      digest.append(b);
      digest += "\n\n";
    }
  }
  if (errors > 3) digest += fmt::format("… {} weitere Fehler", errors - 3);
  if (errors == 0) digest = std::string(output);
  if (digest.size() > 4096) {
    size_t cut = 4096;
    while (cut > 0 && (static_cast<unsigned char>(digest[cut]) & 0xC0) == 0x80) --cut;
    digest.resize(cut);
    digest += " …";
  }
  return digest;
}

static ToolOutput loop_plan(ToolHost& host, const json& args) {
  auto flag = args.is_object() ? args.find("useOpenScript") : args.end();
  const bool use_open = args.is_object() && flag != args.end() && flag->is_boolean() && flag->get<bool>();
  auto plan = plan_from_value_ai(strip_plan_keys(args));
  if (!plan.ok()) return failure(fmt::format("Plan: {}", plan.error()));
  if (auto checked = check_plan(*plan); !checked.ok()) return failure(checked.error());
  if (Status s = host.propose_loop_plan(*plan, use_open); !s.ok()) return failure(s.error());
  return text_out("Plan-Karte angezeigt. Der Nutzer prüft, ändert und startet den Loop selbst; fasse den Plan in "
                  "einem Satz zusammen.");
}

ToolOutput execute_tool(const AiSettings& settings, const WasmRuntime& runtime, ToolHost& host,
                        CurrentStrategy& strategy, const std::string& name, const json& args) {
  if (name == "strategy_write") return strategy_write(runtime, host, strategy, args);
  if (name == "strategy_inspect") return strategy_inspect(runtime, strategy);
  if (name == "backtest_run") return backtest_run(host, strategy, args);
  if (name == "ask_user") return ask_user(args);
  if (name == "web_search") return web_search(settings, args);
  if (name == "glossary_get") return glossary_get(host, args);
  if (name == "glossary_set") return glossary_set(host, args);
  if (name == "chart_state") return text_out(host.chart_state_text());
  if (name == "chart_set") return from(host.set_chart(args));
  if (name == "order_propose") return from(host.propose_order(args));
  if (name == "watch_propose") return from(host.propose_watch(args));
  if (name == "paper_account") return from(host.paper_account_state());
  if (name == "draw") return draw(host, args);
  if (name == "draw_clear") return draw_clear(host, args);
  if (name == "data_bars") return data_bars(host, args);
  if (name == "detect_show") return detect_show(host, args);
  if (name == "templates_list") return templates_list();
  if (name == "templates_get") return templates_get(args);
  if (name == "freq_report") return freq_report(host, args);
  if (name == "optimize_run") return from(optimize_run_tool(runtime, host, strategy, args));
  if (name == "concept_list") return text_out(concept_list_text(args));
  if (name == "concept_get") {
    std::string out;
    if (!concept_get_text(args, &out)) return failure(out);
    return text_out(std::move(out));
  }
  if (name == "loop_plan") return loop_plan(host, args);
  return failure(fmt::format("unbekanntes Werkzeug `{}`", name));
}

}  // namespace qb
