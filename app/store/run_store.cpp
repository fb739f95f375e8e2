/*
 * Saves, lists, loads and deletes rows of the runs table. The list carries the figures but not the
 * request, which is fetched with its hash only when a single run is loaded. Database errors are
 * passed up at the first step that fails.
 */
#include "app/store/run_store.h"

#include "app/store/rows.h"

namespace qb {

namespace {

// Reads columns by position, so the order has to match the SELECT in list_run_rows.
Result<Json> run_list_row(const Stmt& st) {
  QB_TRY(id, st.i64(0));
  QB_TRY(strategy, st.text(1));
  QB_TRY(dataset, st.text(2));
  QB_TRY(tf, st.text(3));
  QB_TRY(net, st.opt_f64(4));
  QB_TRY(win, st.opt_f64(5));
  QB_TRY(trades, st.i64(6));
  QB_TRY(hash, st.text(7));
  QB_TRY(saved, st.i64(8));
  Json o = Json::object();
  o["id"] = id;
  o["strategy"] = strategy;
  o["dataset"] = dataset;
  o["tf"] = tf;
  // Profit and win rate may be NULL in the table, since NaN is stored that way; the page then gets
  // null instead of a number.
  o["netProfit"] = finite_or_null(net);
  o["winRate"] = finite_or_null(win);
  o["trades"] = trades;
  o["hash"] = hash;
  o["saved"] = saved;
  return o;
}

}  // namespace

Result<int64_t> insert_run_row(Db& db, const RunRowValues& v) {
  QB_TRY(st, db.prepare("INSERT INTO runs(strategy, dataset, tf, net_profit, win_rate, trades, hash, saved, req) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
  st.bind(1, v.strategy).bind(2, v.dataset).bind(3, v.tf).bind(4, v.net_profit).bind(5, v.win_rate);
  // The save time is taken here and not from the caller; the list sorts by it within a strategy,
  // with the id deciding between runs saved in the same second.
  st.bind(6, v.trades).bind(7, v.hash).bind(8, unix_seconds_now()).bind(9, v.req);
  QB_TRY(done, st.run());
  (void)done;
  return db.last_insert_rowid();
}

Result<Json> list_run_rows(Db& db) {
  return json_list(db,
                   "SELECT id, strategy, dataset, tf, net_profit, win_rate, trades, hash, saved FROM runs ORDER "
                   "BY strategy, saved DESC, id DESC",
                   run_list_row);
}

Status delete_run_row(Db& db, int64_t id) { return delete_row(db, "DELETE FROM runs WHERE id = ?1", id); }

Result<StoredRun> load_run_row(Db& db, int64_t id) {
  QB_TRY(st, db.prepare("SELECT req, hash FROM runs WHERE id = ?1"));
  st.bind(1, id);
  QB_TRY(row, st.step());
  // No row for the id is answered as an error with the shared text.
  if (!row) return err(NO_ROWS);
  QB_TRY(req, st.text(0));
  QB_TRY(hash, st.text(1));
  return StoredRun{std::move(req), std::move(hash)};
}

}  // namespace qb
