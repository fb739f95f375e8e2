/*
 * Keeps the paper accounts and their journal in SQLite. Each query function prepares a statement,
 * binds its values and passes the rows to a small reader, which gives either a struct or a JSON
 * object for the page. The same intent text is read in three ways: as a parsed value for the page,
 * as typed numbers by load_journal_intents, and untouched by journal_since. Column numbers in a
 * reader belong to the SELECT of the function that uses it, so the two change together.
 */
#include "app/store/paper_store.h"

#include <cmath>

#include "app/store/rows.h"

namespace qb {

namespace {

Result<AccountRow> paper_account_list_row(const Stmt& st) {
  QB_TRY(id, st.i64(0));
  QB_TRY(name, st.text(1));
  QB_TRY(capital, st.f64(2));
  return AccountRow{id, std::move(name), capital};
}

Result<Json> journal_page_row(const Stmt& st) {
  QB_TRY(market, st.text(0));
  QB_TRY(bar, st.i64(1));
  QB_TRY(intent, st.text(2));
  QB_TRY(qty, st.f64(3));
  QB_TRY(notice, st.i64(4));
  QB_TRY(confirmed, st.i64(5));
  QB_TRY(note, st.text(6));
  Json o = Json::object();
  o["market"] = market;
  o["bar"] = bar;
  // An intent text that does not parse becomes null, so one bad entry does not hide the rest of
  // the page.
  o["intent"] = parsed_or_null(intent);
  o["qty"] = finite_or_null(qty);
  o["notice"] = notice;
  o["confirmed"] = confirmed;
  o["note"] = note;
  return o;
}

Result<JournalIntent> journal_intent_row(const Stmt& st) {
  JournalIntent r;
  QB_TRY(market, st.text(0));
  QB_TRY(bar, st.i64(1));
  QB_TRY(intent, st.text(2));
  QB_TRY(qty, st.f64(3));
  r.market = std::move(market);
  r.bar = bar;
  r.qty = qty;
  // Parsing runs with exceptions off and marks bad text as discarded. Replacing that, or a value
  // that is no object, by an empty object keeps the row: its codes then come out as 0 and its
  // prices as NaN.
  Json j = Json::parse(intent, nullptr, false);
  if (j.is_discarded() || !j.is_object()) j = Json::object();
  // Keeps the low 32 bits of a whole number, so 4294967297 would read as 1.
  auto low32 = [&](const char* k) -> uint32_t {
    auto it = j.find(k);
    if (it == j.end()) return 0;
    if (it->is_number_unsigned()) return static_cast<uint32_t>(it->get<uint64_t>());
    return 0;  // negative, fractional or not a number
  };
  // A key that is absent, null or a text gives NaN, which keeps "no price" apart from a real price
  // of 0.
  auto num = [&](const char* k) -> double {
    auto it = j.find(k);
    if (it == j.end() || !it->is_number()) return std::nan("");
    return it->get<double>();
  };
  r.action = low32("action");
  r.otype = low32("otype");
  r.price = num("price");
  r.sl = num("sl");
  r.tp = num("tp");
  return r;
}

}  // namespace

Result<int64_t> count_paper_accounts(Db& db) {
  QB_TRY(st, db.prepare("SELECT COUNT(*) FROM paper_accounts"));
  QB_TRY(has, st.step());
  if (!has) return int64_t(0);
  return st.i64(0);
}

Result<int64_t> insert_paper_account(Db& db, std::string_view name, double capital) {
  QB_TRY(ins, db.prepare("INSERT INTO paper_accounts(name, capital, created) VALUES (?1, ?2, ?3)"));
  ins.bind(1, name).bind(2, capital).bind(3, unix_seconds_now());
  QB_TRY(changed, ins.run());
  (void)changed;
  // The id is that of the last insert on this connection, so no other insert may come between.
  return db.last_insert_rowid();
}

Result<std::vector<AccountRow>> list_paper_accounts(Db& db) {
  QB_TRY(st, db.prepare("SELECT id, name, capital FROM paper_accounts ORDER BY id"));
  return collect_rows<AccountRow>(st, paper_account_list_row);
}

Result<std::pair<std::string, double>> paper_account_row(Db& db, int64_t id) {
  QB_TRY(st, db.prepare("SELECT name, capital FROM paper_accounts WHERE id = ?1"));
  st.bind(1, id);
  QB_TRY(row, st.step());
  if (!row) return err(NO_ROWS);
  QB_TRY(name, st.text(0));
  QB_TRY(capital, st.f64(1));
  return std::make_pair(std::move(name), capital);
}

Status delete_paper_account(Db& db, int64_t id) {
  // The journal goes first: if this delete fails, the function returns with the account still in
  // place and the call can be repeated.
  QB_CHECK(delete_row(db, "DELETE FROM paper_journal WHERE account = ?1", id));
  return delete_row(db, "DELETE FROM paper_accounts WHERE id = ?1", id);
}

Status insert_journal_row(Db& db, const JournalRow& r) {
  QB_TRY(st, db.prepare("INSERT INTO paper_journal(account, market, bar, intent, qty, notice, confirmed, note) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
  st.bind(1, r.account).bind(2, r.market).bind(3, r.bar).bind(4, r.intent).bind(5, r.qty);
  st.bind(6, r.notice).bind(7, r.confirmed).bind(8, r.note);
  QB_TRY(changed, st.run());
  (void)changed;
  return ok_status();
}

Result<std::vector<JournalIntent>> load_journal_intents(Db& db, int64_t account) {
  QB_TRY(st, db.prepare("SELECT market, bar, intent, qty FROM paper_journal WHERE account = ?1 ORDER BY id"));
  st.bind(1, account);
  return collect_rows<JournalIntent>(st, journal_intent_row);
}

Result<Json> journal_page(Db& db, int64_t account) {
  // Descending order before the limit keeps the newest entries: of 250, the 50 with the lowest ids
  // are left out.
  QB_TRY(st, db.prepare("SELECT market, bar, intent, qty, notice, confirmed, note FROM paper_journal WHERE account = "
                        "?1 ORDER BY id DESC LIMIT 200"));
  st.bind(1, account);
  QB_TRY(rows, collect_rows<Json>(st, journal_page_row));
  Json out = Json::array();
  for (Json& r : rows) out.push_back(std::move(r));
  return out;
}

// The query does not fetch bar and notice, so both stay at their default 0 in the returned rows
// and must not be read as stored values.
Result<std::vector<JournalRow>> journal_since(Db& db, int64_t account, int64_t since) {
  QB_TRY(st, db.prepare("SELECT market, intent, qty, confirmed, note FROM paper_journal "
                        "WHERE account = ?1 AND confirmed >= ?2 ORDER BY id"));
  st.bind(1, account).bind(2, since);
  // The account is captured from the argument because the WHERE clause already fixes it for each
  // row.
  return collect_rows<JournalRow>(st, [account](const Stmt& s) -> Result<JournalRow> {
    JournalRow r;
    r.account = account;
    QB_TRY(market, s.text(0));
    QB_TRY(intent, s.text(1));
    QB_TRY(qty, s.f64(2));
    QB_TRY(confirmed, s.i64(3));
    QB_TRY(note, s.text(4));
    r.market = std::move(market);
    r.intent = std::move(intent);
    r.qty = qty;
    r.confirmed = confirmed;
    r.note = std::move(note);
    return r;
  });
}

Result<std::optional<int64_t>> first_journal_bar(Db& db, std::string_view market) {
  // MIN over no entries still yields one row, holding NULL. The empty case therefore arrives
  // through opt_i64 below, not through a missing row.
  QB_TRY(st, db.prepare("SELECT MIN(bar) FROM paper_journal WHERE market = ?1"));
  st.bind(1, market);
  QB_TRY(row, st.step());
  if (!row) return std::optional<int64_t>{};
  return st.opt_i64(0);
}

}  // namespace qb
