// The saved runs (table runs): the request as its stored JSON text, the hash and a few numbers
// for the list.
#pragma once
#include <cstdint>
#include <string>

#include "app/db.h"
#include "common/result.h"

namespace qb {

struct RunRowValues {
  std::string strategy, dataset, tf;
  double net_profit = 0, win_rate = 0;  // NaN stored as NULL
  int64_t trades = 0;
  std::string hash;
  std::string req;  // JSON text
};
Result<int64_t> insert_run_row(Db& db, const RunRowValues& v);

// The list of the page: strategy, then newest first.
Result<Json> list_run_rows(Db& db);
Status delete_run_row(Db& db, int64_t id);

struct StoredRun {
  std::string req, hash;
};
Result<StoredRun> load_run_row(Db& db, int64_t id);

}  // namespace qb
