// One backtest from a RunReq to its summary, the current run and the one-entry bar cache.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "common/result.h"
#include "data/load.h"
#include "engine/shapes.h"
#include "engine/sim.h"
#include "records/types.h"
#include "runner/run.h"

namespace qb {

// The bars of one run with the six key texts they were loaded for. Never changed once made.
struct BarCacheEntry {
  std::string dataset, tf, from, to, roll, magnifier;
  LoadedBars loaded;
  uint64_t generation = 0;  // the bar store's data generation before the load started
};

// A value computed at most once; a failed computation leaves it empty for the next try.
template <class T>
class OnceSlot {
 public:
  template <class F>
  Result<const T*> get(F&& compute) const {
    std::lock_guard l(m_);
    if (!v_) {
      Result<T> r = compute();
      if (!r) return std::move(r).take_error();
      v_.emplace(std::move(*r));
    }
    return &*v_;
  }

 private:
  mutable std::mutex m_;
  mutable std::optional<T> v_;
};

// One finished backtest, shared by pointer; only the two lazy slots change after publication.
struct RunState {
  SimResult result;
  RunReq req;
  StrategyInfo requests;
  std::shared_ptr<const BarCacheEntry> bars;
  double capital = 0;
  OnceSlot<std::vector<std::vector<double>>> indicator_series;
  OnceSlot<std::vector<Shape>> detector_shapes;

  const LoadedBars& loaded() const { return bars->loaded; }
};

// The loader's one-entry bar cache and the current run (empty until the first successful
// backtest).
struct BacktestState {
  Guarded<std::shared_ptr<const BarCacheEntry>> bar_cache;
  Guarded<std::shared_ptr<const RunState>> current;
};

using Json = nlohmann::json;

Json inputs_json(std::span<const InputInfo> inputs);

// The summary, or one message text; on success the run becomes the current run, and `made`
// (when given) receives this run even if another command replaces the current run at once.
Result<Json> backtest_and_report(App& app, RunReq req, std::shared_ptr<const BarCacheEntry> preloaded,
                                 int64_t trade_from, std::shared_ptr<const RunState>* made = nullptr);
Result<std::shared_ptr<const BarCacheEntry>> load_run_bars(App& app, const RunReq& req);
Result<std::shared_ptr<const RunState>> current_run(App& app);
inline RunReq clone_run_req(const RunReq& r) { return r; }

// The stored run re-run: its summary with "reproduced", "savedHash" and "req".
Result<Json> reproduce_run(App& app, int64_t id);

// At most `limit` (>= 3) points of the curve, keeping each chunk's extremes.
std::pair<std::vector<int64_t>, std::vector<double>> equity_points(std::span<const int64_t> times,
                                                                   std::span<const double> values, size_t limit);

// The indicator series of the run (computed on first use).
Result<const std::vector<std::vector<double>>*> run_indicator_series(const RunState& run);
// The detector shapes then the strategy's drawings (computed on first use).
Result<const std::vector<Shape>*> run_detector_shapes(const RunState& run);

// The shapes reaching into bars first .. end - 1 as chart objects, clipped to them.
Json window_shapes(const std::vector<Shape>& shapes, size_t first, size_t end);

// Bar columns of loaded bars for the indicator engine.
BarView bar_view(const LoadedBars& b);

}  // namespace qb
