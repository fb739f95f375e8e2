// Bar-by-bar simulation: state, order intake, fills and exits, bar magnifier, end of bar and the
// run result.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "data/bars.h"
#include "data/load.h"
#include "engine/indicator.h"
#include "engine/metrics.h"
#include "engine/order.h"
#include "engine/plan.h"
#include "engine/sim_config.h"

namespace qb {

constexpr uint32_t kNoBar = 4294967295u;
constexpr size_t kBlockBars = 1024;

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

struct Trade {
  double quantity;
  double entry_price;
  double exit_price;
  double pnl;
  double commission;
  double mae;
  double mfe;
  uint32_t entry_bar;
  uint32_t exit_bar;
  uint32_t entry_day;
  uint32_t exit_day;
  bool is_long;
};

struct DayRecord {
  double start_equity = 0, low_equity = 0, high_equity = 0, close_equity = 0;
  double max_quantity = 0, max_value = 0;
  uint32_t day = 0;
  bool in_position = false;
  bool traded = false;
};

struct PositionChange {
  uint32_t bar;
  double position;
};

// stop, target and the five partial-target prices; NaN where none.
struct LevelRow {
  std::array<double, 7> levels;
  uint32_t bar;
};

// Read-only views of the bar columns a simulation runs over.
struct SimColumns {
  const int64_t* t = nullptr;
  const double* o = nullptr;
  const double* h = nullptr;
  const double* l = nullptr;
  const double* c = nullptr;
  const double* v = nullptr;
  size_t n = 0;
  const uint32_t* day = nullptr;
  size_t day_n = 0;
};
SimColumns sim_columns(const Bars& bars, std::span<const uint32_t> day);
SimColumns sim_columns(const Bars& bars, std::span<const int32_t> day);

// Lower-timeframe bars behind the chart bars: base bars first[i] .. first[i+1]-1 belong to chart
// bar i.
struct BaseBarsView {
  const double* open = nullptr;
  const double* high = nullptr;
  const double* low = nullptr;
  size_t n = 0;  // length of open/high/low
  const uint32_t* first = nullptr;
  size_t first_n = 0;
};

struct Sim {
  SimConfig config;
  double slippage = 0;
  int64_t step_units = 1;

  // bars
  SimColumns bars;
  size_t end = 0;
  size_t current = 0;

  // indicators: slot k of bar c at block[k * 1024 + c % 1024] (blockwise) or block[k]
  IndicatorPlan plan;
  size_t outputs = 0;
  std::vector<double> block;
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
  uint32_t rejected_direction = 0;
  uint32_t rejected_pyramiding = 0;
  uint32_t rejected_size = 0;
  uint32_t rejected_invalid = 0;
  uint32_t rejected_full = 0;
  uint32_t rejected_no_stop = 0;
  uint32_t rejected_margin = 0;
  uint32_t magnified_bars = 0;

  // set by the end of the last bar: close equity after mark-to-market
  double last_close_equity = 0;

  // Per-bar shortcuts; they only skip work whose outcome is already known.
  // True while position and levels match the last recorded rows bit for bit.
  bool levels_clean = false;
  // True after a flat bar whose end-of-bar update ran with equity `flat_equity` on day
  // `flat_day`: the same update again changes nothing but the bar count.
  bool flat_repeat = false;
  uint32_t flat_day = 0;
  double flat_equity = 0;
};

// What the run of a compiled strategy adds to the result: plots, log lines, drawings.
struct PlotSeries {
  std::string name;
  bool own_pane = false;
  std::vector<double> values;  // one per bar; NaN = gap
};

struct LogLine {
  uint32_t bar = 0;
  std::string text;
};

struct Drawing {
  std::string text;
  uint64_t from = 0, to = 0;
  double a = std::numeric_limits<double>::quiet_NaN();
  double b = std::numeric_limits<double>::quiet_NaN();
  uint32_t bar = 0;
  uint8_t kind = 0;  // 0 rectangle, 1 line, 2 label above, 3 label below
  int8_t side = 0;
};

struct SimResult {
  std::vector<Trade> trades;
  std::vector<double> equity;
  std::vector<PositionChange> position_changes;
  std::vector<LevelRow> level_changes;
  std::vector<DayRecord> day_records;
  std::vector<PlotSeries> plots;
  std::vector<LogLine> logs;
  uint32_t logs_dropped = 0;
  std::vector<Drawing> draws;
  uint32_t draws_dropped = 0;
  std::array<double, kMetricCount> metrics{};
  std::array<double, 12> segments{};
  uint64_t bars = 0;
  uint64_t hash = 0;
  std::optional<uint64_t> aborted_at;
  uint32_t intents_counted = 0;
  uint32_t rejected_direction = 0;
  uint32_t rejected_pyramiding = 0;
  uint32_t rejected_size = 0;
  uint32_t rejected_invalid = 0;
  uint32_t rejected_full = 0;
  uint32_t rejected_no_stop = 0;
  uint32_t rejected_margin = 0;
  uint32_t magnified_bars = 0;
};

// Set-up: validates the configuration, the columns and the indicator requests. The caller keeps
// the columns alive and unchanged while the simulation exists.
Result<Sim> new_sim(const SimColumns& cols, std::span<const IndicatorReq> reqs, const SimConfig& cfg,
                    bool record);
Result<Sim> new_sim(const Bars& bars, std::span<const int32_t> day,
                    std::span<const IndicatorReq> reqs, const SimConfig& cfg, bool record);
// Without indicator requests.
Result<Sim> new_sim(const Bars& bars, std::span<const uint32_t> day, const SimConfig& cfg,
                    bool record);

// Attaches base bars for the bar magnifier after checking that they fit the chart bars. The
// caller keeps them alive during the run.
Status attach_base_bars(Sim& sim, const BaseBarsView& base);
Status attach_base_bars(Sim& sim, const BaseBars& base);

// Live mode: the columns now hold more bars; indicators are computed bar by bar from here on.
Status rebind_sim_columns(Sim& sim, const SimColumns& cols);

void apply_intents(Sim& sim, const Order* intents, size_t n);

void order_phase(Sim& sim, size_t c);
bool fill_entry(Sim& sim, size_t c, const PendingOrder& order, double x);
void close_position(Sim& sim, size_t c, double x);
void close_quantity(Sim& sim, size_t c, double x, int64_t a);
void check_exits(Sim& sim, size_t c, bool gaps, bool stop_only);
void hit_partial_targets(Sim& sim, size_t c, double o, double h, double l, bool gaps);
void magnify_bar(Sim& sim, size_t c);
void set_partial_targets(Sim& sim, const PartSpec* parts, size_t n);
void snapshot_levels(Sim& sim, size_t c);
void record_levels(Sim& sim, size_t c);

// One bar: day rollover, orders or exits, end of the bar. `frame` receives 12 + outputs values
// (may be null). False when no bar is left or the run was aborted.
bool sim_step(Sim& sim, double* frame);
void end_of_bar(Sim& sim, size_t c, double* frame);
void check_abort(Sim& sim, size_t c);
void track_segments(Sim& sim, size_t c, double e);

// Consumes the simulation: 67 metrics, run hash, records.
SimResult finish_sim(Sim&& sim);

}  // namespace qb
