// The user's prop-firm presets (table prop_presets): each program as its JSON text.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/db.h"
#include "common/result.h"

namespace qb {

struct PresetRow {
  int64_t id = 0;
  std::string json;
};
// Id order.
Result<std::vector<PresetRow>> list_prop_presets(Db& db);
// The number of rows changed: 0 when the preset is gone.
Result<int64_t> update_prop_preset(Db& db, int64_t id, std::string_view json);
Result<int64_t> insert_prop_preset(Db& db, std::string_view json);
Status delete_prop_preset(Db& db, int64_t id);

}  // namespace qb
