#include "live/market_feed.h"

#include <cmath>

#include <fmt/format.h>

namespace qb {

void push_feed_bar(Bars& bars, const LiveBar& b) {
  if (bars.size() >= MARKET_FEED_MAX_BARS) {
    // Trim a tenth at once, so that the columns are not shifted on every candle.
    const size_t drop = MARKET_FEED_MAX_BARS / 10;
    bars.t.erase(bars.t.begin(), bars.t.begin() + static_cast<ptrdiff_t>(drop));
    for (auto* col : {&bars.o, &bars.h, &bars.l, &bars.c, &bars.v})
      col->erase(col->begin(), col->begin() + static_cast<ptrdiff_t>(drop));
  }
  push_bar(bars, b.time, b.open, b.high, b.low, b.close, b.volume);
}

std::optional<std::string> refuse_candle(const LiveBar& b, int64_t now_us) {
  if (!std::isfinite(b.open) || !std::isfinite(b.high) || !std::isfinite(b.low) || !std::isfinite(b.close) ||
      std::isnan(b.volume))
    return fmt::format("Kerze {} UTC verworfen: Preis ist keine Zahl", civil_from_micros(b.time));
  if (b.time > now_us)
    return fmt::format("Kerze {} UTC verworfen: Beginn liegt in der Zukunft", civil_from_micros(b.time));
  return std::nullopt;
}

int64_t unix_micros_now() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace qb
