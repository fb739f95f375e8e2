// The CSV import: options from the request header, name rules, the contract file, the dry-run
// preview and the import itself.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/result.h"
#include "data/bars.h"
#include "data/write.h"
#include "records/types.h"

namespace qb {

// 1 to 20 bytes; first an ASCII letter or digit, then letters, digits or one of extra.
bool is_valid_name(std::string_view name, std::string_view extra);

// Full Unicode case mapping as far as it can yield a valid name: ASCII, plus the few non-ASCII
// characters whose mapping is ASCII (ß -> SS, ı -> I, ligatures, Kelvin sign -> k). Other
// characters stay as they are, which no name check lets through.
std::string upper_name(std::string_view s);
std::string lower_name(std::string_view s);

// "Unbekannter Markt: {}" / "Tick, Punktwert und Mengenschritt müssen größer als 0 sein".
Status validate_contract(const Contract& c);
// The four lines of contract.toml.
std::string contract_toml_text(const Contract& c);
// Validates, creates the folder with its parents and writes contract.toml there.
Status write_contract(const std::filesystem::path& symbol_dir, const Contract& c);

// Sample rows [from, to): ["YYYY-MM-DD HH:MM", o, h, l, c, v] in UTC.
nlohmann::json preview_rows(const Bars& bars, size_t from, size_t to);

// The import report as the commands answer it.
nlohmann::json import_report_json(const WriteReport& r);

// The whole command: body (none when the call carried no raw body), the x-opts header value.
// Answers the dry-run preview or the import report. after_write runs after a stored import.
Result<nlohmann::json> run_csv_import(const std::filesystem::path& data_dir, std::optional<std::string> body,
                                      const std::optional<std::string>& opts_header,
                                      const std::function<void()>& after_write = {});

}  // namespace qb
