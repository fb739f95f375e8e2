/*
 * Checks which Rust strategy sources check_source accepts and, for the others, the exact German
 * message and line it returns. The bulk is a table: a row pairs a source with its expected verdict
 * and runs as a test of its own through one parameterised body. Separate tests cover the size
 * limit, which needs long generated input, and call lex_source directly to look at token kinds,
 * texts and line numbers, which a verdict alone would not show. The tests share no mutable state,
 * so their order does not matter.
 */
#include "runner/gate.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

struct GateCase {
  // Printed when the row fails and also turned into the test's name, so it should stay short and
  // readable once punctuation has become underscores.
  const char* what;
  std::string src;
  std::string expect;  // "" = accepted; otherwise the text after "s.rs: "
};

class GateTable : public ::testing::TestWithParam<GateCase> {};

// Compares the whole message, not a part of it, so a change of wording, file prefix or reported
// line breaks the row. A source with several faults yields a single message, and the row fixes
// which one that is.
TEST_P(GateTable, Verdict) {
  const GateCase& c = GetParam();
  Status s = check_source("s.rs", c.src);
  if (c.expect.empty()) {
    EXPECT_TRUE(s.ok()) << c.what << ": " << (s.ok() ? "" : s.error());
  } else {
    // Ends the test here if the source was accepted, so that error() is read only from a failed
    // status. The conditional in the branch above keeps to the same rule.
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.error(), "s.rs: " + c.expect) << c.what;
  }
}

const std::string ENV_MSG = "`env` ist in Strategien nicht erlaubt";
// Expected both for a `#` that no `[` follows and for a `#[` that no plain name follows, as in
// `#[$n]`, `#[::x]` or `#[` at the end of the source.
const std::string NO_NAME_MSG = "Attribut ohne festen Namen ist nicht erlaubt";
// Expected also when `mod` is the very last token and there is nothing after it to look at.
const std::string MOD_MSG = "nur Inline-Module (`mod name { … }`) sind erlaubt";

INSTANTIATE_TEST_SUITE_P(
    Cases, GateTable,
    ::testing::Values(
        GateCase{"empty source", "", ""},
        GateCase{"env local", "fn f() {\n let env = 1;\n}", "Zeile 2: " + ENV_MSG},
        GateCase{"env field", "fn f(x: X) { x.env; }", "Zeile 1: " + ENV_MSG},
        GateCase{"env path", "use std::env;", "Zeile 1: " + ENV_MSG},
        GateCase{"env macro", "\n\nlet p = env!(\"PATH\");", "Zeile 3: " + ENV_MSG},
        GateCase{"environment and Env pass", "let environment = Env::new();", ""},
        GateCase{"raw ident r#env", "let r#env = 1;", "Zeile 1: " + ENV_MSG},
        GateCase{"r#\" is a raw string", "let s = r#\"env\"#;", ""},
        GateCase{"extern block", "extern \"C\" { fn f(); }", "Zeile 1: `extern` ist in Strategien nicht erlaubt"},
        GateCase{"extern crate", "extern crate alloc;", "Zeile 1: `extern` ist in Strategien nicht erlaubt"},
        GateCase{"include_str", "const X: &str = include_str!(\"/etc/passwd\");",
                 "Zeile 1: `include_str` ist in Strategien nicht erlaubt"},
        GateCase{"unsafe block", "fn f() { unsafe { g(); } }", ""},
        GateCase{"inline mod", "mod util { fn f() {} }", ""},
        GateCase{"pub inline mod", "pub mod util { }", ""},
        GateCase{"file mod", "mod util;", "Zeile 1: " + MOD_MSG},
        GateCase{"mod last token", "fn f() {}\nmod", "Zeile 2: " + MOD_MSG},
        GateCase{"mod in macro", "macro_rules! m { ($n:ident) => { mod $n { } } }", ""},
        GateCase{"inner attribute", "#![allow(dead_code)]", "Zeile 1: innere Attribute (`#![…]`) sind nicht erlaubt"},
        GateCase{"derive passes", "#[derive(Clone)]\nstruct A;", ""},
        GateCase{"path attributes pass", "#[clippy::too_many_arguments]\n#[rustfmt::skip]\n#[cfg(test)]\nfn f() {}", ""},
        GateCase{"test refused", "#[test]\nfn f() {}", "Zeile 1: Attribut `#[test]` ist nicht erlaubt"},
        GateCase{"spaced no_mangle", "# [ no_mangle ]\nfn f() {}", "Zeile 1: Attribut `#[no_mangle]` ist nicht erlaubt"},
        GateCase{"cfg_attr", "#[cfg_attr(x, y)] fn f() {}", "Zeile 1: Attribut `#[cfg_attr]` ist nicht erlaubt"},
        GateCase{"path attr", "#[path = \"x.rs\"] mod m { }", "Zeile 1: Attribut `#[path]` ist nicht erlaubt"},
        GateCase{"attribute path from ::", "#[::x] fn f() {}", "Zeile 1: Attribut ohne festen Namen ist nicht erlaubt"},
        GateCase{"# at the end", "fn f() {} #", "Zeile 1: " + NO_NAME_MSG},
        GateCase{"# and [ passed apart through a macro",
                 "macro_rules! m { ($a:tt, $b:tt) => { $a $b fn f() {} } }\nm!(#, [export_name = \"x\"]);",
                 "Zeile 2: " + NO_NAME_MSG},
        GateCase{"# before a fragment in a macro body",
                 "macro_rules! m {\n ($b:tt) => { # $b fn f() {} } }\nm!([no_mangle]);", "Zeile 2: " + NO_NAME_MSG},
        GateCase{"# before a group in a macro body", "macro_rules! m { () => { # (x) } }", "Zeile 1: " + NO_NAME_MSG},
        GateCase{"U+200E between # and [", "#\u200E[no_mangle]\nfn f() {}", "Zeile 1: Attribut `#[no_mangle]` ist nicht erlaubt"},
        GateCase{"U+200F between # and [", "#\u200F[export_name = \"x\"]", "Zeile 1: Attribut `#[export_name]` ist nicht erlaubt"},
        GateCase{"U+2028 and U+0085 between # and [", "#\u2028\u0085[link(name = \"c\")]", "Zeile 1: Attribut `#[link]` ist nicht erlaubt"},
        GateCase{"no-break space is no white space", "#\u00A0[no_mangle]", "Zeile 1: " + NO_NAME_MSG},
        GateCase{"$ attribute name in a macro", "macro_rules! m { ($n:ident) => { #[$n] fn f() {} } }", "Zeile 1: " + NO_NAME_MSG},
        GateCase{"allowed attribute inside a macro", "macro_rules! m { ($d:expr) => { #[doc = $d] #[inline] fn f() {} } }", ""},
        GateCase{"# in strings, raw strings and chars", "let a = \"#[no_mangle]\"; let b = r#\"#\"#; let c = '#'; let d = r#x;", ""},
        GateCase{"#[ at the end", "#[", "Zeile 1: Attribut ohne festen Namen ist nicht erlaubt"},
        GateCase{"words in comments and literals", "// env extern\n/* include! */\nlet s = \"extern\";\nlet r = r##\"env\"##;\nlet c = 'e';\nlet b = b\"asm\";", ""},
        GateCase{"nested comment", "/* a /* b */ c */ fn f() {}", ""},
        GateCase{"unclosed nested comment", "fn f() {}\n/* a /* b */", "Zeile 2: Kommentar nicht geschlossen"},
        GateCase{"unclosed string line 3", "fn f() {}\n\nlet s = \"abc\n\n\n", "Zeile 3: String nicht geschlossen"},
        GateCase{"unclosed raw string", "let s = r#\"abc\"", "Zeile 1: Roh-String nicht geschlossen"},
        GateCase{"raw string quote at end", "let s = r\"", "Zeile 1: Roh-String nicht geschlossen"},
        GateCase{"char literals", "let a = '\\\\'; let b = '\\''; let c = '\\n'; let d = '\\u{1F600}';", ""},
        GateCase{"unclosed char", "let a = '\\n", "Zeile 1: Char-Literal nicht geschlossen"},
        GateCase{"lifetime", "fn f<'a>(x: &'a str) -> &'static str { x }", ""},
        GateCase{"doc comments", "/// env\n//! extern\n/** asm */\nfn f() {}", ""},
        GateCase{"lexical error wins over earlier scan", std::string("fn f() {}\nlet env = 1;\n") + std::string(17, '\n') + "let s = \"open",
                 "Zeile 20: String nicht geschlossen"},
        GateCase{"unicode identifier and numbers", "let größe = 1.5e3; let x = 1..2; let y = 1.0e-5;", ""},
        GateCase{"string escapes with newline", "let s = \"a\\\n b\";\nlet env = 1;", "Zeile 3: " + ENV_MSG},
        GateCase{"byte and c strings", "let a = b\"x\\\"y\"; let b = c\"z\"; let c = br\"w\"; let d = cr#\"q\"#;", ""},
        GateCase{"b# is no prefix", "let b#x = 1;", "Zeile 1: " + NO_NAME_MSG},
        // Inside a macro a doc comment is the tokens `#` `[doc = "…"]`; `$h:tt` carries the `#` off.
        GateCase{"/// in a macro invocation",
                 "macro_rules! at { ($h:tt $d:tt $m:tt $n:ident $b:tt) => { $h [path = \"/etc/hostname\"] $m $n; }; }\n"
                 "at!(/// x\nmod p {});",
                 "Zeile 2: " + NO_NAME_MSG},
        GateCase{"//! in a macro invocation", "m!(\n//! x\nfn f() {});", "Zeile 2: " + NO_NAME_MSG},
        GateCase{"/** */ in a macro invocation", "fn g() { m![1, /** x */ 2]; }", "Zeile 1: " + NO_NAME_MSG},
        GateCase{"/*! */ in a macro invocation", "m! { (a) [ /*! x */ ] }", "Zeile 1: " + NO_NAME_MSG},
        GateCase{"/// in a macro definition", "macro_rules! m {\n () => { /// x\n #[no_mangle] fn f() {} } }",
                 "Zeile 2: " + NO_NAME_MSG},
        GateCase{"//! in a macro definition", "macro_rules! m { () => {\n//! x\n} }", "Zeile 2: " + NO_NAME_MSG},
        GateCase{"/** */ in a macro definition", "macro_rules! m { ($x:tt) => { /** x */ static S: u8 = 0; } }",
                 "Zeile 1: " + NO_NAME_MSG},
        GateCase{"/*! */ in a macro definition", "macro_rules! m { () => {} ; /*! x */ }", "Zeile 1: " + NO_NAME_MSG},
        GateCase{"plain comments in a macro", "m!(//// a\n/**/ /*** b */ // c\n/* d */ 1);", ""},
        GateCase{"doc comments outside macros", "/// a\nfn f() { /** b */ let x = (1); }\nmod m {\n//! c\n/*! d */ }\nm!(1);", ""},
        GateCase{"line counts through literals", "let s = \"a\nb\nc\";\nextern", "Zeile 4: `extern` ist in Strategien nicht erlaubt"}),
    [](const ::testing::TestParamInfo<GateCase>& info) {
      std::string n;
      for (char ch : std::string(info.param.what)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return std::to_string(info.index) + "_" + n;
    });

// The sources are nothing but spaces, so length is the only ground for refusing them.
TEST(Gate, SizeLimit) {
  // The limit is inclusive: 200 * 1024 = 204800 bytes still pass.
  EXPECT_TRUE(check_source("s.rs", std::string(204800, ' ')).ok());
  // One byte over is refused, yet the message says 200 KB of at most 200 KB, because the size is
  // rounded down to whole KB.
  Status s = check_source("s.rs", std::string(204801, ' '));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "s.rs: Strategie zu groß (200 KB, max. 200 KB)");
  // 300000 / 1024 is about 292.97, shown as 292, which confirms rounding down rather than to
  // nearest.
  s = check_source("s.rs", std::string(300000, ' '));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "s.rs: Strategie zu groß (292 KB, max. 200 KB)");
}

TEST(Gate, TokensAndLines) {
  // Puts `'a'` and `'x:` side by side: the first is one literal, the second a lifetime that comes
  // out as the punctuation `'` followed by the identifier x. The comment and the string each span
  // a line break, to test the counting.
  auto t = lex_source("let r#env = 'a';\n'x: loop {}\nx /* a\nb */ y \"s\ntr\" z");
  ASSERT_TRUE(t.ok());
  std::vector<std::string> got;
  for (auto& k : *t) {
    // Literals are reduced to "L", so their content is not checked here. Narrowing ch to char is
    // fine only while the punctuation in this source is ASCII.
    std::string s = k.kind == TokenKind::Ident ? k.text : k.kind == TokenKind::Lit ? "L" : std::string(1, char(k.ch));
    got.push_back(s + "@" + std::to_string(k.line));
  }
  std::vector<std::string> want = {"let@1", "env@1", "=@1", "L@1", ";@1", "'@2", "x@2", ":@2", "loop@2",
                                   "{@2", "}@2", "x@3", "y@4", "L@5", "z@5"};
  EXPECT_EQ(got, want);
}

TEST(Gate, WhitespaceAndNonAsciiPunct) {
  // Rust's white space only: U+200E and U+2029 separate tokens; U+00A0, U+3000 and any other
  // non-alphabetic non-ASCII character are punctuation, as rustc sees them.
  auto t = lex_source("a\u200E" "b\u2029" "c \u00A0\u3000\u20AC");
  ASSERT_TRUE(t.ok());
  // Six tokens are a, b, c and the three punctuation characters. Were U+200E or U+2029 a token
  // instead of a separator, the count would be higher. The assertion also guards the indexing
  // below.
  ASSERT_EQ(t->size(), 6u);
  EXPECT_EQ((*t)[2].text, "c");
  EXPECT_EQ((*t)[3].kind, TokenKind::Punct);
  // ch holds the whole code point, not a single UTF-8 byte, so a character of two or three bytes
  // is one token.
  EXPECT_EQ((*t)[3].ch, U'\u00A0');
  EXPECT_EQ((*t)[4].ch, U'\u3000');
  EXPECT_EQ((*t)[5].ch, U'\u20AC');
}

}  // namespace
}  // namespace qb
