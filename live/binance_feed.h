// Closed one-minute candles of one Binance spot symbol: REST klines for the past and every gap,
// then the WebSocket kline stream, with reconnects and a doubling wait after failures.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "data/binance.h"
#include "live/market.h"

namespace qb {

constexpr const char* BINANCE_REST_BASE = "https://api.binance.com";
constexpr const char* BINANCE_WS_BASE = "wss://stream.binance.com:9443";
constexpr long BINANCE_REST_TIMEOUT_MS = 30'000;
constexpr size_t BINANCE_PAGE = 1000;
constexpr int BINANCE_MAX_DELAY_S = 60;
constexpr auto BINANCE_READ_LIMIT = std::chrono::milliseconds(250);
constexpr auto BINANCE_SILENCE = std::chrono::seconds(90);

// Base addresses without a trailing "/".
struct BinanceEndpoints {
  std::string rest_base;
  std::string ws_base;
};

// The public hosts, or QB_BINANCE_REST_BASE / QB_BINANCE_WS_BASE when set.
BinanceEndpoints binance_default_endpoints();

// The monotonic clock and the pause of the feed; tests advance a clock of their own.
struct FeedClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  static FeedClock real();
};

struct FeedOutcome {
  enum class Kind { Stopped, Disconnected, Fatal, Retry };
  Kind kind = Kind::Stopped;
  std::string text;
};

using LiveConsumer = std::function<bool(LiveMsg)>;

// Candles from start_us on (ascending, without repeats), or the failure (Fatal or Retry).
struct RestKlines {
  std::vector<LiveBar> bars;
  std::optional<FeedOutcome> failure;
};

// Without an end the last candle (still forming) is left out.
RestKlines binance_rest_klines(const HttpClient& http, const BinanceEndpoints& ep, std::string_view symbol,
                               int64_t start_us, std::optional<int64_t> end_us);

FeedOutcome binance_kline_stream(const HttpClient& http, const BinanceEndpoints& ep, std::string_view symbol,
                                 int64_t& last_t, const std::atomic<bool>& stop, const LiveConsumer& consumer,
                                 const FeedClock& clock);

// Blocks until the stop flag is seen, the consumer declines (success) or a fatal error.
Status run_binance_feed(const BinanceEndpoints& ep, std::string_view symbol, int64_t start,
                        const std::atomic<bool>& stop, const LiveConsumer& consumer,
                        const FeedClock& clock = FeedClock::real());

// The symbol as it may enter an address: letters and digits as they are, the rest %XX.
std::string url_symbol(std::string_view symbol);

}  // namespace qb
