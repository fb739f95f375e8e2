#include "data/import_csv.h"
#include "common/utf8.h"

#include <unistd.h>

#include "common/base64.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "data/calendar.h"
#include "data/clean.h"
#include "data/csv.h"
#include "common/file_env.h"
#include "common/parallel.h"
#include "common/os_error.h"
#include "data/kzb.h"
#include "records/json.h"
#include "records/records.h"

namespace qb {

namespace fs = std::filesystem;

namespace {

bool ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Next code point of UTF-8 text; invalid bytes come back one at a time as themselves (ok=false).
struct CodePoint {
  uint32_t cp;
  size_t len;
  bool ok;
};

CodePoint next_code_point(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1, true};
  size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {b, 1, false};
  uint32_t cp = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {b, 1, false};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, n, true};
}

const char* upper_ascii_expansion(uint32_t cp) {
  switch (cp) {
    case 0x00DF: return "SS";   // ß
    case 0x0131: return "I";    // dotless i
    case 0x017F: return "S";    // long s
    case 0xFB00: return "FF";
    case 0xFB01: return "FI";
    case 0xFB02: return "FL";
    case 0xFB03: return "FFI";
    case 0xFB04: return "FFL";
    case 0xFB05: return "ST";
    case 0xFB06: return "ST";
    default: return nullptr;
  }
}

template <class Ascii, class Special>
std::string map_case(std::string_view s, Ascii ascii, Special special) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    CodePoint p = next_code_point(s, i);
    if (p.ok && p.cp < 0x80) {
      out.push_back(ascii(static_cast<char>(p.cp)));
    } else if (const char* e = p.ok ? special(p.cp) : nullptr) {
      out += e;
    } else {
      out.append(s.substr(i, p.len));
    }
    i += p.len;
  }
  return out;
}

// Shortest fixed-notation text that reads back to d, whole values with ".0".
std::string toml_float(double d) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

bool header_text_ok(std::string_view v) {
  for (unsigned char c : v)
    if (!((c >= 32 && c <= 126) || c == '\t')) return false;
  return true;
}

// The import runs as a command of its own: it may use several cores for the parse.
unsigned import_threads() { return unsigned(std::min<size_t>(cpu_count(), 8)); }

}  // namespace

bool is_valid_name(std::string_view name, std::string_view extra) {
  if (name.empty() || name.size() > 20) return false;
  if (!ascii_alnum(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name)
    if (!ascii_alnum(static_cast<unsigned char>(c)) && extra.find(c) == std::string_view::npos) return false;
  return true;
}

std::string upper_name(std::string_view s) {
  return map_case(
      s, [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }, upper_ascii_expansion);
}

std::string lower_name(std::string_view s) {
  return map_case(
      s, [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; },
      [](uint32_t cp) -> const char* { return cp == 0x212A ? "k" : nullptr; });
}

Status validate_contract(const Contract& c) {
  if (c.market != "forex_cfd" && c.market != "futures" && c.market != "crypto")
    return err(fmt::format("Unbekannter Markt: {}", message_excerpt(c.market)));
  for (double v : {c.tick, c.point_value, c.qty_step})
    if (!std::isfinite(v) || !(v > 0)) return err("Tick, Punktwert und Mengenschritt müssen größer als 0 sein");
  return ok_status();
}

std::string contract_toml_text(const Contract& c) {
  std::string out = "market = ";
  write_json_string(out, c.market);  // a TOML basic string for every market name we accept
  out += "\ntick = " + toml_float(c.tick);
  out += "\npoint_value = " + toml_float(c.point_value);
  out += "\nqty_step = " + toml_float(c.qty_step) + "\n";
  return out;
}

Status write_contract(const fs::path& symbol_dir, const Contract& c) {
  if (auto v = validate_contract(c); !v) return v;
  FileEnv& env = file_env();
  if (int e = create_dirs(env, symbol_dir)) return err(os_error_message(e));
  // Replaced whole, never truncated in place: a full disk keeps the old contract.
  static std::atomic<uint64_t> counter{0};
  const fs::path file = symbol_dir / "contract.toml";
  const fs::path temp = symbol_dir / fmt::format(".contract.toml.{}-{}.tmp", ::getpid(), counter.fetch_add(1));
  if (int e = replace_file(env, file, temp, contract_toml_text(c))) return err(os_error_message(e));
  return ok_status();
}

nlohmann::json preview_rows(const Bars& bars, size_t from, size_t to) {
  nlohmann::json rows = nlohmann::json::array();
  for (size_t i = from; i < to && i < bars.size(); ++i)
    rows.push_back({civil_from_micros(bars.t[i]), f64_to_value(bars.o[i]), f64_to_value(bars.h[i]),
                    f64_to_value(bars.l[i]), f64_to_value(bars.c[i]), f64_to_value(bars.v[i])});
  return rows;
}

nlohmann::json import_report_json(const WriteReport& r) {
  return {{"spec", r.spec},         {"rows", r.rows},         {"files", r.files}, {"missing", r.missing},
          {"gaps", r.gaps},         {"dropped", r.dropped},   {"duplicates", r.duplicates},
          {"exact", r.exact}};
}

Result<nlohmann::json> run_csv_import(const fs::path& data_dir, std::optional<std::string> body,
                                      const std::optional<std::string>& opts_header,
                                      const std::function<void()>& after_write) {
  if (!body) return err("Datei fehlt");
  if (!opts_header || !header_text_ok(*opts_header)) return err("Optionen fehlen");
  QB_TRY(opts_text, base64_decode(*opts_header));
  QB_TRY(opts, csv_opts_from_json(opts_text));

  const std::string symbol = upper_name(trim_white(opts.symbol));
  if (!is_valid_name(symbol, "._-"))
    return err(fmt::format("Ungültiges Symbol: {} (A–Z, 0–9, . _ -, bis 20 Zeichen)", message_excerpt(opts.symbol)));
  const std::string source = lower_name(trim_white(opts.source));
  if (!is_valid_name(source, "-"))
    return err(fmt::format("Ungültige Quelle: {} (a–z, 0–9, -, bis 20 Zeichen)", message_excerpt(opts.source)));
  if (auto v = validate_contract(opts.contract); !v) return err(v.error());
  QB_TRY(zone, parse_time_zone(trim_white(opts.tz)));

  std::string text = decode_csv_text(std::move(*body));
  if (opts.dry) {
    const size_t lf = text.rfind('\n');
    if (lf != std::string::npos) text.resize(lf);
  }
  QB_TRY(parsed, parse_owned_csv_bars(std::move(text), zone, import_threads()));
  const uint32_t skipped = parsed.skipped;
  ImportReport rep = clean_bars(std::move(parsed.bars));
  if (rep.bars.size() < 2) return err("Zu wenige Bars: mindestens zwei Zeilen nötig");
  if (opts.at_close)
    for (int64_t& t : rep.bars.t) t -= rep.step;

  if (opts.dry) {
    return nlohmann::json{{"tf", format_timeframe(rep.step)},
                          {"skipped", skipped},
                          {"sample", preview_rows(rep.bars, 0, std::min<size_t>(rep.bars.size(), 3))}};
  }
  if (auto w = write_contract(data_dir / source / symbol, opts.contract); !w) return err(w.error());
  const CleanCounts counts = rep;
  QB_TRY(report, write_bar_files(data_dir, source, symbol, std::move(rep.bars), counts, 1, 0, after_write));
  return import_report_json(report);
}

}  // namespace qb
