// The forward tests (table forward_runs): the test's state as one JSON text, with strategy,
// market and timeframe beside it.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "app/db.h"
#include "common/result.h"

namespace qb {

struct ForwardRowValues {
  std::string strategy, market, tf;
  int64_t started = 0;  // Unix seconds, also the first `updated`
  std::string state;    // JSON text
};
Result<int64_t> insert_forward_row(Db& db, const ForwardRowValues& v);
Status update_forward_state(Db& db, int64_t id, int64_t updated, std::string_view state);
Result<std::string> load_forward_state(Db& db, int64_t id);

// Newest first: each state's members (without "req") with the row's columns over them.
Result<Json> list_forward_rows(Db& db);
Status delete_forward_row(Db& db, int64_t id);

}  // namespace qb
