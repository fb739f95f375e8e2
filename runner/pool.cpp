#include "runner/pool.h"

#include <optional>
#include <stdexcept>
#include <string>

#include "common/parallel.h"
#include "engine/sim_config.h"
#include "runner/build_run.h"
#include "runner/run.h"

namespace qb {

Status run_windows_each(const WasmRuntime& runtime, const RunReq& req, const LoadedBars& loaded,
                        std::span<const BarWindow> windows, const std::function<void(size_t, SimResult&)>& keep,
                        size_t workers) {
  QB_TRY(built, build_run(runtime, req));
  const CompiledStrategy& compiled = built.compiled;
  const SimConfig& cfg = built.cfg;
  const size_t n_bars = loaded.bars.t.size();
  if (loaded.day.size() != n_bars) throw std::runtime_error("Worker: Tag-IDs passen nicht zu den Bars");
  for (const BarWindow& w : windows)
    if (w.first > w.second || w.second > n_bars)
      throw std::runtime_error("Worker: Fenster außerhalb der Bars");

  const BarView all = bar_view(loaded.bars, std::span<const DayId>(loaded.day));

  // Per window: no message for a success, the run's message for a failure.
  auto run_window = [&](size_t k, size_t) -> std::optional<std::string> {
    auto [first, end] = windows[k];
    // The window's chart bars are a view into the run's columns, never a copy.
    BarView cols = all;
    cols.t += first;
    cols.o += first;
    cols.h += first;
    cols.l += first;
    cols.c += first;
    cols.v += first;
    cols.day += first;
    cols.n = end - first;
    std::optional<BaseBars> base;
    const BaseBars* base_ptr = nullptr;
    if (loaded.base && first == 0 && end == n_bars) {
      base_ptr = &*loaded.base;
    } else if (loaded.base) {
      // The window's own slice of base bars, with the chart-bar map shifted to start at 0.
      const BaseBars& b_all = *loaded.base;
      uint32_t b0 = b_all.first[first], b1 = b_all.first[end];
      BaseBars w;
      w.open.assign(b_all.open.begin() + b0, b_all.open.begin() + b1);
      w.high.assign(b_all.high.begin() + b0, b_all.high.begin() + b1);
      w.low.assign(b_all.low.begin() + b0, b_all.low.begin() + b1);
      w.first.reserve(end - first + 1);
      for (size_t j = first; j <= end; ++j) w.first.push_back(b_all.first[j] - b0);
      base = std::move(w);
      base_ptr = &*base;
    }
    Result<SimResult> r = run_compiled(compiled, cols, cfg, req.inputs, false, base_ptr, std::nullopt);
    if (!r) return std::move(r).take_error().msg;
    keep(k, *r);
    return std::nullopt;
  };
  ParallelJobs pool;
  pool.what = "Worker der Zeitfenster-Läufe";
  pool.workers = workers ? workers : cpu_count();
  pool.pin = true;
  pool.fault_prefix = "Worker: ";
  auto slots = parallel_results<std::optional<std::string>>(windows.size(), pool, run_window);
  for (auto& s : slots) {
    if (!s) return err("abgebrochen");
    if (*s) return err(std::move(**s));
  }
  return ok_status();
}

Result<std::vector<SimResult>> run_windows_parallel(const WasmRuntime& runtime, const RunReq& req,
                                                    const LoadedBars& loaded, std::span<const BarWindow> windows,
                                                    size_t workers) {
  std::vector<std::optional<SimResult>> slots(windows.size());
  auto keep = [&](size_t k, SimResult& r) { slots[k].emplace(std::move(r)); };
  auto st = run_windows_each(runtime, req, loaded, windows, keep, workers);
  if (!st.ok()) return std::move(st).take_error();
  std::vector<SimResult> out;
  out.reserve(windows.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace qb
