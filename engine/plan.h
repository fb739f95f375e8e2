// The indicator plan: validated requests turned into streaming kernels, their block-wise
// evaluation into a slot-major value buffer, and whole-series evaluation outside a simulation.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "engine/detect.h"
#include "engine/indicator.h"
#include "engine/kernel_state.h"

namespace qb {

// Evaluates a kernel on buckets of tf µs; a value shows from the first chart bar after its
// bucket closed.
struct HtfAdaptor {
  int64_t tf = 0;
  int64_t cur = INT64_MIN;  // bucket number, INT64_MIN = none yet
  double o = 0, h = 0, l = 0, c = 0, v = 0;
  double held[4];
};

struct Kernel {
  KernelState st{};
  std::optional<HtfAdaptor> htf;
  uint64_t first_slot = 0;
  uint16_t src = SRC_CLOSE;
  uint16_t src_slot = 0;
  bool started = true;
  IndicatorKind kind = IndicatorKind::Sma;
  unsigned n_out = 1;
  DetectorBox det;  // detectors only
  // Buffers the state points into.
  std::vector<std::unique_ptr<double[]>> fbufs;
  std::vector<std::unique_ptr<int64_t[]>> ibufs;
};

struct IndicatorPlan {
  std::vector<Kernel> kernels;
  std::vector<double> scratch;
  size_t n_slots = 0;
};

Result<IndicatorPlan> plan_indicators(std::span<const IndicatorReq> reqs);

// Inputs a moving average of this type and period needs before its first value.
int64_t ma_lookback(int type, int64_t n);

// Advances every kernel over bars start .. start + count - 1 and writes slot k of block bar i
// at values[k * stride + i]. Throws std::logic_error on broken preconditions (a programming
// error: block past the bars, stride below count, buffer too short).
void eval_indicator_block(IndicatorPlan& plan, const BarView& bars, size_t start, size_t count,
                          double* values, size_t values_len, size_t stride);

// Steps one kernel over count bars whose source values are given (the kernels that read bar
// prices take them from bars at start ..); output j of bar i goes to out[j * stride + i]. Runs
// the FMA build when the processor has it; eval_kernel_block_fma runs it unconditionally.
void eval_kernel_block(Kernel& k, const double* src, size_t count, const BarView& bars, size_t start,
                       double* out, size_t out_len, size_t stride);
void eval_kernel_block_fma(Kernel& k, const double* src, size_t count, const BarView& bars,
                           size_t start, double* out, size_t out_len, size_t stride);
// Evaluates a kernel with a higher-timeframe adaptor over chart bars start .. start+count-1.
void eval_htf_kernel_block(Kernel& k, const BarView& bars, size_t start, size_t count,
                           double* values, size_t values_len, size_t stride);

// One series per output slot, n values each, from one pass over the whole view.
Result<std::vector<std::vector<double>>> compute_indicators(std::span<const IndicatorReq> reqs,
                                                            const BarView& bars);

// Which build of the kernel code runs. Auto picks the FMA build when the processor and the
// operating system support it; the others exist for tests and benchmarks (Fma still needs a
// processor that has it).
enum class KernelBuild { Auto, Baseline, Fma };
void force_kernel_build(KernelBuild b);
bool fma_build_available();

}  // namespace qb
