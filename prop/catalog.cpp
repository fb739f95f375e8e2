#include "prop/catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include <toml++/toml.h>

#include "common/file_env.h"
#include "common/nesting.h"
#include "common/os_error.h"
#include "common/utf8.h"
#include "records/codec.h"
#include "records/records.h"

namespace qb {

namespace {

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

// The text of a 1-based line, without its line end; empty past the last line.
std::string line_text_of(std::string_view text, uint32_t line_no) {
  size_t pos = 0;
  for (uint32_t k = 1; k < line_no; ++k) {
    pos = text.find('\n', pos);
    if (pos == std::string_view::npos) return {};
    ++pos;
  }
  size_t end = text.find('\n', pos);
  std::string line(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A place from a column and length in characters within a line; the column stays on the line or
// just past its end.
TomlPlace place_in_line(uint32_t line, std::string text, size_t col, size_t len) {
  TomlPlace p;
  p.line = line;
  const size_t chars = char_count(text);
  p.column = static_cast<uint32_t>(std::clamp<size_t>(col, 1, chars + 1));
  p.length = static_cast<uint32_t>(std::max<size_t>(std::min(len, chars + 1 - p.column), 1));
  p.line_text = std::move(text);
  return p;
}

// The parser counts columns in code points, as the error frame does; a span that runs onto later
// lines is marked to the end of its first line.
std::optional<TomlPlace> place_of(std::string_view text, const toml::source_region& r) {
  if (r.begin.line == 0) return std::nullopt;
  size_t len = std::numeric_limits<size_t>::max();
  if (r.end.line == r.begin.line && r.end.column > r.begin.column) len = r.end.column - r.begin.column;
  return place_in_line(r.begin.line, line_text_of(text, r.begin.line), r.begin.column, len);
}

std::string join_path(const std::vector<std::string>& path) {
  std::string s;
  for (const auto& k : path) {
    if (!s.empty()) s += '.';
    s += k;
  }
  return s;
}

std::string describe_toml(const toml::node& v) {
  switch (v.type()) {
    case toml::node_type::string: return describe_string(v.as_string()->get());
    case toml::node_type::integer: return "integer `" + std::to_string(v.as_integer()->get()) + "`";
    case toml::node_type::floating_point: return describe_float(v.as_floating_point()->get());
    case toml::node_type::boolean: return std::string("boolean `") + (v.as_boolean()->get() ? "true" : "false") + "`";
    case toml::node_type::array: return "sequence";
    default: return "map";  // tables, dates and times
  }
}

double number_of(const toml::node& v) {
  if (const auto* i = v.as_integer()) return static_cast<double>(i->get());
  return v.as_floating_point()->get();
}

// The parser's description on one line: it may quote the raw characters it saw, a line end
// among them, which would break the error frame.
std::string one_line(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool is_number(const toml::node& v) { return v.is_integer() || v.is_floating_point(); }

struct Reader {
  std::string_view source;
  std::vector<std::string> path;

  [[noreturn]] void fail_at(const toml::source_region& where, std::string msg) {
    TomlReadError e;
    e.message = std::move(msg);
    e.place = place_of(source, where);
    e.path = join_path(path);
    throw ReadFail{std::move(e)};
  }
  [[noreturn]] void fail_at(const toml::node& v, std::string msg) { fail_at(v.source(), std::move(msg)); }

  [[noreturn]] void type_fail(const toml::node& v, std::string_view expected) {
    fail_at(v, msg_invalid_type(describe_toml(v), expected));
  }

  std::string text(const toml::node& v) {
    const auto* s = v.as_string();
    if (!s) type_fail(v, "a string");
    return s->get();
  }
  double f64(const toml::node& v) {
    if (!is_number(v)) type_fail(v, "f64");
    return number_of(v);
  }
  uint32_t u32(const toml::node& v) {
    const auto* i = v.as_integer();
    if (!i) type_fail(v, "u32");
    const int64_t n = i->get();
    if (n < 0 || n > 4294967295LL) fail_at(v, msg_invalid_value(describe_toml(v), "u32"));
    return static_cast<uint32_t>(n);
  }
  bool boolean(const toml::node& v) {
    const auto* b = v.as_boolean();
    if (!b) type_fail(v, "a boolean");
    return b->get();
  }
  const toml::array& list(const toml::node& v) {
    const auto* a = v.as_array();
    if (!a) type_fail(v, "a sequence");
    return *a;
  }
  Amount amount(const toml::node& v) {
    static const char* NO_MATCH = "data did not match any variant of untagged enum Amount";
    if (is_number(v)) return Amount{number_of(v)};
    if (const auto* a = v.as_array()) {
      std::vector<double> xs;
      xs.reserve(a->size());
      for (const toml::node& e : *a) {
        if (!is_number(e)) fail_at(v, NO_MATCH);
        xs.push_back(number_of(e));
      }
      return Amount{std::move(xs)};
    }
    fail_at(v, NO_MATCH);
  }
  template <class E>
  E enum_value(const toml::node& v) {
    const auto* s = v.as_string();
    if (!s) fail_at(v, "wanted string or table");
    E out{};
    if (auto st = rec::Enum<E>::by_name(s->get(), out); !st) fail_at(v, st.error());
    return out;
  }
  const toml::table& table(const toml::node& v, std::string_view rec_name) {
    const auto* t = v.as_table();
    if (!t) type_fail(v, rec_name);
    return *t;
  }

  // A toml::table is ordered by key bytes, the order in which keys are read; an unknown key is
  // refused at the key's own place.
  template <class F>
  void each_key(const toml::table& t, const std::vector<std::string_view>& keys, F&& f) {
    for (auto&& [key, value] : t) {
      const std::string_view name = key.str();
      const size_t k = std::find(keys.begin(), keys.end(), name) - keys.begin();
      path.emplace_back(name);
      if (k == keys.size()) {
        const toml::source_region& where = key.source().begin.line ? key.source() : value.source();
        fail_at(where, msg_unknown_field(std::string(name), keys));
      }
      f(k, value);
      path.pop_back();
    }
  }

  PhaseSpec phase(const toml::node& v) {
    static const std::vector<std::string_view> keys{"target_pct", "target", "min_days", "max_days"};
    PhaseSpec p;
    each_key(table(v, "struct PhaseSpec"), keys, [&](size_t k, const toml::node& x) {
      switch (k) {
        case 0: p.target_pct = f64(x); break;
        case 1: p.target = amount(x); break;
        case 2: p.min_days = u32(x); break;
        case 3: p.max_days = u32(x); break;
      }
    });
    return p;
  }

  std::vector<double> numbers(const toml::node& v) {
    const toml::array& a = list(v);
    std::vector<double> out;
    out.reserve(a.size());
    for (const toml::node& e : a) out.push_back(f64(e));
    return out;
  }
  std::vector<std::string> texts(const toml::node& v) {
    const toml::array& a = list(v);
    std::vector<std::string> out;
    out.reserve(a.size());
    for (const toml::node& e : a) out.push_back(text(e));
    return out;
  }

  Program program(const toml::node& v) {
    static const std::vector<std::string_view> keys{
        "name",       "accounts",  "fees",            "currency",  "split",   "phases",  "daily_loss_pct",
        "daily_loss", "max_dd_pct", "max_dd",         "dd",        "dd_lock", "consistency_pct",
        "overnight",  "weekend",   "max_qty",         "max_leverage", "not_checked", "stand", "source"};
    Program p;
    each_key(table(v, "struct Program"), keys, [&](size_t k, const toml::node& x) {
      switch (k) {
        case 0: p.name = text(x); break;
        case 1: p.accounts = numbers(x); break;
        case 2: p.fees = numbers(x); break;
        case 3: p.currency = text(x); break;
        case 4: p.split = f64(x); break;
        case 5:
          for (const toml::node& e : list(x)) p.phases.push_back(phase(e));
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

  Firm firm(const toml::node& v) {
    static const std::vector<std::string_view> keys{"name", "website", "markets", "note", "program"};
    Firm f;
    each_key(table(v, "struct Firm"), keys, [&](size_t k, const toml::node& x) {
      switch (k) {
        case 0: f.name = text(x); break;
        case 1: f.website = text(x); break;
        case 2:
          for (const toml::node& e : list(x)) f.markets.push_back(enum_value<AssetClass>(e));
          break;
        case 3: f.note = text(x); break;
        case 4:
          for (const toml::node& e : list(x)) f.program.push_back(program(e));
          break;
      }
    });
    return f;
  }

  PropCatalog catalog(const toml::table& root) {
    static const std::vector<std::string_view> keys{"stand", "firm"};
    PropCatalog c;
    each_key(root, keys, [&](size_t k, const toml::node& x) {
      if (k == 0) {
        c.stand = text(x);
      } else {
        const toml::array& firms = list(x);
        c.firm.reserve(firms.size());
        for (const toml::node& e : firms) c.firm.push_back(firm(e));
      }
    });
    return c;
  }
};

}  // namespace

std::variant<PropCatalog, TomlReadError> prop_catalog_from_toml(std::string_view text) {
  // The parser recurses per level of nesting: a deep file would exhaust the stack.
  if (const size_t at = toml_nesting_beyond(text); at != std::string_view::npos) {
    const size_t nl = text.rfind('\n', at);
    const size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    const uint32_t line_no = static_cast<uint32_t>(std::count(text.begin(), text.begin() + begin, '\n') + 1);
    std::string line = line_text_of(text.substr(begin), 1);
    const size_t col = char_count(text.substr(begin, at - begin)) + 1;
    TomlReadError e;
    e.message = "Verschachtelung tiefer als " + std::to_string(MAX_TEXT_NESTING) + " Ebenen";
    e.place = place_in_line(line_no, std::move(line), col, 1);
    return e;
  }
  toml::table root;
  try {
    root = toml::parse(text, std::string_view(PROP_CATALOG_FILE));
  } catch (const toml::parse_error& ex) {
    TomlReadError e;
    e.message = one_line(ex.description());
    const toml::source_position at = ex.source().begin;
    if (at.line) e.place = place_in_line(at.line, line_text_of(text, at.line), at.column, 1);
    return e;
  } catch (const std::exception& ex) {
    TomlReadError e;
    e.message = ex.what();
    return e;
  }
  try {
    Reader r{text, {}};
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
