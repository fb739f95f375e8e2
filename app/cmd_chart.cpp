// The chart, replay, trade and equity commands, answered from the current run.
#include <algorithm>
#include <cmath>
#include <limits>

#include "app/dispatch.h"
#include "app/drawings.h"
#include "app/run_state.h"
#include "common/float.h"
#include "data/bars.h"
#include "data/series_window.h"

namespace qb {

namespace {


using Window = BarWindow;

Window bar_window(uint64_t start, uint64_t count, size_t n) { return chart_window(n, start, count); }

struct WindowArgs {
  uint64_t start, count;
  Window on(size_t n) const { return bar_window(start, count, n); }
};

Result<WindowArgs> window_args(Args& a) {
  QB_TRY(start, a.u64("start"));
  QB_TRY(count, a.u64("count"));
  return WindowArgs{start, count};
}

double seconds(int64_t t_us) { return static_cast<double>(floor_div(t_us, 1000000)); }

Json finite_or_null(double x) { return std::isfinite(x) ? Json(x) : Json(nullptr); }

}  // namespace

Json window_shapes(const std::vector<Shape>& shapes, size_t first, size_t end) {
  Json arr = Json::array();
  if (first >= end) return arr;
  for (const Shape& s : shapes) {
    if (!(s.from < end && s.to >= first)) continue;
    uint64_t f = std::max<uint64_t>(s.from, first);
    uint64_t t = std::min<uint64_t>(s.to, end - 1);
    double top = s.top, bottom = s.bottom;
    if (s.mark == MARK_LINE && s.from < s.to) {
      double span = static_cast<double>(s.to - s.from);
      top = s.top + (s.bottom - s.top) * static_cast<double>(f - s.from) / span;
      bottom = s.top + (s.bottom - s.top) * static_cast<double>(t - s.from) / span;
    }
    Json o = Json::object();
    o["bottom"] = finite_or_null(bottom);
    o["from"] = f;
    o["mark"] = mark_name(s.mark);
    o["seen"] = s.seen;
    o["side"] = static_cast<int64_t>(s.side);
    o["text"] = s.text;
    o["to"] = t;
    o["top"] = finite_or_null(top);
    arr.push_back(std::move(o));
  }
  return arr;
}

namespace {

uint64_t bar_index_of(const std::vector<int64_t>& t, int64_t time) {
  auto it = std::upper_bound(t.begin(), t.end(), time);
  if (it == t.begin()) return 0;
  return static_cast<uint64_t>(it - t.begin() - 1);
}

Result<Reply> detect(App& app, Args& a) {
  QB_TRY(wa, window_args(a));
  QB_TRY(run, current_run(app));
  const LoadedBars& lb = run->loaded();
  Window w = wa.on(lb.bars.t.size());
  QB_TRY(shapes, run_detector_shapes(*run));
  std::vector<Shape> ai;
  {
    auto list = app.drawings->list.lock();
    for (const AiDrawing& d : *list) {
      if (d.dataset != run->req.dataset) continue;
      Shape s;
      s.from = bar_index_of(lb.bars.t, d.from_time);
      s.to = bar_index_of(lb.bars.t, d.to_time);
      s.top = d.price_a;
      s.bottom = d.price_b;
      s.seen = s.from;
      s.mark = d.kind;
      s.side = d.side;
      s.text = d.label;
      ai.push_back(std::move(s));
    }
  }
  Json out = window_shapes(*shapes, w.first, w.end);
  for (auto& s : window_shapes(ai, w.first, w.end)) out.push_back(std::move(s));
  return Reply(std::move(out));
}

// Index of the last entry whose bar <= i, or none.
template <class T>
const T* last_at_or_before(const std::vector<T>& list, size_t i) {
  auto it = std::upper_bound(list.begin(), list.end(), i,
                             [](size_t v, const T& e) { return v < static_cast<size_t>(e.bar); });
  if (it == list.begin()) return nullptr;
  return &*(it - 1);
}

double position_at(const SimResult& r, size_t i) {
  const PositionChange* p = last_at_or_before(r.position_changes, i);
  return p ? p->position : 0.0;
}

Result<Reply> track(App& app, Args& a) {
  QB_TRY(start, a.u64("start"));
  QB_TRY(count, a.u64("count"));
  QB_TRY(run, current_run(app));
  const SimResult& r = run->result;
  Window w = bar_window(start, count, run->loaded().bars.t.size());
  size_t m = w.end - w.first;
  std::vector<double> out(9 * m, F64_NAN);
  for (size_t i = w.first; i < w.end; ++i) {
    size_t j = i - w.first;
    out[j] = i < r.equity.size() ? r.equity[i] : F64_NAN;
    double pos = position_at(r, i);
    out[m + j] = pos;
    const LevelRow* lv = last_at_or_before(r.level_changes, i);
    if (!lv) continue;
    bool open = pos != 0 || (i > 0 && position_at(r, i - 1) != 0);
    if (!open) continue;
    for (size_t k = 0; k < 7; ++k) out[(2 + k) * m + j] = lv->levels[k];
  }
  return Reply::raw(std::move(out));
}

Result<Reply> next_day(App& app, Args& a) {
  QB_TRY(t, a.u64("t"));
  QB_TRY(dir, a.i32("dir"));
  QB_TRY(run, current_run(app));
  const std::vector<DayId>& day = run->loaded().day;
  size_t n = day.size();
  if (n == 0) return Reply(Json(uint64_t{0}));
  size_t i = static_cast<size_t>(std::min<uint64_t>(t, n - 1));
  auto first_of = [&](size_t k) {
    return static_cast<size_t>(std::lower_bound(day.begin(), day.end(), day[k]) - day.begin());
  };
  size_t ans;
  if (dir > 0) {
    ans = static_cast<size_t>(std::upper_bound(day.begin(), day.end(), day[i]) - day.begin());
    ans = std::min(ans, n - 1);
  } else {
    size_t f = first_of(i);
    ans = f < i ? f : first_of(i > 0 ? i - 1 : 0);
  }
  return Reply(Json(static_cast<uint64_t>(ans)));
}

Result<Reply> trades(App& app) {
  QB_TRY(run, current_run(app));
  const std::vector<int64_t>& t = run->loaded().bars.t;
  std::vector<double> out;
  out.reserve(run->result.trades.size() * 12);
  double cum = 0;
  auto time_of = [&](uint32_t bar) { return bar < t.size() ? seconds(t[bar]) : F64_NAN; };
  for (const Trade& tr : run->result.trades) {
    cum += tr.pnl;
    double row[12] = {time_of(tr.entry_bar), time_of(tr.exit_bar), tr.entry_price, tr.exit_price,
                      tr.quantity,           tr.pnl,               cum,            tr.is_long ? 1.0 : 0.0,
                      static_cast<double>(tr.entry_bar), static_cast<double>(tr.exit_bar), tr.mae, tr.mfe};
    out.insert(out.end(), row, row + 12);
  }
  return Reply::raw(std::move(out));
}

Result<Reply> equity(App& app, Args& a) {
  QB_TRY(points, a.u64("points"));
  QB_TRY(run, current_run(app));
  size_t p = static_cast<size_t>(std::max<uint64_t>(points, 4));
  const std::vector<int64_t>& t = run->loaded().bars.t;
  const std::vector<double>& e = run->result.equity;
  size_t n = std::min(t.size(), e.size());
  auto [pt, pv] = equity_points(std::span(t.data(), n), std::span(e.data(), n), p);
  std::vector<double> out;
  out.reserve(pt.size() * 2);
  for (size_t i = 0; i < pt.size(); ++i) {
    out.push_back(seconds(pt[i]));
    out.push_back(pv[i] - run->capital);
  }
  return Reply::raw(std::move(out));
}

}  // namespace

void register_chart_commands(Registry& r) {
  r.add("chart_bars", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(wa, window_args(a));
    QB_TRY(run, current_run(app));
    const Bars& b = run->loaded().bars;
    Window w = wa.on(b.t.size());
    std::vector<double> out;
    out.reserve((w.end - w.first) * 5);
    for (size_t i = w.first; i < w.end; ++i) {
      double row[5] = {seconds(b.t[i]), b.o[i], b.h[i], b.l[i], b.c[i]};
      out.insert(out.end(), row, row + 5);
    }
    return Reply::raw(std::move(out));
  });
  r.add("indicators", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(wa, window_args(a));
    QB_TRY(run, current_run(app));
    QB_TRY(series, run_indicator_series(*run));
    std::vector<std::span<const double>> rows;
    rows.reserve(series->size() + run->result.plots.size());
    for (const auto& s : *series) rows.emplace_back(s);
    for (const PlotSeries& p : run->result.plots) rows.emplace_back(p.values);
    return Reply::raw(series_window_reply(rows, run->loaded().bars.t.size(), wa.start, wa.count));
  });
  r.add("detect", Arm::Task,
        [](App& app, Args& a) -> Result<Reply> { return detect(app, a); });
  r.add("ai_draw_clear", Arm::Task, [](App& app, Args&) -> Result<Reply> {
    QB_TRY(run, current_run(app));
    std::string dataset = run->req.dataset;
    run.reset();
    auto list = app.drawings->list.lock();
    auto removed = app.drawings->removed.lock();
    std::vector<AiDrawing> keep, gone;
    for (AiDrawing& d : *list) (d.dataset == dataset ? gone : keep).push_back(std::move(d));
    *list = std::move(keep);
    *removed = std::move(gone);
    return Reply(Json(0));
  });
  r.add("ai_draw_undo", Arm::Task, [](App& app, Args&) -> Result<Reply> {
    QB_TRY(run, current_run(app));
    std::string dataset = run->req.dataset;
    run.reset();
    auto list = app.drawings->list.lock();
    {
      auto removed = app.drawings->removed.lock();
      for (AiDrawing& d : *removed) list->push_back(std::move(d));
      removed->clear();
    }
    uint64_t n = 0;
    for (const AiDrawing& d : *list) n += d.dataset == dataset;
    return Reply(Json(n));
  });
  r.add("track", Arm::Task,
        [](App& app, Args& a) -> Result<Reply> { return track(app, a); });
  r.add("next_day", Arm::Task,
        [](App& app, Args& a) -> Result<Reply> { return next_day(app, a); });
  r.add("trades", Arm::Task,
        [](App& app, Args&) -> Result<Reply> { return trades(app); });
  r.add("equity", Arm::Task,
        [](App& app, Args& a) -> Result<Reply> { return equity(app, a); });
}

}  // namespace qb
