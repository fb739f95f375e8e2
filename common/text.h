#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/utf8.h"

namespace qb {

// ASCII white space as the C locale's isspace knows it.
inline constexpr std::string_view ASCII_SPACE = " \t\n\r\f\v";

inline std::string_view trim_ascii(std::string_view s) {
  const size_t a = s.find_first_not_of(ASCII_SPACE);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(ASCII_SPACE) - a + 1);
}

// Unicode's White_Space property.
inline bool is_unicode_white(char32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return true;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace text_detail {
// The scalar value of the valid sequence of length len at s[i].
inline char32_t scalar_at(std::string_view s, size_t i, size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  if (len == 1) return p[0];
  char32_t c = p[0] & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (p[k] & 0x3F);
  return c;
}
}  // namespace text_detail

// Removes Unicode white space at both ends; invalid UTF-8 is never white space.
inline std::string_view trim_unicode(std::string_view s) {
  size_t a = 0;
  while (a < s.size()) {
    const size_t len = utf8_sequence_length(s, a);
    if (len == 0 || !is_unicode_white(text_detail::scalar_at(s, a, len))) break;
    a += len;
  }
  size_t b = s.size();
  while (b > a) {
    size_t k = b - 1;
    while (k > a && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && b - k < 4) --k;
    const size_t len = utf8_sequence_length(s, k);
    if (len != b - k || !is_unicode_white(text_detail::scalar_at(s, k, len))) break;
    b = k;
  }
  return s.substr(a, b - a);
}

// The first n scalar values of valid UTF-8 text (all of it when shorter).
inline std::string_view utf8_prefix(std::string_view s, size_t n) {
  size_t i = 0;
  while (i < s.size() && n > 0) {
    const size_t len = utf8_sequence_length(s, i);
    i += len ? len : 1;
    --n;
  }
  return s.substr(0, i);
}

// Every Unicode white-space character removed; invalid UTF-8 is kept and is never white space.
inline std::string strip_unicode_white(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t len = utf8_sequence_length(s, i);
    const size_t step = len ? len : 1;
    if (len == 0 || !is_unicode_white(text_detail::scalar_at(s, i, len))) out.append(s.substr(i, step));
    i += step;
  }
  return out;
}

// Scalar values in s; an invalid byte counts as one.
inline size_t utf8_char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    const size_t len = utf8_sequence_length(s, i);
    i += len ? len : 1;
  }
  return n;
}

}  // namespace qb
