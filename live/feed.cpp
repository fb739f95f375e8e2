#include "live/feed.h"
#include "common/stack_thread.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

namespace qb {

namespace {

Status run_mt5_feed(const std::shared_ptr<Mt5Hub>& hub, const std::string& symbol, int64_t start,
                    const std::atomic<bool>& stop, const LiveConsumer& consumer) {
  auto feed = make_channel<LiveMsg>(MT5_FEED_QUEUE_MAX);
  uint16_t port = 0;
  {
    std::lock_guard l(hub->mu);
    if (!hub->started) {
      auto bridge = make_channel<BridgeEvent>(MT5_BRIDGE_QUEUE_MAX);
      port = hub->port;
      if (auto s = start_mt5_listener(bridge.sender, &port); !s) return s;
      hub->port = port;
      start_thread<std::thread>("MT5-Verteiler-Thread", [rx = std::move(bridge.receiver), hub]() mutable { mt5_hub_loop(std::move(rx), hub); }).detach();
      hub->started = true;
    }
    port = hub->port;
    if (auto it = hub->history.find(symbol); it != hub->history.end()) {
      const auto& h = it->second;
      auto from = std::lower_bound(h.begin(), h.end(), start, [](const LiveBar& b, int64_t t) { return b.time < t; });
      for (; from != h.end(); ++from) feed.sender.send(LiveMsg::bar(*from));
    }
    hub->subscribers.push_back(Mt5Subscriber{symbol, std::move(feed.sender)});
  }
  if (!consumer(LiveMsg::text(fmt::format("wartet auf den EA in MetaTrader 5 (Port {})", port)))) return ok_status();
  while (!stop.load()) {
    LiveMsg m;
    switch (feed.receiver.recv_for(m, MT5_FEED_WAIT)) {
      case RecvStatus::Got:
        if (!consumer(std::move(m))) return ok_status();
        break;
      case RecvStatus::Timeout:
        break;
      case RecvStatus::Closed:
        return err("MetaTrader-Bridge beendet");
    }
  }
  return ok_status();
}

}  // namespace

Status run_market_feed(const std::shared_ptr<Mt5Hub>& hub, std::string_view market, int64_t start,
                       const std::atomic<bool>& stop, const LiveConsumer& consumer) {
  const size_t slash = market.find('/');
  if (slash == std::string_view::npos) return err("Markt ohne Quelle");
  const std::string_view source = market.substr(0, slash);
  const std::string symbol(market.substr(slash + 1));
  if (source == "binance") return run_binance_feed(binance_default_endpoints(), symbol, start, stop, consumer);
  return run_mt5_feed(hub, symbol, start, stop, consumer);
}

}  // namespace qb
