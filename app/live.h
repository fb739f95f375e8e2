// The live side of App: one market feed per market, shared by the watches and the paper
// accounts, and the active watches that each fresh candle evaluates.
#pragma once
#include <memory>
#include <string>

#include "app/app.h"

namespace qb {

// The running feed of a market (normal form), started or restarted when needed.
std::shared_ptr<MarketFeed> ensure_market_feed(App& app, const std::string& market);

// Rebuilds the active watches from the database and makes sure their markets' feeds run.
void load_active_watches(App& app);

void emit_live_status(const App& app, const std::string& market, const std::string& text);

// The consumer of a market feed: stores, evaluates and broadcasts one message; false once the
// feed was asked to stop.
bool on_live_message(App& app, const std::string& market, MarketFeed& feed, LiveMsg msg);

// The database row, the notification, the AI budget and the `live` event of one fired watch.
void fire_watch(App& app, const FiredWatch& f);

}  // namespace qb
