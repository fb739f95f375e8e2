#include "engine/block_ahead.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

#include "common/parallel.h"

namespace qb {

namespace {

std::mutex g_options_mu;
AheadOptions g_options;

inline void cpu_relax() { __builtin_ia32_pause(); }

// The other party holds block b for at most one block's evaluation: a short spin, then yields
// so that a party sharing this core can finish it.
inline void wait_a_moment(unsigned& spins) {
  if (++spins < 256) {
    cpu_relax();
  } else {
    std::this_thread::yield();
  }
}

}  // namespace

void set_ahead_options(const AheadOptions& o) {
  std::lock_guard lock(g_options_mu);
  g_options = o;
}

AheadOptions ahead_options() {
  std::lock_guard lock(g_options_mu);
  return g_options;
}

std::unique_ptr<BlockAhead> BlockAhead::start(IndicatorPlan& plan, const BarView& bars, size_t outputs) {
  const AheadOptions o = ahead_options();
  if (o.mode == AheadMode::Off || outputs == 0) return nullptr;
  if (o.mode == AheadMode::On && !processor_to_spare()) return nullptr;
  const size_t blocks = (bars.n + EVAL_BLOCK - 1) / EVAL_BLOCK;
  if (blocks < AHEAD_MIN_BLOCKS) return nullptr;
  const size_t block_bytes = outputs * EVAL_BLOCK * sizeof(double);
  const size_t ring = std::min(std::clamp<size_t>(o.ring_bytes / block_bytes, 4, 256), blocks);
  auto a = std::make_unique<BlockAhead>(std::move(plan), bars, outputs, ring, o.mode == AheadMode::HelperOnly);
  a->post();
  return a;
}

BlockAhead::BlockAhead(IndicatorPlan&& plan, const BarView& bars, size_t outputs, size_t ring, bool helper_only)
    : plan_(std::move(plan)),
      bars_(bars),
      outputs_(outputs),
      blocks_((bars.n + EVAL_BLOCK - 1) / EVAL_BLOCK),
      ring_(ring),
      owner_(std::this_thread::get_id()),
      helper_only_(helper_only),
      ring_values_(new double[ring * outputs * EVAL_BLOCK]) {}

BlockAhead::~BlockAhead() {
  request_stop();
  task_.reset();
}

void BlockAhead::compute(size_t b, double* out, size_t out_len) {
  const size_t c = b * EVAL_BLOCK;
  eval_indicator_block(plan_, bars_, c, std::min(bars_.n - c, EVAL_BLOCK), out, out_len, EVAL_BLOCK);
}

// A task per stretch: it computes until the ring is full and leaves, so that the helper never
// sits idle inside one run while other runs' work waits in its queue.
void BlockAhead::post() {
  posted_.store(true, std::memory_order_relaxed);
  try {
    task_.reset();  // the last one has left its loop
    task_.emplace(HelperTask::post([this] { work(); }));
  } catch (const std::bad_alloc&) {
    // posted_ stays set: the remaining blocks are computed in place
  }
}

void BlockAhead::work() {
  // Run by the caller (no thread to be had, or the task not begun when it was finished): the
  // caller computes its blocks when it reaches them, and posted_ stays set so that it does not
  // post again.
  if (std::this_thread::get_id() == owner_) return;
  const auto hook = ahead_options().hook;
  unsigned spins = 0;
  for (;;) {
    if (stop_.load(std::memory_order_acquire)) break;
    uint64_t w = word_.load(std::memory_order_acquire);
    if (w == FAILED) break;
    const size_t k = w >> 1;
    if (k >= blocks_) break;
    if (w & BUSY) {  // the caller computes block k in place
      wait_a_moment(spins);
      continue;
    }
    if (k >= reading_.load(std::memory_order_acquire) + ring_) break;  // ring full
    if (hook) hook(AheadPoint::BeforeClaim, k);
    if (!word_.compare_exchange_strong(w, w | BUSY, std::memory_order_acquire)) continue;
    if (hook) hook(AheadPoint::Claimed, k);
    spins = 0;
    try {
      compute(k, slot(k), outputs_ * EVAL_BLOCK);
    } catch (...) {
      error_ = std::current_exception();
      word_.store(FAILED, std::memory_order_release);
      break;
    }
    by_helper_.fetch_add(1, std::memory_order_relaxed);
    word_.store(uint64_t(k + 1) << 1, std::memory_order_release);
  }
  posted_.store(false, std::memory_order_release);
}

const double* BlockAhead::take(size_t b, double* here, size_t here_len) {
  if (b >= blocks_) throw std::logic_error("Indikatorblock außerhalb der Bars");
  reading_.store(b, std::memory_order_release);  // frees the buffer of block b - 1
  const bool helper_only = helper_only_ && !stopped_;
  uint64_t w = word_.load(std::memory_order_acquire);
  unsigned spins = 0;
  for (;;) {
    if (w == FAILED) std::rethrow_exception(error_);
    const size_t next = w >> 1;
    if (next > b) break;
    if (next < b) throw std::logic_error("Indikatorblock außer der Reihe");
    if ((w & BUSY) || helper_only) {  // the helper is on it
      if (!(w & BUSY) && !posted_.load(std::memory_order_acquire)) post();
      if (spins == 0) caller_waits_.store(caller_waits_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      wait_a_moment(spins);
      w = word_.load(std::memory_order_acquire);
      continue;
    }
    if (!word_.compare_exchange_weak(w, w | BUSY, std::memory_order_acquire)) continue;
    try {
      compute(b, here, here_len);
    } catch (...) {
      error_ = std::current_exception();
      word_.store(FAILED, std::memory_order_release);
      throw;
    }
    word_.store(uint64_t(b + 1) << 1, std::memory_order_release);
    if (!stopped_ && b + 1 < blocks_ && !posted_.load(std::memory_order_acquire)) post();
    return here;
  }
  // Half the ring or less computed ahead: another stretch for the helper.
  const size_t next = w >> 1;
  if (!stopped_ && next < blocks_ && next - b <= ring_ / 2 && !posted_.load(std::memory_order_acquire)) post();
  return slot(b);
}

void BlockAhead::request_stop() {
  if (stopped_) return;
  stopped_ = true;
  stop_.store(true, std::memory_order_release);
}

IndicatorPlan BlockAhead::release_plan() {
  request_stop();
  task_.reset();
  if ((word_.load(std::memory_order_acquire) >> 1) != blocks_)
    throw std::logic_error("Indikatorblöcke sind noch offen");
  return std::move(plan_);
}

}  // namespace qb
