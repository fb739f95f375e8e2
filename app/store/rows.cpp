/*
 * Shared helpers that turn stored cells into JSON values and delete rows by one key.
 */
#include "app/store/rows.h"

#include "common/json_write.h"

namespace qb {

Json finite_or_null(const std::optional<double>& v) { return v ? f64_to_value(*v) : Json(nullptr); }

// Exceptions are off, so bad text shows as a discarded value. A stored "null" gives the same
// answer as unreadable text.
Json parsed_or_null(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return nullptr;
  return j;
}

namespace {

// One body serves number and text keys. A key that matches no row still counts as success.
template <class K>
Status delete_by_key(Db& db, const char* sql, K key) {
  QB_TRY(st, db.prepare(sql));
  st.bind(1, key);
  QB_TRY(n, st.run());
  (void)n;
  return ok_status();
}

}  // namespace

Status delete_row(Db& db, const char* sql, int64_t key) { return delete_by_key(db, sql, key); }
Status delete_row(Db& db, const char* sql, std::string_view key) { return delete_by_key(db, sql, key); }

}  // namespace qb
