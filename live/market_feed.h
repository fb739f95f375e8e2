// The live candle feed of one market, shared by the watches and the paper accounts: every candle
// since its start, its last status text, and its end.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "data/bars.h"
#include "live/market.h"

namespace qb {

// Two years of minutes; older candles leave the buffer first.
constexpr size_t MARKET_FEED_MAX_BARS = 1'051'200;
// A candle this old on arrival only fills the buffer: watches never fire on the past.
constexpr int64_t FRESH_CANDLE_US = 180'000'000;
// A feed that ended this long ago is replaced by the next caller.
constexpr auto FEED_ENDED_GRACE = std::chrono::seconds(30);

struct MarketFeed {
  std::mutex status_mu;
  std::string status = "verbindet …";
  int64_t start = 0;
  std::mutex bars_mu;
  Bars bars;
  std::mutex ended_mu;
  std::optional<std::chrono::steady_clock::time_point> ended_at;
  std::atomic<bool> stop{false};

  std::string status_text() {
    std::lock_guard l(status_mu);
    return status;
  }
  void set_status(std::string s) {
    std::lock_guard l(status_mu);
    status = std::move(s);
  }
};

// Appends a candle, trimming the oldest beyond the cap. Caller holds bars_mu.
void push_feed_bar(Bars& bars, const LiveBar& b);

// Why a candle may not enter a buffer (a start in the future or a price that is no number), or
// nothing when it may.
std::optional<std::string> refuse_candle(const LiveBar& b, int64_t now_us);

// µs since 1970 UTC now.
int64_t unix_micros_now();

}  // namespace qb
