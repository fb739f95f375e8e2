// Running statistics of a simulation, the 67 metric names and the run hash.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

struct Trade;

constexpr size_t METRIC_COUNT = 67;
constexpr size_t MAX_BEST_TRADES = 32;

struct MetricInfo {
  const char* name;
  const char* group;
};
extern const std::array<MetricInfo, METRIC_COUNT> METRIC_NAMES;

// Name of metric i (0..66).
const char* metric_name(uint8_t i);
// Index by exact name with ASCII letters folded; 255 when none matches.
uint8_t metric_index(std::string_view name);
// Body of the `criteria` command: the 67 names as a compact JSON array in index order.
std::string criteria_json();

struct SimMetrics {
  // settings
  double capital = 0;
  double profit_day_pct = 0.5;
  uint64_t best_trades_left_out = 5;
  double mc_percentile = 95.0;
  uint32_t mc_runs = 1000;
  uint32_t trailing_from_day = 0;

  // trades
  std::vector<float> trade_pnls;
  uint32_t closed_trades = 0, winning_trades = 0, losing_trades = 0;
  double gross_profit = 0, gross_loss = 0, long_pnl = 0, short_pnl = 0, trade_pct_sum = 0,
         commission_sum = 0;
  double largest_win = std::numeric_limits<double>::quiet_NaN();
  double largest_loss = std::numeric_limits<double>::quiet_NaN();
  uint64_t pnl_count = 0;
  double pnl_mean = 0, pnl_m2 = 0;
  double max_trade_loss = 0;
  uint64_t bars_held_sum = 0;
  uint32_t bars_held_max = 0, bars_held_min = 4294967295u;
  int32_t streak = 0;
  uint32_t win_streak_max = 0, loss_streak_max = 0, held_overnight = 0, held_weekend = 0;
  std::array<double, MAX_BEST_TRADES> best_trades{};
  uint64_t best_trades_count = 0;

  // fills
  uint32_t entry_fills = 0;
  double entry_qty_sum = 0, entry_qty_max = 0, max_position = 0;
  uint32_t day_entry_fills = 0;
  bool day_filled = false;

  // bars
  uint64_t bars = 0, bars_in_position = 0;
  double peak_equity = 0, trough_equity = 0, max_drawdown = 0, max_drawdown_pct = 0, max_runup = 0,
         last_equity = 0, day_start_equity = 0, day_low_equity = 0, day_close_high = 0,
         eod_trailing_drawdown = 0;
  double dd_checked_peak = std::numeric_limits<double>::quiet_NaN();  // shortcut state of the
  double dd_checked = 0;                                              // drawdown percentage

  // days
  bool day_open = false;
  uint32_t day_id = 0, days = 0;
  double day_pnl_sum = 0;
  double best_day = -std::numeric_limits<double>::infinity();
  uint32_t winning_days = 0, losing_days = 0, profitable_days = 0, trading_days = 0;
  double max_day_loss = 0, max_day_close_loss = 0;
  uint32_t max_day_entry_fills = 0, no_high_run = 0, no_high_run_max = 0;
  double ulcer_sum = 0, r2_sum_x = 0, r2_sum_y = 0, r2_sum_xx = 0, r2_sum_xy = 0, r2_sum_yy = 0;
  double trailing_base = 0;

  // months
  uint32_t month_key = 0;
  // the days [civil_lo, civil_hi) lie in the month civil_key (the date is worked out once a month)
  int64_t civil_lo = 0, civil_hi = 0;
  uint32_t civil_key = 0;
  double month_start_equity = 0;
  uint32_t months = 0, profitable_months = 0;
  double worst_month = std::numeric_limits<double>::infinity();
  uint64_t month_ret_count = 0;
  double month_ret_mean = 0, month_ret_m2 = 0, month_downside_sq = 0;
};

// Start values for a run over `capital`; `best_trades_left_out` is capped at 32.
SimMetrics new_sim_metrics(double capital, double profit_day_pct, uint64_t best_trades_left_out,
                           double mc_percentile, uint32_t mc_runs, uint32_t trailing_from_day);

void metrics_on_trade(SimMetrics& m, const Trade& t, double point_value);
uint32_t metrics_on_new_day(SimMetrics& m, uint32_t day);
void metrics_close_day(SimMetrics& m);
void metrics_close_month(SimMetrics& m, uint32_t key);

// Called once per bar; inline because it sits on the per-bar path.
inline void metrics_on_bar(SimMetrics& m, double low, double high, double close, bool in_position) {
  m.bars += 1;
  if (in_position) m.bars_in_position += 1;
  const double dd = m.peak_equity - low;
  if (dd > m.max_drawdown) m.max_drawdown = dd;
  // For a fixed positive peak the percentage grows with dd, so a dd no larger than one already
  // compared against this peak cannot raise the maximum: skip the division.
  if (!(m.peak_equity > 0 && m.peak_equity == m.dd_checked_peak && dd <= m.dd_checked)) {
    const double ddp = dd / m.peak_equity * 100;
    if (ddp > m.max_drawdown_pct) m.max_drawdown_pct = ddp;
    m.dd_checked_peak = m.peak_equity;
    m.dd_checked = dd;
  }
  const double ru = high - m.trough_equity;
  if (ru > m.max_runup) m.max_runup = ru;
  if (close > m.peak_equity) m.peak_equity = close;
  if (close < m.trough_equity) m.trough_equity = close;
  if (low < m.day_low_equity) m.day_low_equity = low;
  const double eod = m.day_close_high - low;
  if (eod > m.eod_trailing_drawdown) m.eod_trailing_drawdown = eod;
  m.last_equity = close;
}

// Percentile of the drawdowns of `runs` shuffles of the trade list, in % of capital; shuffles
// `pnls` in place. NaN when there are no runs or no trades.
double monte_carlo_drawdown_pct(std::vector<float>& pnls, uint32_t runs, double percentile,
                                double capital);
// The same with the given instruction set's loops (all give the same bits).
enum class McIsa : uint8_t;
double monte_carlo_drawdown_pct(std::vector<float>& pnls, uint32_t runs, double percentile, double capital,
                                McIsa isa);

constexpr uint64_t FNV_OFFSET = 0xcbf29ce484222325ull;
constexpr uint64_t FNV_PRIME = 0x100000001b3ull;
inline uint64_t fnv1a_bytes(uint64_t h, const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * FNV_PRIME;
  return h;
}
// FNV-1a over the metric values' bit patterns (little-endian) and the bar count.
uint64_t run_hash(const double* metrics, uint64_t bars);
// 16 lowercase hex digits.
std::string hash_hex(uint64_t h);

// NaN that a rule produces; its bit pattern is fixed for the run hash.
double rule_nan();

}  // namespace qb
