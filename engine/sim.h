// Bar-by-bar simulation as its callers use it: set up over bar columns, intents in, one bar per
// step, the result at the end. The state and the steps inside a bar are engine-internal
// (engine/sim_state.h).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "data/bars.h"
#include "data/calendar.h"
#include "data/load.h"
#include "engine/indicator.h"
#include "engine/mc_later.h"
#include "engine/metrics.h"
#include "engine/order.h"
#include "engine/sim_config.h"

namespace qb {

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

// Intents the simulation refused, by reason.
struct RejectCounts {
  uint32_t direction = 0;
  uint32_t pyramiding = 0;
  uint32_t size = 0;
  uint32_t invalid = 0;
  uint32_t full = 0;
  uint32_t no_stop = 0;
  uint32_t margin = 0;
};

// The bar columns of a series with its trading-day ids (one per bar).
BarView bar_view(const Bars& bars, std::span<const DayId> day);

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
  std::array<double, METRIC_COUNT> metrics{};
  std::array<double, 12> segments{};
  uint64_t bars = 0;
  uint64_t hash = 0;
  std::optional<uint64_t> aborted_at;
  uint32_t intents_counted = 0;
  RejectCounts rejected;
  uint32_t magnified_bars = 0;
  // Pending when the run's configuration left the Monte Carlo drawdown for later: metric 25 and
  // the hash are set by settle_monte_carlo.
  LaterDrawdown monte_carlo;
};

// Waits for a pending Monte Carlo drawdown and sets metric 25 and the hash; nothing when none is
// pending.
void settle_monte_carlo(SimResult& r);

struct SimState;

// A simulation in progress. Movable; its state lives behind the handle.
class Sim {
 public:
  explicit Sim(std::unique_ptr<SimState> state);
  Sim(Sim&&) noexcept;
  Sim& operator=(Sim&&) noexcept;
  ~Sim();

  size_t current() const;  // bars stepped so far
  size_t end() const;      // bars the columns hold
  size_t outputs() const;  // indicator values per bar
  const BarView& bars() const;
  bool blockwise() const;  // indicators computed 1024 bars ahead (false after a live rebind)
  std::optional<uint64_t> aborted_at() const;

  SimState& state() { return *state_; }
  const SimState& state() const { return *state_; }

 private:
  std::unique_ptr<SimState> state_;
};

// Set-up: validates the configuration, the columns and the indicator requests. The caller keeps
// the columns alive and unchanged while the simulation exists.
Result<Sim> new_sim(const BarView& bars, std::span<const IndicatorReq> reqs, const SimConfig& cfg,
                    bool record);
Result<Sim> new_sim(const Bars& bars, std::span<const DayId> day,
                    std::span<const IndicatorReq> reqs, const SimConfig& cfg, bool record);
// Without indicator requests.
Result<Sim> new_sim(const Bars& bars, std::span<const DayId> day, const SimConfig& cfg, bool record);

// Attaches base bars for the bar magnifier after checking that they fit the chart bars. The
// caller keeps them alive during the run.
Status attach_base_bars(Sim& sim, const BaseBarsView& base);
Status attach_base_bars(Sim& sim, const BaseBars& base);

// Live mode: the columns now hold more bars; indicators are computed bar by bar from here on.
Status rebind_sim_bars(Sim& sim, const BarView& bars);

// The strategy's intents for the next bar.
void apply_intents(Sim& sim, const Order* intents, size_t n);

// One bar: day rollover, orders or exits, end of the bar. `frame` receives 12 + outputs values
// (may be null). False when no bar is left or the run was aborted.
bool sim_step(Sim& sim, double* frame);

// One turn of a strategy's bar loop: its intents for the next bar, then that bar c with its
// frame written to ring + frame_len * (c & ring_mask). False when no bar was left or the run
// was aborted; the intents are taken either way.
bool sim_next(Sim& sim, const Order* intents, size_t n, double* ring, size_t frame_len, size_t ring_mask);

// Consumes the simulation: 67 metrics, run hash, records.
SimResult finish_sim(Sim&& sim);

}  // namespace qb
