// Source gate for user strategies: a size limit and a small Rust lexer whose token list is
// scanned for refused identifiers, file modules and attributes outside a closed list.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qb {

constexpr size_t MAX_SOURCE_BYTES = 200 * 1024;

inline constexpr std::array<std::string_view, 12> REFUSED_IDENTS = {
    "env",           "asm",           "extern",        "include",
    "naked_asm",     "option_env",    "global_asm",    "proc_macro",
    "include_str",   "include_bytes", "proc_macro_derive", "proc_macro_attribute"};

inline constexpr std::array<std::string_view, 17> ALLOWED_ATTRIBUTES = {
    "doc",    "cfg",     "warn",    "deny",     "cold",       "repr",         "allow",
    "derive", "forbid",  "expect",  "inline",   "clippy",     "rustfmt",      "must_use",
    "deprecated", "track_caller", "non_exhaustive"};

enum class TokenKind : uint8_t { Ident, Punct, Lit };

struct SourceToken {
  TokenKind kind;
  std::string text;  // Ident only (a raw identifier without its r#)
  char32_t ch = 0;   // Punct only
  uint64_t line = 1;
};

// The token list, or the first lexical error: "Zeile {}: {} nicht geschlossen".
Result<std::vector<SourceToken>> lex_source(std::string_view src);

// Accepts the source or answers "{name}: {gate text}".
Status check_source(std::string_view name, std::string_view src);

}  // namespace qb
