// The indicator blocks of a run whose bars are all known, computed ahead on the helper thread
// (engine/mc_later.h) while the bar loop runs. The kernels' state carries from block to block,
// so blocks are computed in order, each by exactly one party: whoever claims it with one atomic
// word, the helper ahead into a small ring of block buffers, or the caller in place when the
// helper has not got there (busy with other work, still waking up, no thread).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "engine/mc_later.h"
#include "engine/plan.h"

namespace qb {

// Process-wide switches for tests and benchmarks.
enum class AheadMode : uint8_t {
  Off,         // every block in place, as without a helper
  On,
  HelperOnly,  // the caller waits for the helper instead of computing a block (needs the thread)
};
enum class AheadPoint : uint8_t { BeforeClaim, Claimed };
struct AheadOptions {
  AheadMode mode = AheadMode::On;
  size_t ring_bytes = size_t(1) << 20;
  // Called on the helper before it tries to claim block `block` and after it claimed it.
  void (*hook)(AheadPoint point, size_t block) = nullptr;
};
void set_ahead_options(const AheadOptions& o);
AheadOptions ahead_options();

// Shorter runs keep their blocks in place: the helper would hardly wake up before their end, and
// the hand-over (a wake-up of the helper, about 5 µs) would cost more than it saves.
constexpr size_t AHEAD_MIN_BLOCKS = 8;

class BlockAhead {
 public:
  // Takes the plan when it starts: runs of AHEAD_MIN_BLOCKS blocks and more, unless ahead
  // evaluation is off or (mode On) no processor is to spare for the helper.
  static std::unique_ptr<BlockAhead> start(IndicatorPlan& plan, const BarView& bars, size_t outputs);
  BlockAhead(IndicatorPlan&& plan, const BarView& bars, size_t outputs, size_t ring, bool helper_only = false);
  BlockAhead(const BlockAhead&) = delete;
  BlockAhead& operator=(const BlockAhead&) = delete;
  // Stops the helper and waits until it has let go of the plan and the ring.
  ~BlockAhead();

  // The values of block b (bars b * EVAL_BLOCK ..; slot k of bar i at k * EVAL_BLOCK + i):
  // a ring buffer the helper filled, or `here` (here_len values) after computing it in place.
  // Blocks are taken in order; valid until the next take.
  const double* take(size_t b, double* here, size_t here_len);
  // No block is begun ahead after this (the helper leaves at its next check); blocks already
  // computed can still be taken.
  void request_stop();
  // The plan back once every block is computed, the helper gone.
  IndicatorPlan release_plan();

  size_t blocks() const { return blocks_; }
  size_t ring() const { return ring_; }
  // Blocks the helper computed, and blocks the caller found the helper on and waited for.
  size_t by_helper() const { return by_helper_.load(std::memory_order_relaxed); }
  size_t caller_waits() const { return caller_waits_.load(std::memory_order_relaxed); }

 private:
  static constexpr uint64_t BUSY = 1;
  static constexpr uint64_t FAILED = ~uint64_t(0);
  void work();
  void post();
  void compute(size_t b, double* out, size_t out_len);
  double* slot(size_t b) { return ring_values_.get() + (b % ring_) * outputs_ * EVAL_BLOCK; }

  IndicatorPlan plan_;
  const BarView bars_;
  const size_t outputs_, blocks_, ring_;
  const std::thread::id owner_;
  const bool helper_only_;
  std::unique_ptr<double[]> ring_values_;  // left unset: only the helper writes it, block by block
  // (next block to compute << 1) | BUSY while one party computes it; FAILED after the helper
  // threw. Its release hands the kernels' state and the block's values over.
  alignas(64) std::atomic<uint64_t> word_{0};
  // The block the caller reads: the helper fills a buffer only for a block below reading_ + ring_.
  alignas(64) std::atomic<size_t> reading_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> posted_{false};  // a task is queued or runs
  std::atomic<size_t> by_helper_{0};
  std::atomic<size_t> caller_waits_{0};
  std::exception_ptr error_;
  bool stopped_ = false;  // caller's
  std::optional<HelperTask> task_;
};

}  // namespace qb
