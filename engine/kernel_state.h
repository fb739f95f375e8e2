// Streaming states of the indicator kernels. Every state is plain data; the buffers they point
// into (rings, deques) are owned by the Kernel that holds the state, so a Kernel can move
// without invalidating them. The stepping code is compiled twice (baseline and FMA build) and
// reads these records only through plain fields and pointers.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qb {

// MA types of requests; 7 is no type.
enum MaType : int { MA_SMA = 0, MA_EMA = 1, MA_WMA = 2, MA_DEMA = 3, MA_TEMA = 4, MA_TRIMA = 5,
                    MA_KAMA = 6, MA_T3 = 8 };

enum class MaKind : uint8_t { Pass, Sma, Ema, Wma, Dema, Tema, Trima, Kama, T3 };

// One EMA: seeded with the mean of its first n inputs, then e = fma(beta, e, x * alpha).
struct EmaBlock {
  double alpha, beta;
  int64_t n, count;
  double e;
};

struct MaState {
  MaKind kind;
  int64_t n;
  double* ring;  // SMA, WMA, TRIMA: n values; KAMA: n + 1 values
  int64_t pos;   // write position, points at the oldest value after a write
  int64_t count;
  // One group per type; only the group of `kind` is used. No union, so a block's local copy
  // of the state can live in registers.
  struct { double S; } sma;
  EmaBlock ema[3];  // EMA uses [0], DEMA [0..1], TEMA [0..2]
  struct { double A, S, L, wtot; int64_t R; } wma;
  struct { int64_t h; double winv, T, S1, S2, L; bool odd; } trima;
  struct { double P, Q, V, K; int64_t Z; } kama;
  struct { double c1, c2, c3, c4, a, b, U; double e[6]; int s, k; } t3;
};

// Extreme (highest or lowest) of the last w inputs with the bar number where it occurred:
// the inputs of the current block of w, the suffix extremes of the previous block (bar numbers
// stored as ~bar when the suffix holds a NaN) and the running extreme of the current block.
struct ExtremeDeque {
  double* blk;
  double* sv;
  int64_t* si;
  int64_t w, b, pos;
  double pv;
  int64_t pi;
  bool pnan;
  bool high;
  bool snan;  // value-only steps: the suffixes of the previous block hold a NaN (flags in si)
};

struct RsiPart {
  int64_t n, c;
  double t, P, G, L;
};

struct VarState {
  double* ring;
  int64_t n, pos, count, R;
  double f, K, D1, D2, P;
};

enum class KernelTag : uint8_t {
  Ma, Bbands, Var, Stddev, Trange, Atr, Rsi, Cmo, Macd, PriceOsc, Mom, Trix, Stoch, Stochf,
  Stochrsi, Willr, Cci, Mfi, Bop, Aroon, Aroonosc, Ultosc, Dm, Adxr, Obv, Ad, Adosc, Sar,
  Extreme, Linreg, Sum, Detector,
};

enum class MomKind : uint8_t { Mom, Roc, Rocp, Rocr };
enum class ExtKind : uint8_t { Midpoint, Midprice, Max, Min };
enum class LinregKind : uint8_t { Linreg, Slope, Angle, Intercept, Tsf };
enum DmMode : uint8_t { DM_PLUS_DM = 0, DM_MINUS_DM = 1, DM_PLUS_DI = 2, DM_MINUS_DI = 3, DM_DX = 4,
                        DM_ADX = 5 };

struct DmPart {
  int64_t n, c;
  double g;
  double PH, PL, PC, Sp, Sm, Str, dxsum, adx, lastdx;
  uint8_t mode;
};

struct KernelState {
  KernelTag tag;
  union {
    MaState ma;
    struct { MaState ma; VarState var; int64_t O; double u, d; } bb;
    struct { VarState var; double k; } var;  // VAR (k unused) and STDDEV
    struct { double PC; bool first; } tr;
    struct { int64_t n, c; double k1, k2, PC, A; bool natr; } atr;
    RsiPart rsi;  // RSI and CMO
    struct { EmaBlock slow, fast; int64_t skip; MaState sig; } macd;
    struct { MaState fast, slow; int64_t Z, limit; bool window, ppo; } osc;
    struct { double* ring; int64_t n, pos, count; MomKind kind; } mom;
    struct { EmaBlock e[3]; double R; } trix;
    struct { ExtremeDeque hi, lo; int64_t p0, count; MaState k, d; } stoch;  // STOCH, STOCHF (k = %D)
    struct { RsiPart rsi; ExtremeDeque hi, lo; int64_t p1, count; MaState d; } srsi;
    struct { ExtremeDeque hi, lo; int64_t n, count; } willr;  // WILLR, AROON, AROONOSC
    struct { double* ring; int64_t n, w, b, E; double prev, S, P; bool changed; } cci;
    struct { double *pos, *neg; int64_t n, w, c, Z; double prev, SP, SN; } mfi;
    struct {
      double *bp, *tr;
      int64_t s1, s2, s3, w, c, i1, i2, i3, Z, N;
      double PC, B1, T1, B2, T2, B3, T3;
    } ult;
    DmPart dm;
    struct { DmPart dm; double* ring; int64_t pos, count; } adxr;
    struct { double obv, prev; bool first; } obv;
    struct { double ad; } ad;
    struct { double ad, af, bf, as, bs, F, G; int64_t k, W; } adosc;
    struct { double a, m, AF, EP, s, PH, PL; int64_t c; bool lng; } sar;
    struct { ExtremeDeque hi, lo; int64_t n, count; ExtKind kind; } ext;
    struct { double* ring; int64_t n, pos, count, R; double sx, D, sy, sxy, sabs; LinregKind kind; } lr;
    struct { double* ring; int64_t n, pos, count; double T; } sum;
  } u;
};

}  // namespace qb
