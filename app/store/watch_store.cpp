/*
 * Keeps the watches: creating, switching, deleting, listing them and noting when they fired. The
 * active column links these steps: a new watch starts with 1, a one-time firing clears it, and
 * active_watch_defs returns only rows where it is 1. Definitions are stored as text and parsed
 * only for the list.
 */
#include "app/store/watch_store.h"

#include "app/store/rows.h"

namespace qb {

namespace {

Result<Json> watch_list_row(const Stmt& st) {
  QB_TRY(id, st.i64(0));
  QB_TRY(def, st.text(1));
  QB_TRY(active, st.i64(2));
  QB_TRY(created, st.i64(3));
  QB_TRY(fired, st.opt_i64(4));
  Json o = Json::object();
  o["id"] = id;
  o["def"] = parsed_or_null(def);
  o["active"] = active != 0;
  o["created"] = created;
  // A watch that has not fired holds NULL here and is listed with null, not 0.
  o["fired"] = fired ? Json(*fired) : Json(nullptr);
  return o;
}

}  // namespace

Result<Json> list_watch_rows(Db& db) {
  return json_list(db, "SELECT id, def, active, created, fired FROM watches ORDER BY id DESC", watch_list_row);
}

Result<int64_t> count_watches(Db& db) {
  QB_TRY(st, db.prepare("SELECT COUNT(*) FROM watches"));
  QB_TRY(has, st.step());
  if (!has) return int64_t(0);
  return st.i64(0);
}

Result<int64_t> insert_watch(Db& db, std::string_view def, int64_t created) {
  // The fired column is left out.
  QB_TRY(ins, db.prepare("INSERT INTO watches(def, active, created) VALUES (?1, 1, ?2)"));
  ins.bind(1, def).bind(2, created);
  QB_TRY(changed, ins.run());
  (void)changed;
  return db.last_insert_rowid();
}

// An unknown id changes nothing and still answers success.
Status set_watch_active(Db& db, int64_t id, bool active) {
  QB_TRY(st, db.prepare("UPDATE watches SET active = ?2 WHERE id = ?1"));
  st.bind(1, id).bind(2, active ? 1 : 0);
  QB_TRY(changed, st.run());
  (void)changed;
  return ok_status();
}

Status delete_watch(Db& db, int64_t id) { return delete_row(db, "DELETE FROM watches WHERE id = ?1", id); }

Status mark_watch_fired(Db& db, int64_t id, int64_t fired, bool once) {
  // Time and switch change in one statement, so they cannot drift apart. With once false the ELSE
  // keeps the stored switch, so a watch that was turned off in the meantime stays off.
  QB_TRY(st, db.prepare("UPDATE watches SET fired = ?2, active = CASE WHEN ?3 THEN 0 ELSE active END WHERE id = ?1"));
  st.bind(1, id).bind(2, fired).bind(3, once ? 1 : 0);
  QB_TRY(n, st.run());
  (void)n;
  return ok_status();
}

Result<std::vector<WatchDefRow>> active_watch_defs(Db& db) {
  // No ORDER BY, so callers must not rely on the order of the rows.
  QB_TRY(st, db.prepare("SELECT id, def FROM watches WHERE active = 1"));
  return collect_rows<WatchDefRow>(st, [](const Stmt& s) -> Result<WatchDefRow> {
    QB_TRY(id, s.i64(0));
    QB_TRY(def, s.text(1));
    return WatchDefRow{id, std::move(def)};
  });
}

}  // namespace qb
