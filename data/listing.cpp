/*
 * Builds a JSON list of the datasets found three folder levels below a data folder, with their bar
 * counts, date spans and contract terms. list_datasets walks the folders and takes each span from
 * dataset_span, which works from year-file summaries without decoding bars. Each folder that holds
 * bars becomes a spec string, which read_contract resolves back to a folder to find its
 * contract.toml. A year file that cannot be summarised fails the whole listing, while a contract
 * that cannot be read or parsed just stays null.
 */
#include "data/listing.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "common/file_env.h"
#include "common/nesting.h"
#include "data/calendar.h"
#include "data/dataset.h"
#include "data/kzb.h"
#include "records/json.h"

namespace qb {

namespace fs = std::filesystem;

Result<DatasetSpan> dataset_span(const fs::path& tf_dir) {
  QB_TRY(files, list_year_files(tf_dir));
  DatasetSpan s;
  // Starting from the opposite extremes lets the first non-empty file set both ends. With no bars
  // at all they stay inverted, first > last, so check rows before using either.
  s.first = std::numeric_limits<int64_t>::max();
  s.last = std::numeric_limits<int64_t>::min();
  for (const YearFile& y : files) {
    auto sum = bar_file_summary(y.path);
    if (!sum) return err(fmt::format("{}: {}", y.path.string(), sum.error()));
    if (sum->bars == 0) continue;
    s.rows += sum->bars;
    s.first = std::min(s.first, sum->first_time);
    s.last = std::max(s.last, sum->last_time);
  }
  return s;
}

std::optional<Contract> parse_contract_toml(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  // The parser recurses per level: a deep file is no contract, and must not exhaust the stack.
  if (toml_nesting_beyond(text) != std::string_view::npos) return std::nullopt;
  try {
    const toml::table root = toml::parse(text, std::string_view("contract.toml"));
    auto number = [&](const char* key) -> std::optional<double> {
      const toml::node* n = root.get(key);
      if (!n) return std::nullopt;
      if (const auto* f = n->as_floating_point()) return f->get();
      // TOML keeps integers and floats apart, so `tick = 1` needs this branch to read as 1.0; a
      // quoted number counts as absent.
      if (const auto* i = n->as_integer()) return static_cast<double>(i->get());
      return std::nullopt;
    };
    const toml::node* m = root.get("market");
    if (!m || !m->is_string()) return std::nullopt;
    auto tick = number("tick"), pv = number("point_value"), qs = number("qty_step");
    if (!tick || !pv || !qs) return std::nullopt;
    return Contract{m->as_string()->get(), *tick, *pv, *qs};
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

// A contract is four short lines; anything much larger is not one.
constexpr size_t MAX_CONTRACT_BYTES = 64 * 1024;

std::optional<Contract> read_contract(const fs::path& data_dir, const std::string& spec) {
  auto tf_dir = resolve_dataset(data_dir, spec);
  if (!tf_dir) return std::nullopt;
  std::string text;
  // The contract lies one level above the resolved folder, so sibling datasets share it.
  if (read_regular_file(tf_dir->parent_path() / "contract.toml", MAX_CONTRACT_BYTES, &text) != 0) return std::nullopt;
  return parse_contract_toml(text);
}

// The folder relative to the data folder, "/" between the parts, invalid UTF-8 replaced.
std::string spec_of(const fs::path& data_dir, const fs::path& folder) {
  std::string base = data_dir.string(), p = folder.string();
  std::string rel = p;
  // The prefix is compared as text: base "d" and folder "d/a/b/c" leave "/a/b/c", then "a/b/c". A
  // folder that does not start with base keeps its full path.
  if (p.compare(0, base.size(), base) == 0) {
    rel = p.substr(base.size());
    while (!rel.empty() && (rel[0] == '/' || rel[0] == '\\')) rel.erase(0, 1);
  }
  // write_json_string replaces invalid UTF-8; take the string back out of its quotes.
  std::string quoted;
  write_json_string(quoted, rel);
  std::string clean = nlohmann::json::parse(quoted).get<std::string>();
  std::replace(clean.begin(), clean.end(), '\\', '/');
  return clean;
}

}  // namespace

Result<nlohmann::json> list_datasets(const fs::path& data_dir) {
  struct Entry {
    std::string spec;
    DatasetSpan span;
  };
  std::vector<Entry> entries;
  for (const fs::path& src : list_subfolders(data_dir))
    for (const fs::path& sym : list_subfolders(src))
      for (const fs::path& tf : list_subfolders(sym)) {
        QB_TRY(span, dataset_span(tf));
        // Also keeps the inverted extremes of an empty span away from format_bar_date below.
        if (span.rows == 0) continue;
        entries.push_back({spec_of(data_dir, tf), span});
      }
  nlohmann::json out = nlohmann::json::array();
  for (const Entry& e : entries) {
    nlohmann::json contract = nullptr;
    if (auto c = read_contract(data_dir, e.spec))
      contract = {{"market", c->market},
                  {"tick", f64_to_value(c->tick)},
                  {"point_value", f64_to_value(c->point_value)},
                  {"qty_step", f64_to_value(c->qty_step)}};
    // nlohmann::json turns a braced list of string-led pairs into an object, here and for contract
    // above.
    out.push_back({{"spec", e.spec},
                   {"rows", e.span.rows},
                   {"first", format_bar_date(e.span.first)},
                   {"last", format_bar_date(e.span.last)},
                   {"contract", std::move(contract)}});
  }
  return out;
}

}  // namespace qb
