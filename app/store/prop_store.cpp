/*
 * Stores presets as opaque JSON texts under a numeric id; nothing here parses or checks them, so a
 * caller gets back the text it saved.
 */
#include "app/store/prop_store.h"

#include "app/store/rows.h"

namespace qb {

Result<std::vector<PresetRow>> list_prop_presets(Db& db) {
  QB_TRY(st, db.prepare("SELECT id, json FROM prop_presets ORDER BY id"));
  return collect_rows<PresetRow>(st, [](const Stmt& s) -> Result<PresetRow> {
    QB_TRY(id, s.i64(0));
    QB_TRY(json, s.text(1));
    return PresetRow{id, std::move(json)};
  });
}

// An unknown id is no error: the statement then matches nothing and run answers 0, which the
// caller has to check.
Result<int64_t> update_prop_preset(Db& db, int64_t id, std::string_view json) {
  QB_TRY(st, db.prepare("UPDATE prop_presets SET json = ?2 WHERE id = ?1"));
  st.bind(1, id).bind(2, json);
  return st.run();
}

Result<int64_t> insert_prop_preset(Db& db, std::string_view json) {
  QB_TRY(st, db.prepare("INSERT INTO prop_presets(json) VALUES (?1)"));
  st.bind(1, json);
  QB_TRY(done, st.run());
  (void)done;
  // Valid only straight after the insert on the same connection.
  return db.last_insert_rowid();
}

Status delete_prop_preset(Db& db, int64_t id) { return delete_row(db, "DELETE FROM prop_presets WHERE id = ?1", id); }

}  // namespace qb
