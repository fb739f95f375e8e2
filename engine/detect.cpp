#include "engine/detect.h"

#include <cmath>
#include <string>

#include "engine/detect_state.h"

namespace qb {

using namespace detect;

namespace detect {

Result<int64_t> whole_param(double x, int k, int64_t lo, int64_t hi, const char* name) {
  if (x - std::trunc(x) == 0.0 && x >= double(lo) && x <= double(hi)) return int64_t(x);
  return err(std::string(name) + ": Parameter " + std::to_string(k) + " = " + fmt_num(x) +
             " ungültig (ganzzahlig, " + std::to_string(lo) + ".." + std::to_string(hi) + ")");
}

Result<double> finite_nonneg_param(double x, int k, const char* name) {
  // -0 passes and is kept as 0.
  if (std::isfinite(x) && !(x < 0.0)) return x == 0.0 ? 0.0 : x;
  return err(std::string(name) + ": Parameter " + std::to_string(k) + " = " + fmt_num(x) +
             " muss endlich und ≥ 0 sein");
}

Result<PivotTracker> pivot_params(const IndicatorReq& req, const char* name) {
  QB_TRY(left, whole_param(req.p[0], 1, 1, 500, name));
  QB_TRY(right, whole_param(req.p[1], 2, 1, 500, name));
  return PivotTracker(int(left), int(right));
}

Result<ZigzagParams> zigzag_params(const IndicatorReq& req, const char* name) {
  QB_TRY(thr, finite_nonneg_param(req.p[0], 1, name));
  if (thr == 0.0) return err(std::string(name) + ": Schwelle muss > 0 sein");
  QB_TRY(mode, whole_param(req.p[1], 2, 0, 1, name));
  return ZigzagParams{thr, mode == 1};
}

Result<int> parse_hhmm(double x, int k, const char* name) {
  QB_TRY(v, whole_param(x, k, 0, 2400, name));
  if (v % 100 > 59) return err(std::string(name) + ": Uhrzeit " + std::to_string(v) + " ungültig (HHMM)");
  return int(v / 100 * 60 + v % 100);
}

}  // namespace detect

namespace {

Result<Family> make_family(const IndicatorReq& req) {
  using K = IndicatorKind;
  const char* name = kind_name(req.kind);
  switch (req.kind) {
    case K::SwingHigh:
    case K::SwingLow: {
      QB_TRY(pt, pivot_params(req, name));
      SwingS s;
      s.pt = std::move(pt);
      s.high = req.kind == K::SwingHigh;
      return Family(std::move(s));
    }
    case K::Zigzag: {
      QB_TRY(zp, zigzag_params(req, name));
      ZigzagS s;
      s.z.thr = zp.thr;
      s.z.atr_mode = zp.atr_mode;
      return Family(std::move(s));
    }
    case K::FvgBull:
    case K::FvgBear: {
      QB_TRY(min_atr, finite_nonneg_param(req.p[0], 1, name));
      QB_TRY(fill, whole_param(req.p[1], 2, 0, 2, name));
      FvgS s;
      s.bull = req.kind == K::FvgBull;
      s.min_atr = min_atr;
      s.fill = int(fill);
      return Family(std::move(s));
    }
    case K::Structure:
    case K::OrderBlockBull:
    case K::OrderBlockBear: {
      QB_TRY(pt, pivot_params(req, name));
      QB_TRY(brk, whole_param(req.p[2], 3, 0, 1, name));
      StructureTracker st;
      st.pt = std::move(pt);
      st.wick = brk == 1;
      if (req.kind == K::Structure) {
        StructureS s;
        s.st = std::move(st);
        return Family(std::move(s));
      }
      OrderBlockS s;
      s.st = std::move(st);
      s.bull = req.kind == K::OrderBlockBull;
      return Family(std::move(s));
    }
    case K::LiquidityHigh:
    case K::LiquidityLow:
    case K::TrendlineUp:
    case K::TrendlineDown:
    case K::Pattern: {
      QB_TRY(pt, pivot_params(req, name));
      QB_TRY(tol, finite_nonneg_param(req.p[2], 3, name));
      if (req.kind == K::LiquidityHigh || req.kind == K::LiquidityLow) {
        LiquidityS s;
        s.pt = std::move(pt);
        s.high = req.kind == K::LiquidityHigh;
        s.tol = tol;
        return Family(std::move(s));
      }
      if (req.kind == K::Pattern) {
        PatternS s;
        s.pt = std::move(pt);
        s.tol = tol;
        return Family(std::move(s));
      }
      TrendlineS s;
      s.pt = std::move(pt);
      s.side = req.kind == K::TrendlineUp ? 1 : -1;
      s.tol = tol;
      return Family(std::move(s));
    }
    case K::DealingRange: {
      QB_TRY(pt, pivot_params(req, name));
      DealingRangeS s;
      s.pt = std::move(pt);
      return Family(std::move(s));
    }
    case K::PrevDay:
    case K::PrevWeek: {
      PrevPeriodS s;
      s.week = req.kind == K::PrevWeek;
      return Family(std::move(s));
    }
    case K::Session: {
      QB_TRY(from, parse_hhmm(req.p[0], 1, name));
      QB_TRY(to, parse_hhmm(req.p[1], 2, name));
      if (from == to) return err(std::string(name) + ": Beginn und Ende gleich");
      SessionS s;
      s.clk.start = from;
      s.clk.end = to;
      return Family(std::move(s));
    }
    case K::SrZone: {
      QB_TRY(pt, pivot_params(req, name));
      QB_TRY(tol, finite_nonneg_param(req.p[2], 3, name));
      QB_TRY(touches, whole_param(req.p[3], 4, 1, 100, name));
      SrZoneS s;
      s.pt = std::move(pt);
      s.tol = tol;
      s.min_touches = touches;
      return Family(std::move(s));
    }
    case K::Elliott: {
      QB_TRY(zp, zigzag_params(req, name));
      ElliottS s;
      s.z.thr = zp.thr;
      s.z.atr_mode = zp.atr_mode;
      return Family(std::move(s));
    }
    case K::Wyckoff: {
      QB_TRY(n, whole_param(req.p[0], 1, 2, 500, name));
      QB_TRY(width, finite_nonneg_param(req.p[1], 2, name));
      if (width == 0.0) return err(std::string(name) + ": Breite muss > 0 sein");
      WyckoffS s;
      s.n = n;
      s.max_w = width;
      s.hi = MonoDeque(size_t(n) + 1);
      s.lo = MonoDeque(size_t(n) + 1);
      return Family(std::move(s));
    }
    default:
      break;
  }
  return err(std::string(name) + " ist kein Detektor");
}

inline void step_one(DetectorState& s, auto& fam, const Bar& b, double* out) {
  int64_t i = s.i++;
  double atr = s.atr.step(i == 0, b.h, b.l, b.c);
  fam.step(i, atr, b, out);
}

}  // namespace

void DetectorStateDelete::operator()(DetectorState* s) const noexcept { delete s; }

Result<DetectorBox> validate_detector_params(const IndicatorReq& req) {
  if (!is_detector(req.kind)) return err(std::string(kind_name(req.kind)) + " ist kein Detektor");
  QB_TRY(fam, make_family(req));
  DetectorBox box(new DetectorState{req, 0, Atr14{}, std::move(fam)});
  return box;
}

void detect_step(double out[4], DetectorState& s, double o, double h, double l, double c, int64_t t,
                 int32_t day) {
  const Bar b{o, h, l, c, t, day};
  out[0] = out[1] = out[2] = out[3] = F64_NAN;  // outputs beyond the kind's count stay NaN
  std::visit([&](auto& fam) { step_one(s, fam, b, out); }, s.fam);
}

namespace {

// The block loop of one family with M outputs. The running counter and ATR live in locals and
// the output columns are restrict-qualified, so the stores never force the state to be reloaded.
template <unsigned M, class F>
[[gnu::always_inline]] inline void block_loop(F& fam, DetectorState& s, const BarView& bars, size_t start,
                                              size_t count, double* __restrict values, size_t stride) {
  int64_t i = s.i;
  Atr14 atr = s.atr;
  const int64_t* __restrict t = bars.t + start;
  const double* __restrict o = bars.o + start;
  const double* __restrict h = bars.h + start;
  const double* __restrict l = bars.l + start;
  const double* __restrict c = bars.c + start;
  const int32_t* day = bars.day ? bars.day + start : nullptr;
  for (size_t j = 0; j < count; ++j) {
    const Bar b{o[j], h[j], l[j], c[j], t[j], day ? day[j] : 0};
    double out[4];
    double a = atr.step(i == 0, b.h, b.l, b.c);
    fam.step(i, a, b, out);
    ++i;
    for (unsigned k = 0; k < M; ++k) values[k * stride + j] = out[k];
  }
  s.i = i;
  s.atr = atr;
}

template <unsigned M, class F>
void run_block(F& fam, DetectorState& s, const BarView& bars, size_t start, size_t count, double* values,
               size_t stride) {
  block_loop<M>(fam, s, bars, start, count, values, stride);
}

#if defined(__x86_64__) || defined(__i386__)
// The same loop where the ATR's fused multiply-add is the processor instruction instead of a
// call into the C runtime; both round once, so the values are identical.
template <unsigned M, class F>
[[gnu::target("fma")]] void run_block_fma(F& fam, DetectorState& s, const BarView& bars, size_t start,
                                          size_t count, double* values, size_t stride) {
  block_loop<M>(fam, s, bars, start, count, values, stride);
}

bool cpu_has_fma() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma") != 0;  // includes the operating system's AVX state
  }();
  return yes;
}
#endif

template <unsigned M, class F>
void dispatch(F& fam, DetectorState& s, const BarView& bars, size_t start, size_t count, double* values,
              size_t stride) {
#if defined(__x86_64__) || defined(__i386__)
  if (cpu_has_fma()) return run_block_fma<M>(fam, s, bars, start, count, values, stride);
#endif
  run_block<M>(fam, s, bars, start, count, values, stride);
}

}  // namespace

void detector_block(DetectorState& s, size_t count, const BarView& bars, size_t start, double* values,
                    size_t values_len, size_t stride) {
  if (count == 0) return;
  const unsigned m = kind_outputs(s.req.kind);
  std::visit(
      [&](auto& fam) {
        switch (m) {
          case 2: dispatch<2>(fam, s, bars, start, count, values, stride); break;
          case 3: dispatch<3>(fam, s, bars, start, count, values, stride); break;
          default: dispatch<4>(fam, s, bars, start, count, values, stride); break;
        }
      },
      s.fam);
}

const IndicatorReq& detector_req(const DetectorState& s) { return s.req; }

}  // namespace qb
