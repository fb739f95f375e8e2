#include "app/order_card.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app/paper.h"
#include "common/float.h"

namespace qb {

namespace {

using Json = nlohmann::json;
using SteadyTime = std::chrono::steady_clock::time_point;
constexpr uint32_t kClose = 5;

Json num_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

bool expired(const OrderCard& c, SteadyTime now) { return now - c.created >= CARD_TTL; }

void remove_card(std::vector<OrderCard>& cards, uint64_t id) {
  std::erase_if(cards, [&](const OrderCard& c) { return c.id == id; });
}

Err gate_refusal(const std::string& text) { return err("Risiko-Gate: " + text); }

bool limit_or_stop(const OrderCard& c) { return c.type == 1 || c.type == 2; }

}  // namespace

Result<RiskCheck> risk_gate(App& app, const OrderCard& order, double x) {
  QB_TRY(account, load_paper_account(app, order.account));
  RiskCheck rc;
  rc.account_name = account.first;
  if (order.side == kClose) {
    rc.risk = rc.risk_pct = rc.reward = rc.reward_pct = rc.r = F64_NAN;
    return rc;
  }
  if (!(order.sl > 0)) return err("Jede Karte braucht einen Stop");
  QB_TRY(state, compute_paper_state(app, order.account, account.second));
  const bool is_long = order.side == 1;
  const double dir = is_long ? 1.0 : -1.0;
  const double equity = state.equity;
  rc.risk = (x - order.sl) * dir * order.qty;
  rc.reward = std::isnan(order.tp) ? F64_NAN : (order.tp - x) * dir * order.qty;
  rc.risk_pct = rc.risk / equity * 100;
  rc.reward_pct = rc.reward / equity * 100;
  rc.r = rc.reward / rc.risk;
  if (!(std::isfinite(order.qty) && order.qty > 0)) return gate_refusal("Größe muss größer als 0 sein");
  if (!(std::isfinite(x) && x > 0 && equity > 0)) return gate_refusal("Kein gültiger Kurs");
  if (!(rc.risk > 0))
    return gate_refusal(fmt::format("Stop liegt {} dem Einstieg", is_long ? "nicht unter" : "nicht über"));
  if (!std::isnan(order.tp) && !(rc.reward > 0))
    return gate_refusal(fmt::format("Ziel liegt {} dem Einstieg", is_long ? "nicht über" : "nicht unter"));
  if (state.open >= MAX_WORKING_ORDERS)
    return gate_refusal(fmt::format("Schon {} wartende Orders (höchstens {})", state.open, MAX_WORKING_ORDERS));
  if (!(state.day_start - equity < state.day_start * DAILY_LOSS_PCT / 100))
    return gate_refusal(
        fmt::format("Tagesverlust-Grenze von {} % erreicht, heute keine neuen Einstiege", DAILY_LOSS_PCT));
  if (!(rc.risk_pct <= MAX_RISK_PCT))
    return gate_refusal(fmt::format("Risiko {:.1f} % über der Grenze von {} %", rc.risk_pct, MAX_RISK_PCT));
  if (!(x * order.qty / equity * 100 <= MAX_POSITION_PCT))
    return gate_refusal(fmt::format("Positionswert über {} % der Equity", MAX_POSITION_PCT));
  if (rc.risk_pct > WARN_RISK_PCT)
    rc.warnings.push_back(fmt::format("Risiko {:.1f} % der Equity, mehr als {} %", rc.risk_pct, WARN_RISK_PCT));
  return rc;
}

Json card_json(const OrderCard& card, const std::string& account_name, const RiskCheck& check) {
  Json o = Json::object();
  o["account"] = card.account;
  o["accountName"] = account_name;
  o["id"] = card.id;
  o["market"] = card.market;
  o["notice"] = CARD_NOTICE;
  o["price"] = num_or_null(card.price);
  o["px"] = num_or_null(card.px);
  o["qty"] = num_or_null(card.qty);
  o["r"] = num_or_null(check.r);
  o["reason"] = card.reason;
  o["reward"] = num_or_null(check.reward);
  o["rewardPct"] = num_or_null(check.reward_pct);
  o["risk"] = num_or_null(check.risk);
  o["riskPct"] = num_or_null(check.risk_pct);
  o["side"] = card.side == 1 ? "long" : card.side == 2 ? "short" : "close";
  o["sl"] = num_or_null(card.sl);
  o["tp"] = num_or_null(card.tp);
  o["ttl"] = std::chrono::duration_cast<std::chrono::seconds>(CARD_TTL).count();
  o["type"] = card.type == 1 ? "limit" : card.type == 2 ? "stop" : "market";
  o["warnings"] = check.warnings;
  return o;
}

void expire_order_cards(std::vector<OrderCard>& cards, SteadyTime now) {
  std::erase_if(cards, [&](const OrderCard& c) { return expired(c, now); });
}

void push_order_card(std::vector<OrderCard>& cards, OrderCard card) { cards.push_back(std::move(card)); }

Result<Json> keep_order_card(App& app, OrderCard card, double entry, SteadyTime now) {
  card.id = app.cards->seq.fetch_add(1) + 1;
  card.created = now;
  QB_TRY(check, risk_gate(app, card, entry));
  Json j = card_json(card, check.account_name, check);
  auto cards = app.cards->pending.lock();
  expire_order_cards(*cards, now);
  push_order_card(*cards, std::move(card));
  return j;
}

// The card lock is held only to look the card up and, at the end, to re-check and remove it; the
// wait for a price and the account's replay run without it, so rejections and new cards never
// wait behind an approval.
Status approve_card(App& app, uint64_t id, int64_t notice, const CardEdit& edit, SteadyTime now) {
  if (notice != CARD_NOTICE) return err("Bitte zuerst den Hinweis auf der Karte bestätigen");
  const std::string gone = "Karte abgelaufen oder schon erledigt";
  OrderCard card;
  {
    auto cards = app.cards->pending.lock();
    auto it = std::find_if(cards->begin(), cards->end(), [&](const OrderCard& c) { return c.id == id; });
    if (it == cards->end()) return err(gone);
    if (expired(*it, now)) {
      cards->erase(it);
      return err("Karte abgelaufen (3 Minuten); bei Bedarf neu vorschlagen lassen");
    }
    card = *it;
  }
  OrderCard use = card;
  if (card.side != kClose) {
    use.sl = edit.sl;
    use.tp = edit.tp;
    use.qty = edit.qty;
    if (limit_or_stop(card)) {
      if (!(edit.price > 0)) return err("Limit/Stop braucht einen Preis");
      use.price = edit.price;
    }
  }
  QB_TRY(price, current_price(app, card.market));
  const auto [bar, px_now] = price;
  if (card.type == 0 && card.side != kClose) {
    const double tol = std::isnan(use.sl) ? card.px * 0.005 : std::abs(card.px - use.sl) * 0.25;
    if (std::abs(px_now - card.px) > tol) {
      app.cards->pending.with([&](std::vector<OrderCard>& cards) { remove_card(cards, id); });
      return err(fmt::format(
          "Der Kurs hat sich seit der Karte zu weit bewegt ({} → {}); bei Bedarf neu vorschlagen lassen", card.px,
          px_now));
    }
  }
  QB_TRY(check, risk_gate(app, use, limit_or_stop(card) ? use.price : px_now));
  (void)check;
  // Re-checked under the lock that the journal write is held in, so a card approved twice (or
  // rejected meanwhile) is journaled at most once.
  auto cards = app.cards->pending.lock();
  auto it = std::find_if(cards->begin(), cards->end(), [&](const OrderCard& c) { return c.id == id; });
  if (it == cards->end()) return err(gone);
  Order intent;
  intent.action = card.side;
  intent.otype = card.type;
  intent.price = use.price;
  intent.sl = use.sl;
  intent.tp = use.tp;
  if (auto s = insert_journal_entry(app, card.account, card.market, bar, intent, use.qty, CARD_NOTICE, card.reason);
      !s)
    return std::move(s).take_error();
  cards->erase(it);
  return ok_status();
}

void reject_card(App& app, uint64_t id) {
  app.cards->pending.with([&](std::vector<OrderCard>& cards) { remove_card(cards, id); });
}

Result<CardEdit> card_edit_from_value(const Json& v) {
  if (!v.is_object()) return err("erwartet ein Objekt");
  auto qty = v.find("qty");
  if (qty == v.end() || !qty->is_number()) return err("`qty` muss eine Zahl sein");
  CardEdit e;
  e.qty = qty->get<double>();
  for (auto [key, out] : {std::pair{"price", &e.price}, std::pair{"sl", &e.sl}, std::pair{"tp", &e.tp}}) {
    *out = F64_NAN;
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_number()) return err(fmt::format("`{}` muss eine Zahl oder null sein", key));
    *out = it->get<double>();
  }
  return e;
}

}  // namespace qb
