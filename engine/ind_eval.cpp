// Block evaluation of an indicator plan: source columns, the start of kernels that read
// another slot, the higher-timeframe adaptor, the choice of kernel build, and whole-series
// evaluation outside a simulation.
#include <cpuid.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>

#include "common/float.h"
#include "data/bars.h"
#include "engine/plan.h"

namespace qb {

namespace kbase {
void eval_kernel_block(KernelState& st, const double* src, size_t count, const BarView& bars,
                       size_t start, double* out, size_t stride);
void eval_ema_pair_block(KernelState& a, const double* src_a, double* out_a, KernelState& b,
                         const double* src_b, double* out_b, size_t count);
}
namespace kfma {
void eval_kernel_block(KernelState& st, const double* src, size_t count, const BarView& bars,
                       size_t start, double* out, size_t stride);
void eval_ema_pair_block(KernelState& a, const double* src_a, double* out_a, KernelState& b,
                         const double* src_b, double* out_b, size_t count);
}

namespace {


// Process-wide processor-feature word: 0 = not read yet; FEAT_KNOWN is always set once read.
constexpr uint32_t FEAT_KNOWN = 1;
constexpr uint32_t FEAT_FMA = 2;
std::atomic<uint32_t> g_features{0};
std::atomic<int> g_forced{0};  // 0 auto, 1 baseline, 2 FMA

uint32_t read_features() {
  uint32_t word = FEAT_KNOWN;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return word;
  const bool fma = (c & (1u << 12)) != 0;
  const bool osxsave = (c & (1u << 27)) != 0;
  const bool avx = (c & (1u << 28)) != 0;
  if (!fma || !osxsave || !avx) return word;
  uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 6u) != 6u) return word;  // XMM and YMM state saved by the system
  unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
  if (!__get_cpuid_count(7, 0, &a7, &b7, &c7, &d7)) return word;
  if ((b7 & (1u << 5)) == 0) return word;  // AVX2, used by the FMA build's vector code
  return word | FEAT_FMA;
}

bool use_fma_build() {
  const int forced = g_forced.load(std::memory_order_relaxed);
  if (forced == 1) return false;
  uint32_t w = g_features.load(std::memory_order_relaxed);
  if (w == 0) {
    w = read_features();
    g_features.store(w, std::memory_order_relaxed);
  }
  // Forcing the FMA build never runs it on a processor without FMA.
  return (w & FEAT_FMA) != 0;
}

// Kernels that read bar prices themselves; for them the source column only decides the start.
bool reads_bars_only(KernelTag t) {
  switch (t) {
    case KernelTag::Trange: case KernelTag::Atr: case KernelTag::Stoch: case KernelTag::Stochf:
    case KernelTag::Willr: case KernelTag::Aroon: case KernelTag::Aroonosc: case KernelTag::Cci:
    case KernelTag::Mfi: case KernelTag::Bop: case KernelTag::Ultosc: case KernelTag::Dm:
    case KernelTag::Adxr: case KernelTag::Ad: case KernelTag::Adosc: case KernelTag::Sar:
    case KernelTag::Detector:
      return true;
    default:
      return false;
  }
}

inline double price_source(uint16_t code, double o, double h, double l, double c, double v) {
  switch (code) {
    case SRC_OPEN: return o;
    case SRC_HIGH: return h;
    case SRC_LOW: return l;
    case SRC_CLOSE: return c;
    case SRC_VOLUME: return v;
    case SRC_HL2: return (h + l) * 0.5;
    case SRC_HLC3: return ((h + l) + c) / 3;
    case SRC_OHLC4: return (o + ((h + l) + c)) * 0.25;
    case SRC_HLCC4: return (c * 2 + (h + l)) * 0.25;
    default: return F64_NAN;
  }
}

void fill_source(const Kernel& k, const BarView& b, size_t start, size_t count, const double* values,
                 size_t stride, double* out) {
  const double* O = b.o + start;
  const double* H = b.h + start;
  const double* L = b.l + start;
  const double* C = b.c + start;
  const double* V = b.v + start;
  switch (k.src) {
    case SRC_OPEN: for (size_t i = 0; i < count; ++i) out[i] = O[i]; break;
    case SRC_HIGH: for (size_t i = 0; i < count; ++i) out[i] = H[i]; break;
    case SRC_LOW: for (size_t i = 0; i < count; ++i) out[i] = L[i]; break;
    case SRC_CLOSE: for (size_t i = 0; i < count; ++i) out[i] = C[i]; break;
    case SRC_VOLUME: for (size_t i = 0; i < count; ++i) out[i] = V[i]; break;
    case SRC_HL2: for (size_t i = 0; i < count; ++i) out[i] = (H[i] + L[i]) * 0.5; break;
    case SRC_HLC3: for (size_t i = 0; i < count; ++i) out[i] = ((H[i] + L[i]) + C[i]) / 3; break;
    case SRC_OHLC4:
      for (size_t i = 0; i < count; ++i) out[i] = (O[i] + ((H[i] + L[i]) + C[i])) * 0.25;
      break;
    case SRC_HLCC4:
      for (size_t i = 0; i < count; ++i) out[i] = (C[i] * 2 + (H[i] + L[i])) * 0.25;
      break;
    default: {
      const double* s = values + size_t(k.src_slot) * stride;
      for (size_t i = 0; i < count; ++i) out[i] = s[i];
      break;
    }
  }
}

}  // namespace

void eval_kernel_block_fma(Kernel& k, const double* src, size_t count, const BarView& bars,
                           size_t start, double* out, size_t out_len, size_t stride) {
  if (count == 0) return;
  if (k.st.tag == KernelTag::Detector) {
    detector_block(*k.det, count, bars, start, out, out_len, stride);
    return;
  }
  kfma::eval_kernel_block(k.st, src, count, bars, start, out, stride);
}

void eval_kernel_block(Kernel& k, const double* src, size_t count, const BarView& bars, size_t start,
                       double* out, size_t out_len, size_t stride) {
  if (count == 0) return;
  if (use_fma_build()) {
    eval_kernel_block_fma(k, src, count, bars, start, out, out_len, stride);
    return;
  }
  if (k.st.tag == KernelTag::Detector) {
    detector_block(*k.det, count, bars, start, out, out_len, stride);
    return;
  }
  kbase::eval_kernel_block(k.st, src, count, bars, start, out, stride);
}

void eval_htf_kernel_block(Kernel& k, const BarView& bars, size_t start, size_t count,
                           double* values, size_t values_len, size_t stride) {
  HtfAdaptor& a = *k.htf;
  double* out = values + k.first_slot * stride;
  const double* slot_src = values + size_t(k.src_slot) * stride;
  for (size_t i = 0; i < count; ++i) {
    const size_t r = start + i;
    const int64_t bucket = floor_div(bars.t[r], a.tf);
    if (bucket == a.cur) {
      const double h = bars.h[r], l = bars.l[r];
      if (h > a.h || std::isnan(a.h)) a.h = h;
      if (l < a.l || std::isnan(a.l)) a.l = l;
      a.c = bars.c[r];
      a.v = bars.v[r] + a.v;
    } else {
      if (a.cur != INT64_MIN) {
        const double x = k.src == SRC_SLOT ? slot_src[i] : price_source(k.src, a.o, a.h, a.l, a.c, a.v);
        if (!(std::isnan(x) && !k.started)) {
          k.started = true;
          const int64_t t = a.cur * a.tf;
          const int32_t day = (r > 0 && bars.day) ? bars.day[r - 1] : 0;
          const BarView one{&t, &a.o, &a.h, &a.l, &a.c, &a.v, &day, 1};
          eval_kernel_block(k, &x, 1, one, 0, a.held, 4, 1);
        }
      }
      a.cur = bucket;
      a.o = bars.o[r];
      a.h = bars.h[r];
      a.l = bars.l[r];
      a.c = bars.c[r];
      a.v = bars.v[r];
    }
    for (unsigned j = 0; j < k.n_out; ++j) out[j * stride + i] = a.held[j];
  }
}

void force_kernel_build(KernelBuild b) {
  g_forced.store(b == KernelBuild::Baseline ? 1 : b == KernelBuild::Fma ? 2 : 0);
}

bool fma_build_available() {
  uint32_t w = g_features.load(std::memory_order_relaxed);
  if (w == 0) {
    w = read_features();
    g_features.store(w, std::memory_order_relaxed);
  }
  return (w & FEAT_FMA) != 0;
}

namespace {

// A started EMA of a bar column (not of another indicator's slot or a derived price): two of
// them in a row are stepped side by side.
bool pairs_as_ema(const Kernel& k) {
  return !k.htf && k.started && k.st.tag == KernelTag::Ma && k.st.u.ma.kind == MaKind::Ema && k.n_out == 1 &&
         (k.src == SRC_OPEN || k.src == SRC_HIGH || k.src == SRC_LOW || k.src == SRC_CLOSE || k.src == SRC_VOLUME);
}

const double* column(const BarView& bars, uint16_t src) {
  switch (src) {
    case SRC_OPEN: return bars.o;
    case SRC_HIGH: return bars.h;
    case SRC_LOW: return bars.l;
    case SRC_VOLUME: return bars.v;
    default: return bars.c;
  }
}

}  // namespace

void eval_indicator_block(IndicatorPlan& plan, const BarView& bars, size_t start, size_t count,
                          double* values, size_t values_len, size_t stride) {
  if (count == 0) return;
  if (start > bars.n || count > bars.n - start)
    throw std::logic_error("Indikatorblock außerhalb der Bars");
  if (stride < count) throw std::logic_error("Indikatorblock: Schrittweite kleiner als der Block");
  if (plan.n_slots != 0 && (stride > values_len / plan.n_slots))
    throw std::logic_error("Indikatorblock: Wertepuffer zu kurz");
  plan.scratch.resize(count);
  double* scratch = plan.scratch.data();
  for (size_t ki = 0; ki < plan.kernels.size(); ++ki) {
    Kernel& k = plan.kernels[ki];
    double* out = values + k.first_slot * stride;
    if (ki + 1 < plan.kernels.size() && pairs_as_ema(k) && pairs_as_ema(plan.kernels[ki + 1])) {
      Kernel& k2 = plan.kernels[ki + 1];
      double* out2 = values + k2.first_slot * stride;
      if (use_fma_build())
        kfma::eval_ema_pair_block(k.st, column(bars, k.src) + start, out, k2.st, column(bars, k2.src) + start, out2,
                                  count);
      else
        kbase::eval_ema_pair_block(k.st, column(bars, k.src) + start, out, k2.st, column(bars, k2.src) + start, out2,
                                   count);
      ++ki;
      continue;
    }
    const size_t out_len = values_len - k.first_slot * stride;
    if (k.htf) {
      eval_htf_kernel_block(k, bars, start, count, values, values_len, stride);
      continue;
    }
    if (k.started) {
      // Plain columns and slots are read in place; only derived prices need the scratch column.
      const double* src = scratch;
      switch (k.src) {
        case SRC_OPEN: src = bars.o + start; break;
        case SRC_HIGH: src = bars.h + start; break;
        case SRC_LOW: src = bars.l + start; break;
        case SRC_CLOSE: src = bars.c + start; break;
        case SRC_VOLUME: src = bars.v + start; break;
        case SRC_SLOT: src = values + size_t(k.src_slot) * stride; break;
        default:
          if (!reads_bars_only(k.st.tag)) fill_source(k, bars, start, count, values, stride, scratch);
          break;
      }
      eval_kernel_block(k, src, count, bars, start, out, out_len, stride);
      continue;
    }
    fill_source(k, bars, start, count, values, stride, scratch);
    size_t first = 0;
    while (first < count && std::isnan(scratch[first])) ++first;
    for (unsigned j = 0; j < k.n_out; ++j)
      for (size_t i = 0; i < first; ++i) out[j * stride + i] = F64_NAN;
    if (first == count) continue;
    k.started = true;
    eval_kernel_block(k, scratch + first, count - first, bars, start + first, out + first,
                out_len - first, stride);
  }
}

Result<std::vector<std::vector<double>>> compute_indicators(std::span<const IndicatorReq> reqs,
                                                            const BarView& bars) {
  auto plan = plan_indicators(reqs);
  if (!plan.ok()) return std::move(plan).take_error();
  const size_t n = bars.n;
  const size_t stride = n > 0 ? n : 1;
  std::vector<double> buf(plan->n_slots * stride, 0.0);
  eval_indicator_block(*plan, bars, 0, n, buf.data(), buf.size(), stride);
  std::vector<std::vector<double>> series(plan->n_slots);
  for (size_t s = 0; s < plan->n_slots; ++s)
    series[s].assign(buf.begin() + std::ptrdiff_t(s * stride), buf.begin() + std::ptrdiff_t(s * stride + n));
  return series;
}

}  // namespace qb
