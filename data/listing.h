// The dataset listing: every timeframe folder with bars, its extent and its symbol's contract.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "records/types.h"

namespace qb {

struct DatasetSpan {
  uint64_t rows = 0;
  int64_t first = 0;
  int64_t last = 0;
};

// Bar count and first/last time over the folder's year files, from their headers alone.
Result<DatasetSpan> dataset_span(const std::filesystem::path& tf_dir);

// The contract.toml text as the listing reads it; none when it is not a readable contract.
std::optional<Contract> parse_contract_toml(std::string_view text);

// [{contract, first, last, rows, spec}, ...] in walk order; empty when the folder is missing.
Result<nlohmann::json> list_datasets(const std::filesystem::path& data_dir);

}  // namespace qb
