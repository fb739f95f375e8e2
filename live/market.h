// What every live feed hands its consumer, and the one form of a live market text.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "runner/host_live.h"

namespace qb {

// A closed one-minute candle or a status text; the consumer owns it.
struct LiveMsg {
  std::variant<LiveBar, std::string> v;

  static LiveMsg bar(const LiveBar& b) { return LiveMsg{b}; }
  static LiveMsg text(std::string t) { return LiveMsg{std::move(t)}; }
  const LiveBar* as_bar() const { return std::get_if<LiveBar>(&v); }
  const std::string* as_text() const { return std::get_if<std::string>(&v); }
};

constexpr size_t MAX_LIVE_SYMBOL = 32;

// 1 to 32 bytes of ASCII letters, digits, '#', '+', '-', '.', '_', not beginning with '.'.
bool valid_live_symbol(std::string_view s);

// A decimal floating-point number (sign, fraction, exponent; "inf" and "nan" too, so that value
// rules rather than the reader refuse them); out of range reads as ±infinity.
std::optional<double> read_decimal(std::string_view s);

// "binance/SYMBOL" (upper case) or "mt5/SYMBOL" (as typed), or the German refusal.
Result<std::string> parse_live_market(std::string_view text);

}  // namespace qb
