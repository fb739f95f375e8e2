// Stepping code of every indicator kernel. This file is included by kernel_base.cpp and
// kernel_fma.cpp, each with its own QB_KNS namespace; the FMA one compiles it for processors
// with fused multiply-add. Every fused operation is written as fma() (one rounding in both
// builds: the instruction there, the C runtime's correctly rounded fma here) and the global
// -ffp-contract=off keeps all other arithmetic in the written order, so both builds give the
// same bits. Only plain fields and pointers are touched: no library templates are instantiated
// here, so nothing of this file can be shared between the two builds by the linker.
//
// Requires <cmath>, <cstdint>, <cstddef>, engine/indicator.h and engine/kernel_state.h.

namespace qb {
namespace QB_KNS {
namespace {

// Advances indicator states over a run of bars and writes one output value per bar and column.
// Control goes from eval_kernel_block to eval_block, which switches on the state's tag; cases with
// running state work on a local copy and store it back after the loop, so the next block continues
// where this one ended. NaN marks bars for which an indicator has too little input, and chained
// steps test for NaN to learn that the stage before them is not ready yet. The sliding windows are
// rings whose position, once a value is written and the position advanced, points at the oldest
// value, which is how the running sums find what leaves next.
constexpr double kNaN = __builtin_nan("");
// Smallest positive normal double. Sums below it count as zero before a division, so an empty or
// denormal denominator gives a fixed result.
constexpr double kMinNormal = 2.2250738585072014e-308;

#define QB_HOT inline __attribute__((always_inline))

QB_HOT double fmad(double a, double b, double c) { return __builtin_fma(a, b, c); }
QB_HOT double absd(double x) { return __builtin_fabs(x); }
// Relies on NaN being unequal to itself, so the build must not use options that assume NaN away;
// the warm-up handling of nearly every kernel hangs on this test.
QB_HOT bool isnand(double x) { return x != x; }
// Minimum / maximum that ignore a NaN operand.
QB_HOT double nmin(double a, double b) { return (b < a || isnand(a)) ? b : a; }
// A NaN b loses because the comparison is false, and a NaN a is replaced by b, so the result is
// NaN if both are. nmax(NaN, 0) gives 0.
QB_HOT double nmax(double a, double b) { return (b > a || isnand(a)) ? b : a; }
// Next ring slot, with p in 0 .. n-1. The wrap is a compare instead of a modulo; for n = 1 the
// position stays 0.
QB_HOT int64_t adv(int64_t p, int64_t n) { return p + 1 == n ? 0 : p + 1; }
// c ? x : +0.0 without a branch.
QB_HOT double sel0(bool c, double x) {
  // 0 - 1 is a mask of all ones and keeps every bit of x; 0 - 0 clears them all. A false c
  // therefore gives +0.0 even when x is NaN or negative.
  return __builtin_bit_cast(double, __builtin_bit_cast(uint64_t, x) & (0 - uint64_t(c)));
}


// ---------------------------------------------------------------- moving averages

QB_HOT double ema_block_step(EmaBlock& b, double x) {
  // During warm-up e holds the plain sum, so it has to start at 0; the n-th input turns it into
  // the mean, which seeds the recursion. With n = 3, inputs 3, 6, 9 return NaN, NaN, 6.
  if (b.count < b.n) {
    b.count += 1;
    b.e = x + b.e;
    if (b.count < b.n) return kNaN;
    b.e = b.e / double(b.n);
    return b.e;
  }
  // Once seeded, e is the average itself. With alpha and beta both 0.5, an average of 6 and an
  // input of 10 give 8. A NaN input stays in e from then on.
  b.e = fmad(b.beta, b.e, x * b.alpha);
  return b.e;
}

// Between calls S holds the window without its oldest value, so adding x completes it. With n = 3
// and inputs 1, 2, 3, 4, the third call has S = 6 and returns 2, then keeps 5; the fourth has 9
// and returns 3.
QB_HOT double sma_step(MaState& m, double x) {
  auto& s = m.sma;
  s.S = s.S + x;
  m.ring[m.pos] = x;
  m.pos = adv(m.pos, m.n);
  if (m.count + 1 < m.n) {
    m.count += 1;
    return kNaN;
  }
  double out = s.S / double(m.n);
  // After the advance pos is the oldest slot, the one the next call overwrites, so its value must
  // leave the sum now.
  s.S = s.S - m.ring[m.pos];
  return out;
}

// The second average is fed only with finished values of the first, starting with its seed. If
// both have length 3, the first result comes with the 3rd input and the second with the 5th, which
// is the first output.
QB_HOT double dema_step(MaState& m, double x) {
  double e1 = ema_block_step(m.ema[0], x);
  if (isnand(e1)) return kNaN;
  double e2 = ema_block_step(m.ema[1], e1);
  return isnand(e2) ? kNaN : (e1 + e1) - e2;
}

// Same chaining with a third stage: with three lengths of 3 the first output comes with the 7th
// input. A stage that is not ready returns NaN, and the return here keeps that NaN out of the next
// stage's sum.
QB_HOT double tema_step(MaState& m, double x) {
  double e1 = ema_block_step(m.ema[0], x);
  if (isnand(e1)) return kNaN;
  double e2 = ema_block_step(m.ema[1], e1);
  if (isnand(e2)) return kNaN;
  double e3 = ema_block_step(m.ema[2], e2);
  if (isnand(e3)) return kNaN;
  // The grouping is part of the result: another order of these operations could round differently.
  return (e1 * 3 - e2 * 3) + e3;
}

struct Sums2 {
  double a, b;
};

// Plain and weighted sum of a ring, oldest (weight 1) to newest (weight n).
__attribute__((noinline)) Sums2 wma_sums(const double* ring, int64_t pos, int64_t n) {
  // pos must be the oldest slot, as it is after a write and an advance. For values 1, 2, 3 this
  // returns S = 6 and W = 1 + 4 + 9 = 14.
  double S = 0, W = 0;
  for (int64_t j = 1; j <= n; ++j) {
    const double v = ring[pos];
    S = S + v;
    W = W + double(j) * v;
    pos = adv(pos, n);
  }
  return {S, W};
}

// A carries the weighted sum with every weight lowered by one, so the oldest value has weight 0
// and the new input only adds n * x. With n = 3 and inputs 1, 2, 3, W is 9 + 5 = 14 and A becomes
// 14 - 6 = 8; the next input 4 gives W = 12 + 8 = 20, equal to 2 + 6 + 12.
QB_HOT double wma_step(MaState& m, double x) {
  auto& s = m.wma;
  const int64_t n = m.n;
  m.ring[m.pos] = x;
  m.pos = adv(m.pos, n);
  if (m.count + 1 < n) {
    m.count += 1;
    // Builds the same lowered form in advance: after n - 1 inputs the weights are 1 .. n-1, just
    // what the first full window needs in A.
    s.A = s.A + double(m.count) * x;
    s.S = s.S + x;
    return kNaN;
  }
  // Runs once, on the first full window. The branch above stops count at n - 1, and setting it to
  // n here keeps the rebuild countdown from being restarted.
  if (m.count < n) {
    m.count = n;
    s.R = 8 * n;
  }
  // L is the value that left the window, saved by the previous call. On the first full window
  // nothing has left yet, so L has to be 0 at that point.
  s.S = (s.S + x) - s.L;
  double W = double(n) * x + s.A;
  s.R -= 1;
  // Rounding errors pile up in the running sums, so both are summed afresh on every 8n-th full
  // window (every 24th for n = 3). This must come before A is derived, or the old error would live
  // on in A.
  if (s.R == 0) {
    const Sums2 r = wma_sums(m.ring, m.pos, n);
    s.S = r.a;
    W = r.b;
    s.R = 8 * n;
  }
  // Saved now because the next call writes x into this slot before it uses L.
  s.L = m.ring[m.pos];
  // Subtracting the plain sum lowers every weight by one, ready for the next input.
  s.A = W - s.S;
  return W / s.wtot;
}

// Triangular weights through three sums: T is the weighted sum, S1 the plain sum of the older
// half, S2 that of the newer half. When the window moves, older values lose one unit of weight and
// newer ones gain one, so T changes by whole half sums.
QB_HOT double trima_step(MaState& m, double x) {
  auto& s = m.trima;
  const int64_t n = m.n;
  m.ring[m.pos] = x;
  m.pos = adv(m.pos, n);
  if (m.count + 1 < n) {
    m.count += 1;
    return kNaN;
  }
  if (m.count < n) {
    m.count = n;
    // The older half takes the middle value of an odd window. With h = 2, n = 5 splits into 3 and
    // 2 values (weights 1 2 3 2 1) and n = 4 into 2 and 2 (weights 1 2 2 1).
    const int64_t k = s.odd ? s.h + 1 : s.h;
    double T = 0, run = 0;
    // Older half, from its newest value back to the oldest: weights k .. 1.
    for (int64_t j = k - 1; j >= 0; --j) {
      run = run + m.ring[(m.pos + j) % n];
      // Adding the running sum at each step counts a value once for every step since it was met,
      // which produces the weights without multiplying.
      T = T + run;
    }
    // After the loop run is the plain sum of the older half, which the sliding update needs as its
    // start.
    s.S1 = run;
    double run2 = 0;
    // Newer half, from its oldest value to the newest: weights n - k .. 1.
    for (int64_t j = k; j < n; ++j) {
      run2 = run2 + m.ring[(m.pos + j) % n];
      T = T + run2;
    }
    s.S2 = run2;
    s.T = T;
    s.L = m.ring[m.pos];
    return T * s.winv;
  }
  // Slot of the value that crosses from the newer to the older half. It is found in the window
  // that already contains x, hence the offset n - 1 - h from the new oldest slot.
  int64_t mi = m.pos + (n - 1 - s.h);
  if (mi >= n) mi -= n;
  const double mid = m.ring[mi];
  // In an even window the crossing value keeps its weight, so it is taken out of the gain. For n =
  // 5 with 1 .. 5 in the window, T = 27, S1 = 6 and S2 = 9; input 6 gives 27 - 6 + 9 + 6 = 36. T
  // must be updated before S1 and S2, as it needs their old values.
  s.T = ((s.T - s.S1) + (s.odd ? s.S2 : s.S2 - mid)) + x;
  s.S1 = (s.S1 - s.L) + mid;
  s.S2 = (s.S2 - mid) + x;
  s.L = m.ring[m.pos];
  return s.T * s.winv;
}

// An efficiency ratio of 1 gives a smoothing factor of 2/3 and a ratio of 0 gives 2/31; the factor
// is squared before use.
constexpr double kKamaSpan = 0.6021505376344085;  // 2/3 - 2/31 in doubles
constexpr double kKamaSlow = 0.06451612903225806;  // 2/31

// Adaptive average: the net move over n steps divided by the sum of the single moves sets how fast
// K follows the price. The ring has n + 1 slots, so after the advance pos holds the value from n
// inputs ago.
QB_HOT double kama_step(MaState& m, double x) {
  auto& s = m.kama;
  const int64_t n = m.n;
  const int64_t c = m.count;
  m.ring[m.pos] = x;
  m.pos = adv(m.pos, n + 1);
  const double Pp = s.P;
  const double D = x - Pp;
  s.P = x;
  // The count stops at n + 1, which marks the sliding phase.
  if (c <= n) m.count = c + 1;
  if (c == 0) return kNaN;
  // For c < n this slot has not been written yet; the value is read but used only from c == n on.
  const double O = m.ring[m.pos];
  auto er = [&]() {
    // Covers a window without moves and a small negative remainder of rounding, neither of which
    // may be divided by. A NaN V fails the test and goes on to the ratio.
    if (s.V <= 0) return 1.0;
    // A NaN ratio stays NaN: a NaN input keeps the average NaN for good.
    const double q = absd(x - O) / s.V;
    return 1.0 < q ? 1.0 : q;
  };
  if (c <= n) {
    s.V = absd(D) + s.V;
    s.Z = D == 0 ? s.Z + 1 : 0;
    if (c < n) return kNaN;
    s.Q = O;
    double ER = er();
    double sc = fmad(ER, kKamaSpan, kKamaSlow);
    // There is no earlier average at the first full window, so the previous price stands in for
    // it. With n = 2 and prices 10, 11, 13: V = 3, the ratio is 3 / 3 = 1, and K = 11 + 2 * 4/9,
    // about 11.89.
    s.K = fmad(D, sc * sc, Pp);
    return s.K;
  }
  // Q is the value that was n inputs back on the previous call, so |Q - O| is the oldest single
  // move, the one now leaving the window.
  s.V = absd(D) + (s.V - absd(s.Q - O));
  s.Z = D == 0 ? s.Z + 1 : 0;
  double ER;
  // The last n moves were all exactly 0, so V is set to an exact 0 and loses any rounding
  // remainder that would otherwise act as movement. Z is capped so that it cannot grow without
  // end.
  if (s.Z >= n) {
    s.Z = n;
    s.V = 0;
    ER = 1;
  } else {
    ER = er();
  }
  s.Q = O;
  double sc = fmad(ER, kKamaSpan, kKamaSlow);
  s.K = fmad(x - s.K, sc * sc, s.K);
  return s.K;
}

// Only the last four stages enter the result; the first two just feed them. The nesting of the
// fused operations fixes the rounding.
QB_HOT double t3_value(const MaState& m) {
  auto& s = m.t3;
  return fmad(s.c4, s.e[2], fmad(s.c3, s.e[3], fmad(s.c1, s.e[5], s.c2 * s.e[4])));
}

// Index i must lie in 0 .. 5; other values fall into the last stage.
QB_HOT double t3_get(const double (&e)[6], int i) {
  switch (i) {
    case 0: return e[0];
    case 1: return e[1];
    case 2: return e[2];
    case 3: return e[3];
    case 4: return e[4];
    default: return e[5];
  }
}

QB_HOT void t3_set(double (&e)[6], int i, double v) {
  switch (i) {
    case 0: e[0] = v; break;
    case 1: e[1] = v; break;
    case 2: e[2] = v; break;
    case 3: e[3] = v; break;
    case 4: e[4] = v; break;
    default: e[5] = v; break;
  }
}

// Six chained averages seeded one after another: s counts the seeded stages, U sums values for the
// next seed and k counts them. With n = 3 the stages are seeded at inputs 3, 5, 7, 9, 11 and 13,
// and the 13th input gives the first output.
QB_HOT double t3_step(MaState& m, double x) {
  auto& s = m.t3;
  const int64_t n = m.n;
  if (s.s == 6) {
    s.e[0] = fmad(s.b, s.e[0], x * s.a);
    s.e[1] = fmad(s.b, s.e[1], s.e[0] * s.a);
    s.e[2] = fmad(s.b, s.e[2], s.e[1] * s.a);
    s.e[3] = fmad(s.b, s.e[3], s.e[2] * s.a);
    s.e[4] = fmad(s.b, s.e[4], s.e[3] * s.a);
    s.e[5] = fmad(s.b, s.e[5], s.e[4] * s.a);
    return t3_value(m);
  }
  if (s.s == 0) {
    s.U = s.U + x;
    s.k += 1;
    if (s.k >= n) {
      s.e[0] = s.U / double(n);
      s.s = 1;
      s.k = 0;
      // The fresh seed is already the first of the n values the next stage averages, so the sum
      // starts with it and only n - 1 more are awaited.
      s.U = s.e[0];
    }
    return kNaN;
  }
  // Constant indices only, so the cascade can stay in registers.
  s.e[0] = fmad(s.b, s.e[0], x * s.a);
  // A stage is advanced only if it has been seeded, and the stages go in order because each one
  // reads the new value of the one before.
  if (s.s > 1) s.e[1] = fmad(s.b, s.e[1], s.e[0] * s.a);
  if (s.s > 2) s.e[2] = fmad(s.b, s.e[2], s.e[1] * s.a);
  if (s.s > 3) s.e[3] = fmad(s.b, s.e[3], s.e[2] * s.a);
  if (s.s > 4) s.e[4] = fmad(s.b, s.e[4], s.e[3] * s.a);
  // Adds the newest value of the last seeded stage, which feeds the stage still being seeded.
  s.U = t3_get(s.e, s.s - 1) + s.U;
  s.k += 1;
  if (s.k >= n - 1) {
    t3_set(s.e, s.s, s.U / double(n));
    s.s += 1;
    s.k = 0;
    // The last seed completes the cascade, so this same input already yields an output.
    if (s.s == 6) return t3_value(m);
    s.U = t3_get(s.e, s.s - 1);
  }
  return kNaN;
}

// Picks the type at run time for each input. Plain EMA uses only the first of the chained blocks.
QB_HOT double ma_step(MaState& m, double x) {
  switch (m.kind) {
    case MaKind::Pass: return x;
    case MaKind::Sma: return sma_step(m, x);
    case MaKind::Ema: return ema_block_step(m.ema[0], x);
    case MaKind::Wma: return wma_step(m, x);
    case MaKind::Dema: return dema_step(m, x);
    case MaKind::Tema: return tema_step(m, x);
    case MaKind::Trima: return trima_step(m, x);
    case MaKind::Kama: return kama_step(m, x);
    case MaKind::T3: return t3_step(m, x);
  }
  return kNaN;
}

// The step of one known type (or the pass-through), for loops specialised on the type.
template <MaKind KT>
QB_HOT double ma_step_as(MaState& m, double x) {
  // A kernel with two averages may have one that passes its input through, so this test remains at
  // run time while the type itself is a compile-time constant.
  if (m.kind == MaKind::Pass) return x;
  switch (KT) {
    case MaKind::Pass: return x;
    case MaKind::Sma: return sma_step(m, x);
    case MaKind::Ema: return ema_block_step(m.ema[0], x);
    case MaKind::Wma: return wma_step(m, x);
    case MaKind::Dema: return dema_step(m, x);
    case MaKind::Tema: return tema_step(m, x);
    case MaKind::Trima: return trima_step(m, x);
    case MaKind::Kama: return kama_step(m, x);
    case MaKind::T3: return t3_step(m, x);
  }
  return x;
}

// Carries a type constant in a C++ type, so that a generic lambda can read it with decltype and
// use it as a template argument.
template <MaKind KT>
struct MaOf {
  static constexpr MaKind kind = KT;
};

// Calls f(MaOf<kind>{}) with the type of the moving averages a kernel holds.
template <class F>
QB_HOT void with_ma_kind(MaKind a, MaKind b, F&& f) {
  // The averages of one kernel must share one type or pass through: the first that is no
  // pass-through decides, and ma_step_as then steps both with its algorithm.
  const MaKind k = a != MaKind::Pass ? a : b;
  switch (k) {
    case MaKind::Pass: f(MaOf<MaKind::Pass>{}); break;
    case MaKind::Sma: f(MaOf<MaKind::Sma>{}); break;
    case MaKind::Ema: f(MaOf<MaKind::Ema>{}); break;
    case MaKind::Wma: f(MaOf<MaKind::Wma>{}); break;
    case MaKind::Dema: f(MaOf<MaKind::Dema>{}); break;
    case MaKind::Tema: f(MaOf<MaKind::Tema>{}); break;
    case MaKind::Trima: f(MaOf<MaKind::Trima>{}); break;
    case MaKind::Kama: f(MaOf<MaKind::Kama>{}); break;
    case MaKind::T3: f(MaOf<MaKind::T3>{}); break;
  }
}

template <class Step>
QB_HOT void ma_loop(MaState& m, const double* src, size_t count, double* out, Step step) {
  // out may alias the double fields of the state as far as the compiler can tell. Working on a
  // local copy spares reloading the fields after each store to out; the copy must be written back
  // at the end.
  MaState loc = m;
  for (size_t i = 0; i < count; ++i) out[i] = step(loc, src[i]);
  m = loc;
}

QB_HOT void ma_block(MaState& m, const double* src, size_t count, double* out) {
  switch (m.kind) {
    case MaKind::Pass:
      for (size_t i = 0; i < count; ++i) out[i] = src[i];
      return;
    case MaKind::Sma: return ma_loop(m, src, count, out, [](MaState& s, double x) { return sma_step(s, x); });
    case MaKind::Ema:
      return ma_loop(m, src, count, out, [](MaState& s, double x) { return ema_block_step(s.ema[0], x); });
    case MaKind::Wma: return ma_loop(m, src, count, out, [](MaState& s, double x) { return wma_step(s, x); });
    case MaKind::Dema: return ma_loop(m, src, count, out, [](MaState& s, double x) { return dema_step(s, x); });
    case MaKind::Tema: return ma_loop(m, src, count, out, [](MaState& s, double x) { return tema_step(s, x); });
    case MaKind::Trima: return ma_loop(m, src, count, out, [](MaState& s, double x) { return trima_step(s, x); });
    case MaKind::Kama: return ma_loop(m, src, count, out, [](MaState& s, double x) { return kama_step(s, x); });
    case MaKind::T3: return ma_loop(m, src, count, out, [](MaState& s, double x) { return t3_step(s, x); });
  }
}

// ---------------------------------------------------------------- window extremes

struct Extreme {
  int64_t bar;
  double v;
};

// Summary of a run of inputs under the extreme rule: the extreme of the inputs before the
// run's oldest NaN (NaN when the run starts with one); nan = the run holds a NaN. Among equal
// values the newest counts. Combining an older run with a newer one is associative, so the
// window extreme is the combination of a suffix of the previous block of w inputs and a prefix
// of the current one (constant work per input, no rescans): the result equals that of the
// monotonic deque, where a NaN is never removed and shields older entries from removal.
struct Ext {
  double v;
  int64_t bar;
  bool nan;
};

// The comparison includes equality, so the newer of two equal values wins. With a NaN on either
// side it is false and the older value stays.
template <bool High>
QB_HOT bool newer_wins(double newer, double older) {
  return High ? newer >= older : newer <= older;
}

template <bool High>
QB_HOT Ext ext_combine(const Ext& older, const Ext& newer) {
  // A NaN in the older run hides everything after it, so the newer run cannot change the result.
  if (older.nan) return older;
  // A NaN newer value never wins the comparison, so it needs no case of its own.
  const bool w = newer_wins<High>(newer.v, older.v);
  // Combining {5, bar 3} with {5, bar 4} gives bar 4. The older run has no NaN here, so the flag
  // of the newer run is that of the whole.
  return Ext{w ? newer.v : older.v, w ? newer.bar : older.bar, newer.nan};
}

QB_HOT Ext ext_of(double x, int64_t bar) { return Ext{x, bar, isnand(x)}; }

// Fills sv[j] and si[j] with the extreme of blk[j .. w-1] and its bar, walking backwards. For
// highs 4, 7, 2 with last_bar = 5, sv becomes 7, 7, 2 and si becomes 4, 4, 5.
template <bool High>
__attribute__((noinline)) void ext_suffixes(const double* blk, double* sv, int64_t* si, int64_t w,
                                            int64_t last_bar, bool any_nan) {
  if (!any_nan) {
    // No NaN in the block: plain extremes, the newer one kept on ties.
    double v = blk[w - 1];
    int64_t b = last_bar;
    sv[w - 1] = v;
    si[w - 1] = b;
    for (int64_t j = w - 2; j >= 0; --j) {
      const double x = blk[j];
      // Strict on purpose: the walk goes towards older values, and an equal older one must not
      // replace the newer.
      const bool older = High ? x > v : x < v;
      v = older ? x : v;
      b = older ? last_bar - (w - 1 - j) : b;
      sv[j] = v;
      si[j] = b;
    }
    return;
  }
  Ext acc = ext_of(blk[w - 1], last_bar);
  sv[w - 1] = acc.v;
  // The NaN flag is packed into the bar number as its complement. Bars start at 0, and ~0 is -1,
  // so even bar 0 can be told apart, which a plain minus sign could not do.
  si[w - 1] = acc.nan ? ~acc.bar : acc.bar;
  for (int64_t j = w - 2; j >= 0; --j) {
    acc = ext_combine<High>(ext_of(blk[j], last_bar - (w - 1 - j)), acc);
    sv[j] = acc.v;
    si[j] = acc.nan ? ~acc.bar : acc.bar;
  }
}

// Combines the running extreme of the current block with a stored suffix of the block before. With
// w = 4, bar 5 is at pos 1: the prefix covers bars 4 and 5 and the suffix from slot 2 covers bars
// 2 and 3. In the first w - 1 bars the result covers a partial window, which callers must mask.
template <bool High>
QB_HOT Extreme extreme_step(ExtremeDeque& d, double x) {
  const int64_t t = d.b;
  const int64_t pos = d.pos;
  const Ext e = ext_of(x, t);
  Ext pre = pos == 0 ? e : ext_combine<High>(Ext{d.pv, d.pi, d.pnan}, e);
  d.pv = pre.v;
  d.pi = pre.bar;
  d.pnan = pre.nan;
  d.blk[pos] = x;
  Ext r = pre;
  // No suffix exists during the first block, and none is needed at the last slot, where the prefix
  // is the whole window.
  if (t >= d.w && pos + 1 != d.w) {
    const int64_t si = d.si[pos + 1];
    const Ext suf{d.sv[pos + 1], si < 0 ? ~si : si, si < 0};
    r = ext_combine<High>(suf, pre);
  }
  if (pos + 1 == d.w) {
    // Must run after the suffix lookup above, since it overwrites the arrays of the previous
    // block. At this point the prefix spans the full block, so its flag tells whether the block
    // has a NaN.
    ext_suffixes<High>(d.blk, d.sv, d.si, d.w, t, pre.nan);
    d.pos = 0;
  } else {
    d.pos = pos + 1;
  }
  d.b = t + 1;
  return Extreme{r.bar, r.v};
}

struct ExtremePairOut {
  Extreme hi, lo;
};

// Steps the highest of xh and the lowest of xl over the same window at once: both halves share
// their window length, bar counter and block position.
QB_HOT ExtremePairOut extreme_pair(ExtremeDeque& dh, ExtremeDeque& dl, double xh, double xl) {
  // Counter, position and length are read from dh alone and written to both, so the two deques
  // need equal lengths and must be stepped together from the start.
  const int64_t t = dh.b;
  const int64_t pos = dh.pos;
  const int64_t w = dh.w;
  const Ext eh = ext_of(xh, t), el = ext_of(xl, t);
  const Ext ph = pos == 0 ? eh : ext_combine<true>(Ext{dh.pv, dh.pi, dh.pnan}, eh);
  const Ext pl = pos == 0 ? el : ext_combine<false>(Ext{dl.pv, dl.pi, dl.pnan}, el);
  dh.pv = ph.v;
  dh.pi = ph.bar;
  dh.pnan = ph.nan;
  dl.pv = pl.v;
  dl.pi = pl.bar;
  dl.pnan = pl.nan;
  dh.blk[pos] = xh;
  dl.blk[pos] = xl;
  Ext rh = ph, rl = pl;
  if (t >= w && pos + 1 != w) {
    const int64_t sih = dh.si[pos + 1], sil = dl.si[pos + 1];
    rh = ext_combine<true>(Ext{dh.sv[pos + 1], sih < 0 ? ~sih : sih, sih < 0}, ph);
    rl = ext_combine<false>(Ext{dl.sv[pos + 1], sil < 0 ? ~sil : sil, sil < 0}, pl);
  }
  // Suffixes are rebuilt only when a block is complete: w slots of work once per w inputs.
  int64_t np = pos + 1;
  if (np == w) {
    ext_suffixes<true>(dh.blk, dh.sv, dh.si, w, t, ph.nan);
    ext_suffixes<false>(dl.blk, dl.sv, dl.si, w, t, pl.nan);
    np = 0;
  }
  dh.pos = dl.pos = np;
  dh.b = dl.b = t + 1;
  return {Extreme{rh.bar, rh.v}, Extreme{rl.bar, rl.v}};
}

// The same windows when only the extreme value is wanted (no bar numbers): STOCH, STOCHF,
// STOCHRSI, WILLR and the window-extreme kernels. A deque is stepped by one family only.
struct ExtV {
  double v;
  bool nan;
};

// ext_combine without the bar: a NaN newer value never wins, so one test covers both cases.
template <bool High>
QB_HOT ExtV extv_combine(const ExtV& older, const ExtV& newer) {
  if (older.nan) return older;
  const bool w = newer_wins<High>(newer.v, older.v);
  return ExtV{w ? newer.v : older.v, newer.nan};
}

// Here the integer array holds plain 0 or 1 flags instead of bar numbers, so arrays filled by this
// function cannot be read by extreme_step, nor the reverse.
template <bool High>
__attribute__((noinline)) void extv_suffixes(const double* blk, double* sv, int64_t* sf, int64_t w,
                                             bool any_nan) {
  // A block without NaN leaves the flags of some earlier block in sf. The callers' snan field says
  // whether the flags are current and has to be tested before they are read.
  if (!any_nan) {
    double v = blk[w - 1];
    sv[w - 1] = v;
    for (int64_t j = w - 2; j >= 0; --j) {
      const double x = blk[j];
      const bool older = High ? x > v : x < v;
      v = older ? x : v;
      sv[j] = v;
    }
    return;
  }
  ExtV acc{blk[w - 1], isnand(blk[w - 1])};
  sv[w - 1] = acc.v;
  sf[w - 1] = acc.nan;
  for (int64_t j = w - 2; j >= 0; --j) {
    acc = extv_combine<High>(ExtV{blk[j], isnand(blk[j])}, acc);
    sv[j] = acc.v;
    sf[j] = acc.nan;
  }
}

template <bool High>
QB_HOT double extremev_step(ExtremeDeque& d, double x) {
  const int64_t t = d.b;
  const int64_t pos = d.pos;
  const ExtV e{x, isnand(x)};
  const ExtV pre = pos == 0 ? e : extv_combine<High>(ExtV{d.pv, d.pnan}, e);
  d.pv = pre.v;
  d.pnan = pre.nan;
  d.blk[pos] = x;
  ExtV r = pre;
  if (t >= d.w && pos + 1 != d.w)
    r = extv_combine<High>(ExtV{d.sv[pos + 1], d.snan && d.si[pos + 1] != 0}, pre);
  // The flags were filled only if the finished block had a NaN; snan records that for the lookups
  // of the whole next block.
  if (pos + 1 == d.w) {
    extv_suffixes<High>(d.blk, d.sv, d.si, d.w, pre.nan);
    d.snan = pre.nan;
    d.pos = 0;
  } else {
    d.pos = pos + 1;
  }
  d.b = t + 1;
  return r.v;
}

struct PairV {
  double hi, lo;
};

// Same window rule as extremev_step for a high and a low series in lockstep; position and counter
// come from dh and are copied to dl.
QB_HOT PairV extremev_pair(ExtremeDeque& dh, ExtremeDeque& dl, double xh, double xl) {
  const int64_t t = dh.b;
  const int64_t pos = dh.pos;
  const int64_t w = dh.w;
  const ExtV eh{xh, isnand(xh)}, el{xl, isnand(xl)};
  const ExtV ph = pos == 0 ? eh : extv_combine<true>(ExtV{dh.pv, dh.pnan}, eh);
  const ExtV pl = pos == 0 ? el : extv_combine<false>(ExtV{dl.pv, dl.pnan}, el);
  dh.pv = ph.v;
  dh.pnan = ph.nan;
  dl.pv = pl.v;
  dl.pnan = pl.nan;
  dh.blk[pos] = xh;
  dl.blk[pos] = xl;
  ExtV rh = ph, rl = pl;
  if (t >= w && pos + 1 != w) {
    rh = extv_combine<true>(ExtV{dh.sv[pos + 1], dh.snan && dh.si[pos + 1] != 0}, ph);
    rl = extv_combine<false>(ExtV{dl.sv[pos + 1], dl.snan && dl.si[pos + 1] != 0}, pl);
  }
  // The lookup above has finished with the old suffixes and flags, so both may now be replaced
  // together.
  int64_t np = pos + 1;
  if (np == w) {
    extv_suffixes<true>(dh.blk, dh.sv, dh.si, w, ph.nan);
    extv_suffixes<false>(dl.blk, dl.sv, dl.si, w, pl.nan);
    dh.snan = ph.nan;
    dl.snan = pl.nan;
    np = 0;
  }
  dh.pos = dl.pos = np;
  dh.b = dl.b = t + 1;
  return {rh.v, rl.v};
}

QB_HOT Extreme extreme_hi(ExtremeDeque& d, double x) { return extreme_step<true>(d, x); }
QB_HOT Extreme extreme_lo(ExtremeDeque& d, double x) { return extreme_step<false>(d, x); }

// The tolerance is relative to the size of the values: 100 and 100 are flat, 100.01 and 100 are
// not. Two zeros count as flat because of the >=, and a NaN gives false, so it reaches the
// caller's division and stays NaN.
QB_HOT bool flat_range(double hh, double ll) {
  return (absd(ll) + absd(hh)) * 1e-14 >= absd(hh - ll);
}

// ---------------------------------------------------------------- RSI part

QB_HOT double rsi_step(RsiPart& r, double x) {
  // c counts inputs. The first one only sets the reference price, the next n changes are summed,
  // and the n-th of them gives the first result. With n = 2 and t = 0.5, inputs 10, 12, 11 give G
  // = 1, L = 0.5 and 66.67.
  const int64_t c = r.c;
  if (c == 0) {
    r.P = x;
    r.c = 1;
    return kNaN;
  }
  const double d = x - r.P;
  const double gain = d > 0 ? d : 0.0;
  // For a fall gain is 0 and loss becomes -d, for a rise it is exactly 0. A NaN change leaves gain
  // at 0 but makes loss NaN, so it does enter the averages.
  const double loss = gain - d;
  r.P = x;
  if (c <= r.n) {
    r.c = c + 1;
    r.G = r.G + gain;
    r.L = r.L + loss;
    if (c < r.n) return kNaN;
    r.L = r.L * r.t;
    r.G = r.G * r.t;
  } else {
    const double n1 = double(r.n - 1);
    // The old average counts n - 1 times and the new change once. Going on from G = 1, L = 0.5
    // with a rise of 2 gives G = 1.5 and L = 0.25.
    r.G = (r.G * n1 + gain) * r.t;
    r.L = (loss + r.L * n1) * r.t;
  }
  const double s = r.L + r.G;
  // 50 only for a flat window; a NaN that entered the averages stays NaN.
  if (isnand(s)) return kNaN;
  return s >= kMinNormal ? (r.G / s) * 100 : 50.0;
}

// Same warm-up as rsi_step, but the result is the difference of gains and losses over their sum,
// from -100 to 100, and a flat window gives 0. G = 1 and L = 0.5 give 33.33.
QB_HOT double cmo_step(RsiPart& r, double x) {
  const int64_t c = r.c;
  if (c == 0) {
    r.P = x;
    r.c = 1;
    return kNaN;
  }
  const double d = x - r.P;
  const double gain = d > 0 ? d : 0.0;
  const double loss = gain - d;
  r.P = x;
  if (c <= r.n) {
    r.c = c + 1;
    r.G = r.G + gain;
    r.L = r.L + loss;
    if (c < r.n) return kNaN;
    r.G = r.G / double(r.n);
    r.L = r.L / double(r.n);
  } else {
    const double u = r.t;
    // Moves the average by the fraction t towards the new change. It is written in another form
    // than in rsi_step, and merging the two would change the last bits.
    r.G = (gain * u - u * r.G) + r.G;
    r.L = (loss * u - u * r.L) + r.L;
  }
  const double s = r.L + r.G;
  if (isnand(s)) return kNaN;
  return s >= kMinNormal ? ((r.G - r.L) / s) * 100 : 0.0;
}

// ---------------------------------------------------------------- variance

double variance_pass(const double* ring, int64_t pos, int64_t n, double s, double& sum) {
  // Returns the sum of squared distances from the shift s and hands back the plain sum of
  // distances through the reference. pos must be the oldest slot.
  double total = 0;
  sum = 0;
  for (int64_t j = 0; j < n; ++j) {
    const double d = ring[pos] - s;
    total = total + d * d;
    sum = sum + d;
    pos = adv(pos, n);
  }
  return total;
}

// K is the shift, P the peak of the squared sum, D1 and D2 the shifted sums without the value that
// leaves next, and out the variance.
struct VarRebuild {
  double K, P, D1, D2, out;
};

// Exact rebuild of the shifted sums from the window (oldest to newest); L leaves next.
__attribute__((noinline)) VarRebuild variance_rebuild(const double* ring, int64_t pos, int64_t n,
                                                      double f, double x, double L) {
  double mean = 0;
  {
    int64_t p = pos;
    for (int64_t j = 0; j < n; ++j) {
      mean = mean + ring[p];
      p = adv(p, n);
    }
  }
  // Up to here mean holds the plain sum of the window; multiplying by f makes it the mean, which
  // becomes the new shift.
  double s = mean * f;
  double sum;
  double total = variance_pass(ring, pos, n, s, sum);
  double o = f * total;
  double fs = f * sum;
  double t = o - fs * fs;
  // The variance is tiny beside the mean square around s, as when all values are equal and the
  // rounded mean is off in its last bit. Shifting by x itself makes the distances of such a window
  // exactly 0.
  if (1e-6 * o > t) {
    s = x;
    total = variance_pass(ring, pos, n, s, sum);
    o = f * total;
    fs = f * sum;
    t = o - fs * fs;
  }
  // D1 and D2 are returned with L already taken out, the form variance_step keeps between calls. A
  // variance below 1e-12 of o, or a negative one, is rounding noise and becomes 0.
  return {s, total, sum - (L - s), total - (L - s) * (L - s), t < o * 1e-12 ? 0.0 : t};
}

// Keeps sums of (value - K) and its square, so a large common offset does not eat up the
// precision. With n = 3, f = 1/3 and inputs 10, 12, 14: K = 10, h = 6, r = 20, and the variance is
// 20/3 - 4, about 2.67.
QB_HOT double variance_step(VarState& v, double x) {
  v.ring[v.pos] = x;
  v.pos = adv(v.pos, v.n);
  bool first = false;
  if (v.count < v.n) {
    if (v.count == 0) v.K = x;
    v.count += 1;
    if (v.count < v.n) {
      const double y = x - v.K;
      v.D1 = v.D1 + y;
      v.D2 = v.D2 + y * y;
      return kNaN;
    }
    first = true;
  }
  if (first) {
    // Limits how long the sums run without a rebuild to 32n full windows. The count is set on the
    // first full window only.
    v.R = 32 * v.n;
    v.P = v.D2;
  }
  const double K = v.K;
  const double y = x - K;
  const double h = v.D1 + y;
  const double r = y * y + v.D2;
  // P remembers the largest squared sum since the last rebuild. Rounding errors in D2 are of that
  // scale even after the large values have left.
  if (r > v.P) v.P = r;
  const double L = v.ring[v.pos];
  // h and r still describe the full window and are used below; the fields already drop the oldest
  // value for the next call.
  v.D1 = h - (L - K);
  v.D2 = r - (L - K) * (L - K);
  v.R -= 1;
  if (v.R > 0) {
    const double hf = h * v.f;
    const double var = r * v.f - hf * hf;
    // The result is used only if it is not small beside the peak; otherwise it may be mostly
    // rounding error, and the sums are rebuilt. A NaN result also returns here, so a NaN input
    // stays in the sums at least until the countdown rebuilds them.
    if (!(v.P * v.f * 1e-6 > var)) return var;
  }
  v.R = 32 * v.n;
  const VarRebuild b = variance_rebuild(v.ring, v.pos, v.n, v.f, x, L);
  v.K = b.K;
  v.P = b.P;
  v.D1 = b.D1;
  v.D2 = b.D2;
  return b.out;
}

// ---------------------------------------------------------------- true range and DM

QB_HOT double true_range(double PC, double H, double Lo) {
  // Largest of high - low and the distances of both from the previous close. If only the previous
  // close is NaN, both comparisons fail and high - low is returned; a NaN high or low gives NaN.
  const double a = absd(PC - H);
  const double hl = H - Lo;
  const double t1 = a > hl ? a : hl;
  const double b = absd(PC - Lo);
  return b > t1 ? b : t1;
}

// Splits each bar into upward and downward movement and smooths both along with the true range;
// the mode selects what is returned. The first bar only supplies the previous high, low and close.
QB_HOT double dm_step(DmPart& s, double H, double Lo, double C) {
  const int64_t c = s.c;
  if (c == 0) {
    s.PH = H;
    s.PL = Lo;
    s.PC = C;
    s.c = 1;
    return kNaN;
  }
  const double up = H - s.PH;
  const double down = s.PL - Lo;
  // Only the larger movement counts, and only if positive. Highs 10 to 13 and lows 8 to 7 give up
  // = 3 and down = 1, so 3 counts upwards and nothing downwards; equal movements count for neither
  // side.
  const bool pc = (down < up) & (up > 0);
  const bool mc = (up < down) & (down > 0);
  const double pdm = sel0(pc, up);
  const double mdm = sel0(mc, down);
  const double TR = true_range(s.PC, H, Lo);
  s.PH = H;
  s.PL = Lo;
  s.PC = C;
  s.c = c + 1;
  const int64_t n = s.n;
  // Bars 1 .. n-1 are summed without decay. The two plain movement modes return that sum on bar n
  // - 1, one bar before the ratio modes have their first value.
  if (c < n) {
    s.Sp = s.Sp + pdm;
    s.Sm = s.Sm + mdm;
    s.Str = s.Str + TR;
    if (c == n - 1) {
      if (s.mode == DM_PLUS_DM) return s.Sp;
      if (s.mode == DM_MINUS_DM) return s.Sm;
    }
    return kNaN;
  }
  const double g = s.g;
  // Keeps a decaying sum, not an average: with g = 0.2, a sum of 10 and a movement of 3 become 3 +
  // 10 - 2 = 11.
  s.Sp = pdm + (s.Sp - g * s.Sp);
  s.Sm = mdm + (s.Sm - g * s.Sm);
  s.Str = TR + (s.Str - g * s.Str);
  switch (s.mode) {
    case DM_PLUS_DM: return s.Sp;
    case DM_MINUS_DM: return s.Sm;
    case DM_PLUS_DI: return s.Str >= kMinNormal ? (s.Sp / s.Str) * 100 : 0.0;
    case DM_MINUS_DI: return s.Str >= kMinNormal ? (s.Sm / s.Str) * 100 : 0.0;
    default: break;
  }
  const double pdi = (s.Sp / s.Str) * 100;
  const double mdi = (s.Sm / s.Str) * 100;
  const double sum = mdi + pdi;
  const double dx = (absd(mdi - pdi) / sum) * 100;
  // Without range or movement dx is meaningless, possibly a division by 0, and must not be used. A
  // NaN passes as valid because both comparisons are false, and so spreads into the result.
  const bool valid = !(s.Str < kMinNormal || absd(sum) < 1e-14);
  if (s.mode == DM_DX) {
    if (valid) s.lastdx = dx;
    // A bar without a valid dx repeats the last one.
    return s.lastdx;
  }
  // ADX begins as the mean of the n values of bars n .. 2n-1; with n = 14 the first output falls
  // on bar 27, counted from 0.
  const int64_t o = 2 * n - 1;
  if (valid) {
    if (c < o) {
      s.dxsum = s.dxsum + dx;
      return kNaN;
    }
    if (c == o) {
      s.dxsum = s.dxsum + dx;
      s.adx = s.dxsum / double(n);
      return s.adx;
    }
    s.adx = s.adx - g * (s.adx - dx);
    return s.adx;
  }
  if (c < o) return kNaN;
  // An invalid bar adds nothing to dxsum, but the seed is still due on bar o and the divisor stays
  // n.
  if (c == o) s.adx = s.dxsum / double(n);
  return s.adx;
}

// Whether dm_step has left every warm-up branch of the state's mode for good.
QB_HOT bool dm_steady(const DmPart& s) { return s.mode == DM_ADX ? s.c > 2 * s.n - 1 : s.c >= s.n; }

// dm_step for a steady state of one mode, over bars i .. count-1: the same arithmetic with the
// mode and phase tests hoisted out of the loop.
template <uint8_t MODE>
QB_HOT void dm_steady_loop(DmPart& st, const double* H, const double* Lw, const double* C, size_t i,
                           size_t count, double* out) {
  const double g = st.g;
  double PH = st.PH, PL = st.PL, PC = st.PC, Sp = st.Sp, Sm = st.Sm, Str = st.Str;
  double adx = st.adx, lastdx = st.lastdx;
  // i moves during the loop, so the start is kept to count the bars handled.
  const size_t first = i;
  for (; i < count; ++i) {
    const double h = H[i], lo = Lw[i];
    const double up = h - PH;
    const double down = PL - lo;
    const double pdm = sel0((down < up) & (up > 0), up);
    const double mdm = sel0((up < down) & (down > 0), down);
    const double TR = true_range(PC, h, lo);
    PH = h;
    PL = lo;
    PC = C[i];
    // Sums the mode does not need are left as they were, so a state that has been through this
    // loop cannot go on in another mode.
    if (MODE != DM_MINUS_DM && MODE != DM_MINUS_DI) Sp = pdm + (Sp - g * Sp);
    if (MODE != DM_PLUS_DM && MODE != DM_PLUS_DI) Sm = mdm + (Sm - g * Sm);
    if (MODE != DM_PLUS_DM && MODE != DM_MINUS_DM) Str = TR + (Str - g * Str);
    if (MODE == DM_PLUS_DM) {
      out[i] = Sp;
    } else if (MODE == DM_MINUS_DM) {
      out[i] = Sm;
    } else if (MODE == DM_PLUS_DI) {
      out[i] = Str >= kMinNormal ? (Sp / Str) * 100 : 0.0;
    } else if (MODE == DM_MINUS_DI) {
      out[i] = Str >= kMinNormal ? (Sm / Str) * 100 : 0.0;
    } else {
      const double pdi = (Sp / Str) * 100;
      const double mdi = (Sm / Str) * 100;
      const double sum = mdi + pdi;
      const double dx = (absd(mdi - pdi) / sum) * 100;
      const bool valid = !(Str < kMinNormal || absd(sum) < 1e-14);
      if (MODE == DM_DX) {
        lastdx = valid ? dx : lastdx;
        out[i] = lastdx;
      } else {
        adx = valid ? adx - g * (adx - dx) : adx;
        out[i] = adx;
      }
    }
  }
  st.PH = PH;
  st.PL = PL;
  st.PC = PC;
  st.Sp = Sp;
  st.Sm = Sm;
  st.Str = Str;
  st.adx = adx;
  st.lastdx = lastdx;
  // dm_step counts one per bar; adding the bars here keeps its phase tests correct if it takes
  // over again.
  st.c += int64_t(count - first);
}

// ---------------------------------------------------------------- regression

struct Sums3 {
  double sxy, sabs, sy;
};

// Window sums from the oldest value (x = n - 1 bars ago) to the newest (x = 0).
__attribute__((noinline)) Sums3 linreg_sums(const double* ring, int64_t pos, int64_t n) {
  // pos must be the oldest slot. For the values 1, 2, 4 this gives sxy = 2 * 1 + 1 * 2 + 0 = 4 and
  // sy = 7. sabs measures the size of the window for the caller's rounding check.
  double sxy = 0, sabs = 0, sy = 0;
  for (int64_t j = 0; j < n; ++j) {
    const double v = ring[pos];
    sxy = sxy + double(n - 1 - j) * v;
    sabs = sabs + absd(v);
    sy = sy + v;
    pos = adv(pos, n);
  }
  return {sxy, sabs, sy};
}

// Mean deviations of G consecutive CCI bars, summed side by side, each over slots 0 .. n-1 in
// order. The ring holds the state after the last bar of the group; slot0 is the slot the first
// bar wrote (the group wrote slot0 .. slot0+G-1 modulo n), old[q] what slot q held before.
template <int G>
QB_HOT void cci_mean_dev(const double* ring, int64_t n, int64_t slot0, const double* old,
                         const double* mean, double* md) {
  // Uses the compiler's vector extension with four doubles per vector. G must be a multiple of 4
  // and at most n, or the group would write some slot twice and old could not describe it.
  typedef double v4 __attribute__((vector_size(32)));
  typedef int64_t v4i __attribute__((vector_size(32)));
  constexpr int NV = G / 4;
  v4 mv[NV], acc[NV];
  v4i lane[NV];
  // Clears the sign bit of each lane, which is the absolute value.
  const v4i nosign = {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX};
  for (int v = 0; v < NV; ++v) {
    mv[v] = v4{mean[4 * v], mean[4 * v + 1], mean[4 * v + 2], mean[4 * v + 3]};
    acc[v] = v4{0, 0, 0, 0};
    lane[v] = v4i{4 * v, 4 * v + 1, 4 * v + 2, 4 * v + 3};
  }
  // Slots the group did not write hold the same value for every bar of the group.
  auto normal = [&](int64_t j0, int64_t j1) {
    for (int64_t j = j0; j < j1; ++j) {
      const double r = ring[j];
      const v4 x = {r, r, r, r};
      for (int v = 0; v < NV; ++v) acc[v] = acc[v] + (v4)((v4i)(x - mv[v]) & nosign);
    }
  };
  // Slot written by group bar q: the bars before q still see its old value.
  auto special = [&](int64_t j, int64_t q) {
    const double r = ring[j], o = old[q];
    const v4 now = {r, r, r, r}, before = {o, o, o, o};
    const v4i q4 = {q, q, q, q};
    for (int v = 0; v < NV; ++v) {
      // A lane is a bar of the group. Bars before q had not seen the new value when their
      // deviation was due, so they take the old one.
      const v4 x = lane[v] < q4 ? before : now;
      acc[v] = acc[v] + (v4)((v4i)(x - mv[v]) & nosign);
    }
  };
  if (slot0 + G <= n) {
    normal(0, slot0);
    for (int64_t q = 0; q < G; ++q) special(slot0 + q, q);
    normal(slot0 + G, n);
  } else {
    // The group wrapped round the end of the ring. With n = 10, slot0 = 7 and G = 8, head is 5:
    // slots 0 .. 4 belong to bars 3 .. 7, slots 5 and 6 are untouched, and slots 7 .. 9 belong to
    // bars 0 .. 2. Walking in slot order adds in the same order as the single-bar loop.
    const int64_t head = slot0 + G - n;  // slots 0 .. head-1 were written by the last bars
    for (int64_t j = 0; j < head; ++j) special(j, n - slot0 + j);
    normal(head, slot0);
    for (int64_t j = slot0; j < n; ++j) special(j, j - slot0);
  }
  for (int v = 0; v < NV; ++v)
    for (int k = 0; k < 4; ++k) md[4 * v + k] = acc[v][k];
}

// ---------------------------------------------------------------- the kernel block

void eval_block(KernelState& st, const double* src, size_t count, const BarView& bars, size_t start,
                double* out, size_t stride) {
  // bars is shifted by start here, while src and out must already point at the first bar of the
  // block, so index i means the same bar in all of them. Output columns lie stride apart.
  const double* O = bars.o + start;
  const double* H = bars.h + start;
  const double* Lw = bars.l + start;
  const double* C = bars.c + start;
  const double* V = bars.v + start;
  double* out1 = out + stride;
  double* out2 = out + 2 * stride;
  switch (st.tag) {
    case KernelTag::Ma:
      ma_block(st.u.ma, src, count, out);
      return;
    case KernelTag::Bbands: {
      auto& S0 = st.u.bb;
      with_ma_kind(S0.ma.kind, S0.ma.kind, [&](auto T) {
        constexpr MaKind KT = decltype(T)::kind;
        MaState ma = S0.ma;
        VarState var = S0.var;
        // A count of inputs still to wait; inside this lambda it hides the array of opens.
        int64_t O = S0.O;
        const double u = S0.u, d = S0.d;
        for (size_t i = 0; i < count; ++i) {
          const double x = src[i];
          // Runs before the wait test, because the average must also see the inputs the variance
          // skips.
          const double m = ma_step_as<KT>(ma, x);
          if (O > 0) {
            // The variance starts so that its window fills when the average gives its first value.
            O -= 1;
            out[i] = out1[i] = out2[i] = kNaN;
            continue;
          }
          const double v = variance_step(var, x);
          if (isnand(m) || isnand(v)) {
            out[i] = out1[i] = out2[i] = kNaN;
            continue;
          }
          const double sigma = v == 0 ? 0.0 : __builtin_sqrt(v);
          double up, lo;
          // Equal multipliers use two roundings for the upper band, unequal ones a fused
          // operation. The last bit can differ, so the branches cannot be merged without changing
          // results.
          if (u != d) {
            up = fmad(sigma, u, m);
            lo = m - d * sigma;
          } else {
            up = m + u * sigma;
            lo = m - u * sigma;
          }
          out[i] = up;
          out1[i] = m;
          out2[i] = lo;
        }
        S0.ma = ma;
        S0.var = var;
        S0.O = O;
      });
      return;
    }
    case KernelTag::Var: {
      auto s = st.u.var;
      for (size_t i = 0; i < count; ++i) out[i] = variance_step(s.var, src[i]);
      st.u.var = s;
      return;
    }
    case KernelTag::Stddev: {
      auto s = st.u.var;
      for (size_t i = 0; i < count; ++i) {
        const double v = variance_step(s.var, src[i]);
        // variance_step gives no negative value: small or negative results go to the rebuild,
        // which turns them into 0. The root needs no guard; NaN stays NaN.
        const double sd = __builtin_sqrt(v);
        out[i] = s.k == 1 ? sd : sd * s.k;
      }
      st.u.var = s;
      return;
    }
    case KernelTag::Trange: {
      auto s = st.u.tr;
      for (size_t i = 0; i < count; ++i) {
        // The first bar has no previous close, so it gives NaN and only stores its own.
        if (s.first) {
          s.first = false;
          out[i] = kNaN;
        } else {
          out[i] = true_range(s.PC, H[i], Lw[i]);
        }
        s.PC = C[i];
      }
      st.u.tr = s;
      return;
    }
    case KernelTag::Atr: {
      auto s = st.u.atr;
      for (size_t i = 0; i < count; ++i) {
        const int64_t c = s.c;
        if (c == 0) {
          out[i] = kNaN;
          s.PC = C[i];
          s.c = 1;
          continue;
        }
        const double TR = true_range(s.PC, H[i], Lw[i]);
        s.PC = C[i];
        if (c <= s.n) s.c = c + 1;
        // Bars 1 .. n-1 are summed and bar n turns the sum into a mean. With n = 3 the first
        // output is on bar 3, the mean of the ranges of bars 1, 2 and 3.
        if (c < s.n) {
          s.A = TR + s.A;
          out[i] = kNaN;
          continue;
        }
        if (c == s.n) {
          s.A = (TR + s.A) / double(s.n);
        } else {
          s.A = fmad(s.k1, s.A, TR * s.k2);
        }
        if (s.natr) {
          const double cl = C[i];
          // Expressed in percent of the close; a close of 0 gives 0 in place of an infinity.
          out[i] = cl != 0 ? (s.A / cl) * 100 : 0.0;
        } else {
          out[i] = s.A;
        }
      }
      st.u.atr = s;
      return;
    }
    case KernelTag::Rsi: {
      auto s = st.u.rsi;
      for (size_t i = 0; i < count; ++i) out[i] = rsi_step(s, src[i]);
      st.u.rsi = s;
      return;
    }
    case KernelTag::Cmo: {
      auto s = st.u.rsi;
      for (size_t i = 0; i < count; ++i) out[i] = cmo_step(s, src[i]);
      st.u.rsi = s;
      return;
    }
    case KernelTag::Macd: {
      auto s = st.u.macd;
      for (size_t i = 0; i < count; ++i) {
        const double x = src[i];
        const double slow = ema_block_step(s.slow, x);
        double fast;
        // Delays the shorter average so that both can be seeded on the same input. With lengths 12
        // and 26 and a skip of 14, both give their first value on the 26th input.
        if (s.skip > 0) {
          s.skip -= 1;
          fast = kNaN;
        } else {
          fast = ema_block_step(s.fast, x);
        }
        if (isnand(slow) || isnand(fast)) {
          out[i] = out1[i] = out2[i] = kNaN;
          continue;
        }
        const double macd = fast - slow;
        const double sig = ma_step(s.sig, macd);
        // The difference is withheld until the signal line is ready too, so all three columns
        // start on the same bar.
        if (isnand(sig)) {
          out[i] = out1[i] = out2[i] = kNaN;
          continue;
        }
        out[i] = macd;
        out1[i] = sig;
        out2[i] = macd - sig;
      }
      st.u.macd = s;
      return;
    }
    case KernelTag::PriceOsc: {
      auto& S0 = st.u.osc;
      with_ma_kind(S0.slow.kind, S0.fast.kind, [&](auto T) {
        constexpr MaKind KT = decltype(T)::kind;
        MaState slow_ma = S0.slow, fast_ma = S0.fast;
        int64_t Z = S0.Z;
        const int64_t limit = S0.limit;
        const bool ppo = S0.ppo, window = S0.window;
        for (size_t i = 0; i < count; ++i) {
          const double x = src[i];
          // Length of the current run of zero inputs.
          Z = x == 0 ? Z + 1 : 0;
          const double slow = ma_step_as<KT>(slow_ma, x);
          const double fast = ma_step_as<KT>(fast_ma, x);
          if (isnand(slow) || isnand(fast)) {
            out[i] = kNaN;
            continue;
          }
          const double diff = fast - slow;
          if (!ppo) {
            out[i] = diff;
          } else if (window && Z > limit) {
            Z = limit;
            out[i] = 0;
          } else {
            out[i] = absd(slow) < 1e-14 ? 0.0 : (diff / slow) * 100;
          }
        }
        S0.slow = slow_ma;
        S0.fast = fast_ma;
        S0.Z = Z;
      });
      return;
    }
    case KernelTag::Mom: {
      auto s = st.u.mom;
      // One slot more than the distance, so that after the write and advance pos holds the value
      // from n inputs ago.
      const int64_t m = s.n + 1;
      for (size_t i = 0; i < count; ++i) {
        const double x = src[i];
        s.ring[s.pos] = x;
        s.pos = adv(s.pos, m);
        if (s.count < s.n) {
          s.count += 1;
          out[i] = kNaN;
          continue;
        }
        const double o = s.ring[s.pos];
        // For x = 12 and o = 10 the four kinds give 2, 20, 0.2 and 1.2. The three ratio kinds
        // return 0 when the old value is 0.
        switch (s.kind) {
          case MomKind::Mom: out[i] = x - o; break;
          case MomKind::Roc: out[i] = o == 0 ? 0.0 : (x / o - 1) * 100; break;
          case MomKind::Rocp: out[i] = o == 0 ? 0.0 : (x - o) / o; break;
          case MomKind::Rocr: out[i] = o == 0 ? 0.0 : x / o; break;
        }
      }
      st.u.mom = s;
      return;
    }
    case KernelTag::Trix: {
      auto s = st.u.trix;
      for (size_t i = 0; i < count; ++i) {
        const double e1 = ema_block_step(s.e[0], src[i]);
        if (isnand(e1)) { out[i] = kNaN; continue; }
        const double e2 = ema_block_step(s.e[1], e1);
        if (isnand(e2)) { out[i] = kNaN; continue; }
        const double e3 = ema_block_step(s.e[2], e2);
        if (isnand(e3)) { out[i] = kNaN; continue; }
        // R is the previous triple average and must start as NaN: the first finished value only
        // serves as the reference for the next bar.
        if (isnand(s.R)) out[i] = kNaN;
        else if (s.R != 0) out[i] = (e3 / s.R - 1) * 100;
        else out[i] = 0;
        s.R = e3;
      }
      st.u.trix = s;
      return;
    }
    case KernelTag::Stoch:
    case KernelTag::Stochf: {
      auto& S0 = st.u.stoch;
      const bool slow = st.tag == KernelTag::Stoch;
      with_ma_kind(S0.k.kind, S0.d.kind, [&](auto T) {
        constexpr MaKind KT = decltype(T)::kind;
        ExtremeDeque hi = S0.hi, lo = S0.lo;
        MaState mk = S0.k, md = S0.d;
        int64_t cnt = S0.count;
        const int64_t p0 = S0.p0;
        for (size_t i = 0; i < count; ++i) {
          const PairV e = extremev_pair(hi, lo, H[i], Lw[i]);
          const double hh = e.hi, ll = e.lo;
          // The extremes were stepped before this test, so the window fills up while the outputs
          // are still NaN.
          if (cnt + 1 < p0) {
            cnt += 1;
            out[i] = out1[i] = kNaN;
            continue;
          }
          // Position of the close in the range: with hh = 20, ll = 10 and a close of 17 it is 70.
          // A flat range gives 0.
          const double fk = flat_range(hh, ll) ? 0.0 : ((C[i] - ll) / (hh - ll)) * 100;
          // Leaves before the averages are stepped, since one NaN fed into them would stay there.
          if (isnand(fk)) { out[i] = out1[i] = kNaN; continue; }
          const double a = ma_step_as<KT>(mk, fk);
          if (isnand(a)) { out[i] = out1[i] = kNaN; continue; }
          // The fast form returns the raw value with its average and never steps md; the slow form
          // returns that average and an average of it.
          if (!slow) {
            out[i] = fk;
            out1[i] = a;
            continue;
          }
          const double d = ma_step_as<KT>(md, a);
          if (isnand(d)) { out[i] = out1[i] = kNaN; continue; }
          out[i] = a;
          out1[i] = d;
        }
        S0.hi = hi;
        S0.lo = lo;
        S0.k = mk;
        S0.d = md;
        S0.count = cnt;
      });
      return;
    }
    case KernelTag::Stochrsi: {
      auto& S0 = st.u.srsi;
      with_ma_kind(S0.d.kind, S0.d.kind, [&](auto T) {
        constexpr MaKind KT = decltype(T)::kind;
        RsiPart rsi = S0.rsi;
        ExtremeDeque hi = S0.hi, lo = S0.lo;
        MaState md = S0.d;
        int64_t cnt = S0.count;
        const int64_t p1 = S0.p1;
        for (size_t i = 0; i < count; ++i) {
          const double r = rsi_step(rsi, src[i]);
          // Values before the RSI is ready do not enter the window, so cnt counts finished RSI
          // values, not bars.
          if (isnand(r)) { out[i] = out1[i] = kNaN; continue; }
          // The same series feeds both sides, giving the highest and lowest RSI of the window.
          const PairV e = extremev_pair(hi, lo, r, r);
          const double hh = e.hi, ll = e.lo;
          if (cnt + 1 < p1) {
            cnt += 1;
            out[i] = out1[i] = kNaN;
            continue;
          }
          const double fk = flat_range(hh, ll) ? 0.0 : ((r - ll) / (hh - ll)) * 100;
          if (isnand(fk)) { out[i] = out1[i] = kNaN; continue; }
          const double d = ma_step_as<KT>(md, fk);
          if (isnand(d)) { out[i] = out1[i] = kNaN; continue; }
          out[i] = fk;
          out1[i] = d;
        }
        S0.rsi = rsi;
        S0.hi = hi;
        S0.lo = lo;
        S0.d = md;
        S0.count = cnt;
      });
      return;
    }
    case KernelTag::Willr: {
      auto s = st.u.willr;
      ExtremeDeque hi = s.hi, lo = s.lo;
      for (size_t i = 0; i < count; ++i) {
        const PairV e = extremev_pair(hi, lo, H[i], Lw[i]);
        const double hh = e.hi, ll = e.lo;
        if (s.count + 1 < s.n) {
          s.count += 1;
          out[i] = kNaN;
          continue;
        }
        if (flat_range(hh, ll)) {
          out[i] = 0;
          continue;
        }
        // hh = 20, ll = 10 and a close of 17 give -30. The clamp handles a close outside the
        // range; a NaN passes both comparisons unchanged.
        double R = ((hh - C[i]) / (hh - ll)) * (-100.0);
        if (R > 0) R = 0;
        else if (R < -100) R = -100;
        out[i] = R;
      }
      s.hi = hi;
      s.lo = lo;
      st.u.willr = s;
      return;
    }
    case KernelTag::Aroon:
    case KernelTag::Aroonosc: {
      auto s = st.u.willr;
      ExtremeDeque hi = s.hi, lo = s.lo;
      const double scale = 100.0 / double(s.n);
      const bool osc = st.tag == KernelTag::Aroonosc;
      for (size_t i = 0; i < count; ++i) {
        // Number of the current bar, read before the step below increases it.
        const int64_t k = hi.b;
        const ExtremePairOut e = extreme_pair(hi, lo, H[i], Lw[i]);
        const Extreme eh = e.hi, el = e.lo;
        if (k < s.n) {
          out[i] = kNaN;
          if (!osc) out1[i] = kNaN;
          continue;
        }
        if (osc) {
          out[i] = double(eh.bar - el.bar) * scale;
        } else {
          // The distance from bar k - n, scaled so that an extreme on the current bar gives 100.
          // With n = 10, k = 20 and the low on bar 17 this is 7 * 10 = 70. The low goes into the
          // first column, the high into the second.
          out[i] = double(el.bar + s.n - k) * scale;
          out1[i] = double(eh.bar + s.n - k) * scale;
        }
      }
      s.hi = hi;
      s.lo = lo;
      st.u.willr = s;
      return;
    }
    case KernelTag::Cci: {
      auto s = st.u.cci;
      const int64_t n = s.n;
      size_t i = 0;
      // Warm-up bars: no running sum yet.
      for (; i < count && s.b + 1 < n; ++i) {
        const double tp = ((H[i] + Lw[i]) + C[i]) / 3;
        // E counts how often in a row the typical price was equal to the one before.
        if (s.b > 0) s.E = tp == s.prev ? s.E + 1 : 0;
        s.b += 1;
        s.prev = tp;
        s.ring[s.w] = tp;
        s.w += 1;
        out[i] = kNaN;
      }
      // Full bars, in groups of eight or four when the window is long enough: the state advances bar by
      // bar, then the four mean deviations are summed side by side, each in slot order.
      while (i < count) {
        // A group may not be longer than the window, so that each of its bars writes a slot of its
        // own.
        const size_t g = (n >= 8 && count - i >= 8) ? 8 : (n >= 4 && count - i >= 4) ? 4 : 1;
        double tp[8], mean[8], old[8];
        int64_t slot[8];
        for (size_t k = 0; k < g; ++k) {
          const double t = ((H[i + k] + Lw[i + k]) + C[i + k]) / 3;
          tp[k] = t;
          s.b = n;
          if (t == s.prev) {
            s.E = s.E + 1 < n ? s.E + 1 : n;
          } else {
            s.E = 0;
          }
          s.prev = t;
          // Slot n - 1 closes a round of the ring and gets a full sum below, so the running update
          // is skipped for it. The first full bar always lands there, which is why warm-up needs
          // no sum.
          const bool last = s.w == n - 1;
          old[k] = s.ring[s.w];
          slot[k] = s.w;
          if (!last && t != old[k]) {
            s.S = (t - old[k]) + s.S;
            s.changed = true;
          }
          s.ring[s.w] = t;
          if (absd(s.S) > s.P) s.P = absd(s.S);
          // Sums afresh once per round, when the sum has shrunk well below its peak and old
          // rounding errors weigh more, or when all n values have become equal. changed keeps an
          // already exact sum from being redone on each further equal bar.
          if (last || s.P > 1.5 * absd(s.S) || (s.changed && s.E >= n - 1)) {
            double S = 0;
            for (int64_t j = 0; j < n; ++j) S = S + s.ring[j];
            s.S = S;
            s.P = absd(S);
            s.changed = false;
          }
          mean[k] = s.S / double(n);
          s.w = last ? 0 : s.w + 1;
        }
        double md[8];
        if (g == 1) {
          double m = 0;
          // Adds in slot order like cci_mean_dev, so the result does not depend on how the bars
          // were grouped.
          for (int64_t j = 0; j < n; ++j) m = m + absd(s.ring[j] - mean[0]);
          md[0] = m;
        } else {
          // Bar k of the group sees the ring as it is now, except that the slots written by the
          // later bars of the group still hold their earlier values.
          if (g == 8) {
            cci_mean_dev<8>(s.ring, n, slot[0], old, mean, md);
          } else {
            cci_mean_dev<4>(s.ring, n, slot[0], old, mean, md);
          }
        }
        for (size_t k = 0; k < g; ++k) {
          const double tol = absd(mean[k]) * 1e-14;
          const double mdn = md[k] / double(n);
          double o;
          // Differences within 1e-14 of the mean are rounding noise and give 0. Otherwise, a price
          // of 105 with mean 100 and mean deviation 10 gives 5 / 0.15, about 33.3.
          if (tol >= absd(tp[k] - mean[k]) || tol >= absd(mdn)) {
            o = 0;
          } else {
            const double kk = mdn * 0.015;
            // A very small deviation can underflow to 0 when multiplied, hence the second test.
            o = kk == 0 ? 0.0 : (tp[k] - mean[k]) / kk;
          }
          out[i + k] = o;
        }
        i += g;
      }
      st.u.cci = s;
      return;
    }
    case KernelTag::Mfi: {
      auto s = st.u.mfi;
      const int64_t n = s.n;
      for (size_t i = 0; i < count; ++i) {
        const double tp = ((H[i] + Lw[i]) + C[i]) / 3;
        const int64_t c = s.c;
        if (c == 0) {
          s.prev = tp;
          s.c = 1;
          out[i] = kNaN;
          continue;
        }
        // From here on slot w holds the flow that leaves the window; it must be subtracted before
        // it is overwritten below.
        if (c > n) {
          s.SP = s.SP - s.pos[s.w];
          s.SN = s.SN - s.neg[s.w];
        }
        // A price change within rounding noise counts as no flow at all.
        const double raw = absd(tp - s.prev) <= (absd(s.prev) + absd(tp)) * 1e-14 ? 0.0 : tp * V[i];
        double pf, nf;
        if (tp - s.prev < 0) {
          pf = 0;
          nf = raw;
        } else {
          pf = raw;
          nf = 0;
        }
        s.prev = tp;
        s.pos[s.w] = pf;
        s.neg[s.w] = nf;
        s.SP = pf + s.SP;
        s.SN = nf + s.SN;
        s.Z = raw == 0 ? s.Z + 1 : 0;
        // All n flows in the window are 0, so the sums are set to an exact 0 and rounding
        // remainders cannot produce a ratio.
        if (s.Z >= n) {
          s.Z = n;
          s.SP = 0;
          s.SN = 0;
        }
        s.w = adv(s.w, n);
        if (c <= n) s.c = c + 1;
        if (c >= n) {
          const double total = s.SN + s.SP;
          // Keeps the positive sum within 0 .. total, as rounding can push it slightly outside. SP
          // = 30 and SN = 10 give 75.
          out[i] = total <= 0 ? 0.0 : (nmin(nmax(s.SP, 0.0), total) / total) * 100;
        } else {
          out[i] = kNaN;
        }
      }
      st.u.mfi = s;
      return;
    }
    case KernelTag::Ultosc: {
      auto s = st.u.ult;
      const int64_t s1 = s.s1, s2 = s.s2, s3 = s.s3;
      for (size_t i = 0; i < count; ++i) {
        const int64_t c = s.c;
        const double cl = C[i];
        if (c == 0) {
          s.PC = cl;
          s.c = 1;
          out[i] = kNaN;
          continue;
        }
        const double lo = Lw[i], hi = H[i];
        // The buying pressure is measured from the lower of the previous close and the low.
        const double mn = s.PC < lo ? s.PC : lo;
        const double BP = cl - mn;
        const double TR = true_range(s.PC, hi, lo);
        s.PC = cl;
        s.bp[s.w] = BP;
        s.tr[s.w] = TR;
        s.Z = (absd(BP) + TR <= 0) ? s.Z + 1 : 0;
        if (c < s3) {
          s.w = adv(s.w, s3);
          // Collects only the last s1 - 1 warm-up bars, so that the current bar completes the
          // window at c == s3. The second sum does the same for s2.
          if (c >= s3 - s1 + 1) { s.B1 = s.B1 + BP; s.T1 = s.T1 + TR; }
          if (c >= s3 - s2 + 1) { s.B2 = s.B2 + BP; s.T2 = s.T2 + TR; }
          s.B3 = s.B3 + BP;
          s.T3 = s.T3 + TR;
          s.c = c + 1;
          out[i] = kNaN;
          continue;
        }
        // Slot w holds the current bar and i1, i2, i3 are set to the oldest slot of each window.
        // With s3 = 28, s1 = 7 and w = 27, i1 is 21, so slots 21 .. 27 form the short window.
        if (c == s3) {
          s.i1 = (s3 + s.w - s1 + 1) % s3;
          s.i2 = (s3 + s.w - s2 + 1) % s3;
          s.i3 = (s.w + 1) % s3;
          s.N = 0;
          s.c = c + 1;
        }
        double u;
        if (s.Z < s3) {
          s.B1 = s.B1 + BP;
          s.B2 = s.B2 + BP;
          s.T1 = s.T1 + TR;
          s.T2 = s.T2 + TR;
          s.B3 = BP + s.B3;
          s.T3 = TR + s.T3;
          // The last s1 bars had no range, so the short sums are set to an exact 0; the middle
          // ones follow when the run is long enough.
          if (s.Z >= s1) {
            s.B1 = s.T1 = 0;
            if (s.Z >= s2) s.B2 = s.T2 = 0;
          }
          // A range sum without range gives 0; one that a NaN bar made NaN stays NaN.
          const double r1 = s.T1 > 0 ? s.B1 / s.T1 : isnand(s.T1) ? kNaN : 0.0;
          const double r2 = s.T2 > 0 ? s.B2 / s.T2 : isnand(s.T2) ? kNaN : 0.0;
          const double r3 = s.T3 > 0 ? s.B3 / s.T3 : isnand(s.T3) ? kNaN : 0.0;
          u = r3 + (r2 * 2 + r1 * 4);
          // The ratios are done, so the oldest bar of each window leaves now and each sum again
          // waits for one new bar.
          s.B1 = s.B1 - s.bp[s.i1];
          s.T1 = s.T1 - s.tr[s.i1];
          s.B2 = s.B2 - s.bp[s.i2];
          s.T2 = s.T2 - s.tr[s.i2];
          s.B3 = s.B3 - s.bp[s.i3];
          s.T3 = s.T3 - s.tr[s.i3];
        } else {
          s.Z = s3;
          s.B1 = s.T1 = s.B2 = s.T2 = s.B3 = s.T3 = 0;
          u = 0;
        }
        s.i1 = adv(s.i1, s3);
        s.i2 = adv(s.i2, s3);
        // The oldest slot of the long window is the next to be written, so w takes i3 before i3
        // moves on.
        s.w = s.i3;
        s.i3 = adv(s.i3, s3);
        // 7 is the sum of the weights 4, 2 and 1; three ratios of 0.5 give 3.5 / 7 * 100 = 50.
        out[i] = (u / 7) * 100;
        if (s.B1 < 0 || s.B2 < 0 || s.B3 < 0) {
          // A negative sum can be real if some stored pressure is negative. N remembers such a
          // slot, and while it still holds a negative value and is not the next to be overwritten,
          // no rebuild is done.
          const bool keep = s.N != s.w && s.bp[s.N] < 0;
          if (!keep) {
            double B1 = 0, T1 = 0, B2 = 0, T2 = 0, B3 = 0, T3 = 0;
            // Starts at the slot to be overwritten next and advances first, so that slot is left
            // out: the sums again cover one bar less than each window. N ends up at the newest
            // negative slot.
            int64_t slot = s.w;
            for (int64_t k = 1; k <= s3 - 1; ++k) {
              slot = adv(slot, s3);
              const double b = s.bp[slot], t = s.tr[slot];
              if (k > s3 - s1) { B1 = B1 + b; T1 = T1 + t; }
              if (k > s3 - s2) { B2 = B2 + b; T2 = T2 + t; }
              B3 = B3 + b;
              T3 = T3 + t;
              if (b < 0) s.N = slot;
            }
            s.B1 = B1; s.T1 = T1; s.B2 = B2; s.T2 = T2; s.B3 = B3; s.T3 = T3;
          }
        }
      }
      st.u.ult = s;
      return;
    }
    case KernelTag::Bop: {
      for (size_t i = 0; i < count; ++i) {
        const double hl = H[i] - Lw[i];
        // An open of 10, close of 12, high of 13 and low of 9 give 0.5. A bar without range gives
        // 0, and a NaN range stays NaN.
        if (hl > 0) out[i] = (C[i] - O[i]) / hl;
        else out[i] = isnand(hl) ? kNaN : 0.0;
      }
      return;
    }
    case KernelTag::Dm: {
      auto s = st.u.dm;
      size_t i = 0;
      // Goes bar by bar until the warm-up of the mode is over; the rest of the block runs in the
      // loop specialised on the mode.
      for (; i < count && !dm_steady(s); ++i) out[i] = dm_step(s, H[i], Lw[i], C[i]);
      if (i < count) {
        switch (s.mode) {
          case DM_PLUS_DM: dm_steady_loop<DM_PLUS_DM>(s, H, Lw, C, i, count, out); break;
          case DM_MINUS_DM: dm_steady_loop<DM_MINUS_DM>(s, H, Lw, C, i, count, out); break;
          case DM_PLUS_DI: dm_steady_loop<DM_PLUS_DI>(s, H, Lw, C, i, count, out); break;
          case DM_MINUS_DI: dm_steady_loop<DM_MINUS_DI>(s, H, Lw, C, i, count, out); break;
          case DM_DX: dm_steady_loop<DM_DX>(s, H, Lw, C, i, count, out); break;
          default: dm_steady_loop<DM_ADX>(s, H, Lw, C, i, count, out); break;
        }
      }
      st.u.dm = s;
      return;
    }
    case KernelTag::Adxr: {
      auto s = st.u.adxr;
      const int64_t n = s.dm.n;
      size_t i = 0;
      for (; i < count; ++i) {
        if (dm_steady(s.dm)) break;
        const double v = dm_step(s.dm, H[i], Lw[i], C[i]);
        if (isnand(v)) {
          out[i] = kNaN;
          continue;
        }
        // With n slots the value found after the advance is the ADX from n - 1 bars earlier, and
        // the output is the mean of the two.
        s.ring[s.pos] = v;
        s.pos = adv(s.pos, n);
        if (s.count + 1 < n) {
          s.count += 1;
          out[i] = kNaN;
          continue;
        }
        out[i] = (v + s.ring[s.pos]) * 0.5;
      }
      // Steady ADX: one value per bar into the ADX column, then the ring.
      const size_t from = i;
      // The output column serves as scratch space for the ADX. The next loop reads each entry
      // before overwriting it, and the ring keeps the ADX values later bars need.
      if (i < count) dm_steady_loop<DM_ADX>(s.dm, H, Lw, C, i, count, out);
      for (i = from; i < count; ++i) {
        const double v = out[i];
        if (isnand(v)) {
          out[i] = kNaN;
          continue;
        }
        s.ring[s.pos] = v;
        s.pos = adv(s.pos, n);
        if (s.count + 1 < n) {
          s.count += 1;
          out[i] = kNaN;
          continue;
        }
        out[i] = (v + s.ring[s.pos]) * 0.5;
      }
      st.u.adxr = s;
      return;
    }
    case KernelTag::Obv: {
      auto s = st.u.obv;
      for (size_t i = 0; i < count; ++i) {
        const double x = src[i];
        if (s.first) {
          s.first = false;
          // The first bar starts the total with its own volume. Later an unchanged price leaves it
          // alone, as does a NaN on either side of the comparison.
          s.obv = V[i];
        } else if (x > s.prev) {
          s.obv = s.obv + V[i];
        } else if (x < s.prev) {
          s.obv = s.obv - V[i];
        }
        s.prev = x;
        out[i] = s.obv;
      }
      st.u.obv = s;
      return;
    }
    case KernelTag::Ad: {
      auto s = st.u.ad;
      for (size_t i = 0; i < count; ++i) {
        const double hl = H[i] - Lw[i];
        // High 12, low 8, close 11 and volume 100 add (3 - 1) / 4 * 100 = 50. A bar without range
        // adds nothing, so no division by 0 occurs.
        if (hl > 0) s.ad = s.ad + (((C[i] - Lw[i]) - (H[i] - C[i])) / hl) * V[i];
        out[i] = s.ad;
      }
      st.u.ad = s;
      return;
    }
    case KernelTag::Adosc: {
      auto s = st.u.adosc;
      for (size_t i = 0; i < count; ++i) {
        const double hl = H[i] - Lw[i];
        if (hl > 0) s.ad = s.ad + (((C[i] - Lw[i]) - (H[i] - C[i])) / hl) * V[i];
        if (s.k == 0) {
          // Both averages start from the first value of the line, not from a mean.
          s.F = s.G = s.ad;
        } else {
          s.F = fmad(s.bf, s.F, s.af * s.ad);
          s.G = fmad(s.bs, s.G, s.ad * s.as);
        }
        out[i] = s.k < s.W ? kNaN : s.F - s.G;
        // Stops at W + 1, which is enough to keep the warm-up test and the seeding test false.
        if (s.k <= s.W) s.k += 1;
      }
      st.u.adosc = s;
      return;
    }
    case KernelTag::Sar: {
      auto s = st.u.sar;
      for (size_t i = 0; i < count; ++i) {
        // s.s is the stop computed for this bar by the previous one, EP the extreme price of the
        // current trend and AF the factor that pulls the stop towards it.
        const double hi = H[i], lo = Lw[i];
        if (s.c == 0) {
          s.PH = hi;
          s.PL = lo;
          s.c = 1;
          out[i] = kNaN;
          continue;
        }
        double d, f;
        if (s.c == 1) {
          const double dl = s.PL - lo;
          // The second bar picks the direction: short only if the low fell by a positive amount
          // larger than the rise of the high; a tie starts long.
          const bool shrt = dl > hi - s.PH && dl > 0;
          s.lng = !shrt;
          if (s.lng) {
            s.EP = hi;
            s.s = s.PL;
          } else {
            s.EP = lo;
            s.s = s.PH;
          }
          // d and f are the high and low of the bar before and bound the next stop. On the second
          // bar they are the bar's own, so the first bar does not limit the stop.
          d = hi;
          f = lo;
          s.c = 2;
        } else {
          d = s.PH;
          f = s.PL;
        }
        s.PH = hi;
        s.PL = lo;
        double next;
        if (s.lng) {
          // The low touched the stop: the trend turns short, the output is the highest of both
          // highs and the old extreme, and the factor starts again at a. The next stop may not lie
          // below either high.
          if (lo <= s.s) {
            s.lng = false;
            s.AF = s.a;
            double o = hi;
            if (d > o) o = d;
            if (s.EP > o) o = s.EP;
            s.EP = lo;
            next = fmad(s.a, lo - o, o);
            if (next < d) next = d;
            if (next < hi) next = hi;
            out[i] = o;
          } else {
            out[i] = s.s;
            // Only a new high raises the factor, and at most to m. With s = 90, EP = 100, AF = a =
            // 0.02 and a high of 105, AF becomes 0.04 and the next stop is 90 + 0.04 * 15 = 90.6.
            if (hi > s.EP) {
              s.EP = hi;
              s.AF = nmin(s.AF + s.a, s.m);
            }
            next = fmad(s.AF, s.EP - s.s, s.s);
            // A long stop may not be above the lows of the last two bars, or the next bar would
            // start beyond it.
            if (next > f) next = f;
            if (next > lo) next = lo;
          }
        } else {
          // Mirror image of the long side: a high at or above the stop turns the trend long, and
          // the stop is kept at or below both lows.
          if (hi >= s.s) {
            s.lng = true;
            s.AF = s.a;
            double o = lo;
            if (f < o) o = f;
            if (s.EP < o) o = s.EP;
            s.EP = hi;
            next = fmad(s.a, hi - o, o);
            if (next > f) next = f;
            if (next > lo) next = lo;
            out[i] = o;
          } else {
            out[i] = s.s;
            if (lo < s.EP) {
              s.EP = lo;
              s.AF = nmin(s.AF + s.a, s.m);
            }
            next = fmad(s.AF, s.EP - s.s, s.s);
            if (next < d) next = d;
            if (next < hi) next = hi;
          }
        }
        s.s = next;
      }
      st.u.sar = s;
      return;
    }
    case KernelTag::Extreme: {
      auto s = st.u.ext;
      ExtremeDeque hi = s.hi, lo = s.lo;
      size_t i = 0;
      for (; i < count && s.count + 1 < s.n; ++i) {
        // Warm-up: the windows step, the outputs are NaN.
        switch (s.kind) {
          case ExtKind::Midpoint: extremev_pair(hi, lo, src[i], src[i]); break;
          case ExtKind::Midprice: extremev_pair(hi, lo, H[i], Lw[i]); break;
          // Max steps only the high deque and Min only the low one, so each deque must continue
          // below with the same function.
          case ExtKind::Max: extremev_step<true>(hi, src[i]); break;
          case ExtKind::Min: extremev_step<false>(lo, src[i]); break;
        }
        s.count += 1;
        out[i] = kNaN;
      }
      switch (s.kind) {
        case ExtKind::Midpoint:
          for (; i < count; ++i) {
            const PairV e = extremev_pair(hi, lo, src[i], src[i]);
            out[i] = (e.hi + e.lo) * 0.5;
          }
          break;
        case ExtKind::Midprice:
          for (; i < count; ++i) {
            const PairV e = extremev_pair(hi, lo, H[i], Lw[i]);
            out[i] = (e.hi + e.lo) * 0.5;
          }
          break;
        case ExtKind::Max:
          for (; i < count; ++i) out[i] = extremev_step<true>(hi, src[i]);
          break;
        case ExtKind::Min:
          for (; i < count; ++i) out[i] = extremev_step<false>(lo, src[i]);
          break;
      }
      s.hi = hi;
      s.lo = lo;
      st.u.ext = s;
      return;
    }
    case KernelTag::Linreg: {
      auto s = st.u.lr;
      const int64_t n = s.n;
      const double nf = double(n);
      for (size_t i = 0; i < count; ++i) {
        const double y = src[i];
        // The slot about to be written holds the value from n inputs ago, which must be read
        // first.
        const double L = s.ring[s.pos];
        s.ring[s.pos] = y;
        s.pos = adv(s.pos, n);
        if (s.count + 1 < n) {
          s.count += 1;
          out[i] = kNaN;
          continue;
        }
        if (s.count < n) {
          s.count = n;
          s.R = 32 * n;
          const Sums3 r = linreg_sums(s.ring, s.pos, n);
          s.sxy = r.sxy;
          s.sabs = r.sabs;
          s.sy = r.sy;
        } else {
          // Every value gets one bar older, which adds sy once; the leaving value then has weight
          // n and is removed. For the window 1, 2, 4 and input 5: 4 + 7 - 3 = 8, equal to 2 * 2 +
          // 1 * 4. This has to come before sy changes.
          s.sxy = (s.sxy + s.sy) - L * nf;
          s.sy = (s.sy - L) + y;
          s.sabs = absd(y) + (s.sabs - absd(L));
          s.R -= 1;
          // A leaving value far larger than what remains would leave its rounding error in the
          // sums, so they are rebuilt at once without waiting for the countdown.
          if (s.R == 0 || absd(L * nf) > s.sabs * 100) {
            const Sums3 r = linreg_sums(s.ring, s.pos, n);
            s.sxy = r.sxy;
            s.sabs = r.sabs;
            s.sy = r.sy;
            s.R = 32 * n;
          }
        }
        // For the values 1, 2, 4 with sx = 3 and D = -6 the slope is (12 - 21) / -6 = 1.5 and a is
        // 2.5 / 3, about 0.83, the line at the oldest bar. The line is then 3.83 at the newest bar
        // and 5.33 one bar ahead.
        const double b = (s.sxy * nf - s.sx * s.sy) / s.D;
        const double a = (s.sy - s.sx * b) / nf;
        switch (s.kind) {
          case LinregKind::Linreg: out[i] = fmad(b, double(n - 1), a); break;
          case LinregKind::Slope: out[i] = b; break;
          // The arc tangent is in radians and is converted to degrees.
          case LinregKind::Angle: out[i] = __builtin_atan(b) * 57.29577951308232; break;
          case LinregKind::Intercept: out[i] = a; break;
          case LinregKind::Tsf: out[i] = fmad(b, nf, a); break;
        }
      }
      st.u.lr = s;
      return;
    }
    case KernelTag::Sum: {
      auto s = st.u.sum;
      for (size_t i = 0; i < count; ++i) {
        const double x = src[i];
        s.T = s.T + x;
        s.ring[s.pos] = x;
        s.pos = adv(s.pos, s.n);
        if (s.count + 1 < s.n) {
          s.count += 1;
          out[i] = kNaN;
          continue;
        }
        // T is complete only here; the oldest value leaves right after the output, so between
        // calls T covers n - 1 inputs.
        out[i] = s.T;
        s.T = s.T - s.ring[s.pos];
      }
      st.u.sum = s;
      return;
    }
    case KernelTag::Detector:
      return;  // handled by the caller
  }
}

#undef QB_HOT

}  // namespace

// Entry point of this build.
void eval_kernel_block(KernelState& st, const double* src, size_t count, const BarView& bars,
                       size_t start, double* out, size_t stride) {
  // The kernel code above has internal linkage; this function is visible outside and differs
  // between the builds by its namespace.
  eval_block(st, src, count, bars, start, out, stride);
}

}  // namespace QB_KNS
}  // namespace qb
