/*
 * Turns a simulation result into the JSON summary of a run and builds the labels and panes of its
 * chart series. run_summary first calls run_summary_without_figures, which groups equity into
 * days, then days into weekdays, weeks and months, and summarises the trades per side and as a
 * histogram. add_run_figures then adds the metrics and the hash. The day rows are the shared base:
 * trades are booked onto them by exit day, and the averages per side use their counts. Undefined
 * figures are carried as NaN or infinity and become null at the end of each step.
 */
#include "engine/report.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <cstdio>

#include "common/float.h"
#include "data/bars.h"
#include "engine/metrics.h"

namespace qb {

using Json = nlohmann::json;

namespace {

constexpr double F64_INF = std::numeric_limits<double>::infinity();
// 365.25 days of 86400 seconds, in microseconds.
constexpr int64_t MICROS_PER_YEAR = 31557600000000;

struct DayRow {
  double pnl;
  int64_t day;
  uint64_t trades = 0, wins = 0;
};

struct Output {
  const char* name;
  bool drawn;
};

// Output names of the detector kinds, in slot order; index = kind - first detector.
const std::vector<std::vector<Output>>& detector_outputs() {
  // Built once on first use. The rows must follow the order of the detector kinds and the entries
  // the order of their slots, as chart_series finds both by position. The flag decides between the
  // price pane and no pane at all.
  static const std::vector<std::vector<Output>> t = {
      {{"price", false}, {"age", false}},
      {{"price", false}, {"age", false}},
      {{"pivot", false}, {"dir", false}, {"age", false}, {"prev", false}},
      {{"top", false}, {"bottom", false}, {"age", false}, {"state", false}},
      {{"top", false}, {"bottom", false}, {"age", false}, {"state", false}},
      {{"trend", false}, {"level", false}, {"age", false}, {"event", false}},
      {{"top", false}, {"bottom", false}, {"age", false}, {"state", false}},
      {{"top", false}, {"bottom", false}, {"age", false}, {"state", false}},
      {{"level", false}, {"age", false}, {"since_sweep", false}, {"swept", false}},
      {{"level", false}, {"age", false}, {"since_sweep", false}, {"swept", false}},
      {{"high", false}, {"low", false}, {"pos", false}},
      {{"high", true}, {"low", true}, {"open", true}, {"close", true}},
      {{"high", true}, {"low", true}},
      {{"active", false}, {"open", true}, {"high", false}, {"low", false}},
      {{"support", true}, {"resistance", true}, {"touches_s", false}, {"touches_r", false}},
      {{"value", false}, {"slope", false}, {"age", false}, {"state", false}},
      {{"value", false}, {"slope", false}, {"age", false}, {"state", false}},
      {{"upper", false}, {"lower", false}, {"type", false}, {"breakout", false}},
      {{"dir", false}, {"wave", false}, {"origin", false}, {"age", false}},
      {{"phase", false}, {"high", false}, {"low", false}, {"event", false}},
  };
  return t;
}

bool is_overlay(IndicatorKind k) {
  unsigned id = kind_request_id(k);
  return (id >= 1 && id <= 12) || id == 48 || id == 51 || id == 52 || id == 53 || id == 54;
}

Json side_summary(const char* name, const std::vector<const Trade*>& sel, double capital, double years,
                  size_t n_days, uint64_t weeks) {
  uint64_t wins = 0, losses = 0;
  double gp = 0, gl_sum = 0;
  double largest_win = F64_NAN, largest_loss = F64_NAN;
  double held_all = 0, held_win = 0, held_loss = 0;
  double c = 0, p = 0, max_dd = 0, max_dd_pct = 0;
  for (const Trade* t : sel) {
    double x = t->pnl;
    // Counts the bars between entry and exit, so a trade closed on its entry bar was held for 0
    // bars.
    double held = static_cast<double>(static_cast<uint32_t>(t->exit_bar - t->entry_bar));
    held_all += held;
    if (x > 0) {
      ++wins;
      gp += x;
      held_win += held;
      // The NaN test lets the first winner in, because a comparison with NaN is false. Without
      // winners the field stays NaN.
      if (std::isnan(largest_win) || x > largest_win) largest_win = x;
    } else if (x < 0) {
      ++losses;
      gl_sum += x;
      held_loss += held;
      if (std::isnan(largest_loss) || x < largest_loss) largest_loss = x;
    }
    c += x;
    // c is the running profit and p its peak, which starts at 0, so losses from the first trade on
    // count as drawdown from the starting capital. With capital 1000 and trades of +100 and -50,
    // dd is 50 and dd_pct is 50 / 1100, about 4.5. Only closed trades enter, in the order given.
    if (c > p) p = c;
    double dd = p - c;
    double dd_pct = dd / (capital + p) * 100;
    if (!std::isnan(dd) && dd > max_dd) max_dd = dd;
    if (!std::isnan(dd_pct) && dd_pct > max_dd_pct) max_dd_pct = dd_pct;
  }
  uint64_t n = sel.size();
  double gl = -gl_sum;
  double net = gp - gl;
  // Winners without any loss give infinity, and no winners and no losses give NaN. Both end up as
  // null in the summary.
  double pf = gl > 0 ? gp / gl : (gp > 0 ? F64_INF : F64_NAN);
  double cagr;
  // The order of the branches matters: a run without duration has no yearly rate, and a lost
  // capital must be caught before the logarithm. 10000 growing to 12100 in 2 years gives
  // exp(ln(1.21) / 2) - 1, about 10 percent.
  if (years <= 0) cagr = F64_NAN;
  else if (capital + net <= 0) cagr = -100;
  else cagr = (std::exp(std::log((capital + net) / capital) * (1 / years)) - 1) * 100;
  double dn = static_cast<double>(n);
  Json o = Json::object();
  o["avg"] = n ? net / dn : F64_NAN;
  o["avg_bars"] = n ? held_all / dn : F64_NAN;
  o["avg_bars_loss"] = losses ? held_loss / static_cast<double>(losses) : F64_NAN;
  o["avg_bars_win"] = wins ? held_win / static_cast<double>(wins) : F64_NAN;
  o["avg_day"] = n_days ? net / static_cast<double>(n_days) : F64_NAN;
  o["avg_loss"] = losses ? -gl / static_cast<double>(losses) : F64_NAN;
  o["avg_week"] = weeks ? net / static_cast<double>(weeks) : F64_NAN;
  o["avg_win"] = wins ? gp / static_cast<double>(wins) : F64_NAN;
  // Whatever was neither above nor below zero, so a trade with a NaN result is counted here too.
  o["breakeven"] = n - wins - losses;
  o["cagr"] = cagr;
  o["gross_loss"] = gl;
  o["gross_profit"] = gp;
  o["largest_loss"] = largest_loss;
  o["largest_win"] = largest_win;
  o["losses"] = losses;
  o["max_dd"] = max_dd;
  o["max_dd_pct"] = max_dd_pct;
  o["net"] = net;
  o["profit_factor"] = pf;
  o["side"] = name;
  o["trades"] = n;
  o["win_rate"] = n ? static_cast<double>(wins) * 100 / dn : F64_NAN;
  o["wins"] = wins;
  return o;
}

// Non-finite floats become null in the value itself, not only when it is written.
void null_non_finite(Json& v) {
  if (v.is_number_float()) {
    if (!std::isfinite(v.get<double>())) v = nullptr;
  } else if (v.is_structured()) {
    for (auto& e : v) null_non_finite(e);
  }
}

}  // namespace

std::string hash_text(uint64_t h) {
  // Room for 16 hex digits and the terminator. Leading zeros are kept, so the text has the same
  // length for every hash.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string param_text(const double (&p)[4]) {
  int last = -1;
  // Finds the last parameter that is not 0, so trailing zeros are dropped and inner ones kept: 20,
  // 0, 2, 0 gives three entries. If all are 0 the text is empty.
  for (int i = 0; i < 4; ++i)
    if (!(p[i] == 0)) last = i;
  std::string s;
  for (int i = 0; i <= last; ++i) {
    if (i) s += ',';
    s += fmt_num(p[i]);
  }
  return s;
}

std::string tf_suffix(int64_t tf_us) {
  if (tf_us <= 0) return {};
  int64_t s = tf_us / 1000000;
  const std::pair<int64_t, char> units[] = {{86400, 'd'}, {3600, 'h'}, {60, 'm'}};
  // Tried from the largest unit down, and the first that divides evenly wins: 7200 seconds give
  // @2h, 5400 give @90m, and 90 fall through to @90s.
  for (auto [u, c] : units)
    if (s % u == 0) return "@" + std::to_string(s / u) + c;
  return "@" + std::to_string(s) + "s";
}

Json chart_series(std::span<const IndicatorReq> requests, std::span<const PlotSeries> plots) {
  Json inds = Json::array();
  int64_t pane_counter = 0;
  // Pane of each output slot, filled in the same order in which plan_indicators numbers the slots,
  // so that src_slot can index it.
  std::vector<int64_t> slot_pane;
  auto entry = [&](std::string label, int64_t pane, bool step) {
    Json e = Json::object();
    e["label"] = std::move(label);
    e["pane"] = pane;
    e["step"] = step;
    inds.push_back(std::move(e));
  };
  for (const IndicatorReq& r : requests) {
    std::string params = param_text(r.p);
    std::string suffix = tf_suffix(r.tf);
    const char* kname = kind_name(r.kind);
    if (!is_detector(r.kind)) {
      unsigned k = kind_outputs(r.kind);
      int64_t pane;
      if (is_overlay(r.kind)) {
        // An overlay is drawn where its input lives: volume gets a new pane, a slot source passes
        // on its own pane, and prices use pane 0. A moving average over an indicator in pane 2
        // therefore lands in pane 2.
        if (r.src == SRC_VOLUME) pane = ++pane_counter;
        else if (r.src == SRC_SLOT) pane = r.src_slot < slot_pane.size() ? slot_pane[r.src_slot] : 0;
        else pane = 0;
      } else {
        pane = ++pane_counter;
      }
      for (unsigned i = 1; i <= k; ++i) {
        std::string label = std::string(kname) + "(" + params + ")" + suffix;
        if (k >= 2) label += " " + std::to_string(i);
        entry(std::move(label), pane, r.tf > 0);
        slot_pane.push_back(pane);
      }
    } else {
      // Detectors are numbered from FIRST_DETECTOR on, so the difference is the row in the output
      // table.
      size_t idx = kind_index(r.kind) - FIRST_DETECTOR;
      for (const Output& o : detector_outputs()[idx]) {
        entry(std::string(kname) + "(" + params + ")" + suffix + " " + o.name, o.drawn ? 0 : -1, true);
        // Pushed even for outputs that are not drawn. Leaving it out would shift the slot numbers
        // of everything after it.
        slot_pane.push_back(0);
      }
    }
  }
  // Plots come after all indicators and continue the same pane count, so their own panes never
  // collide with indicator panes.
  for (const PlotSeries& p : plots) entry(p.name, p.own_pane ? ++pane_counter : 0, false);
  return inds;
}

Json run_summary(const SimResult& r, const LoadedBars& loaded, double capital,
                 std::span<const IndicatorReq> requests, Json inputs) {
  Json s = run_summary_without_figures(r, loaded, capital, requests, std::move(inputs));
  add_run_figures(s, r);
  return s;
}

void add_run_figures(Json& s, const SimResult& r) {
  Json criteria = Json::array();
  for (size_t i = 0; i < METRIC_COUNT; ++i) {
    Json c = Json::object();
    c["group"] = METRIC_NAMES[i].group;
    c["name"] = METRIC_NAMES[i].name;
    c["value"] = r.metrics[i];
    criteria.push_back(std::move(c));
  }
  // Covers only the new array, since the rest of the summary has already been through the same
  // pass.
  null_non_finite(criteria);
  s["criteria"] = std::move(criteria);
  s["hash"] = hash_text(r.hash);
}

Json run_summary_without_figures(const SimResult& r, const LoadedBars& loaded, double capital,
                                 std::span<const IndicatorReq> requests, Json inputs) {
  const std::vector<int64_t>& t = loaded.bars.t;
  // The shortest of the three series limits the walk, so no index runs past the end of any of
  // them.
  size_t n = std::min({r.equity.size(), t.size(), loaded.day.size()});

  // R1 trading days from the equity series.
  std::vector<DayRow> days;
  double base = capital;
  const DayId* day = loaded.day.data();
  for (size_t i = 0; i < n;) {
    // j: the last bar of the day that bar i opens; four ids per test, as most days are long
    const DayId d = day[i];
    // The plain & reads all four ids without short-circuit, which is why the length test must come
    // first with &&. The second loop takes the remaining bars of the day one at a time.
    size_t j = i + 1;
    while (j + 4 <= n && (day[j] == d) & (day[j + 1] == d) & (day[j + 2] == d) & (day[j + 3] == d)) j += 4;
    while (j < n && day[j] == d) ++j;
    --j;
    // Profit of a day is its last equity minus that of the day before, and the first day is
    // measured from the capital. From 10000, closes of 10100 and 10050 give +100 and -50.
    double eq = r.equity[j];
    days.push_back({eq - base, static_cast<int64_t>(loaded.day[i])});
    base = eq;
    i = j + 1;
  }
  // R2 trades per exit day.
  for (const Trade& tr : r.trades) {
    if (tr.exit_bar >= loaded.day.size()) continue;
    int64_t d = loaded.day[tr.exit_bar];
    // The binary search relies on the day rows being in ascending order. A trade whose exit day
    // has no row is left out of the daily counts but still enters the side summaries.
    auto it = std::lower_bound(days.begin(), days.end(), d,
                               [](const DayRow& a, int64_t v) { return a.day < v; });
    if (it == days.end() || it->day != d) continue;
    ++it->trades;
    if (tr.pnl > 0) ++it->wins;
  }
  // R3 weekdays, R4 months, R5 weeks.
  std::array<double, 7> weekday{};
  Json months = Json::array();
  int64_t month_key = 0;
  bool have_month = false;
  double m_net = 0, m_best = 0, m_worst = 0;
  uint64_t m_days = 0, m_trades = 0;
  auto flush_month = [&] {
    if (!have_month) return;
    Json m = Json::object();
    m["avg_trades"] = static_cast<double>(m_trades) / static_cast<double>(m_days);
    m["best_day"] = m_best;
    m["month"] = month_key;
    m["net"] = m_net;
    m["worst_day"] = m_worst;
    months.push_back(std::move(m));
  };
  uint64_t weeks = 0;
  int64_t last_week = 0;
  Json jd = Json::array(), jp = Json::array(), jt = Json::array(), jw = Json::array();
  for (size_t i = 0; i < days.size(); ++i) {
    const DayRow& d = days[i];
    // Day 0, 1 January 1970, was a Thursday, so adding 4 makes Sunday 0 and Thursday 4. The second
    // modulo handles earlier dates: day -5 gives -1, then 6, a Saturday.
    weekday[static_cast<size_t>(((d.day + 4) % 7 + 7) % 7)] += d.pnl;
    CivilDate cd = civil_from_days(d.day);
    // Months since year 0, counted from 0, so March 2024 is 2024 * 12 + 2 = 24290. Consecutive
    // months differ by 1 across a year end too.
    int64_t key = cd.year * 12 + static_cast<int64_t>(cd.month) - 1;
    if (!have_month || key != month_key) {
      flush_month();
      have_month = true;
      month_key = key;
      m_net = 0;
      m_best = d.pnl;
      m_worst = d.pnl;
      m_days = 0;
      m_trades = 0;
    }
    m_net += d.pnl;
    if (d.pnl > m_best) m_best = d.pnl;
    if (d.pnl < m_worst) m_worst = d.pnl;
    ++m_days;
    m_trades += d.trades;
    // Adding 3 makes weeks start on Monday: day 3, a Sunday, gives 0 and day 4 gives 1. Rounding
    // down keeps this right before 1970. Only weeks with at least one day row are counted.
    int64_t w = floor_div(d.day + 3, 7);
    if (i == 0 || w != last_week) ++weeks;
    last_week = w;
    jd.push_back(d.day);
    jp.push_back(d.pnl);
    jt.push_back(d.trades);
    jw.push_back(d.wins);
  }
  // The loop writes a month only when the next one begins, so the last one has to be written here.
  // Without any days nothing is added.
  flush_month();
  // A single bar spans no time, which side_summary answers with an undefined yearly rate.
  double years = n > 1 ? static_cast<double>(t[n - 1] - t[0]) / static_cast<double>(MICROS_PER_YEAR) : 0.0;

  // R6 sides.
  std::vector<const Trade*> all, lng, sht;
  for (const Trade& tr : r.trades) {
    all.push_back(&tr);
    (tr.is_long ? lng : sht).push_back(&tr);
  }
  Json sides = Json::array({side_summary("All", all, capital, years, days.size(), weeks),
                            side_summary("Long", lng, capital, years, days.size(), weeks),
                            side_summary("Short", sht, capital, years, days.size(), weeks)});

  // R7 histogram.
  Json hist = Json::object();
  if (r.trades.empty()) {
    hist["counts"] = Json::array();
    hist["lo"] = 0.0;
    hist["width"] = 0.0;
  } else {
    double lo = F64_NAN, hi = F64_NAN;
    for (const Trade& tr : r.trades) {
      if (std::isnan(tr.pnl)) continue;
      if (std::isnan(lo) || tr.pnl < lo) lo = tr.pnl;
      if (std::isnan(hi) || tr.pnl > hi) hi = tr.pnl;
    }
    // Results from -100 to 300 give 40 cells of width 10. If all results are equal, width 1 avoids
    // a division by zero and puts every trade in the first cell.
    double width = hi > lo ? (hi - lo) / 40 : 1.0;
    std::array<uint64_t, 40> counts{};
    for (const Trade& tr : r.trades) {
      double q = std::floor((tr.pnl - lo) / width);
      size_t cell = 0;
      // The largest result gives exactly 40 in the usual case and belongs in the last cell, hence
      // the clamp. A NaN quotient fails both tests and stays in cell 0, so it is never cast to an
      // integer.
      if (q > 39) cell = 39;
      else if (q > 0) cell = static_cast<size_t>(q);
      ++counts[cell];
    }
    hist["counts"] = counts;
    hist["lo"] = lo;
    hist["width"] = width;
  }

  Json s = Json::object();
  s["aborted"] = r.aborted_at ? Json(*r.aborted_at) : Json(nullptr);
  s["bars"] = static_cast<uint64_t>(t.size());
  s["capital"] = capital;
  Json jdays = Json::object();
  jdays["day"] = std::move(jd);
  jdays["pnl"] = std::move(jp);
  jdays["trades"] = std::move(jt);
  jdays["wins"] = std::move(jw);
  s["days"] = std::move(jdays);
  Json diag = Json::object();
  diag["intents"] = r.intents_counted;
  // Null tells "no base data loaded" apart from a count of 0.
  diag["magnified"] = loaded.base ? Json(r.magnified_bars) : Json(nullptr);
  Json rejected = Json::object();
  const std::pair<const char*, uint32_t> reasons[] = {
      {"Richtung gesperrt", r.rejected.direction},      {"Pyramiding voll", r.rejected.pyramiding},
      {"Größe 0 oder ungültig", r.rejected.size},       {"ungültiger Typ oder Preis", r.rejected.invalid},
      {"zu viele wartende Orders", r.rejected.full},    {"Stop fehlt (Risiko-Sizing)", r.rejected.no_stop},
      {"Kaufkraft reicht nicht", r.rejected.margin}};
  for (auto [text, count] : reasons)
    if (count > 0) rejected[text] = count;
  diag["rejected"] = std::move(rejected);
  s["diag"] = std::move(diag);
  s["draws"] = !r.draws.empty();
  s["first"] = t.empty() ? std::string() : civil_from_micros(t.front());
  s["hist"] = std::move(hist);
  s["inds"] = chart_series(requests, r.plots);
  s["inputs"] = std::move(inputs);
  s["last"] = t.empty() ? std::string() : civil_from_micros(t.back());
  Json logs = Json::array();
  for (const LogLine& l : r.logs) {
    if (l.bar >= t.size()) continue;  // only a guest bypassing the SDK can write these
    Json o = Json::object();
    o["bar"] = l.bar;
    o["msg"] = l.text;
    // Microseconds to whole seconds, rounded down for times before 1970 as well.
    o["t"] = static_cast<double>(floor_div(t[l.bar], 1000000));
    logs.push_back(std::move(o));
  }
  s["logs"] = std::move(logs);
  s["logsDropped"] = r.logs_dropped;
  s["months"] = std::move(months);
  s["sides"] = std::move(sides);
  s["tradesPerDay"] = days.empty() ? F64_NAN : static_cast<double>(r.trades.size()) / static_cast<double>(days.size());
  s["weekday"] = weekday;
  // Runs last so that it reaches every nested figure, such as the profit factors and averages of
  // the sides.
  null_non_finite(s);
  return s;
}

}  // namespace qb
