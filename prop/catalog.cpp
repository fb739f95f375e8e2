#include "prop/catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

#include <toml.hpp>

#include "common/file_env.h"
#include "common/nesting.h"
#include "common/os_error.h"
#include "common/utf8.h"
#include "records/codec.h"
#include "records/records.h"

namespace qb {

namespace {

using TValue = toml::value;

// ------------------------------------------------------------------ reading

struct ReadFail {
  TomlReadError e;
};

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t k = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : utf8_sequence_length(s, i);
    i += k ? k : 1;
    ++n;
  }
  return n;
}

// A place from a byte column (1-based) and byte length within a line.
TomlPlace place_in_line(uint32_t line, const std::string& text, size_t byte_col, size_t byte_len) {
  TomlPlace p;
  p.line = line;
  p.line_text = text;
  if (byte_col < 1) byte_col = 1;
  if (byte_col - 1 > text.size()) byte_col = text.size() + 1;
  p.column = static_cast<uint32_t>(char_count(std::string_view(text).substr(0, byte_col - 1)) + 1);
  const size_t rest = text.size() - (byte_col - 1);
  size_t len_chars = char_count(std::string_view(text).substr(byte_col - 1, std::min(byte_len, rest)));
  p.length = static_cast<uint32_t>(std::max<size_t>(len_chars, 1));
  return p;
}

TomlPlace place_of(const TValue& v) {
  const toml::source_location loc = v.location();
  return place_in_line(loc.line(), loc.line_str(), loc.column(), loc.region());
}

std::string join_path(const std::vector<std::string>& path) {
  std::string s;
  for (const auto& k : path) {
    if (!s.empty()) s += '.';
    s += k;
  }
  return s;
}

[[noreturn]] void fail_at(const TValue& v, const std::vector<std::string>& path, std::string msg) {
  TomlReadError e;
  e.message = std::move(msg);
  if (v.location().line_str().empty() && v.location().line() <= 1 && v.location().region() <= 1)
    e.place = std::nullopt;
  else
    e.place = place_of(v);
  e.path = join_path(path);
  throw ReadFail{std::move(e)};
}

std::string describe_toml(const TValue& v) {
  switch (v.type()) {
    case toml::value_t::string: return describe_string(v.as_string().str);
    case toml::value_t::integer: return "integer `" + std::to_string(v.as_integer()) + "`";
    case toml::value_t::floating: return describe_float(v.as_floating());
    case toml::value_t::boolean: return std::string("boolean `") + (v.as_boolean() ? "true" : "false") + "`";
    case toml::value_t::array: return "sequence";
    default: return "map";
  }
}

struct Reader {
  std::vector<std::string> path;

  [[noreturn]] void type_fail(const TValue& v, std::string_view expected) {
    fail_at(v, path, msg_invalid_type(describe_toml(v), expected));
  }

  std::string text(const TValue& v) {
    if (!v.is_string()) type_fail(v, "a string");
    return v.as_string().str;
  }
  double f64(const TValue& v) {
    if (v.is_integer()) return static_cast<double>(v.as_integer());
    if (v.is_floating()) return v.as_floating();
    type_fail(v, "f64");
  }
  uint32_t u32(const TValue& v) {
    if (!v.is_integer()) type_fail(v, "u32");
    const int64_t n = v.as_integer();
    if (n < 0 || n > 4294967295LL) fail_at(v, path, msg_invalid_value(describe_toml(v), "u32"));
    return static_cast<uint32_t>(n);
  }
  bool boolean(const TValue& v) {
    if (!v.is_boolean()) type_fail(v, "a boolean");
    return v.as_boolean();
  }
  const toml::array& list(const TValue& v) {
    if (!v.is_array()) type_fail(v, "a sequence");
    return v.as_array();
  }
  Amount amount(const TValue& v) {
    static const char* NO_MATCH = "data did not match any variant of untagged enum Amount";
    if (v.is_integer() || v.is_floating()) return Amount{f64(v)};
    if (v.is_array()) {
      std::vector<double> xs;
      for (const auto& e : v.as_array()) {
        if (!(e.is_integer() || e.is_floating())) fail_at(v, path, NO_MATCH);
        xs.push_back(f64(e));
      }
      return Amount{std::move(xs)};
    }
    fail_at(v, path, NO_MATCH);
  }
  template <class E>
  E enum_value(const TValue& v) {
    if (!v.is_string()) fail_at(v, path, "wanted string or table");
    E out{};
    if (auto s = rec::Enum<E>::by_name(v.as_string().str, out); !s) fail_at(v, path, s.error());
    return out;
  }
  const toml::table& table(const TValue& v, std::string_view rec_name) {
    if (!v.is_table()) type_fail(v, rec_name);
    return v.as_table();
  }

  // The table's keys in byte order; an unknown key is refused at the key's own place.
  template <class F>
  void each_key(const toml::table& t, const std::vector<std::string_view>& keys, F&& f) {
    std::vector<const std::pair<const std::string, TValue>*> kv;
    kv.reserve(t.size());
    for (const auto& p : t) kv.push_back(&p);
    std::sort(kv.begin(), kv.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (auto* p : kv) {
      const std::string& key = p->first;
      size_t k = std::find(keys.begin(), keys.end(), key) - keys.begin();
      path.push_back(key);
      if (k == keys.size()) unknown_key(key, p->second, keys);
      f(k, p->second);
      path.pop_back();
    }
  }

  [[noreturn]] void unknown_key(const std::string& key, const TValue& v, const std::vector<std::string_view>& keys) {
    TomlReadError e;
    e.message = msg_unknown_field(key, keys);
    e.path = join_path(path);
    const toml::source_location loc = v.location();
    const std::string& line = loc.line_str();
    size_t before = loc.column() > 0 ? loc.column() - 1 : 0;
    size_t at = line.rfind(key, std::min(before, line.size()));
    if (!line.empty() && at != std::string::npos)
      e.place = place_in_line(loc.line(), line, at + 1, key.size());
    else if (!line.empty())
      e.place = place_of(v);
    throw ReadFail{std::move(e)};
  }

  PhaseSpec phase(const TValue& v) {
    static const std::vector<std::string_view> keys{"target_pct", "target", "min_days", "max_days"};
    PhaseSpec p;
    each_key(table(v, "struct PhaseSpec"), keys, [&](size_t k, const TValue& x) {
      switch (k) {
        case 0: p.target_pct = f64(x); break;
        case 1: p.target = amount(x); break;
        case 2: p.min_days = u32(x); break;
        case 3: p.max_days = u32(x); break;
      }
    });
    return p;
  }

  std::vector<double> numbers(const TValue& v) {
    std::vector<double> out;
    for (const auto& e : list(v)) out.push_back(f64(e));
    return out;
  }
  std::vector<std::string> texts(const TValue& v) {
    std::vector<std::string> out;
    for (const auto& e : list(v)) out.push_back(text(e));
    return out;
  }

  Program program(const TValue& v) {
    static const std::vector<std::string_view> keys{
        "name",       "accounts",  "fees",            "currency",  "split",   "phases",  "daily_loss_pct",
        "daily_loss", "max_dd_pct", "max_dd",         "dd",        "dd_lock", "consistency_pct",
        "overnight",  "weekend",   "max_qty",         "max_leverage", "not_checked", "stand", "source"};
    Program p;
    each_key(table(v, "struct Program"), keys, [&](size_t k, const TValue& x) {
      switch (k) {
        case 0: p.name = text(x); break;
        case 1: p.accounts = numbers(x); break;
        case 2: p.fees = numbers(x); break;
        case 3: p.currency = text(x); break;
        case 4: p.split = f64(x); break;
        case 5:
          for (const auto& e : list(x)) p.phases.push_back(phase(e));
          break;
        case 6: p.daily_loss_pct = f64(x); break;
        case 7: p.daily_loss = amount(x); break;
        case 8: p.max_dd_pct = f64(x); break;
        case 9: p.max_dd = amount(x); break;
        case 10: p.dd = enum_value<DrawdownMode>(x); break;
        case 11: p.dd_lock = boolean(x); break;
        case 12: p.consistency_pct = f64(x); break;
        case 13: p.overnight = boolean(x); break;
        case 14: p.weekend = boolean(x); break;
        case 15: p.max_qty = amount(x); break;
        case 16: p.max_leverage = f64(x); break;
        case 17: p.not_checked = texts(x); break;
        case 18: p.stand = text(x); break;
        case 19: p.source = text(x); break;
      }
    });
    return p;
  }

  Firm firm(const TValue& v) {
    static const std::vector<std::string_view> keys{"name", "website", "markets", "note", "program"};
    Firm f;
    each_key(table(v, "struct Firm"), keys, [&](size_t k, const TValue& x) {
      switch (k) {
        case 0: f.name = text(x); break;
        case 1: f.website = text(x); break;
        case 2:
          for (const auto& e : list(x)) f.markets.push_back(enum_value<AssetClass>(e));
          break;
        case 3: f.note = text(x); break;
        case 4:
          for (const auto& e : list(x)) f.program.push_back(program(e));
          break;
      }
    });
    return f;
  }

  PropCatalog catalog(const TValue& root) {
    static const std::vector<std::string_view> keys{"stand", "firm"};
    PropCatalog c;
    each_key(root.as_table(), keys, [&](size_t k, const TValue& x) {
      if (k == 0) c.stand = text(x);
      else
        for (const auto& e : list(x)) c.firm.push_back(firm(e));
    });
    return c;
  }
};

// The place and message of a syntax fault, from the parser's own report: its first line is the
// message, and the last quoted line with its marker is the place.
TomlReadError syntax_error_of(const toml::syntax_error& ex, std::string_view text) {
  TomlReadError e;
  std::string what = ex.what();
  std::vector<std::string> lines;
  {
    std::istringstream is(what);
    std::string l;
    while (std::getline(is, l)) lines.push_back(l);
  }
  std::string msg = lines.empty() ? std::string("invalid TOML") : lines[0];
  if (msg.rfind("[error] ", 0) == 0) msg = msg.substr(8);
  if (msg.rfind("toml::", 0) == 0) {
    size_t colon = msg.find(": ");
    if (colon != std::string::npos) msg = msg.substr(colon + 2);
  }
  e.message = msg;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::string& l = lines[i];
    size_t bar = l.find(" | ");
    if (bar == std::string::npos) continue;
    std::string num = l.substr(0, bar);
    num.erase(0, num.find_first_not_of(' '));
    if (num.empty() || num.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string& m = lines[i + 1];
    size_t mbar = m.find('|');
    size_t mark = m.find_first_of("^~", mbar == std::string::npos ? 0 : mbar);
    if (mbar == std::string::npos || mark == std::string::npos) continue;
    size_t len = m.find_first_not_of(m[mark], mark);
    len = (len == std::string::npos ? m.size() : len) - mark;
    uint32_t line_no = static_cast<uint32_t>(std::stoul(num));
    // The text of the line as it stands in the input (the report may shorten it).
    std::string line_text;
    {
      size_t pos = 0;
      for (uint32_t k = 1; k < line_no && pos != std::string_view::npos; ++k) {
        pos = text.find('\n', pos);
        if (pos != std::string_view::npos) ++pos;
      }
      if (pos != std::string_view::npos && pos <= text.size()) {
        size_t end = text.find('\n', pos);
        line_text = std::string(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        if (!line_text.empty() && line_text.back() == '\r') line_text.pop_back();
      }
    }
    size_t col = mark - (mbar + 2) + 1;
    if (mark < mbar + 2) col = 1;
    e.place = place_in_line(line_no, line_text, col, len);
  }
  if (!e.place) {
    const auto loc = ex.location();
    e.place = place_in_line(loc.line(), loc.line_str(), loc.column(), loc.region());
  }
  return e;
}

}  // namespace

std::variant<PropCatalog, TomlReadError> prop_catalog_from_toml(std::string_view text) {
  // toml11 recurses per level of nesting: a deep file would exhaust the stack.
  if (const size_t at = toml_nesting_beyond(text); at != std::string_view::npos) {
    const size_t nl = text.rfind('\n', at);
    const size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(begin, end - begin));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    TomlReadError e;
    e.message = "Verschachtelung tiefer als " + std::to_string(MAX_TEXT_NESTING) + " Ebenen";
    e.place = place_in_line(static_cast<uint32_t>(std::count(text.begin(), text.begin() + begin, '\n') + 1), line,
                            at - begin + 1, 1);
    return e;
  }
  TValue root;
  try {
    std::istringstream is{std::string(text)};
    root = toml::parse(is, "prop_catalog.toml");
  } catch (const toml::syntax_error& ex) {
    return syntax_error_of(ex, text);
  } catch (const std::exception& ex) {
    TomlReadError e;
    e.message = ex.what();
    return e;
  }
  try {
    Reader r;
    return r.catalog(root);
  } catch (ReadFail& f) {
    return std::move(f.e);
  } catch (const std::exception& ex) {
    TomlReadError e;
    e.message = ex.what();
    return e;
  }
}

std::string toml_error_text(const TomlReadError& e) {
  if (!e.place) return e.message + "\nin `" + e.path + "`\n";
  const TomlPlace& p = *e.place;
  const std::string num = std::to_string(p.line);
  const std::string pad(num.size() + 1, ' ');
  std::string s = "TOML parse error at line " + num + ", column " + std::to_string(p.column) + "\n";
  s += pad + "|\n";
  s += num + " | " + p.line_text + "\n";
  size_t line_chars = char_count(p.line_text);
  size_t carets = p.length;
  if (p.column - 1 + carets > line_chars) carets = line_chars >= p.column ? line_chars - (p.column - 1) : 1;
  if (carets < 1) carets = 1;
  s += pad + "|" + std::string(p.column, ' ') + std::string(carets, '^') + "\n";
  s += e.message + "\n";
  return s;
}

// ------------------------------------------------------------------ validation

namespace {

// Unicode white space at both ends (the characters of the White_Space property).
bool blank_after_trim(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
      ++i;
      continue;
    }
    size_t n = c < 0x80 ? 1 : utf8_sequence_length(s, i);
    if (n == 0) return false;
    std::string_view ch = s.substr(i, n);
    static const std::string_view ws[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
                                          "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
                                          "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
                                          "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                          "\xE2\x81\x9F", "\xE3\x80\x80"};
    if (std::find(std::begin(ws), std::end(ws), ch) == std::end(ws)) return false;
    i += n;
  }
  return true;
}

bool positive(double x) { return std::isfinite(x) && x > 0; }
bool in_range(double x, double hi) { return x > 0 && x <= hi && std::isfinite(x); }

std::string limit_text(double hi) { return float_text(hi).substr(0, float_text(hi).find('.')); }

std::string range_msg(std::string_view key, double hi) {
  return std::string(key) + ": 0 < x ≤ " + limit_text(hi);
}
std::string amount_msg(std::string_view key, size_t n) {
  return std::string(key) + ": positive Zahl oder eine je Kontogröße (" + std::to_string(n) + ")";
}
bool amount_valid(const Amount& a, size_t n) {
  if (const double* one = std::get_if<double>(&a)) return positive(*one);
  const auto& xs = std::get<std::vector<double>>(a);
  if (xs.size() != n) return false;
  return std::all_of(xs.begin(), xs.end(), positive);
}

std::optional<std::string> program_rule(const Program& p, bool dd_required) {
  const size_t n = p.accounts.size();
  if (p.accounts.empty() || !std::all_of(p.accounts.begin(), p.accounts.end(), positive))
    return "Kontogrößen fehlen oder sind nicht positiv";
  if (!(p.fees.empty() || p.fees.size() == n) ||
      std::any_of(p.fees.begin(), p.fees.end(), [](double f) { return !std::isfinite(f) || f < 0; }))
    return "eine Gebühr ≥ 0 je Kontogröße (" + std::to_string(n) + ") oder keine (Preise unbekannt)";
  if (p.phases.size() > 3) return "höchstens 3 Phasen";
  if (!in_range(p.split, 100)) return range_msg("split", 100);
  for (size_t i = 0; i < p.phases.size(); ++i) {
    const PhaseSpec& ph = p.phases[i];
    const std::string label = "Phase " + std::to_string(i + 1);
    if (ph.target_pct.has_value() == ph.target.has_value()) return label + ": genau eins von target_pct/target";
    if (ph.target_pct && !in_range(*ph.target_pct, 100)) return range_msg(label, 100);
    if (ph.target && !amount_valid(*ph.target, n)) return amount_msg(label, n);
  }
  if (p.daily_loss_pct && p.daily_loss) return "daily_loss: nicht Prozent und Betrag zugleich";
  if (p.daily_loss_pct && !in_range(*p.daily_loss_pct, 100)) return range_msg("daily_loss", 100);
  if (p.daily_loss && !amount_valid(*p.daily_loss, n)) return amount_msg("daily_loss", n);
  if (p.max_dd_pct && p.max_dd) return "max_dd: nicht Prozent und Betrag zugleich";
  if (p.max_dd_pct && !in_range(*p.max_dd_pct, 100)) return range_msg("max_dd", 100);
  if (dd_required && !p.max_dd_pct && !p.max_dd) return "max_dd fehlt";
  if (p.max_dd && !amount_valid(*p.max_dd, n)) return amount_msg("max_dd", n);
  if (p.consistency_pct && !in_range(*p.consistency_pct, 100)) return range_msg("consistency_pct", 100);
  if (p.max_leverage && !in_range(*p.max_leverage, 10000)) return range_msg("max_leverage", 10000);
  if (p.max_qty && !amount_valid(*p.max_qty, n)) return amount_msg("max_qty", n);
  return std::nullopt;
}

}  // namespace

Status validate_program(const Program& p) {
  if (blank_after_trim(p.name)) return err("Programm ohne Namen");
  if (auto m = program_rule(p, true)) return err(p.name + ": " + *m);
  return ok_status();
}

Status validate_preset(const Program& p) {
  if (blank_after_trim(p.name)) return err("Programm ohne Namen");
  if (auto m = program_rule(p, false)) return err(p.name + ": " + *m);
  return ok_status();
}

Status validate_firm(const Firm& f) {
  if (blank_after_trim(f.name)) return err("Firma ohne Namen");
  auto named = [&](const std::string& m) { return err(f.name + ": " + m); };
  if (f.website.compare(0, 8, "https://") != 0) return named("website muss mit https:// beginnen");
  if (f.markets.empty()) return named("markets fehlt");
  std::unordered_set<std::string_view> seen;
  for (const Program& p : f.program) {
    if (auto s = validate_program(p); !s) return named(s.error());
    if (!seen.insert(p.name).second) return named("Programm doppelt: " + p.name);
  }
  return ok_status();
}

namespace {

char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// The form under which firm_names_equal names are equal: ASCII A-Z folded, nothing else.
std::string fold_firm_name(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = fold_ascii(c);
  return out;
}

}  // namespace

bool firm_names_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
  return true;
}

Result<PropCatalog> parse_prop_catalog(std::string_view text) {
  auto read = prop_catalog_from_toml(text);
  if (auto* e = std::get_if<TomlReadError>(&read)) return err(toml_error_text(*e));
  PropCatalog c = std::move(std::get<PropCatalog>(read));
  // Keyed by the folded name, so that a catalogue of many firms loads in linear time.
  std::unordered_set<std::string> seen;
  seen.reserve(c.firm.size());
  for (const Firm& f : c.firm) {
    if (auto s = validate_firm(f); !s) return std::move(s).take_error();
    if (!seen.insert(fold_firm_name(f.name)).second) return err("Firma doppelt: " + f.name);
  }
  return c;
}

PropCatalog shipped_prop_catalog() {
  auto c = parse_prop_catalog(shipped_prop_catalog_text());
  if (!c) throw std::logic_error("prop_rules.toml gültig");
  return std::move(*c);
}

// ------------------------------------------------------------------ loading

constexpr size_t MAX_CATALOG_FILE_BYTES = 16u << 20;

LoadedCatalog load_prop_catalog(const std::filesystem::path& data_dir) {
  LoadedCatalog out;
  const std::filesystem::path file = data_dir / PROP_CATALOG_FILE;
  auto refuse = [&](const std::string& why) {
    out.catalog = shipped_prop_catalog();
    out.warning = std::string(PROP_CATALOG_FILE) + " ungültig, mitgelieferter Katalog aktiv: " + why;
    out.user_file_refused = true;
    return out;
  };
  std::error_code ec;
  const bool exists = std::filesystem::exists(file, ec);
  if (!exists) {
    out.catalog = shipped_prop_catalog();
    return out;
  }
  // Without blocking on a FIFO and with a bound: a catalogue is a text of some kilobytes.
  std::string text;
  if (int e = read_regular_file(file, MAX_CATALOG_FILE_BYTES, &text)) return refuse("Datei nicht lesbar: " + read_error_text(e));
  // A file that exists but cannot be used is reported, never dropped silently.
  if (!is_valid_utf8(text)) return refuse("kein gültiges UTF-8");
  auto parsed = parse_prop_catalog(text);
  if (!parsed) return refuse(parsed.error());
  out.catalog = std::move(*parsed);
  return out;
}

Result<PropCatalog> merge_prop_catalog(const PropCatalog& current, std::vector<Firm> firms, std::string stand) {
  PropCatalog copy = current;
  for (Firm& f : firms) {
    auto it = std::find_if(copy.firm.begin(), copy.firm.end(),
                           [&](const Firm& g) { return firm_names_equal(g.name, f.name); });
    if (it != copy.firm.end()) *it = std::move(f);
    else copy.firm.push_back(std::move(f));
  }
  copy.stand = std::move(stand);
  return parse_prop_catalog(prop_catalog_to_toml(copy));
}

// ------------------------------------------------------------------ writing

namespace {

void toml_string(std::string& o, std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  o += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\b': o += "\\b"; break;
      case '\t': o += "\\t"; break;
      case '\n': o += "\\n"; break;
      case '\f': o += "\\f"; break;
      case '\r': o += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          o += "\\u00";
          o += hex[c >> 4];
          o += hex[c & 15];
        } else {
          o += static_cast<char>(c);
        }
    }
  }
  o += '"';
}

void toml_float(std::string& o, double d) {
  if (std::isnan(d)) o += "nan";
  else if (std::isinf(d)) o += d > 0 ? "inf" : "-inf";
  else o += float_text(d);
}

void toml_floats(std::string& o, const std::vector<double>& xs) {
  o += '[';
  for (size_t i = 0; i < xs.size(); ++i) {
    if (i) o += ", ";
    toml_float(o, xs[i]);
  }
  o += ']';
}

void key_float(std::string& o, std::string_view k, double d) {
  o += k;
  o += " = ";
  toml_float(o, d);
  o += '\n';
}
void key_amount(std::string& o, std::string_view k, const Amount& a) {
  o += k;
  o += " = ";
  if (const double* one = std::get_if<double>(&a)) toml_float(o, *one);
  else toml_floats(o, std::get<std::vector<double>>(a));
  o += '\n';
}
void key_text(std::string& o, std::string_view k, std::string_view s) {
  o += k;
  o += " = ";
  toml_string(o, s);
  o += '\n';
}
void key_bool(std::string& o, std::string_view k, bool b) {
  o += k;
  o += b ? " = true\n" : " = false\n";
}

}  // namespace

std::string prop_catalog_to_toml(const PropCatalog& c) {
  std::string o;
  key_text(o, "stand", c.stand);
  if (c.firm.empty()) o += "firm = []\n";
  for (const Firm& f : c.firm) {
    o += "\n[[firm]]\n";
    key_text(o, "name", f.name);
    key_text(o, "website", f.website);
    o += "markets = [";
    for (size_t i = 0; i < f.markets.size(); ++i) {
      if (i) o += ", ";
      toml_string(o, asset_class_name(f.markets[i]));
    }
    o += "]\n";
    if (!f.note.empty()) key_text(o, "note", f.note);
    for (const Program& p : f.program) {
      o += "\n[[firm.program]]\n";
      key_text(o, "name", p.name);
      o += "accounts = ";
      toml_floats(o, p.accounts);
      o += "\nfees = ";
      toml_floats(o, p.fees);
      o += '\n';
      key_text(o, "currency", p.currency);
      key_float(o, "split", p.split);
      if (p.daily_loss_pct) key_float(o, "daily_loss_pct", *p.daily_loss_pct);
      if (p.daily_loss) key_amount(o, "daily_loss", *p.daily_loss);
      if (p.max_dd_pct) key_float(o, "max_dd_pct", *p.max_dd_pct);
      if (p.max_dd) key_amount(o, "max_dd", *p.max_dd);
      key_text(o, "dd", drawdown_mode_name(p.dd));
      if (p.dd_lock) key_bool(o, "dd_lock", true);
      if (p.consistency_pct) key_float(o, "consistency_pct", *p.consistency_pct);
      key_bool(o, "overnight", p.overnight);
      key_bool(o, "weekend", p.weekend);
      if (p.max_qty) key_amount(o, "max_qty", *p.max_qty);
      if (p.max_leverage) key_float(o, "max_leverage", *p.max_leverage);
      if (!p.not_checked.empty()) {
        o += "not_checked = [";
        for (size_t i = 0; i < p.not_checked.size(); ++i) {
          if (i) o += ", ";
          toml_string(o, p.not_checked[i]);
        }
        o += "]\n";
      }
      key_text(o, "stand", p.stand);
      key_text(o, "source", p.source);
      for (const PhaseSpec& ph : p.phases) {
        o += "\n[[firm.program.phases]]\n";
        if (ph.target_pct) key_float(o, "target_pct", *ph.target_pct);
        if (ph.target) key_amount(o, "target", *ph.target);
        if (ph.min_days) o += "min_days = " + std::to_string(ph.min_days) + "\n";
        if (ph.max_days) o += "max_days = " + std::to_string(ph.max_days) + "\n";
      }
    }
  }
  return o;
}

Status write_prop_catalog_file(const std::filesystem::path& data_dir, std::string_view text) {
  static std::atomic<uint64_t> counter{0};
  const std::filesystem::path file = data_dir / PROP_CATALOG_FILE;
  const std::filesystem::path tmp =
      data_dir / (std::string(PROP_CATALOG_FILE) + ".tmp-" + std::to_string(::getpid()) + "-" +
                  std::to_string(counter.fetch_add(1)));
  if (int e = replace_file(file_env(), file, tmp, text)) return err("Katalog nicht geschrieben: " + os_error_text(e));
  return ok_status();
}

}  // namespace qb

// ------------------------------------------------------------------ JSON forms

namespace qb::rec {

template <>
const RecordDef<Firm>& def<Firm>() {
  using R = Firm;
  constexpr Need d = Need::defaulted;
  static const RecordDef<R> t("Firm", true, [] { return Firm{}; },
                              {
                                  field<Str, &R::name>("name", d),
                                  field<Str, &R::website>("website", d),
                                  field<List<Enum<AssetClass>>, &R::markets>("markets", d),
                                  field<Str, &R::note>("note", d, [](const R& r) { return !r.note.empty(); }),
                                  field<List<Rec<Program>>, &R::program>(
                                      "program", d, [](const R& r) { return !r.program.empty(); }),
                              });
  return t;
}

}  // namespace qb::rec

namespace qb {

Json firm_to_value(const Firm& f) { return rec::Rec<Firm>::to_value(f); }
Result<Firm> firm_from_value(const Json& v) { return rec::read_value<rec::Rec<Firm>>(v); }

namespace {

void pretty(std::string& o, const Json& v, int depth) {
  const std::string ind(2 * (depth + 1), ' '), close(2 * depth, ' ');
  if (v.is_object()) {
    if (v.empty()) {
      o += "{}";
      return;
    }
    o += "{\n";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) o += ",\n";
      first = false;
      o += ind;
      write_json_string(o, it.key());
      o += ": ";
      pretty(o, it.value(), depth + 1);
    }
    o += "\n" + close + "}";
  } else if (v.is_array()) {
    if (v.empty()) {
      o += "[]";
      return;
    }
    o += "[\n";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) o += ",\n";
      o += ind;
      pretty(o, v[i], depth + 1);
    }
    o += "\n" + close + "]";
  } else {
    write_value(o, v);
  }
}

}  // namespace

std::string firm_to_pretty_json(const Firm& f) {
  // The value form holds what is written; the text form lists it in table order.
  std::string o;
  const Json v = firm_to_value(f);
  auto emit = [&](auto&& self, const Json& x, int depth, int kind) -> void {
    // kind: 0 firm, 1 program, 2 phase, -1 plain
    static const std::vector<std::string_view> firm_keys{"name", "website", "markets", "note", "program"};
    const auto& pk = rec::def<Program>().keys;
    const auto& hk = rec::def<PhaseSpec>().keys;
    const std::vector<std::string_view>* keys = kind == 0 ? &firm_keys : kind == 1 ? &pk : kind == 2 ? &hk : nullptr;
    const std::string ind(2 * (depth + 1), ' '), close(2 * depth, ' ');
    if (keys && x.is_object()) {
      if (x.empty()) {
        o += "{}";
        return;
      }
      o += "{\n";
      bool first = true;
      for (std::string_view k : *keys) {
        auto it = x.find(std::string(k));
        if (it == x.end()) continue;
        if (!first) o += ",\n";
        first = false;
        o += ind;
        write_json_string(o, k);
        o += ": ";
        int child = -1;
        if (kind == 0 && k == "program") child = 1;
        if (kind == 1 && k == "phases") child = 2;
        if (child >= 0 && it->is_array()) {
          if (it->empty()) {
            o += "[]";
          } else {
            o += "[\n";
            const std::string ind2(2 * (depth + 2), ' ');
            for (size_t i = 0; i < it->size(); ++i) {
              if (i) o += ",\n";
              o += ind2;
              self(self, (*it)[i], depth + 2, child);
            }
            o += "\n" + ind + "]";
          }
        } else {
          pretty(o, *it, depth + 1);
        }
      }
      o += "\n" + close + "}";
    } else {
      pretty(o, x, depth);
    }
  };
  emit(emit, v, 0, 0);
  return o;
}

}  // namespace qb
