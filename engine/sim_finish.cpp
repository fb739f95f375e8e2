// End of a run: the 67 metrics, the Monte Carlo drawdown, the run hash and the run result.
#include <cmath>
#include <stdexcept>
#include <vector>

#include "engine/sim_state.h"

namespace qb {

// Ends a run by consuming its state and turning the running totals into a fixed array of figures
// plus a result. The open position is first valued at the last processed bar and the open day and
// month are closed, because the figures after that read those totals. The figures go into v by
// index, and some slots are built from earlier ones, so their order matters. The hash is taken
// over v, either here or, when the drawdown simulation is deferred, in settle_monte_carlo, which
// must run before slot 25 or the hash is used. The state is left empty afterwards.
SimResult finish_sim(SimState&& s) {
  const SimConfig& cfg = s.config;
  SimMetrics& m = s.metrics;
  const double capital = cfg.capital;
  const double pv = cfg.point_value;
  const double NaN = rule_nan();
  const size_t n = s.current;
  const size_t i = n == 0 ? 0 : n - 1;

  double open_profit = 0, final_equity = capital;
  if (n > 0) {
    if (s.direction != 0) {
      // A short is bought back at close plus spread. Short 2 units with cost 200, close 99, spread
      // 0.5 and point value 1: (99.5 * 2 - 200) * -1 = 1 profit.
      const double x = s.bars.c[i] + (s.direction < 0 ? cfg.spread : 0.0);
      open_profit = (x * s.quantity_units - s.cost) * static_cast<double>(s.direction) * pv;
    }
    final_equity = capital + s.realised + open_profit;
  }
  // Entries still open count towards the largest trade loss with their worst price so far, though
  // no trade was made of them. Long 200000000 units (2.0) from 100 with worst 95 and point value 1
  // gives a loss of 10. A NaN worst fails the comparison and changes nothing.
  for (const OpenEntry& e : s.entries) {
    const double loss = -(e.worst - e.price) * static_cast<double>(s.direction) *
                        (static_cast<double>(e.quantity) / 100000000.0) * pv;
    if (loss > m.max_trade_loss) m.max_trade_loss = loss;
  }
  // The last day has no following bar to close it. Without this its result would be absent from
  // the day and month figures below.
  if (m.day_open) {
    metrics_close_day(m);
    metrics_close_month(m, m.month_key);
    m.day_open = false;
  }

  std::array<double, METRIC_COUNT> v{};
  const double net = m.gross_profit - m.gross_loss;
  const double closed = static_cast<double>(m.closed_trades);
  const int64_t span = s.bars.t[i] - s.bars.t[0];
  const double years = static_cast<double>(span) / 31557600000000.0;

  v[0] = net;
  v[1] = net / capital * 100;
  v[2] = m.gross_profit;
  v[3] = m.gross_loss;
  v[4] = open_profit;
  // Without losses the ratio is infinite if there was profit, and undefined if there was none.
  v[5] = m.gross_loss == 0 ? (m.gross_profit > 0 ? INFINITY : NaN) : m.gross_profit / m.gross_loss;
  double cagr;
  // Zero or one processed bar gives a span of 0 and no yearly rate. Equity at or below zero has no
  // usable logarithm, so it counts as a total loss. Otherwise 10000 growing to 12100 over 2 years
  // gives exp(ln(1.21) / 2) - 1, or 10 percent.
  if (!(years > 0)) {
    cagr = NaN;
  } else if (final_equity <= 0) {
    cagr = -100;
  } else {
    cagr = (std::exp(std::log(final_equity / capital) / years) - 1) * 100;
  }
  v[6] = cagr;
  v[7] = m.long_pnl / capital * 100;
  v[8] = m.short_pnl / capital * 100;
  v[9] = m.days == 0 ? NaN : (m.day_pnl_sum / m.days) / capital * 100;
  v[10] = m.days == 0 ? NaN : m.best_day / capital * 100;
  v[11] = m.max_drawdown;
  v[12] = m.max_drawdown_pct;
  v[13] = m.max_runup;
  v[14] = m.max_runup / capital * 100;
  double sharpe = NaN;
  // The deviation divides by count - 1, hence at least two returns. A zero deviation leaves NaN
  // instead of dividing by it; the downside ratio below does the same.
  if (m.months >= 3 && m.month_ret_count >= 2) {
    const double sd = std::sqrt(m.month_ret_m2 / static_cast<double>(m.month_ret_count - 1));
    if (sd != 0) sharpe = m.month_ret_mean / sd;
  }
  v[15] = sharpe;
  double sortino = NaN;
  if (m.months >= 3) {
    const double down = std::sqrt(m.month_downside_sq / m.months);
    if (down != 0) sortino = m.month_ret_mean / down;
  }
  v[16] = sortino;
  v[17] = m.max_drawdown == 0 ? NaN : net / m.max_drawdown;
  v[18] = m.max_position;
  v[19] = m.max_day_loss / capital * 100;
  v[20] = m.max_day_close_loss / capital * 100;
  v[21] = m.eod_trailing_drawdown / capital * 100;
  v[22] = m.max_trade_loss / capital * 100;
  v[23] = m.max_drawdown_pct == 0 ? NaN : cagr / m.max_drawdown_pct;
  v[24] = m.days == 0 ? NaN : std::sqrt(m.ulcer_sum / m.days);
  if (m.trade_pnls.size() > 0xFFFFFFFFull)
    throw std::length_error("zu viele Trades für die Monte-Carlo-Auswertung");
  LaterDrawdown later;
  // The deferred path moves the trade results out of the metrics, so nothing after this may read
  // m.trade_pnls. The other path computes the value at once, also for zero runs or no trades.
  if (cfg.monte_carlo_later && m.mc_runs != 0 && !m.trade_pnls.empty()) {
    v[25] = NaN;  // until settled
    later = LaterDrawdown::start(std::move(m.trade_pnls), m.mc_runs, m.mc_percentile, capital);
  } else {
    v[25] = monte_carlo_drawdown_pct(m.trade_pnls, m.mc_runs, m.mc_percentile, capital);
  }
  v[26] = closed;
  v[27] = static_cast<double>(s.entries.size());
  v[28] = m.winning_trades;
  v[29] = m.losing_trades;
  v[30] = static_cast<double>(m.closed_trades - m.losing_trades - m.winning_trades);
  const bool none = m.closed_trades == 0;
  v[31] = none ? NaN : 100.0 * m.winning_trades / closed;
  const double avg_trade = none ? NaN : net / closed;
  v[32] = avg_trade;
  v[33] = none ? NaN : m.trade_pct_sum / closed;
  const double avg_win = m.winning_trades == 0 ? NaN : m.gross_profit / m.winning_trades;
  const double avg_loss = m.losing_trades == 0 ? NaN : -m.gross_loss / m.losing_trades;
  v[34] = avg_win;
  v[35] = avg_loss;
  v[36] = m.winning_trades == 0 ? NaN : m.largest_win;
  v[37] = m.losing_trades == 0 ? NaN : m.largest_loss;
  // avg_loss is negative, so the sign is turned: an average win of 30 against an average loss of
  // -15 gives 2. Without winners avg_win is NaN and so is the ratio.
  v[38] = (avg_loss == 0 || std::isnan(avg_loss)) ? NaN : avg_win / -avg_loss;
  v[39] = m.trading_days;
  v[40] = m.winning_days;
  v[41] = m.losing_days;
  v[42] = m.profitable_days;
  v[43] = m.max_day_entry_fills;
  const double qty_mean = m.entry_qty_sum / m.entry_fills;
  v[44] = (qty_mean == 0 || std::isnan(qty_mean)) ? NaN : m.entry_qty_max / qty_mean;
  double sqn = NaN;
  if (m.closed_trades >= 2) {
    const double sd = std::sqrt(m.pnl_m2 / static_cast<double>(m.pnl_count - 1));
    // The trade count is capped at 100 so that long runs don't score higher by length alone. With
    // 400 trades, an average of 5 and a deviation of 25 the result is 10 * 5 / 25 = 2; uncapped it
    // would be 4.
    if (sd != 0) sqn = std::sqrt(std::min(closed, 100.0)) * avg_trade / sd;
  }
  v[45] = sqn;
  const double mean_comm = none ? NaN : m.commission_sum / closed;
  v[46] = (none || mean_comm == 0) ? NaN : avg_trade / mean_comm;
  v[47] = net <= 0 ? NaN : m.best_day / net * 100;
  // Reads slot 36, which must be filled before this line.
  v[48] = net <= 0 ? NaN : v[36] / net * 100;
  v[49] = m.months == 0 ? NaN : 100.0 * m.profitable_months / m.months;
  v[50] = m.months == 0 ? NaN : m.worst_month / capital * 100;
  // -0.0 + x is x bit for bit, even when x is -0.0, so the start value leaves no trace in the sum.
  double best_sum = -0.0;
  for (uint64_t k = 0; k < m.best_trades_count; ++k) best_sum += m.best_trades[k];
  v[51] = (net - best_sum) / capital * 100;
  {
    // Squared correlation from running sums. The points (1,1), (2,3), (3,2) give num = 3 * 13 - 36
    // = 3 and dx = dy = 3 * 14 - 36 = 6, so 9 / 36 = 0.25. If either side has no spread the result
    // is 0, not NaN.
    const double nd = m.days;
    const double num = nd * m.r2_sum_xy - m.r2_sum_x * m.r2_sum_y;
    const double dx = nd * m.r2_sum_xx - m.r2_sum_x * m.r2_sum_x;
    const double dy = nd * m.r2_sum_yy - m.r2_sum_y * m.r2_sum_y;
    v[52] = (dx > 0 && dy > 0) ? (num * num) / (dx * dy) : 0.0;
  }
  v[53] = m.no_high_run_max;
  v[54] = (final_equity - m.trailing_base) / capital * 100;
  v[55] = none ? NaN : static_cast<double>(m.bars_held_sum) / closed;
  v[56] = none ? NaN : static_cast<double>(m.bars_held_max);
  v[57] = none ? NaN : static_cast<double>(m.bars_held_min);
  v[58] = span == 0 ? NaN : closed / (static_cast<double>(span) / 604800000000.0);
  v[59] = m.win_streak_max;
  v[60] = m.loss_streak_max;
  v[61] = m.bars == 0 ? NaN : 100.0 * static_cast<double>(m.bars_in_position) / m.bars;
  v[62] = m.held_overnight;
  v[63] = m.held_weekend;
  // Buy and hold for comparison: capital 10000, first open 100 and last close 110 give 1000 in
  // slot 64 and 10 percent in slot 65. Bar 0 is read even if no bar was processed, which relies on
  // make_state refusing empty columns.
  const double last_close = s.bars.c[i], first_open = s.bars.o[0];
  v[64] = pv * (last_close - first_open) * (capital / (pv * first_open));
  v[65] = (last_close / first_open - 1) * 100;
  v[66] = (final_equity - capital) / capital * 100 - v[65];

  SimResult r;
  r.metrics = v;
  r.bars = n;
  // With a pending drawdown slot 25 is still NaN, so a hash taken now would not match the settled
  // metrics.
  if (later.valid()) r.monte_carlo = std::move(later);
  else r.hash = run_hash(v.data(), r.bars);
  // The last day's record still sits in open_day. The test on n matters because make_state fills
  // open_day before any bar has run.
  if (s.record && n > 0) s.day_records.push_back(s.open_day);
  r.trades = std::move(s.trades);
  r.equity = std::move(s.equity);
  r.position_changes = std::move(s.position_changes);
  r.level_changes = std::move(s.level_changes);
  r.day_records = std::move(s.day_records);
  r.segments = s.segments;
  r.aborted_at = s.aborted_at;
  r.intents_counted = s.intents_counted;
  r.rejected = s.rejected;
  r.magnified_bars = s.magnified_bars;
  // cfg and m refer into s, so nothing may read them after this reset.
  s = SimState{};
  return r;
}

void settle_monte_carlo(SimResult& r) {
  if (!r.monte_carlo.valid()) return;
  // The value has to be in place before the hash is taken, since the hash covers the whole array.
  r.metrics[25] = r.monte_carlo.get();
  r.hash = run_hash(r.metrics.data(), r.bars);
}

SimResult finish_sim(Sim&& sim) {
  // The handle is spent either way; its state goes with it.
  Sim spent = std::move(sim);
  return finish_sim(std::move(spent.state()));
}

}  // namespace qb
