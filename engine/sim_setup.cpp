// Set-up: validation, the state of a new run, base bars, live rebinding and the public handle.
#include "engine/sim_helpers.h"
#include "engine/sim_state.h"

#include <malloc.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace qb {

using namespace sim_detail;

// Builds the state of a run and wraps it in the movable Sim handle. The new_sim and new_sim_state
// overloads lead to make_state, which checks the input, plans the indicators, reserves the buffers
// and sets the starting values. Base bars can then be attached, and the columns can be exchanged
// for longer ones once the precomputed part is used up. Bars are held as views, so the caller's
// arrays must outlive the run or be replaced through rebind_sim_bars.
BarView bar_view(const Bars& bars, std::span<const DayId> day) {
  return BarView{bars.t.data(), bars.o.data(), bars.h.data(), bars.l.data(),
                 bars.c.data(), bars.v.data(), day.data(), bars.size()};
}

namespace {

// A recorded run reserves and fills tens of MB (equity, trades, day and level records) that the
// next run needs again. With glibc's defaults blocks that size are mapped on their own or trimmed
// off the heap when freed, and every run faulted them in anew (a quarter of the time of a short
// strategy over a million bars); up to 64 MiB freed at the top of a heap stay with the process.
void keep_run_memory() {
#ifdef M_TRIM_THRESHOLD
  // The static initialiser runs once per process, however many runs are recorded, and is
  // thread-safe. The thresholds are process-wide and affect other allocations too.
  [[maybe_unused]] static const bool once = [] {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    return true;
  }();
#endif
}

// day_n: the length of the day-id column behind cols.day.
Result<SimState> make_state(const BarView& cols, size_t day_n, std::span<const IndicatorReq> reqs,
                            const SimConfig& cfg, bool record) {
  if (auto st = validate_sim_config(cfg); !st.ok()) return std::move(st).take_error();
  // The day column is indexed by bar number, so a shorter one would be read past its end.
  if (day_n != cols.n) return err("Tag-IDs passen nicht zu den Bars");
  // Needed by the reads of cols.day[cols.n - 1] below and of bar 0 in finish_sim.
  if (cols.n == 0) return err("keine Bars");
  auto plan = plan_indicators(reqs);
  if (!plan.ok()) return std::move(plan).take_error();

  SimState s;
  s.plan = std::move(plan).value();
  s.outputs = s.plan.n_slots;
  // Each output owns a run of EVAL_BLOCK values, so output k of bar c lies at c % EVAL_BLOCK + k *
  // EVAL_BLOCK. block_values points into this buffer and has to be set again if the buffer is ever
  // reallocated.
  s.block.assign(s.outputs * EVAL_BLOCK, 0.0);
  s.block_values = s.block.data();
  s.config = cfg;
  s.slippage = cfg.slippage_ticks * cfg.tick;
  // The step in 1e-8 units: 0.01 becomes 1000000. Casting NaN or a double outside the int64 range
  // is undefined behaviour, so these cases are caught first and saturated. The upper bound is
  // 2^63, one above the largest int64.
  const double steps = std::round(cfg.qty_step * UNITS);
  int64_t step;
  if (std::isnan(steps)) {
    step = 0;
  } else if (steps >= 9223372036854775808.0) {
    step = std::numeric_limits<int64_t>::max();
  } else if (steps <= -9223372036854775808.0) {
    step = std::numeric_limits<int64_t>::min();
  } else {
    step = static_cast<int64_t>(steps);
  }
  // round_to_step computes q % step, so a step of 0 would divide by zero.
  s.step_units = std::max<int64_t>(step, 1);

  s.bars = cols;
  s.end = cols.n;
  s.current = 0;
  s.blockwise = true;

  // Capped so that a very large pyramiding setting doesn't reserve memory up front; the list can
  // still grow.
  s.entries.reserve(std::min<uint32_t>(cfg.pyramiding, 1024));
  s.market_queue.reserve(16);
  s.pending.reserve(MAX_PENDING);
  s.record = record;
  if (record) {
    keep_run_memory();
    // Room up front so the bar step rarely grows a list; untouched room costs no memory.
    s.equity.reserve(cols.n);
    // These sizes are estimates and the lists may outgrow them: 1600 bars reserve 116 trades. The
    // equity list is different: window_bar tells the compiler that it is never full, so it needs
    // room for one value per bar.
    s.trades.reserve(cols.n / 16 + 16);
    s.position_changes.reserve(cols.n / 8 + 16);
    s.level_changes.reserve(cols.n / 8 + 16);
    s.day_records.reserve(cols.n / 24 + 16);
    // Has to follow the reserves, because the advice applies to the address range they allocated.
    advise_huge(s.equity.data(), s.equity.capacity() * sizeof(double));
    advise_huge(s.trades.data(), s.trades.capacity() * sizeof(Trade));
    advise_huge(s.position_changes.data(), s.position_changes.capacity() * sizeof(PositionChange));
    advise_huge(s.level_changes.data(), s.level_changes.capacity() * sizeof(LevelRow));
  }

  const uint32_t last_day = cols.day[cols.n - 1];
  s.metrics = new_sim_metrics(cfg.capital, cfg.profit_day_pct, cfg.best_trades_left_out,
                              cfg.mc_percentile, cfg.mc_runs, last_day - cfg.trailing_days);

  s.level_snapshot.levels.fill(F64_NAN);
  s.level_snapshot.bar = NO_BAR;
  new_open_day(s, cfg.capital);

  // Segments that the run doesn't reach stay NaN.
  s.segments.fill(F64_NAN);
  s.next_segment = 0;
  // Integer division: 1200 bars put the first boundary at 100, fewer than 12 bars at 0.
  s.next_boundary = static_cast<int64_t>(cols.n / 12);
  s.segment_start_equity = cfg.capital;

  // A limit that isn't finite is off, and for the losing streak the largest uint32 means off.
  s.abort_enabled = std::isfinite(cfg.max_dd_pct) || std::isfinite(cfg.max_daily_loss_pct) ||
                    std::isfinite(cfg.max_trade_loss_pct) || cfg.max_losing_streak != 4294967295u;
  return s;
}

}  // namespace

Result<SimState> new_sim_state(const BarView& bars, std::span<const IndicatorReq> reqs, const SimConfig& cfg,
                               bool record) {
  // A view carries no separate length for its day column, so the length check can't fail here. The
  // caller must supply bars.n day ids.
  return make_state(bars, bars.n, reqs, cfg, record);
}

Result<SimState> new_sim_state(const Bars& bars, std::span<const DayId> day,
                               std::span<const IndicatorReq> reqs, const SimConfig& cfg, bool record) {
  return make_state(bar_view(bars, day), day.size(), reqs, cfg, record);
}

Result<SimState> new_sim_state(const Bars& bars, std::span<const DayId> day, const SimConfig& cfg,
                               bool record) {
  return make_state(bar_view(bars, day), day.size(), {}, cfg, record);
}

Status attach_base_bars(SimState& s, const BaseBarsView& b) {
  // first needs one entry more than there are chart bars, must never fall and must end within the
  // base bars. For 3 chart bars and 5 base bars {0, 2, 2, 5} passes and {0, 3, 2, 5} doesn't. The
  // loop and the last read run only if the pointer and length test held.
  bool fits = b.first_n == s.bars.n + 1 && b.first != nullptr;
  for (size_t i = 1; fits && i < b.first_n; ++i) fits = b.first[i] >= b.first[i - 1];
  if (fits) fits = b.first[b.first_n - 1] <= b.n;
  if (!fits) return err("Basis-Bars passen nicht zu den Chart-Bars");
  s.magnifier = b;
  return ok_status();
}

Status attach_base_bars(SimState& s, const BaseBars& b) {
  // The view has a single length for all three price columns, so unequal sizes must be caught
  // before it is built.
  if (b.high.size() != b.open.size() || b.low.size() != b.open.size())
    return err("Basis-Bars passen nicht zu den Chart-Bars");
  return attach_base_bars(s, BaseBarsView{b.open.data(), b.high.data(), b.low.data(), b.open.size(),
                                          b.first.data(), b.first.size()});
}

Status rebind_sim_bars(SimState& s, const BarView& cols) {
  // s.current is kept, so the new columns must hold the bars already processed at the same
  // indices.
  if (cols.n < s.end)
    return err("Bar-Spalten passen nicht zur laufenden Simulation");
  // Blocks computed ahead belong to the old columns, so the exchange has to wait until the run has
  // used them all.
  if (s.blockwise && s.outputs > 0 && s.current < s.end)
    return err("Blockweise vorausgerechnete Indikatoren sind noch offen");
  // The plan must be taken back before reset() destroys its holder, and block_values must return
  // to the state's own buffer.
  if (s.ahead) {
    s.plan = s.ahead->release_plan();
    s.ahead.reset();
    s.block_values = s.block.data();
  }
  s.bars = cols;
  s.end = cols.n;
  // From here write_frame reads one value per output from the start of block instead of a column
  // per output.
  s.blockwise = false;
  // The repeat and day ranges were worked out on the old columns. Zero makes the next step
  // determine them again.
  s.repeat_until = 0;
  s.day_from = s.day_end = 0;
  return ok_status();
}

// ---- the handle ----

Sim::Sim(std::unique_ptr<SimState> state) : state_(std::move(state)) {}
// Defaulted here, where SimState is a complete type, as the unique_ptr needs for deleting it.
Sim::Sim(Sim&&) noexcept = default;
Sim& Sim::operator=(Sim&&) noexcept = default;
Sim::~Sim() = default;

// These accessors don't check state_. A handle that was moved from, for instance into finish_sim,
// holds null and must not be asked.
size_t Sim::current() const { return state_->current; }
size_t Sim::end() const { return state_->end; }
size_t Sim::outputs() const { return state_->outputs; }
const BarView& Sim::bars() const { return state_->bars; }
bool Sim::blockwise() const { return state_->blockwise; }
std::optional<uint64_t> Sim::aborted_at() const { return state_->aborted_at; }

namespace {
// Passes an error through unchanged, otherwise moves the state to the heap, where its address
// stays the same when the handle moves.
Result<Sim> handle(Result<SimState> r) {
  if (!r) return std::move(r).take_error();
  return Sim(std::make_unique<SimState>(std::move(r).value()));
}
}  // namespace

Result<Sim> new_sim(const BarView& bars, std::span<const IndicatorReq> reqs, const SimConfig& cfg, bool record) {
  return handle(new_sim_state(bars, reqs, cfg, record));
}
Result<Sim> new_sim(const Bars& bars, std::span<const DayId> day, std::span<const IndicatorReq> reqs,
                    const SimConfig& cfg, bool record) {
  return handle(new_sim_state(bars, day, reqs, cfg, record));
}
Result<Sim> new_sim(const Bars& bars, std::span<const DayId> day, const SimConfig& cfg, bool record) {
  return handle(new_sim_state(bars, day, cfg, record));
}
Status attach_base_bars(Sim& sim, const BaseBarsView& base) { return attach_base_bars(sim.state(), base); }
Status attach_base_bars(Sim& sim, const BaseBars& base) { return attach_base_bars(sim.state(), base); }
Status rebind_sim_bars(Sim& sim, const BarView& bars) { return rebind_sim_bars(sim.state(), bars); }

}  // namespace qb
