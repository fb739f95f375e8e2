#include "engine/mc_later.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include <immintrin.h>

#include "engine/metrics.h"

namespace qb {

struct LaterDrawdown::Job {
  enum : uint32_t { QUEUED, TAKEN, DONE };
  std::vector<float> pnls;
  uint32_t runs = 0;
  double percentile = 0, capital = 0;
  double result = 0;
  std::atomic<uint32_t> state{QUEUED};

  // Whoever moves the job out of QUEUED computes it.
  bool take() {
    uint32_t queued = QUEUED;
    return state.compare_exchange_strong(queued, TAKEN, std::memory_order_acq_rel);
  }
  void compute() {
    result = monte_carlo_drawdown_pct(pnls, runs, percentile, capital);
    state.store(DONE, std::memory_order_release);
    state.notify_all();
  }
  // Memory short on the helper: back to the caller, who computes it in place (or fails there).
  void give_back() {
    state.store(QUEUED, std::memory_order_release);
    state.notify_all();
  }
};

namespace {

// The helper thread: started on first use, joined at exit after the job in hand. Jobs still
// queued then are left to their callers, who compute them when they ask.
class Helper {
 public:
  static Helper& get() {
    static Helper h;
    return h;
  }
  // False when there is no thread: the caller computes the job itself.
  bool post(std::shared_ptr<LaterDrawdown::Job> job) {
    if (!thread_.joinable()) return false;
    try {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(job));
    } catch (const std::bad_alloc&) {
      return false;
    }
    cv_.notify_one();
    return true;
  }
  ~Helper() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Helper() {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
      // no thread to be had: every job is computed by its caller
    }
  }
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      std::shared_ptr<LaterDrawdown::Job> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      if (job->take()) {
        try {
          job->compute();
        } catch (const std::bad_alloc&) {
          job->give_back();
        }
      }
      job.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<LaterDrawdown::Job>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

LaterDrawdown LaterDrawdown::start(std::vector<float> pnls, uint32_t runs, double percentile, double capital) {
  LaterDrawdown d;
  d.job_ = std::make_shared<Job>();
  Job& j = *d.job_;
  j.pnls = std::move(pnls);
  j.runs = runs;
  j.percentile = percentile;
  j.capital = capital;
  if (!Helper::get().post(d.job_) && j.take()) j.compute();
  return d;
}

double LaterDrawdown::get() {
  const std::shared_ptr<Job> job = std::move(job_);
  if (!job) return rule_nan();
  // While the helper computes it: spin a few milliseconds (a futex wake-up of an idle core costs
  // a tenth of a millisecond and more on a virtual machine), then sleep. Only the one caller
  // whose job the helper has in hand ever spins; the others compute their own.
  const auto spin_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
  for (;;) {
    if (job->take()) job->compute();
    const uint32_t s = job->state.load(std::memory_order_acquire);
    if (s == Job::DONE) return job->result;
    if (std::chrono::steady_clock::now() < spin_until) {
      for (int i = 0; i < 64; ++i) _mm_pause();
    } else {
      job->state.wait(s, std::memory_order_acquire);
    }
  }
}

}  // namespace qb
