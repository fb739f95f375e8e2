// The prop-firm catalogue: its TOML form, validation, the shipped copy, loading (the user's
// prop_catalog.toml when valid), merging updated firms and writing the text back.
#pragma once
#include <filesystem>
#include <optional>
#include <variant>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "records/json.h"
#include "records/types.h"

namespace qb {

struct Firm {
  std::string name;
  std::string website;
  std::vector<AssetClass> markets;
  std::string note;
  std::vector<Program> program;
  bool operator==(const Firm&) const = default;
};

struct PropCatalog {
  std::string stand;
  std::vector<Firm> firm;
  bool operator==(const PropCatalog&) const = default;
};

inline constexpr std::string_view PROP_CATALOG_FILE = "prop_catalog.toml";

// Where a reading fault lies: 1-based line and column (in characters), the span's length in
// characters and the text of that line; no line when the fault has no position.
struct TomlPlace {
  uint32_t line = 0;
  uint32_t column = 0;
  uint32_t length = 1;
  std::string line_text;
};

struct TomlReadError {
  std::string message;
  std::optional<TomlPlace> place;
  std::string path;  // dotted keys from the root, array positions not counted
};

// Maps the text onto the records; refuses what does not fit their keys and types.
std::variant<PropCatalog, TomlReadError> prop_catalog_from_toml(std::string_view text);
// The multi-line error text of a reading fault (position frame, then the message).
std::string toml_error_text(const TomlReadError& e);

// Nothing, or the first broken rule as a German message.
Status validate_program(const Program& p);
// A user's own preset: the rules of a catalogue program, but without a drawdown limit it simply
// has none (the editor's empty field means "keine Grenze").
Status validate_preset(const Program& p);
Status validate_firm(const Firm& f);

// The firm-name rule: equal bytes after folding ASCII A-Z only.
bool firm_names_equal(std::string_view a, std::string_view b);

// Reads and validates a catalogue text (toml error text, a validation message or "Firma doppelt").
Result<PropCatalog> parse_prop_catalog(std::string_view text);

// The constant text built into the program.
std::string_view shipped_prop_catalog_text();
// The shipped catalogue, read and validated; a text that does not read is a build defect.
PropCatalog shipped_prop_catalog();

struct LoadedCatalog {
  PropCatalog catalog;
  std::optional<std::string> warning;
  // A user file exists but could not be used; whoever writes the user file must not
  // replace it with a merge into the shipped copy.
  bool user_file_refused = false;
};

// The user's file when it reads and validates, else the shipped catalogue (never fails).
LoadedCatalog load_prop_catalog(const std::filesystem::path& data_dir);

// A deep copy with the updated firms merged in (replacing equal names in place, else appended),
// as read back from its own TOML form.
Result<PropCatalog> merge_prop_catalog(const PropCatalog& current, std::vector<Firm> firms,
                                       std::string stand);

std::string prop_catalog_to_toml(const PropCatalog& c);

// Writes the text to data_dir/prop_catalog.toml through a temporary file, fsync and rename.
Status write_prop_catalog_file(const std::filesystem::path& data_dir, std::string_view text);

// ---- JSON forms of a firm entry ----
Json firm_to_value(const Firm& f);
std::string firm_to_pretty_json(const Firm& f);
Result<Firm> firm_from_value(const Json& v);

}  // namespace qb
