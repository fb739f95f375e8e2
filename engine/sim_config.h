// Configuration of one simulation: sizing, direction, costs, contract, margin, abort limits and
// the fixed metric settings.
#pragma once
#include <cstdint>
#include <limits>

#include "common/result.h"

namespace qb {

enum class Sizing : uint8_t { Units = 0, Cash = 1, Pct = 2, Risk = 3 };
enum class Commission : uint8_t { None = 0, Pct = 1, Unit = 2, PerOrder = 3 };
enum class Direction : uint8_t { Both = 0, Long = 1, Short = 2 };

struct SimConfig {
  Sizing sizing = Sizing::Pct;
  double size = 100;
  Commission commission = Commission::None;
  double commission_value = 0;
  double capital = 100000;
  double slippage_ticks = 0;
  double tick = 0.01;
  double point_value = 1;
  double qty_step = 1e-8;
  double spread = 0;
  double margin = 1;
  double profit_day_pct = 0.5;
  uint64_t best_trades_left_out = 5;
  double mc_percentile = 95.0;
  uint32_t trailing_days = 90;
  uint32_t mc_runs = 1000;
  double max_dd_pct = std::numeric_limits<double>::infinity();
  double max_daily_loss_pct = std::numeric_limits<double>::infinity();
  double max_trade_loss_pct = std::numeric_limits<double>::infinity();
  uint32_t max_losing_streak = 4294967295u;
  int64_t trade_from = 0;
  uint32_t pyramiding = 1;
  Direction direction = Direction::Both;
  // The Monte Carlo drawdown (metric 25), and with it the run hash, is left to
  // settle_monte_carlo: it is computed on the process's helper thread while the caller goes on
  // (or by the caller itself when it asks before the helper has begun it).
  bool monte_carlo_later = false;
};

struct PropsReq;

// The request's texts mapped to the enums, the numbers copied, then validated.
Result<SimConfig> props_from_req(const PropsReq& req);

// First failing rule as "Properties: {rule}".
Status validate_sim_config(const SimConfig& cfg);

}  // namespace qb
