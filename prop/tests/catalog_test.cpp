#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "prop/catalog.h"

namespace qb {
namespace {

namespace fs = std::filesystem;

std::string read_error(std::string_view text) {
  auto r = prop_catalog_from_toml(text);
  if (auto* e = std::get_if<TomlReadError>(&r)) return e->message;
  return "";
}

const char* PROGRAM_KEYS =
    "one of `name`, `accounts`, `fees`, `currency`, `split`, `phases`, `daily_loss_pct`, `daily_loss`, "
    "`max_dd_pct`, `max_dd`, `dd`, `dd_lock`, `consistency_pct`, `overnight`, `weekend`, `max_qty`, "
    "`max_leverage`, `not_checked`, `stand`, `source`";

TEST(CatalogReader, RefusalsCarryTheReadersMessages) {
  const std::string prog = "[[firm]]\nname = \"X\"\n[[firm.program]]\n";
  struct Case {
    std::string text, msg;
  } cases[] = {
      {prog + "accounts = 5\n", "invalid type: integer `5`, expected a sequence"},
      {prog + "phases = [{ min_days = 2.0 }]\n", "invalid type: floating point `2.0`, expected u32"},
      {prog + "phases = [{ min_days = -1 }]\n", "invalid value: integer `-1`, expected u32"},
      {prog + "phases = [{ max_days = 4294967296 }]\n", "invalid value: integer `4294967296`, expected u32"},
      {prog + "overnight = \"false\"\n", "invalid type: string \"false\", expected a boolean"},
      {prog + "dd = \"Static\"\n", "unknown variant `Static`, expected one of `static`, `trail_eod`, `trail_intraday`"},
      {prog + "dd = 1\n", "wanted string or table"},
      {prog + "max_dd = \"5\"\n", "data did not match any variant of untagged enum Amount"},
      {prog + "max_dd = [1, \"2\"]\n", "data did not match any variant of untagged enum Amount"},
      {prog + "target_pct = 10\n", std::string("unknown field `target_pct`, expected ") + PROGRAM_KEYS},
      {prog + "split = \"a\"\ncurrency = 1\n", "invalid type: integer `1`, expected a string"},
      {"[[firm]]\nmarkets = \"futures\"\n", "invalid type: string \"futures\", expected a sequence"},
      {"[[firm]]\nmarkets = [\"Futures\"]\n",
       "unknown variant `Futures`, expected one of `forex_cfd`, `futures`, `crypto`, `perps`"},
      {"[[firm]]\nName = \"x\"\n",
       "unknown field `Name`, expected one of `name`, `website`, `markets`, `note`, `program`"},
      {"[firm]\nname = \"x\"\n", "invalid type: map, expected a sequence"},
      {"title = 1\n", "unknown field `title`, expected `stand` or `firm`"},
      {"stand = 2026-12-13\n", "invalid type: map, expected a string"},
      {"[[firm]]\n[[firm.program]]\nphases = [{ target_pct = 1, foo = 2 }]\n",
       "unknown field `foo`, expected one of `target_pct`, `target`, `min_days`, `max_days`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.msg) << c.text;
}

TEST(CatalogReader, DefaultsAndNumberForms) {
  auto r = prop_catalog_from_toml(
      "# only a comment\n[[firm]]\nname = \"A\"\n[[firm.program]]\n[[firm.program]]\naccounts = [1, 2.5]\n"
      "split = 90\nmax_qty = 3\nmax_dd = []\nphases = [{}]\n");
  ASSERT_TRUE(std::holds_alternative<PropCatalog>(r)) << std::get<TomlReadError>(r).message;
  const PropCatalog& c = std::get<PropCatalog>(r);
  EXPECT_EQ(c.stand, "");
  ASSERT_EQ(c.firm.size(), 1u);
  EXPECT_EQ(c.firm[0].website, "");
  ASSERT_EQ(c.firm[0].program.size(), 2u);
  const Program& empty = c.firm[0].program[0];
  EXPECT_EQ(empty, Program{});
  EXPECT_EQ(empty.currency, "USD");
  const Program& p = c.firm[0].program[1];
  EXPECT_EQ(p.accounts, (std::vector<double>{1, 2.5}));
  EXPECT_EQ(p.split, 90);
  EXPECT_EQ(p.max_qty, std::optional<Amount>(Amount{3.0}));
  EXPECT_EQ(p.max_dd, std::optional<Amount>(Amount{std::vector<double>{}}));
  ASSERT_EQ(p.phases.size(), 1u);
  EXPECT_EQ(p.phases[0], PhaseSpec{});
  EXPECT_TRUE(std::holds_alternative<PropCatalog>(prop_catalog_from_toml("")));
}

TEST(CatalogReader, ErrorTextShowsLineColumnAndMark) {
  auto r = parse_prop_catalog("stand = \"x\"\n[[firm]]\nname = \"A\"\nwebsite = 5\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "TOML parse error at line 4, column 11\n"
            "  |\n"
            "4 | website = 5\n"
            "  |           ^\n"
            "invalid type: integer `5`, expected a string\n");
  auto key = parse_prop_catalog("[[firm]]\nnamex = \"A\"\n");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().substr(0, key.error().find("unknown")),
            "TOML parse error at line 2, column 1\n  |\n2 | namex = \"A\"\n  | ^^^^^\n");
  auto syn = parse_prop_catalog("stand = \"x\"\n\nfoo = = 3\n");
  ASSERT_FALSE(syn);
  EXPECT_EQ(syn.error().rfind("TOML parse error at line 3, column ", 0), 0u) << syn.error();
}

TEST(CatalogReader, FaultsAreMarkedWhereTheyStand) {
  struct Case {
    std::string text;
    uint32_t line, column, length;
    std::string line_text;
    std::string message;  // empty: a syntax fault, whose wording is the parser's
  } cases[] = {
      // Beyond 64 bits a literal is refused where it stands, never saturated to the largest integer.
      {"[[firm]]\n[[firm.program]]\nphases = [{ max_days = 99999999999999999999 }]\n", 3, 44, 1,
       "phases = [{ max_days = 99999999999999999999 }]", ""},
      {"[[firm]]\n[[firm.program]]\naccounts = [-99999999999999999999]\n", 3, 34, 1,
       "accounts = [-99999999999999999999]", ""},
      {"[[firm]]\nname = \"a\"\nname = \"b\"\n", 3, 8, 1, "name = \"b\"", ""},
      {"a = tru\n", 1, 8, 1, "a = tru", ""},
      {"stand = \"x\"\r\n[[firm]]\r\nname = 1\r\n", 3, 8, 1, "name = 1", "invalid type: integer `1`, expected a string"},
      {"[[firm]]\nmarkets = [\"futures\", \"Zürich\"]\n", 2, 23, 8, "markets = [\"futures\", \"Zürich\"]",
       "unknown variant `Zürich`, expected one of `forex_cfd`, `futures`, `crypto`, `perps`"},
      {"[[firm]]\n[firm.foo]\nx = 1\n", 2, 7, 3, "[firm.foo]",
       "unknown field `foo`, expected one of `name`, `website`, `markets`, `note`, `program`"},
      {"\"\" = 1\n", 1, 1, 2, "\"\" = 1", "unknown field ``, expected `stand` or `firm`"},
  };
  for (const Case& c : cases) {
    auto r = prop_catalog_from_toml(c.text);
    const TomlReadError* e = std::get_if<TomlReadError>(&r);
    ASSERT_TRUE(e) << c.text;
    ASSERT_TRUE(e->place) << c.text;
    EXPECT_EQ(e->place->line, c.line) << c.text;
    EXPECT_EQ(e->place->column, c.column) << c.text;
    EXPECT_EQ(e->place->length, c.length) << c.text;
    EXPECT_EQ(e->place->line_text, c.line_text) << c.text;
    if (c.message.empty()) {
      EXPECT_FALSE(e->message.empty()) << c.text;
      EXPECT_EQ(e->message.find_first_of("\r\n"), std::string::npos) << e->message;
      EXPECT_EQ(e->path, "") << c.text;
    } else {
      EXPECT_EQ(e->message, c.message) << c.text;
    }
  }
}

TEST(CatalogValidation, FirstBrokenRuleInGermanWords) {
  auto prog = [] {
    Program p;
    p.name = "P";
    p.accounts = {50000, 100000};
    p.max_dd_pct = 10;
    return p;
  };
  struct Case {
    std::function<void(Program&)> change;
    std::string msg;
  } cases[] = {
      {[](Program& p) { p.name = " \t\xE3\x80\x80"; }, "Programm ohne Namen"},
      {[](Program& p) { p.accounts.clear(); p.max_dd_pct.reset(); }, "P: Kontogrößen fehlen oder sind nicht positiv"},
      {[](Program& p) { p.fees = {1}; }, "P: eine Gebühr ≥ 0 je Kontogröße (2) oder keine (Preise unbekannt)"},
      {[](Program& p) { p.fees = {0, -1}; }, "P: eine Gebühr ≥ 0 je Kontogröße (2) oder keine (Preise unbekannt)"},
      {[](Program& p) { p.phases.resize(4, PhaseSpec{10.0, {}, 0, 0}); }, "P: höchstens 3 Phasen"},
      {[](Program& p) { p.split = 100.5; }, "P: split: 0 < x ≤ 100"},
      {[](Program& p) { p.split = std::nan(""); }, "P: split: 0 < x ≤ 100"},
      {[](Program& p) { p.phases = {PhaseSpec{10.0, {}, 0, 0}, PhaseSpec{}}; }, "P: Phase 2: genau eins von target_pct/target"},
      {[](Program& p) { p.phases = {PhaseSpec{5.0, Amount{1.0}, 0, 0}}; }, "P: Phase 1: genau eins von target_pct/target"},
      {[](Program& p) { p.phases = {PhaseSpec{{}, Amount{std::vector<double>{1, 0}}, 0, 0}}; },
       "P: Phase 1: positive Zahl oder eine je Kontogröße (2)"},
      {[](Program& p) { p.daily_loss_pct = 5; p.daily_loss = Amount{1.0}; }, "P: daily_loss: nicht Prozent und Betrag zugleich"},
      {[](Program& p) { p.daily_loss_pct = 0; }, "P: daily_loss: 0 < x ≤ 100"},
      {[](Program& p) { p.max_dd_pct.reset(); }, "P: max_dd fehlt"},
      {[](Program& p) { p.max_dd = Amount{1.0}; }, "P: max_dd: nicht Prozent und Betrag zugleich"},
      {[](Program& p) { p.max_dd_pct.reset(); p.max_dd = Amount{std::vector<double>{1}}; },
       "P: max_dd: positive Zahl oder eine je Kontogröße (2)"},
      {[](Program& p) { p.consistency_pct = 101; }, "P: consistency_pct: 0 < x ≤ 100"},
      {[](Program& p) { p.max_leverage = 10000.5; }, "P: max_leverage: 0 < x ≤ 10000"},
      {[](Program& p) { p.max_qty = Amount{-1.0}; }, "P: max_qty: positive Zahl oder eine je Kontogröße (2)"},
  };
  for (const auto& c : cases) {
    Program p = prog();
    c.change(p);
    auto s = validate_program(p);
    ASSERT_FALSE(s) << c.msg;
    EXPECT_EQ(s.error(), c.msg);
  }
  Program ok = prog();
  ok.fees = {0, 10};
  ok.split = 100;
  ok.max_leverage = 10000;
  EXPECT_TRUE(validate_program(ok));

  Firm f{"X", "https://x.example", {AssetClass::futures}, "", {prog(), prog()}};
  f.program[1].split = 0;
  EXPECT_EQ(validate_firm(f).error(), "X: P: split: 0 < x ≤ 100");
  f.program[1] = prog();
  EXPECT_EQ(validate_firm(f).error(), "X: Programm doppelt: P");
  f.program[1].name = "p";
  EXPECT_TRUE(validate_firm(f));
  f.website = "HTTPS://x";
  EXPECT_EQ(validate_firm(f).error(), "X: website muss mit https:// beginnen");
  f.website = "https://";
  f.markets.clear();
  EXPECT_EQ(validate_firm(f).error(), "X: markets fehlt");
  f.name = "  ";
  EXPECT_EQ(validate_firm(f).error(), "Firma ohne Namen");
}

TEST(CatalogNames, AsciiCaseOnly) {
  EXPECT_TRUE(firm_names_equal("Alpha", "ALPHA"));
  EXPECT_FALSE(firm_names_equal("Zürich", "ZÜRICH"));
  EXPECT_FALSE(firm_names_equal("Alpha ", "Alpha"));
  auto r = parse_prop_catalog(
      "[[firm]]\nname = \"Alpha\"\nwebsite = \"https://a\"\nmarkets = [\"futures\"]\n"
      "[[firm]]\nname = \"ALPHA\"\nwebsite = \"https://a\"\nmarkets = [\"futures\"]\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Firma doppelt: ALPHA");
}

TEST(CatalogNames, DuplicatesAmongManyFirmsAreFoundByTheFoldedName) {
  PropCatalog c;
  for (int i = 0; i < 20'000; ++i) c.firm.push_back(Firm{"Firma " + std::to_string(i), "https://f", {AssetClass::futures}, "", {}});
  c.firm.push_back(Firm{"Zürich", "https://z", {AssetClass::futures}, "", {}});
  c.firm.push_back(Firm{"ZÜRICH", "https://z", {AssetClass::futures}, "", {}});
  auto ok = parse_prop_catalog(prop_catalog_to_toml(c));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->firm.size(), 20'002u);
  // A later invalid firm is reported before a duplicate after it; the duplicate names the later one.
  c.firm.push_back(Firm{"FIRMA 3", "https://f", {AssetClass::futures}, "", {}});
  EXPECT_EQ(parse_prop_catalog(prop_catalog_to_toml(c)).error(), "Firma doppelt: FIRMA 3");
  c.firm.insert(c.firm.end() - 1, Firm{"Ohne", "http://f", {AssetClass::futures}, "", {}});
  EXPECT_EQ(parse_prop_catalog(prop_catalog_to_toml(c)).error(), "Ohne: website muss mit https:// beginnen");
  Firm f{"F", "https://f", {AssetClass::futures}, "", {}};
  Program p;
  p.name = "2-Step";
  p.accounts = {1000};
  p.max_dd_pct = 10;
  f.program = {p, p};
  f.program[1].name = "2-step";
  EXPECT_TRUE(validate_firm(f));
  f.program.push_back(p);
  EXPECT_EQ(validate_firm(f).error(), "F: Programm doppelt: 2-Step");
}

TEST(ShippedCatalog, ReadsValidatesAndRoundTrips) {
  const PropCatalog c = shipped_prop_catalog();
  EXPECT_EQ(c.stand, "2026-12-13");
  ASSERT_EQ(c.firm.size(), 77u);
  EXPECT_EQ(c.firm[0].name, "FTMO");
  EXPECT_EQ(c.firm[49].name, "Apex Trader Funding");
  EXPECT_EQ(c.firm[71].name, "E8 Crypto");
  size_t programs = 0;
  for (const Firm& f : c.firm) {
    programs += f.program.size();
    if (f.program.empty()) {
      EXPECT_FALSE(f.note.empty()) << f.name;
    }
  }
  EXPECT_EQ(programs, 5u);
  const Program& lark = c.firm[19].program.at(0);
  EXPECT_EQ(lark.name, "Instant");
  EXPECT_TRUE(lark.phases.empty());
  EXPECT_TRUE(lark.overnight && lark.weekend && lark.dd_lock);
  EXPECT_EQ(c.firm[0].program[1].dd, DrawdownMode::trail_eod);

  const std::string text = prop_catalog_to_toml(c);
  auto back = parse_prop_catalog(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);
}

TEST(ShippedCatalog, PythonTomllibReadsTheWrittenText) {
  const fs::path dir = fs::temp_directory_path() / ("qb_prop_py_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const PropCatalog c = shipped_prop_catalog();
  ASSERT_TRUE(write_prop_catalog_file(dir, prop_catalog_to_toml(c)));
  const std::string cmd = "python3 -c \"import tomllib,sys; d=tomllib.load(open(sys.argv[1],'rb')); "
                          "print(len(d['firm']), sum(len(f.get('program', [])) for f in d['firm']), "
                          "d['firm'][0]['program'][0]['phases'][1]['target_pct'])\" " +
                          (dir / "prop_catalog.toml").string();
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  std::string out = fgets(buf, sizeof buf, p) ? buf : "";
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(out, "77 5 5.0\n");
  fs::remove_all(dir);
}

std::string hex_bytes(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string o;
  for (unsigned char c : s) {
    o += hex[c >> 4];
    o += hex[c & 15];
  }
  return o;
}

// What a text reads as, in a form both readers print: ERR for a syntax fault, else the stand,
// the firm names (UTF-8 bytes in hex) and each program's account sizes.
std::string summary_of(std::string_view text) {
  auto r = prop_catalog_from_toml(text);
  if (auto* e = std::get_if<TomlReadError>(&r)) return e->path.empty() ? "ERR" : "READER " + e->message;
  const PropCatalog& c = std::get<PropCatalog>(r);
  std::string o = "OK " + hex_bytes(c.stand);
  for (const Firm& f : c.firm) {
    o += " " + hex_bytes(f.name) + ":";
    for (const Program& p : f.program) {
      o += "[";
      for (double a : p.accounts) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.17g,", a);
        o += buf;
      }
      o += "]";
    }
  }
  return o;
}

TEST(CatalogReader, ReadsTomlAsPythonTomllibDoes) {
  const std::vector<std::string> texts = {
      // accepted: string forms and escapes, number forms, the notations of arrays and tables
      "stand = \"a\\tb\\u00e9\\U0001F600\\\"\\\\\\u0000\"\n",
      "stand = 'C:\\x\\y \"q\"'\n",
      "stand = \"\"\"\nfirst \\\n   second\n\"\"\"\n",
      "stand = '''\nraw\\n line\n'''\n",
      "stand = \"\"\"a\"\"b\"\"\"\"\"\n",
      "stand = '''x'''''\n",
      "\"stand\" = \"q\" # ünïcödé\r\n",
      "\t stand\t=\t\"t\" \t\n",
      "firm = []\n",
      "firm = [{ name = \"A\", program = [{ accounts = [0x10, 0o17, 0b101, 1_000, 1e3, -0.0, +inf, -inf, 6.02e23, "
      "1.5E-3, 0.1, 9007199254740993, -9223372036854775808, 4.9e-324] }] }]\n",
      "[[firm]]\nname = \"A\"\n[[firm.program]]\naccounts = [1]\n[[firm]]\nname = 'B'\n[[firm.program]]\n"
      "accounts = [2, 3]\n[[firm.program]]\n",
      "firm = [\n  { name = \"A\" },\n  { name = \"Zürich\" }, # c\n]\n",
      "firm.0 = 1\n",
      // refused: repeated keys and tables, escapes and forms of later TOML versions, broken literals
      "stand = \"a\"\nstand = \"b\"\n",
      "[[firm]]\nname = \"a\"\n\"name\" = \"b\"\n",
      "firm = []\n[[firm]]\n",
      "stand = \"x\"\n[stand]\n",
      "[firm]\n[[firm]]\n",
      "firm.x = 1\n[firm]\n",
      "[[firm]]\nname = \"A\"\n[firm]\n",
      "stand = \"\\x41\"\n",
      "stand = \"\\e\"\n",
      "stand = \"\\uD800\"\n",
      "stand = \"\\U00110000\"\n",
      "stand = { a = 1, }\n",
      "stand = {\n a = 1 }\n",
      "firm = [{ name = \"A\" },,]\n",
      "stand = 'a\nb'\n",
      "stand = \"a\x7f\"\n",
      "stand = \"\"\"a\x01\"\"\"\n",
      "firm = [{ program = [{ accounts = [01] }] }]\n",
      "firm = [{ program = [{ accounts = [1__0, 1_] }] }]\n",
      "firm = [{ program = [{ accounts = [1.e3] }] }]\n",
      "= \"x\"\n",
      "st and = \"x\"\n",
      "stand = \"x\" \"y\"\n",
      "stand = \"x\"\x0b\n",
  };
  const fs::path dir = fs::temp_directory_path() / ("qb_prop_tomllib_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string ours;
  for (size_t i = 0; i < texts.size(); ++i) {
    std::ofstream(dir / (std::to_string(i) + ".toml"), std::ios::binary) << texts[i];
    ours += summary_of(texts[i]) + "\n";
  }
  const std::string cmd =
      "python3 -c \"import tomllib,sys,os\n"
      "for i in range(int(sys.argv[2])):\n"
      "  try: d = tomllib.load(open(os.path.join(sys.argv[1], str(i) + '.toml'), 'rb'))\n"
      "  except tomllib.TOMLDecodeError: print('ERR'); continue\n"
      "  fs = d.get('firm', [])\n"
      "  if not isinstance(fs, list): print('READER'); continue\n"
      "  print(' '.join(['OK ' + d.get('stand', '').encode().hex()] + [f.get('name', '').encode().hex() + ':' + "
      "''.join('[' + ''.join(format(float(a), '.17g') + ',' for a in p.get('accounts', [])) + ']' "
      "for p in f.get('program', [])) for f in fs]))\n"
      "\" " + dir.string() + " " + std::to_string(texts.size());
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string theirs;
  char buf[4096];
  while (fgets(buf, sizeof buf, p)) theirs += buf;
  EXPECT_EQ(::pclose(p), 0);
  fs::remove_all(dir);
  std::istringstream a(ours), b(theirs);
  std::string la, lb;
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_TRUE(std::getline(a, la) && std::getline(b, lb)) << i;
    // A map where a list belongs is the records reader's refusal, past the parser.
    if (lb == "READER") EXPECT_EQ(la.rfind("READER ", 0), 0u) << texts[i];
    else EXPECT_EQ(la, lb) << texts[i];
  }
}

class CatalogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qb_prop_load_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  void put(const std::string& text) { std::ofstream(dir / "prop_catalog.toml", std::ios::binary) << text; }
  std::string content() {
    std::ifstream in(dir / "prop_catalog.toml", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir;
};

TEST_F(CatalogFiles, NoUserFileGivesShippedSilently) {
  LoadedCatalog l = load_prop_catalog(dir);
  EXPECT_EQ(l.catalog.firm.size(), 77u);
  EXPECT_FALSE(l.warning);
  EXPECT_FALSE(l.user_file_refused);
}

TEST_F(CatalogFiles, ValidUserFileReplacesShipped) {
  put("stand = \"2027-01-01\"\n[[firm]]\nname = \"A\"\nwebsite = \"https://a\"\nmarkets = [\"crypto\"]\n");
  LoadedCatalog l = load_prop_catalog(dir);
  EXPECT_FALSE(l.warning);
  ASSERT_EQ(l.catalog.firm.size(), 1u);
  EXPECT_EQ(l.catalog.stand, "2027-01-01");
}

TEST_F(CatalogFiles, RefusedUserFileIsReportedAndKept) {
  const std::string bad = "stand = \"x\"\n[[firm]]\nname = = 1\n";
  put(bad);
  LoadedCatalog l = load_prop_catalog(dir);
  ASSERT_TRUE(l.warning);
  EXPECT_EQ(l.warning->rfind("prop_catalog.toml ungültig, mitgelieferter Katalog aktiv: TOML parse error at line 3", 0), 0u)
      << *l.warning;
  EXPECT_TRUE(l.user_file_refused);
  EXPECT_EQ(l.catalog.firm.size(), 77u);
  EXPECT_EQ(content(), bad);

  put("[[firm]]\nname = \"A\"\nwebsite = \"https://a\"\nmarkets = [\"crypto\"]\n[[firm.program]]\nname = \"P\"\n"
      "accounts = [1000]\n");
  l = load_prop_catalog(dir);
  ASSERT_TRUE(l.warning);
  EXPECT_EQ(*l.warning, "prop_catalog.toml ungültig, mitgelieferter Katalog aktiv: A: P: max_dd fehlt");

  put("stand = \"\xff\xfe\"\n");
  l = load_prop_catalog(dir);
  ASSERT_TRUE(l.warning);
  EXPECT_EQ(*l.warning, "prop_catalog.toml ungültig, mitgelieferter Katalog aktiv: kein gültiges UTF-8");
}

TEST_F(CatalogFiles, ADeeplyNestedUserFileIsRefusedBeforeTheParserRecursesAndTheShippedOneIsActive) {
  std::string tables = "a = ";
  for (int i = 0; i < 5'000; ++i) tables += "{ b = ";
  tables += "1" + std::string(5'000, '}');
  struct Case {
    std::string value;  // from line 2, after "stand"
    size_t line, column;  // of the bracket that opens level 129
  };
  const std::vector<Case> cases = {
      {"a = " + std::string(7'000, '[') + std::string(7'000, ']'), 2, 133},
      {tables, 2, 4 + 128 * 6 + 1},
      {"a = " + std::string(1'000'000, '[') + std::string(1'000'000, ']'), 2, 133},
      {"a = [\"]]]\", '[[[', \"\"\"\n]]\"\"\"\", " + std::string(200, '[') + std::string(200, ']') + "]", 3, 8 + 128},
  };
  for (const Case& c : cases) {
    put("stand = \"x\"\n" + c.value + "\n");
    LoadedCatalog l = load_prop_catalog(dir);
    ASSERT_TRUE(l.warning);
    const std::string head = "prop_catalog.toml ungültig, mitgelieferter Katalog aktiv: TOML parse error at line " +
                             std::to_string(c.line) + ", column " + std::to_string(c.column) + "\n";
    EXPECT_EQ(l.warning->substr(0, head.size()), head) << l.warning->substr(0, 200);
    EXPECT_TRUE(l.warning->ends_with("|" + std::string(c.column, ' ') + "^\nVerschachtelung tiefer als 128 Ebenen\n"));
    EXPECT_TRUE(l.user_file_refused);
    EXPECT_EQ(l.catalog.firm.size(), 77u);
  }
  // 128 levels, brackets in strings and comments: read, then refused for the unknown key only.
  put("stand = \"[[[{{{\" # " + std::string(300, '[') + "\na = " + std::string(128, '[') + std::string(128, ']') +
      "\nb = '''" + std::string(300, '{') + "'''\n");
  LoadedCatalog l = load_prop_catalog(dir);
  ASSERT_TRUE(l.warning);
  EXPECT_TRUE(l.warning->ends_with("unknown field `a`, expected `stand` or `firm`\n")) << *l.warning;
}

TEST_F(CatalogFiles, WriteReplacesAtomically) {
  put("old");
  ASSERT_TRUE(write_prop_catalog_file(dir, "stand = \"n\"\nfirm = []\n"));
  EXPECT_EQ(content(), "stand = \"n\"\nfirm = []\n");
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1u);
  EXPECT_FALSE(write_prop_catalog_file(dir / "missing", "x"));
}

TEST(CatalogMerge, ReplacesInPlaceAppendsAndRereads) {
  PropCatalog c = shipped_prop_catalog();
  Firm upd{"ftmo", "https://ftmo.com", {AssetClass::forex_cfd}, "neu", {}};
  Firm fresh{"Neue Firma", "https://neu.example", {AssetClass::crypto}, "", {}};
  auto m = merge_prop_catalog(c, {upd, fresh}, "2027-02-03");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->stand, "2027-02-03");
  ASSERT_EQ(m->firm.size(), 78u);
  EXPECT_EQ(m->firm[0], upd);
  EXPECT_EQ(m->firm[77], fresh);
  EXPECT_EQ(m->firm[1], c.firm[1]);
  EXPECT_EQ(c.firm[0].name, "FTMO");

  Firm bad{"Kaputt", "http://x", {AssetClass::crypto}, "", {}};
  auto e = merge_prop_catalog(c, {bad}, "s");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "Kaputt: website muss mit https:// beginnen");
}

TEST(CatalogWriter, LeavesOutDefaultsAndWritesEmptyCatalogue) {
  EXPECT_EQ(prop_catalog_to_toml(PropCatalog{"s", {}}), "stand = \"s\"\nfirm = []\n");
  auto back = parse_prop_catalog("stand = \"s\"\nfirm = []\n");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->firm.empty());
  Program p;
  p.name = "I \"q\"\n";
  p.accounts = {5000};
  p.max_dd_pct = 5;
  PropCatalog c{"s", {Firm{"F", "https://f", {AssetClass::perps}, "", {p}}}};
  const std::string t = prop_catalog_to_toml(c);
  EXPECT_EQ(t.find("phases"), std::string::npos);
  EXPECT_EQ(t.find("dd_lock"), std::string::npos);
  EXPECT_NE(t.find("fees = []\n"), std::string::npos);
  EXPECT_NE(t.find("split = 80.0\n"), std::string::npos);
  EXPECT_NE(t.find("name = \"I \\\"q\\\"\\n\"\n"), std::string::npos);
  auto r = parse_prop_catalog(t);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, c);
}

TEST(FirmJson, ValueAndTextForms) {
  Firm f{"A", "https://a", {}, "", {}};
  const Json v = firm_to_value(f);
  EXPECT_EQ(v.size(), 3u);
  EXPECT_TRUE(v["markets"].is_array());
  auto back = firm_from_value(v);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, f);
  Program p;
  p.name = "P";
  p.accounts = {10000};
  p.phases = {PhaseSpec{10.0, {}, 4, 0}};
  p.max_qty = Amount{3.0};
  f.program = {p};
  f.markets = {AssetClass::futures};
  const std::string text = firm_to_pretty_json(f);
  EXPECT_EQ(text.rfind("{\n  \"name\": \"A\",\n  \"website\": \"https://a\",\n  \"markets\": [\n    \"futures\"\n  ],\n"
                       "  \"program\": [\n    {\n      \"name\": \"P\",\n      \"accounts\": [\n        10000.0\n      ],\n",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("\"min_days\": 4\n"), std::string::npos);
  EXPECT_NE(text.find("\"max_qty\": 3.0,"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  auto parsed = firm_from_value(Json::parse(text));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, f);
  EXPECT_EQ(firm_from_value(Json::parse(R"({"markets":["Futures"]})")).error(),
            "unknown variant `Futures`, expected one of `forex_cfd`, `futures`, `crypto`, `perps`");
}

}  // namespace
}  // namespace qb
