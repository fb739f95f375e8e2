#pragma once

#include <string_view>

namespace qb {

// ASCII white space as the C locale's isspace knows it.
inline constexpr std::string_view ASCII_SPACE = " \t\n\r\f\v";

inline std::string_view trim_ascii(std::string_view s) {
  const size_t a = s.find_first_not_of(ASCII_SPACE);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(ASCII_SPACE) - a + 1);
}

}  // namespace qb
