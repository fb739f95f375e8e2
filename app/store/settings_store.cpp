/*
 * Writes and reads single settings by key, with a missing key kept apart from an empty value.
 */
#include "app/store/settings_store.h"

namespace qb {

Status put_setting(Db& db, std::string_view key, std::string_view value) {
  // The conflict clause needs a unique key column; it turns a second write of the same key into an
  // update, so one row remains.
  QB_TRY(st, db.prepare(
                 "INSERT INTO settings(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET "
                 "value = ?2"));
  st.bind(1, key).bind(2, value);
  QB_TRY(n, st.run());
  (void)n;
  return ok_status();
}

Result<std::optional<std::string>> setting_value(Db& db, std::string_view key) {
  QB_TRY(st, db.prepare("SELECT value FROM settings WHERE key = ?1"));
  st.bind(1, key);
  QB_TRY(row, st.step());
  if (!row) return std::optional<std::string>{};
  QB_TRY(v, st.text(0));
  return std::optional<std::string>(std::move(v));
}

}  // namespace qb
