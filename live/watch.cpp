#include "live/watch.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/float.h"
#include "common/text.h"
#include "engine/plan.h"
#include "engine/sim.h"
#include "live/market.h"

namespace qb {

using Json = nlohmann::json;

namespace {


std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequal_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

std::optional<IndicatorKind> kind_by_name(std::string_view name) {
  for (size_t k = 0; k < KIND_COUNT; ++k) {
    const auto kind = static_cast<IndicatorKind>(k);
    if (iequal_ascii(name, kind_name(kind))) return kind;
  }
  return std::nullopt;
}

std::optional<uint16_t> source_code(std::string_view s) {
  static constexpr std::string_view NAMES[] = {"open", "high", "low", "close", "volume", "hl2", "hlc3", "ohlc4"};
  for (uint16_t i = 0; i < 8; ++i)
    if (s == NAMES[i]) return i;
  return std::nullopt;
}

std::optional<uint64_t> unsigned_decimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

const Json& member(const Json& obj, const char* key) {
  static const Json NULL_VALUE;
  if (!obj.is_object()) return NULL_VALUE;
  auto it = obj.find(key);
  return it == obj.end() ? NULL_VALUE : *it;
}

bool bool_or(const Json& obj, const char* key, bool fallback) {
  const Json& v = member(obj, key);
  return v.is_boolean() ? v.get<bool>() : fallback;
}

std::string string_or_empty(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

int64_t row_time(const double* row) { return std::bit_cast<int64_t>(row[0]); }

}  // namespace

WatchState::WatchState() { prev.fill({F64_NAN, F64_NAN}); }

Result<WatchOperand> parse_watch_operand(const std::vector<IndicatorReq>& reqs, const std::vector<uint32_t>& offsets,
                                         const Json& v) {
  WatchOperand op;
  if (v.is_number()) {
    op.kind = OperandKind::Number;
    op.value = v.get<double>();
    return op;
  }
  const std::string text = lower_ascii(trim_unicode(string_or_empty(v)));
  static constexpr std::pair<std::string_view, OperandKind> WORDS[] = {
      {"open", OperandKind::Open},     {"high", OperandKind::High},     {"low", OperandKind::Low},
      {"close", OperandKind::Close},   {"volume", OperandKind::Volume}, {"minute", OperandKind::Minute},
      {"weekday", OperandKind::Weekday}};
  for (auto& [w, k] : WORDS)
    if (text == w) {
      op.kind = k;
      return op;
    }
  if (text.rfind("ind", 0) == 0) {
    const std::string_view rest = std::string_view(text).substr(3);
    const size_t dot = rest.find('.');
    auto n = unsigned_decimal(rest.substr(0, dot));
    auto k = dot == std::string_view::npos ? std::optional<uint64_t>(0) : unsigned_decimal(rest.substr(dot + 1));
    if (n && k && *n < reqs.size() && *k < kind_outputs(reqs[*n].kind)) {
      op.kind = OperandKind::Indicator;
      op.slot = offsets[*n] + static_cast<uint32_t>(*k);
      return op;
    }
    return err(fmt::format("`{}`: ind<Nr>[.<Ausgabe>] eines angegebenen Indikators", text));
  }
  if (auto d = read_decimal(text)) {
    op.kind = OperandKind::Number;
    op.value = *d;
    return op;
  }
  return err(fmt::format("Operand `{}`: open, high, low, close, volume, minute, weekday, ind<Nr> oder Zahl", text));
}

Status check_watch_spec(const std::vector<WatchCond>& conds, size_t count, size_t total_slots) {
  if (count < 1 || count > MAX_WATCH_CONDS)
    return err(fmt::format("Eine Watch braucht 1 bis {} Bedingungen", MAX_WATCH_CONDS));
  auto fine = [&](const WatchOperand& o) {
    if (o.kind == OperandKind::Number) return std::isfinite(o.value);
    if (o.kind == OperandKind::Indicator) return o.slot < total_slots;
    return true;
  };
  for (const WatchCond& c : conds)
    if (!fine(c.a) || !fine(c.b)) return err("Bedingung verweist auf einen fehlenden Indikator oder eine ungültige Zahl");
  return ok_status();
}

Result<ActiveWatch> parse_watch_def(const Json& def, int64_t id) {
  ActiveWatch w;
  w.id = id;
  {
    const Json& m = member(def, "market");
    QB_TRY(market, parse_live_market(string_or_empty(m)));
    w.market = std::move(market);
  }
  {
    const std::string tf(trim_unicode(string_or_empty(member(def, "tf"))));
    QB_TRY(us, parse_timeframe(tf));
    if (us % MIN_WATCH_TF != 0 || us < MIN_WATCH_TF || us > MAX_WATCH_TF)
      return err("Watch-Timeframe: 1m bis 4h in ganzen Minuten");
    w.tf = tf;
    w.tf_us = us;
  }
  std::vector<uint32_t> offsets;
  uint32_t total = 0;
  if (const Json& inds = member(def, "inds"); inds.is_array()) {
    for (const Json& e : inds) {
      const Json& name = member(e, "name");
      const std::string name_text = string_or_empty(name);
      auto kind = kind_by_name(name_text);
      if (!kind) return err(fmt::format("Indikator `{}` unbekannt (TA-Lib-Name, z. B. EMA, RSI, ATR)", name_text));
      IndicatorReq req;
      req.kind = *kind;
      req.tf = 0;
      const Json& src = member(e, "src");
      const std::string src_text = src.is_string() ? src.get<std::string>() : std::string("close");
      auto code = source_code(src_text);
      if (!code) return err(fmt::format("src `{}`: open, high, low, close, volume, hl2, hlc3, ohlc4", src_text));
      req.src = *code;
      if (const Json& p = member(e, "p"); p.is_array()) {
        for (size_t i = 0; i < p.size() && i < 4; ++i) {
          if (!p[i].is_number()) return err("p: Zahlen");
          req.p[i] = p[i].get<double>();
        }
      }
      w.reqs.push_back(req);
      offsets.push_back(total);
      total += kind_outputs(*kind);
    }
  }
  if (w.reqs.size() > MAX_WATCH_INDS) return err(fmt::format("Höchstens {} Indikatoren je Watch", MAX_WATCH_INDS));
  if (!w.reqs.empty()) {
    auto plan = plan_indicators(w.reqs);
    if (!plan) return std::move(plan).take_error();
  }
  std::vector<WatchCond> conds;
  size_t count = 0;
  if (const Json& cs = member(def, "conds"); cs.is_array()) {
    for (const Json& e : cs) {
      ++count;
      WatchCond c;
      const std::string op = string_or_empty(member(e, "op"));
      if (op == "cross_up") c.op = 0;
      else if (op == "cross_down") c.op = 1;
      else if (op == "above") c.op = 2;
      else if (op == "below") c.op = 3;
      else return err(fmt::format("op `{}`: cross_up, cross_down, above, below", op));
      QB_TRY(a, parse_watch_operand(w.reqs, offsets, member(e, "a")));
      QB_TRY(b, parse_watch_operand(w.reqs, offsets, member(e, "b")));
      c.a = a;
      c.b = b;
      conds.push_back(c);
    }
  }
  w.spec.any = bool_or(def, "any", false);
  {
    const Json& cd = member(def, "cooldown");
    uint64_t v = 0;
    if (cd.is_number_unsigned()) v = std::min<uint64_t>(cd.get<uint64_t>(), MAX_WATCH_COOLDOWN);
    else if (cd.is_number_integer() && cd.get<int64_t>() >= 0) v = std::min<uint64_t>(static_cast<uint64_t>(cd.get<int64_t>()), MAX_WATCH_COOLDOWN);
    w.spec.cooldown = static_cast<uint32_t>(v);
  }
  w.spec.once = bool_or(def, "once", true);
  if (auto s = check_watch_spec(conds, count, total); !s) return std::move(s).take_error();
  w.spec.conds = std::move(conds);
  {
    const Json& n = member(def, "name");
    std::string name = n.is_string() ? std::string(utf8_prefix(trim_unicode(n.get<std::string>()), MAX_WATCH_NAME)) : "";
    w.name = name.empty() ? "Watch" : name;
  }
  w.ai = bool_or(def, "ai", false);
  {
    const Json& n = member(def, "note");
    w.note = n.is_string() ? std::string(utf8_prefix(n.get<std::string>(), MAX_WATCH_NOTE)) : "";
  }
  return w;
}

double watch_operand_value(const WatchOperand& op, const double* row, size_t row_len) {
  const int64_t start = row_time(row);
  switch (op.kind) {
    case OperandKind::Open: return row[1];
    case OperandKind::High: return row[2];
    case OperandKind::Low: return row[3];
    case OperandKind::Close: return row[4];
    case OperandKind::Volume: return row[5];
    case OperandKind::Number: return op.value;
    case OperandKind::Indicator: {
      const size_t i = WATCH_ROW_FIXED + op.slot;
      return i < row_len ? row[i] : F64_NAN;
    }
    case OperandKind::Minute: {
      int64_t r = start % MICROS_PER_DAY;
      if (r < 0) r += MICROS_PER_DAY;
      return static_cast<double>(r / MICROS_PER_MINUTE);
    }
    case OperandKind::Weekday: {
      int64_t d = (floor_div(start, MICROS_PER_DAY) + 3) % 7;
      if (d < 0) d += 7;
      return static_cast<double>(d);
    }
  }
  return F64_NAN;
}

bool eval_watch(const WatchSpec& spec, WatchState& st, const double* row, size_t row_len) {
  bool any_held = false, all_held = true;
  for (size_t i = 0; i < spec.conds.size() && i < MAX_WATCH_CONDS; ++i) {
    const WatchCond& c = spec.conds[i];
    const double a = watch_operand_value(c.a, row, row_len);
    const double b = watch_operand_value(c.b, row, row_len);
    const auto [pa, pb] = st.prev[i];
    bool held = false;
    switch (c.op) {
      case 0: held = pa <= pb && a > b; break;
      case 1: held = pa >= pb && a < b; break;
      case 2: held = a > b; break;
      case 3: held = a < b; break;
    }
    st.prev[i] = {a, b};
    any_held = any_held || held;
    all_held = all_held && held;
  }
  const bool match = spec.any ? any_held : all_held;
  const uint64_t c = st.candles++;
  if (!match || st.once_locked) return false;
  if (st.fired_before && c - st.last_fire <= spec.cooldown) return false;
  st.fired_before = true;
  st.last_fire = c;
  st.once_locked = spec.once;
  return true;
}

std::string watch_alert_text(const std::string& market, const std::string& tf, double close, int64_t start) {
  return fmt::format("{} {}: Bedingung erfüllt, Schluss {} (Kerze {} UTC)", market, tf, plain_decimal(close),
                     civil_from_micros(start));
}

WatchCandles watch_candles(const Bars& minutes, int64_t tf_us) {
  WatchCandles out;
  out.tf_us = tf_us;
  const size_t n = minutes.size();
  if (n == 0) return out;
  const int64_t end = minutes.t[n - 1] + MICROS_PER_MINUTE;
  const int64_t window_start = (floor_div(end, tf_us) - static_cast<int64_t>(WATCH_WINDOW)) * tf_us;
  const size_t from = static_cast<size_t>(std::lower_bound(minutes.t.begin(), minutes.t.end(), window_start) - minutes.t.begin());
  Bars& candles = out.bars;
  candles = tf_us == MICROS_PER_MINUTE ? slice_bars(minutes, from, n) : resample_bars(minutes, from, n, tf_us);
  if (!candles.empty() && candles.t.back() + tf_us > end) {
    for (auto* col : {&candles.o, &candles.h, &candles.l, &candles.c, &candles.v}) col->pop_back();
    candles.t.pop_back();
  }
  out.days.resize(candles.size());
  for (size_t i = 0; i < candles.size(); ++i) out.days[i] = static_cast<DayId>(floor_div(candles.t[i], MICROS_PER_DAY));
  return out;
}

std::optional<FiredWatch> evaluate_watch(ActiveWatch& w, const Bars& minutes, const std::string& market,
                                         WatchCandleCache* cache) {
  if (minutes.empty()) return std::nullopt;
  WatchCandles own;
  const WatchCandles* wc = nullptr;
  if (cache) {
    for (const WatchCandles& c : *cache)
      if (c.tf_us == w.tf_us) wc = &c;
    if (!wc) wc = &cache->emplace_back(watch_candles(minutes, w.tf_us));
  } else {
    own = watch_candles(minutes, w.tf_us);
    wc = &own;
  }
  const Bars& candles = wc->bars;
  if (candles.empty()) return std::nullopt;
  const std::vector<DayId>& days = wc->days;
  auto sim = new_sim(candles, days, w.reqs, SimConfig{}, false);
  if (!sim) return std::nullopt;
  size_t slots = 0;
  for (const IndicatorReq& r : w.reqs) slots += kind_outputs(r.kind);
  std::vector<double> row(WATCH_ROW_FIXED + slots, F64_NAN);
  bool stepped = false;
  while (sim_step(*sim, row.data())) stepped = true;
  if (!stepped) return std::nullopt;
  const int64_t start = row_time(row.data());
  if (start <= w.last_candle) return std::nullopt;
  w.last_candle = start;
  if (!eval_watch(w.spec, w.state, row.data(), row.size())) return std::nullopt;
  return FiredWatch{w.name, watch_alert_text(market, w.tf, row[4], start), w.id, w.ai, w.spec.once, w.note};
}

}  // namespace qb
