#include "analysis/freq.h"

#include <cmath>
#include <limits>

#include "engine/indicator.h"

namespace qb {

namespace {

std::string text_of(const nlohmann::json& c, const char* key) {
  if (!c.is_object()) return "";
  auto it = c.find(key);
  return it != c.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const nlohmann::json* member(const nlohmann::json& c, const char* key) {
  if (!c.is_object()) return nullptr;
  auto it = c.find(key);
  return it == c.end() ? nullptr : &*it;
}

std::string bound_text(double x) { return fmt_num(x); }

// Cut to a whole number and clamped to a byte.
uint8_t byte_of(double n) {
  const double t = std::trunc(n);
  return static_cast<uint8_t>(t < 0 ? 0 : t > 255 ? 255 : t);
}

Bars day_candles(const Bars& b, std::span<const DayId> day) {
  Bars out;
  const size_t n = std::min(b.size(), day.size());
  size_t i = 0;
  while (i < n) {
    size_t j = i;
    double hi = std::numeric_limits<double>::quiet_NaN(), lo = hi, vol = 0;
    while (j < n && day[j] == day[i]) {
      hi = std::fmax(hi, b.h[j]);
      lo = std::fmin(lo, b.l[j]);
      vol += b.v[j];
      ++j;
    }
    push_bar(out, static_cast<int64_t>(day[i]) * kMicrosPerDay, b.o[i], hi, lo, b.c[j - 1], vol);
    i = j;
  }
  return out;
}

struct Event {
  bool ret = true;
  bool up = true;  // up / green
  size_t n = 1;
};

Result<Event> parse_event(const nlohmann::json& req) {
  const nlohmann::json* then = member(req, "then");
  const std::string type = then && then->is_object() ? text_of(*then, "type") : std::string();
  if (!then || !then->is_object() || (type != "ret" && type != "next"))
    return err("unbekanntes Ereignis `" + type + "`");
  Event e;
  if (type == "ret") {
    QB_TRY(up, parse_freq_dir(*then, "up", "down"));
    e.up = up;
    const nlohmann::json* n = member(*then, "n");
    if (n && (n->is_number_unsigned() || (n->is_number_integer() && n->get<int64_t>() >= 0))) {
      const uint64_t v = n->get<uint64_t>();
      e.n = v < 1 ? 1 : v > 500 ? 500 : static_cast<size_t>(v);
    }
  } else {
    e.ret = false;
    QB_TRY(green, parse_freq_dir(*then, "green", "red"));
    e.up = green;
  }
  return e;
}

}  // namespace

std::string freq_n_display(const nlohmann::json& c) {
  const nlohmann::json* n = member(c, "n");
  if (!n || !n->is_number()) return "None";
  std::string s = fmt_num(n->get<double>());
  if (s.find('.') == std::string::npos) s += ".0";
  return "Some(" + s + ")";
}

Result<bool> parse_freq_dir(const nlohmann::json& c, const std::string& first, const std::string& second) {
  const std::string dir = text_of(c, "dir");
  if (dir == first) return true;
  if (dir == second) return false;
  return err(text_of(c, "type") + ": dir `" + dir + "`, erwartet " + first + " oder " + second);
}

Result<double> parse_freq_n(const nlohmann::json& c, double lo, double hi) {
  const nlohmann::json* n = member(c, "n");
  if (n && n->is_number()) {
    const double v = n->get<double>();
    if (v >= lo && v <= hi) return v;
  }
  return err(text_of(c, "type") + ": n " + bound_text(lo) + " bis " + bound_text(hi) + ", nicht " +
             freq_n_display(c));
}

Result<FreqCondition> parse_freq_condition(const nlohmann::json& c) {
  const std::string type = text_of(c, "type");
  FreqCondition q;
  auto dir = [&](FreqKind kind, const char* a, const char* b) -> Status {
    q.kind = kind;
    QB_TRY(f, parse_freq_dir(c, a, b));
    q.flag = f;
    return ok_status();
  };
  if (type == "candle") {
    if (Status st = dir(FreqKind::candle, "green", "red"); !st.ok()) return std::move(st).take_error();
  } else if (type == "streak") {
    if (Status st = dir(FreqKind::streak, "green", "red"); !st.ok()) return std::move(st).take_error();
    QB_TRY(n, parse_freq_n(c, 1, 50));
    q.value = std::trunc(n);
  } else if (type == "gap") {
    if (Status st = dir(FreqKind::gap, "up", "down"); !st.ok()) return std::move(st).take_error();
    const nlohmann::json* n = member(c, "n");
    q.value = n && n->is_number() ? std::fabs(n->get<double>()) : 0;
  } else if (type == "break_prev") {
    if (Status st = dir(FreqKind::break_prev, "high", "low"); !st.ok()) return std::move(st).take_error();
  } else if (type == "weekday" || type == "month" || type == "hour") {
    q.kind = type == "weekday" ? FreqKind::weekday : type == "month" ? FreqKind::month : FreqKind::hour;
    const double lo = type == "month" ? 1 : 0, hi = type == "weekday" ? 6 : type == "month" ? 12 : 23;
    QB_TRY(n, parse_freq_n(c, lo, hi));
    q.flag = byte_of(n);
  } else if (type == "trend") {
    if (Status st = dir(FreqKind::trend, "above", "below"); !st.ok()) return std::move(st).take_error();
    QB_TRY(n, parse_freq_n(c, 2, 1000));
    q.value = std::trunc(n);
  } else {
    return err("unbekannte Bedingung `" + type + "`");
  }
  return q;
}

Result<FreqReport> frequency_report(const Bars& bars, std::span<const DayId> day, const nlohmann::json& req) {
  std::vector<FreqCondition> conds;
  if (const nlohmann::json* when = member(req, "when"); when && when->is_array()) {
    if (when->size() > FREQ_MAX_CONDITIONS) return err("höchstens 4 Bedingungen");
    for (const nlohmann::json& c : *when) {
      QB_TRY(q, parse_freq_condition(c));
      conds.push_back(q);
    }
  }
  QB_TRY(ev, parse_event(req));

  const bool by_bar = text_of(req, "unit") == "bar";
  Bars days;
  if (!by_bar) days = day_candles(bars, day);
  const Bars& u = by_bar ? bars : days;
  const size_t N = u.size();

  std::vector<double> prefix(N + 1, 0);
  for (size_t i = 0; i < N; ++i) prefix[i + 1] = prefix[i] + u.c[i];
  // Lengths of the green and red runs ending at each unit.
  std::vector<uint32_t> green(N), red(N);
  for (size_t i = 0; i < N; ++i) {
    green[i] = u.c[i] > u.o[i] ? (i ? green[i - 1] : 0) + 1 : 0;
    red[i] = u.o[i] > u.c[i] ? (i ? red[i - 1] : 0) + 1 : 0;
  }

  FreqReport r;
  r.units = N;
  if (N) {
    r.first = u.t[0];
    r.last = u.t[N - 1];
  }
  const size_t half = N / 2;
  for (size_t i = 0; i < N; ++i) {
    const size_t j = ev.ret ? i + ev.n : i + 1;
    if (j >= N) continue;
    const bool hit = ev.ret ? (ev.up ? u.c[j] > u.c[i] : u.c[j] < u.c[i])
                            : (ev.up ? u.c[j] > u.o[j] : u.c[j] < u.o[j]);
    r.baseN += 1;
    r.baseK += hit;
    const int64_t dnum = floor_div(u.t[i], kMicrosPerDay);
    if (!conds.empty()) {
      const int64_t weekday = ((dnum + 4) % 7 + 7) % 7;
      const int64_t hour = (u.t[i] - dnum * kMicrosPerDay) / kMicrosPerHour;
      const unsigned month = civil_from_days(dnum).month;
      bool all = true;
      for (const FreqCondition& q : conds) {
        const bool up = q.flag != 0;
        switch (q.kind) {
          case FreqKind::candle:
            all = up ? u.c[i] > u.o[i] : u.o[i] > u.c[i];
            break;
          case FreqKind::streak:
            all = (up ? green[i] : red[i]) >= q.value;
            break;
          case FreqKind::gap:
            all = i > 0 && (up ? u.o[i] >= (1 + q.value / 100) * u.c[i - 1]
                               : u.o[i] <= (1 - q.value / 100) * u.c[i - 1]);
            break;
          case FreqKind::break_prev:
            all = i > 0 && (up ? u.h[i] > u.h[i - 1] : u.l[i] < u.l[i - 1]);
            break;
          case FreqKind::weekday:
            all = weekday == q.flag;
            break;
          case FreqKind::month:
            all = month == q.flag;
            break;
          case FreqKind::hour:
            all = hour == q.flag;
            break;
          case FreqKind::trend: {
            const size_t n = static_cast<size_t>(q.value);
            if (i + 1 < n) {
              all = false;
              break;
            }
            const double mean = (prefix[i + 1] - prefix[i + 1 - n]) / static_cast<double>(n);
            all = up ? mean < u.c[i] : mean > u.c[i];
            break;
          }
        }
        if (!all) break;
      }
      if (!all) continue;
    }
    r.n += 1;
    r.k += hit;
    auto& h = r.halves[i < half ? 0 : 1];
    h[0] += hit;
    h[1] += 1;
    const int64_t year = civil_from_days(dnum).year;
    if (!r.years.empty() && r.years.back().year == year) {
      r.years.back().k += hit;
      r.years.back().n += 1;
    } else {
      r.years.push_back({year, static_cast<uint64_t>(hit), 1});
    }
  }
  if (r.n > 0) {
    const double z = 1.96, z2 = 1.96 * 1.96, n = static_cast<double>(r.n);
    const double p = static_cast<double>(r.k) / n;
    const double centre = (p + z2 / (2 * n)) / (1 + z2 / n);
    const double halfw = z * std::sqrt(p * (1 - p) / n + z2 / (4 * n * n)) / (1 + z2 / n);
    r.lo = centre - halfw > 0 ? centre - halfw : 0;
    r.hi = centre + halfw < 1 ? centre + halfw : 1;
  }
  return r;
}

nlohmann::json freq_report_json(const FreqReport& r) {
  nlohmann::json years = nlohmann::json::array();
  for (const FreqYear& y : r.years) years.push_back({y.year, y.k, y.n});
  nlohmann::json j = nlohmann::json::object();
  j["baseK"] = r.baseK;
  j["baseN"] = r.baseN;
  j["first"] = r.first;
  j["halves"] = {{r.halves[0][0], r.halves[0][1]}, {r.halves[1][0], r.halves[1][1]}};
  j["hi"] = r.hi;
  j["k"] = r.k;
  j["last"] = r.last;
  j["lo"] = r.lo;
  j["n"] = r.n;
  j["units"] = r.units;
  j["years"] = std::move(years);
  return j;
}

}  // namespace qb
