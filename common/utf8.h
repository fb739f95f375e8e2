#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace qb {

namespace utf8_detail {

// Allowed range of the first continuation byte after lead byte c (rules out overlong forms,
// surrogates and code points above U+10FFFF); 0 when c cannot start a sequence.
inline size_t lead_length(unsigned c, unsigned* lo, unsigned* hi) {
  *lo = 0x80;
  *hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) {
    if (c == 0xE0) *lo = 0xA0;
    if (c == 0xED) *hi = 0x9F;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (c == 0xF0) *lo = 0x90;
    if (c == 0xF4) *hi = 0x8F;
    return 4;
  }
  return 0;
}

}  // namespace utf8_detail

// Length of the valid UTF-8 sequence that starts at s[i] (i < s.size()), or 0.
inline size_t utf8_sequence_length(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (p[i] < 0x80) return 1;
  unsigned lo, hi;
  const size_t len = utf8_detail::lead_length(p[i], &lo, &hi);
  if (len == 0 || i + len > s.size()) return 0;
  if (p[i + 1] < lo || p[i + 1] > hi) return 0;
  for (size_t k = 2; k < len; ++k)
    if (p[i + k] < 0x80 || p[i + k] > 0xBF) return 0;
  return len;
}

inline bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Imported files are mostly ASCII: pass eight such bytes at a time.
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t len = utf8_sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Text with each maximal invalid subpart replaced by one U+FFFD (as Rust's from_utf8_lossy).
inline std::string utf8_lossy(std::string_view s) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size() + 16);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      const size_t start = i;
      while (i < n && p[i] < 0x80) ++i;
      out.append(s.data() + start, i - start);
      continue;
    }
    unsigned lo, hi;
    const size_t len = utf8_detail::lead_length(p[i], &lo, &hi);
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t k = 1;
    if (i + 1 < n && p[i + 1] >= lo && p[i + 1] <= hi) {
      k = 2;
      while (k < len && i + k < n && p[i + k] >= 0x80 && p[i + k] <= 0xBF) ++k;
    }
    if (k == len) out.append(s.data() + i, len);
    else out += kReplacement;
    i += k;
  }
  return out;
}

// Appends code point cp (at most U+10FFFF) as UTF-8.
inline void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

inline std::string utf8_lossy(const unsigned char* p, size_t n) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(p), n));
}

// Longest piece of outside input quoted in a message: a 100 MB line must not come back whole.
inline constexpr size_t MAX_QUOTED_CHARS = 200;

// At most max_chars characters of s (an invalid byte counts as one and reads as U+FFFD), with
// "…" when something was cut.
inline std::string message_excerpt(std::string_view s, size_t max_chars = MAX_QUOTED_CHARS) {
  size_t i = 0, chars = 0;
  while (i < s.size() && chars < max_chars) {
    const size_t len = utf8_sequence_length(s, i);
    i += len ? len : 1;
    ++chars;
  }
  std::string out = utf8_lossy(s.substr(0, i));
  if (i < s.size()) out += "…";
  return out;
}

}  // namespace qb
