// Monte Carlo of a run's closed trades: reshuffled or redrawn sequences, optionally with a
// random P&L variation per trade, and the spread of their results.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/quantile.h"
#include "common/result.h"
#include "engine/sim.h"
#include "records/types.h"

namespace qb {

constexpr uint64_t MC_MAX_RUNS = 10000;
// Above this many trades the paths are sampled at 201 points.
constexpr size_t MC_PATH_POINTS = 200;

// The request's six options, the run hash as seed and whether the run's sizing compounds.
struct McOptions : McReq {
  uint64_t seed = 0;
  bool compound = false;
};

// The real sequence's value and the 0.05, 0.5, 0.95 and 0.99 quantiles over the runs.
struct McBand {
  double actual = 0, p5 = 0, median = 0, p95 = 0, p99 = 0;
};

struct McResult {
  uint64_t runs = 0;
  double p_profit = 0;
  double ruin = 0;
  double p_dd = 0;  // NaN when the real maximum drawdown is not above 0
  McBand net, dd, loss_streak, dd_len, recovery;
  std::vector<uint32_t> x;                   // trade counts at which the paths are sampled
  std::vector<std::array<double, 5>> bands;  // per sample point: 0.05, 0.25, 0.5, 0.75, 0.95
  std::vector<double> actual;                // the real sequence at each sample point
  Histogram net_hist, dd_hist;
};

// The engine's options from the request, the run hash and the run's position sizing.
McOptions mc_options(const McReq& req, uint64_t seed, std::string_view sizing);

// Reads each trade's P&L and MAE; C is the starting capital.
Result<McResult> monte_carlo_trades(std::span<const Trade> trades, double capital, const McOptions& o);

nlohmann::json band_json(const McBand& b);
nlohmann::json histogram_json(const Histogram& h);
nlohmann::json mc_result_json(const McResult& r);

}  // namespace qb
