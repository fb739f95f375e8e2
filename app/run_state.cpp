/*
 * Turns a run request into a backtest summary and publishes the finished run for later queries.
 * backtest_and_report compiles the strategy, takes bars from its caller or through the one-entry
 * cache, simulates, builds the summary and only then swaps the run into the current slot, so an
 * earlier error leaves the previous run in place. reproduce_run sends a stored request down the
 * same path and compares hashes. Indicator series and shapes are computed on demand from the
 * published run's own bars.
 */
#include "app/run_state.h"

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "app/store/run_store.h"
#include "data/write.h"
#include "engine/mc_later.h"
#include "engine/plan.h"
#include "engine/report.h"
#include "engine/sim_config.h"
#include "records/records.h"
#include "runner/build_run.h"

namespace qb {

namespace {

using Clock = std::chrono::steady_clock;

// Splits the nanoseconds into whole seconds and a remainder before scaling: 1500000000 ns gives 1
// + 0.5 seconds, so 1500. A reversed pair gives 0 instead of a negative time.
double millis(Clock::time_point a, Clock::time_point b) {
  if (b < a) return 0;
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
  return (static_cast<double>(d / 1000000000) + static_cast<double>(d % 1000000000) / 1e9) * 1000;
}

const char* kind_text(InputKind k) {
  switch (k) {
    case InputKind::Int: return "int";
    case InputKind::Bool: return "bool";
    default: return "float";
  }
}

}  // namespace

Json inputs_json(std::span<const InputInfo> inputs) {
  Json arr = Json::array();
  for (const InputInfo& i : inputs) {
    Json o = Json::object();
    o["default"] = i.def;
    o["kind"] = kind_text(i.kind);
    o["max"] = i.max;
    o["min"] = i.min;
    o["name"] = i.name;
    arr.push_back(std::move(o));
  }
  return arr;
}

// The view borrows the vectors' memory, so b must outlive it and stay unresized. Its length comes
// from t, so the other columns must hold at least as many values.
BarView bar_view(const LoadedBars& b) {
  return BarView{b.bars.t.data(), b.bars.o.data(), b.bars.h.data(), b.bars.l.data(),
                 b.bars.c.data(), b.bars.v.data(), b.day.data(),    b.bars.t.size()};
}

Result<std::shared_ptr<const BarCacheEntry>> load_run_bars(App& app, const RunReq& req) {
  const std::string magnifier = req.props.magnifier ? "true" : "false";
  auto same = [&](const BarCacheEntry& e) {
    return e.dataset == req.dataset && e.tf == req.tf && e.from == req.from && e.to == req.to &&
           e.roll == req.roll && e.magnifier == magnifier;
  };
  {
    // The lock covers just the lookup and is free during the load below. Two callers that miss
    // together both load, and the later store replaces the earlier one.
    auto slot = app.backtest->bar_cache.lock();
    // An import since the load makes the entry stale even when the key matches.
    if (*slot && same(**slot) && (*slot)->generation == data_generation()) return *slot;
  }
  uint64_t generation = data_generation();
  QB_TRY(loaded, load_bars(app.data_dir, req.dataset, req.tf, req.from, req.to, req.roll, req.props.magnifier));
  auto entry = std::make_shared<BarCacheEntry>();
  entry->dataset = req.dataset;
  entry->tf = req.tf;
  entry->from = req.from;
  entry->to = req.to;
  entry->roll = req.roll;
  entry->magnifier = magnifier;
  entry->loaded = std::move(loaded);
  entry->generation = generation;
  std::shared_ptr<const BarCacheEntry> shared = std::move(entry);
  // Bars read while an import replaced files may mix old and new: use them, never cache them.
  if (data_generation() == generation) *app.backtest->bar_cache.lock() = shared;
  return shared;
}

Result<std::shared_ptr<const RunState>> current_run(App& app) {
  std::shared_ptr<const RunState> r = *app.backtest->current.lock();
  if (!r) return err("noch kein Run");
  return r;
}

// Build, load and simulation failures come back as an error, while a missing WebAssembly runtime
// throws. Preloaded bars are used without a check against req, so the caller must pass the ones
// that belong to it.
Result<Json> backtest_and_report(App& app, RunReq req, std::shared_ptr<const BarCacheEntry> preloaded,
                                 int64_t trade_from, std::shared_ptr<const RunState>* made) {
  if (!app.wasm_runtime) throw std::runtime_error("keine WebAssembly-Laufzeit");
  auto t0 = Clock::now();
  QB_TRY(built, build_run(*app.wasm_runtime, req));
  const CompiledStrategy& compiled = built.compiled;
  SimConfig& cfg = built.cfg;
  cfg.trade_from = trade_from;
  // The drawdown's shuffles and the report are built side by side.
  cfg.monte_carlo_later = true;
  auto t2 = Clock::now();
  std::shared_ptr<const BarCacheEntry> entry = std::move(preloaded);
  if (!entry) {
    QB_TRY(e, load_run_bars(app, req));
    entry = std::move(e);
  }
  auto t3 = Clock::now();
  auto t4 = t3;
  const LoadedBars& loaded = entry->loaded;
  StrategyInfo info;
  QB_TRY(result, run_compiled(compiled, loaded.bars, loaded.day, cfg, req.inputs, true,
                              loaded.base ? &*loaded.base : nullptr, &info));
  auto t5 = Clock::now();
  // Two jobs now: the drawdown and the summary. The helper began the drawdown at the end of the
  // bar loop; mostly it draws the shuffles' indices while this thread swaps and measures them,
  // the longer part, and then takes the summary. This thread builds the summary itself when the
  // helper has not yet woken up, or is still busy once the drawdown is done.
  Json summary;
  {
    // The task works on this frame's locals by reference, so it must be finished before result and
    // summary are changed below.
    HelperTask build = HelperTask::post([&] {
      summary = run_summary_without_figures(result, loaded, cfg.capital, info.requests, inputs_json(compiled.inputs));
    });
    result.monte_carlo.compute_here_unless_begun([&] { build.finish(); });
    build.finish();
  }
  // The summary was built without the figures because the drawdown was computed beside it. Settle
  // the result first, then add the figures from it.
  settle_monte_carlo(result);
  add_run_figures(summary, result);
  Json timings = Json::object();
  timings["compile"] = millis(t0, t0 + built.build_time);
  timings["load"] = millis(t2, t3);
  timings["run"] = millis(t4, t5);
  timings["report"] = millis(t5, Clock::now());
  summary["timings"] = std::move(timings);

  auto run = std::make_shared<RunState>();
  run->result = std::move(result);
  run->req = std::move(req);
  run->requests = std::move(info);
  run->bars = std::move(entry);
  run->capital = cfg.capital;
  std::shared_ptr<const RunState> published = std::move(run);
  if (made) *made = published;
  std::shared_ptr<const RunState> previous;
  {
    auto slot = app.backtest->current.lock();
    previous = std::move(*slot);  // released outside the lock
    *slot = std::move(published);
  }
  return summary;
}

// The database lock ends with the block that copies the row, so the backtest does not hold it. On
// success the repeated run also becomes the current run.
Result<Json> reproduce_run(App& app, int64_t id) {
  std::string req_text, hash;
  {
    auto db = app.db.lock();
    QB_TRY(row, load_run_row(*db, id));
    req_text = std::move(row.req);
    hash = std::move(row.hash);
  }
  auto req = run_req_from_json(std::string_view(req_text));
  if (!req) return err(fmt::format("gespeicherter Run {}: {}", id, req.error()));
  Json stored = run_req_to_value(*req);
  QB_TRY(summary, backtest_and_report(app, clone_run_req(*req), nullptr, 0));
  auto it = summary.find("hash");
  bool same = it != summary.end() && it->is_string() && it->get_ref<const std::string&>() == hash;
  summary["reproduced"] = same;
  summary["savedHash"] = hash;
  summary["req"] = std::move(stored);
  return summary;
}

// Splits the curve into at most (limit - 1) / 2 chunks and keeps the lowest and highest point of
// each, plus the final point. With 10 points and limit 5, half is 2 and step is 5, so two chunks
// give up to 4 points and the last makes 5. Curves that already fit are returned whole.
std::pair<std::vector<int64_t>, std::vector<double>> equity_points(std::span<const int64_t> times,
                                                                   std::span<const double> values, size_t limit) {
  size_t n = std::min(times.size(), values.size());
  std::vector<int64_t> ot;
  std::vector<double> ov;
  if (n <= limit) return {{times.begin(), times.begin() + n}, {values.begin(), values.begin() + n}};
  size_t half = (limit - 1) / 2;
  if (half == 0) throw std::logic_error("equity_points: limit below 3");
  size_t step = (n + half - 1) / half;
  ot.reserve(limit);
  ov.reserve(limit);
  auto push = [&](size_t i) {
    if (!ot.empty() && ot.back() == times[i]) return;
    ot.push_back(times[i]);
    ov.push_back(values[i]);
  };
  for (size_t a = 0; a < n; a += step) {
    size_t b = std::min(a + step, n);
    size_t lo = a, hi = a;
    for (size_t i = a + 1; i < b; ++i) {
      if (values[i] < values[lo]) lo = i;
      if (values[i] > values[hi]) hi = i;
    }
    // The extremes go out in index order, so times keep the order of the input. A flat chunk has
    // lo equal to hi and gives one point.
    push(std::min(lo, hi));
    if (hi != lo) push(std::max(lo, hi));
  }
  push(n - 1);
  return {std::move(ot), std::move(ov)};
}

// The returned pointer refers into the run's slot, so it is valid only while the run lives. A
// failure here is thrown, not returned, because the specs are expected to have passed in the
// simulation; the slot then stays empty.
Result<const std::vector<std::vector<double>>*> run_indicator_series(const RunState& run) {
  return run.indicator_series.get([&]() -> Result<std::vector<std::vector<double>>> {
    auto r = compute_indicators(run.requests.requests, bar_view(run.loaded()));
    if (!r) throw std::runtime_error("Specs liefen schon im Sim: " + r.error());
    return std::move(*r);
  });
}

Result<const std::vector<Shape>*> run_detector_shapes(const RunState& run) {
  return run.detector_shapes.get([&]() -> Result<std::vector<Shape>> {
    std::vector<Shape> all;
    BarView view = bar_view(run.loaded());
    for (const IndicatorReq& r : run.requests.requests) {
      auto s = detector_labels(r, view);
      if (!s) throw std::runtime_error("Specs liefen schon im Sim: " + s.error());
      for (auto& x : *s) all.push_back(std::move(x));
    }
    for (const Drawing& d : run.result.draws) {
      Shape s;
      s.text = d.text;
      s.from = d.from;
      s.to = d.to;
      s.top = d.a;
      s.bottom = d.b;
      s.seen = d.bar;
      s.mark = d.kind;
      s.side = d.side;
      all.push_back(std::move(s));
    }
    return all;
  });
}

}  // namespace qb
