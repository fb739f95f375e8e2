#include "data/dataset.h"

#include "common/os_error.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "data/bars.h"

namespace qb {

namespace fs = std::filesystem;

namespace {

// 00:00 UTC of 1 January of the year, when it fits in 64-bit microseconds.
bool year_start_exact(int64_t year, int64_t* out) {
  if (year > 1'000'000 || year < -1'000'000) return false;
  int64_t r;
  if (__builtin_mul_overflow(days_from_civil(year, 1, 1), MICROS_PER_DAY, &r)) return false;
  *out = r;
  return true;
}

}  // namespace

int64_t year_start_micros(int64_t year) {
  int64_t r;
  if (year_start_exact(year, &r)) return r;
  return year > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t utc_year_of(int64_t t) { return civil_from_days(floor_div(t, MICROS_PER_DAY)).year; }

bool is_valid_dataset_spec(std::string_view spec) {
  size_t start = 0;
  while (true) {
    const size_t slash = spec.find('/', start);
    const std::string_view part = spec.substr(start, slash == std::string_view::npos ? spec.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char ch : part) {
      const auto u = static_cast<unsigned char>(ch);
      // Control characters are no part of any name the imports make, and would reach file
      // names and messages unchanged.
      if (ch == ':' || ch == '\\' || u < 0x20 || u == 0x7f) return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<fs::path> resolve_dataset(const fs::path& data_dir, std::string_view spec) {
  if (!is_valid_dataset_spec(spec)) return err("Datensatz `" + std::string(spec) + "`: ungültig");
  const fs::path folder = data_dir / fs::path(std::string(spec));
  if (std::count(spec.begin(), spec.end(), '/') >= 2) return folder;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return err(folder.string() + ": nicht gefunden");
  auto subs = list_subfolders(folder);
  if (subs.size() == 1) return subs[0];
  std::string names;
  for (const auto& s : subs) {
    const std::string name = s.filename().string();
    if (!is_valid_utf8(name)) continue;
    if (!names.empty()) names += ", ";
    names += name;
  }
  return err("Datensatz `" + std::string(spec) + "`: Timeframe angeben (vorhanden: " + names + ")");
}

std::vector<fs::path> list_subfolders(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    if (fs::is_directory(it->path(), sec)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<int64_t> year_of_file_name(std::string_view name) {
  if (name.size() <= 4 || name.substr(name.size() - 4) != ".kzb") return std::nullopt;
  std::string_view num = name.substr(0, name.size() - 4);
  bool neg = false;
  if (num[0] == '+' || num[0] == '-') {
    neg = num[0] == '-';
    num.remove_prefix(1);
  }
  if (num.empty()) return std::nullopt;
  // Accumulate negatively so that the most negative value parses too.
  int64_t v = 0;
  constexpr int64_t MIN_VALUE = std::numeric_limits<int64_t>::min();
  for (char ch : num) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const int d = ch - '0';
    if (v < (MIN_VALUE + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    if (v == MIN_VALUE) return std::nullopt;
    v = -v;
  }
  // A year whose span is not representable in microseconds cannot hold a bar.
  int64_t a, b;
  if (!year_start_exact(v, &a) || !year_start_exact(v + 1, &b)) return std::nullopt;
  return v;
}

Result<std::vector<YearFile>> list_year_files(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return err(os_error_message(ec));
  std::vector<YearFile> out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!is_valid_utf8(name)) continue;
    if (auto y = year_of_file_name(name)) out.push_back({*y, it->path()});
  }
  std::sort(out.begin(), out.end(), [](const YearFile& a, const YearFile& b) {
    return a.year != b.year ? a.year < b.year : a.path < b.path;
  });
  return out;
}

}  // namespace qb
