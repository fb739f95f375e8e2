// The watches (table watches): each definition as its JSON text, the switch and the last firing.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/db.h"
#include "common/result.h"

namespace qb {

// Newest first, the definition as a value (null when its text does not read).
Result<Json> list_watch_rows(Db& db);
Result<int64_t> count_watches(Db& db);
// A new watch, switched on.
Result<int64_t> insert_watch(Db& db, std::string_view def, int64_t created);
Status set_watch_active(Db& db, int64_t id, bool active);
Status delete_watch(Db& db, int64_t id);
// Notes the firing (Unix seconds); a `once` watch is switched off with it.
Status mark_watch_fired(Db& db, int64_t id, int64_t fired, bool once);

struct WatchDefRow {
  int64_t id = 0;
  std::string def;  // JSON text as stored
};
Result<std::vector<WatchDefRow>> active_watch_defs(Db& db);

}  // namespace qb
