/*
 * Saves the state of a loop as one JSON text and copies its name, status and counts into columns
 * of their own. The list is built from those columns alone and does not parse the state, so each
 * save must write both together. Loading returns the state text unparsed, and a missing row is an
 * error.
 */
#include "app/store/loop_store.h"

#include <algorithm>
#include <cstdint>

#include "app/store/rows.h"
#include "records/records.h"

namespace qb {

namespace {

Result<Json> loop_list_row(const Stmt& st) {
  QB_TRY(id, st.i64(0));
  QB_TRY(name, st.text(1));
  QB_TRY(status, st.text(2));
  QB_TRY(attempts, st.i64(3));
  QB_TRY(found, st.i64(4));
  QB_TRY(wanted, st.i64(5));
  QB_TRY(updated, st.i64(6));
  Json o = Json::object();
  o["id"] = id;
  o["name"] = name;
  o["status"] = status;
  o["attempts"] = attempts;
  o["found"] = found;
  o["wanted"] = wanted;
  o["updated"] = updated;
  return o;
}

}  // namespace

Result<int64_t> save_loop_row(Db& db, std::optional<int64_t> id, const State& s) {
  const std::string text = loop_state_to_json(s);
  const int64_t now = unix_seconds_now();
  if (!id) {
    QB_TRY(st, db.prepare("INSERT INTO loops(name, status, attempts, found, wanted, updated, state) VALUES (?1, ?2, "
                          "?3, ?4, ?5, ?6, ?7)"));
    st.bind(1, s.plan.name).bind(2, s.status).bind(3, int64_t(s.attempts.size())).bind(4, int64_t(s.found.size()));
    // The count is unsigned but the column takes a signed 64-bit integer. Capping it first keeps a
    // huge count from turning negative: 2^64 - 1 is stored as 2^63 - 1, not as -1.
    st.bind(5, int64_t(std::min<uint64_t>(s.plan.count, INT64_MAX))).bind(6, now).bind(7, text);
    QB_TRY(n, st.run());
    (void)n;
    return db.last_insert_rowid();
  }
  // Here ?1 is the id, so the values sit one number higher than in the insert above. A new column
  // needs its binds changed in both statements.
  QB_TRY(st, db.prepare("UPDATE loops SET name = ?2, status = ?3, attempts = ?4, found = ?5, wanted = ?6, updated = "
                        "?7, state = ?8 WHERE id = ?1"));
  st.bind(1, *id).bind(2, s.plan.name).bind(3, s.status).bind(4, int64_t(s.attempts.size()));
  st.bind(5, int64_t(s.found.size())).bind(6, int64_t(std::min<uint64_t>(s.plan.count, INT64_MAX))).bind(7, now);
  st.bind(8, text);
  QB_TRY(n, st.run());
  (void)n;
  return *id;
}

Result<std::string> load_loop_row(Db& db, int64_t id) {
  QB_TRY(st, db.prepare("SELECT state FROM loops WHERE id = ?1"));
  st.bind(1, id);
  QB_TRY(row, st.step());
  if (!row) return err("Abfrage lieferte keine Zeile");
  return st.text(0);
}

Result<Json> list_loop_rows(Db& db) {
  return json_list(db,
                   "SELECT id, name, status, attempts, found, wanted, updated FROM loops ORDER BY updated DESC, "
                   "id DESC",
                   loop_list_row);
}

Status delete_loop_row(Db& db, int64_t id) { return delete_row(db, "DELETE FROM loops WHERE id = ?1", id); }

}  // namespace qb
