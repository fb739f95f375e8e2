// Unicode property ranges for the strategy source lexer (generated table in gate_unicode.cpp).
#pragma once
#include <cstdint>
#include <span>

namespace qb::gate_unicode {

struct CodeRange {
  uint32_t lo, hi;  // inclusive
};

extern const std::span<const CodeRange> alphabetic;  // Alphabetic property
extern const std::span<const CodeRange> numeric;     // general categories Nd, Nl, No

}  // namespace qb::gate_unicode
