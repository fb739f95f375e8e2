// The simulation's state and the steps inside one bar, for the engine's own files and its
// white-box tests. Callers use engine/sim.h.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "engine/block_ahead.h"
#include "engine/plan.h"
#include "engine/sim.h"

namespace qb {

constexpr uint32_t NO_BAR = 4294967295u;

struct PartSpec {
  double price;
  double percent;
};

struct Attachments {
  bool trail_set = false;
  double trail_distance = std::numeric_limits<double>::quiet_NaN();
  double trail_activation = std::numeric_limits<double>::quiet_NaN();
  std::array<PartSpec, MAX_PARTS> parts{};
  uint64_t part_count = 0;
};

struct PendingOrder {
  Attachments attachments;
  double price = std::numeric_limits<double>::quiet_NaN();
  double stop_loss = std::numeric_limits<double>::quiet_NaN();
  double take_profit = std::numeric_limits<double>::quiet_NaN();
  int64_t until = 0;
  double quantity = std::numeric_limits<double>::quiet_NaN();
  uint32_t order_type = O_MARKET;
  uint32_t time_in_force = TIF_GTC;
  uint32_t day = 0;
  bool exit = false;
  int8_t exit_side = 0;
  bool is_long = true;
};

struct OpenEntry {
  int64_t quantity;
  double price;
  double commission;
  double worst;
  double best;
  uint32_t bar;
  uint32_t day;
};

struct PartialTarget {
  double price;
  int64_t quantity;
};

struct SimState {
  SimConfig config;
  double slippage = 0;
  int64_t step_units = 1;

  // bars
  BarView bars;
  size_t end = 0;
  size_t current = 0;

  // indicators: slot k of bar c at block_values[k * EVAL_BLOCK + c % EVAL_BLOCK] (blockwise) or
  // block[k]. block_values is block, or a buffer of `ahead`, which holds the plan while it
  // computes blocks on the helper thread.
  IndicatorPlan plan;
  size_t outputs = 0;
  std::vector<double> block;
  const double* block_values = nullptr;
  std::unique_ptr<BlockAhead> ahead;
  bool blockwise = true;

  // position
  int8_t direction = 0;
  std::vector<OpenEntry> entries;
  int64_t quantity = 0;
  double quantity_units = 0;
  double cost = 0;
  double avg_price = std::numeric_limits<double>::quiet_NaN();
  double first_entry_bar = std::numeric_limits<double>::quiet_NaN();
  double realised = 0;

  // exit levels
  double stop = std::numeric_limits<double>::quiet_NaN();
  double target = std::numeric_limits<double>::quiet_NaN();
  double requested_stop = std::numeric_limits<double>::quiet_NaN();
  double requested_target = std::numeric_limits<double>::quiet_NaN();
  double trail_distance = std::numeric_limits<double>::quiet_NaN();
  double trail_activation = std::numeric_limits<double>::quiet_NaN();
  std::array<PartialTarget, MAX_PARTS> parts{};
  size_t part_count = 0;
  Attachments pending_attachments;
  bool attachments_changed = false;
  bool parts_replaced = false;

  // orders
  std::vector<PendingOrder> market_queue;
  std::vector<PendingOrder> pending;

  // records
  bool record = false;
  std::vector<Trade> trades;
  std::vector<double> equity;
  std::vector<PositionChange> position_changes;
  std::vector<LevelRow> level_changes;
  std::vector<DayRecord> day_records;
  DayRecord open_day;
  LevelRow level_snapshot;

  SimMetrics metrics;

  // segments
  std::array<double, 12> segments{};
  uint32_t next_segment = 0;
  int64_t next_boundary = 0;
  double segment_start_equity = 0;

  std::optional<BaseBarsView> magnifier;

  bool abort_enabled = false;
  std::optional<uint64_t> aborted_at;

  uint32_t intents_counted = 0;
  RejectCounts rejected;
  uint32_t magnified_bars = 0;

  // Per-bar shortcuts; they only skip work whose outcome is already known.
  // True while position and levels match the last recorded rows bit for bit.
  bool levels_clean = false;
  // True after a flat bar whose end-of-bar update ran with equity `flat_equity` on day
  // `flat_day`: the same update again changes nothing but the bar count.
  bool flat_repeat = false;
  uint32_t flat_day = 0;
  double flat_equity = 0;
  // After a bar that left no order, requested level or attachment change behind, flat or
  // holding a position without exit levels, trailing or abort limits (`holding`): the bars below
  // this index take the short step (they lie on `flat_day`, no segment closes, no indicator block
  // starts and the equity has room before it). 0 otherwise; apply_intents and a rebind set it
  // to 0.
  size_t repeat_until = 0;
  // Bars day_from .. day_end - 1 lie on one day, and day_end is the end or on the next day
  // (found once per day; a rebind forgets it).
  size_t day_from = 0, day_end = 0;
  bool holding = false;
  // The first bar of the next day when the bars before it are flat repeats and it only changes
  // the day (see flat_day_bar); valid while it equals repeat_until.
  size_t flat_day_at = std::numeric_limits<size_t>::max();
  // The frame's position, average price, day and first entry bar on the bars below repeat_until.
  std::array<double, 4> repeat_tail{};
};

// The same operations as engine/sim.h, on the state itself.
Result<SimState> new_sim_state(const BarView& bars, std::span<const IndicatorReq> reqs, const SimConfig& cfg,
                               bool record);
Result<SimState> new_sim_state(const Bars& bars, std::span<const DayId> day,
                               std::span<const IndicatorReq> reqs, const SimConfig& cfg, bool record);
Result<SimState> new_sim_state(const Bars& bars, std::span<const DayId> day, const SimConfig& cfg,
                               bool record);
Status attach_base_bars(SimState& sim, const BaseBarsView& base);
Status attach_base_bars(SimState& sim, const BaseBars& base);
Status rebind_sim_bars(SimState& sim, const BarView& bars);
void apply_intents(SimState& sim, const Order* intents, size_t n);
bool sim_step(SimState& sim, double* frame);
SimResult finish_sim(SimState&& sim);

// Steps inside a bar.
void order_phase(SimState& sim, size_t c);
bool fill_entry(SimState& sim, size_t c, const PendingOrder& order, double x);
void close_position(SimState& sim, size_t c, double x);
void close_quantity(SimState& sim, size_t c, double x, int64_t a);
void check_exits(SimState& sim, size_t c, bool gaps, bool stop_only);
void hit_partial_targets(SimState& sim, size_t c, double o, double h, double l, bool gaps);
void magnify_bar(SimState& sim, size_t c);
void set_partial_targets(SimState& sim, const PartSpec* parts, size_t n);
void snapshot_levels(SimState& sim, size_t c);
void record_levels(SimState& sim, size_t c);
void end_of_bar(SimState& sim, size_t c, double* frame);
void check_abort(SimState& sim, size_t c);
void track_segments(SimState& sim, size_t c, double e);

}  // namespace qb
