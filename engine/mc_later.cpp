#include "engine/mc_later.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/mc_shuffles.h"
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

namespace {

// The one buffer for the helper's index draws, kept for the process so that a run touches no
// new pages. A job that cannot have it (held by another run's caller, or the run's indices too
// many for it) is computed whole by whoever takes it.
class IndexBuffer {
 public:
  static constexpr size_t MAX_BYTES = size_t{8} << 20;
  static IndexBuffer& get() {
    static IndexBuffer* b = new IndexBuffer;  // never destroyed: a job may outlive static destruction
    return *b;
  }
  char* lend(size_t bytes) {
    std::lock_guard lock(mu_);
    if (lent_ || bytes == 0 || bytes > MAX_BYTES) return nullptr;
    if (bytes > size_) {
      std::unique_ptr<char[]> bigger(new (std::nothrow) char[bytes]);
      if (!bigger) return nullptr;
      data_ = std::move(bigger);
      size_ = bytes;
    }
    lent_ = true;
    return data_.get();
  }
  void give_back() {
    std::lock_guard lock(mu_);
    lent_ = false;
  }

 private:
  std::mutex mu_;
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  bool lent_ = false;
};

}  // namespace

struct LaterDrawdown::Job final : HelperJob {
  std::vector<float> pnls;
  uint32_t runs = 0;
  double percentile = 0, capital = 0;
  double result = 0;
  // Split: the helper writes each shuffle's indices here and counts the shuffles done; the caller
  // swaps and measures them as they come. Null: whoever takes the job computes it whole.
  char* indices = nullptr;
  std::atomic<uint32_t> drawn{0};
  bool alone = false;    // taken by the caller
  bool settled = false;  // result final (the caller's own)
  ~Job() override {
    if (indices) IndexBuffer::get().give_back();
  }
  void work() override {
    if (alone || !indices) {
      result = monte_carlo_drawdown_pct(pnls, runs, percentile, capital);
      return;
    }
    // The caller touches pnls only once the first shuffle is published, after the seed is read.
    uint64_t s = McShuffles::seed(pnls);
    const size_t per = McShuffles::run_bytes(pnls.size());
    for (uint32_t r = 0; r < runs; ++r) {
      McShuffles::draw(s, pnls.size(), 1, indices + r * per);
      drawn.store(r + 1, std::memory_order_release);
    }
  }
  // The caller's part of a split job the helper has begun: the swaps and drawdowns of each
  // shuffle whose indices are ready. The draws are the faster part, so the caller seldom waits.
  void consume() {
    McShuffles mc(pnls, runs, percentile, capital);
    const size_t per = McShuffles::run_bytes(pnls.size());
    for (uint32_t done = 0; done < runs;) {
      const uint32_t ready = drawn.load(std::memory_order_acquire);
      if (ready == done) {
        std::this_thread::yield();  // the helper is drawing, maybe on this core
        continue;
      }
      for (; done < ready; ++done) mc.take(indices + done * per);
    }
    // The helper wrote the last index before it published the last shuffle: the buffer is free
    // for the next run.
    IndexBuffer::get().give_back();
    indices = nullptr;
    result = mc.result();
  }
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
  const size_t bytes = McShuffles::run_bytes(j.pnls.size());
  if (runs != 0 && bytes <= IndexBuffer::MAX_BYTES / runs) j.indices = IndexBuffer::get().lend(bytes * runs);
  Helper::get().post(d.job_);
  return d;
}

bool LaterDrawdown::split() const { return job_ && !job_->settled && job_->indices; }

void LaterDrawdown::compute_here_unless_begun(const std::function<void()>& meanwhile) {
  if (!job_ || job_->settled) return;
  Job& j = *job_;
  if (meanwhile && j.indices && j.state.load(std::memory_order_acquire) == HelperJob::QUEUED) {
    // Mostly the helper is still waking up (a tenth of a millisecond and more): do the other
    // work first rather than the whole drawdown here.
    meanwhile();
  }
  if (j.take()) {
    j.alone = true;
    if (j.indices) {
      IndexBuffer::get().give_back();  // not needed here: free for another run
      j.indices = nullptr;
    }
    j.run();
    j.settled = true;
  } else if (j.indices) {
    j.consume();
    j.settled = true;
  }
}

double LaterDrawdown::get() {
  if (!job_) return rule_nan();
  compute_here_unless_begun();
  const std::shared_ptr<Job> job = std::move(job_);
  if (!job->settled) job->finish();  // the helper computes it whole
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
  // Taken out of the job: the exception then lives and ends on this thread, whichever thread lets
  // go of the job last (a thread checker cannot see the reference count inside the C++ library).
  if (std::exception_ptr e = std::exchange(job->error, nullptr)) std::rethrow_exception(e);
}

HelperTask::~HelperTask() {
  if (job_) job_->finish();  // what it threw is dropped: nobody asked for the result
}

}  // namespace qb
