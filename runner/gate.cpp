/*
 * Decides whether a Rust strategy source may be compiled, by reading its tokens and not by parsing
 * it. The text is decoded to scalar values, the Lexer cuts them into tokens and notes where doc
 * comments stood, and scan() walks the tokens once and reports the first rule broken. Doc comments
 * are tied to the tokens by index, so both lists must come from the same run. lex_source gives out
 * the tokens alone, while check_source applies the size limit and the rules as well.
 */
#include "runner/gate.h"
#include "common/utf8.h"

#include <algorithm>
#include <fmt/format.h>

#include "common/text.h"
#include "runner/gate_unicode.h"

namespace qb {
namespace {

// The ranges must be sorted and must not overlap. The search finds the first range that starts
// after `c`, so only the one before it can hold `c`. With 10–20 and 30–40, the value 25 leads to
// 30–40, steps back to 10–20 and fails on the upper end.
bool in_ranges(std::span<const gate_unicode::CodeRange> r, char32_t c) {
  auto it = std::upper_bound(r.begin(), r.end(), uint32_t(c),
                             [](uint32_t v, const gate_unicode::CodeRange& x) { return v < x.lo; });
  if (it == r.begin()) return false;
  --it;
  return c >= it->lo && c <= it->hi;
}

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
// Lower code points are answered without a search; ASCII letters are left to is_ascii_alpha.
bool is_alpha_hi(char32_t c) { return c >= 0xAA && in_ranges(gate_unicode::alphabetic, c); }
bool is_numeric_hi(char32_t c) { return c >= 0xB2 && in_ranges(gate_unicode::numeric, c); }

bool ident_start(char32_t c) { return c == '_' || is_ascii_alpha(c) || is_alpha_hi(c); }
bool ident_continue(char32_t c) {
  return c == '_' || is_ascii_alpha(c) || is_ascii_digit(c) || is_alpha_hi(c) || is_numeric_hi(c);
}

// Rust's own white space (Pattern_White_Space): the gate must cut tokens exactly where rustc
// does, or a mark such as U+200E between `#` and `[` hides an attribute from the scan.
bool is_white(char32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return true;
  switch (c) {
    case 0x85: case 0x200E: case 0x200F: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

// UTF-8 to scalar values; the input is taken as UTF-8, an invalid byte becomes U+FFFD.
std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0, n = s.size();
  // Checks the bound as well as the 10xxxxxx pattern, so a sequence cut off by the end of the
  // input counts as invalid and is not read past it.
  auto cont = [&](size_t k) { return k < n && (uint8_t(s[k]) & 0xC0) == 0x80; };
  while (i < n) {
    uint8_t b = uint8_t(s[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
    } else if (b >= 0xC2 && b < 0xE0 && cont(i + 1)) {
      // C3 A9 gives 3 << 6 | 0x29 = 0xE9. Lead bytes C0 and C1 are excluded above because they
      // could only encode ASCII in two bytes.
      out.push_back(char32_t((b & 0x1F) << 6 | (uint8_t(s[i + 1]) & 0x3F)));
      i += 2;
    } else if (b >= 0xE0 && b < 0xF0 && cont(i + 1) && cont(i + 2)) {
      char32_t c = (b & 0x0F) << 12 | (uint8_t(s[i + 1]) & 0x3F) << 6 | (uint8_t(s[i + 2]) & 0x3F);
      // Overlong forms and surrogates are refused. Only the lead byte is consumed, so E0 80 80
      // becomes three U+FFFD, one per byte.
      if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) {
        out.push_back(0xFFFD);
        ++i;
      } else {
        out.push_back(c);
        i += 3;
      }
    } else if (b >= 0xF0 && b < 0xF5 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      char32_t c = (b & 0x07) << 18 | (uint8_t(s[i + 1]) & 0x3F) << 12 |
                   (uint8_t(s[i + 2]) & 0x3F) << 6 | (uint8_t(s[i + 3]) & 0x3F);
      if (c < 0x10000 || c > 0x10FFFF) {
        out.push_back(0xFFFD);
        ++i;
      } else {
        out.push_back(c);
        i += 4;
      }
    } else {
      out.push_back(0xFFFD);
      ++i;
    }
  }
  return out;
}

// The reverse of decode, used for identifier text so that it can be compared with the UTF-8 name
// lists.
std::string encode(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(char(0xE0 | (c >> 12)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (c >> 18)));
      out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// `line` is where the construct opened; callers save it before the line counter moves on.
Err unclosed(uint64_t line, const char* what) {
  return err(fmt::format("Zeile {}: {} nicht geschlossen", line, what));
}

// A doc comment: rustc turns it into the tokens `#` `[doc = "…"]`, which a macro can take apart.
struct DocMark {
  size_t before;  // index of the token that follows it
  uint64_t line;
};

// Holds the source by reference, so the decoded string must outlive it. `i` is the next character
// to read, and `line` must be raised for each newline passed over, or later messages name the
// wrong line.
struct Lexer {
  const std::u32string& c;
  size_t i = 0;
  uint64_t line = 1;
  std::vector<SourceToken> out;
  std::vector<DocMark> docs;

  // The size of `out` is the index the next token will get, which is how scan() finds the doc
  // comment's place again.
  void mark_doc() { docs.push_back(DocMark{out.size(), line}); }

  // Gives 0 past the end, so lookahead needs no bound check. Where a real NUL must be told from
  // the end, has() is asked too.
  char32_t at(size_t k) const { return k < c.size() ? c[k] : 0; }
  bool has(size_t k) const { return k < c.size(); }

  // A literal keeps no text, so words inside strings never meet the name rules. It is pushed after
  // its newlines are counted, so a string over several lines carries the line of its closing
  // quote.
  void push_lit() { out.push_back(SourceToken{TokenKind::Lit, {}, 0, line}); }
  void push_punct(char32_t ch) { out.push_back(SourceToken{TokenKind::Punct, {}, ch, line}); }
  void push_ident(size_t from, size_t to) {
    out.push_back(SourceToken{TokenKind::Ident, encode(std::u32string_view(c).substr(from, to - from)), 0, line});
  }

  // i at the opening quote.
  Status escaped_string() {
    uint64_t start = line;
    ++i;
    while (has(i)) {
      char32_t ch = c[i];
      if (ch == '\\') {
        // The step of two below jumps over the escaped character, which keeps `\"` from ending the
        // string; an escaped newline therefore has to be counted here.
        if (has(i + 1) && c[i + 1] == '\n') ++line;
        i += 2;
      } else if (ch == '"') {
        ++i;
        push_lit();
        return ok_status();
      } else {
        if (ch == '\n') ++line;
        ++i;
      }
    }
    return unclosed(start, "String");
  }

  // i at the opening quote; `start` is the line where the literal began.
  Status raw_string(size_t hashes, uint64_t start) {
    ++i;
    while (has(i)) {
      char32_t ch = c[i];
      if (ch == '"') {
        // The quote closes only if as many `#` follow as stood before the opening one. In `r##"a"#
        // b"##` the second quote has one and stays text; the last has two and ends the literal.
        size_t k = 0;
        while (k < hashes && at(i + 1 + k) == '#') ++k;
        if (k == hashes) {
          i += 1 + hashes;
          push_lit();
          return ok_status();
        }
        ++i;
      } else {
        if (ch == '\n') ++line;
        ++i;
      }
    }
    return unclosed(start, "Roh-String");
  }

  Status run() {
    while (has(i)) {
      char32_t ch = c[i];
      char32_t next = at(i + 1);
      bool has_next = has(i + 1);
      // Comes before is_white, which also accepts a newline but would not count the line.
      if (ch == '\n') {
        ++line;
        ++i;
      } else if (is_white(ch)) {
        ++i;
      } else if (ch == '/' && has_next && next == '/') {
        // `///` (not `////`) and `//!` are doc comments.
        if ((at(i + 2) == '/' && at(i + 3) != '/') || at(i + 2) == '!') mark_doc();
        while (has(i) && c[i] != '\n') ++i;
      } else if (ch == '/' && has_next && next == '*') {
        // `/**` (not `/**/` or `/***`) and `/*!` are doc comments.
        if ((at(i + 2) == '*' && has(i + 3) && at(i + 3) != '*' && at(i + 3) != '/') || at(i + 2) == '!') mark_doc();
        uint64_t start = line;
        int depth = 0;
        do {
          if (!has(i)) return unclosed(start, "Kommentar");
          if (c[i] == '/' && at(i + 1) == '*' && has(i + 1)) {
            ++depth;
            i += 2;
          } else if (c[i] == '*' && at(i + 1) == '/' && has(i + 1)) {
            --depth;
            i += 2;
          } else {
            if (c[i] == '\n') ++line;
            ++i;
          }
        } while (depth > 0);
      } else if (ch == '"') {
        if (auto s = escaped_string(); !s) return s;
      } else if (ch == '\'') {
        if (has_next && next == '\\') {
          uint64_t start = line;
          if (!has(i + 2) || c[i + 2] == '\n') return unclosed(start, "Char-Literal");
          i += 3;
          for (;;) {
            if (!has(i) || c[i] == '\n') return unclosed(start, "Char-Literal");
            if (c[i] == '\'') {
              ++i;
              push_lit();
              break;
            }
            if (c[i] == '\\') {
              if (has(i + 1) && c[i + 1] == '\n') ++line;
              i += 2;
            } else {
              ++i;
            }
          }
        } else if (has(i + 2) && c[i + 2] == '\'') {
          if (next == '\n') ++line;
          i += 3;
          push_lit();
        } else {
          // No closing quote two places on, so this is a lifetime or label. Its name is lexed next
          // as an ordinary identifier and meets the same rules as one.
          push_punct('\'');
          ++i;
        }
      } else if (ident_start(ch)) {
        size_t from = i;
        size_t j = i + 1;
        while (has(j) && ident_continue(c[j])) ++j;
        std::u32string_view word = std::u32string_view(c).substr(from, j - from);
        bool prefix = word == U"r" || word == U"b" || word == U"c" || word == U"br" || word == U"cr";
        bool raw = word == U"r" || word == U"br" || word == U"cr";
        // The prefix must touch the quote. Without this case `r"\"` would be read with escapes and
        // swallow the code behind it.
        if (prefix && has(j) && c[j] == '"') {
          i = j;
          if (raw) {
            if (auto s = raw_string(0, line); !s) return s;
          } else if (auto s = escaped_string(); !s) {
            return s;
          }
          continue;
        }
        if (raw && has(j) && c[j] == '#') {
          size_t k = j;
          while (has(k) && c[k] == '#') ++k;
          size_t run = k - j;
          if (has(k) && c[k] == '"') {
            uint64_t start = line;
            i = k;
            if (auto s = raw_string(run, start); !s) return s;
            continue;
          }
          // `r#name` yields the same token as `name`, so the raw spelling does not get round the
          // name lists.
          if (word == U"r" && run == 1 && has(k) && ident_start(c[k])) {
            size_t e = k + 1;
            while (has(e) && ident_continue(c[e])) ++e;
            push_ident(k, e);
            i = e;
            continue;
          }
        }
        // A prefix with no string behind it is a plain word. `b'x'` also comes here: `b` becomes
        // an identifier and the rest is read as a char literal on the next turn.
        push_ident(from, j);
        i = j;
      } else if (is_ascii_digit(ch)) {
        size_t j = i + 1;
        while (has(j)) {
          char32_t d = c[j];
          // A dot belongs to the number only before a digit. `1.5` is one literal, `1..5` is a
          // literal, two dots and a literal, and `1.max` leaves `max` as an identifier that the
          // scan can see.
          if (ident_continue(d) || (d == '.' && is_ascii_digit(at(j + 1)) && has(j + 1))) {
            ++j;
          } else {
            break;
          }
        }
        push_lit();
        i = j;
      } else {
        push_punct(ch);
        ++i;
      }
    }
    return ok_status();
  }
};

// Whole words are compared, so a longer identifier that merely contains a listed word passes.
bool refused(std::string_view s) {
  return std::find(REFUSED_IDENTS.begin(), REFUSED_IDENTS.end(), s) != REFUSED_IDENTS.end();
}
bool allowed_attr(std::string_view s) {
  return std::find(ALLOWED_ATTRIBUTES.begin(), ALLOWED_ATTRIBUTES.end(), s) != ALLOWED_ATTRIBUTES.end();
}
// False past the end, as is is_ident, so scan() can look ahead from the last token.
bool is_punct(const std::vector<SourceToken>& t, size_t k, char32_t ch) {
  return k < t.size() && t[k].kind == TokenKind::Punct && t[k].ch == ch;
}
bool is_ident(const std::vector<SourceToken>& t, size_t k) {
  return k < t.size() && t[k].kind == TokenKind::Ident;
}

bool is_open(const SourceToken& t) { return t.kind == TokenKind::Punct && (t.ch == '(' || t.ch == '[' || t.ch == '{'); }
bool is_close(const SourceToken& t) { return t.kind == TokenKind::Punct && (t.ch == ')' || t.ch == ']' || t.ch == '}'); }

// The group opened at k belongs to a macro: `name!(…)` or `macro_rules! name { … }`.
bool opens_macro(const std::vector<SourceToken>& t, size_t k) {
  // For `vec![` the tokens before the bracket are `!` and a name. The next line covers
  // `macro_rules! name {`, where the macro's own name stands between. The tests on `k` keep the
  // unsigned index from wrapping.
  if (k >= 2 && is_punct(t, k - 1, '!') && is_ident(t, k - 2)) return true;
  return k >= 3 && is_ident(t, k - 1) && is_punct(t, k - 2, '!') && is_ident(t, k - 3);
}

constexpr std::string_view NO_NAME = "Attribut ohne festen Namen ist nicht erlaubt";

// The first rule broken, as "Zeile {}: {}", or nothing.
std::string scan(const std::vector<SourceToken>& t, const std::vector<DocMark>& docs) {
  // For each open group: whether it lies inside a macro's input or body, where a doc comment
  // is a lone `#` that a fragment such as `$h:tt` can carry off to any other place.
  std::vector<bool> in_macro;
  // Only moves forward: the marks lie in source order, so each is judged once, by the groups open
  // at its place.
  size_t next_doc = 0;
  auto doc_in_macro = [&](size_t before) -> const DocMark* {
    for (; next_doc < docs.size() && docs[next_doc].before <= before; ++next_doc)
      if (!in_macro.empty() && in_macro.back()) return &docs[next_doc];
    return nullptr;
  };
  for (size_t k = 0; k < t.size(); ++k) {
    const SourceToken& tok = t[k];
    // Must run before the token changes `in_macro`. In `m!{ /// x` with `}` on the next line, the
    // mark points at `}`, and it has to be judged while that group is still open.
    if (const DocMark* d = doc_in_macro(k)) return fmt::format("Zeile {}: {}", d->line, NO_NAME);
    if (is_open(tok)) {
      // A group nested in a macro's group inherits the mark, as in `m!({ … })`, since the macro
      // receives everything inside.
      in_macro.push_back((!in_macro.empty() && in_macro.back()) || opens_macro(t, k));
    } else if (is_close(tok) && !in_macro.empty()) {
      in_macro.pop_back();
    }
    auto fail = [&](const std::string& m) { return fmt::format("Zeile {}: {}", tok.line, m); };
    if (tok.kind == TokenKind::Ident) {
      if (refused(tok.text)) return fail(fmt::format("`{}` ist in Strategien nicht erlaubt", tok.text));
      if (tok.text == "mod") {
        // Inside a macro body the name may be a fragment: for `mod $n {` the `$` is stepped over,
        // and name and brace are looked for after it. `mod name;` fails, since it would pull in a
        // file that this scan has not read.
        size_t j = is_punct(t, k + 1, '$') ? k + 2 : k + 1;
        if (!(is_ident(t, j) && is_punct(t, j + 1, '{')))
          return fail("nur Inline-Module (`mod name { … }`) sind erlaubt");
      }
    } else if (tok.kind == TokenKind::Punct && tok.ch == '#') {
      if (is_punct(t, k + 1, '[')) {
        // `#[$x]` ends here, because its name is only known once the macro is expanded.
        if (!is_ident(t, k + 2)) return fail(std::string(NO_NAME));
        // Only the name is looked up. The tokens after it are still visited by the loop, so a
        // refused word among the arguments is found too.
        if (!allowed_attr(t[k + 2].text))
          return fail(fmt::format("Attribut `#[{}]` ist nicht erlaubt", message_excerpt(t[k + 2].text)));
      } else if (is_punct(t, k + 1, '!')) {
        return fail("innere Attribute (`#![…]`) sind nicht erlaubt");
      } else {
        // A lone `#` only serves to assemble an attribute elsewhere, e.g. passed through a
        // macro as `m!(#, [no_mangle])` or written as `# $b` in a macro body.
        return fail(std::string(NO_NAME));
      }
    }
  }
  // Marks behind the last token have no `k` in the loop and are judged here.
  if (const DocMark* d = doc_in_macro(t.size())) return fmt::format("Zeile {}: {}", d->line, NO_NAME);
  return {};
}

}  // namespace

Result<std::vector<SourceToken>> lex_source(std::string_view src) {
  // Needs a name of its own, since the Lexer only refers to it.
  std::u32string chars = decode(src);
  Lexer lx{chars, 0, 1, {}, {}};
  if (auto s = lx.run(); !s) return std::move(s).take_error();
  return std::move(lx.out);
}

Status check_source(std::string_view name, std::string_view src) {
  // Comes before decoding, which takes four bytes for each character. A source of exactly the
  // limit is accepted.
  if (src.size() > MAX_SOURCE_BYTES)
    return err(fmt::format("{}: Strategie zu groß ({} KB, max. {} KB)", name, src.size() / 1024,
                           MAX_SOURCE_BYTES / 1024));
  std::u32string chars = decode(src);
  Lexer lx{chars, 0, 1, {}, {}};
  if (auto s = lx.run(); !s) return err(fmt::format("{}: {}", name, s.error()));
  // An empty text means that no rule was broken.
  std::string bad = scan(lx.out, lx.docs);
  if (!bad.empty()) return err(fmt::format("{}: {}", name, bad));
  return ok_status();
}

}  // namespace qb
