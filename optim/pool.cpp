// Evaluation cases and the pool of scoped worker threads that runs one batch of backtests.
#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "common/stack_thread.h"

#include "common/quantile.h"
#include "engine/indicator.h"
#include "optim/driver.h"

namespace qb {

Status check_opt_input(const OptInput& in, double v) {
  const bool whole = in.kind == 1 || std::trunc(v) == v;
  if (std::isfinite(v) && !(v < in.min) && !(v > in.max) && whole) return ok_status();
  const char* word = in.kind == 0 ? "ganze Zahl" : in.kind == 2 ? "0 oder 1" : "Zahl";
  return err("Input `" + in.name + "` = " + fmt_num(v) + ": erwartet " + word + " in [" + fmt_num(in.min) + ", " +
             fmt_num(in.max) + "]");
}

OptCase case_bars(const OptMarket& m, size_t from, size_t to) {
  OptCase c;
  c.base_ = m.base;
  if (m.base) c.base_index_ = std::span<const uint32_t>(m.base->first).subspan(from, to - from + 1);
  if (from == 0 && to == m.bars->size()) {
    c.shared_ = m.bars;
    c.day_ = m.day_ids;
    return c;
  }
  c.own_ = std::make_unique<Bars>(slice_bars(*m.bars, from, to));
  c.own_day_.assign(m.day_ids.begin() + ptrdiff_t(from), m.day_ids.begin() + ptrdiff_t(to));
  c.day_ = c.own_day_;
  return c;
}

std::vector<OptCase> halving_cases(bool halving, const std::vector<OptCase>& cases) {
  std::vector<OptCase> out;
  if (!halving) return out;
  for (const OptCase& src : cases) {
    const size_t n = src.size();
    size_t h = saturating_index(std::trunc(double(n) * HALVING_SHARE));
    h = std::min(std::max<size_t>(h, 1), n);
    OptCase c;
    c.own_ = std::make_unique<Bars>(slice_bars(src.bars(), 0, h));
    c.own_day_.assign(src.day_ids().begin(), src.day_ids().begin() + ptrdiff_t(h));
    c.day_ = c.own_day_;
    c.base_ = src.base_;
    if (src.base_) c.base_index_ = src.base_index_.subspan(0, h + 1);
    out.push_back(std::move(c));
  }
  return out;
}

CaseRun case_run_from(SimResult&& r, bool detail) {
  CaseRun c;
  c.metrics = r.metrics;
  c.segments = r.segments;
  c.bars = r.bars;
  c.hash = r.hash;
  c.aborted = r.aborted_at.has_value();
  if (detail) c.equity = std::move(r.equity);
  return c;
}

std::optional<std::vector<CaseResults>> run_parallel_jobs(OptContext& ctx, const std::vector<OptCase>& cases,
                                                          const std::vector<std::span<const double>>& candidates,
                                                          const SimConfig& cfg, bool detail) {
  const size_t n_cases = cases.size();
  const size_t jobs = candidates.size() * n_cases;
  const size_t workers = ctx.workers == 0 ? 1 : std::min(ctx.workers, std::max<size_t>(jobs, 1));
  const OptSpec& spec = *ctx.spec;
  std::atomic<uint64_t> next{0};
  std::atomic<bool> halt{false};  // a worker could not start: the started ones stop early
  using Item = std::pair<size_t, Result<CaseRun>>;
  std::vector<std::vector<Item>> lists(workers);

  auto run_job = [&](size_t j) -> Result<CaseRun> {
    const std::span<const double> cand = candidates[j / n_cases];
    const OptCase& c = cases[j % n_cases];
    std::vector<NamedValue> inputs;
    inputs.reserve(spec.params.size() + spec.fixed_inputs.size());
    for (size_t i = 0; i < spec.params.size() && i < cand.size(); ++i) inputs.emplace_back(spec.params[i].name, cand[i]);
    inputs.insert(inputs.end(), spec.fixed_inputs.begin(), spec.fixed_inputs.end());
    auto r = ctx.strategy->run(c, cfg, inputs, detail);
    if (!r) return std::move(r).take_error();
    return case_run_from(std::move(*r), detail);
  };

  auto loop = [&](size_t w) {
    for (;;) {
      const uint64_t j = next.fetch_add(1);
      if (j >= jobs || ctx.cancel->load(std::memory_order_relaxed) || halt.load(std::memory_order_relaxed)) break;
      Result<CaseRun> r = run_job(size_t(j));
      if (r) ctx.bars_run.fetch_add(r->bars);
      lists[w].emplace_back(size_t(j), std::move(r));
      const uint64_t done = ctx.done.fetch_add(1) + 1;
      if (ctx.progress) {
        try {
          ctx.progress(OptProgress{done, ctx.total, ctx.best});
        } catch (...) {
          // a failing progress report must not end the batch
        }
      }
    }
  };

  // A defect inside a job (not an error result of the run) ends its worker; the others finish
  // the batch, and then the call fails as a whole.
  std::mutex fault_mu;
  std::optional<std::string> fault;
  auto work = [&](size_t w) noexcept {
    try {
      if (ctx.strategy->pin) ctx.strategy->pin(w);
      loop(w);
    } catch (...) {
      std::string what = "unbekannter Fehler";
      try {
        throw;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      std::lock_guard g(fault_mu);
      if (!fault) fault = std::move(what);
    }
  };
  {
    std::vector<StackThread> threads;
    threads.reserve(workers);
    try {
      for (size_t w = 0; w < workers; ++w)
        threads.push_back(start_thread<StackThread>("Worker der Optimierung", env_thread_stack(), [&work, w] { work(w); }));
    } catch (...) {
      halt = true;
      for (auto& t : threads) t.join();
      throw;
    }
    for (auto& t : threads) t.join();
  }
  if (fault) throw std::runtime_error("Worker: " + *fault);

  std::vector<std::optional<Result<CaseRun>>> slots(jobs);
  for (auto& list : lists)
    for (auto& [j, r] : list) slots[j].emplace(std::move(r));
  for (auto& s : slots)
    if (!s) return std::nullopt;
  std::vector<CaseResults> out(candidates.size());
  for (size_t c = 0; c < candidates.size(); ++c) {
    out[c].reserve(n_cases);
    for (size_t k = 0; k < n_cases; ++k) out[c].push_back(std::move(*slots[c * n_cases + k]));
  }
  return out;
}

}  // namespace qb
