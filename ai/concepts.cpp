/*
 * Holds a fixed table of trading concepts and answers text queries on it. A search yields one line
 * with id, name and description for each matching row; a fetch by exact id then gives the
 * description and the numbered variants. Both read the same static table, which is built on first
 * use and not changed afterwards, so rows are handed out as pointers or as a span without copying.
 * The search lowers the query through GLib but takes ids and aliases as written, which is why the
 * table keeps those in lower case.
 */
#include "ai/concepts.h"

#include <fmt/format.h>
#include <glib.h>

#include "ai/tool_args.h"

namespace qb {

namespace {

// Built on the first call, which C++ makes thread-safe for a local static, and kept until the
// program ends. The pointers from concept_lookup and the span from concepts() rely on this: a
// table that were rebuilt or grown at run time would leave them dangling.
const std::vector<Concept>& table() {
  // A row holds id, name, aliases, description and variants. Ids and aliases must be lower case,
  // umlauts included, because the query is lowered and they are not; an alias "FVG" could not be
  // found in "fvg long". Names may use capitals, as the search lowers them. An empty alias would
  // match whatever is asked. The first variant must be the recommended one, since concept_get_text
  // says so in its heading, and ids must be unique because it stops at the first equal one.
  static const std::vector<Concept> rows = {
    {"fvg",
     "Fair Value Gap (FVG, Imbalance)",
     {"fair value gap", "imbalance", "ifvg", "inversion fvg", "gap"},
     "Lücke zwischen Docht von Kerze 1 und Kerze 3. Retrace hinein: `b.low() <= top && state < 2.0` (bullisch). Invertierte FVG (IFVG): state == 3.",
     {{"Empfohlen: ab 0,25 ATR, gilt bis zum Docht an der fernen Kante", "c.fvg_bull(0.25, Fill::Wick)"},
      {"Jede Lücke (auch winzige)", "c.fvg_bull(0.0, Fill::Wick)"},
      {"Nur große Lücken ab 1 ATR", "c.fvg_bull(1.0, Fill::Wick)"},
      {"Gefüllt schon bei Berührung der Mitte (CE)", "c.fvg_bull(0.25, Fill::Ce)"}}},
    {"order_block",
     "Order Block (OB, Breaker)",
     {"ob", "orderblock", "breaker", "breaker block", "mitigation block"},
     "Letzte Gegenkerze vor einem Strukturbruch. state 0 aktiv, 1 mitigiert (berührt), 2 Breaker.",
     {{"Empfohlen: Swings 5/5, Bruch per Schlusskurs", "c.order_block_bull(5, 5, Break::Close)"},
      {"Kleinere Swings 3/3 (mehr Blöcke)", "c.order_block_bull(3, 3, Break::Close)"},
      {"Bruch schon per Docht", "c.order_block_bull(5, 5, Break::Wick)"}}},
    {"structure",
     "Marktstruktur (BOS, CHoCH, MSS)",
     {"bos", "break of structure", "choch", "change of character", "mss", "market structure shift", "strukturbruch", "hh hl", "higher high"},
     "Bruch des letzten Swing-Hochs/-Tiefs. Ereignis 1 = BOS (mit Trend), 2 = CHoCH/MSS (gegen Trend); Trend ±1. Neuer Bruch an diesem Bar: age == 0.",
     {{"Empfohlen: Swings 5/5, Bruch per Schlusskurs", "c.structure(5, 5, Break::Close)"},
      {"Interne Struktur: Swings 2/2", "c.structure(2, 2, Break::Close)"},
      {"Übergeordnete Struktur: Swings 10/10", "c.structure(10, 10, Break::Close)"},
      {"Bruch schon per Docht", "c.structure(5, 5, Break::Wick)"}}},
    {"swing",
     "Swing-Hoch/-Tief (Pivot, Fraktal)",
     {"pivot", "fraktal", "fractal", "swing high", "swing low", "hoch", "tief"},
     "Bar mit höherem Hoch (tieferem Tief) als `left` Bars davor und `right` danach; bestätigt erst `right` Bars später.",
     {{"Empfohlen: 5 Bars links und rechts", "c.swing_high(5, 5)"},
      {"Williams-Fraktal: 2/2", "c.swing_high(2, 2)"},
      {"Große Swings: 10/10", "c.swing_high(10, 10)"}}},
    {"liquidity",
     "Liquidität, Equal Highs/Lows, Sweep (Stop Hunt)",
     {"liquidity", "sweep", "liquidity grab", "stop hunt", "equal highs", "equal lows", "eqh", "eql", "bsl", "ssl", "buy side", "sell side", "turtle soup"},
     "Ungesweepte Swing-Hochs (BSL) bzw. -Tiefs (SSL). Sweep an diesem Bar: since_sweep == 0; Umkehr-Setup typisch: Sweep und Schluss zurück unter das gesweepte Level.",
     {{"Empfohlen: jedes Swing-Hoch 5/5", "c.liquidity_high(5, 5, 0.0)"},
      {"Nur Equal Highs (≤ 0,1 ATR auseinander)", "c.liquidity_high(5, 5, 0.1)"},
      {"Kleine Swings 3/3", "c.liquidity_high(3, 3, 0.0)"}}},
    {"premium_discount",
     "Premium/Discount, Dealing Range, OTE",
     {"premium", "discount", "dealing range", "ote", "optimal trade entry", "equilibrium", "fibonacci", "fib", "retracement"},
     "Lage des Schlusses in der Range zwischen letztem Swing-Hoch und -Tief (0 = Tief, 1 = Hoch). Discount < 0,5. OTE long 0,21…0,38 (= 62–79 % Retracement).",
     {{"Empfohlen: Range aus Swings 5/5, Long nur im Discount (< 0,5)", "c.dealing_range(5, 5)  // pos < 0.5"},
      {"Long nur in der OTE (0,21…0,38)", "c.dealing_range(5, 5)  // 0.21 <= pos && pos <= 0.38"},
      {"Range aus großen Swings 10/10", "c.dealing_range(10, 10)"}}},
    {"killzone",
     "Killzone / Session (Asia, London, New York)",
     {"killzone", "kill zone", "session", "london", "new york", "ny", "asia", "london open", "ny open", "silver bullet", "sitzung"},
     "Zeitfenster in New-York-Ortszeit (Sommerzeit berücksichtigt). Ausgabe aktiv 1/0, Open, Hoch, Tief der (letzten) Session.",
     {{"Empfohlen: ICT-Killzone London 02:00–05:00 NY", "c.killzone(Kz::London)"},
      {"NY AM 07:00–10:00 NY", "c.killzone(Kz::NyAm)"},
      {"Ganze London-Session 03:00–12:00 NY", "c.session(300, 1200)"},
      {"Silver Bullet 10:00–11:00 NY", "c.session(1000, 1100)"}}},
    {"prev_levels",
     "Vortages-/Vorwochen-Hoch/-Tief, Midnight Open",
     {"pdh", "pdl", "previous day", "vortag", "vortageshoch", "pwh", "pwl", "vorwoche", "midnight open", "daily open", "tagesopen"},
     "Levels des vorigen Handelstags/der Vorwoche. NY-Midnight-Open: `session(0, 2400)`.1.",
     {{"Empfohlen: Vortag nach Tageswechsel des Datensatzes", "c.prev_day()"},
      {"Vorwoche", "c.prev_week()"},
      {"NY-Midnight-Open", "c.session(0, 2400).1"}}},
    {"zigzag",
     "ZigZag, Schenkel",
     {"zigzag", "zig zag", "schenkel", "swing leg", "korrektur", "abc"},
     "ZigZag-Pivots ab einer Mindest-Gegenbewegung; Schenkel und Pivots (z. B. drittes höheres Tief). Elliott-Impulse: Konzept `elliott`.",
     {{"Empfohlen: Gegenbewegung ab 3 × ATR", "c.zigzag(3.0, Zz::Atr)"},
      {"Ab 1 % Gegenbewegung", "c.zigzag(1.0, Zz::Pct)"},
      {"Ab 5 % (nur große Wellen)", "c.zigzag(5.0, Zz::Pct)"}}},
    {"elliott",
     "Elliott-Wellen (Impuls)",
     {"elliott", "welle 3", "welle 5", "wave 3", "impuls", "impulswelle", "wellenzählung"},
     "Fünfteiliger Impuls auf ZigZag-Pivots mit den harten Regeln (Welle 2 nicht unter den Ursprung, Welle 3 nicht die kürzeste, Welle 4 ohne Überlappung mit Welle 1). Zählungen sind nicht eindeutig; der Detektor nimmt die längste gültige. Korrekturen (ABC, Dreiecke) zählt er nicht.",
     {{"Empfohlen: Welle 3 läuft, Pivots ab 3 × ATR", "c.elliott(3.0, Zz::Atr)  // dir > 0 && wave == 3"},
      {"Welle 5 läuft (Trend endet bald)", "c.elliott(3.0, Zz::Atr)  // wave == 5"},
      {"Impuls fertig, Gegenbewegung erwarten", "c.elliott(3.0, Zz::Atr)  // wave == 6"},
      {"Feinere Pivots ab 2 %", "c.elliott(2.0, Zz::Pct)"}}},
    {"support_resistance",
     "Support / Widerstand (S/R-Zonen)",
     {"support", "resistance", "widerstand", "unterstützung", "s/r", "sr zone", "zone", "level", "mehrfach getestet"},
     "Preiszonen, an denen mehrere Swing-Hochs oder -Tiefs liegen. Support = nächster Cluster unter dem Kurs, Widerstand darüber; ein gebrochener Support wird zum Widerstand.",
     {{"Empfohlen: Swings 5/5, Cluster ±0,3 ATR, ab 2 Berührungen", "c.sr_zone(5, 5, 0.3, 2)"},
      {"Starke Zonen ab 3 Berührungen", "c.sr_zone(5, 5, 0.3, 3)"},
      {"Enge Zonen ±0,1 ATR", "c.sr_zone(5, 5, 0.1, 2)"}}},
    {"trendline",
     "Trendlinie",
     {"trendlinie", "trendline", "trend line", "aufwärtstrendlinie", "trendlinienbruch", "trendline break"},
     "Linie durch die letzten zwei höheren Swing-Tiefs (aufwärts) bzw. tieferen Hochs; Bruch per Schluss jenseits. Linie am Bar und Steigung sind Ausgaben.",
     {{"Empfohlen: Swings 5/5, Bruch ab 0,2 ATR", "c.trendline_up(5, 5, 0.2)  // state == 1 → gebrochen"},
      {"Abwärts-Trendlinie, Ausbruch nach oben", "c.trendline_down(5, 5, 0.2)"},
      {"Jeder Schluss jenseits zählt als Bruch", "c.trendline_up(5, 5, 0.0)"}}},
    {"chart_pattern",
     "Formation (Keil, Dreieck, Kanal)",
     {"keil", "wedge", "dreieck", "triangle", "kanal", "channel", "flagge", "flag", "wimpel", "pennant", "formation", "chartmuster"},
     "Obere Linie durch die letzten zwei Swing-Hochs, untere durch die letzten zwei Tiefs; Typ aus den Steigungen. Flaggen/Wimpel ≈ kleiner Kanal/Dreieck nach starker Bewegung. Schulter-Kopf-Schulter und Doppeltop sind nicht eingebaut (per Swing-Vergleich in der Strategie).",
     {{"Empfohlen: jede Formation, Ausbruch in ihre Richtung", "c.pattern(5, 5, 0.5)  // breakout != 0"},
      {"Nur fallende Keile, Ausbruch nach oben", "c.pattern(5, 5, 0.5)  // type == 4 && breakout > 0"},
      {"Nur Dreiecke (5–7)", "c.pattern(5, 5, 0.5)  // type >= 5"}}},
    {"wyckoff",
     "Wyckoff (Akkumulation, Spring)",
     {"wyckoff", "akkumulation", "accumulation", "distribution", "spring", "upthrust", "utad", "markup", "markdown"},
     "Messbar vereinfacht: Range = n Bars mit kleiner Spanne; Spring = Tief darunter mit Schluss zurück in der Range, Upthrust gespiegelt; Schluss jenseits = Markup/Markdown. Volumen und die feinen Wyckoff-Phasen (SC, AR, ST, LPS) prüft der Detektor nicht.",
     {{"Empfohlen: Range aus 30 Bars ≤ 4 ATR, Long am Spring", "c.wyckoff(30, 4.0)  // phase == 2 && event > 0"},
      {"Long erst beim Markup (Ausbruch nach Range)", "c.wyckoff(30, 4.0)  // phase == 3 && event > 0"},
      {"Kurze Ranges 15 Bars ≤ 3 ATR", "c.wyckoff(15, 3.0)"}}},
    {"trend",
     "Trend / Trendfilter",
     {"trend", "aufwärtstrend", "abwärtstrend", "uptrend", "downtrend", "bullish", "bearish", "bias", "htf bias"},
     "Richtung des Marktes; mehrere übliche Definitionen.",
     {{"Empfohlen: Schluss über EMA 200", "c.ema(Close, 200)  // b.close() > ema"},
      {"Höherer Timeframe: Schluss über 4h-EMA 50", "c.htf(\"4h\", |c| c.ema(Close, 50))"},
      {"Marktstruktur: Trend aus BOS/CHoCH", "c.structure(5, 5, Break::Close).0  // trend > 0"},
      {"ADX > 25 und +DI > −DI", "c.adx(14), c.plus_di(14), c.minus_di(14)"}}},
    {"breakout",
     "Ausbruch (Breakout)",
     {"breakout", "ausbruch", "donchian", "range breakout", "opening range", "orb"},
     "Kurs verlässt eine Range; Definition der Range und des Auslösers (Schluss oder Docht) offen.",
     {{"Empfohlen: Schluss über dem 20-Bar-Hoch (Donchian)", "c.max(High, 20)  // b.close() > b.prev().get(hh)"},
      {"Über das Vortageshoch (Stop-Order)", "c.prev_day().0  // o.long().stop(pdh)"},
      {"Opening Range: Hoch der ersten Stunde nach 09:30 NY", "c.session(930, 1030)"}}},
    {"overbought",
     "Überkauft/Überverkauft",
     {"überkauft", "überverkauft", "overbought", "oversold", "rsi", "stochastic", "stoch"},
     "Oszillator jenseits einer Schwelle; Signal beim Erreichen oder beim Zurückkreuzen.",
     {{"Empfohlen: RSI 14 kreuzt 30 von unten (long)", "c.rsi(Close, 14)  // b.cross_above(rsi, 30.0)"},
      {"RSI 14 unter 30 (sofort)", "c.rsi(Close, 14)  // b.get(rsi) < 30.0"},
      {"Stochastik 14/3/3 unter 20", "c.stoch(14, 3, 3, MaType::Sma)"},
      {"Schluss unter dem unteren Bollinger-Band 20/2", "c.bbands(Close, 20, 2.0, 2.0, MaType::Sma)"}}},
    {"stop",
     "Stop-Loss / Kursziel",
     {"stop", "stop loss", "sl", "take profit", "tp", "ziel", "target", "crv", "rr", "risk reward"},
     "Platzierung von Stop und Ziel; `o.long().sl(p).tp(q)` oder später `o.stop_loss(p)`.",
     {{"Empfohlen: Stop 1,5 × ATR(14), Ziel 2 R", "c.atr(14)  // sl = close - 1.5*atr; tp = close + 3*atr"},
      {"Stop unter dem letzten Swing-Tief, Ziel 2 R", "c.swing_low(5, 5)"},
      {"Prozent: Stop 1 %, Ziel 2 %", "// sl = close * 0.99; tp = close * 1.02"},
      {"Kein fester Stop, Ausstieg per Gegensignal", "// o.flat()"}}},
  };
  return rows;
}

// Compares bytes, which is enough for valid UTF-8, where one character's bytes cannot match in the
// middle of another. The order of arguments matters, as the search uses both directions. An empty
// needle is found in whatever text is given.
bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

// The span looks straight into the static table, so it stays valid without being owned and shows
// the rows in the order in which they are written.
std::span<const Concept> concepts() { return table(); }

// Lowers whole characters, not bytes, so that "Überkauft" becomes "überkauft" and meets its alias;
// a bytewise tolower would leave the two-byte "Ü" as it is. The result can differ in length from
// the input, so offsets into one do not carry over to the other.
std::string unicode_lower(std::string_view s) {
  // The length is passed because a string_view need not end in a zero byte. The returned buffer
  // belongs to this function and has to go back through g_free, not free or delete.
  gchar* low = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
  // Copied before the buffer is released. On a null result the text is used unchanged, so the
  // search still works for input that is already lower case.
  std::string out = low ? low : std::string(s);
  // Accepts null, so the fallback case above needs no branch of its own.
  g_free(low);
  return out;
}

// Matches by substring in both directions, not by whole words, so a full sentence and a half-typed
// word can both find a row. That is how "stochastik 14" reaches the overbought row: it contains
// the alias "stoch", although "stochastic" is spelled differently.
std::vector<const Concept*> concept_lookup(std::string_view query) {
  // Lowered once before the loop; the names are lowered again for each query, which a table of
  // this size bears easily.
  const std::string q = unicode_lower(query);
  std::vector<const Concept*> out;
  for (const Concept& c : table()) {
    // An empty query selects each row, which turns the search into a full listing. The id must
    // occur within the query, while for the name it is the other way round: "asia, london" is
    // found inside the lowered killzone name.
    bool hit = q.empty() || contains(q, c.id) || contains(unicode_lower(c.name), q);
    // Starts only if id and name did not match, and ends at the first alias that does. "rsi unter
    // 30" contains the alias "rsi", and "widerst" is itself contained in "widerstand"; one
    // direction alone would miss one of the two.
    for (size_t i = 0; !hit && i < c.aliases.size(); ++i) hit = contains(q, c.aliases[i]) || contains(c.aliases[i], q);
    // Added once per row however many aliases fit, so the result has no duplicates. It follows
    // table order and is not ranked by how well a row matches.
    if (hit) out.push_back(&c);
  }
  return out;
}

std::string concept_list_text(const nlohmann::json& args) {
  // Stays empty when no row matches; unlike the fetch by id, the listing has no error text.
  // Variants are left out to keep it to one line per row, and the id at the start of a line is
  // what concept_get_text takes.
  std::string out;
  for (const Concept* c : concept_lookup(arg_string(args, "query")))
    out += fmt::format("{}: {} — {}\n", c->id, c->name, c->description);
  return out;
}

// Overwrites *out in both outcomes, so the pointer must not be null and earlier content is lost.
// The return value tells which kind of text it now holds: the concept on true, an error message on
// false.
bool concept_get_text(const nlohmann::json& args, std::string* out) {
  const std::string id = arg_string(args, "id");
  for (const Concept& c : table()) {
    // Exact comparison without lowering or aliases: "fvg" is found, "FVG" or "imbalance" is not. A
    // caller holding free text has to go through the search first to get the id.
    if (c.id != id) continue;
    *out = fmt::format("{}\n{}\nVarianten (erste = Empfehlung):\n", c.name, c.description);
    // Numbers from 1, so the recommendation is number 1 and the four variants of fvg run from 1 to
    // 4. Each line ends with the variant's code text as it stands in the table.
    for (size_t i = 0; i < c.variants.size(); ++i)
      *out += fmt::format("{}. {}: {}\n", i + 1, c.variants[i].first, c.variants[i].second);
    return true;
  }
  *out = fmt::format("unbekanntes Konzept `{}`; siehe concept_list", id);
  // By now *out names the unknown id and points to concept_list, so the caller can pass the text
  // on and the next attempt can start from a valid id.
  return false;
}

}  // namespace qb
