// The one call through which every consumer receives live candles: the Binance feed, or a
// subscription to the MetaTrader 5 bridge, which it starts on first use.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "live/binance_feed.h"
#include "live/mt5_bridge.h"

namespace qb {

constexpr auto MT5_FEED_WAIT = std::chrono::milliseconds(250);

// Runs on the caller's thread until the stop flag is seen or the consumer declines (success), or
// the feed cannot start or go on (its error text).
Status run_market_feed(const std::shared_ptr<Mt5Hub>& hub, std::string_view market, int64_t start,
                       const std::atomic<bool>& stop, const LiveConsumer& consumer);

}  // namespace qb
