// The optimised liquidity and support/resistance detectors against plain, literal versions of
// their rules on long random walks.
#include <gtest/gtest.h>

#include <random>

#include "engine/detect.h"
#include "engine/detect_state.h"
#include "engine/tests/detect_testutil.h"

using namespace qb;
using namespace qb::detect;
using namespace qb::dtest;
using K = IndicatorKind;

namespace {

struct RefLiquidity {
  struct Level {
    double price;
    int64_t bar;
    bool equal;
  };
  PivotTracker pt;
  bool high;
  double tol;
  std::vector<Level> lv;
  bool has_near = false, has_sweep = false;
  double near_p = F64_NAN, swept = F64_NAN;
  int64_t near_bar = 0, sweep_bar = 0;

  void step(int64_t i, double atr, const Bar& b, double* out) {
    auto qualifies = [&](const Level& x) { return tol == 0.0 || x.equal; };
    bool changed = false, any = false;
    double best = F64_NAN;
    std::vector<Level> keep;
    for (const auto& x : lv) {
      if (high ? b.h > x.price : b.l < x.price) {
        changed = true;
        if (qualifies(x) && (!any || (high ? x.price > best : x.price < best))) {
          best = x.price;
          any = true;
        }
      } else {
        keep.push_back(x);
      }
    }
    lv = keep;
    if (any) {
      has_sweep = true;
      sweep_bar = i;
      swept = best;
    }
    double sh, sl;
    pt.step(b.h, b.l, sh, sl);
    double p = high ? sh : sl;
    if (p == p) {
      bool eq = false;
      if (tol > 0)
        for (auto& x : lv)
          if (std::fabs(x.price - p) <= tol * atr) x.equal = eq = true;
      if (lv.size() == 64) lv.erase(lv.begin());
      lv.push_back({p, i - pt.right, eq});
      changed = true;
    }
    if (changed) {
      has_near = false;
      for (const auto& x : lv)
        if (qualifies(x) && (!has_near || (high ? x.price <= near_p : x.price >= near_p))) {
          near_p = x.price;
          near_bar = x.bar;
          has_near = true;
        }
    }
    out[0] = has_near ? near_p : F64_NAN;
    out[1] = has_near ? double(i - near_bar) : F64_NAN;
    out[2] = has_sweep ? double(i - sweep_bar) : F64_NAN;
    out[3] = swept;
  }
};

struct RefSrZone {
  struct Cluster {
    double mean;
    int64_t touches;
  };
  PivotTracker pt;
  double tol;
  int64_t min_touches;
  std::vector<Cluster> cl;

  void add(double p, double T) {
    int best = -1;
    double bd = 0;
    for (int k = 0; k < int(cl.size()); ++k) {
      double d = std::fabs(cl[k].mean - p);
      if (d <= T && (best < 0 || d < bd)) {
        best = k;
        bd = d;
      }
    }
    if (best >= 0) {
      cl[best].touches += 1;
      cl[best].mean = cl[best].mean + (p - cl[best].mean) / double(cl[best].touches);
      return;
    }
    if (cl.size() == 64) cl.erase(cl.begin());
    cl.push_back({p, 1});
  }

  void step(int64_t, double atr, const Bar& b, double* out) {
    double sh, sl;
    pt.step(b.h, b.l, sh, sl);
    double T = tol == 0 ? 0 : tol * atr;
    if (sh == sh) add(sh, T);
    if (sl == sl) add(sl, T);
    double sup = F64_NAN, res = F64_NAN, st = F64_NAN, rt = F64_NAN;
    for (const auto& c : cl) {
      if (c.touches < min_touches) continue;
      if (c.mean <= b.c && (sup != sup || c.mean > sup)) {
        sup = c.mean;
        st = double(c.touches);
      }
      if (c.mean > b.c && (res != res || c.mean < res)) {
        res = c.mean;
        rt = double(c.touches);
      }
    }
    out[0] = sup;
    out[1] = res;
    out[2] = st;
    out[3] = rt;
  }
};

std::vector<Bar> walk(size_t n, unsigned seed, double tick) {
  std::mt19937_64 g(seed);
  std::normal_distribution<double> d(0, 1);
  std::vector<Bar> v;
  double p = 100;
  for (size_t i = 0; i < n; ++i) {
    // Prices on a coarse tick so that equal levels and equal means occur.
    auto q = [&](double x) { return std::round(x / tick) * tick; };
    double o = p, c = q(p + d(g));
    Bar b{o, q(std::max(o, c) + std::fabs(d(g)) * 0.5), q(std::min(o, c) - std::fabs(d(g)) * 0.5), c, 0, 0};
    if (i % 4999 == 3000) b.h = b.l = b.c = F64_NAN;
    v.push_back(b);
    if (c == c) p = c;
  }
  return v;
}

template <class Ref>
void compare(const IndicatorReq& r, Ref ref, const std::vector<Bar>& bars) {
  auto s = validate_detector_params(r);
  ASSERT_TRUE(s.ok());
  Atr14 atr;
  for (size_t i = 0; i < bars.size(); ++i) {
    const Bar& b = bars[i];
    double got[4], want[4];
    detect_step(got, **s, b.o, b.h, b.l, b.c, b.t, b.day);
    ref.step(int64_t(i), atr.step(i == 0, b.h, b.l, b.c), b, want);
    for (int k = 0; k < 4; ++k) ASSERT_TRUE(same(got[k], want[k])) << "bar " << i << " output " << k << ": " << got[k] << " vs " << want[k] << " close " << b.c;
  }
}

}  // namespace

TEST(ReferenceRules, Liquidity) {
  struct P {
    int left, right;
    double tol;
    bool high;
    double tick;
  };
  for (const P& p : {P{1, 1, 0, true, 0.5}, P{2, 1, 0.3, true, 0.25}, P{1, 2, 1.0, false, 0.5},
                     P{5, 5, 0.1, false, 0.01}, P{3, 3, 0, false, 1}}) {
    SCOPED_TRACE(p.left * 100 + p.right);
    auto bars = walk(60000, unsigned(p.left * 7 + p.right), p.tick);
    compare(req(p.high ? K::LiquidityHigh : K::LiquidityLow, p.left, p.right, p.tol),
            RefLiquidity{PivotTracker(p.left, p.right), p.high, p.tol, {}}, bars);
  }
}

TEST(ReferenceRules, SrZone) {
  struct P {
    int left, right;
    double tol;
    int touches;
    double tick;
  };
  for (const P& p : {P{1, 1, 0, 1, 0.5}, P{2, 2, 0.5, 2, 0.25}, P{1, 1, 1.5, 3, 0.01}, P{5, 5, 0.5, 2, 0.01},
                     P{3, 2, 0, 2, 1}}) {
    SCOPED_TRACE(p.left * 100 + p.touches);
    auto bars = walk(60000, unsigned(p.left * 5 + p.touches), p.tick);
    compare(req(K::SrZone, p.left, p.right, p.tol, p.touches), RefSrZone{PivotTracker(p.left, p.right), p.tol, p.touches, {}},
            bars);
  }
}
