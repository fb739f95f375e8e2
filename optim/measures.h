// Stateless measures of an optimisation: walk-forward windows, monthly returns and their
// moments, the inverse normal distribution, the deflated Sharpe ratio, the probability of
// backtest overfitting by combinatorially symmetric cross-validation, grid-neighbour scores and
// one FNV-1a step.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.h"

namespace qb {

// Half-open bar ranges; is_to == oos_from.
struct WfWindow {
  int64_t is_from = 0, is_to = 0, oos_from = 0, oos_to = 0;
  bool operator==(const WfWindow&) const = default;
};

Result<std::vector<WfWindow>> walk_forward_windows(int64_t n, uint64_t k, double oos_share, bool anchored);

// One return per month end of the series (days since 1970-01-01), the first against start.
std::vector<double> monthly_returns(const double* values, size_t n_values, const int32_t* days, size_t n_days,
                                    double start);
inline std::vector<double> monthly_returns(const std::vector<double>& values, const std::vector<int32_t>& days,
                                           double start) {
  return monthly_returns(values.data(), values.size(), days.data(), days.size(), start);
}

// (skewness, kurtosis) with population moments; (0, 3) for fewer than 3 values or no spread.
std::pair<double, double> return_moments(const std::vector<double>& x);

// The standard normal distribution function and its inverse (Wichura's AS 241).
double norm_cdf(double z);
double norm_ppf(double p);

double deflated_sharpe(double sr, uint64_t trials, double sr_variance, double observations, double skew, double kurt);

inline constexpr size_t PBO_BLOCKS = 12;
using BlockValues = std::array<double, PBO_BLOCKS>;
// NaN with fewer than 2 trials. A large field is shared among up to `workers` threads; the
// result is the same for every count.
double pbo_cscv(const std::vector<BlockValues>& trials, size_t workers = 1);

using GridKey = std::vector<int64_t>;
struct GridKeyHash {
  size_t operator()(const GridKey& k) const;
};
using TrialMap = std::unordered_map<GridKey, size_t, GridKeyHash>;

// The score of the trial one grid step away in coordinate a / 2 (down for even a, up for odd).
std::optional<double> neighbour_score(const GridKey& key, size_t a, const TrialMap& map, const std::vector<double>& scores);

inline constexpr uint64_t FNV1A_OFFSET = 0xcbf29ce484222325ull;
inline void fnv1a_write_u64(uint64_t& state, uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    state ^= (v >> (8 * i)) & 0xff;
    state *= 0x100000001b3ull;
  }
}

}  // namespace qb
