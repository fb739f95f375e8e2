// Paper accounts: the account rows, the append-only journal of approved intents, the replay of
// the journal over the market feeds' candles and the current price of a market.
#pragma once
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/db.h"
#include "app/store/paper_store.h"
#include "common/result.h"
#include "data/bars.h"
#include "engine/order.h"
#include "engine/sim_config.h"

namespace qb {

constexpr int64_t MAX_PAPER_ACCOUNTS = 5;
constexpr size_t PAPER_NAME_MAX = 40;
constexpr double PAPER_CAPITAL = 100000;
constexpr uint32_t PAPER_PYRAMIDING = 20;
// A candle older than this is no current price, and a market whose last candle is older syncs.
constexpr int64_t PRICE_FRESH_US = 180'000'000;
constexpr auto PRICE_WAIT = std::chrono::seconds(20);

struct PaperAccountState {
  double equity = 0;
  double day_start = 0;
  uint64_t open = 0;
  nlohmann::json markets = nlohmann::json::array();
  nlohmann::json to_json() const;
};

// One market replayed: its object of the state and the numbers the account adds up.
struct MarketReplay {
  nlohmann::json obj;
  double pnl = 0;
  double day_start_equity = 0;
  uint64_t working = 0;
};

// The simulation settings of every paper market.
SimConfig paper_sim_config(double capital);

// {action, otype, price, sl, tp} in this order; non-finite numbers as null.
std::string journal_intent_text(const Order& o);
Order journal_order(const JournalIntent& row);

// Replays the rows of one market (id order) over the feed's candles. Rows whose candle the feed
// does not hold (yet) leave the market syncing with neutral values.
Result<MarketReplay> replay_market(const Bars& candles, std::span<const JournalIntent* const> rows,
                                   double capital, int64_t now_us);

// At most five accounts; the name trimmed and shortened, "Paper N" when empty (caller holds the
// db lock).
Result<int64_t> create_paper_account(Db& db, std::string_view name);

// Lock themselves.
Result<std::pair<std::string, double>> load_paper_account(App& app, int64_t id);
Status insert_journal_entry(App& app, int64_t account, const std::string& market, int64_t bar, const Order& intent,
                            double qty, int64_t notice, const std::string& note);
Result<PaperAccountState> compute_paper_state(App& app, int64_t account, double capital);

// Every account with its equity, markets and the journal of the last seven days, as text for the
// assistant; `now_s` is the wall clock in Unix seconds.
constexpr int64_t PAPER_TEXT_JOURNAL_SECONDS = 604'800;
Result<std::string> paper_account_text(App& app, int64_t now_s);

// (start of the newest candle in µs, its close), waiting up to `wait` for a fresh one.
Result<std::pair<int64_t, double>> current_price(App& app, const std::string& market,
                                                 std::chrono::milliseconds wait = PRICE_WAIT);

// The kill switch: cancel all working orders, then close the position, in every market of the
// journal (byte order). A market without a current price does not stop the others; each market
// left open is named in the answer.
Status paper_kill(App& app, int64_t account, std::chrono::milliseconds wait = PRICE_WAIT);

}  // namespace qb
