#include "data/csv.h"

#include <cctz/civil_time.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "common/utf8.h"
#include "data/dataset.h"
#include "data/kzb.h"
#include "common/parallel.h"

namespace qb {

namespace {

// ---- text decoding ---------------------------------------------------------------------------

constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";

std::string utf16le_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t units = s.size() / 2;
  for (size_t i = 0; i < units; ++i) {
    const uint32_t u = p[2 * i] | (uint32_t{p[2 * i + 1]} << 8);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const uint32_t w = p[2 * i + 2] | (uint32_t{p[2 * i + 3]} << 8);
      if (w >= 0xDC00 && w <= 0xDFFF) {
        put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (w - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) out += REPLACEMENT;
    else put_utf8(out, u);
  }
  return out;
}

// ---- white space -------------------------------------------------------------------------------

// Length of the White_Space character at the start of [p, e), or 0.
inline size_t white_at(const unsigned char* p, const unsigned char* e) {
  const unsigned c = p[0];
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c < 0xC2) return 0;
  const size_t n = static_cast<size_t>(e - p);
  if (c == 0xC2 && n >= 2 && (p[1] == 0x85 || p[1] == 0xA0)) return 2;
  if (n < 3) return 0;
  if (c == 0xE1) return (p[1] == 0x9A && p[2] == 0x80) ? 3 : 0;
  if (c == 0xE2) {
    if (p[1] == 0x80 && (p[2] <= 0x8A || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF) && p[2] >= 0x80) return 3;
    if (p[1] == 0x81 && p[2] == 0x9F) return 3;
    return 0;
  }
  if (c == 0xE3) return (p[1] == 0x80 && p[2] == 0x80) ? 3 : 0;
  return 0;
}

// Length of the White_Space character that ends just before e (e > b), or 0.
inline size_t white_before(const unsigned char* b, const unsigned char* e) {
  const unsigned c = e[-1];
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c < 0x80) return 0;
  if (e - b >= 2 && e[-2] == 0xC2 && (c == 0x85 || c == 0xA0)) return 2;
  if (e - b >= 3 && white_at(e - 3, e) == 3) return 3;
  return 0;
}

inline std::string_view trim_left(std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* e = p + s.size();
  size_t k;
  while (p < e && (k = white_at(p, e)) != 0) p += k;
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(e - p)};
}

inline std::string_view trim_both(std::string_view s) {
  if (s.empty()) return s;
  const auto f = static_cast<unsigned char>(s.front()), l = static_cast<unsigned char>(s.back());
  if (f > ' ' && f < 0x80 && l > ' ' && l < 0x80) return s;  // the usual case
  s = trim_left(s);
  auto* b = reinterpret_cast<const unsigned char*>(s.data());
  auto* e = b + s.size();
  size_t k;
  while (e > b && (k = white_before(b, e)) != 0) e -= k;
  return {s.data(), static_cast<size_t>(e - b)};
}

// ---- fixed-position digits ----------------------------------------------------------------------

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline int dig(char c) { return c - '0'; }
inline bool digits_at(std::string_view s, size_t at, size_t n) {
  for (size_t k = 0; k < n; ++k)
    if (!is_digit(s[at + k])) return false;
  return true;
}
inline int64_t number_at(std::string_view s, size_t at, size_t n) {
  int64_t v = 0;
  for (size_t k = 0; k < n; ++k) v = v * 10 + dig(s[at + k]);
  return v;
}

// ---- named zones ---------------------------------------------------------------------------------

// Local wall-clock µs to the instant by a named zone; a gap or a repeated time takes the offset
// in force before the change. Remembers the local span in which the last offset is unambiguous.
class NamedZone {
 public:
  explicit NamedZone(const cctz::time_zone& tz) : tz_(tz) {}

  int64_t to_utc(int64_t local_us) {
    const int64_t secs = floor_div(local_us, MICROS_PER_SECOND);
    const int64_t frac = local_us - secs * MICROS_PER_SECOND;
    if (secs >= lo_ && secs < hi_) return (secs - offset_) * MICROS_PER_SECOND + frac;
    const cctz::civil_second cs = epoch_ + secs;
    const auto look = tz_.lookup(cs);
    const int64_t u = look.pre.time_since_epoch().count();
    if (look.kind == cctz::time_zone::civil_lookup::UNIQUE) {
      offset_ = secs - u;
      cctz::time_zone::civil_transition tr;
      const Sec at{cctz::seconds{u}};
      hi_ = tz_.next_transition(at, &tr) ? (tr.from - epoch_) : std::numeric_limits<int64_t>::max();
      lo_ = tz_.prev_transition(at + cctz::seconds(1), &tr) ? std::max(tr.from - epoch_, tr.to - epoch_)
                                                            : std::numeric_limits<int64_t>::min();
      if (!(secs >= lo_ && secs < hi_)) lo_ = 1, hi_ = 0;  // be safe: no cache
    }
    return u * MICROS_PER_SECOND + frac;
  }

 private:
  using Sec = cctz::time_point<cctz::seconds>;
  const cctz::time_zone& tz_;
  const cctz::civil_second epoch_{1970, 1, 1, 0, 0, 0};
  int64_t lo_ = 1, hi_ = 0, offset_ = 0;
};

// ---- numbers -------------------------------------------------------------------------------------

// Plain decimals of up to 15 significant digits and at most 22 after the point: mantissa and
// power of ten are exact doubles, so one division gives the correctly rounded value, as the
// general reader would. False when the text is anything else.
inline bool plain_decimal(const char* p, const char* e, double& out) {
  static constexpr double POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  bool neg = false;
  if (p < e && (*p == '+' || *p == '-')) {
    neg = *p == '-';
    ++p;
  }
  const char* const start = p;
  while (p < e && *p == '0') ++p;  // leading zeros of the integer part do not count
  const char* const sig = p;
  uint64_t mant = 0;
  while (p < e && static_cast<unsigned>(*p - '0') < 10) mant = mant * 10 + static_cast<unsigned>(*p++ - '0');
  size_t digits = static_cast<size_t>(p - sig), frac = 0;
  bool point = false;
  if (p < e && *p == '.') {
    point = true;
    const char* const fs = ++p;
    while (p < e && static_cast<unsigned>(*p - '0') < 10) mant = mant * 10 + static_cast<unsigned>(*p++ - '0');
    frac = static_cast<size_t>(p - fs);
    digits += frac;
  }
  if (p != e || digits > 15 || frac > 22 || static_cast<size_t>(e - start) <= (point ? 1u : 0u)) return false;
  const double v = frac > 0 ? static_cast<double>(mant) / POW10[frac] : static_cast<double>(mant);
  out = neg ? -v : v;
  return true;
}

inline bool read_number(std::string_view s, double& out) {
  if (plain_decimal(s.data(), s.data() + s.size(), out)) return true;
  const auto v = parse_csv_number(s);
  if (!v) return false;
  out = *v;
  return true;
}

// The fields of a line that a bar can use; n counts at most MAX_FIELDS.
struct Fields {
  static constexpr size_t MAX_FIELDS = 7;
  std::string_view f[MAX_FIELDS];
  size_t n = 0;
  size_t size() const { return n; }
  std::string_view operator[](size_t i) const { return f[i]; }
};

// ---- one line ------------------------------------------------------------------------------------

// Whether a date standing alone in field 1 is followed by a time in field 2. Decided by the
// first such line that gives a bar; later lines must agree, so a price that looks like a time
// cannot shift a line's columns.
enum class DateLayout { Unknown, DateOnly, DateThenTime };

struct LineReader {
  const ImportZone& zone;
  std::optional<NamedZone> named;
  DateLayout layout = DateLayout::Unknown;
  bool consulted = false;  // a line's columns depended on the layout
  char last_date[10] = {};
  size_t last_len = 0;
  int64_t last_days = 0;
  bool last_long = false;

  // The last date read (8 or 10 bytes) starts p.
  bool same_date(const char* p) const {
    uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, last_date, 8);
    if (a != b) return false;
    return last_len == 8 || (p[8] == last_date[8] && p[9] == last_date[9]);
  }

  explicit LineReader(const ImportZone& z) : zone(z) {
    if (z.kind == ImportZone::Kind::Named) named.emplace(z.zone);
  }

  int64_t apply_zone(int64_t local) {
    switch (zone.kind) {
      case ImportZone::Kind::Utc: return local;
      case ImportZone::Kind::Fixed: return local - zone.offset;
      case ImportZone::Kind::Named: return named->to_utc(local);
    }
    return local;
  }

  // Date at the start of field 1: day number and its length, or false.
  static bool read_date(std::string_view f, int64_t& days, size_t& len) {
    if (f.size() < 8) return false;
    int64_t y, m, d;
    const char s4 = f.size() >= 10 ? f[4] : 0;
    if (f.size() >= 10 && (s4 == '-' || s4 == '.' || s4 == '/') && f[7] == s4) {
      if (!digits_at(f, 0, 4) || !digits_at(f, 5, 2) || !digits_at(f, 8, 2)) return false;
      y = number_at(f, 0, 4), m = number_at(f, 5, 2), d = number_at(f, 8, 2);
      len = 10;
    } else if (f.size() >= 10 && f[2] == '.' && f[5] == '.') {
      if (!digits_at(f, 0, 2) || !digits_at(f, 3, 2) || !digits_at(f, 6, 4)) return false;
      d = number_at(f, 0, 2), m = number_at(f, 3, 2), y = number_at(f, 6, 4);
      len = 10;
    } else {
      if (!digits_at(f, 0, 8)) return false;
      y = number_at(f, 0, 4), m = number_at(f, 4, 2), d = number_at(f, 6, 2);
      len = 8;
    }
    if (m < 1 || m > 12 || d < 1 || d > 31) return false;
    days = days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
    return true;
  }

  bool read(const Fields& fields, Bars& out) {
    const std::string_view f1 = fields[0];
    int64_t t;
    size_t price = 1;
    DateLayout decided = DateLayout::Unknown;
    const size_t n1 = f1.size();
    if ((n1 == 10 || n1 == 13 || n1 == 16 || n1 == 19) && digits_at(f1, 0, n1)) {
      const uint64_t v = static_cast<uint64_t>(number_at(f1.substr(0, std::min<size_t>(n1, 18)), 0,
                                                         std::min<size_t>(n1, 18)));
      uint64_t full = v;
      if (n1 == 19) full = v * 10 + static_cast<uint64_t>(dig(f1[18]));  // fits: below 10^19
      switch (n1) {
        case 10: t = static_cast<int64_t>(full) * MICROS_PER_SECOND; break;
        case 13: t = static_cast<int64_t>(full) * 1000; break;
        case 16: t = static_cast<int64_t>(full); break;
        default: t = static_cast<int64_t>(full / 1000); break;
      }
    } else {
      int64_t days;
      size_t len;
      // Consecutive lines mostly share their date: reuse the last one read.
      if (n1 >= last_len && last_len && same_date(f1.data()) && (n1 >= 10) == last_long) {
        days = last_days;
        len = last_len;
      } else {
        if (!read_date(f1, days, len)) return false;
        std::memcpy(last_date, f1.data(), len);
        last_len = len;
        last_days = days;
        last_long = n1 >= 10;
      }
      t = days * MICROS_PER_DAY;
      std::string_view rest = f1.substr(len);
      while (!rest.empty() && (rest[0] == 'T' || rest[0] == ' ')) rest.remove_prefix(1);
      if (rest.empty()) {
        consulted = true;
        bool with_time = false;
        int64_t tod = 0;
        if (layout != DateLayout::DateOnly && fields.size() > 1) {
          if (auto r = parse_time_of_day(fields[1]); r && r->rest.empty()) {
            with_time = true;
            tod = r->micros;
          }
        }
        if (layout == DateLayout::DateThenTime && !with_time) return false;
        decided = with_time ? DateLayout::DateThenTime : DateLayout::DateOnly;
        if (with_time) {
          t += tod;
          price = 2;
        }
        t = apply_zone(t);
      } else {
        auto r = parse_time_of_day(rest);
        if (!r) return false;
        t += r->micros;
        const std::string_view zone_part = trim_left(r->rest);
        ZoneSuffix z;
        if (zone_part.size() >= 3 && (zone_part.substr(0, 3) == "GMT" || zone_part.substr(0, 3) == "UTC")) {
          z = zone_part.size() == 3 ? ZoneSuffix{ZoneSuffix::Kind::Offset, 0} : parse_zone_suffix(zone_part.substr(3));
        } else {
          z = parse_zone_suffix(zone_part);
        }
        if (z.kind == ZoneSuffix::Kind::None) return false;
        t = z.kind == ZoneSuffix::Kind::Offset ? t - z.offset : apply_zone(t);
      }
    }
    if (fields.size() < price + 4) return false;
    double px[4];
    for (int k = 0; k < 4; ++k)
      if (!read_number(fields[price + k], px[k])) return false;
    double vol = 0;
    if (fields.size() > price + 4 && !read_number(fields[price + 4], vol)) vol = 0;
    push_bar(out, t, px[0], px[1], px[2], px[3], vol);
    if (decided != DateLayout::Unknown && layout == DateLayout::Unknown) layout = decided;
    return true;
  }
};

inline bool ascii_ieq(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// A zone name as the IANA database spells them; keeps the text from naming a file elsewhere.
bool plausible_zone_name(std::string_view s) {
  if (s.empty() || s.size() > 64 || s.front() == '/' || s.back() == '/') return false;
  size_t start = 0;
  while (true) {
    const size_t slash = s.find('/', start);
    const std::string_view part = s.substr(start, slash == s.npos ? s.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part)
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
            c == '+' || c == '.'))
        return false;
    if (slash == s.npos) return true;
    start = slash + 1;
  }
}

// Whether the text is valid UTF-8; the usual all-ASCII body is passed 32 bytes at a time.
bool valid_utf8_text(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  while (n >= 32) {
    uint64_t w[4];
    std::memcpy(w, p, 32);
    if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) != 0) break;
    p += 32;
    n -= 32;
  }
  return is_valid_utf8(std::string_view(p, n));
}

}  // namespace

std::string_view trim_white(std::string_view s) { return trim_both(s); }

std::string decode_csv_text(std::string_view b) {
  if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xFE)
    return utf16le_to_utf8(b.substr(2));
  if (b.size() >= 3 && b.substr(0, 3) == "\xEF\xBB\xBF") b.remove_prefix(3);
  if (valid_utf8_text(b)) return std::string(b);
  return utf8_lossy(b);
}

std::string decode_csv_text(std::string&& b) {
  const bool utf16 = b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xFE;
  if (!utf16) {
    const size_t skip = (b.size() >= 3 && b.compare(0, 3, "\xEF\xBB\xBF") == 0) ? 3 : 0;
    if (valid_utf8_text(std::string_view(b).substr(skip))) {
      b.erase(0, skip);
      return std::move(b);
    }
  }
  return decode_csv_text(std::string_view(b));
}

ZoneSuffix parse_zone_suffix(std::string_view s) {
  if (s.empty()) return {ZoneSuffix::Kind::Empty, 0};
  if (s == "Z" || s == "z") return {ZoneSuffix::Kind::Offset, 0};
  if (s[0] != '+' && s[0] != '-') return {};
  const bool neg = s[0] == '-';
  char d[4];
  size_t n = 0;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == ':') continue;
    if (n == 4) return {};
    d[n++] = s[i];
  }
  if (n != 2 && n != 4) return {};
  for (size_t i = 0; i < n; ++i)
    if (!is_digit(d[i])) return {};
  const int64_t hh = dig(d[0]) * 10 + dig(d[1]);
  const int64_t mm = n == 4 ? dig(d[2]) * 10 + dig(d[3]) : 0;
  const int64_t off = (hh * 60 + mm) * MICROS_PER_MINUTE;
  return {ZoneSuffix::Kind::Offset, neg ? -off : off};
}

std::optional<TimeOfDay> parse_time_of_day(std::string_view s) {
  if (s.size() < 5) return std::nullopt;
  int64_t hh, mm, ss;
  size_t taken;
  if (s[2] != ':') {
    if (s.size() < 6 || !digits_at(s, 0, 6)) return std::nullopt;
    hh = number_at(s, 0, 2), mm = number_at(s, 2, 2), ss = number_at(s, 4, 2);
    taken = 6;
  } else {
    if (!digits_at(s, 0, 2) || !digits_at(s, 3, 2)) return std::nullopt;
    hh = number_at(s, 0, 2), mm = number_at(s, 3, 2);
    if (s.size() >= 8 && s[5] == ':') {
      if (!digits_at(s, 6, 2)) return std::nullopt;
      ss = number_at(s, 6, 2);
      taken = 8;
    } else {
      ss = 0;
      taken = 5;
    }
  }
  if (hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  int64_t v = ((hh * 60 + mm) * 60 + ss) * MICROS_PER_SECOND;
  if (taken < s.size() && s[taken] == '.') {
    ++taken;
    int64_t frac = 0;
    int got = 0;
    while (taken < s.size() && is_digit(s[taken])) {
      if (got < 6) {
        frac = frac * 10 + dig(s[taken]);
        ++got;
      }
      ++taken;
    }
    while (got < 6) {
      frac *= 10;
      ++got;
    }
    v += frac;
  }
  return TimeOfDay{v, s.substr(taken)};
}

std::optional<double> parse_csv_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const char* p = s.data();
  const char* e = p + s.size();
  bool neg = false;
  if (*p == '+' || *p == '-') {
    neg = *p == '-';
    ++p;
  }
  if (p == e) return std::nullopt;
  if (!is_digit(*p) && *p != '.') {
    const std::string_view word(p, static_cast<size_t>(e - p));
    double v;
    if (ascii_ieq(word, "inf") || ascii_ieq(word, "infinity")) v = std::numeric_limits<double>::infinity();
    else if (ascii_ieq(word, "nan")) v = std::numeric_limits<double>::quiet_NaN();
    else return std::nullopt;
    return neg ? -v : v;
  }
  if (double v; plain_decimal(p, e, v)) return neg ? -v : v;
  double v = 0;
  const auto r = std::from_chars(p, e, v, std::chars_format::general);
  if (r.ptr != e) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // Too large gives infinity, too small zero, as the usual decimal readers do.
    const char* x = std::find_if(p, e, [](char c) { return c == 'e' || c == 'E'; });
    v = (x + 1 < e && x[1] == '-') ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

Result<ImportZone> parse_time_zone(std::string_view text) {
  ImportZone z;
  if (text.size() == 3 && ascii_ieq(text, "utc")) return z;
  const ZoneSuffix s = parse_zone_suffix(text);
  if (s.kind == ZoneSuffix::Kind::Offset) {
    z.kind = ImportZone::Kind::Fixed;
    z.offset = s.offset;
    return z;
  }
  const std::string name(text);
  if (!plausible_zone_name(text) || !cctz::load_time_zone(name, &z.zone))
    return err("Zeitzone " + name + ": " + (text.empty() ? "leerer Name" : "unbekannte Zeitzone"));
  z.kind = ImportZone::Kind::Named;
  z.name = name;
  return z;
}

namespace {

inline std::string_view next_line(const char*& p, const char* end) {
  const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
  const char* stop = nl ? nl : end;
  std::string_view line(p, static_cast<size_t>(stop - p));
  if (nl && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  p = nl ? nl + 1 : end;
  return line;
}

inline void split_fields(std::string_view line, char delim, Fields& fields) {
  fields.n = 0;
  // Fields are short: a plain scan beats a library call per field. Those past the last one a
  // bar can use only count.
  const char* f = line.data();
  const char* const le = f + line.size();
  for (const char* q = f;; ++q) {
    if (q == le || *q == delim) {
      fields.f[fields.n++] = trim_both(std::string_view(f, static_cast<size_t>(q - f)));
      if (q == le || fields.n == Fields::MAX_FIELDS) break;
      f = q + 1;
    }
  }
}

size_t count_lines(const char* p, const char* end) {
  size_t lines = 1;
  for (; (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))); ++p) ++lines;
  return lines;
}

// Lines after the first bar: every one with content must give a bar.
struct Chunk {
  const char* begin = nullptr;
  const char* end = nullptr;
  DateLayout start_layout = DateLayout::Unknown;
  Bars bars;
  uint64_t lines = 0;  // lines read, up to and including a failing one
  bool failed = false;
  std::string_view bad;
  DateLayout end_layout = DateLayout::Unknown;
  bool consulted = false;
};

void read_chunk(Chunk& c, char delim, const ImportZone& zone) {
  LineReader reader(zone);
  reader.layout = c.start_layout;
  Fields fields;
  for (const char* p = c.begin; p < c.end;) {
    const std::string_view line = trim_both(next_line(p, c.end));
    ++c.lines;
    if (line.empty()) continue;
    split_fields(line, delim, fields);
    if (!reader.read(fields, c.bars)) {
      c.failed = true;
      c.bad = line;
      break;
    }
  }
  c.end_layout = reader.layout;
  c.consulted = reader.consulted;
}

}  // namespace

namespace {

// `release_text` runs once the text is no longer looked at, before the chunks are joined: the
// owner of the text may free it there, so the text and two copies of the bars never coexist.
Result<CsvBars> parse_csv(std::string_view text, const ImportZone& zone, unsigned threads,
                          const std::function<void()>& release_text) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();

  std::string_view first;
  for (const char* p = begin; p < end;) {
    first = trim_both(next_line(p, end));
    if (!first.empty()) break;
  }
  if (first.empty()) return err("Datei ist leer");
  const char cands[4] = {'\t', ';', ',', '|'};
  size_t best = 0;
  char delim = 0;
  for (char c : cands) {
    const size_t cnt = static_cast<size_t>(std::count(first.begin(), first.end(), c));
    if (cnt > 0 && cnt >= best) {
      best = cnt;
      delim = c;
    }
  }
  if (!delim) return err("Kein Trennzeichen erkannt");

  CsvBars out;
  // Up to the first bar: a few unreadable lines (titles, headers) are passed over.
  LineReader reader(zone);
  Fields fields;
  uint64_t line_no = 0;
  const char* p = begin;
  while (p < end && out.bars.empty()) {
    const std::string_view line = trim_both(next_line(p, end));
    ++line_no;
    if (line.empty()) continue;
    split_fields(line, delim, fields);
    if (reader.read(fields, out.bars)) break;
    if (out.skipped < 5) {
      ++out.skipped;
      continue;
    }
    return err("Zeile " + std::to_string(line_no) + ": nicht lesbar: " + message_excerpt(line));
  }
  if (out.bars.empty()) return err("Keine Datenzeilen gefunden");

  // The rest in chunks of whole lines, each read on its own; joined in file order.
  constexpr size_t MIN_CHUNK = size_t{1} << 20;
  const size_t rest = static_cast<size_t>(end - p);
  size_t n_chunks = threads <= 1 ? 1 : std::min<size_t>(threads, rest / MIN_CHUNK + 1);
  std::vector<Chunk> chunks(n_chunks);
  const char* at = p;
  for (size_t k = 0; k < n_chunks; ++k) {
    chunks[k].begin = at;
    const char* stop = end;
    if (k + 1 < n_chunks) {
      stop = std::min(end, p + rest / n_chunks * (k + 1));
      if (stop < at) stop = at;
      const char* nl = static_cast<const char*>(std::memchr(stop, '\n', static_cast<size_t>(end - stop)));
      stop = nl ? nl + 1 : end;
    }
    chunks[k].end = stop;
    chunks[k].start_layout = reader.layout;
    at = stop;
  }
  // One bar per line is the usual case; a newline count sizes the columns once. A data line
  // holds at least a date or Unix time and four prices: blank lines reserve nothing.
  auto reserve_for = [](Bars& b, const char* from, const char* to, size_t extra) {
    const size_t lines = count_lines(from, to);
    b.reserve(std::min(lines, static_cast<size_t>(to - from) / 16 + 1) + extra);
  };
  if (n_chunks == 1) {
    // One reader for the whole text, so its remembered date and zone span carry on.
    Chunk& c = chunks[0];
    reserve_for(out.bars, c.begin, c.end, 1);
    advise_huge_pages(out.bars);
    c.bars = std::move(out.bars);
    Fields& f = fields;
    for (const char* q = c.begin; q < c.end;) {
      const std::string_view line = trim_both(next_line(q, c.end));
      ++c.lines;
      if (line.empty()) continue;
      split_fields(line, delim, f);
      if (!reader.read(f, c.bars)) {
        c.failed = true;
        c.bad = line;
        break;
      }
    }
    if (c.failed) return err("Zeile " + std::to_string(line_no + c.lines) + ": nicht lesbar: " + message_excerpt(c.bad));
    out.bars = std::move(c.bars);
    return out;
  }

  {
    // The first chunk is read into the bars so far, sized for its own lines.
    reserve_for(out.bars, chunks[0].begin, chunks[0].end, 1);
    advise_huge_pages(out.bars);
    chunks[0].bars = std::move(out.bars);
    ParallelJobs pool;
    pool.what = "Lese-Thread des CSV-Imports";
    pool.workers = n_chunks;
    run_parallel(n_chunks, pool, [&](size_t k, size_t) {
      if (k > 0) reserve_for(chunks[k].bars, chunks[k].begin, chunks[k].end, 0);
      read_chunk(chunks[k], delim, zone);
    });
  }
  // A chunk read before the layout was known must agree with the layout decided earlier.
  DateLayout layout = reader.layout;
  uint64_t lines_before = line_no;
  for (auto& c : chunks) {
    if (c.start_layout != layout && c.consulted) {
      // Never the first chunk: it starts with the layout known after the first bar.
      c.bars = Bars{};
      c.start_layout = layout;
      c.lines = 0;
      c.failed = false;
      read_chunk(c, delim, zone);
    }
    if (c.failed)
      return err("Zeile " + std::to_string(lines_before + c.lines) + ": nicht lesbar: " + message_excerpt(c.bad));
    lines_before += c.lines;
    if (layout == DateLayout::Unknown) layout = c.end_layout;
  }
  if (release_text) release_text();
  // Joined one column at a time, each chunk's column freed once copied: at most the bars and
  // one column exist twice.
  Bars& all = chunks[0].bars;
  size_t total = 0;
  for (const Chunk& c : chunks) total += c.bars.size();
  auto join = [&](auto member) {
    auto& dst = all.*member;
    dst.reserve(total);  // appended, not zero-filled first
    for (size_t k = 1; k < n_chunks; ++k) {
      auto& src = chunks[k].bars.*member;
      dst.insert(dst.end(), src.begin(), src.end());
      std::remove_reference_t<decltype(src)>().swap(src);
    }
  };
  join(&Bars::t);
  join(&Bars::o);
  join(&Bars::h);
  join(&Bars::l);
  join(&Bars::c);
  join(&Bars::v);
  out.bars = std::move(all);
  return out;
}

}  // namespace

Result<CsvBars> parse_csv_bars(std::string_view text, const ImportZone& zone, unsigned threads) {
  return parse_csv(text, zone, threads, {});
}

Result<CsvBars> parse_owned_csv_bars(std::string&& text, const ImportZone& zone, unsigned threads) {
  return parse_csv(text, zone, threads, [&] { std::string().swap(text); });
}

}  // namespace qb
