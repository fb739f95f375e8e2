// Evaluation cases and one batch of backtests on the pinned workers of common/parallel.h.
#include <algorithm>
#include <cmath>

#include "common/parallel.h"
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
  const OptSpec& spec = *ctx.spec;

  auto run_job = [&](size_t j, size_t) -> Result<CaseRun> {
    const std::span<const double> cand = candidates[j / n_cases];
    const OptCase& c = cases[j % n_cases];
    std::vector<NamedValue> inputs;
    inputs.reserve(spec.params.size() + spec.fixed_inputs.size());
    for (size_t i = 0; i < spec.params.size() && i < cand.size(); ++i) inputs.emplace_back(spec.params[i].name, cand[i]);
    inputs.insert(inputs.end(), spec.fixed_inputs.begin(), spec.fixed_inputs.end());
    auto r = ctx.strategy->run(c, cfg, inputs, detail);
    Result<CaseRun> out = r ? Result<CaseRun>(case_run_from(std::move(*r), detail)) : std::move(r).take_error();
    if (out) ctx.bars_run.fetch_add(out->bars);
    const uint64_t done = ctx.done.fetch_add(1) + 1;
    if (ctx.progress) {
      try {
        ctx.progress(OptProgress{done, ctx.total, ctx.best});
      } catch (...) {
        // a failing progress report must not end the batch
      }
    }
    return out;
  };

  ParallelJobs pool;
  pool.what = "Worker der Optimierung";
  pool.workers = ctx.workers == 0 ? 1 : ctx.workers;
  pool.pin = true;
  pool.stop = ctx.cancel;
  pool.fault_prefix = "Worker: ";
  std::vector<std::optional<Result<CaseRun>>> slots = parallel_results<Result<CaseRun>>(jobs, pool, run_job);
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
