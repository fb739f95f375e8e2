/*
 * Lets the model read and change the user's chart: report its state, switch it, list bars as CSV
 * and draw or clear shapes. The table at the end pairs each tool's name, description and
 * parameters with a lambda that passes on the host and, where needed, the JSON arguments. draw and
 * data_bars first fetch the bars from the host, then read the arguments, and stop at the first
 * error with a failure text. No state is kept here between calls; drawings and chart settings
 * change through the host.
 */
#include "ai/tool/areas.h"
#include "ai/tool/kit.h"

#include <algorithm>
#include <cmath>
#include "common/decimal.h"
#include "common/text.h"

namespace qb {

namespace {

using namespace tool_kit;

// One line of a retracement: ratio is the way back from the swing's end as a fraction of the
// swing, label the same in percent with a decimal comma.
struct FibLevel {
  double ratio;
  const char* label;
};
// Runs from the swing's end (0) to its start (1). draw makes one shape per entry, so a single fib
// becomes seven shapes.
constexpr FibLevel FIB_LEVELS[] = {{0, "0"},       {0.236, "23,6"}, {0.382, "38,2"}, {0.5, "50"},
                                   {0.618, "61,8"}, {0.786, "78,6"}, {1, "100"}};
// Counts the entries of a call, not the shapes made from them: 60 fib entries pass and yield 420
// shapes.
constexpr size_t MAX_DRAW_SHAPES = 60;
constexpr size_t MAX_DATA_BARS = 500;
constexpr size_t DEFAULT_DATA_BARS = 100;


// Tells three cases apart: a missing, non-string or blank value gives 0 with *present false, a
// readable time gives its value with *present true, and unreadable text gives an error with
// *present true. Callers must check the error first, then *present, before taking 0 for a time.
Result<int64_t> read_time(const json& el, const char* key, bool* present) {
  const json* v = arg_member(el, key);
  *present = false;
  if (!v || !v->is_string()) return int64_t{0};
  std::string_view t = trim_unicode(v->get_ref<const std::string&>());
  if (t.empty()) return int64_t{0};
  *present = true;
  return parse_time_arg(t);
}

// Accepts finite JSON numbers, zero and negative ones included; a number sent as a string is
// refused.
Result<double> read_price(const json& el, const char* key) {
  const json* v = arg_member(el, key);
  if (!v || !v->is_number() || !std::isfinite(v->get<double>())) return err(fmt::format("{}: Zahl fehlt", key));
  return v->get<double>();
}

// Converts the shapes in order and hands them to the host only after the last one passed, so one
// bad entry means nothing of the call is drawn.
ToolOutput draw(ToolHost& host, const json& args) {
  Result<ContextBars> ctx = host.context_bars();
  if (!ctx.ok()) return failure(ctx.error());
  const json* shapes = arg_member(args, "shapes");
  if (!shapes || !shapes->is_array()) return failure("shapes: Liste von Formen");
  if (shapes->empty() || shapes->size() > MAX_DRAW_SHAPES)
    return failure(fmt::format("shapes: 1–{} Formen je Aufruf", MAX_DRAW_SHAPES));
  const Bars& bars = *ctx->bars;
  // bars.t.back() below needs at least one bar.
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
    const json* tv = arg_member(el, "type");
    std::string type = tv && tv->is_string() ? tv->get<std::string>() : std::string();
    // Stays equal to price for level, note and marker, which ignore price2; the other types must
    // supply it.
    double price2 = *price;
    if (type == "zone" || type == "line" || type == "fib") {
      Result<double> p2 = read_price(el, "price2");
      if (!p2.ok()) return bad(p2.error());
      price2 = *p2;
    }
    // The times may come in either order: from 200 and to 100 give start 100 and end 200.
    const int64_t start = std::min(*from_t, to), end = std::max(*from_t, to);
    if (type == "level") {
      std::string label = text.empty() ? format_price(*price) : fmt::format("{} ({})", text, format_price(*price));
      made.push_back({label, start, end, *price, *price, 1, 0});
    } else if (type == "zone") {
      made.push_back({text, start, end, std::max(*price, price2), std::min(*price, price2), 0, 0});
    } else if (type == "line") {
      // When the times were swapped, the prices must swap too, or the line would slope the wrong
      // way. From 200 at price 10 to 100 at price 20 becomes start 100 at 20 and end 200 at 10.
      bool forward = *from_t <= to;
      made.push_back({text, start, end, forward ? *price : price2, forward ? price2 : *price, 1, 0});
    } else if (type == "fib") {
      for (const FibLevel& f : FIB_LEVELS) {
        // Measures back from the swing's end: price 100 and price2 200 give 200 at ratio 0, 176.4
        // at 0.236, 150 at 0.5 and 100 at 1. For a falling swing the difference is negative and
        // the same formula holds.
        double level = price2 - f.ratio * (price2 - *price);
        made.push_back({fmt::format("{}{} % ({})", text.empty() ? "" : text + " ", f.label, format_price(level)), start,
                        end, level, level, 1, 0});
      }
    } else if (type == "note") {
      made.push_back({text, start, start, *price, *price, 2, 0});
    } else if (type == "marker") {
      const json* sv = arg_member(el, "side");
      // Anything but the exact string "down", a missing side included, counts as up.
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
  // Count and texts are taken before the move, after which made must not be read.
  const size_t count = made.size();
  Result<uint64_t> total = host.draw_shapes(group, std::move(made));
  if (!total.ok()) return failure(total.error());
  return text_out(fmt::format("{} Formen in Gruppe `{}` gezeichnet ({} KI-Zeichnungen im Chart). {}", count, group,
                              *total, texts));
}

// The group goes to the host as read, without draw's fallback to `ki`, because an empty name
// stands for all groups here.
ToolOutput draw_clear(ToolHost& host, const json& args) {
  Result<uint64_t> n = host.clear_drawings(arg_string(args, "group"));
  if (!n.ok()) return failure(n.error());
  return text_out(fmt::format("{} KI-Zeichnungen gelöscht.", *n));
}

// Picks a half-open index range [start, end) and prints it as CSV. `to` sets the end; the start
// comes from a usable `last`, else from `from`, else from the default of 100 bars. The binary
// searches need ascending times in b.t.
ToolOutput data_bars(ToolHost& host, const json& args) {
  Result<ContextBars> ctx = host.context_bars();
  if (!ctx.ok()) return failure(ctx.error());
  const Bars& b = *ctx->bars;
  bool has_from, has_to;
  Result<int64_t> from_t = read_time(args, "from", &has_from);
  if (!from_t.ok()) return failure(from_t.error());
  Result<int64_t> to_t = read_time(args, "to", &has_to);
  if (!to_t.ok()) return failure(to_t.error());
  // upper_bound keeps a bar stamped exactly `to`: with times 10, 20, 30 and to 20, end is 2. The
  // lower_bound below does the same for `from`.
  size_t end = has_to ? static_cast<size_t>(std::upper_bound(b.t.begin(), b.t.end(), *to_t) - b.t.begin()) : b.size();
  size_t start;
  const json* last = arg_member(args, "last");
  bool last_ok = false;
  uint64_t count = 0;
  // nlohmann's parser stores non-negative integers as unsigned, negative ones as signed and 20.0
  // as a float, so each is read by its own type. 20.0 is accepted as 20; -5, 2.5 or a string leave
  // last_ok false, and `last` is then ignored.
  if (last && last->is_number_unsigned()) {
    last_ok = true;
    count = last->get<uint64_t>();
  } else if (last && last->is_number_integer() && last->get<int64_t>() >= 0) {
    last_ok = true;
    count = static_cast<uint64_t>(last->get<int64_t>());
  } else if (last && last->is_number_float()) {
    double d = last->get<double>();
    // The upper bound keeps the cast to uint64_t in range; beyond the type's range it would be
    // undefined.
    if (d >= 0 && std::floor(d) == d && d < 1e18) {
      last_ok = true;
      count = static_cast<uint64_t>(d);
    }
  }
  if (last_ok) {
    // 0 becomes 1 and 900 becomes 500 instead of failing.
    count = std::clamp<uint64_t>(count, 1, MAX_DATA_BARS);
    // The comparison avoids unsigned wrap-around when there are fewer bars than asked for: end 30
    // with count 100 starts at 0.
    start = end > count ? end - count : 0;
  } else if (has_from) {
    start = static_cast<size_t>(std::lower_bound(b.t.begin(), b.t.end(), *from_t) - b.t.begin());
  } else {
    start = end > DEFAULT_DATA_BARS ? end - DEFAULT_DATA_BARS : 0;
  }
  // Covers an empty dataset, a range that falls between two bars, and `from` after `to`.
  if (start >= end) return text_out("Keine Bars im Zeitraum.");
  // Only an explicit `from` can get here, since the other two ways of setting the start stay
  // within the limit.
  if (end - start > MAX_DATA_BARS)
    return failure(fmt::format("{} Bars: höchstens 500 je Aufruf; Zeitraum enger wählen oder `last`", end - start));
  std::string out = "Zeit (UTC),Open,High,Low,Close,Volume\n";
  for (size_t i = start; i < end; ++i)
    out += fmt::format("{},{},{},{},{},{}\n", utc_minute_text(b.t[i]), plain_decimal(b.o[i]), plain_decimal(b.h[i]),
                       plain_decimal(b.l[i]), plain_decimal(b.c[i]), plain_decimal(b.v[i]));
  return text_out(std::move(out));
}

}  // namespace

// The table is built on the first call and lives until the program ends, so the span stays valid.
// The leading + turns a captureless lambda into a plain function pointer.
std::span<const ToolDef> chart_tools() {
  static const ToolDef tools[] = {
      {"chart_state",
       "Was der Nutzer im Chart sieht: Datensatz, Timeframe, Zeitraum, sichtbarer Ausschnitt, Replay-Zeitpunkt.",
       no_properties,
       {},
       +[](const ToolUse& c) { return text_out(c.host.chart_state_text()); }},
      {"chart_set",
       "Chart umstellen: Datensatz, Timeframe, Zeitraum und/oder sichtbarer Ausschnitt. Die App rechnet die offene Strategie neu, Indikatoren bleiben. Chart-Typen, Skalen und Layouts gibt es nicht.",
       +[] { return json{{"dataset", string_param("Datensatz wie im Kontext")}, {"tf", string_param("Timeframe, z. B. 4h; leer = Basis")}, {"from", string_param("YYYY-MM-DD, leer = Anfang")}, {"to", string_param("YYYY-MM-DD, leer = Ende")}, {"show", string_param("sichtbar bis zum Ende: 1T, 1W, 1M, 3M, 6M, 1J, 5J, YTD, Alles")}, {"view_from", string_param("sichtbar ab YYYY-MM-DD[ HH:MM]")}, {"view_to", string_param("sichtbar bis YYYY-MM-DD[ HH:MM]")}}; },
       {},
       +[](const ToolUse& c) { return from(c.host.set_chart(c.args)); }},
      {"data_bars",
       "OHLCV-Bars des aktuellen Datensatzes (UTC), höchstens 500: `last` = die letzten n Bars (bis `to`), sonst `from`–`to`; ohne Angabe die letzten 100.",
       +[] { return json{{"from", string_param("YYYY-MM-DD[ HH:MM]")}, {"to", string_param("YYYY-MM-DD[ HH:MM]")}, {"last", scalar("integer", "letzte n Bars, 1–500")}}; },
       {},
       +[](const ToolUse& c) { return data_bars(c.host, c.args); }},
      {"draw",
       "Markierungen in den Chart zeichnen (höchstens 60 je Aufruf, 150 je Datensatz); eine Gruppe ersetzt ihre frühere Zeichnung. Labels bekommen den Preis angehängt. Keine Signale: für Live-Updates oder Tests eine Strategie bauen.",
       +[] { return json{{"group", string_param("Name der Zeichnung, z. B. range_juni; gleiche Gruppe ersetzt")}, {"shapes", list(object(json{{"type", string_param("level (waagrecht) | zone (Rechteck) | line (Strecke) | fib (Retracement) | note (Text über dem Bar) | marker (Pfeil)")}, {"from", string_param("Zeit YYYY-MM-DD[ HH:MM] UTC")}, {"to", string_param("Endzeit; leer = letzter Bar")}, {"price", scalar("number", "Preis · line: Start · zone: eine Kante · fib: Start des Swings (100 %)")}, {"price2", scalar("number", "zone: andere Kante · line: Ende · fib: Ende des Swings (0 %)")}, {"text", string_param("Label, z. B. Range High")}, {"side", string_param("marker: up | down")}}, {"type", "from", "price"}), nullptr)}}; },
       {"shapes"},
       +[](const ToolUse& c) { return draw(c.host, c.args); }},
      {"draw_clear",
       "KI-Zeichnungen einer Gruppe oder alle löschen.",
       +[] { return json{{"group", string_param("Gruppe, leer = alle")}}; },
       {},
       +[](const ToolUse& c) { return draw_clear(c.host, c.args); }},
  };
  return tools;
}

}  // namespace qb
