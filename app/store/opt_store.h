// The saved optimisations (table opts): request and summary as JSON texts, the trial matrix as
// rows of little-endian f64.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "app/db.h"
#include "common/result.h"

namespace qb {

struct OptRowValues {
  std::string strategy, dataset, method;
  int64_t trials = 0;
  double best = 0;  // NaN stored as NULL
  std::string hash;
  std::string req, summary;  // JSON texts
  std::vector<uint8_t> matrix;
};
Result<int64_t> insert_opt_row(Db& db, const OptRowValues& v);

// The list of the page: strategy, then newest first.
Result<Json> list_opt_rows(Db& db);
Status delete_opt_row(Db& db, int64_t id);

struct StoredOpt {
  std::string req, summary;
  std::vector<uint8_t> matrix;
};
Result<StoredOpt> load_opt_row(Db& db, int64_t id);

}  // namespace qb
