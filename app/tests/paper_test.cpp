// Paper accounts over market feeds filled by the test: creation, the journal replay, the risk
// gate, order cards with their expiry and approval, the assistant's proposals and account text,
// the kill switch, and a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <thread>

#include "app/chat.h"
#include "app/chat_host.h"
#include "app/live.h"
#include "app/order_card.h"
#include "app/paper.h"
#include "common/float.h"
#include "data/tests/test_util.h"
#include "engine/order.h"

namespace {

using Json = nlohmann::json;
using qb::App;
using qb::F64_NAN;
// Candle times are microseconds since the epoch, so one minute is 60 million of them. The replay
// tests count candles by adding multiples of this to a start time.
constexpr int64_t MIN_VALUE = 60'000'000;

// Rounds the clock down to the start of the running minute, so 12:34:56 gives 12:34:00. Tests
// subtract one minute from it to get the start of the newest finished candle, which keeps their
// feeds recent enough to count as current.
int64_t minute_now() { return qb::floor_div(qb::unix_micros_now(), MIN_VALUE) * MIN_VALUE; }

// One App on a database file in its own temporary directory. Members are destroyed in reverse
// order, so the App with its open database goes before tmp; declaring app above tmp would turn
// that around. Account and journal ids start at 1 in each fixture, and the tests rely on that.
struct Fixture {
  qb::test::TempDir tmp;
  std::unique_ptr<App> app;
  Fixture() {
    // a feed started for a market without one finds nobody on a local port, never the exchange
    setenv("QB_BINANCE_REST_BASE", "http://127.0.0.1:1", 1);
    // The final 1 overwrites a value already set in the environment, so a developer's own settings
    // cannot send a test to another host.
    setenv("QB_BINANCE_WS_BASE", "ws://127.0.0.1:1", 1);
    reopen();
  }
  // Opens the same file again, so accounts and journal rows survive while everything the App held
  // in memory, the feeds included, is gone.
  void reopen() {
    // The old App must be gone before the file is opened again; with the assignment alone it would
    // still be alive while the new one is built.
    app.reset();
    app = std::make_unique<App>(std::move(qb::Db::open(tmp.dir / "app.sqlite")).value());
  }
  // A feed that the replay takes as running (start 0 is never replaced) with the given candles.
  std::shared_ptr<qb::MarketFeed> feed(const std::string& market) {
    // The status text is set because it shows up again in the account state and in the kill
    // switch's error. Calling this twice for one market replaces the feed, and its candles with
    // it.
    auto f = std::make_shared<qb::MarketFeed>();
    f->start = 0;
    f->set_status("verbunden");
    app->live->market_feeds.with([&](auto& m) { m[market] = f; });
    return f;
  }
  // Returns the new account's id. The database lock ends with the call, so the other helpers can
  // take it afterwards.
  int64_t account(const std::string& name = "Test") {
    auto db = app->db.lock();
    return std::move(qb::create_paper_account(*db, name)).value();
  }
  // Writes an order straight into the journal, past the risk gate and the cards. bar is the start
  // of the newest candle at approval, and the replay acts on candles after it. Action 1 buys, 2
  // sells, 5 closes and 6 cancels; otype 0 is a market order and 1 a limit. NaN stands for a price
  // that is not given. A failing ASSERT in here returns from this helper, while the calling test
  // goes on.
  void journal(int64_t acc, const std::string& market, int64_t bar, uint32_t action, uint32_t otype, double price,
               double sl, double tp, double qty) {
    qb::Order o;
    o.action = action;
    o.otype = otype;
    o.price = price;
    o.sl = sl;
    o.tp = tp;
    auto s = qb::insert_journal_entry(*app, acc, market, bar, o, qty, 1, "test");
    ASSERT_TRUE(s.ok()) << s.error();
  }
  // Rebuilds the state from the journal and the candles held at this moment, so a test adds
  // candles and calls it again to see their effect. It uses EXPECT because ASSERT cannot return
  // from a function with a result; a failure yields a null Json.
  Json state(int64_t acc) {
    auto s = qb::compute_paper_state(*app, acc, qb::PAPER_CAPITAL);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
    return s.ok() ? s->to_json() : Json();
  }
};

// n candles ending with the minute before now; open = 100 + i, close = open + 0.5.
void fill(qb::MarketFeed& f, size_t n, int64_t last_start, double base = 100) {
  // The lock is needed because the App reads the same bars under it. The last candle starts at
  // last_start: with n = 10, i = 0 lies nine minutes earlier and i = 9 lies on last_start with
  // open 109 and close 109.5.
  std::lock_guard l(f.bars_mu);
  for (size_t i = 0; i < n; ++i) {
    const int64_t t = last_start - static_cast<int64_t>(n - 1 - i) * MIN_VALUE;
    const double o = base + static_cast<double>(i);
    qb::push_bar(f.bars, t, o, o + 1, o - 1, o + 0.5, 10);
  }
}

// True once another thread blocks on m, which the caller holds (glibc marks a contended lock
// with 2); false after ten seconds.
bool someone_waits_for(std::mutex& m) {
  // The deadline turns a waiter that fails to appear into a failed assertion rather than a hanging
  // test.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Reads the lock word inside glibc's mutex, so this builds only against that library. The
  // caller's own uncontended lock shows as 1. If the caller did not hold m, a second thread would
  // simply take it and the wait could run to the deadline.
  while (__atomic_load_n(&m.native_handle()->__data.__lock, __ATOMIC_ACQUIRE) != 2) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Adds one candle whose wicks reach 0.1 beyond its body: open 100 and close 90 give high 100.1 and
// low 89.9. Stops and targets in the tests lie clear of these wicks unless a touch is wanted.
// Tests add candles in rising time order.
void add_candle(qb::MarketFeed& f, int64_t t, double o, double c) {
  std::lock_guard l(f.bars_mu);
  qb::push_bar(f.bars, t, o, std::max(o, c) + 0.1, std::min(o, c) - 0.1, c, 1);
}

// The lock is held for the whole test, so accounts are made through the database functions
// directly rather than through the fixture's account(), which would lock again.
TEST(PaperAccounts, CreationLimitsNamesAndAnEmptyJournal) {
  Fixture fx;
  auto db = fx.app->db.lock();
  // A blank name is no error; the account gets the default name, checked below as Paper 1.
  EXPECT_EQ(*qb::create_paper_account(*db, "   "), 1);
  // 51 characters go in and the first 40 are kept, so the umlaut at the end is cut off whole.
  EXPECT_EQ(*qb::create_paper_account(*db, std::string(50, 'x') + "ä"), 2);
  EXPECT_EQ(*qb::create_paper_account(*db, "  Mein Konto\t"), 3);
  EXPECT_TRUE(qb::create_paper_account(*db, "d").ok());
  EXPECT_TRUE(qb::create_paper_account(*db, "e").ok());
  // The limit counts existing accounts, and the refused sixth leaves the list at five.
  auto sixth = qb::create_paper_account(*db, "f");
  ASSERT_FALSE(sixth.ok());
  EXPECT_EQ(sixth.error(), "Höchstens 5 Paper-Konten");
  auto list = *qb::list_paper_accounts(*db);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].name, "Paper 1");
  EXPECT_EQ(list[1].name, std::string(40, 'x'));
  EXPECT_EQ(list[2].name, "Mein Konto");
  EXPECT_EQ(list[0].capital, 100000);
}

TEST(PaperAccounts, EmptyJournalAndUnknownAccount) {
  Fixture fx;
  const int64_t acc = fx.account();
  // Comparing the text works because the JSON library keeps object keys sorted. Without journal
  // rows there are no markets, and day start and equity both equal the starting capital.
  EXPECT_EQ(fx.state(acc).dump(), R"({"dayStart":100000.0,"equity":100000.0,"markets":[],"open":0})");
  auto missing = qb::load_paper_account(*fx.app, 99);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Paper-Konto 99 gibt es nicht");
}

TEST(PaperReplay, AMarketOrderFillsAtTheNextOpenAndAStopIsKept) {
  Fixture fx;
  const std::string m = "binance/AAAUSDT";
  auto f = fx.feed(m);
  const int64_t last = minute_now() - MIN_VALUE;
  // Opens run from 100 to 109, so the newest close is 109.5. The next candle will open at 115, and
  // this gap tells a fill at the next open apart from one at the last close.
  fill(*f, 10, last - 5 * MIN_VALUE);  // candles up to last - 5 min
  const int64_t acc = fx.account();
  const int64_t t_entry = last - 5 * MIN_VALUE;  // the newest candle when approved
  fx.journal(acc, m, t_entry, 1, 0, F64_NAN, 90, 150, 2);
  Json s = fx.state(acc);
  // No candle after T yet: flat, the queued market order is no working order, and syncing.
  ASSERT_EQ(s["markets"].size(), 1u);
  EXPECT_EQ(s["markets"][0]["pos"], 0.0);
  EXPECT_EQ(s["markets"][0]["working"], 0);
  EXPECT_TRUE(s["markets"][0]["syncing"].get<bool>());
  // The next candles arrive: filled at the open of T+1 (115).
  for (int i = 1; i <= 5; ++i) add_candle(*f, t_entry + i * MIN_VALUE, 114 + i, 114.5 + i);
  // The five new candles open at 115 to 119 and the last closes at 119.5. Their range, 114.9 to
  // 119.6, touches neither the stop at 90 nor the target at 150, so the position of 2 stays open
  // with 9 of profit.
  s = fx.state(acc);
  const Json& mk = s["markets"][0];
  EXPECT_EQ(mk["pos"], 2.0);
  EXPECT_EQ(mk["avg"], 115.0);
  EXPECT_EQ(mk["sl"], 90.0);
  EXPECT_EQ(mk["tp"], 150.0);
  EXPECT_EQ(mk["px"], 119.5);
  // The state gives this time in seconds, while candles use microseconds.
  EXPECT_EQ(mk["last"], last / 1'000'000);
  EXPECT_FALSE(mk["syncing"].get<bool>());
  EXPECT_DOUBLE_EQ(mk["pnl"].get<double>(), 2 * (119.5 - 115));
  EXPECT_DOUBLE_EQ(s["equity"].get<double>(), 100000 + 9);
  EXPECT_EQ(mk["status"], "verbunden");
  // A close with no price closes the whole position at the next candle's open.
  fx.journal(acc, m, last, 5, 0, F64_NAN, F64_NAN, F64_NAN, 0);
  // The close fills at this candle's open of 120, not at its close of 121, so the profit is 2 × 5
  // = 10. The quantity 0 in the journal row stood for the whole position.
  add_candle(*f, last + MIN_VALUE, 120, 121);
  s = fx.state(acc);
  EXPECT_EQ(s["markets"][0]["pos"], 0.0);
  EXPECT_EQ(s["markets"][0]["trades"], 1);
  EXPECT_DOUBLE_EQ(s["markets"][0]["pnl"].get<double>(), 2 * (120 - 115.0));
}

TEST(PaperReplay, AFeedWithLessHistoryThanTheJournalWaitsInsteadOfReplaying) {
  // The bridge only holds what it received: an entry older than the first candle held would
  // otherwise be applied at that candle, at a price the user never saw.
  Fixture fx;
  const std::string m = "mt5/EURUSD";
  auto f = fx.feed(m);
  const int64_t last = minute_now() - MIN_VALUE;
  // The candles reach back 29 minutes before last. The first entry lies 100 minutes back and is
  // not covered; the second, 10 minutes back, is.
  fill(*f, 30, last);
  const int64_t acc = fx.account();
  fx.journal(acc, m, last - 100 * MIN_VALUE, 1, 0, F64_NAN, 50, F64_NAN, 1);
  fx.journal(acc, m, last - 10 * MIN_VALUE, 2, 0, F64_NAN, 500, F64_NAN, 1);
  // One uncovered entry holds back the whole market: the covered sell is not applied either, or
  // pos would be -1. No price is shown although candles are held.
  Json mk = fx.state(acc)["markets"][0];
  EXPECT_TRUE(mk["syncing"].get<bool>());
  EXPECT_EQ(mk["pos"], 0.0);
  EXPECT_EQ(mk["trades"], 0);
  EXPECT_TRUE(mk["px"].is_null());
  EXPECT_NE(mk["status"].get<std::string>().find("Verlauf fehlt"), std::string::npos) << mk["status"];
}

TEST(PaperReplay, TwoMarketsAddUpAndTheDayStartIsTheEquityBeforeMidnight) {
  Fixture fx;
  const int64_t last = minute_now() - MIN_VALUE;
  // The day is the UTC day of the newest finished candle, since the division is done on epoch
  // time.
  const int64_t midnight = qb::floor_div(last, qb::MICROS_PER_DAY) * qb::MICROS_PER_DAY;
  auto a = fx.feed("binance/AUSDT");
  auto b = fx.feed("binance/BUSDT");
  // Market A: bought the day before, rising through midnight.
  const int64_t start = midnight - 5 * MIN_VALUE;
  // One candle a minute from 23:55 on, the open rising by 1 each time. The buy journaled at 23:55
  // fills at 23:56 for 101, and the 23:59 candle closes at 104.5. How far A has risen by now
  // depends on the time of day, so the test reads pnl_a instead of expecting a number.
  for (int64_t t = start; t <= last; t += MIN_VALUE) add_candle(*a, t, 100 + (t - start) / MIN_VALUE, 100.5 + (t - start) / MIN_VALUE);
  add_candle(*b, last - 2 * MIN_VALUE, 50, 50);
  add_candle(*b, last - MIN_VALUE, 60, 60);
  add_candle(*b, last, 70, 70);
  const int64_t acc = fx.account();
  // BUSDT is journaled first on purpose, as the state must list the markets by name and not in
  // journal order.
  fx.journal(acc, "binance/BUSDT", last - 2 * MIN_VALUE, 1, 0, F64_NAN, 1, F64_NAN, 10);
  fx.journal(acc, "binance/AUSDT", start, 1, 0, F64_NAN, 1, F64_NAN, 1);
  Json s = fx.state(acc);
  ASSERT_EQ(s["markets"].size(), 2u);
  EXPECT_EQ(s["markets"][0]["market"], "binance/AUSDT");
  const double pnl_a = s["markets"][0]["pnl"].get<double>();
  const double pnl_b = s["markets"][1]["pnl"].get<double>();
  EXPECT_DOUBLE_EQ(pnl_b, 10 * (70 - 60.0));
  // Both markets share one account, so the capital counts once and the profits are added to it.
  EXPECT_DOUBLE_EQ(s["equity"].get<double>(), 100000 + pnl_a + pnl_b);
  // A's equity after the 23:59 candle (close 104.5, bought at 101) and B's capital (its replay
  // begins today).
  EXPECT_DOUBLE_EQ(s["dayStart"].get<double>(), 100000 + (104.5 - 101));
}

TEST(PaperReplay, ARestartGivesTheSameState) {
  Fixture fx;
  const std::string m = "binance/RUSDT";
  const int64_t last = minute_now() - MIN_VALUE;
  fill(*fx.feed(m), 60, last);
  const int64_t acc = fx.account();
  // The buy limit at 120 is journaled on the candle that opens at 119; the next one has a low of
  // 119 and so reaches it. Highs end at 160, below the target of 170. The second order's price of
  // 120 is not touched again, since the later lows start at 129. The compared state thus covers
  // more than an empty account.
  fx.journal(acc, m, last - 40 * MIN_VALUE, 1, 1, 120, 100, 170, 3);
  fx.journal(acc, m, last - 30 * MIN_VALUE, 2, 2, 120, 200, F64_NAN, 1);
  const std::string before = fx.state(acc).dump();
  qb::Bars kept;
  {
    auto f = fx.app->live->market_feeds.with([&](auto& mm) { return mm[m]; });
    std::lock_guard l(f->bars_mu);
    // Candles live in the App's memory and are lost on reopening. Both replays must see the same
    // ones, so they are copied out under the feed's lock.
    kept = f->bars;
  }
  fx.reopen();
  auto f = fx.feed(m);
  {
    std::lock_guard l(f->bars_mu);
    f->bars = kept;
  }
  EXPECT_EQ(fx.state(acc).dump(), before);
}

// ---- risk gate ---------------------------------------------------------------------------------

struct GateCase {
  // side uses the journal's action codes: 1 long, 2 short, 5 close. ref is the price the entry is
  // measured from: the current price for a market order, the order's own price otherwise.
  uint32_t side, type;
  double price, sl, tp, qty, ref;
  std::string want;  // "" for accepted
};

TEST(RiskGate, RulesInOrder) {
  Fixture fx;
  const int64_t acc = fx.account();
  // Some inputs break more than one rule and pin which is reported. The 10,000 units risk 1.0004
  // each, 10,004 in all, and are also worth 1,009,000, yet the risk message comes first. The 2,001
  // units at 50 risk about 2 % but are worth 100,050, just over the equity. The close in the last
  // row passes without stop, quantity or price.
  const GateCase cases[] = {
      {1, 0, F64_NAN, F64_NAN, F64_NAN, 1, 100, "Jede Karte braucht einen Stop"},
      {1, 0, F64_NAN, 0, F64_NAN, 1, 100, "Jede Karte braucht einen Stop"},
      {1, 0, F64_NAN, 90, F64_NAN, 0, 100, "Risiko-Gate: Größe muss größer als 0 sein"},
      {1, 0, F64_NAN, 90, F64_NAN, 1, F64_NAN, "Risiko-Gate: Kein gültiger Kurs"},
      {1, 0, F64_NAN, 110, F64_NAN, 1, 100, "Risiko-Gate: Stop liegt nicht unter dem Einstieg"},
      {2, 0, F64_NAN, 90, F64_NAN, 1, 100, "Risiko-Gate: Stop liegt nicht über dem Einstieg"},
      {1, 0, F64_NAN, 90, 95, 1, 100, "Risiko-Gate: Ziel liegt nicht über dem Einstieg"},
      {2, 0, F64_NAN, 110, 105, 1, 100, "Risiko-Gate: Ziel liegt nicht unter dem Einstieg"},
      // risk 10.04 % of 100000 shows as 10.0 and is still refused
      {1, 0, F64_NAN, 99.8996, F64_NAN, 10000, 100.9, "Risiko-Gate: Risiko 10.0 % über der Grenze von 10 %"},
      {1, 1, 50, 49, F64_NAN, 2001, 50, "Risiko-Gate: Positionswert über 100 % der Equity"},
      {1, 0, F64_NAN, 90, 120, 100, 100, ""},
      {5, 0, F64_NAN, F64_NAN, F64_NAN, 0, F64_NAN, ""},
  };
  for (const GateCase& c : cases) {
    qb::OrderCard o;
    o.account = acc;
    o.market = "binance/XUSDT";
    o.side = c.side;
    o.type = c.type;
    o.price = c.price;
    o.sl = c.sl;
    o.tp = c.tp;
    o.qty = c.qty;
    auto r = qb::risk_gate(*fx.app, o, c.ref);
    // Stop and quantity are printed on failure because they help to find the row in the table.
    EXPECT_EQ(r.ok() ? "" : r.error(), c.want) << c.sl << " " << c.qty;
  }
  // Exactly 10 % is accepted, with the warning.
  qb::OrderCard o;
  o.account = acc;
  o.side = 1;
  o.sl = 90;
  o.tp = 130;
  // 1,000 units with a stop 10 below 100 risk 10,000, which is 10 % of the equity, and are worth
  // 100,000, which is 100 % of it. Both limits therefore include their bound. The target 30 above
  // against 10 of risk gives R = 3.
  o.qty = 1000;
  auto r = qb::risk_gate(*fx.app, o, 100);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->warnings.size(), 1u);
  EXPECT_EQ(r->warnings[0], "Risiko 10.0 % der Equity, mehr als 2 %");
  EXPECT_DOUBLE_EQ(r->r, 3);
  EXPECT_EQ(r->account_name, "Test");
  o.account = 77;
  EXPECT_EQ(qb::risk_gate(*fx.app, o, 100).error(), "Paper-Konto 77 gibt es nicht");
}

TEST(RiskGate, TwentyWorkingOrdersAndTheDailyLoss) {
  Fixture fx;
  const std::string m = "binance/WUSDT";
  const int64_t last = minute_now() - MIN_VALUE;
  auto f = fx.feed(m);
  fill(*f, 5, last);
  const int64_t acc = fx.account();
  // A buy limit at 10 cannot fill while the candles trade around 100, so all twenty orders are
  // still waiting when the gate counts them.
  for (int i = 0; i < 20; ++i) fx.journal(acc, m, last - MIN_VALUE, 1, 1, 10, 5, F64_NAN, 1);
  qb::OrderCard o;
  o.account = acc;
  o.market = m;
  o.side = 1;
  o.sl = 90;
  o.qty = 1;
  EXPECT_EQ(qb::risk_gate(*fx.app, o, 100).error(), "Risiko-Gate: Schon 20 wartende Orders (höchstens 20)");

  // A loss of 5,000 today: refused; 4,999.99 passes.
  for (double loss_close : {90.0, 90.00002}) {
    // A fresh App for each close price, so that the loss of one round does not count in the next.
    Fixture g;
    const std::string mm = "binance/LUSDT";
    auto lf = g.feed(mm);
    const int64_t t0 = last - 3 * MIN_VALUE;
    add_candle(*lf, t0, 100, 100);
    add_candle(*lf, t0 + MIN_VALUE, 100, 100);  // bought here at 100
    add_candle(*lf, t0 + 2 * MIN_VALUE, 100, loss_close);
    const int64_t a2 = g.account();
    // 500 units bought at 100 lose 5,000 at a close of 90, exactly 5 % of the capital, and
    // reaching the limit is enough to refuse. At 90.00002 the loss is 4,999.99. The position is
    // still open, so an unrealised loss counts.
    g.journal(a2, mm, t0, 1, 0, F64_NAN, 1, F64_NAN, 500);
    o.account = a2;
    o.market = mm;
    // The new order is tiny so that its own risk and value stay far from every other limit and the
    // daily loss alone decides.
    o.qty = 0.001;
    auto r = qb::risk_gate(*g.app, o, 100);
    if (loss_close == 90.0)
      EXPECT_EQ(r.error(), "Risiko-Gate: Tagesverlust-Grenze von 5 % erreicht, heute keine neuen Einstiege");
    else
      EXPECT_TRUE(r.ok()) << r.error();
  }
}

// ---- order cards ---------------------------------------------------------------------------------

// One market whose last two candles (the newest a minute before now) close at 100.
struct MarketFixture : Fixture {
  std::string m = "binance/CUSDT";
  std::shared_ptr<qb::MarketFeed> f;
  int64_t last = 0;
  MarketFixture() {
    f = feed(m);
    last = minute_now() - MIN_VALUE;
    add_candle(*f, last - MIN_VALUE, 100, 100);
    add_candle(*f, last, 100, 100);
  }
};

// Adds an account to the market. The proposal tests build on MarketFixture instead, because one of
// them needs a database without accounts.
struct CardFixture : MarketFixture {
  int64_t acc = 0;
  CardFixture() { acc = account(); }
  // Sends a card through the gate, keeps it pending and returns the JSON the user would see. The
  // defaults are 10 units long at market with a stop at 96, so 40 of risk from a price of 100. at
  // is the card's creation time, which lets tests reach the expiry without sleeping.
  Json card(double sl = 96, uint32_t type = 0, double price = F64_NAN, uint32_t side = 1,
            std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) {
    qb::OrderCard c;
    c.account = acc;
    c.market = m;
    c.side = side;
    c.type = type;
    c.price = price;
    c.sl = sl;
    c.tp = F64_NAN;
    c.qty = 10;
    c.reason = "Ausbruch";
    auto px = qb::current_price(*app, m);
    EXPECT_TRUE(px.ok()) << (px.ok() ? "" : px.error());
    c.px = px.ok() ? px->second : F64_NAN;
    // The gate measures a market card from the current price, and a limit card from its own price.
    auto j = qb::keep_order_card(*app, c, type == 0 ? c.px : price, at);
    EXPECT_TRUE(j.ok()) << (j.ok() ? "" : j.error());
    return j.ok() ? *j : Json();
  }
  size_t journal_rows() {
    auto db = app->db.lock();
    return qb::load_journal_intents(*db, acc)->size();
  }
  int64_t next = 0;
  // A newer candle closing at c.
  void price(double c) {
    // next is 0 at first, so the first candle lands one minute after last and each further call
    // one minute later. Repeated calls run ahead of the clock.
    next = std::max(next, last) + MIN_VALUE;
    add_candle(*f, next, c, c);
  }
};

// Builds the edit of a user who changes nothing. JSON has no NaN, so the nulls of a card, such as
// the price of a market order, are turned back into it.
qb::CardEdit edit_of(const Json& card) {
  qb::CardEdit e;
  e.qty = card["qty"].get<double>();
  auto n = [](const Json& v) { return v.is_null() ? F64_NAN : v.get<double>(); };
  e.price = n(card["price"]);
  e.sl = n(card["sl"]);
  e.tp = n(card["tp"]);
  return e;
}

TEST(OrderCards, TheCardJsonAndAnApprovalWrittenOnce) {
  CardFixture fx;
  Json c = fx.card();
  EXPECT_EQ(c.dump(),
            R"({"account":1,"accountName":"Test","id":1,"market":"binance/CUSDT","notice":1,"price":null,"px":100.0,)"
            R"("qty":10.0,"r":null,"reason":"Ausbruch","reward":null,"rewardPct":null,"risk":40.0,"riskPct":0.04,)"
            R"("side":"long","sl":96.0,"tp":null,"ttl":180,"type":"market","warnings":[]})");
  const uint64_t id = c["id"].get<uint64_t>();
  // The card id does not exist either, yet the error is about the notice: the confirmation is
  // checked before the card is looked up.
  EXPECT_EQ(qb::approve_card(*fx.app, 999, 0, edit_of(c)).error(), "Bitte zuerst den Hinweis auf der Karte bestätigen");
  ASSERT_TRUE(qb::approve_card(*fx.app, id, 1, edit_of(c)).ok());
  EXPECT_EQ(qb::approve_card(*fx.app, id, 1, edit_of(c)).error(), "Karte abgelaufen oder schon erledigt");
  ASSERT_EQ(fx.journal_rows(), 1u);
  // Locked here and not earlier, because journal_rows above takes the same lock.
  auto db = fx.app->db.lock();
  auto st = *db->prepare("SELECT bar, intent, qty, notice, note FROM paper_journal");
  ASSERT_TRUE(*st.step());
  // The row carries the newest candle's start at approval. The replay fills from the candle after
  // it.
  EXPECT_EQ(*st.i64(0), fx.last);
  EXPECT_EQ(*st.text(1), R"({"action":1,"otype":0,"price":null,"sl":96.0,"tp":null})");
  EXPECT_EQ(*st.f64(2), 10);
  EXPECT_EQ(*st.i64(3), 1);
  EXPECT_EQ(*st.text(4), "Ausbruch");
}

TEST(OrderCards, ExpiryAt180SecondsAndTheRemovalByTheNextCard) {
  CardFixture fx;
  const auto t0 = std::chrono::steady_clock::now();
  // Creation and approval are both given relative to t0, so the result does not depend on how long
  // the test runs.
  Json a = fx.card(96, 0, F64_NAN, 1, t0);
  Json b = fx.card(96, 0, F64_NAN, 1, t0);
  EXPECT_TRUE(qb::approve_card(*fx.app, a["id"], 1, edit_of(a), t0 + std::chrono::seconds(179)).ok());
  // The bound is exclusive: 179 seconds pass, 180 do not.
  EXPECT_EQ(qb::approve_card(*fx.app, b["id"], 1, edit_of(b), t0 + std::chrono::seconds(180)).error(),
            "Karte abgelaufen (3 Minuten); bei Bedarf neu vorschlagen lassen");
  // The time is back at t0, within the lifetime, so this error shows that the late attempt removed
  // the card.
  EXPECT_EQ(qb::approve_card(*fx.app, b["id"], 1, edit_of(b), t0).error(), "Karte abgelaufen oder schon erledigt");
  Json c = fx.card(96, 0, F64_NAN, 1, t0);
  fx.card(96, 0, F64_NAN, 1, t0 + std::chrono::seconds(180));  // removes c
  EXPECT_EQ(qb::approve_card(*fx.app, c["id"], 1, edit_of(c), t0).error(), "Karte abgelaufen oder schon erledigt");
  EXPECT_EQ(fx.journal_rows(), 1u);
}

TEST(OrderCards, PriceToleranceEditsAndClose) {
  CardFixture fx;
  Json c = fx.card(96);
  fx.price(101);  // tolerance 1
  // A move from 100 to exactly 101 is within the tolerance; the 101.01 below is not.
  EXPECT_TRUE(qb::approve_card(*fx.app, c["id"], 1, edit_of(c)).ok());
  fx.price(100);
  c = fx.card(96);
  fx.price(101.01);
  EXPECT_EQ(qb::approve_card(*fx.app, c["id"], 1, edit_of(c)).error(),
            "Der Kurs hat sich seit der Karte zu weit bewegt (100 → 101.01); bei Bedarf neu vorschlagen lassen");
  // A refusal because of the price uses the card up, unlike the missing price further down, which
  // leaves it open for a corrected edit.
  EXPECT_EQ(qb::approve_card(*fx.app, c["id"], 1, edit_of(c)).error(), "Karte abgelaufen oder schon erledigt");
  // A limit card without a price on approval stays.
  fx.price(100);
  c = fx.card(90, 1, 95);
  qb::CardEdit e = edit_of(c);
  e.price = F64_NAN;
  EXPECT_EQ(qb::approve_card(*fx.app, c["id"], 1, e).error(), "Limit/Stop braucht einen Preis");
  // The edited price, not the card's 95, must reach the journal, as rows[1] checks.
  e.price = 94;
  EXPECT_TRUE(qb::approve_card(*fx.app, c["id"], 1, e).ok());
  // A close card ignores the edit and needs no stop.
  c = fx.card(F64_NAN, 0, F64_NAN, 5);
  e = edit_of(c);
  // These changes would show in the last row, which still has the card's quantity of 10 and no
  // stop.
  e.qty = 7;
  e.sl = 50;
  EXPECT_TRUE(qb::approve_card(*fx.app, c["id"], 1, e).ok());
  auto db = fx.app->db.lock();
  auto st = *db->prepare("SELECT intent, qty FROM paper_journal ORDER BY id");
  std::vector<std::string> rows;
  while (*st.step()) rows.push_back(*st.text(0) + " " + std::to_string(*st.f64(1)));
  // Three approvals went through: the one at 101, the limit and the close. The refused ones wrote
  // nothing.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], R"({"action":1,"otype":1,"price":94.0,"sl":90.0,"tp":null} 10.000000)");
  EXPECT_EQ(rows[2], R"({"action":5,"otype":0,"price":null,"sl":null,"tp":null} 10.000000)");
}

TEST(OrderCards, AnApprovalWaitingForAPriceBlocksNoRejection) {
  CardFixture fx;
  Json c = fx.card(96);
  {
    std::lock_guard l(fx.f->bars_mu);
    fx.f->bars.clear();  // no price until the test gives one
  }
  // Holding the feed's bars until the approval queues on them shows it is past the card lookup
  // and polling for a price when the rejection comes.
  std::unique_lock bars(fx.f->bars_mu);
  // The approval runs on its own thread because it waits for a price that comes only after the
  // rejection.
  auto approval = std::async(std::launch::async, [&] { return qb::approve_card(*fx.app, c["id"], 1, edit_of(c)); });
  const bool polling = someone_waits_for(fx.f->bars_mu);
  auto rejection = std::async(std::launch::async, [&] { qb::reject_card(*fx.app, c["id"]); });
  // The rejection has to finish while the approval is still blocked on the bars. It would run into
  // this timeout if the approval kept the pending cards locked while waiting for a price.
  const auto rejected = rejection.wait_for(std::chrono::seconds(5));
  // This must come before the assertions. A failing ASSERT leaves the test, and the futures of
  // std::async wait for their threads when destroyed; the approval could not end while bars is
  // still held here.
  bars.unlock();
  ASSERT_TRUE(polling) << "the approval never asked the feed for a price";
  ASSERT_EQ(rejected, std::future_status::ready);
  // With a price the approval can go on, and it must then notice that the card was rejected
  // meanwhile and write no row.
  fx.price(100);
  qb::Status s = approval.get();
  EXPECT_EQ(s.error(), "Karte abgelaufen oder schon erledigt");
  EXPECT_EQ(fx.journal_rows(), 0u);
}

// ---- the assistant's proposals ------------------------------------------------------------------

struct HostFixture : MarketFixture {
  // A host whose chat looks at the market's one-minute dataset; its channel goes nowhere.
  qb::ChatHost host() {
    qb::RunReq req;
    req.dataset = "binance/cusdt/1m";
    return qb::ChatHost(*app, qb::Channel(nullptr, Json()), std::move(req), qb::SimConfig{}, nullptr);
  }
  // Returns a copy taken under the lock, so tests can inspect cards without holding up the host.
  std::vector<qb::OrderCard> cards() { return *app->cards->pending.lock(); }
};

TEST(ChatProposals, OrderRefusalsAddNoCard) {
  HostFixture fx;
  fx.account();
  auto h = fx.host();
  const Json base = {{"side", "long"}, {"sl", 95}, {"reason", "Ausbruch über das Tageshoch"}};
  // Varies the valid proposal: a null value removes the key, other values replace or add it.
  auto with = [&](Json changes) {
    Json a = base;
    for (auto& [k, v] : changes.items()) {
      if (v.is_null()) a.erase(k);
      else a[k] = v;
    }
    return a;
  };
  // Side and type are trimmed and put in lower case before the check, as the quoted values in the
  // errors show. A proposal that is not an object reads like one without fields. Without a stop
  // the size comes out as 0, but the gate looks at the stop first, so that is the message.
  const std::vector<std::pair<Json, std::string>> cases = {
      {with({{"side", " Exit "}}), "side `exit`: long, short oder close"},
      {with({{"type", "Bracket"}}), "type `bracket`: market, limit oder stop"},
      {with({{"side", "close"}, {"type", "limit"}, {"price", 99}}), "close geht nur als market"},
      {with({{"type", "limit"}}), "limit/stop braucht price"},
      {with({{"type", "stop"}, {"price", 0}}), "limit/stop braucht price"},
      {with({{"reason", "   "}}), "reason: technische Begründung in einem Satz"},
      {with({{"reason", 5}}), "reason: technische Begründung in einem Satz"},
      {with({{"account", 7}}), "Paper-Konto 7 gibt es nicht"},
      {with({{"market", "BTCUSDT"}}), "Markt `BTCUSDT`: binance/SYMBOL (Spot) oder mt5/SYMBOL"},
      {with({{"sl", nullptr}}), "Jede Karte braucht einen Stop"},  // sized to 0 without a stop
      {with({{"sl", "95"}}), "Jede Karte braucht einen Stop"},     // a text is no number
      {with({{"sl", 105}}), "Risiko-Gate: Stop liegt nicht unter dem Einstieg"},
      {Json::array(), "side ``: long, short oder close"},
  };
  for (const auto& [args, error] : cases) {
    auto r = h.propose_order(args);
    ASSERT_FALSE(r.ok()) << args.dump();
    EXPECT_EQ(r.error(), error) << args.dump();
  }
  EXPECT_TRUE(fx.cards().empty());
  // The three cards the gate refused used their ids.
  ASSERT_TRUE(h.propose_order(base).ok());
  // Ids are given out before the gate decides, so the three gate refusals took 1 to 3. The
  // refusals before it, such as a wrong side or an unknown account, took none.
  EXPECT_EQ(fx.cards().at(0).id, 4u);
}

TEST(ChatProposals, SidesSizingAndTheAnswer) {
  HostFixture fx;
  const int64_t first = fx.account("Erstes");
  const int64_t second = fx.account("Zweites");
  auto h = fx.host();
  std::string long_reason;
  // Each umlaut takes two bytes in UTF-8, so this tells a limit in characters from one in bytes
  // and would reveal a cut through the middle of a character.
  for (int i = 0; i < 500; ++i) long_reason += "ä";
  auto r = h.propose_order({{"side", " Buy "}, {"sl", 95}, {"price", 50}, {"reason", long_reason}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r,
            "Karte 1 angezeigt (Risiko 1.00 % der Paper-Equity, R null). Der Nutzer prüft, bestätigt den Hinweis und "
            "gibt selbst frei oder lehnt ab; sie verfällt nach 3 Minuten. Fasse die technische Begründung in einem "
            "Satz zusammen, ohne Eignung oder Gewinn zu behaupten.");
  auto c = fx.cards().back();
  EXPECT_EQ(c.market, "binance/CUSDT");  // the chat's dataset
  EXPECT_EQ(c.account, first);
  EXPECT_EQ(c.side, 1u);
  EXPECT_EQ(c.type, 0u);
  EXPECT_EQ(c.qty, 200);    // 1 % of 100,000 over a stop 5 below the current price
  EXPECT_EQ(c.price, 50);   // kept, though a market order enters at the current price
  EXPECT_EQ(c.px, 100);
  EXPECT_EQ(c.reason, long_reason.substr(0, 600));  // 300 characters of two bytes

  // Half a percent of 100,000 is 500, and over a stop distance of 5 that gives 100 units.
  ASSERT_TRUE(h.propose_order({{"side", "long"}, {"sl", 95}, {"tp", 110}, {"risk_pct", 0.5}, {"account", 2.5},
                               {"reason", "r"}}).ok());
  EXPECT_EQ(fx.cards().back().qty, 100);
  EXPECT_EQ(fx.cards().back().account, first);  // 2.5 is no account id

  // A given quantity replaces the sizing: 3 units with a stop 4 above the price risk 12, or 0.012
  // % of the equity, shown as 0.01.
  r = h.propose_order({{"side", "sell"}, {"sl", 104}, {"qty", 3}, {"account", second}, {"reason", "r"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NE(r->find("(Risiko 0.01 % der Paper-Equity, R null)"), std::string::npos) << *r;
  EXPECT_EQ(fx.cards().back().side, 2u);
  EXPECT_EQ(fx.cards().back().qty, 3);
  EXPECT_EQ(fx.cards().back().account, second);

  r = h.propose_order({{"side", "flat"}, {"market", "binance/cusdt"}, {"reason", "Schluss"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->rfind("Karte 4 angezeigt (Risiko NaN % der Paper-Equity, R null).", 0), 0u) << *r;
  EXPECT_EQ(fx.cards().back().side, 5u);
  EXPECT_EQ(fx.cards().back().qty, 0);  // the whole position

  // The size is 1,000 of risk over the 2 between limit and stop, so 500 units; sizing from the
  // current price of 100 would give 250. The target lies 6 above the limit, hence R = 3.
  r = h.propose_order({{"side", "long"}, {"type", "LIMIT"}, {"price", 98}, {"sl", 96}, {"tp", 104}, {"reason", "r"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NE(r->find("(Risiko 1.00 % der Paper-Equity, R 3.0)"), std::string::npos) << *r;
  EXPECT_EQ(fx.cards().back().qty, 500);  // sized from the limit price
  EXPECT_EQ(fx.cards().back().type, 1u);
}

TEST(ChatProposals, TheFirstProposalMakesAnAccountAndOldCardsGo) {
  HostFixture fx;
  auto h = fx.host();
  // The stop is 1 below the price, so 1 % of risk gives 1,000 units worth 100,000, exactly the
  // equity and still accepted.
  ASSERT_TRUE(h.propose_order({{"side", "long"}, {"sl", 99}, {"reason", "r"}}).ok());
  {
    // The lock has its own scope because the next proposal needs the database too.
    auto db = fx.app->db.lock();
    auto accounts = *qb::list_paper_accounts(*db);
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].name, "Paper 1");
    EXPECT_EQ(accounts[0].capital, 100000);
    EXPECT_EQ(fx.cards().at(0).account, accounts[0].id);
  }
  // Makes the card older than its 180 seconds without waiting. The next proposal then sweeps it
  // out, and the numbering goes on with 2.
  fx.app->cards->pending.lock()->at(0).created -= std::chrono::seconds(200);
  ASSERT_TRUE(h.propose_order({{"side", "long"}, {"sl", 99}, {"reason", "r"}}).ok());
  ASSERT_EQ(fx.cards().size(), 1u);
  EXPECT_EQ(fx.cards()[0].id, 2u);
}

TEST(ChatProposals, WatchProposals) {
  HostFixture fx;
  auto h = fx.host();
  // One valid condition, so that each refusal below comes from the field being varied.
  const Json conds = Json::array({{{"a", "close"}, {"op", "above"}, {"b", 120}}});
  EXPECT_EQ(h.propose_watch(Json::array()).error(), "Watch: Objekt erwartet");
  EXPECT_EQ(h.propose_watch({{"market", "csv/X"}, {"conds", conds}}).error(),
            "Markt `csv/X`: binance/SYMBOL (Spot) oder mt5/SYMBOL");
  EXPECT_EQ(h.propose_watch({{"tf", "1d"}, {"conds", conds}}).error(), "Watch-Timeframe: 1m bis 4h in ganzen Minuten");
  EXPECT_EQ(h.propose_watch({{"conds", Json::array()}}).error(), "Eine Watch braucht 1 bis 6 Bedingungen");
  // A blank timeframe counts as not given and is no error.
  auto ok = h.propose_watch({{"tf", " "}, {"conds", conds}});
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, "Watch-Karte angezeigt; der Nutzer legt sie selbst an. Sie läuft nur, solange die App offen ist.");
}

TEST(ChatProposals, AccountTextWithMarketsAndTheLastSevenDays) {
  HostFixture fx;
  auto h = fx.host();
  EXPECT_EQ(*h.paper_account_state(),
            "Kein Paper-Konto. Das erste legt die App bei der ersten Order-Karte an (100.000 USD Spielgeld).");
  const int64_t acc = fx.account("Übung");
  fx.account("Leer");
  fx.journal(acc, fx.m, fx.last - MIN_VALUE, 1, 0, F64_NAN, 96, F64_NAN, 10);
  // The limit at 90 stays below the candles and is the one waiting order in the text. The market
  // order in DUSDT, which has no candle yet, is not counted as waiting.
  fx.journal(acc, fx.m, fx.last - MIN_VALUE, 1, 1, 90, 80, 120, 2.5);
  fx.journal(acc, "binance/DUSDT", fx.last, 2, 0, F64_NAN, 200, F64_NAN, 1);  // a feed without prices
  {
    auto db = fx.app->db.lock();
    auto st = *db->prepare("UPDATE paper_journal SET confirmed = ?1 WHERE id = ?2");
    // Confirmation times are set against a fixed now, so the printed dates are stable. Seven days
    // are 604,800 seconds: the first row is one second older and is left out, while the other two
    // lie exactly on the bound and are still listed.
    st.bind(1, 1'700'000'000 - 604'801).bind(2, 1);  // older than seven days
    ASSERT_TRUE(st.run().ok());
    auto st2 = *db->prepare("UPDATE paper_journal SET confirmed = ?1 WHERE id > 1");
    st2.bind(1, 1'700'000'000 - 604'800);
    ASSERT_TRUE(st2.run().ok());
  }
  auto text = qb::paper_account_text(*fx.app, 1'700'000'000);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text,
            "Konto 1 „Übung“: Equity 100000.00 (Start 100000, heute +0.00), 1 wartende Orders\n"
            "- binance/CUSDT: Position 10.0 @ 100.0, Stop 96.0, Ziel null, Kurs 100.0, P&L 0.00, 0 Trades\n"
            "- binance/DUSDT: Position 0.0 @ null, Stop null, Ziel null, Kurs null, P&L 0.00, 0 Trades (Kurse laden noch)\n"
            "  2023-11-07 22:13 binance/CUSDT {\"action\":1,\"otype\":1,\"price\":90.0,\"sl\":80.0,\"tp\":120.0} qty 2.5 test\n"
            "  2023-11-07 22:13 binance/DUSDT {\"action\":2,\"otype\":0,\"price\":null,\"sl\":200.0,\"tp\":null} qty 1 test\n"
            "Konto 2 „Leer“: Equity 100000.00 (Start 100000, heute +0.00), 0 wartende Orders\n");
}

// ---- kill switch --------------------------------------------------------------------------------

TEST(KillSwitch, CancelThenCloseEveryMarketInByteOrder) {
  Fixture fx;
  const int64_t last = minute_now() - MIN_VALUE;
  // Z is set up and journaled before A, so the rows written below show sorting by market and not
  // the order of creation.
  auto b = fx.feed("binance/ZUSDT");
  auto a = fx.feed("binance/AUSDT");
  fill(*a, 5, last);
  fill(*b, 5, last);
  const int64_t acc = fx.account();
  fx.journal(acc, "binance/ZUSDT", last - 3 * MIN_VALUE, 1, 0, F64_NAN, 1, F64_NAN, 1);
  fx.journal(acc, "binance/AUSDT", last - 3 * MIN_VALUE, 2, 0, F64_NAN, 1000, F64_NAN, 1);
  // A sell limit at 2000 is far above the candles and keeps waiting, which gives the kill switch
  // an order to cancel besides the two positions.
  fx.journal(acc, "binance/AUSDT", last - 3 * MIN_VALUE, 2, 1, 2000, 3000, F64_NAN, 1);
  EXPECT_EQ(fx.state(acc)["markets"][0]["working"], 1);
  ASSERT_TRUE(qb::paper_kill(*fx.app, acc).ok());
  std::vector<std::string> rows;
  {
    auto db = fx.app->db.lock();
    // The test wrote rows 1 to 3 itself; what follows comes from the kill switch, two rows for
    // each market. The cancel is written before the close.
    auto st = *db->prepare("SELECT market, intent, note FROM paper_journal WHERE id > 3 ORDER BY id");
    while (*st.step()) rows.push_back(*st.text(0) + " " + *st.text(1) + " " + *st.text(2));
  }
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], R"(binance/AUSDT {"action":6,"otype":0,"price":null,"sl":null,"tp":null} Kill-Switch)");
  EXPECT_EQ(rows[1], R"(binance/AUSDT {"action":5,"otype":0,"price":null,"sl":null,"tp":null} Kill-Switch)");
  EXPECT_EQ(rows[2].substr(0, 13), "binance/ZUSDT");
  // Positions stay until the next candle of each market, then everything is flat.
  Json s = fx.state(acc);
  // The kill switch writes journal rows like any other order, so the replay applies them at the
  // candle after the newest one.
  EXPECT_EQ(s["markets"][0]["pos"], -1.0);
  EXPECT_EQ(s["markets"][1]["pos"], 1.0);
  add_candle(*a, last + MIN_VALUE, 105, 105);
  add_candle(*b, last + MIN_VALUE, 105, 105);
  s = fx.state(acc);
  for (const Json& mk : s["markets"]) {
    EXPECT_EQ(mk["pos"], 0.0);
    EXPECT_EQ(mk["working"], 0);
    EXPECT_TRUE(mk["sl"].is_null());
    EXPECT_TRUE(mk["tp"].is_null());
  }
}

TEST(KillSwitch, AMarketWithoutPriceDoesNotKeepTheOthersOpen) {
  Fixture fx;
  const int64_t last = minute_now() - MIN_VALUE;
  auto a = fx.feed("binance/AUSDT");
  auto b = fx.feed("binance/BUSDT");
  fill(*a, 5, last - 10 * MIN_VALUE);  // stale
  fill(*b, 5, last);
  const int64_t acc = fx.account();
  fx.journal(acc, "binance/AUSDT", last - 12 * MIN_VALUE, 1, 0, F64_NAN, 1, F64_NAN, 1);
  fx.journal(acc, "binance/BUSDT", last - 2 * MIN_VALUE, 1, 0, F64_NAN, 1, F64_NAN, 1);
  // The short timeout limits how long the kill switch waits for a price from the stale feed.
  qb::Status s = qb::paper_kill(*fx.app, acc, std::chrono::milliseconds(300));
  // The result is an error although BUSDT was handled, so the caller learns which market is still
  // open.
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(),
            "Kill-Switch unvollständig, nicht geschlossen: Kein aktueller Kurs von binance/AUSDT (verbunden); "
            "Markt geschlossen oder Feed getrennt");
  auto db = fx.app->db.lock();
  auto st = *db->prepare("SELECT market FROM paper_journal WHERE note = 'Kill-Switch'");
  std::vector<std::string> rows;
  while (*st.step()) rows.push_back(*st.text(0));
  // BUSDT has its cancel and its close. AUSDT got neither, not even the cancel.
  EXPECT_EQ(rows, (std::vector<std::string>{"binance/BUSDT", "binance/BUSDT"}));
}

}  // namespace
