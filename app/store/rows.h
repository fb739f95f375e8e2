// What the store files share: the text of a missing row, JSON cells and the one-key delete.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/db.h"
#include "common/result.h"

namespace qb {

// The answer of a lookup by id that found nothing (as the page has always been told it).
inline constexpr const char* NO_ROWS = "Query returned no rows";

// A finite number, else null.
Json finite_or_null(const std::optional<double>& v);
// A stored JSON text as a value; null when it does not read.
Json parsed_or_null(const std::string& text);

// Runs a statement whose only parameter ?1 is a row's key.
Status delete_row(Db& db, const char* sql, int64_t key);
Status delete_row(Db& db, const char* sql, std::string_view key);

}  // namespace qb
