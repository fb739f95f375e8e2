// The settings table: one text value per key.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "app/db.h"
#include "common/result.h"

namespace qb {

Status put_setting(Db& db, std::string_view key, std::string_view value);
// Nothing when the row is absent.
Result<std::optional<std::string>> setting_value(Db& db, std::string_view key);

}  // namespace qb
