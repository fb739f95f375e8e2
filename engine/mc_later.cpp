#include "engine/mc_later.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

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
    return state.compare_exchange_strong(queued, TAKEN, std::memory_order_acquire);
  }
  void compute() {
    result = monte_carlo_drawdown_pct(pnls, runs, percentile, capital);
    state.store(DONE, std::memory_order_release);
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
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(job));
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
      if (job->take()) job->compute();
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
  if (job->take()) job->compute();
  for (uint32_t s = job->state.load(std::memory_order_acquire); s != Job::DONE;
       s = job->state.load(std::memory_order_acquire))
    job->state.wait(s, std::memory_order_acquire);
  return job->result;
}

}  // namespace qb
