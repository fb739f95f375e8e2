/*
 * Folds a simulation's trades, days and months into running sums held in one SimMetrics, then
 * turns the kept trade results into a Monte Carlo drawdown and the metric values into a hash. The
 * state has to come from new_sim_metrics, since the peaks, lows and day and month starts begin at
 * the capital. A new day closes the day before it, and the month too when that changes, both from
 * last_equity, which metrics_on_bar keeps current. For the drawdown, McShuffles reorders the trade
 * list in place again and again, gathers four orders at a time, measures them together and picks a
 * percentile from the sorted results.
 */
#include "engine/metrics.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include "common/minmax.h"
#include "data/bars.h"
#include "engine/mc_kernels.h"
#include "engine/mc_shuffles.h"
#include "engine/sim.h"

#include <emmintrin.h>
#include <xmmintrin.h>

// The included loops land in the namespace mcbase. kernels_for chooses between their table and
// mcavx2's, and both must give the same bits.
#define QB_MCNS mcbase
#include "engine/mc_kernels.inc"
#undef QB_MCNS

namespace qb {

// A row's position is its metric's index, so inserting or moving one renumbers what metric_index
// returns and criteria_json lists. Too few rows would still compile and leave null names at the
// end, which metric_index would then read.
const std::array<MetricInfo, METRIC_COUNT> METRIC_NAMES = {{
    {"Net Profit", "Profit"},
    {"Net Profit %", "Profit"},
    {"Gross Profit", "Profit"},
    {"Gross Loss", "Profit"},
    {"Open Profit", "Profit"},
    {"Profit Factor", "Profit"},
    {"CAGR", "Profit"},
    {"Long Net Profit %", "Profit"},
    {"Short Net Profit %", "Profit"},
    {"Average Day %", "Profit"},
    {"Best Day %", "Profit"},
    {"Max Drawdown", "Risk"},
    {"Max Drawdown %", "Risk"},
    {"Max Run-up", "Risk"},
    {"Max Run-up %", "Risk"},
    {"Sharpe Ratio", "Risk"},
    {"Sortino Ratio", "Risk"},
    {"Recovery Factor", "Risk"},
    {"Max Contracts Held", "Risk"},
    {"Max Daily Loss %", "Risk"},
    {"Max Daily Loss at Day Close %", "Risk"},
    {"Max Drawdown End-of-Day Trailing %", "Risk"},
    {"Max Loss on One Trade %", "Risk"},
    {"Calmar Ratio", "Risk"},
    {"Ulcer Index", "Risk"},
    {"Monte Carlo Drawdown %", "Risk"},
    {"Closed Trades", "Trades"},
    {"Open Trades", "Trades"},
    {"Winning Trades", "Trades"},
    {"Losing Trades", "Trades"},
    {"Breakeven Trades", "Trades"},
    {"Win Rate", "Trades"},
    {"Average Trade", "Trades"},
    {"Average Trade %", "Trades"},
    {"Average Winning Trade", "Trades"},
    {"Average Losing Trade", "Trades"},
    {"Largest Winning Trade", "Trades"},
    {"Largest Losing Trade", "Trades"},
    {"Payoff Ratio", "Trades"},
    {"Trading Days", "Trades"},
    {"Winning Days", "Trades"},
    {"Losing Days", "Trades"},
    {"Profitable Days", "Trades"},
    {"Most Trades in a Day", "Trades"},
    {"Largest Size vs Average", "Trades"},
    {"System Quality (SQN)", "Trades"},
    {"Average Trade vs Commission", "Trades"},
    {"Best Day Share of Profit", "Consistency"},
    {"Best Trade Share of Profit", "Consistency"},
    {"Profitable Months", "Consistency"},
    {"Worst Month %", "Consistency"},
    {"Net Profit without the Best Trades %", "Consistency"},
    {"Equity Curve R²", "Consistency"},
    {"Longest Stretch without a New High", "Consistency"},
    {"Trailing Return %", "Consistency"},
    {"Average Trade Length", "Duration"},
    {"Longest Trade", "Duration"},
    {"Shortest Trade", "Duration"},
    {"Trades per Week", "Duration"},
    {"Longest Winning Streak", "Duration"},
    {"Longest Losing Streak", "Duration"},
    {"Time in Market", "Duration"},
    {"Trades Held Overnight", "Duration"},
    {"Trades Held over a Weekend", "Duration"},
    {"Buy & Hold Profit", "Benchmark"},
    {"Buy & Hold Return", "Benchmark"},
    {"Outperformance vs Buy & Hold", "Benchmark"},
}};

// An index out of range, such as the 255 of a failed metric_index, gives an empty string.
const char* metric_name(uint8_t i) { return i < METRIC_COUNT ? METRIC_NAMES[i].name : ""; }

uint8_t metric_index(std::string_view name) {
  auto fold = [](unsigned char ch) -> unsigned char {
    // Folds A to Z without regard to locale; other bytes, such as those of the ² in one name, must
    // match exactly.
    return (ch >= 'A' && ch <= 'Z') ? static_cast<unsigned char>(ch + ('a' - 'A')) : ch;
  };
  for (size_t i = 0; i < METRIC_COUNT; ++i) {
    std::string_view m = METRIC_NAMES[i].name;
    if (m.size() != name.size()) continue;
    bool same = true;
    for (size_t k = 0; k < m.size() && same; ++k)
      same = fold(static_cast<unsigned char>(m[k])) == fold(static_cast<unsigned char>(name[k]));
    if (same) return static_cast<uint8_t>(i);
  }
  return 255;
}

std::string criteria_json() {
  std::string out = "[";
  for (size_t i = 0; i < METRIC_COUNT; ++i) {
    if (i) out += ',';
    out += '"';
    out += METRIC_NAMES[i].name;  // no quote or backslash in any name
    out += '"';
  }
  out += ']';
  return out;
}

double rule_nan() { return std::bit_cast<double>(0x7FF8000000000000ull); }

SimMetrics new_sim_metrics(double capital, double profit_day_pct, uint64_t best_trades_left_out,
                           double mc_percentile, uint32_t mc_runs, uint32_t trailing_from_day) {
  SimMetrics m;
  m.capital = capital;
  m.profit_day_pct = profit_day_pct;
  // The cap keeps metrics_on_trade's writes inside the fixed best_trades array.
  m.best_trades_left_out = std::min<uint64_t>(best_trades_left_out, MAX_BEST_TRADES);
  m.mc_percentile = mc_percentile;
  m.mc_runs = mc_runs;
  m.trailing_from_day = trailing_from_day;
  m.peak_equity = m.trough_equity = capital;
  m.last_equity = capital;
  m.day_start_equity = m.day_low_equity = capital;
  m.day_close_high = capital;
  m.trailing_base = capital;
  m.month_start_equity = capital;
  return m;
}

namespace {
// max that skips a NaN candidate
inline void raise_to(double& acc, double x) {
  if (x > acc) acc = x;
}
}  // namespace

void metrics_on_trade(SimMetrics& m, const Trade& t, double point_value) {
  const double p = t.pnl;
  m.closed_trades += 1;
  m.pnl_count += 1;
  // Welford's running variance: delta uses the old mean, the product below the new one. For
  // results 2 and 4 the mean goes from 2 to 3 and pnl_m2 grows by (4 - 3) * 2 = 2, the sum of
  // squared deviations.
  const double delta = p - m.pnl_mean;
  m.pnl_mean += delta / static_cast<double>(m.pnl_count);
  m.pnl_m2 += (p - m.pnl_mean) * delta;
  m.commission_sum += t.commission;
  m.trade_pnls.push_back(static_cast<float>(p));
  if (t.is_long) {
    m.long_pnl += p;
  } else {
    m.short_pnl += p;
  }
  const double notional = point_value * t.entry_price * t.quantity;
  // A trade with zero notional adds nothing here instead of dividing by zero.
  m.trade_pct_sum += notional == 0 ? 0.0 : p / notional * 100;
  if (p > 0) {
    m.winning_trades += 1;
    m.gross_profit += p;
    // The streak is positive over wins and negative over losses, so a win after -3 starts again at
    // 1, and a loss after 2 gives -1.
    m.streak = m.streak <= 0 ? 1 : m.streak + 1;
    m.win_streak_max = std::max<uint32_t>(m.win_streak_max, static_cast<uint32_t>(m.streak));
    // Written as a negation so that the first win replaces the starting NaN, with which a plain
    // comparison would be false.
    if (!(p <= m.largest_win)) m.largest_win = p;
  } else if (p < 0) {
    m.losing_trades += 1;
    m.gross_loss -= p;
    m.streak = std::min(m.streak, 0) - 1;
    m.loss_streak_max = std::max<uint32_t>(m.loss_streak_max, static_cast<uint32_t>(-m.streak));
    if (!(p >= m.largest_loss)) m.largest_loss = p;
  } else {
    m.streak = 0;
  }
  raise_to(m.max_trade_loss, -p);
  // The worse of the realised loss and the excursion counts: a pnl of -50 with a mae of -80 gives
  // 80.
  raise_to(m.max_trade_loss, -t.mae);
  const uint32_t held = t.exit_bar - t.entry_bar;
  m.bars_held_sum += held;
  m.bars_held_max = std::max(m.bars_held_max, held);
  m.bars_held_min = std::min(m.bars_held_min, held);
  if (t.entry_day != t.exit_day) m.held_overnight += 1;
  // Numbers weeks from Monday, as day 0 of the Unix epoch is a Thursday: Sunday, day 3, gives 6 /
  // 7 = 0 and Monday, day 4, gives 1. Flooring keeps this right for negative days.
  const int64_t we = floor_div(static_cast<int64_t>(static_cast<int32_t>(t.entry_day)) + 3, 7);
  const int64_t wx = floor_div(static_cast<int64_t>(static_cast<int32_t>(t.exit_day)) + 3, 7);
  if (we != wx) m.held_weekend += 1;

  const uint64_t k = m.best_trades_left_out;
  // Needed before the lines below, where k - 1 and best_trades_count - 1 would wrap around.
  if (k == 0) return;
  if (m.best_trades_count >= k && !(p > m.best_trades[m.best_trades_count - 1])) return;
  // Inserts into a list kept in descending order. With k = 3 and 9, 5, 2 held, a 6 starts at slot
  // 2, moves the 5 there and lands in slot 1, so the 2 drops out. Until k trades are held, losing
  // ones are kept too.
  size_t i = static_cast<size_t>(std::min<uint64_t>(m.best_trades_count, k - 1));
  while (i > 0 && p > m.best_trades[i - 1]) {
    m.best_trades[i] = m.best_trades[i - 1];
    --i;
  }
  m.best_trades[i] = p;
  m.best_trades_count = std::min<uint64_t>(m.best_trades_count + 1, k);
}

void metrics_close_month(SimMetrics& m, uint32_t key) {
  m.months += 1;
  const double p = m.last_equity - m.month_start_equity;
  if (p > 0) m.profitable_months += 1;
  if (p < m.worst_month) m.worst_month = p;
  // Without a positive start the return is NaN, which then stays in the running mean and variance;
  // the downside sum skips it because r < 0 is false.
  const double r = m.month_start_equity > 0 ? p / m.month_start_equity
                                            : std::numeric_limits<double>::quiet_NaN();
  m.month_ret_count += 1;
  const double delta = r - m.month_ret_mean;
  m.month_ret_mean += delta / static_cast<double>(m.month_ret_count);
  m.month_ret_m2 += (r - m.month_ret_mean) * delta;
  m.month_downside_sq += r < 0 ? r * r : 0.0;
  m.month_start_equity = m.last_equity;
  m.month_key = key;
}

namespace {

// Inline here: a new day closes the last one, once a day on the bar loop's path.
[[gnu::always_inline]] inline void close_day(SimMetrics& m) {
  const double p = m.last_equity - m.day_start_equity;
  // Taken before days is raised, so the equity curve's regression counts its days from 0.
  const double x = static_cast<double>(m.days);
  m.days += 1;
  m.day_pnl_sum += p;
  if (p > m.best_day) m.best_day = p;
  if (p > 0) {
    m.winning_days += 1;
    // With 0.5 % of 100000 a day must gain at least 500 to count as profitable; a gain of 499 is
    // just a winning day.
    if (p >= m.profit_day_pct / 100 * m.capital) m.profitable_days += 1;
  } else if (p < 0) {
    m.losing_days += 1;
  }
  raise_to(m.max_day_loss, m.day_start_equity - m.day_low_equity);
  raise_to(m.max_day_close_loss, -p);
  if (m.day_filled) m.trading_days += 1;
  m.max_day_entry_fills = std::max(m.max_day_entry_fills, m.day_entry_fills);
  // A close equal to the high is not a new high and lengthens the stretch.
  if (m.last_equity > m.day_close_high) {
    m.day_close_high = m.last_equity;
    m.no_high_run = 0;
  } else {
    m.no_high_run += 1;
    m.no_high_run_max = std::max(m.no_high_run_max, m.no_high_run);
  }
  // Measured after the high is updated, so a day with a new high adds 0. A close of 99 under a
  // high of 110 gives -10 and adds 100.
  const double dd = (m.last_equity - m.day_close_high) / m.day_close_high * 100;
  m.ulcer_sum += dd * dd;
  const double y = m.last_equity - m.capital;
  m.r2_sum_x += x;
  m.r2_sum_y += y;
  m.r2_sum_xx += x * x;
  m.r2_sum_xy += x * y;
  m.r2_sum_yy += y * y;
  // Overwritten day by day, so it ends as the close of the last day not after trailing_from_day.
  // The signed comparison keeps days before the epoch in order.
  if (static_cast<int32_t>(m.day_id) <= static_cast<int32_t>(m.trailing_from_day))
    m.trailing_base = m.last_equity;
}

}  // namespace

uint32_t metrics_on_new_day(SimMetrics& m, uint32_t day) {
  const bool was_open = m.day_open;
  // Must come before the day fields are reset below, since closing reads the old day's start, low
  // and fills.
  if (was_open) close_day(m);
  const auto d = static_cast<int64_t>(day);
  // The range starts out empty, so the first day is always worked out; later days of the same
  // month skip the calendar arithmetic.
  if (d < m.civil_lo || d >= m.civil_hi) {
    const CivilDate cd = civil_from_days(d);
    m.civil_key = static_cast<uint32_t>(cd.year * 12 + cd.month);
    m.civil_lo = d - (cd.day - 1);
    m.civil_hi = cd.month == 12 ? days_from_civil(cd.year + 1, 1, 1) : days_from_civil(cd.year, cd.month + 1, 1);
  }
  const uint32_t key = m.civil_key;
  // The first day has no month before it to close, so it just sets the key.
  if (!was_open) {
    m.month_key = key;
  } else if (key != m.month_key) {
    metrics_close_month(m, key);
  }
  m.day_open = true;
  m.day_filled = false;
  m.day_id = day;
  m.day_start_equity = m.day_low_equity = m.last_equity;
  m.day_entry_fills = 0;
  return key;
}

// Leaves day_open set, so a metrics_on_new_day after it would count the same day again; it belongs
// after the last day.
void metrics_close_day(SimMetrics& m) { close_day(m); }

namespace {

inline int64_t total_order_key(double x) {
  const int64_t b = std::bit_cast<int64_t>(x);
  // Flips the lower 63 bits of negative values, so integer order matches the IEEE total order:
  // -0.0 becomes -1 and 0.0 stays 0. NaNs get a fixed place too, which std::sort needs for a
  // consistent order.
  return b ^ static_cast<int64_t>(static_cast<uint64_t>(b >> 63) >> 1);
}

const McKernels& kernels_for(McIsa isa) { return isa == McIsa::Avx2 ? mcavx2::kernels : mcbase::kernels; }

}  // namespace

McIsa mc_best_isa() {
  // bmi2 for mulx; the avx2 check includes the operating system's saving of the wide registers
  static const McIsa best =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") ? McIsa::Avx2 : McIsa::Base;
  return best;
}

McShuffles::McShuffles(std::vector<float>& pnls, uint32_t runs, double percentile, double capital, McIsa isa)
    : a_(pnls), runs_(pnls.empty() ? 0 : runs), percentile_(percentile), capital_(capital), isa_(isa) {
  bool regroup = std::isfinite(capital) && !std::signbit(capital);
  // One value that is infinite, NaN or -0.0 clears the flag for the whole run.
  for (float f : pnls) regroup &= std::isfinite(f) && std::bit_cast<uint32_t>(f) != 0x80000000u;
  regroup_ = regroup;
  if (runs_ == 0) return;
  // Rounded up to a multiple of four floats, so 5 trades take 8 slots; the padding stays zero from
  // the assign below.
  stride_ = (pnls.size() + 3) & ~size_t{3};
  group_.assign(4 * stride_, 0.0f);
  dds_.resize(runs_);
}

uint64_t McShuffles::seed(const std::vector<float>& pnls) {
  uint64_t h = FNV_OFFSET;
  // Mixes in a whole 32-bit value per step, unlike fnv1a_bytes. The result depends on the order of
  // the trades, so take it before the first shuffle.
  for (float f : pnls) h = (h ^ std::bit_cast<uint32_t>(f)) * FNV_PRIME;
  return h;
}

// An odd last trade adds no index: 7 trades need 6 indices, 12 bytes. Up to 65536 trades the
// largest index, 65535, fits in 16 bits; draw and take must use this same limit.
size_t McShuffles::run_bytes(size_t trades) { return (trades & ~size_t{1}) * (trades > 65536 ? 4 : 2); }

void McShuffles::draw(uint64_t& s, size_t trades, uint32_t count, void* out, McIsa isa) {
  kernels_for(isa).draw(s, static_cast<uint32_t>(trades), count, out, trades > 65536);
}

// Each shuffle starts from the order the last one left, so indices must be taken in the order they
// were drawn, and at most `runs` times, as dds_ has one slot per run.
void McShuffles::take(const void* indices) {
  const size_t m = a_.size();
  kernels_for(isa_).swap(a_.data(), static_cast<uint32_t>(m), indices, m > 65536, group_.data() + lane_ * stride_);
  ++taken_;
  // The last group may be short: 10 runs flush after 4, 8 and 10.
  if (++lane_ == 4 || taken_ == runs_) flush();
}

void McShuffles::draw_and_take(uint64_t& s) {
  kernels_for(isa_).draw_swap(a_.data(), static_cast<uint32_t>(a_.size()), s, group_.data() + lane_ * stride_);
  ++taken_;
  if (++lane_ == 4 || taken_ == runs_) flush();
}

void McShuffles::flush() {
  // taken_ already counts this group, so its first slot is taken_ - lane_: with 10 taken and 2
  // lanes, slot 8.
  kernels_for(isa_).pass(group_.data(), stride_, static_cast<uint32_t>(a_.size()), capital_, !regroup_, lane_,
                         dds_.data() + (taken_ - lane_));
  lane_ = 0;
}

double McShuffles::result() {
  const uint32_t runs = runs_;
  if (runs == 0) return rule_nan();
  std::vector<double>& dds = dds_;
  auto less = [](double x, double y) { return total_order_key(x) < total_order_key(y); };
  // Insertion sort for short lists. Values with equal keys have equal bits, so both branches leave
  // the same list.
  if (runs <= 20) {
    for (size_t i = 1; i < dds.size(); ++i) {
      const double v = dds[i];
      size_t j = i;
      while (j > 0 && less(v, dds[j - 1])) {
        dds[j] = dds[j - 1];
        --j;
      }
      dds[j] = v;
    }
  } else {
    std::sort(dds.begin(), dds.end(), less);
  }
  // Nearest rank, rounded up: 1000 runs at 95 % give 950 and position 949; 10 runs give 9.5, so 10
  // and position 9.
  const double qf = std::ceil(static_cast<double>(runs) * percentile_ / 100);
  uint64_t q;
  // The negation also catches NaN. This and the 2^64 test keep the cast below in range, as it
  // would otherwise be undefined.
  if (!(qf > 0)) {
    q = 0;
  } else if (qf >= 18446744073709551616.0) {
    q = ~0ull;
  } else {
    q = static_cast<uint64_t>(qf);
  }
  // A rank of 0 takes the smallest drawdown instead of wrapping, and a percentile above 100 takes
  // the largest.
  const size_t pos = q == 0 ? 0 : static_cast<size_t>(std::min<uint64_t>(q, runs) - 1);
  return dds[pos] / capital_ * 100;
}

double monte_carlo_drawdown_pct(std::vector<float>& a, uint32_t runs, double percentile, double capital,
                                McIsa isa) {
  if (runs == 0 || a.empty()) return rule_nan();
  McShuffles mc(a, runs, percentile, capital, isa);
  // Seeded from the unshuffled list; the one stream then runs on through all shuffles, so the same
  // trades in the same order give the same result.
  uint64_t s = McShuffles::seed(a);
  for (uint32_t run = 0; run < runs; ++run) mc.draw_and_take(s);
  return mc.result();
}

double monte_carlo_drawdown_pct(std::vector<float>& a, uint32_t runs, double percentile, double capital) {
  return monte_carlo_drawdown_pct(a, runs, percentile, capital, mc_best_isa());
}

uint64_t run_hash(const double* metrics, uint64_t bars) {
  uint64_t h = FNV_OFFSET;
  for (size_t i = 0; i < METRIC_COUNT; ++i) {
    const uint64_t b = std::bit_cast<uint64_t>(metrics[i]);
    // Shifting takes the low byte first whatever the machine's byte order. Bit patterns count, so
    // 0.0 and -0.0 hash differently.
    for (int k = 0; k < 8; ++k) h = (h ^ ((b >> (8 * k)) & 0xff)) * FNV_PRIME;
  }
  for (int k = 0; k < 8; ++k) h = (h ^ ((bars >> (8 * k)) & 0xff)) * FNV_PRIME;
  return h;
}

std::string hash_hex(uint64_t h) {
  static const char* digits = "0123456789abcdef";
  std::string s(16, '0');
  // Fills from the right, lowest four bits first, so small values keep their leading zeros.
  for (int i = 15; i >= 0; --i) {
    s[static_cast<size_t>(i)] = digits[h & 0xf];
    h >>= 4;
  }
  return s;
}

}  // namespace qb
