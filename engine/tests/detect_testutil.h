// Small helpers for the detector tests: hand-made bar tables and a runner.
#pragma once
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/detect.h"
#include "engine/detect_common.h"
#include "engine/tests/ind_test_util.h"

namespace qb::dtest {

struct HL {
  double h, l, c;
};

using indtest::req;
using indtest::Series;

using Row = std::array<double, 4>;

// Steps a fresh detector over bars one hour apart; open = close of the previous bar.
inline std::vector<Row> run(const IndicatorReq& r, const std::vector<HL>& bars, int64_t t0 = 0,
                            int64_t dt = 3'600'000'000, const std::vector<int32_t>* days = nullptr) {
  auto s = validate_detector_params(r);
  std::vector<Row> rows;
  if (!s.ok()) return rows;
  double prev = bars.empty() ? 0 : bars[0].c;
  for (size_t i = 0; i < bars.size(); ++i) {
    Row out;
    int32_t day = days ? (*days)[i] : int32_t(i / 24);
    detect_step(out.data(), **s, prev, bars[i].h, bars[i].l, bars[i].c, t0 + int64_t(i) * dt, day);
    rows.push_back(out);
    prev = bars[i].c;
  }
  return rows;
}

// NaN-aware equality of one output.
inline bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Bars with a steady range of 2 around 100 and no swing points (equal highs never qualify).
inline std::vector<HL> flat(size_t n, double mid = 100) {
  return std::vector<HL>(n, HL{mid + 1, mid - 1, mid});
}

}  // namespace qb::dtest

// Compares a row with four expected outputs, NaN equal to NaN (needs GoogleTest).
#define EXPECT_ROW(row, a, b, c, d)                                                           \
  do {                                                                                          \
    const ::qb::dtest::Row& r_ = (row);                                                                      \
    const double e_[4] = {a, b, c, d};                                                          \
    for (int k_ = 0; k_ < 4; ++k_)                                                              \
      EXPECT_TRUE(::qb::dtest::same(r_[k_], e_[k_])) << "output " << k_ << ": " << r_[k_] << " vs " << e_[k_]; \
  } while (0)
