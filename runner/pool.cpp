#include "runner/pool.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/sim_config.h"
#include "common/stack_thread.h"
#include "runner/build_run.h"
#include "runner/run.h"

namespace qb {

namespace fs = std::filesystem;

std::vector<uint64_t> physical_core_masks() {
  // (package, core) -> mask, in the order the processors are numbered.
  std::vector<std::pair<std::pair<long, long>, uint64_t>> cores;
  std::error_code ec;
  fs::directory_iterator it(fs::path("/sys/devices/system/cpu"), ec);
  if (ec) return {};
  std::map<long, fs::path> cpus;
  for (const auto& e : it) {
    std::string n = e.path().filename().string();
    if (n.size() < 4 || n.compare(0, 3, "cpu") != 0) continue;
    if (n.find_first_not_of("0123456789", 3) != std::string::npos) continue;
    cpus[std::stol(n.substr(3))] = e.path();
  }
  auto read_long = [](const fs::path& p) -> std::optional<long> {
    std::ifstream f(p);
    long v;
    if (f >> v) return v;
    return std::nullopt;
  };
  for (const auto& [id, path] : cpus) {
    if (id >= 64) continue;  // masks are 64 bits wide
    auto core = read_long(path / "topology" / "core_id");
    auto pkg = read_long(path / "topology" / "physical_package_id");
    if (!core || !pkg) continue;
    std::pair<long, long> key{*pkg, *core};
    bool found = false;
    for (auto& [k, m] : cores)
      if (k == key) {
        m |= uint64_t{1} << id;
        found = true;
      }
    if (!found) cores.push_back({key, uint64_t{1} << id});
  }
  std::vector<uint64_t> masks;
  for (auto& [k, m] : cores)
    if (m) masks.push_back(m);
  return masks;
}

void pin_current_thread(uint64_t mask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = 0; i < 64; ++i)
    if (mask & (uint64_t{1} << i)) CPU_SET(i, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);  // best effort: unpinned still works
}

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

  size_t p = workers;
  if (p == 0) p = std::thread::hardware_concurrency();
  if (p == 0) p = 4;
  const size_t w_count = std::min(p, std::max<size_t>(windows.size(), 1));
  std::vector<uint64_t> masks = physical_core_masks();
  const BarView all = bar_view(loaded.bars, std::span<const DayId>(loaded.day));

  std::atomic<uint64_t> next{0};
  // Per worker: (window index, message) for every window it ran; no message means success.
  using Item = std::pair<size_t, std::optional<std::string>>;
  std::vector<std::vector<Item>> lists(w_count);
  std::vector<std::exception_ptr> failures(w_count);

  auto work = [&](size_t i) {
    try {
      if (!masks.empty()) pin_current_thread(masks[i % masks.size()]);
      for (;;) {
        uint64_t k = next.fetch_add(1);
        if (k >= windows.size()) break;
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
        if (!r) {
          lists[i].emplace_back(k, std::move(r).take_error().msg);
          continue;
        }
        keep(k, *r);
        lists[i].emplace_back(k, std::nullopt);
      }
    } catch (...) {
      failures[i] = std::current_exception();
    }
  };

  {
    std::vector<std::thread> threads;
    threads.reserve(w_count);
    try {
      for (size_t i = 0; i < w_count; ++i) threads.push_back(start_thread<std::thread>("Worker der Zeitfenster-Läufe", work, i));
    } catch (...) {
      next.store(windows.size());  // the started workers take no further window
      for (auto& t : threads) t.join();
      throw;
    }
    for (auto& t : threads) t.join();
  }
  for (auto& f : failures) {
    if (!f) continue;
    try {
      std::rethrow_exception(f);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("Worker: ") + e.what());
    } catch (...) {
      throw std::runtime_error("Worker");
    }
  }
  std::vector<std::optional<std::optional<std::string>>> slots(windows.size());
  for (auto& list : lists)
    for (auto& [k, m] : list) slots[k].emplace(std::move(m));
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
