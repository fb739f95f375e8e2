// Dataset folders: data folder / source / symbol / timeframe / YEAR.kzb.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/utf8.h"

namespace qb {

// The timeframe folder a DatasetSpec ("binance/BTCUSDT/1m" or "binance/BTCUSDT") names, or
// "Datensatz `{}`: ungültig", "{}: nicht gefunden", "Datensatz `{}`: Timeframe angeben (vorhanden: {})".
Result<std::filesystem::path> resolve_dataset(const std::filesystem::path& data_dir, std::string_view spec);

// True when every slash-separated part is a plain folder name: not empty, not "." or "..",
// without ":", "\" or control characters.
bool is_valid_dataset_spec(std::string_view spec);

// Folders in the folder, sorted by name bytes; empty when it cannot be listed.
std::vector<std::filesystem::path> list_subfolders(const std::filesystem::path& folder);

struct YearFile {
  int64_t year = 0;
  std::filesystem::path path;
  bool operator==(const YearFile&) const = default;
};

// "YEAR.kzb" entries sorted by year, or the operating system's error text.
Result<std::vector<YearFile>> list_year_files(const std::filesystem::path& folder);

// The year a file name stands for ("2024.kzb" -> 2024); none for other names, and for years
// whose first or last microsecond leaves the 64-bit range.
std::optional<int64_t> year_of_file_name(std::string_view name);

// 00:00 UTC of 1 January of the year in µs, saturated to the 64-bit range.
int64_t year_start_micros(int64_t year);

// The year of a time's UTC date.
int64_t utc_year_of(int64_t t);

}  // namespace qb
