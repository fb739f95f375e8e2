// Validation of indicator requests and the kernel states planning gives them.
#include "engine/plan.h"
#include "common/float.h"

#include <cmath>
#include <string>


namespace qb {

namespace {


// These plain overloads win over the template for strings and C strings, which std::to_string
// cannot take. Numbers fall through to the template below.
inline std::string arg_text(const std::string& s) { return s; }
inline std::string arg_text(const char* s) { return s; }
template <class T>
std::string arg_text(T v) { return std::to_string(v); }

// Replaces each "{}" of the pattern with the next argument.
template <class... A>
std::string msg(const char* pattern, const A&... args) {
  // All arguments become text before the scan, so their types no longer matter in the loop.
  const std::string parts[] = {arg_text(args)...};
  std::string out;
  size_t next = 0;
  for (const char* c = pattern; *c; ++c) {
    // Reading c[1] is in bounds because c[0] is not the terminator. Once the arguments run out, a
    // further "{}" is copied as it stands, and surplus arguments are dropped.
    if (c[0] == '{' && c[1] == '}' && next < sizeof...(A)) {
      out += parts[next++];
      ++c;
    } else {
      out += *c;
    }
  }
  return out;
}
// Chosen for a pattern without arguments, because the template would then declare an array of no
// elements.
inline std::string msg(const char* pattern) { return pattern; }

// Gives out zeroed arrays that the kernel owns and returns raw pointers for its state. The arrays
// sit on the heap behind unique_ptr, so those pointers stay valid when fbufs or ibufs grows and
// when the Kernel is moved. They die with the kernel.
struct Builder {
  Kernel& k;
  double* doubles(int64_t n) {
    if (n < 1) n = 1;
    k.fbufs.emplace_back(new double[size_t(n)]());
    return k.fbufs.back().get();
  }
  int64_t* ints(int64_t n) {
    if (n < 1) n = 1;
    k.ibufs.emplace_back(new int64_t[size_t(n)]());
    return k.ibufs.back().get();
  }
};

// alpha = 1 - (n-1)/(n+1); the complement is kept as (n-1)/(n+1) when that is at least 0.5.
EmaBlock ema_pair(int64_t n) {
  EmaBlock b{};
  const double q = double(n - 1) / double(n + 1);
  // Subtracting from 1 a value between 0.5 and 1 is exact in floating point, so either choice of
  // beta makes alpha + beta exactly 1. n = 9 gives q = 0.8 and alpha about 0.2, and q is kept as
  // beta. n = 2 gives q = 1/3, so beta is derived from the rounded alpha instead.
  b.alpha = 1 - q;
  b.beta = q >= 0.5 ? q : 1 - b.alpha;
  b.n = n;
  b.count = 0;
  b.e = 0;
  return b;
}

struct T3Coeffs {
  double c1, c2, c3, c4;
};

// The four weights of the T3 average for volume factor v; apart from rounding they sum to 1. v = 1
// gives -1, 6, -12 and 8, and v = 0 leaves only c4 = 1. Regrouping the terms or dropping the fma
// calls can change the last bits of the results.
T3Coeffs t3_coeffs_of(double v) {
  const double v2 = v * v;
  const double v3 = v2 * v;
  T3Coeffs c;
  c.c1 = (-v) * v2;
  c.c2 = 3 * (v2 + v3);
  c.c3 = -6 * v2 - 3 * (v + v3);
  c.c4 = std::fma(3, v2, std::fma(3, v, 1) + v3);
  return c;
}

// Builds the start state for one moving average. SMA, WMA, TRIMA and KAMA get a ring from the
// builder, while the recursive types keep everything inside the state. Expects a validated type
// and n >= 1. The t3 values are copied, so the pointer need only live for the call.
MaState new_ma_state(Builder& bld, int type, int64_t n, const T3Coeffs* t3 = nullptr) {
  MaState m{};
  m.n = n;
  m.pos = 0;
  m.count = 0;
  m.ring = nullptr;
  // With period 1 every type just passes its input through, so no ring is allocated. ma_lookback
  // returns 0 for the same case, and the two must stay in step.
  if (n == 1) {
    m.kind = MaKind::Pass;
    return m;
  }
  switch (type) {
    case MA_SMA:
      m.kind = MaKind::Sma;
      m.ring = bld.doubles(n);
      m.sma.S = 0;
      break;
    case MA_EMA:
      m.kind = MaKind::Ema;
      m.ema[0] = ema_pair(n);
      break;
    case MA_WMA:
      m.kind = MaKind::Wma;
      m.ring = bld.doubles(n);
      m.wma.A = m.wma.S = m.wma.L = 0;
      m.wma.R = 0;
      // Sum of the weights 1..n, for example 15 for n = 5. The product is formed in 64 bits, since
      // n = 100000 already gives about 10^10.
      m.wma.wtot = double(n * (n + 1) / 2);
      break;
    case MA_DEMA:
      m.kind = MaKind::Dema;
      m.ema[0] = m.ema[1] = ema_pair(n);
      break;
    case MA_TEMA:
      m.kind = MaKind::Tema;
      m.ema[0] = m.ema[1] = m.ema[2] = ema_pair(n);
      break;
    case MA_TRIMA: {
      m.kind = MaKind::Trima;
      m.ring = bld.doubles(n);
      auto& t = m.trima;
      t.h = n / 2;
      t.odd = (n % 2) != 0;
      // Sum of the triangular weights. n = 5 has h = 2 and weights 1 2 3 2 1, giving 3 * 3 = 9; n
      // = 4 has h = 2 and weights 1 2 2 1, giving 2 * 3 = 6.
      const int64_t w = t.odd ? (t.h + 1) * (t.h + 1) : t.h * (t.h + 1);
      t.winv = 1.0 / double(w);
      t.T = t.S1 = t.S2 = t.L = 0;
      break;
    }
    case MA_KAMA:
      m.kind = MaKind::Kama;
      // One element more than the other rings, in line with ma_lookback, which returns n for KAMA
      // and not n - 1.
      m.ring = bld.doubles(n + 1);
      m.kama.P = m.kama.Q = m.kama.V = m.kama.K = 0;
      m.kama.Z = 0;
      break;
    case MA_T3: {
      m.kind = MaKind::T3;
      auto& t = m.t3;
      // Only the T3 indicator itself passes coefficients. Where T3 is picked through an MA type
      // parameter, as in BBANDS or STOCH, the request gives no volume factor and the fixed values
      // apply.
      if (t3) {
        t.c1 = t3->c1;
        t.c2 = t3->c2;
        t.c3 = t3->c3;
        t.c4 = t3->c4;
      } else {
        // Volume factor 0.7.
        t.c1 = -0.3429999999999999;
        t.c2 = 2.4989999999999997;
        t.c3 = -6.068999999999999;
        t.c4 = 4.912999999999999;
      }
      t.a = 2.0 / double(n + 1);
      t.b = 1 - t.a;
      t.U = 0;
      for (double& e : t.e) e = 0;
      t.s = 0;
      t.k = 0;
      break;
    }
    default:
      m.kind = MaKind::Pass;  // unreachable: types are validated before
      break;
  }
  return m;
}

// Callers build these in pairs of equal width, one with high set and one without. Each call
// allocates three buffers of w elements of its own, so the two share no storage.
ExtremeDeque new_extreme_deque(Builder& bld, int64_t w, bool high) {
  ExtremeDeque d{};
  d.blk = bld.doubles(w);
  d.sv = bld.doubles(w);
  d.si = bld.ints(w);
  d.w = w;
  d.b = 0;
  d.pos = 0;
  d.pv = 0;
  d.pi = 0;
  d.pnan = false;
  d.high = high;
  d.snan = false;
  return d;
}

// Shared by BBANDS, VAR and STDDEV. f holds the reciprocal of the period, 0.05 for n = 20.
VarState new_var_state(Builder& bld, int64_t n) {
  VarState v{};
  v.ring = bld.doubles(n);
  v.n = n;
  v.pos = 0;
  v.count = 0;
  v.R = 0;
  v.f = 1.0 / double(n);
  v.K = v.D1 = v.D2 = v.P = 0;
  return v;
}

RsiPart new_rsi(int64_t n) {
  RsiPart r{};
  r.n = n;
  r.c = 0;
  r.t = 1.0 / double(n);
  r.P = r.G = r.L = 0;
  return r;
}

DmPart new_dm(int64_t n, uint8_t mode) {
  DmPart d{};
  d.n = n;
  d.c = 0;
  d.g = 1.0 / double(n);
  d.PH = d.PL = d.PC = d.Sp = d.Sm = d.Str = d.dxsum = d.adx = d.lastdx = 0;
  d.mode = mode;
  return d;
}

// ---- checks; each returns the inner message on failure

Result<int64_t> period(IndicatorKind kind, double x, int64_t min) {
  // NaN fails the first test, and so does infinity, because infinity minus infinity is NaN. 14.5
  // leaves 0.5 and is refused too. The range is checked before the cast, so the conversion to
  // int64_t is always defined, and the upper bound keeps the integer products built from periods
  // within 64 bits.
  if (x - std::trunc(x) == 0 && x >= double(min) && x <= double(MAX_PERIOD)) return int64_t(x);
  return err(msg("{}: Periode {} ungültig (ganzzahlig, {}..100000)", kind_name(kind),
                         fmt_num(x), min));
}

Result<int> ma_type(double x) {
  // The list leaves out 7, so that number is refused like any other unknown type. Fractions and
  // NaN equal none of the entries.
  for (int t : {0, 1, 2, 3, 4, 5, 6, 8})
    if (x == double(t)) return t;
  return err(msg(
      "MA-Typ {} ungültig (0 SMA, 1 EMA, 2 WMA, 3 DEMA, 4 TEMA, 5 TRIMA, 6 KAMA, 8 T3)",
      fmt_num(x)));
}

// Unwraps a Result into a constant named var, or returns its error from the enclosing function. It
// expands to several statements, so it cannot be the body of an unbraced if, and a case that uses
// it needs its own braces because it declares variables.
#define QB_P(var, expr)                                                    \
  auto var##_r = (expr);                                                   \
  if (!var##_r.ok()) return std::move(var##_r).take_error();               \
  const auto var = *var##_r

// Called for the six plain averages only. The KAMA and T3 cases name their type directly, as they
// have other limits or parameters.
int kind_ma_type(IndicatorKind k) {
  switch (k) {
    case IndicatorKind::Sma: return MA_SMA;
    case IndicatorKind::Ema: return MA_EMA;
    case IndicatorKind::Wma: return MA_WMA;
    case IndicatorKind::Dema: return MA_DEMA;
    case IndicatorKind::Tema: return MA_TEMA;
    case IndicatorKind::Trima: return MA_TRIMA;
    case IndicatorKind::Kama: return MA_KAMA;
    default: return MA_T3;
  }
}

// Checks the parameters of an indicator kind (0..54) and builds its state.
Status build_indicator(Kernel& k, const IndicatorReq& r) {
  using K = IndicatorKind;
  // The builder refers to the same kernel whose state is filled here, so the pointers stored in st
  // and the buffers behind them have one owner.
  Builder bld{k};
  KernelState& st = k.st;
  const K kind = r.kind;
  const double* p = r.p;
  switch (kind) {
    case K::Sma: case K::Ema: case K::Wma: case K::Dema: case K::Tema: case K::Trima: {
      QB_P(n, period(kind, p[0], 1));
      st.tag = KernelTag::Ma;
      st.u.ma = new_ma_state(bld, kind_ma_type(kind), n);
      break;
    }
    case K::Kama: {
      QB_P(n, period(kind, p[0], 2));
      st.tag = KernelTag::Ma;
      st.u.ma = new_ma_state(bld, MA_KAMA, n);
      break;
    }
    case K::T3: {
      const double v = p[1];
      // Written as a negated range test so that NaN is refused as well. It runs before the period
      // check, so a request with both values wrong reports the factor.
      if (!(v >= 0 && v <= 1)) return err(msg("T3: vfactor {} außerhalb 0..1", fmt_num(v)));
      QB_P(n, period(kind, p[0], 1));
      const T3Coeffs c = t3_coeffs_of(v);
      st.tag = KernelTag::Ma;
      st.u.ma = new_ma_state(bld, MA_T3, n, &c);
      break;
    }
    case K::Bbands: {
      QB_P(n, period(kind, p[0], 2));
      QB_P(type, ma_type(p[3]));
      if (!std::isfinite(p[1]) || !std::isfinite(p[2])) return err("BBANDS: Abweichung muss endlich sein");
      st.tag = KernelTag::Bbands;
      auto& b = st.u.bb;
      b.ma = new_ma_state(bld, type, n);
      b.var = new_var_state(bld, n);
      // Inputs the average needs beyond the n - 1 that the variance window needs. For n = 20 that
      // is 0 with SMA, 1 with KAMA, 19 with DEMA (38 - 19) and 95 with T3 (114 - 19).
      b.O = ma_lookback(type, n) - n + 1;
      b.u = p[1];
      b.d = p[2];
      break;
    }
    case K::Var: {
      QB_P(n, period(kind, p[0], 1));
      st.tag = KernelTag::Var;
      st.u.var.var = new_var_state(bld, n);
      st.u.var.k = 1;
      break;
    }
    case K::Stddev: {
      if (!std::isfinite(p[1])) return err("STDDEV: Faktor muss endlich sein");
      QB_P(n, period(kind, p[0], 2));
      st.tag = KernelTag::Stddev;
      st.u.var.var = new_var_state(bld, n);
      st.u.var.k = p[1];
      break;
    }
    case K::Trange:
      st.tag = KernelTag::Trange;
      st.u.tr.PC = 0;
      st.u.tr.first = true;
      break;
    case K::Atr: case K::Natr: {
      QB_P(n, period(kind, p[0], 2));
      st.tag = KernelTag::Atr;
      auto& a = st.u.atr;
      a.n = n;
      a.c = 0;
      // n is at least 2 here, so k1 is at least 0.5 and 1 - k1 is exact. n = 14 gives 13/14 and
      // about 1/14.
      a.k1 = double(n - 1) / double(n);
      a.k2 = 1 - a.k1;
      a.PC = 0;
      a.A = 0;
      a.natr = kind == K::Natr;
      break;
    }
    case K::Rsi: case K::Cmo: {
      QB_P(n, period(kind, p[0], 2));
      st.tag = kind == K::Rsi ? KernelTag::Rsi : KernelTag::Cmo;
      st.u.rsi = new_rsi(n);
      break;
    }
    case K::Macd: {
      QB_P(a, period(kind, p[0], 2));
      QB_P(b, period(kind, p[1], 2));
      QB_P(q, period(kind, p[2], 1));
      // The shorter period becomes the fast side whatever order the request uses: 26 and 12 give f
      // = 12, s = 26 and a skip of 14. Equal periods give a skip of 0.
      const int64_t f = a < b ? a : b, s = a < b ? b : a;
      st.tag = KernelTag::Macd;
      auto& m = st.u.macd;
      m.fast = ema_pair(f);
      m.slow = ema_pair(s);
      m.skip = s - f;
      m.sig = new_ma_state(bld, MA_EMA, q);
      break;
    }
    case K::Apo: case K::Ppo: {
      QB_P(a, period(kind, p[0], 2));
      QB_P(b, period(kind, p[1], 2));
      QB_P(type, ma_type(p[2]));
      const int64_t f = a < b ? a : b, s = a < b ? b : a;
      st.tag = KernelTag::PriceOsc;
      auto& o = st.u.osc;
      o.fast = new_ma_state(bld, type, f);
      o.slow = new_ma_state(bld, type, s);
      o.Z = 0;
      // Marks the types that compute over a fixed window, as opposed to the recursive ones. KAMA
      // counts as recursive although it has a ring. limit follows the slower side, for example 25
      // for EMA with 12 and 26.
      o.window = type == MA_SMA || type == MA_WMA || type == MA_TRIMA;
      o.limit = ma_lookback(type, s);
      o.ppo = kind == K::Ppo;
      break;
    }
    case K::Mom: case K::Roc: case K::Rocp: case K::Rocr: {
      QB_P(n, period(kind, p[0], 1));
      st.tag = KernelTag::Mom;
      auto& m = st.u.mom;
      // Comparing a value with the one n inputs earlier takes n + 1 stored values, so n = 10 needs
      // 11.
      m.ring = bld.doubles(n + 1);
      m.n = n;
      m.pos = 0;
      m.count = 0;
      m.kind = kind == K::Mom ? MomKind::Mom : kind == K::Roc ? MomKind::Roc
                                                : kind == K::Rocp ? MomKind::Rocp : MomKind::Rocr;
      break;
    }
    case K::Trix: {
      QB_P(n, period(kind, p[0], 1));
      st.tag = KernelTag::Trix;
      st.u.trix.e[0] = st.u.trix.e[1] = st.u.trix.e[2] = ema_pair(n);
      // NaN stands for "no previous value yet": arithmetic with it yields NaN, where a start value
      // of 0 would look like a real figure.
      st.u.trix.R = F64_NAN;
      break;
    }
    case K::Stoch: {
      QB_P(type, ma_type(p[3]));
      QB_P(p0, period(kind, p[0], 1));
      QB_P(p1, period(kind, p[1], 1));
      QB_P(p2, period(kind, p[2], 1));
      st.tag = KernelTag::Stoch;
      auto& s = st.u.stoch;
      s.hi = new_extreme_deque(bld, p0, true);
      s.lo = new_extreme_deque(bld, p0, false);
      s.p0 = p0;
      s.count = 0;
      s.k = new_ma_state(bld, type, p1);
      s.d = new_ma_state(bld, type, p2);
      break;
    }
    case K::Stochf: {
      QB_P(type, ma_type(p[2]));
      QB_P(p0, period(kind, p[0], 1));
      QB_P(p1, period(kind, p[1], 1));
      st.tag = KernelTag::Stochf;
      auto& s = st.u.stoch;
      s.hi = new_extreme_deque(bld, p0, true);
      s.lo = new_extreme_deque(bld, p0, false);
      s.p0 = p0;
      s.count = 0;
      s.k = new_ma_state(bld, type, p1);
      s.d = s.k;
      break;
    }
    case K::Stochrsi: {
      QB_P(type, ma_type(p[3]));
      QB_P(p0, period(kind, p[0], 2));
      QB_P(p1, period(kind, p[1], 1));
      QB_P(p2, period(kind, p[2], 1));
      st.tag = KernelTag::Stochrsi;
      auto& s = st.u.srsi;
      s.rsi = new_rsi(p0);
      s.hi = new_extreme_deque(bld, p1, true);
      s.lo = new_extreme_deque(bld, p1, false);
      s.p1 = p1;
      s.count = 0;
      s.d = new_ma_state(bld, type, p2);
      break;
    }
    case K::Willr: case K::Aroon: case K::Aroonosc: {
      QB_P(n, period(kind, p[0], 2));
      // AROON measures how many bars ago the extreme occurred, from 0 to n, which takes n + 1
      // bars. WILLR looks at n bars only.
      const int64_t w = kind == K::Willr ? n : n + 1;
      st.tag = kind == K::Willr ? KernelTag::Willr : kind == K::Aroon ? KernelTag::Aroon
                                                                     : KernelTag::Aroonosc;
      auto& s = st.u.willr;
      s.hi = new_extreme_deque(bld, w, true);
      s.lo = new_extreme_deque(bld, w, false);
      s.n = n;
      s.count = 0;
      break;
    }
    case K::Cci: {
      QB_P(n, period(kind, p[0], 2));
      st.tag = KernelTag::Cci;
      auto& c = st.u.cci;
      c.ring = bld.doubles(n);
      c.n = n;
      c.w = c.b = c.E = 0;
      c.prev = c.S = c.P = 0;
      c.changed = false;
      break;
    }
    case K::Mfi: {
      QB_P(n, period(kind, p[0], 2));
      st.tag = KernelTag::Mfi;
      auto& m = st.u.mfi;
      m.pos = bld.doubles(n);
      m.neg = bld.doubles(n);
      m.n = n;
      m.w = m.c = m.Z = 0;
      m.prev = m.SP = m.SN = 0;
      break;
    }
    case K::Ultosc: {
      QB_P(a, period(kind, p[0], 1));
      QB_P(b, period(kind, p[1], 1));
      QB_P(c, period(kind, p[2], 1));
      int64_t s[3] = {a, b, c};
      // Three compare-and-swap steps sort the periods ascending. 3, 2, 1 becomes 2, 3, 1, then 2,
      // 1, 3, then 1, 2, 3, so the third step is needed. The buffers below are sized by s3, the
      // largest, which is long enough for the shorter windows as well.
      if (s[1] < s[0]) std::swap(s[0], s[1]);
      if (s[2] < s[1]) std::swap(s[1], s[2]);
      if (s[1] < s[0]) std::swap(s[0], s[1]);
      st.tag = KernelTag::Ultosc;
      auto& u = st.u.ult;
      u.s1 = s[0];
      u.s2 = s[1];
      u.s3 = s[2];
      u.bp = bld.doubles(u.s3);
      u.tr = bld.doubles(u.s3);
      u.w = u.c = u.i1 = u.i2 = u.i3 = u.Z = u.N = 0;
      u.PC = u.B1 = u.T1 = u.B2 = u.T2 = u.B3 = u.T3 = 0;
      break;
    }
    case K::PlusDm: case K::MinusDm: case K::PlusDi: case K::MinusDi: case K::Dx: case K::Adx: {
      QB_P(n, period(kind, p[0], 2));
      const uint8_t mode = kind == K::PlusDm ? DM_PLUS_DM : kind == K::MinusDm ? DM_MINUS_DM
                           : kind == K::PlusDi ? DM_PLUS_DI : kind == K::MinusDi ? DM_MINUS_DI
                           : kind == K::Dx ? DM_DX : DM_ADX;
      st.tag = KernelTag::Dm;
      st.u.dm = new_dm(n, mode);
      break;
    }
    case K::Adxr: {
      QB_P(n, period(kind, p[0], 2));
      st.tag = KernelTag::Adxr;
      st.u.adxr.dm = new_dm(n, DM_ADX);
      st.u.adxr.ring = bld.doubles(n);
      st.u.adxr.pos = 0;
      st.u.adxr.count = 0;
      break;
    }
    case K::Obv:
      st.tag = KernelTag::Obv;
      st.u.obv.obv = 0;
      st.u.obv.prev = 0;
      st.u.obv.first = true;
      break;
    case K::Bop:
      st.tag = KernelTag::Bop;
      break;
    case K::Ad:
      st.tag = KernelTag::Ad;
      st.u.ad.ad = 0;
      break;
    case K::Adosc: {
      QB_P(f, period(kind, p[0], 2));
      QB_P(s, period(kind, p[1], 2));
      st.tag = KernelTag::Adosc;
      auto& a = st.u.adosc;
      const EmaBlock ef = ema_pair(f), es = ema_pair(s);
      a.ad = 0;
      a.af = ef.alpha;
      a.bf = ef.beta;
      a.as = es.alpha;
      a.bs = es.beta;
      a.F = a.G = 0;
      a.k = 0;
      // The two periods are not sorted here, unlike MACD, so swapping them swaps the roles of F
      // and G. Only W takes the larger one: 3 and 10 give 9 in either order.
      a.W = (f > s ? f : s) - 1;
      break;
    }
    case K::Sar: {
      const double acc = p[0], mx = p[1];
      // The positive condition is negated so that NaN is refused along with negative and infinite
      // values. Zero is allowed for both.
      if (!(acc >= 0 && mx >= 0 && std::isfinite(acc) && std::isfinite(mx)))
        return err("SAR: Beschleunigung und Maximum müssen ≥ 0 sein");
      st.tag = KernelTag::Sar;
      auto& s = st.u.sar;
      // The acceleration step is capped at the maximum, so 0.3 with a maximum of 0.2 starts at
      // 0.2.
      s.a = acc < mx ? acc : mx;
      s.m = mx;
      s.AF = s.a;
      s.EP = s.s = s.PH = s.PL = 0;
      s.c = 0;
      s.lng = true;
      break;
    }
    case K::Midpoint: case K::Midprice: case K::Max: case K::Min: {
      QB_P(n, period(kind, p[0], 2));
      st.tag = KernelTag::Extreme;
      auto& e = st.u.ext;
      e.hi = new_extreme_deque(bld, n, true);
      e.lo = new_extreme_deque(bld, n, false);
      e.n = n;
      e.count = 0;
      e.kind = kind == K::Midpoint ? ExtKind::Midpoint : kind == K::Midprice ? ExtKind::Midprice
               : kind == K::Max ? ExtKind::Max : ExtKind::Min;
      break;
    }
    case K::Linearreg: case K::LinearregSlope: case K::LinearregAngle: case K::LinearregIntercept:
    case K::Tsf: {
      QB_P(n, period(kind, p[0], 2));
      st.tag = KernelTag::Linreg;
      auto& l = st.u.lr;
      l.ring = bld.doubles(n);
      l.n = n;
      l.pos = l.count = l.R = 0;
      l.sx = double(n * (n - 1) / 2);
      const double sx2 = double(n * (n - 1) * (2 * n - 1) / 6);
      // sx and sx2 are the sums of x and x squared for x = 0..n-1, and D is the denominator of the
      // least-squares slope. n = 14 gives 91, 819 and 8281 - 11466 = -3185. D would be 0 for n =
      // 1, hence the minimum period of 2. The integer product reaches about 2 * 10^15 for n =
      // 100000, which fits in 64 bits.
      l.D = l.sx * l.sx - double(n) * sx2;
      l.sy = l.sxy = l.sabs = 0;
      l.kind = kind == K::Linearreg ? LinregKind::Linreg : kind == K::LinearregSlope ? LinregKind::Slope
               : kind == K::LinearregAngle ? LinregKind::Angle
               : kind == K::LinearregIntercept ? LinregKind::Intercept : LinregKind::Tsf;
      break;
    }
    case K::Sum: {
      QB_P(n, period(kind, p[0], 2));
      st.tag = KernelTag::Sum;
      auto& s = st.u.sum;
      s.ring = bld.doubles(n);
      s.n = n;
      s.pos = s.count = 0;
      s.T = 0;
      break;
    }
    default:
      return err(msg("{} ist kein Indikator", kind_name(kind)));
  }
  return ok_status();
}

#undef QB_P

}  // namespace

// Must match how new_ma_state chains its stages, since each EMA stage adds n - 1 inputs. For n =
// 10: 9 for EMA, 18 for DEMA, 27 for TEMA, 54 for T3 and 10 for KAMA.
int64_t ma_lookback(int type, int64_t n) {
  if (n == 1) return 0;
  switch (type) {
    case MA_DEMA: return 2 * (n - 1);
    case MA_TEMA: return 3 * (n - 1);
    case MA_KAMA: return n;
    case MA_T3: return 6 * (n - 1);
    default: return n - 1;
  }
}

Result<IndicatorPlan> plan_indicators(std::span<const IndicatorReq> reqs) {
  IndicatorPlan plan;
  plan.kernels.reserve(reqs.size());
  // Timeframe of each output slot assigned so far. Its size doubles as the number of the next free
  // slot.
  std::vector<int64_t> slot_tf;
  for (size_t i = 0; i < reqs.size(); ++i) {
    const IndicatorReq& r = reqs[i];
    // Comes first because the kind is used below to look up its name and to choose the way it is
    // built.
    if (kind_index(r.kind) >= KIND_COUNT)
      return err(msg("Indikator #{}: unbekannte Art {}", i, unsigned(kind_index(r.kind))));
    const char* name = kind_name(r.kind);
    if (r.src > SRC_SLOT) return err(msg("Indikator #{}: unbekannte Quelle {}", i, r.src));
    if (r.src == SRC_SLOT) {
      // Only slots of earlier requests exist at this point, so a request cannot read itself or a
      // later one. Going through the kernels in order therefore finds each source already
      // computed.
      if (r.src_slot >= slot_tf.size())
        return err(msg("Indikator #{} ({}) verweist auf einen späteren Slot {}", i, name,
                               r.src_slot));
      if (slot_tf[r.src_slot] != r.tf)
        return err(msg("Indikator #{} ({}): Quelle hat einen anderen Timeframe", i, name));
    }
    if (r.tf < 0) return err(msg("Indikator #{} ({}): Timeframe negativ", i, name));
    if (r.src == SRC_SLOT && is_detector(r.kind))
      return err(msg("Indikator #{} ({}): Detektoren nehmen keine Indikator-Quelle", i, name));

    // The kernel is built in place, before its parameters are checked. A failure returns an error
    // and drops the whole local plan, so no half-built kernel gets out.
    Kernel& k = plan.kernels.emplace_back();
    k.kind = r.kind;
    if (is_detector(r.kind)) {
      auto det = validate_detector_params(r);
      if (!det.ok()) return err(msg("Indikator #{}: {}", i, det.error()));
      k.st.tag = KernelTag::Detector;
      k.det = std::move(*det);
    } else {
      Status s = build_indicator(k, r);
      if (!s.ok()) return err(msg("Indikator #{}: {}", i, s.error()));
    }
    k.n_out = kind_outputs(r.kind);
    if (r.tf != 0) {
      HtfAdaptor a;
      a.tf = r.tf;
      // held has no default initialiser, so all four entries must be set here. NaN marks that no
      // bucket has closed yet.
      for (double& h : a.held) h = F64_NAN;
      k.htf = a;
    }
    // Has to be read before the loop below appends this kernel's outputs. After a first kernel
    // with 3 outputs, the second gets first slot 3.
    k.first_slot = slot_tf.size();
    k.src = r.src;
    k.src_slot = r.src == SRC_SLOT ? r.src_slot : 0;
    k.started = r.src != SRC_SLOT;
    for (unsigned j = 0; j < k.n_out; ++j) slot_tf.push_back(r.tf);
  }
  // The limit applies to output slots and not to requests, so a kind with several outputs uses up
  // several.
  if (slot_tf.size() > MAX_SLOTS)
    return err(msg("zu viele Indikator-Ausgaben ({} > {})", slot_tf.size(), MAX_SLOTS));
  plan.n_slots = slot_tf.size();
  return plan;
}

}  // namespace qb
