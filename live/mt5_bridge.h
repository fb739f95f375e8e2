// The MetaTrader 5 bridge: a listener on 127.0.0.1 for the expert advisor, one reader thread per
// connection that checks its lines, and the hub that keeps the candles per symbol and fans them
// out to the feeds that subscribed.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "live/channel.h"
#include "live/market.h"

namespace qb {

constexpr uint16_t MT5_BRIDGE_PORT = 47321;
constexpr int MT5_BACKLOG = 128;
// More than two charts per symbol of a busy terminal, far fewer than a flood.
constexpr size_t MT5_MAX_CONNECTIONS = 64;
// A BAR line is below 200 bytes; HELLO a little over 50.
constexpr size_t MT5_MAX_LINE = 1024;
// A closed candle never starts later than now; a few minutes allow for a skewed clock.
constexpr int64_t MT5_MAX_FUTURE_S = 300;
// Per symbol: more than 501 four-hour watch candles of minutes (about 83 days).
constexpr size_t MT5_HISTORY_MAX = 150'000;
constexpr size_t MT5_MAX_SYMBOLS = 256;
// All symbols together (about 29 MB): four symbols with a full history each. Any local process
// can connect, so what it can make the program hold is bounded as a whole.
constexpr size_t MT5_HISTORY_BUDGET = 4 * MT5_HISTORY_MAX;
// Events on their way from the readers to the hub; a reader waits while the queue is full.
constexpr size_t MT5_BRIDGE_QUEUE_MAX = 20'000;
// A feed that falls this far behind is dropped by the hub.
constexpr size_t MT5_FEED_QUEUE_MAX = 200'000;

struct BridgeEvent {
  std::string symbol;
  LiveMsg msg;
};

struct Mt5Subscriber {
  std::string symbol;
  Sender<LiveMsg> sender;
};

struct Mt5Hub {
  std::mutex mu;
  std::vector<Mt5Subscriber> subscribers;
  // Only symbols with a subscriber keep candles; together at most `history_budget`.
  std::unordered_map<std::string, std::deque<LiveBar>> history;
  size_t history_total = 0;
  size_t history_budget = MT5_HISTORY_BUDGET;  // smaller in tests
  bool started = false;
  uint16_t port = MT5_BRIDGE_PORT;  // 0 in tests: any free port, recorded in `port` once bound
};

// Opens 127.0.0.1:*port (0: any; the bound port is written back) and starts the accept thread.
Status start_mt5_listener(Sender<BridgeEvent> tx, uint16_t* port);
void mt5_accept_loop(int listen_fd, Sender<BridgeEvent> tx);
void mt5_connection_reader(int fd, Sender<BridgeEvent> tx);
void mt5_hub_loop(Receiver<BridgeEvent> rx, std::shared_ptr<Mt5Hub> hub);

// The connection state of one reader; one line in, what goes to the hub out. Exposed for tests.
struct Mt5LineState {
  bool introduced = false;
  std::string symbol;
  int64_t last_sent = INT64_MIN;
};
struct Mt5LineResult {
  bool error = false;  // the connection is closed after `text` went to the hub
  std::optional<LiveMsg> msg;
};
Mt5LineResult mt5_handle_line(Mt5LineState& st, std::string_view line, int64_t now_s);

// Connections open right now (readers running).
size_t mt5_open_connections();

}  // namespace qb
