#pragma once

#include <charconv>
#include <cmath>
#include <string>

namespace qb {

// Shortest decimal text that reads back exactly, without exponent ("14", "2.5", "0.0001");
// "NaN", "inf" and "-inf" for the values that have no decimal form.
inline std::string plain_decimal(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace qb
