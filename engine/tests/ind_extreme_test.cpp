// The window extremes against a literal monotonic deque, with ties and NaN inputs.
#include <gtest/gtest.h>

#include <deque>

#include "engine/plan.h"
#include "engine/tests/ind_test_util.h"

namespace qb {
namespace {

using namespace indtest;
using K = IndicatorKind;

struct RefDeque {
  int64_t w, b = 0;
  bool high;
  std::deque<std::pair<int64_t, double>> q;
  std::pair<int64_t, double> step(double x) {
    while (!q.empty() && (high ? x >= q.back().second : x <= q.back().second)) q.pop_back();
    q.push_back({b, x});
    while (q.front().first + w <= b) q.pop_front();
    ++b;
    return q.front();
  }
};

TEST(IndExtreme, MatchesMonotonicDeque) {
  std::mt19937_64 rng(99);
  for (int w : {1, 2, 3, 5, 14, 64}) {
    for (int round = 0; round < 4; ++round) {
      // Few distinct values (many ties, signed zeros) and some NaN runs.
      std::vector<double> hs(1500), ls(1500);
      for (size_t i = 0; i < hs.size(); ++i) {
        const int r = int(rng() % 9);
        hs[i] = r == 0 ? F64_NAN : r == 1 ? -0.0 : r == 2 ? 0.0 : double(int(rng() % 5));
        ls[i] = (rng() % 13 == 0) ? F64_NAN : double(int(rng() % 5)) - 2;
      }
      if (round == 1)
        for (size_t i = 100; i < 100 + 3 * size_t(w); ++i) hs[i] = F64_NAN;
      Series s;
      for (size_t i = 0; i < hs.size(); ++i) s.push(int64_t(i) * MINUTE, 0, hs[i], ls[i], 0, 1);
      const std::vector<IndicatorReq> reqs = {
          req(K::Max, w < 2 ? 2 : w, 0, 0, 0, SRC_HIGH), req(K::Min, w < 2 ? 2 : w, 0, 0, 0, SRC_LOW),
          req(K::Aroon, w < 2 ? 2 : w), req(K::Midprice, w < 2 ? 2 : w)};
      const int64_t n = w < 2 ? 2 : w;
      for (size_t block : {size_t(0), size_t(1), size_t(7), size_t(1024)}) {
        ASSERT_TRUE(plan_indicators(reqs).ok()) << plan_indicators(reqs).error();
        auto v = eval_blocks(reqs, s, block);
        RefDeque mx{n, 0, true, {}}, mn{n, 0, false, {}}, ah{n + 1, 0, true, {}}, al{n + 1, 0, false, {}};
        for (size_t i = 0; i < hs.size(); ++i) {
          const auto a = mx.step(hs[i]);
          const auto b = mn.step(ls[i]);
          const auto c = ah.step(hs[i]);
          const auto d = al.step(ls[i]);
          if (int64_t(i) + 1 < n) continue;
          ASSERT_TRUE(same(v[0][i], a.second)) << "MAX w=" << n << " bar " << i << " block " << block;
          ASSERT_TRUE(same(v[1][i], b.second)) << "MIN w=" << n << " bar " << i;
          ASSERT_TRUE(same(v[4][i], (a.second + b.second) * 0.5)) << "MIDPRICE bar " << i;
          if (int64_t(i) < n) continue;
          const double k = double(i), sc = 100.0 / double(n);
          ASSERT_TRUE(same(v[2][i], double(d.first + n - int64_t(k)) * sc)) << "down bar " << i;
          ASSERT_TRUE(same(v[3][i], double(c.first + n - int64_t(k)) * sc)) << "up bar " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qb
