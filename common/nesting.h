// How deep a text nests its arrays and tables, found by a flat scan before a recursive parser
// (toml++) or a recursive consumer of the parsed value (copying or writing an nlohmann::json)
// sees it: a file or a peer must not be able to exhaust the stack.
#pragma once

#include <cstddef>
#include <string_view>

namespace qb {

// Generous for every real catalogue, contract, command and answer; the JSON records reader
// stops at the same depth.
inline constexpr size_t MAX_TEXT_NESTING = 128;

// The byte offset of the first `[` or `{` that opens level limit + 1, outside strings (basic,
// literal, both multi-line forms) and comments; npos when the text stays within the limit.
// Table headers count like arrays, which only errs on the deep side.
size_t toml_nesting_beyond(std::string_view text, size_t limit = MAX_TEXT_NESTING);

// The same for JSON text (strings with backslash escapes, no comments).
size_t json_nesting_beyond(std::string_view text, size_t limit = MAX_TEXT_NESTING);

}  // namespace qb
