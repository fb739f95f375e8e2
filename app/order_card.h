// Order cards: the assistant's order proposals for paper accounts, the risk gate every card
// passes when it is made and again when the user approves it, and the approval itself.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "common/result.h"

namespace qb {

// An assistant's order proposal for a paper account, waiting for the user's approval.
struct OrderCard {
  uint64_t id = 0;
  int64_t account = 0;
  std::string market;
  uint32_t side = 0;  // 1 long, 2 short, 5 close
  uint32_t type = 0;  // 0 market, 1 limit, 2 stop
  // NaN: none (no stop, no target, no price)
  double price = std::numeric_limits<double>::quiet_NaN();
  double sl = std::numeric_limits<double>::quiet_NaN();
  double tp = std::numeric_limits<double>::quiet_NaN();
  double qty = 0;
  double px = std::numeric_limits<double>::quiet_NaN();
  std::string reason;
  std::chrono::steady_clock::time_point created{};
};

// The pending cards (lock order: pending, then db, then a feed's locks) and the last card id.
struct OrderCardState {
  Guarded<std::vector<OrderCard>> pending;
  std::atomic<uint64_t> seq{0};
};

constexpr auto CARD_TTL = std::chrono::seconds(180);
constexpr int64_t CARD_NOTICE = 1;
constexpr uint64_t MAX_WORKING_ORDERS = 20;
constexpr double DAILY_LOSS_PCT = 5;
constexpr double MAX_RISK_PCT = 10;
constexpr double WARN_RISK_PCT = 2;
constexpr double MAX_POSITION_PCT = 100;

struct RiskCheck {
  std::vector<std::string> warnings;
  double risk = 0, risk_pct = 0, reward = 0, reward_pct = 0, r = 0;
  std::string account_name;
};

// The user's changes on approval; a missing number is NaN.
struct CardEdit {
  double qty = 0;
  double price = 0, sl = 0, tp = 0;
};

Result<RiskCheck> risk_gate(App& app, const OrderCard& order, double ref_price);
nlohmann::json card_json(const OrderCard& card, const std::string& account_name, const RiskCheck& check);

// Removes the cards that are 180 seconds old or older (the caller holds the pending cards).
void expire_order_cards(std::vector<OrderCard>& cards, std::chrono::steady_clock::time_point now);
// Appends one card to the pending ones (the caller holds the pending cards).
void push_order_card(std::vector<OrderCard>& cards, OrderCard card);

// For a card producer, with the card's market, side, type, prices, qty and px filled: the next
// id, the gate at `entry`, then the card is pending (the expired ones are gone); the card's JSON.
// A card the gate refuses keeps its id used. `now` stands in for the clock in tests.
Result<nlohmann::json> keep_order_card(App& app, OrderCard card, double entry,
                                       std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

Status approve_card(App& app, uint64_t id, int64_t notice, const CardEdit& edit,
                    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
void reject_card(App& app, uint64_t id);

Result<CardEdit> card_edit_from_value(const nlohmann::json& v);

}  // namespace qb
