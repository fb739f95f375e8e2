#include "live/market.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "common/text.h"

namespace qb {

std::optional<double> read_decimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (p != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  if (ec != std::errc()) return std::nullopt;
  return v;
}

bool valid_live_symbol(std::string_view s) {
  if (s.empty() || s.size() > MAX_LIVE_SYMBOL || s[0] == '.') return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' ||
                    c == '+' || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> parse_live_market(std::string_view text) {
  auto refuse = [&] { return err(fmt::format("Markt `{}`: binance/SYMBOL (Spot) oder mt5/SYMBOL", text)); };
  const std::string_view t = trim_unicode(text);
  const size_t slash = t.find('/');
  if (slash == std::string_view::npos) return refuse();
  const std::string_view source = t.substr(0, slash);
  std::string_view symbol = t.substr(slash + 1);
  if (const size_t second = symbol.find('/'); second != std::string_view::npos) symbol = symbol.substr(0, second);
  if (!valid_live_symbol(symbol)) return refuse();
  if (source == "binance") {
    std::string s(symbol);
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return "binance/" + s;
  }
  if (source == "mt5") return "mt5/" + std::string(symbol);
  return refuse();
}

}  // namespace qb
