// Outside check: every indicator kernel after its warm-up against the public textbook (TA-Lib
// style) definition, written here as plain window formulas in long double. The kernels keep
// running sums and fused multiply-adds, so agreement is to a tight relative tolerance, not to
// the bit. Deliberate differences of the kernels, which these random walks do not reach:
// flat windows give RSI 50, CMO 0, STOCH/STOCHF/STOCHRSI fast %K 0 and WILLR 0 (the range counts
// as flat within 1e-14 of its size); CCI is exactly 0 when the typical price lies within 1e-14
// of the mean; MFI treats typical prices within 1e-14 as unchanged and gives 0 only for a total
// flow <= 0 (TA-Lib below 1); PPO is 0 for a slow average below 1e-14 or a run of exact zeros;
// DX repeats its last valid value when +DI + -DI vanishes; KAMA, MFI and ULTOSC reset their sums
// to exact zeros after a window without change; variance and regression rebuild their sums.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "engine/plan.h"
#include "engine/tests/ind_test_util.h"

namespace qb {
namespace {

using namespace indtest;
using K = IndicatorKind;
using LD = long double;
using Col = std::vector<double>;

const LD NaNL = std::numeric_limits<LD>::quiet_NaN();

std::vector<LD> nanv(size_t n) { return std::vector<LD>(n, NaNL); }

std::vector<LD> sma(const std::vector<LD>& x, size_t n, size_t from = 0) {
  auto out = nanv(x.size());
  for (size_t i = from + n - 1; i < x.size(); ++i) {
    LD s = 0;
    for (size_t j = i + 1 - n; j <= i; ++j) s += x[j];
    out[i] = s / n;
  }
  return out;
}

// EMA seeded with the mean of its first n inputs, starting at index `from`.
std::vector<LD> ema(const std::vector<LD>& x, size_t n, size_t from = 0) {
  auto out = nanv(x.size());
  if (from + n > x.size()) return out;
  LD e = 0;
  for (size_t j = from; j < from + n; ++j) e += x[j];
  e /= n;
  out[from + n - 1] = e;
  const LD a = LD(2) / (n + 1);
  for (size_t i = from + n; i < x.size(); ++i) out[i] = e = e + a * (x[i] - e);
  return out;
}

size_t first_valid(const std::vector<LD>& v) {
  size_t i = 0;
  while (i < v.size() && std::isnan(v[i])) ++i;
  return i;
}

std::vector<LD> wma(const std::vector<LD>& x, size_t n) {
  auto out = nanv(x.size());
  for (size_t i = n - 1; i < x.size(); ++i) {
    LD s = 0;
    for (size_t j = 0; j < n; ++j) s += (j + 1) * x[i + 1 - n + j];
    out[i] = s / (n * (n + 1) / 2);
  }
  return out;
}

std::vector<LD> trima(const std::vector<LD>& x, size_t n) {
  auto out = nanv(x.size());
  std::vector<LD> w(n);
  LD tot = 0;
  for (size_t j = 0; j < n; ++j) tot += w[j] = LD(std::min(j + 1, n - j));
  for (size_t i = n - 1; i < x.size(); ++i) {
    LD s = 0;
    for (size_t j = 0; j < n; ++j) s += w[j] * x[i + 1 - n + j];
    out[i] = s / tot;
  }
  return out;
}

std::vector<LD> kama(const std::vector<LD>& x, size_t n) {
  auto out = nanv(x.size());
  LD k = x[n - 1];
  for (size_t i = n; i < x.size(); ++i) {
    LD vol = 0;
    for (size_t j = i + 1 - n; j <= i; ++j) vol += std::fabs(x[j] - x[j - 1]);
    const LD er = vol > 0 ? std::min<LD>(1, std::fabs(x[i] - x[i - n]) / vol) : 1;
    const LD sc = er * (LD(2) / 3 - LD(2) / 31) + LD(2) / 31;
    out[i] = k = k + sc * sc * (x[i] - k);
  }
  return out;
}

std::vector<LD> t3(const std::vector<LD>& x, size_t n, LD v) {
  // Six EMAs, each seeded with the mean of its first n inputs (TA-Lib's T3).
  std::vector<LD> e = x;
  size_t from = 0;
  std::vector<std::vector<LD>> st;
  for (int s = 0; s < 6; ++s) {
    e = ema(e, n, from);
    from = first_valid(e);
    st.push_back(e);
  }
  const LD c1 = -v * v * v, c2 = 3 * v * v + 3 * v * v * v, c3 = -6 * v * v - 3 * v - 3 * v * v * v,
           c4 = 1 + 3 * v + v * v * v + 3 * v * v;
  auto out = nanv(x.size());
  for (size_t i = from; i < x.size(); ++i) out[i] = c1 * st[5][i] + c2 * st[4][i] + c3 * st[3][i] + c4 * st[2][i];
  return out;
}

struct Bars {
  std::vector<LD> o, h, l, c, v;
};

Bars to_ld(const Series& s) {
  Bars b;
  for (size_t i = 0; i < s.size(); ++i) {
    b.o.push_back(s.o[i]);
    b.h.push_back(s.h[i]);
    b.l.push_back(s.l[i]);
    b.c.push_back(s.c[i]);
    b.v.push_back(s.v[i]);
  }
  return b;
}

std::vector<LD> rsi(const std::vector<LD>& x, size_t n, bool cmo) {
  auto out = nanv(x.size());
  LD g = 0, l = 0;
  for (size_t i = 1; i <= n; ++i) {
    const LD d = x[i] - x[i - 1];
    g += d > 0 ? d : 0;
    l += d < 0 ? -d : 0;
  }
  g /= n;
  l /= n;
  for (size_t i = n; i < x.size(); ++i) {
    if (i > n) {
      const LD d = x[i] - x[i - 1];
      g = (g * (n - 1) + (d > 0 ? d : 0)) / n;
      l = (l * (n - 1) + (d < 0 ? -d : 0)) / n;
    }
    out[i] = cmo ? 100 * (g - l) / (g + l) : 100 * g / (g + l);
  }
  return out;
}

LD wmax(const std::vector<LD>& x, size_t i, size_t n) {
  LD m = x[i + 1 - n];
  for (size_t j = i + 1 - n; j <= i; ++j) m = std::max(m, x[j]);
  return m;
}
LD wmin(const std::vector<LD>& x, size_t i, size_t n) {
  LD m = x[i + 1 - n];
  for (size_t j = i + 1 - n; j <= i; ++j) m = std::min(m, x[j]);
  return m;
}

std::vector<LD> tr(const Bars& b) {
  auto out = nanv(b.c.size());
  for (size_t i = 1; i < b.c.size(); ++i)
    out[i] = std::max({b.h[i] - b.l[i], std::fabs(b.h[i] - b.c[i - 1]), std::fabs(b.l[i] - b.c[i - 1])});
  return out;
}

// Wilder's directional movement: slot 0 +DM, 1 -DM, 2 +DI, 3 -DI, 4 DX, 5 ADX.
std::vector<std::vector<LD>> dmi(const Bars& b, size_t n) {
  const size_t N = b.c.size();
  std::vector<std::vector<LD>> o(6, nanv(N));
  const auto t = tr(b);
  LD sp = 0, sm = 0, st = 0, adx = 0, dxs = 0;
  for (size_t i = 1; i < N; ++i) {
    const LD up = b.h[i] - b.h[i - 1], dn = b.l[i - 1] - b.l[i];
    const LD p = (up > dn && up > 0) ? up : 0, m = (dn > up && dn > 0) ? dn : 0;
    if (i < n) {
      sp += p;
      sm += m;
      st += t[i];
      if (i == n - 1) {
        o[0][i] = sp;
        o[1][i] = sm;
      }
      continue;
    }
    sp = sp - sp / n + p;
    sm = sm - sm / n + m;
    st = st - st / n + t[i];
    o[0][i] = sp;
    o[1][i] = sm;
    o[2][i] = 100 * sp / st;
    o[3][i] = 100 * sm / st;
    const LD dx = 100 * std::fabs(o[2][i] - o[3][i]) / (o[2][i] + o[3][i]);
    o[4][i] = dx;
    if (i < 2 * n - 1) {
      dxs += dx;
    } else if (i == 2 * n - 1) {
      o[5][i] = adx = (dxs + dx) / n;
    } else {
      o[5][i] = adx = (adx * (n - 1) + dx) / n;
    }
  }
  return o;
}

std::vector<LD> sar(const Bars& b, LD acc, LD mx) {
  // TA-Lib's parabolic SAR.
  const size_t N = b.c.size();
  auto out = nanv(N);
  const LD dm = b.l[0] - b.l[1], up = b.h[1] - b.h[0];
  bool lng = !(dm > up && dm > 0);
  LD af = std::min(acc, mx), step = af, ep, s;
  if (lng) {
    ep = b.h[1];
    s = b.l[0];
  } else {
    ep = b.l[1];
    s = b.h[0];
  }
  LD ph = b.h[0], pl = b.l[0];
  for (size_t i = 1; i < N; ++i) {
    const LD h = b.h[i], l = b.l[i];
    if (i == 1) {
      ph = h;
      pl = l;
    }
    if (lng) {
      if (l <= s) {
        lng = false;
        s = std::max({ep, h, ph});
        out[i] = s;
        af = step;
        ep = l;
        s = s + af * (ep - s);
        s = std::max({s, h, ph});
      } else {
        out[i] = s;
        if (h > ep) {
          ep = h;
          af = std::min(af + step, mx);
        }
        s = s + af * (ep - s);
        s = std::min({s, l, pl});
      }
    } else {
      if (h >= s) {
        lng = true;
        s = std::min({ep, l, pl});
        out[i] = s;
        af = step;
        ep = h;
        s = s + af * (ep - s);
        s = std::min({s, l, pl});
      } else {
        out[i] = s;
        if (l < ep) {
          ep = l;
          af = std::min(af + step, mx);
        }
        s = s + af * (ep - s);
        s = std::max({s, h, ph});
      }
    }
    ph = h;
    pl = l;
  }
  return out;
}

std::vector<LD> var(const std::vector<LD>& x, size_t n) {
  auto out = nanv(x.size());
  for (size_t i = n - 1; i < x.size(); ++i) {
    LD m = 0, s = 0;
    for (size_t j = i + 1 - n; j <= i; ++j) m += x[j];
    m /= n;
    for (size_t j = i + 1 - n; j <= i; ++j) s += (x[j] - m) * (x[j] - m);
    out[i] = s / n;
  }
  return out;
}

// Least squares over the window with t = 0 (oldest) .. n-1: 0 line at the newest bar, 1 slope,
// 2 angle, 3 intercept at the oldest bar, 4 forecast one bar on.
std::vector<LD> linreg(const std::vector<LD>& x, size_t n, int what) {
  auto out = nanv(x.size());
  for (size_t i = n - 1; i < x.size(); ++i) {
    LD st = 0, sy = 0, stt = 0, sty = 0;
    for (size_t j = 0; j < n; ++j) {
      const LD y = x[i + 1 - n + j];
      st += j;
      sy += y;
      stt += LD(j) * j;
      sty += j * y;
    }
    const LD b = (n * sty - st * sy) / (n * stt - st * st), a = (sy - b * st) / n;
    const LD r[] = {a + b * (n - 1), b, std::atan(b) * 180 / LD(M_PI), a, a + b * n};
    out[i] = r[what];
  }
  return out;
}

struct RefCase {
  IndicatorReq r;
  size_t slot;
  std::function<std::vector<LD>(const Bars&)> ref;
  double tol;
};

void check(const std::vector<RefCase>& cases, const Series& s, const char* what) {
  const Bars b = to_ld(s);
  for (const auto& c : cases) {
    auto got = compute_indicators(std::vector<IndicatorReq>{c.r}, s.view());
    ASSERT_TRUE(got.ok()) << got.error();
    const auto want = c.ref(b);
    const Col& g = (*got)[c.slot];
    size_t compared = 0;
    double worst = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      if (std::isnan(want[i])) continue;
      ASSERT_FALSE(std::isnan(g[i])) << what << " " << kind_name(c.r.kind) << " slot " << c.slot << " bar " << i;
      const double scale = std::max<double>(1, std::fabs(double(want[i])));
      worst = std::max(worst, std::fabs(g[i] - double(want[i])) / scale);
      ++compared;
    }
    EXPECT_GT(compared, s.size() / 2) << kind_name(c.r.kind);
    EXPECT_LE(worst, c.tol) << what << " " << kind_name(c.r.kind) << " slot " << c.slot;
  }
}

TEST(IndReference, RandomWalk) {
  const Series s = random_walk(3000, 21, 100, 1);
  const double T = 1e-9;
  const auto C = [](const Bars& b) { return b.c; };
  std::vector<RefCase> cases = {
      {req(K::Sma, 20), 0, [&](const Bars& b) { return sma(C(b), 20); }, T},
      {req(K::Ema, 20), 0, [&](const Bars& b) { return ema(C(b), 20); }, T},
      {req(K::Wma, 20), 0, [&](const Bars& b) { return wma(C(b), 20); }, T},
      {req(K::Dema, 10), 0, [&](const Bars& b) {
         auto e1 = ema(C(b), 10), e2 = ema(e1, 10, first_valid(e1));
         auto o = nanv(e1.size());
         for (size_t i = first_valid(e2); i < o.size(); ++i) o[i] = 2 * e1[i] - e2[i];
         return o; }, T},
      {req(K::Tema, 10), 0, [&](const Bars& b) {
         auto e1 = ema(C(b), 10), e2 = ema(e1, 10, first_valid(e1)), e3 = ema(e2, 10, first_valid(e2));
         auto o = nanv(e1.size());
         for (size_t i = first_valid(e3); i < o.size(); ++i) o[i] = 3 * e1[i] - 3 * e2[i] + e3[i];
         return o; }, T},
      {req(K::Trima, 20), 0, [&](const Bars& b) { return trima(C(b), 20); }, T},
      {req(K::Trima, 21), 0, [&](const Bars& b) { return trima(C(b), 21); }, T},
      {req(K::Kama, 10), 0, [&](const Bars& b) { return kama(C(b), 10); }, T},
      {req(K::T3, 5, 0.7), 0, [&](const Bars& b) { return t3(C(b), 5, 0.7L); }, T},
      {req(K::Bbands, 20, 2, 1.5, 0), 0, [&](const Bars& b) {
         auto m = sma(C(b), 20), v = var(C(b), 20);
         for (size_t i = 0; i < m.size(); ++i) m[i] += 2 * std::sqrt(v[i]);
         return m; }, T},
      {req(K::Bbands, 20, 2, 1.5, 0), 2, [&](const Bars& b) {
         auto m = sma(C(b), 20), v = var(C(b), 20);
         for (size_t i = 0; i < m.size(); ++i) m[i] -= 1.5L * std::sqrt(v[i]);
         return m; }, T},
      {req(K::Rsi, 14), 0, [&](const Bars& b) { return rsi(C(b), 14, false); }, T},
      {req(K::Cmo, 14), 0, [&](const Bars& b) { return rsi(C(b), 14, true); }, T},
      {req(K::Mom, 10), 0, [&](const Bars& b) {
         auto o = nanv(b.c.size());
         for (size_t i = 10; i < o.size(); ++i) o[i] = b.c[i] - b.c[i - 10];
         return o; }, T},
      {req(K::Roc, 10), 0, [&](const Bars& b) {
         auto o = nanv(b.c.size());
         for (size_t i = 10; i < o.size(); ++i) o[i] = (b.c[i] / b.c[i - 10] - 1) * 100;
         return o; }, T},
      {req(K::Rocp, 10), 0, [&](const Bars& b) {
         auto o = nanv(b.c.size());
         for (size_t i = 10; i < o.size(); ++i) o[i] = (b.c[i] - b.c[i - 10]) / b.c[i - 10];
         return o; }, T},
      {req(K::Rocr, 10), 0, [&](const Bars& b) {
         auto o = nanv(b.c.size());
         for (size_t i = 10; i < o.size(); ++i) o[i] = b.c[i] / b.c[i - 10];
         return o; }, T},
      {req(K::Trix, 5), 0, [&](const Bars& b) {
         auto e1 = ema(C(b), 5), e2 = ema(e1, 5, first_valid(e1)), e3 = ema(e2, 5, first_valid(e2));
         auto o = nanv(e3.size());
         for (size_t i = first_valid(e3) + 1; i < o.size(); ++i) o[i] = (e3[i] / e3[i - 1] - 1) * 100;
         return o; }, T},
      {req(K::Macd, 26, 12, 9), 0, [&](const Bars& b) {
         auto f = ema(C(b), 12, 14), sl = ema(C(b), 26);
         auto m = nanv(f.size());
         for (size_t i = 25; i < m.size(); ++i) m[i] = f[i] - sl[i];
         auto sig = ema(m, 9, 25);
         for (size_t i = 0; i < m.size(); ++i)
           if (std::isnan(sig[i])) m[i] = NaNL;
         return m; }, T},
      {req(K::Macd, 12, 26, 9), 1, [&](const Bars& b) {
         auto f = ema(C(b), 12, 14), sl = ema(C(b), 26);
         auto m = nanv(f.size());
         for (size_t i = 25; i < m.size(); ++i) m[i] = f[i] - sl[i];
         return ema(m, 9, 25); }, T},
      {req(K::Apo, 12, 26, 0), 0, [&](const Bars& b) {
         auto f = sma(C(b), 12), sl = sma(C(b), 26);
         for (size_t i = 0; i < f.size(); ++i) f[i] -= sl[i];
         return f; }, T},
      {req(K::Ppo, 26, 12, 1), 0, [&](const Bars& b) {
         auto f = ema(C(b), 12), sl = ema(C(b), 26);
         for (size_t i = 0; i < f.size(); ++i) f[i] = (f[i] - sl[i]) / sl[i] * 100;
         return f; }, T},
      {req(K::Stoch, 14, 3, 3, 0), 0, [&](const Bars& b) {
         auto k = nanv(b.c.size());
         for (size_t i = 13; i < k.size(); ++i) {
           const LD hh = wmax(b.h, i, 14), ll = wmin(b.l, i, 14);
           k[i] = (b.c[i] - ll) / (hh - ll) * 100;
         }
         auto sk = sma(k, 3, 13), sd = sma(sk, 3, 15);
         for (size_t i = 0; i < sk.size(); ++i)
           if (std::isnan(sd[i])) sk[i] = NaNL;
         return sk; }, T},
      {req(K::Stochf, 14, 3, 0), 1, [&](const Bars& b) {
         auto k = nanv(b.c.size());
         for (size_t i = 13; i < k.size(); ++i) {
           const LD hh = wmax(b.h, i, 14), ll = wmin(b.l, i, 14);
           k[i] = (b.c[i] - ll) / (hh - ll) * 100;
         }
         return sma(k, 3, 13); }, T},
      {req(K::Stochrsi, 14, 14, 3, 0), 0, [&](const Bars& b) {
         auto r = rsi(C(b), 14, false);
         auto k = nanv(r.size());
         for (size_t i = 27; i < k.size(); ++i) k[i] = (r[i] - wmin(r, i, 14)) / (wmax(r, i, 14) - wmin(r, i, 14)) * 100;
         auto d = sma(k, 3, 27);
         for (size_t i = 0; i < k.size(); ++i)
           if (std::isnan(d[i])) k[i] = NaNL;
         return k; }, T},
      {req(K::Willr, 14), 0, [&](const Bars& b) {
         auto o = nanv(b.c.size());
         for (size_t i = 13; i < o.size(); ++i) {
           const LD hh = wmax(b.h, i, 14), ll = wmin(b.l, i, 14);
           o[i] = (hh - b.c[i]) / (hh - ll) * -100;
         }
         return o; }, T},
      {req(K::Aroon, 14), 1, [&](const Bars& b) {
         auto o = nanv(b.c.size());
         for (size_t i = 14; i < o.size(); ++i) {
           size_t best = i - 14;
           for (size_t j = i - 14; j <= i; ++j)
             if (b.h[j] >= b.h[best]) best = j;
           o[i] = LD(100) * (14 - (i - best)) / 14;
         }
         return o; }, T},
      {req(K::Aroonosc, 14), 0, [&](const Bars& b) {
         auto o = nanv(b.c.size());
         for (size_t i = 14; i < o.size(); ++i) {
           size_t hi = i - 14, lo = i - 14;
           for (size_t j = i - 14; j <= i; ++j) {
             if (b.h[j] >= b.h[hi]) hi = j;
             if (b.l[j] <= b.l[lo]) lo = j;
           }
           o[i] = LD(100) * (LD(hi) - LD(lo)) / 14;
         }
         return o; }, T},
      {req(K::Midpoint, 14), 0, [&](const Bars& b) {
         auto o = nanv(b.c.size());
         for (size_t i = 13; i < o.size(); ++i) o[i] = (wmax(b.c, i, 14) + wmin(b.c, i, 14)) / 2;
         return o; }, T},
      {req(K::Midprice, 14), 0, [&](const Bars& b) {
         auto o = nanv(b.c.size());
         for (size_t i = 13; i < o.size(); ++i) o[i] = (wmax(b.h, i, 14) + wmin(b.l, i, 14)) / 2;
         return o; }, T},
      {req(K::Max, 14), 0, [&](const Bars& b) {
         auto o = nanv(b.c.size());
         for (size_t i = 13; i < o.size(); ++i) o[i] = wmax(b.c, i, 14);
         return o; }, T},
      {req(K::Min, 14), 0, [&](const Bars& b) {
         auto o = nanv(b.c.size());
         for (size_t i = 13; i < o.size(); ++i) o[i] = wmin(b.c, i, 14);
         return o; }, T},
      {req(K::Cci, 20), 0, [&](const Bars& b) {
         std::vector<LD> tp(b.c.size());
         for (size_t i = 0; i < tp.size(); ++i) tp[i] = (b.h[i] + b.l[i] + b.c[i]) / 3;
         auto m = sma(tp, 20), o = nanv(tp.size());
         for (size_t i = 19; i < o.size(); ++i) {
           LD md = 0;
           for (size_t j = i - 19; j <= i; ++j) md += std::fabs(tp[j] - m[i]);
           o[i] = (tp[i] - m[i]) / (0.015L * md / 20);
         }
         return o; }, T},
      {req(K::Mfi, 14), 0, [&](const Bars& b) {
         std::vector<LD> tp(b.c.size());
         for (size_t i = 0; i < tp.size(); ++i) tp[i] = (b.h[i] + b.l[i] + b.c[i]) / 3;
         auto o = nanv(tp.size());
         for (size_t i = 14; i < o.size(); ++i) {
           LD p = 0, m = 0;
           for (size_t j = i - 13; j <= i; ++j) {
             if (tp[j] > tp[j - 1]) p += tp[j] * b.v[j];
             if (tp[j] < tp[j - 1]) m += tp[j] * b.v[j];
           }
           o[i] = 100 * p / (p + m);
         }
         return o; }, T},
      {req(K::Ultosc, 14, 7, 28), 0, [&](const Bars& b) {
         auto o = nanv(b.c.size());
         const size_t per[3] = {7, 14, 28};
         for (size_t i = 28; i < o.size(); ++i) {
           LD avg[3];
           for (int k = 0; k < 3; ++k) {
             LD bp = 0, t = 0;
             for (size_t j = i + 1 - per[k]; j <= i; ++j) {
               const LD lo = std::min(b.l[j], b.c[j - 1]), hi = std::max(b.h[j], b.c[j - 1]);
               bp += b.c[j] - lo;
               t += hi - lo;
             }
             avg[k] = bp / t;
           }
           o[i] = 100 * (4 * avg[0] + 2 * avg[1] + avg[2]) / 7;
         }
         return o; }, T},
      {req(K::Bop), 0, [&](const Bars& b) {
         auto o = nanv(b.c.size());
         for (size_t i = 0; i < o.size(); ++i) o[i] = (b.c[i] - b.o[i]) / (b.h[i] - b.l[i]);
         return o; }, T},
      {req(K::Obv), 0, [&](const Bars& b) {
         auto o = nanv(b.c.size());
         LD v = b.v[0];
         o[0] = v;
         for (size_t i = 1; i < o.size(); ++i) o[i] = v += b.c[i] > b.c[i - 1] ? b.v[i] : b.c[i] < b.c[i - 1] ? -b.v[i] : 0;
         return o; }, T},
      {req(K::Ad), 0, [&](const Bars& b) {
         auto o = nanv(b.c.size());
         LD ad = 0;
         for (size_t i = 0; i < o.size(); ++i)
           o[i] = ad += ((b.c[i] - b.l[i]) - (b.h[i] - b.c[i])) / (b.h[i] - b.l[i]) * b.v[i];
         return o; }, 1e-7},
      {req(K::Adosc, 3, 10), 0, [&](const Bars& b) {
         std::vector<LD> ad(b.c.size());
         LD a = 0;
         for (size_t i = 0; i < ad.size(); ++i) ad[i] = a += ((b.c[i] - b.l[i]) - (b.h[i] - b.c[i])) / (b.h[i] - b.l[i]) * b.v[i];
         auto o = nanv(ad.size());
         LD f = ad[0], s = ad[0];
         for (size_t i = 1; i < ad.size(); ++i) {
           f += (ad[i] - f) * 2 / 4;
           s += (ad[i] - s) * 2 / 11;
           if (i >= 9) o[i] = f - s;
         }
         return o; }, 1e-7},
      {req(K::Trange), 0, [&](const Bars& b) { return tr(b); }, T},
      {req(K::Atr, 14), 0, [&](const Bars& b) {
         auto t = tr(b);
         auto o = nanv(t.size());
         LD a = 0;
         for (size_t i = 1; i <= 14; ++i) a += t[i];
         o[14] = a /= 14;
         for (size_t i = 15; i < o.size(); ++i) o[i] = a = (a * 13 + t[i]) / 14;
         return o; }, T},
      {req(K::Natr, 14), 0, [&](const Bars& b) {
         auto t = tr(b);
         auto o = nanv(t.size());
         LD a = 0;
         for (size_t i = 1; i <= 14; ++i) a += t[i];
         a /= 14;
         o[14] = a / b.c[14] * 100;
         for (size_t i = 15; i < o.size(); ++i) {
           a = (a * 13 + t[i]) / 14;
           o[i] = a / b.c[i] * 100;
         }
         return o; }, T},
      {req(K::PlusDm, 14), 0, [&](const Bars& b) { return dmi(b, 14)[0]; }, T},
      {req(K::MinusDm, 14), 0, [&](const Bars& b) { return dmi(b, 14)[1]; }, T},
      {req(K::PlusDi, 14), 0, [&](const Bars& b) { return dmi(b, 14)[2]; }, T},
      {req(K::MinusDi, 14), 0, [&](const Bars& b) { return dmi(b, 14)[3]; }, T},
      {req(K::Dx, 14), 0, [&](const Bars& b) { return dmi(b, 14)[4]; }, T},
      {req(K::Adx, 14), 0, [&](const Bars& b) { return dmi(b, 14)[5]; }, T},
      {req(K::Adxr, 14), 0, [&](const Bars& b) {
         auto a = dmi(b, 14)[5];
         auto o = nanv(a.size());
         for (size_t i = 13; i < o.size(); ++i) o[i] = (a[i] + a[i - 13]) / 2;
         return o; }, T},
      {req(K::Sar, 0.02, 0.2), 0, [&](const Bars& b) { return sar(b, 0.02L, 0.2L); }, T},
      {req(K::Var, 20), 0, [&](const Bars& b) { return var(C(b), 20); }, T},
      {req(K::Stddev, 20, 2), 0, [&](const Bars& b) {
         auto v = var(C(b), 20);
         for (auto& x : v) x = 2 * std::sqrt(x);
         return v; }, T},
      {req(K::Linearreg, 14), 0, [&](const Bars& b) { return linreg(C(b), 14, 0); }, T},
      {req(K::LinearregSlope, 14), 0, [&](const Bars& b) { return linreg(C(b), 14, 1); }, T},
      {req(K::LinearregAngle, 14), 0, [&](const Bars& b) { return linreg(C(b), 14, 2); }, T},
      {req(K::LinearregIntercept, 14), 0, [&](const Bars& b) { return linreg(C(b), 14, 3); }, T},
      {req(K::Tsf, 14), 0, [&](const Bars& b) { return linreg(C(b), 14, 4); }, T},
      {req(K::Sum, 14), 0, [&](const Bars& b) {
         auto o = sma(C(b), 14);
         for (auto& x : o) x *= 14;
         return o; }, T},
  };
  check(cases, s, "walk");
}

TEST(IndReference, LargeOffsetsTriggerRebuilds) {
  // Prices near 50,000 moving by cents: the shifted sums and their rebuilds keep the spread.
  const Series s = random_walk(6000, 31, 50000, 0.01);
  const auto C = [](const Bars& b) { return b.c; };
  std::vector<RefCase> cases = {
      {req(K::Var, 30), 0, [&](const Bars& b) { return var(C(b), 30); }, 1e-9},
      {req(K::Stddev, 30, 1), 0, [&](const Bars& b) {
         auto v = var(C(b), 30);
         for (auto& x : v) x = std::sqrt(x);
         return v; }, 1e-9},
      {req(K::LinearregSlope, 30), 0, [&](const Bars& b) { return linreg(C(b), 30, 1); }, 1e-9},
      {req(K::Linearreg, 30), 0, [&](const Bars& b) { return linreg(C(b), 30, 0); }, 1e-9},
      {req(K::Wma, 30), 0, [&](const Bars& b) { return wma(C(b), 30); }, 1e-12},
      {req(K::Cci, 30), 0, [&](const Bars& b) {
         std::vector<LD> tp(b.c.size());
         for (size_t i = 0; i < tp.size(); ++i) tp[i] = (b.h[i] + b.l[i] + b.c[i]) / 3;
         auto m = sma(tp, 30), o = nanv(tp.size());
         for (size_t i = 29; i < o.size(); ++i) {
           LD md = 0;
           for (size_t j = i - 29; j <= i; ++j) md += std::fabs(tp[j] - m[i]);
           o[i] = (tp[i] - m[i]) / (0.015L * md / 30);
         }
         return o; }, 1e-6},
  };
  check(cases, s, "offset");

  // The variance relative to its own size, where the spread is tiny against the level.
  auto got = compute_indicators(std::vector<IndicatorReq>{req(K::Var, 30)}, s.view());
  ASSERT_TRUE(got.ok());
  const auto want = var(to_ld(s).c, 30);
  for (size_t i = 29; i < s.size(); ++i)
    ASSERT_NEAR((*got)[0][i], double(want[i]), 1e-7 * double(want[i])) << i;

  // A window of equal values after large ones gives exactly 0, never a tiny negative value.
  std::vector<double> xs;
  for (int i = 0; i < 200; ++i) xs.push_back(1e9 + (i % 7) * 1e3);
  for (int i = 0; i < 100; ++i) xs.push_back(123456.789);
  auto v = run1(req(K::Var, 20), xs);
  for (size_t i = 219; i < xs.size(); ++i) EXPECT_EQ(v[i], 0) << i;
  // A spike of 1e12 leaving the regression window: the sums are rebuilt, the slope is exact.
  std::vector<double> ys(100, 1);
  ys[10] = 1e12;
  for (size_t i = 11; i < ys.size(); ++i) ys[i] = double(i);
  auto sl = run1(req(K::LinearregSlope, 10), ys);
  for (size_t i = 20; i < ys.size(); ++i) EXPECT_NEAR(sl[i], 1.0, 1e-12) << i;
  // CCI after a level shift: the running sum has cancelled and is rebuilt.
  std::vector<double> cs;
  for (int i = 0; i < 50; ++i) cs.push_back(1e8 + i % 3);
  for (int i = 0; i < 50; ++i) cs.push_back(double(i % 5));
  auto cc = run1(req(K::Cci, 10), cs);
  for (size_t i = 60; i < cs.size(); ++i) {
    LD m = 0, md = 0;
    for (size_t j = i - 9; j <= i; ++j) m += cs[j];
    m /= 10;
    for (size_t j = i - 9; j <= i; ++j) md += std::fabs(cs[j] - m);
    EXPECT_NEAR(cc[i], double((cs[i] - m) / (0.015L * md / 10)), 1e-9) << i;
  }
}

}  // namespace
}  // namespace qb
