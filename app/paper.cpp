#include "app/paper.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "app/live.h"
#include "common/decimal.h"
#include "common/float.h"
#include "common/json_write.h"
#include "common/text.h"
#include "engine/sim.h"
#include "engine/sim_state.h"
#include "live/market_feed.h"
#include "records/types.h"

namespace qb {

namespace {

using Json = nlohmann::json;

Json num_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

Json neutral_market(const std::string& market) {
  Json o = Json::object();
  o["avg"] = nullptr;
  o["last"] = 0;
  o["market"] = market;
  o["pnl"] = 0.0;
  o["pos"] = 0.0;
  o["px"] = nullptr;
  o["sl"] = nullptr;
  o["syncing"] = true;
  o["tp"] = nullptr;
  o["trades"] = 0;
  o["working"] = 0;
  return o;
}

}  // namespace

Json PaperAccountState::to_json() const {
  Json o = Json::object();
  o["dayStart"] = num_or_null(day_start);
  o["equity"] = num_or_null(equity);
  o["markets"] = markets;
  o["open"] = open;
  return o;
}

SimConfig paper_sim_config(double capital) {
  SimConfig cfg;  // the defaults of an empty request's properties
  if (auto c = props_from_req(props_req_defaults())) cfg = *c;
  cfg.capital = capital;
  cfg.pyramiding = PAPER_PYRAMIDING;
  return cfg;
}

std::string journal_intent_text(const Order& o) {
  // The writer sorts the keys, which is the stored order.
  return value_to_text(Json{{"action", o.action},
                            {"otype", o.otype},
                            {"price", f64_to_value(o.price)},
                            {"sl", f64_to_value(o.sl)},
                            {"tp", f64_to_value(o.tp)}});
}

Order journal_order(const JournalIntent& row) {
  Order o;
  o.action = row.action;
  o.otype = row.otype;
  o.price = row.price;
  o.sl = row.sl;
  o.tp = row.tp;
  return o;
}

Result<MarketReplay> replay_market(const Bars& candles, std::span<const JournalIntent* const> rows, double capital,
                                   int64_t now_us) {
  MarketReplay out;
  out.day_start_equity = capital;
  if (rows.empty()) return out;
  const std::string& market = rows.front()->market;
  const int64_t first_bar = rows.front()->bar;
  auto it = std::lower_bound(candles.t.begin(), candles.t.end(), first_bar);
  if (it == candles.t.end()) {
    out.obj = neutral_market(market);
    return out;
  }
  // The feed begins after the first entry's candle: replaying would apply every older entry at
  // the first candle held, so the market waits for its history instead.
  if (candles.t.front() > first_bar) {
    out.obj = neutral_market(market);
    out.obj["status"] = fmt::format("Verlauf fehlt: der Feed hat Kerzen erst ab {} UTC, das Journal beginnt {} UTC",
                                    civil_from_micros(candles.t.front()), civil_from_micros(first_bar));
    return out;
  }
  // The simulation reads the feed's columns in place (the caller holds their lock).
  const size_t from = static_cast<size_t>(it - candles.t.begin());
  const size_t n = candles.size() - from;
  std::vector<DayId> day(n);
  for (size_t i = 0; i < n; ++i) day[i] = static_cast<DayId>(floor_div(candles.t[from + i], MICROS_PER_DAY));
  const BarView cols{candles.t.data() + from, candles.o.data() + from, candles.h.data() + from,
                     candles.l.data() + from, candles.c.data() + from, candles.v.data() + from,
                     day.data(),                  n};
  QB_TRY(sim, new_sim(cols, {}, paper_sim_config(capital), true));
  SimState& st = sim.state();
  const int64_t* times = cols.t;

  std::vector<double> frame(12 + sim.outputs() + 1, F64_NAN);
  size_t cursor = 0;
  double prev_equity = capital;
  bool first = true;
  while (sim_step(sim, frame.data())) {
    const size_t c = sim.current() - 1;
    if (first || day[c] != day[c - 1]) out.day_start_equity = prev_equity;
    first = false;
    prev_equity = frame[F_EQ];
    while (cursor < rows.size() && rows[cursor]->bar <= times[c]) {
      const JournalIntent& r = *rows[cursor];
      const Order o = journal_order(r);
      const size_t queued = st.market_queue.size(), pending = st.pending.size();
      apply_intents(sim, &o, 1);
      PendingOrder* added = nullptr;
      if (st.market_queue.size() > queued)
        added = &st.market_queue.back();
      else if (st.pending.size() > pending)
        added = &st.pending.back();
      if (added && !added->exit) added->quantity = r.qty;
      ++cursor;
    }
  }
  Json o = Json::object();
  const double equity = frame[F_EQ];
  o["avg"] = num_or_null(frame[F_AVG]);
  o["last"] = floor_div(times[n - 1], MICROS_PER_SECOND);
  o["market"] = market;
  o["pnl"] = num_or_null(equity - capital);
  o["pos"] = num_or_null(frame[F_POS]);
  o["px"] = num_or_null(frame[F_C]);
  o["sl"] = num_or_null(st.stop);
  o["tp"] = num_or_null(st.target);
  o["trades"] = st.trades.size();
  o["working"] = st.pending.size();
  o["syncing"] = cursor < rows.size() || times[n - 1] < now_us - PRICE_FRESH_US;
  out.obj = std::move(o);
  out.pnl = equity - capital;
  out.working = st.pending.size();
  return out;
}

Result<int64_t> create_paper_account(Db& db, std::string_view name) {
  QB_TRY(count, count_paper_accounts(db));
  if (count >= MAX_PAPER_ACCOUNTS) return err(fmt::format("Höchstens {} Paper-Konten", MAX_PAPER_ACCOUNTS));
  std::string n(utf8_prefix(trim_unicode(name), PAPER_NAME_MAX));
  if (n.empty()) n = fmt::format("Paper {}", count + 1);
  return insert_paper_account(db, n, PAPER_CAPITAL);
}

Result<std::pair<std::string, double>> load_paper_account(App& app, int64_t id) {
  auto missing = [&] { return err(fmt::format("Paper-Konto {} gibt es nicht", id)); };
  auto db = app.db.lock();
  auto row = paper_account_row(*db, id);
  if (!row) return missing();
  return std::move(*row);
}

Status insert_journal_entry(App& app, int64_t account, const std::string& market, int64_t bar, const Order& intent,
                            double qty, int64_t notice, const std::string& note) {
  JournalRow row{account, market, bar, journal_intent_text(intent), qty, notice, unix_seconds_now(), note};
  auto db = app.db.lock();
  return insert_journal_row(*db, row);
}

Result<PaperAccountState> compute_paper_state(App& app, int64_t account, double capital) {
  std::vector<JournalIntent> rows;
  {
    auto db = app.db.lock();
    QB_TRY(r, load_journal_intents(*db, account));
    rows = std::move(r);
  }
  std::map<std::string, std::vector<const JournalIntent*>> by_market;  // byte order of the text
  for (const JournalIntent& r : rows) by_market[r.market].push_back(&r);
  PaperAccountState s;
  s.equity = capital;
  s.day_start = capital;
  for (const auto& [market, mrows] : by_market) {
    std::shared_ptr<MarketFeed> feed = ensure_market_feed(app, market);
    Result<MarketReplay> m = [&] {
      std::lock_guard l(feed->bars_mu);
      return replay_market(feed->bars, mrows, capital, unix_micros_now());
    }();
    if (!m) return std::move(m).take_error();
    s.equity += m->pnl;
    s.day_start += m->day_start_equity - capital;
    s.open += m->working;
    if (!m->obj.contains("status")) m->obj["status"] = feed->status_text();
    s.markets.push_back(std::move(m->obj));
  }
  return s;
}

Result<std::string> paper_account_text(App& app, int64_t now_s) {
  std::vector<AccountRow> accounts;
  {
    auto db = app.db.lock();
    QB_TRY(rows, list_paper_accounts(*db));
    accounts = std::move(rows);
  }
  if (accounts.empty())
    return std::string("Kein Paper-Konto. Das erste legt die App bei der ersten Order-Karte an (100.000 USD Spielgeld).");
  const int64_t since = std::max<int64_t>(now_s, 0) - PAPER_TEXT_JOURNAL_SECONDS;
  std::string out;
  for (const AccountRow& acc : accounts) {
    // The replay runs without the db lock; only the journal query below takes it.
    QB_TRY(state, compute_paper_state(app, acc.id, acc.capital));
    out += fmt::format("Konto {} „{}“: Equity {:.2f} (Start {:.0f}, heute {:+.2f}), {} wartende Orders\n", acc.id,
                       acc.name, state.equity, acc.capital, state.equity - state.day_start, state.open);
    for (const Json& m : state.markets) {
      auto field = [&](const char* k) { return m.contains(k) ? value_to_text(m[k]) : std::string("null"); };
      const Json pnl = m.value("pnl", Json());
      const bool syncing = m.value("syncing", Json()) == Json(true);
      out += fmt::format("- {}: Position {} @ {}, Stop {}, Ziel {}, Kurs {}, P&L {:.2f}, {} Trades{}\n",
                         m.value("market", Json()).is_string() ? m["market"].get<std::string>() : std::string(),
                         field("pos"), field("avg"), field("sl"), field("tp"), field("px"),
                         pnl.is_number() ? pnl.get<double>() : 0.0, field("trades"),
                         syncing ? " (Kurse laden noch)" : "");
    }
    std::vector<JournalRow> journal;
    {
      auto db = app.db.lock();
      QB_TRY(rows, journal_since(*db, acc.id, since));
      journal = std::move(rows);
    }
    for (const JournalRow& e : journal)
      out += fmt::format("  {} {} {} qty {} {}\n", civil_from_micros(e.confirmed * MICROS_PER_SECOND), e.market,
                         e.intent, plain_decimal(e.qty), e.note);
  }
  return out;
}

Result<std::pair<int64_t, double>> current_price(App& app, const std::string& market, std::chrono::milliseconds wait) {
  std::shared_ptr<MarketFeed> feed = ensure_market_feed(app, market);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    std::optional<std::pair<int64_t, double>> newest;
    {
      std::lock_guard l(feed->bars_mu);
      if (!feed->bars.empty()) newest = std::make_pair(feed->bars.t.back(), feed->bars.c.back());
    }
    if (newest && newest->first > unix_micros_now() - PRICE_FRESH_US) return *newest;
    if (std::chrono::steady_clock::now() - start > wait)
      return err(fmt::format("Kein aktueller Kurs von {} ({}); Markt geschlossen oder Feed getrennt", market,
                             feed->status_text()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Cancels the working orders and closes the position of every market the account traded. A
// market without a current price does not stop the others; each one left open is reported.
Status paper_kill(App& app, int64_t account, std::chrono::milliseconds wait) {
  std::vector<std::string> markets;
  {
    auto db = app.db.lock();
    QB_TRY(rows, load_journal_intents(*db, account));
    for (const JournalIntent& r : rows) markets.push_back(r.market);
  }
  std::sort(markets.begin(), markets.end());
  markets.erase(std::unique(markets.begin(), markets.end()), markets.end());
  std::vector<std::string> failed;
  for (const std::string& market : markets) {
    auto price = current_price(app, market, wait);
    if (!price) {
      failed.push_back(price.error());
      continue;
    }
    Order cancel;
    cancel.action = 6;
    Order close;
    close.action = 5;
    Status s = insert_journal_entry(app, account, market, price->first, cancel, 0, 0, "Kill-Switch");
    if (s) s = insert_journal_entry(app, account, market, price->first, close, 0, 0, "Kill-Switch");
    if (!s) failed.push_back(fmt::format("{}: {}", market, s.error()));
  }
  if (failed.empty()) return ok_status();
  std::string text = "Kill-Switch unvollständig, nicht geschlossen: ";
  for (size_t i = 0; i < failed.size(); ++i) text += (i ? "; " : "") + failed[i];
  return err(text);
}

}  // namespace qb
