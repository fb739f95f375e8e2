#include "engine/mc_later.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/metrics.h"

namespace qb {

struct HelperJob {
  enum : uint32_t { QUEUED, TAKEN, DONE };
  std::atomic<uint32_t> state{QUEUED};
  virtual ~HelperJob() = default;
  virtual void work() = 0;

  // Whoever moves the job out of QUEUED runs it.
  bool take() {
    uint32_t queued = QUEUED;
    return state.compare_exchange_strong(queued, TAKEN, std::memory_order_acq_rel);
  }
  void run() {
    work();
    state.store(DONE, std::memory_order_release);
    state.notify_all();
  }
  // Memory short on the helper: back to the caller, who runs it in place (or fails there).
  void give_back() {
    state.store(QUEUED, std::memory_order_release);
    state.notify_all();
  }
  // Runs it here unless the helper has it, then waits for it: a few milliseconds yielding (a
  // futex wake-up of an idle core costs a tenth of a millisecond and more on a virtual machine,
  // and a plain spin would starve a helper that shares this core), then asleep. Only a caller
  // whose job the helper has in hand ever waits.
  void finish() {
    const auto spin_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
    for (;;) {
      if (take()) run();
      const uint32_t s = state.load(std::memory_order_acquire);
      if (s == DONE) return;
      if (std::chrono::steady_clock::now() < spin_until) {
        std::this_thread::yield();  // the helper may share this core: let it run
      } else {
        state.wait(s, std::memory_order_acquire);
      }
    }
  }
};

struct LaterDrawdown::Job final : HelperJob {
  std::vector<float> pnls;
  uint32_t runs = 0;
  double percentile = 0, capital = 0;
  double result = 0;
  void work() override { result = monte_carlo_drawdown_pct(pnls, runs, percentile, capital); }
};

struct HelperTask::Job final : HelperJob {
  std::function<void()> fn;
  std::exception_ptr error;
  void work() override {
    try {
      fn();
    } catch (...) {
      error = std::current_exception();
    }
  }
};

namespace {

// The helper thread: started on first use, joined at exit after the job in hand. Jobs still
// queued then are left to their callers, who run them when they ask.
class Helper {
 public:
  static Helper& get() {
    static Helper h;
    return h;
  }
  // Runs the job here when there is no thread to hand it to.
  void post(std::shared_ptr<HelperJob> job) {
    if (thread_.joinable()) {
      try {
        std::lock_guard lock(mu_);
        queue_.push_back(job);
        job.reset();
      } catch (const std::bad_alloc&) {
      }
    }
    if (!job) {
      cv_.notify_one();
    } else if (job->take()) {
      job->run();
    }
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
      // no thread to be had: every job is run by its caller
    }
  }
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      std::shared_ptr<HelperJob> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      if (job->take()) {
        try {
          job->run();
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
  std::deque<std::shared_ptr<HelperJob>> queue_;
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
  Helper::get().post(d.job_);
  return d;
}

void LaterDrawdown::compute_here_unless_begun() {
  if (job_ && job_->take()) job_->run();
}

double LaterDrawdown::get() {
  const std::shared_ptr<Job> job = std::move(job_);
  if (!job) return rule_nan();
  job->finish();
  return job->result;
}

HelperTask HelperTask::post(std::function<void()> work) {
  HelperTask t;
  t.job_ = std::make_shared<Job>();
  t.job_->fn = std::move(work);
  Helper::get().post(t.job_);
  return t;
}

void HelperTask::finish() {
  if (!job_) return;
  const std::shared_ptr<Job> job = std::move(job_);
  job->finish();
  if (job->error) std::rethrow_exception(job->error);
}

HelperTask::~HelperTask() {
  if (job_) job_->finish();  // what it threw is dropped: nobody asked for the result
}

}  // namespace qb
