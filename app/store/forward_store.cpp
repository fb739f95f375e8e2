/*
 * Stores forward tests as a JSON state text with a few plain columns beside it. Updates touch just
 * the state and its time, so strategy, market, timeframe and start stay as inserted.
 */
#include "app/store/forward_store.h"

#include "app/store/rows.h"

namespace qb {

namespace {

Result<Json> forward_list_row(const Stmt& st) {
  QB_TRY(id, st.i64(0));
  QB_TRY(strategy, st.text(1));
  QB_TRY(market, st.text(2));
  QB_TRY(tf, st.text(3));
  QB_TRY(started, st.i64(4));
  QB_TRY(updated, st.i64(5));
  QB_TRY(state, st.text(6));
  // Parsing runs without exceptions, and a state that is unreadable or no object becomes an empty
  // one, so the row is still listed. The columns are written last and win over members of the same
  // name: a state with id 9 in row 3 is listed with id 3.
  Json o = Json::parse(state, nullptr, false);
  if (o.is_discarded() || !o.is_object()) o = Json::object();
  o.erase("req");
  o["id"] = id;
  o["strategy"] = strategy;
  o["market"] = market;
  o["tf"] = tf;
  o["started"] = started;
  o["updated"] = updated;
  return o;
}

}  // namespace

Result<int64_t> insert_forward_row(Db& db, const ForwardRowValues& v) {
  // ?4 appears twice, so a new row's updated equals its started.
  QB_TRY(ins, db.prepare("INSERT INTO forward_runs(strategy, market, tf, started, updated, state) VALUES (?1, "
                         "?2, ?3, ?4, ?4, ?5)"));
  ins.bind(1, v.strategy).bind(2, v.market).bind(3, v.tf).bind(4, v.started).bind(5, v.state);
  QB_TRY(changed, ins.run());
  (void)changed;
  return db.last_insert_rowid();
}

Status update_forward_state(Db& db, int64_t id, int64_t updated, std::string_view state) {
  QB_TRY(st, db.prepare("UPDATE forward_runs SET updated = ?2, state = ?3 WHERE id = ?1"));
  st.bind(1, id).bind(2, updated).bind(3, state);
  QB_TRY(n, st.run());
  (void)n;
  return ok_status();
}

Result<std::string> load_forward_state(Db& db, int64_t id) {
  QB_TRY(st, db.prepare("SELECT state FROM forward_runs WHERE id = ?1"));
  st.bind(1, id);
  QB_TRY(row, st.step());
  if (!row) return err(NO_ROWS);
  return st.text(0);
}

Result<Json> list_forward_rows(Db& db) {
  return json_list(db, "SELECT id, strategy, market, tf, started, updated, state FROM forward_runs ORDER BY id DESC",
                   forward_list_row);
}

Status delete_forward_row(Db& db, int64_t id) { return delete_row(db, "DELETE FROM forward_runs WHERE id = ?1", id); }

}  // namespace qb
