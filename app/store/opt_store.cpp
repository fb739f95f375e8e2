/*
 * Saves, lists, loads and deletes rows of the opts table. The list query reads just the short
 * columns and hands each row to opt_list_row, while request, summary and matrix are read only when
 * one row is loaded by its id. A failing database call or column read ends the function early and
 * passes its error up.
 */
#include "app/store/opt_store.h"

#include "app/store/rows.h"

namespace qb {

namespace {

// The column numbers follow the SELECT in list_opt_rows, so both must change together.
Result<Json> opt_list_row(const Stmt& st) {
  QB_TRY(id, st.i64(0));
  QB_TRY(strategy, st.text(1));
  QB_TRY(dataset, st.text(2));
  QB_TRY(method, st.text(3));
  QB_TRY(trials, st.i64(4));
  QB_TRY(best, st.opt_f64(5));
  QB_TRY(hash, st.text(6));
  QB_TRY(saved, st.i64(7));
  Json o = Json::object();
  o["id"] = id;
  o["strategy"] = strategy;
  o["dataset"] = dataset;
  o["method"] = method;
  o["trials"] = trials;
  // A NULL in the column, which is how NaN is stored, reaches the page as null.
  o["best"] = finite_or_null(best);
  o["hash"] = hash;
  o["saved"] = saved;
  return o;
}

}  // namespace

Result<int64_t> insert_opt_row(Db& db, const OptRowValues& v) {
  QB_TRY(st, db.prepare("INSERT INTO opts(strategy, dataset, method, trials, best, hash, saved, "
                        "req, summary, matrix)\n         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
                        "?9, ?10)"));
  st.bind(1, v.strategy).bind(2, v.dataset).bind(3, v.method).bind(4, v.trials).bind(5, v.best);
  st.bind(6, v.hash).bind(7, unix_seconds_now()).bind(8, v.req).bind(9, v.summary);
  st.bind_blob(10, v.matrix.data(), v.matrix.size());
  QB_TRY(n, st.run());
  (void)n;
  // Must follow run directly: another insert on this connection would change the answer.
  return db.last_insert_rowid();
}

Result<Json> list_opt_rows(Db& db) {
  return json_list(db,
                   "SELECT id, strategy, dataset, method, trials, best, hash, saved FROM opts ORDER BY strategy, "
                   "saved DESC, id DESC",
                   opt_list_row);
}

Status delete_opt_row(Db& db, int64_t id) { return delete_row(db, "DELETE FROM opts WHERE id = ?1", id); }

Result<StoredOpt> load_opt_row(Db& db, int64_t id) {
  QB_TRY(st, db.prepare("SELECT req, summary, matrix FROM opts WHERE id = ?1"));
  st.bind(1, id);
  QB_TRY(row, st.step());
  // A missing id is an error here, not an empty result.
  if (!row) return err(NO_ROWS);
  QB_TRY(req, st.text(0));
  QB_TRY(summary, st.text(1));
  QB_TRY(matrix, st.blob(2));
  return StoredOpt{std::move(req), std::move(summary), std::move(matrix)};
}

}  // namespace qb
