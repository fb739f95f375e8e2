#include "data/bars.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace qb {

void Bars::reserve(size_t n) {
  t.reserve(n); o.reserve(n); h.reserve(n); l.reserve(n); c.reserve(n); v.reserve(n);
}

void Bars::clear() {
  t.clear(); o.clear(); h.clear(); l.clear(); c.clear(); v.clear();
}

void push_bar(Bars& b, int64_t t, double o, double h, double l, double c, double v) {
  b.t.push_back(t); b.o.push_back(o); b.h.push_back(h);
  b.l.push_back(l); b.c.push_back(c); b.v.push_back(v);
}

Bars bars_with_capacity(size_t n) {
  Bars b;
  if (n) b.reserve(n);
  return b;
}

DayBars bars_with_days_capacity(size_t n) {
  DayBars d;
  if (n) {
    d.bars.reserve(n);
    d.day.reserve(n);
  }
  d.capacity = n;
  return d;
}

template <class T>
static std::vector<T> cut(const std::vector<T>& v, size_t a, size_t b) {
  return std::vector<T>(v.begin() + a, v.begin() + b);
}

Bars slice_bars(const Bars& b, size_t from, size_t to) {
  Bars r;
  r.t = cut(b.t, from, to); r.o = cut(b.o, from, to); r.h = cut(b.h, from, to);
  r.l = cut(b.l, from, to); r.c = cut(b.c, from, to); r.v = cut(b.v, from, to);
  return r;
}

template <class T>
static void add(std::vector<T>& d, const std::vector<T>& s) {
  d.insert(d.end(), s.begin(), s.end());
}

void append_bars(Bars& dst, const Bars& src) {
  add(dst.t, src.t); add(dst.o, src.o); add(dst.h, src.h);
  add(dst.l, src.l); add(dst.c, src.c); add(dst.v, src.v);
}

static double nan_max(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}
static double nan_min(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? a : b;
}

Bars resample_bars(const Bars& b, int64_t step) { return resample_bars(b, 0, b.size(), step); }

Bars resample_bars(const Bars& b, size_t from, size_t to, int64_t step) {
  int64_t minutes = step / kMicrosPerMinute;
  if (minutes < 1) minutes = 1;
  Bars r = bars_with_capacity((to - from) / static_cast<size_t>(minutes) + 1);
  // The bucket of the previous bar usually holds the next one too: compare before dividing.
  // The open output row is kept in locals and written when the next one starts.
  int64_t cur = 0;
  bool have = false, open = false;
  int64_t bt = 0;
  double o = 0, h = 0, l = 0, c = 0, v = 0;
  const int64_t* tt = b.t.data();
  const double *bo = b.o.data(), *bh = b.h.data(), *bl = b.l.data(), *bc = b.c.data(), *bv = b.v.data();
  for (size_t i = from; i < to; ++i) {
    const int64_t t = tt[i];
    if (!(have && t >= cur && static_cast<uint64_t>(t) - static_cast<uint64_t>(cur) < static_cast<uint64_t>(step))) {
      cur = floor_div(t, step) * step;
      have = true;
    }
    if (open && bt == cur) {
      h = nan_max(h, bh[i]);
      l = nan_min(l, bl[i]);
      c = bc[i];
      v += bv[i];
    } else {
      if (open) push_bar(r, bt, o, h, l, c, v);
      open = true;
      bt = cur;
      o = bo[i];
      h = bh[i];
      l = bl[i];
      c = bc[i];
      v = bv[i];
    }
  }
  if (open) push_bar(r, bt, o, h, l, c, v);
  return r;
}

// Optional '+', then ASCII digits only; refuses overflow.
template <class T>
static bool parse_uint_piece(std::string_view s, T& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  T v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    T d = static_cast<T>(ch - '0');
    if (v > (std::numeric_limits<T>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

Result<int64_t> parse_date(std::string_view text) {
  auto bad = [&] { return err("Datum `" + std::string(text) + "`: erwartet YYYY-MM-DD"); };
  std::string_view parts[3];
  size_t count = 0, start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '-') {
      if (count == 3) return bad();
      parts[count++] = text.substr(start, i - start);
      start = i + 1;
    }
  }
  if (count != 3) return bad();
  int64_t year = 0;
  uint32_t month = 0, day = 0;
  if (!parse_uint_piece<int64_t>(parts[0], year) || !parse_uint_piece<uint32_t>(parts[1], month) ||
      !parse_uint_piece<uint32_t>(parts[2], day))
    return bad();
  if (month < 1 || month > 12 || day < 1 || day > 31) return bad();
  // Years whose midnight leaves the 64-bit microsecond range are refused, not wrapped.
  constexpr int64_t kMaxDays = std::numeric_limits<int64_t>::max() / kMicrosPerDay;
  if (year > 1'000'000) return bad();  // keeps days_from_civil itself in range
  int64_t days = days_from_civil(year, month, day);
  if (days > kMaxDays) return bad();
  return days * kMicrosPerDay;
}

Result<int64_t> parse_timeframe(std::string_view text) {
  size_t k = 0;
  while (k < text.size() && text[k] >= '0' && text[k] <= '9') ++k;
  int64_t num = 0;
  std::string_view digits = text.substr(0, k);
  bool ok = !digits.empty();
  for (char ch : digits) {
    int64_t d = ch - '0';
    if (num > (std::numeric_limits<int64_t>::max() - d) / 10) { ok = false; break; }
    num = num * 10 + d;
  }
  if (!ok || num == 0) return err("Timeframe `" + std::string(text) + "`");
  std::string_view unit = text.substr(k);
  int64_t secs = 0;
  if (unit == "s") secs = 1;
  else if (unit == "m") secs = 60;
  else if (unit == "h") secs = 3600;
  else if (unit == "d") secs = 86400;
  else return err("Timeframe `" + std::string(text) + "`: Einheit s, m, h oder d");
  // A step whose microseconds overflow would wrap (even to 0) and divide by zero later.
  const int64_t per = secs * kMicrosPerSecond;
  if (num > std::numeric_limits<int64_t>::max() / per) return err("Timeframe `" + std::string(text) + "`");
  return num * per;
}

int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  int64_t y = month <= 2 ? year - 1 : year;
  int64_t era = floor_div(y, 400);
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * ((static_cast<int64_t>(month) + 9) % 12) + 2) / 5 + day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(int64_t days) {
  int64_t z = days + 719468;
  int64_t era = floor_div(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {m <= 2 ? y + 1 : y, m, d};
}

std::string civil_from_micros(int64_t t) {
  int64_t day = floor_div(t, kMicrosPerDay);
  int64_t tod = t - day * kMicrosPerDay;
  CivilDate c = civil_from_days(day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld", static_cast<long long>(c.year), c.month,
                c.day, static_cast<long long>(tod / kMicrosPerHour),
                static_cast<long long>((tod / kMicrosPerMinute) % 60));
  return buf;
}

static int64_t first_sunday_on_or_after(int64_t d) {
  int64_t w = ((d + 4) % 7 + 7) % 7;  // 0 = Sunday
  return w == 0 ? d : d + (7 - w);
}

NyOffset ny_utc_offset(int64_t t) {
  constexpr int64_t kEst = -5 * kMicrosPerHour, kEdt = -4 * kMicrosPerHour;
  int64_t y = civil_from_days(floor_div(t, kMicrosPerDay)).year;
  int64_t sd, ed;
  if (y <= 2006) {
    sd = first_sunday_on_or_after(days_from_civil(y, 4, 1));
    ed = first_sunday_on_or_after(days_from_civil(y, 10, 25));
  } else {
    sd = first_sunday_on_or_after(days_from_civil(y, 3, 8));
    ed = first_sunday_on_or_after(days_from_civil(y, 11, 1));
  }
  int64_t start = sd * kMicrosPerDay + 25'200'000'000;
  int64_t end = ed * kMicrosPerDay + 21'600'000'000;
  if (t < start) return {days_from_civil(y, 1, 1) * kMicrosPerDay, start, kEst};
  if (t < end) return {start, end, kEdt};
  return {end, days_from_civil(y + 1, 1, 1) * kMicrosPerDay, kEst};
}

int indicator_kind_id(int position) { return position < 55 ? position + 1 : position + 45; }

}  // namespace qb
