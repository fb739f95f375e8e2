/*
 * Runs the assistant's tools through execute_tool with JSON arguments and checks the German text
 * each returns, along with the side effects left on the recording host and in the current
 * strategy. A Fixture holds the runtime, host, strategy and settings for one test, so calls within
 * a test build on each other and their order matters. A failing tool reports through its text,
 * which then starts with "Fehler: ", and several tests check that such a call left the state
 * alone. The remaining tests cover the helpers for times, prices, numbers, compiler output and
 * optimizer verdicts without a fixture.
 */
#include <gtest/gtest.h>

#include "ai/dispatch.h"
#include "ai/tool_args.h"
#include "ai/tool_text.h"
#include "common/decimal.h"
#include "sdk/sdk_text.h"
#include "ai/optimize_tool.h"
#include "ai/tests/fake_llm.h"
#include "ai/tests/recording_host.h"
#include "runner/tests/toolchain_fixture.h"

namespace qb {
namespace {

using nlohmann::json;
using namespace qb::testing;

// Members are built in the order they are declared: home before rt, so the environment entry
// exists when the runtime starts, and rt before host, which keeps a pointer to it. The bars are
// three days of one-minute data, 3 * 1440 = 4320.
struct Fixture {
  Fixture() : rt(*new_wasm_runtime(temp_dir("ai-dispatch"), 8)), host(&rt, qbtest::wave_bars(3 * 1440)) {}
  // Passes the fixture's own cur, so a strategy or input changed by one call is what the next call
  // sees.
  ToolOutput call(const std::string& name, const json& args) {
    return execute_tool(settings, rt, host, cur, name, args);
  }
  EnvVar home{"CARGO_HOME", real_cargo_home().string()};
  WasmRuntime rt;
  qbtest::RecordingHost host;
  CurrentStrategy cur = current_strategy_new("", "", {});
  // No test server sits behind this base; a test that needs the network has to replace it first.
  AiSettings settings{"m", "k", "http://127.0.0.1:1"};
};

// Relies on the first template being ema_cross.rs with the inputs fast and slow; the tests below
// name both.
std::string ema_src() { return std::string(strategy_templates()[0].source); }

TEST(ParseTimeArg, Forms) {
  // Times are microseconds since the epoch, hence seconds times 1,000,000; an hour is
  // 3,600,000,000 of them.
  const int64_t day = 1709510400LL * 1'000'000;  // 2024-03-04
  // Surrounding blanks, a T or a space as separator, a trailing Z and a bare hour are accepted.
  // Fractions of a second are dropped: 15.5 s becomes 15,000,000. Hours end at 23, so 24:00 is an
  // error and not the next midnight.
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"2024-03-04", day},
      {" 2024-03-04T14:30Z ", day + 14 * 3'600'000'000 + 30 * 60'000'000},
      {"2024-03-04 14:30:15.5", day + 14 * 3'600'000'000 + 30 * 60'000'000 + 15'000'000},
      {"2024-03-04 T 7", day + 7 * 3'600'000'000},
      {"2024-03-04 24:00", std::nullopt},
      {"2024-03-04 10:61", std::nullopt},
      {"2024-03-04 1:2:3:4", std::nullopt},
      {"2024-03-04 -1:00", std::nullopt},
      {"2024-03-04 x", std::nullopt},
      {"2024-03-0ä 10:00", std::nullopt},
  };
  for (auto& c : cases) {
    auto r = parse_time_arg(c.text);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      EXPECT_FALSE(r.ok()) << c.text;
    }
  }
  // A bad clock part quotes the whole input, a bad date only the date, so the model is told which
  // format to correct.
  EXPECT_EQ(parse_time_arg("2024-03-04 24:00").error(), "Zeit `2024-03-04 24:00`: erwartet YYYY-MM-DD HH:MM");
  EXPECT_EQ(parse_time_arg("2024-13-04").error(), "Datum `2024-13-04`: erwartet YYYY-MM-DD");
}

TEST(FormatPrice, GermanForms) {
  // The decimals shrink as the price grows: 25 gets three and 1.0845 four, five significant digits
  // in both, but large prices keep at least two. Zero gets eight and loses its minus sign. NaN and
  // infinity have no price text and become a dash.
  struct Case {
    double x;
    const char* want;
  } cases[] = {{43250.75, "43.250,75"}, {1.0845, "1,0845"},          {25, "25,000"},  {0.000123, "0,00012300"},
               {-0.5, "-0,50000"},      {1234567.891, "1.234.567,89"}, {NAN, "–"},       {INFINITY, "–"},
               {-0.0, "0,00000000"}};
  for (auto& c : cases) EXPECT_EQ(format_price(c.x), c.want) << c.x;
}

TEST(NumberTexts, PlainAndLiteral) {
  EXPECT_EQ(plain_decimal(14), "14");
  EXPECT_EQ(plain_decimal(2.5), "2.5");
  EXPECT_EQ(plain_decimal(0.0001), "0.0001");
  EXPECT_EQ(plain_decimal(NAN), "NaN");
  // A whole number needs the .0, because Rust reads a bare 14 as an integer. An exponent already
  // marks a float, so 1e16 gets no suffix.
  EXPECT_EQ(float_literal(14), "14.0");
  EXPECT_EQ(float_literal(0), "0.0");
  EXPECT_EQ(float_literal(0.5), "0.5");
  EXPECT_EQ(float_literal(1e-5), "1e-5");
  EXPECT_EQ(float_literal(1e16), "1e16");
  EXPECT_EQ(float_literal(-2.5e-7), "-2.5e-7");
  // One minute before the epoch: negative times must round down, or the date would come out as
  // 1970.
  EXPECT_EQ(utc_minute_text(-60'000'000), "1969-12-31 23:59");
}

TEST(CondenseCompileErrors, Digest) {
  std::string out;
  // Five error blocks separated by blank lines. The first three are kept and the other two
  // counted; the warnings and the closing "aborting due to" line must not raise that count.
  for (int i = 0; i < 5; ++i) out += "error[E0" + std::to_string(i) + "]: x\n --> a.rs:1\n\n";
  out += "warning: w\n\nwarning: v\n\nerror: aborting due to 5 previous errors\n";
  std::string d = condense_compile_errors(out);
  EXPECT_EQ(d, "error[E00]: x\n --> a.rs:1\n\nerror[E01]: x\n --> a.rs:1\n\nerror[E02]: x\n --> a.rs:1\n\n… 2 weitere Fehler");
  // Splitting at double newlines leaves an empty block and then "\nerror: one", so one of the
  // three leading newlines survives.
  EXPECT_EQ(condense_compile_errors("\n\n\nerror: one"), "\nerror: one\n\n");
  std::string warn(5000, 'w');
  // Without any error block the raw text is cut at 4096 bytes, and the ellipsis appears only if
  // something was removed.
  EXPECT_EQ(condense_compile_errors(warn), warn.substr(0, 4096) + " …");
  EXPECT_EQ(condense_compile_errors(std::string(4096, 'w')), std::string(4096, 'w'));
  // The limit would fall inside the first ä, at bytes 4096 and 4097, so the cut moves back to 4095
  // and leaves no half character.
  std::string multi = std::string(4095, 'w') + "ää";
  EXPECT_EQ(condense_compile_errors(multi), std::string(4095, 'w') + " …");
}

TEST(ToolDispatch, StrategyWriteBuildsAdoptsAndCarriesInputs) {
  Fixture f;
  // The new source has inputs fast and slow. The 8 for fast is carried over, len disappears
  // because the source lacks it, and slow starts at its default of 26.
  f.cur.inputs = {{"fast", 8}, {"len", 3}};
  ToolOutput o = f.call("strategy_write", {{"name", " ema_cross.rs "}, {"src", ema_src()}});
  ASSERT_EQ(o.text.rfind("Kompiliert. Inputs:\n", 0), 0u) << o.text;
  EXPECT_NE(o.text.find("- fast (int) = 8 [2 … 200], Default 12\n"), std::string::npos) << o.text;
  EXPECT_NE(o.text.find("- slow (int) = 26 [5 … 400], Default 26\nNächster Schritt: backtest_run."), std::string::npos);
  EXPECT_EQ(f.cur.name, "ema_cross.rs");
  EXPECT_EQ(f.cur.inputs, (std::vector<NamedValue>{{"fast", 8}, {"slow", 26}}));
  EXPECT_EQ(f.host.adopted.src, ema_src());

  std::string broken = "pub struct X;\nfn oops( {}\n";
  ToolOutput bad = f.call("strategy_write", {{"name", "x.rs"}, {"src", broken}});
  ASSERT_EQ(bad.text.rfind("Fehler: Compile-Fehler:\n", 0), 0u) << bad.text;
  EXPECT_EQ(f.cur.name, "ema_cross.rs");  // unchanged by the failure
  // Differs from the failed attempt in whitespace alone, so it counts as the same code and gets
  // the short refusal instead of the compiler output again.
  ToolOutput again = f.call("strategy_write", {{"name", "x.rs"}, {"src", "pub struct X;\n  fn oops(  {}\n\n"}});
  EXPECT_EQ(again.text, "Fehler: Code unverändert gegenüber dem letzten fehlerhaften Versuch. Erst die Fehler beheben.");
  // The source compiles, so the name alone can cause the refusal: empty stem, upper-case ending,
  // blank, non-ASCII letter, wrong ending, no name.
  for (const char* name : {".rs", "x.RS", "a b.rs", "ä.rs", "x.rs.txt", ""})
    EXPECT_EQ(f.call("strategy_write", {{"name", name}, {"src", ema_src()}}).text,
              fmt::format("Fehler: Dateiname `{}`: nur Buchstaben, Ziffern, _ und -, Endung .rs", name));
  // The remembered failure blocks only that code; other source is still built.
  EXPECT_EQ(f.call("strategy_write", {{"name", "a.rs"}, {"src", ema_src()}}).text.rfind("Kompiliert", 0), 0u);
}

TEST(ToolDispatch, InspectAndBacktestRun) {
  Fixture f;
  EXPECT_EQ(f.call("strategy_inspect", json::object()).text, "Fehler: noch keine Strategie");
  EXPECT_EQ(f.call("backtest_run", json::object()).text, "Fehler: noch keine Strategie; erst strategy_write");
  // Sets the strategy directly, without a strategy_write. The two EMA periods in the inspection
  // text come from these input values.
  f.cur = current_strategy_new("ema_cross.rs", ema_src(), {{"fast", 12}, {"slow", 26}});
  ToolOutput ins = f.call("strategy_inspect", json::object());
  EXPECT_EQ(ins.text.rfind("ema_cross.rs – Indikator-/Detektor-Anfragen in init:\n- EMA(12) auf Close\n- EMA(26) auf Close\n"
                           "Inputs:\n",
                           0),
            0u)
      << ins.text;
  // JSON object keys iterate in alphabetical order, so a_unknown fails before fast is reached. In
  // the next call fast comes before slow and is therefore already applied when slow fails.
  ToolOutput bad = f.call("backtest_run", {{"inputs", {{"a_unknown", 1}, {"fast", 5}}}});
  EXPECT_EQ(bad.text, "Fehler: Input `a_unknown` unbekannt oder kein Zahlwert");
  ToolOutput partial = f.call("backtest_run", {{"inputs", {{"fast", 5}, {"slow", "x"}}}});
  EXPECT_EQ(partial.text, "Fehler: Input `slow` unbekannt oder kein Zahlwert");
  EXPECT_EQ(f.cur.inputs[0].second, 5);  // set before the failing entry, kept
  ToolOutput ran = f.call("backtest_run", {{"inputs", {{"fast", 6}}}});
  EXPECT_NE(ran.text.find("Trades"), std::string::npos) << ran.text;
}

TEST(ToolDispatch, AskUserChecks) {
  Fixture f;
  // One option is enough, even an empty object, and the questions are handed on unchanged. The
  // variants below copy this value and break one thing each.
  json good = json::array({{{"term", "FVG"}, {"question", "Welche Lücke?"}, {"options", json::array({json::object()})}}});
  ToolOutput ok = f.call("ask_user", {{"questions", good}});
  EXPECT_EQ(ok.kind, ToolOutput::Kind::Questions);
  EXPECT_EQ(ok.questions, good);
  EXPECT_EQ(f.call("ask_user", json::object()).text, "Fehler: questions: mindestens eine Frage mit term, question und options");
  json shortterm = good;
  // The term is trimmed before its length is judged; the single character left counts as a
  // placeholder.
  shortterm[0]["term"] = " x ";
  EXPECT_EQ(f.call("ask_user", {{"questions", shortterm}}).text,
            "Fehler: questions[0].term fehlt oder ist ein Platzhalter: den geklärten Begriff bzw. die ganze Frage an den "
            "Nutzer angeben");
  json noopt = good;
  noopt[0]["options"] = json::array();
  EXPECT_EQ(f.call("ask_user", {{"questions", noopt}}).text, "Fehler: questions[0].options: mindestens eine Option");
}

TEST(ToolDispatch, DrawShapes) {
  Fixture f;
  // A fib becomes seven level lines running from price2 (0 %) back to price (100 %): 200 - 0.236 *
  // 100 = 176.4, and 61.8 % gives 138.20.
  ToolOutput fib = f.call("draw", {{"shapes", json::array({{{"type", "fib"},
                                                            {"from", "2024-03-04 10:00"},
                                                            {"to", "2024-03-04 12:00"},
                                                            {"price", 100},
                                                            {"price2", 200},
                                                            {"text", "Swing"}}})}});
  ASSERT_EQ(f.host.drawn.size(), 7u) << fib.text;
  EXPECT_EQ(f.host.drawn_group, "ki");
  std::vector<double> levels;
  for (auto& s : f.host.drawn) levels.push_back(s.price1);
  EXPECT_NEAR(levels[1], 176.4, 1e-9);
  EXPECT_EQ(levels[0], 200);
  EXPECT_EQ(levels[6], 100);
  EXPECT_EQ(f.host.drawn[4].text, "Swing 61,8 % (138,20)");
  EXPECT_EQ(fib.text.rfind("7 Formen in Gruppe `ki` gezeichnet (9 KI-Zeichnungen im Chart). Swing 0 % (200,00) · ", 0), 0u)
      << fib.text;

  // The group name is trimmed. This call covers the defaults: a level without text is labelled
  // with its price, and a shape without an end runs to the last bar.
  f.call("draw", {{"group", " r "},
                  {"shapes", json::array({{{"type", "level"}, {"from", "2024-03-04"}, {"price", 1.0845}},
                                          {{"type", "marker"}, {"from", "2024-03-04"}, {"price", 1}, {"side", "down"}},
                                          {{"type", "marker"}, {"from", "2024-03-04"}, {"price", 1}},
                                          {{"type", "line"},
                                           {"from", "2024-03-05"},
                                           {"to", "2024-03-04"},
                                           {"price", 5},
                                           {"price2", 7}}})}});
  // Four and not eleven: the host's list holds the shapes of the latest call.
  ASSERT_EQ(f.host.drawn.size(), 4u);
  EXPECT_EQ(f.host.drawn_group, "r");
  EXPECT_EQ(f.host.drawn[0].text, "1,0845");
  EXPECT_EQ(f.host.drawn[0].to, qbtest::wave_bars(3 * 1440).t.back());  // no end: the last bar
  // The same type leads to two kinds: a marker with a side becomes kind 2 with -1 for down, one
  // without a side becomes kind 3 with side 1.
  EXPECT_EQ(f.host.drawn[1].kind, 2);
  EXPECT_EQ(f.host.drawn[1].side, -1);
  EXPECT_EQ(f.host.drawn[2].kind, 3);
  EXPECT_EQ(f.host.drawn[2].side, 1);
  // The line was given backwards in time. Its ends are swapped together with their prices, so the
  // 7 that belonged to the earlier date moves to the front.
  EXPECT_LT(f.host.drawn[3].from, f.host.drawn[3].to);
  EXPECT_EQ(f.host.drawn[3].price1, 7);  // the price at the earlier time

  // Emptied so that the check further down proves that none of the failing calls drew anything.
  f.host.drawn.clear();
  json many = json::array();
  for (int i = 0; i < 61; ++i) many.push_back({{"type", "level"}, {"from", "2024-03-04"}, {"price", 1}});
  EXPECT_EQ(f.call("draw", {{"shapes", many}}).text, "Fehler: shapes: 1–60 Formen je Aufruf");
  // The first shape is valid and the second lacks price2. All shapes are checked before any is
  // drawn, so the good one must not appear either.
  json mixed = json::array({{{"type", "level"}, {"from", "2024-03-04"}, {"price", 1}},
                            {{"type", "zone"}, {"from", "2024-03-04"}, {"price", 1}}});
  EXPECT_EQ(f.call("draw", {{"shapes", mixed}}).text, "Fehler: shapes[1]: price2: Zahl fehlt");
  EXPECT_TRUE(f.host.drawn.empty());
  EXPECT_EQ(f.call("draw", {{"shapes", json::array({{{"type", "x"}, {"from", "2024-03-04"}, {"price", 1}}})}}).text,
            "Fehler: shapes[0]: type `x` unbekannt (level, zone, line, fib, note, marker)");
  EXPECT_EQ(f.call("draw", {{"shapes", json::array({{{"type", "note"}, {"price", 1}}})}}).text,
            "Fehler: shapes[0]: from fehlt");
  // A blank group is trimmed to nothing, and the host records the call with no group after the
  // colon.
  EXPECT_EQ(f.call("draw_clear", {{"group", "  "}}).text, "3 KI-Zeichnungen gelöscht.");
  EXPECT_EQ(f.host.calls.back(), "clear_drawings:");
}

TEST(ToolDispatch, DataBars) {
  Fixture f;
  // Counts newlines: one for the header and one per bar, so the default of 100 bars gives 101.
  auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
  EXPECT_EQ(lines(f.call("data_bars", json::object()).text), 101);
  // A whole number outside the range is clamped, 0 to 1 and 1000 to 500, while a fraction such as
  // 50.5 is ignored in favour of the default.
  EXPECT_EQ(lines(f.call("data_bars", {{"last", 0}}).text), 2);
  EXPECT_EQ(lines(f.call("data_bars", {{"last", 1000}}).text), 501);
  EXPECT_EQ(lines(f.call("data_bars", {{"last", 50.5}}).text), 101);
  EXPECT_EQ(f.call("data_bars", {{"from", "2025-01-01"}}).text, "Keine Bars im Zeitraum.");
  // Both ends are included: 00:00 to 08:20 is 500 minutes and therefore 501 bars. An explicit
  // period that is too long is refused, not shortened as a large last is.
  EXPECT_EQ(f.call("data_bars", {{"from", "2024-03-04 00:00"}, {"to", "2024-03-04 08:20"}}).text,
            "Fehler: 501 Bars: höchstens 500 je Aufruf; Zeitraum enger wählen oder `last`");
  // With an end but no start, last counts back from the end, which is itself included.
  std::string one = f.call("data_bars", {{"to", "2024-03-04 00:00"}, {"last", 1}}).text;
  EXPECT_EQ(one, "Zeit (UTC),Open,High,Low,Close,Volume\n2024-03-04 00:00,100,100.4,99.6,100,10\n");
}

TEST(ToolDispatch, DetectShowRunsItsPreview) {
  Fixture f;
  ToolOutput o = f.call("detect_show", {{"call", "fvg_bull"}, {"params", json::array({0.0, 0, 0, 0, 9})}});
  ASSERT_NE(o.text.find("Im Chart des Nutzers eingezeichnet."), std::string::npos) << o.text;
  EXPECT_NE(o.text.find(" Formationen auf 4320 Bars ("), std::string::npos);
  EXPECT_EQ(f.host.calls.back(), "run_preview");
  // Detector names are not trimmed, unlike file names and group names. Upper case is accepted:
  // SWING_HIGH below gets past the name check and fails at its parameters.
  EXPECT_EQ(f.call("detect_show", {{"call", " fvg_bull"}}).text, "Fehler: ` fvg_bull` ist kein Detektor");
  EXPECT_EQ(f.call("detect_show", {{"call", "ema"}}).text, "Fehler: `ema` ist kein Detektor");
  EXPECT_EQ(f.call("detect_show", {{"call", "SWING_HIGH"}, {"params", json::array({"x"})}}).text,
            "Fehler: params: Zahlen");
  // An error from the host has to reach the model as the tool's answer.
  f.host.context_error = "Keine Bars";
  EXPECT_EQ(f.call("detect_show", {{"call", "swing_high"}}).text, "Fehler: Keine Bars");
}

TEST(ToolDispatch, GlossaryTemplatesPassThroughAndUnknown) {
  Fixture f;
  // Asked before anything is stored, so the glossary must still be empty here.
  EXPECT_EQ(f.call("glossary_get", json::object()).text, "Kein Eintrag.");
  EXPECT_EQ(f.call("glossary_set", {{"term", "fvg"}}).text, "Fehler: term und definition erforderlich");
  // The term is stored trimmed, and the lookup that follows ignores case.
  EXPECT_EQ(f.call("glossary_set", {{"term", " fvg "}, {"definition", "Lücke"}, {"source", "user"}}).text, "Gespeichert.");
  EXPECT_EQ(f.call("glossary_get", {{"term", "FVG"}}).text, "fvg: Lücke [] (user)\n");
  std::string list = f.call("templates_list", json::object()).text;
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 13);
  EXPECT_EQ(list.rfind("ema_cross.rs: ", 0), 0u);
  // Carriage returns in a template's source must not leak into the one-line descriptions.
  EXPECT_EQ(list.find('\r'), std::string::npos);
  // The file ending is part of a template's name; blanks around the name are forgiven.
  EXPECT_EQ(f.call("templates_get", {{"name", "ema_cross"}}).text, "Fehler: unbekannte Vorlage");
  EXPECT_EQ(f.call("templates_get", {{"name", " ema_cross.rs "}}).text, ema_src());
  EXPECT_EQ(f.call("chart_state", json::object()).text, "Chart: Test");
  EXPECT_EQ(f.call("order_propose", {{"side", "long"}}).text, "Fehler: kein Paper-Konto");
  EXPECT_EQ(f.call("paper_account", json::object()).text, "Konto 1");
  // Tool names are case-sensitive, and an unknown one is answered with a text like any other
  // mistake.
  EXPECT_EQ(f.call("Draw", json::object()).text, "Fehler: unbekanntes Werkzeug `Draw`");
  // Removes budget and props by exact spelling, so the capitalised Budget stays.
  EXPECT_EQ(strip_plan_keys({{"budget", 1}, {"Budget", 2}, {"props", 3}}), (json{{"Budget", 2}}));
}

TEST(ToolDispatch, FreqReportText) {
  Fixture f;
  // No unit is given, so the report counts days. Three days of bars yield very few cases, which is
  // why the warning about a wide range must appear.
  json days{{"when", json::array({{{"type", "candle"}, {"dir", "red"}}})}, {"then", {{"type", "next"}, {"dir", "green"}}}};
  std::string d = f.call("freq_report", days).text;
  EXPECT_EQ(d.rfind("„Häufigkeit“: ", 0), 0u) << d;
  EXPECT_NE(d.find(" Fällen ("), std::string::npos);
  EXPECT_NE(d.find("\nJe Jahr: 2024 "), std::string::npos) << d;
  EXPECT_NE(d.find("\nZeitraum 2024-03-0"), std::string::npos) << d;
  EXPECT_NE(d.find(" Tage. Wenige Fälle: Der Bereich ist breit, die Rate kaum belastbar. Historische Häufigkeit, keine "
                   "Prognose; die Report-Karte ist im Chat sichtbar."),
            std::string::npos)
      << d;
  EXPECT_EQ(f.host.calls.back(), "show_freq_report");
  json bars = days;
  bars["unit"] = "bar";
  // An empty title is kept as it is; the default title applies only when the key is absent.
  bars["title"] = "";
  std::string b = f.call("freq_report", bars).text;
  EXPECT_EQ(b.rfind("„“: ", 0), 0u) << b;
  EXPECT_NE(b.find(" Bars. Historische Häufigkeit"), std::string::npos) << b;  // thousands of cases
  EXPECT_EQ(b.find("Wenige Fälle"), std::string::npos);
  // Counted before the failing call, since the two good reports above are already in the list.
  size_t shown = std::count(f.host.calls.begin(), f.host.calls.end(), "show_freq_report");
  std::string bad = f.call("freq_report", {{"when", json::array()}}).text;
  EXPECT_EQ(bad.rfind("Fehler: ", 0), 0u) << bad;
  EXPECT_EQ(std::count(f.host.calls.begin(), f.host.calls.end(), "show_freq_report"), shown);  // nothing shown on failure
}

TEST(ToolDispatch, OptimizeRunAnswersTheVerdict) {
  Fixture f;
  EXPECT_EQ(f.call("optimize_run", json::object()).text, "Fehler: noch keine Strategie");
  f.cur = current_strategy_new("ema_cross.rs", ema_src(), {{"fast", 12}, {"slow", 26}});
  // Each parameter is checked for its name first, then for its bounds, then for their order, so
  // every call here fails one step later than the one before.
  EXPECT_EQ(f.call("optimize_run", {{"params", json::array({{{"lo", 1}}})}}).text, "Fehler: params.name");
  EXPECT_EQ(f.call("optimize_run", {{"params", json::array({{{"name", "fast"}}})}}).text, "Fehler: params.lo: Zahl");
  EXPECT_EQ(f.call("optimize_run", {{"params", json::array({{{"name", "fast"}, {"lo", 20}, {"hi", 5}}})}}).text,
            "Fehler: fast: Bereich 20…5 ungültig");
  std::string v = f.call("optimize_run", {{"params", json::array({{{"name", "fast"}, {"lo", 5}, {"hi", 20}, {"step", 1}}})},
                                          {"budget", 0}})
                      .text;
  // Budget 0 is raised to 8; halving leaves the best quarter ranked in full.
  EXPECT_EQ(v.rfind("In-Sample (70 %), 8 Varianten getestet, Ziel Net Profit. Top 2:\n1. fast=", 0), 0u) << v;
  EXPECT_NE(v.find(", Trades "), std::string::npos);
  EXPECT_NE(v.find("\nOut-of-Sample-Test: "), std::string::npos) << v;
}

TEST(OptimizeVerdict, Texts) {
  OptSummary s;
  // Eight trials that differ in their first value. The verdict below shows which metric slots it
  // reads: 0 is net profit, 5 the profit factor, 12 the drawdown and 26 the trade count.
  for (int i = 0; i < 8; ++i) {
    TrialResult t;
    t.values = {14.0 + i, 2.5};
    t.metrics.fill(0);
    t.metrics[0] = 1234.5;
    t.metrics[5] = 1.5;
    t.metrics[12] = 3;
    t.metrics[26] = 27;
    // The first trial has no stability, which must be printed as NaN and not as a number.
    t.stability = i == 0 ? NAN : 0.5;
    s.trials.push_back(t);
  }
  s.ranking = {0, 1, 2};
  // There are three names but two values per trial, so the surplus name has to be left out instead
  // of reading past the values. With no out-of-sample result the verdict is "not passed".
  OptimizeReport r = optimize_report(s, {"len", "mult", "extra"});
  EXPECT_EQ(optimize_verdict_text(r),
            "In-Sample (70 %), 8 Varianten getestet, Ziel Net Profit. Top 3:\n"
            "1. len=14, mult=2.5: Net Profit 1234.50, PF 1.50, Max DD 3.00 %, Trades 27, Stabilität NaN\n"
            "2. len=15, mult=2.5: Net Profit 1234.50, PF 1.50, Max DD 3.00 %, Trades 27, Stabilität 0.50\n"
            "3. len=16, mult=2.5: Net Profit 1234.50, PF 1.50, Max DD 3.00 %, Trades 27, Stabilität 0.50\n"
            "Out-of-Sample-Test: NICHT bestanden (Ergebnis vermutlich überangepasst).");
  // Eight ranked trials, but the report lists five at most.
  s.ranking = {0, 1, 2, 3, 4, 5, 6, 7};
  // The last two numbers are the score and the drop. Passing takes a score above 0 and a drop
  // below 0.5: 0.49 passes and 0.5 does not. A NaN drop does not count against the strategy, but a
  // score of 0 still fails it.
  s.oos = {OosResult{0, {}, 0.4, 0.49}};
  r = optimize_report(s, {"len"});
  EXPECT_EQ(r.top.size(), 5u);
  EXPECT_TRUE(r.oos_passed);
  s.oos[0].drop = 0.5;
  EXPECT_FALSE(optimize_report(s, {}).oos_passed);
  s.oos[0].drop = NAN;
  EXPECT_TRUE(optimize_report(s, {}).oos_passed);
  s.oos[0].score = 0;
  EXPECT_FALSE(optimize_report(s, {}).oos_passed);
  // With nothing ranked the text must still be complete, with a top list of 0.
  s.ranking.clear();
  s.oos.clear();
  EXPECT_EQ(optimize_verdict_text(optimize_report(s, {})),
            "In-Sample (70 %), 8 Varianten getestet, Ziel Net Profit. Top 0:\n"
            "Out-of-Sample-Test: NICHT bestanden (Ergebnis vermutlich überangepasst).");
}

TEST(ToolDispatch, WebSearchSendsItsOwnRequest) {
  Fixture f;
  qbtest::FakeLlm llm;
  llm.push(qbtest::sse({R"({"choices":[{"delta":{"content":"FVG ist …"}}]})"}));
  // Replaces the unused default address before the first search.
  f.settings.base = llm.base();
  // A blank query is refused before any request goes out; the first request the server recorded is
  // therefore the one for FVG.
  EXPECT_EQ(f.call("web_search", {{"query", "  "}}).text, "Fehler: query leer");
  EXPECT_EQ(f.call("web_search", {{"query", "FVG"}}).text, "FVG ist …");
  json sent = json::parse(llm.received().at(0).body);
  EXPECT_EQ(sent["plugins"], (json::array({{{"id", "web"}, {"max_results", 5}}})));
  // The query travels as the second message, after one that the tool adds itself.
  EXPECT_EQ(sent["messages"][1]["content"], "FVG");
}

}  // namespace
}  // namespace qb
