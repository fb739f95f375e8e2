#include "common/nesting.h"

namespace qb {

namespace {

// Counts one opening bracket; true when it goes past the limit.
struct Depth {
  size_t now = 0, limit;
  bool open() { return ++now > limit; }
  void close() {
    if (now) --now;  // a stray closer must not hide later nesting
  }
};

}  // namespace

size_t toml_nesting_beyond(std::string_view t, size_t limit) {
  Depth d{0, limit};
  const size_t n = t.size();
  size_t i = 0;
  while (i < n) {
    const char c = t[i];
    if (c == '#') {
      while (i < n && t[i] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      const bool escapes = c == '"';
      if (i + 2 < n && t[i + 1] == c && t[i + 2] == c) {
        i += 3;
        while (i < n) {
          if (escapes && t[i] == '\\') {
            i += 2;
            continue;
          }
          if (t[i] == c && i + 2 < n && t[i + 1] == c && t[i + 2] == c) {
            i += 3;
            // One or two quotes right before the delimiter belong to the content.
            for (int k = 0; k < 2 && i < n && t[i] == c; ++k) ++i;
            break;
          }
          ++i;
        }
      } else {
        // A one-line string ends at its quote, or (invalid, where the parser stops) at the line end.
        ++i;
        while (i < n && t[i] != c && t[i] != '\n') {
          if (escapes && t[i] == '\\' && i + 1 < n && t[i + 1] != '\n') ++i;
          ++i;
        }
        if (i < n) ++i;
      }
      continue;
    }
    if (c == '[' || c == '{') {
      if (d.open()) return i;
    } else if (c == ']' || c == '}') {
      d.close();
    }
    ++i;
  }
  return std::string_view::npos;
}

size_t json_nesting_beyond(std::string_view t, size_t limit) {
  Depth d{0, limit};
  const size_t n = t.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = t[i];
    if (c == '"') {
      for (++i; i < n && t[i] != '"'; ++i)
        if (t[i] == '\\') ++i;
    } else if (c == '[' || c == '{') {
      if (d.open()) return i;
    } else if (c == ']' || c == '}') {
      d.close();
    }
  }
  return std::string_view::npos;
}

}  // namespace qb
