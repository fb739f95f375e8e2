// The search loops (table loops): the whole state as one JSON text, with name, status and
// counts beside it for the list.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "app/db.h"
#include "common/result.h"
#include "records/types.h"

namespace qb {

// Inserts the row when id is none (answers the new id), else updates row id.
Result<int64_t> save_loop_row(Db& db, std::optional<int64_t> id, const State& s);
// The stored state text; "Abfrage lieferte keine Zeile" without that row.
Result<std::string> load_loop_row(Db& db, int64_t id);
// Newest first; the status as stored.
Result<Json> list_loop_rows(Db& db);
Status delete_loop_row(Db& db, int64_t id);

}  // namespace qb
