#include "shell/task_pool.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace qb::shell {

struct TaskPool::Shared {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> q;
  size_t core = 1;
  size_t max_threads = 1;
  size_t max_queued = 0;
  size_t threads = 0;
  size_t idle = 0;
  // Tasks are handed to idle workers one by one; a submit counts the worker it woke.
  size_t reserved = 0;
  size_t starting = 0;  // threads started for a task that have not taken one yet
};

namespace {

void worker(TaskPool::Shared* s);

}  // namespace

size_t default_max_threads(size_t core_threads) { return std::max<size_t>(16, 4 * core_threads); }

TaskPool::TaskPool(size_t core_threads, size_t max_threads, size_t max_queued) : s_(new Shared) {
  s_->core = core_threads ? core_threads : 1;
  s_->max_threads = std::max(s_->core, max_threads ? max_threads : default_max_threads(s_->core));
  s_->max_queued = max_queued;
}

TaskPool::~TaskPool() {
  // Workers may still be running tasks; leave the shared state to them.
}

size_t TaskPool::threads() const {
  std::lock_guard l(s_->m);
  return s_->threads;
}

size_t TaskPool::queued() const {
  std::lock_guard l(s_->m);
  return s_->q.size();
}

size_t TaskPool::max_threads() const { return s_->max_threads; }

namespace {

void worker(TaskPool::Shared* s) {
  pthread_setname_np(pthread_self(), "qb-task");
  std::unique_lock l(s->m);
  --s->starting;
  for (;;) {
    while (s->q.empty()) {
      ++s->idle;
      bool woke = s->cv.wait_for(l, std::chrono::seconds(30), [&] { return !s->q.empty(); });
      --s->idle;
      if (!woke && s->threads > s->core) {
        --s->threads;
        return;
      }
    }
    if (s->reserved) --s->reserved;
    auto task = std::move(s->q.front());
    s->q.pop_front();
    l.unlock();
    task();
    task = nullptr;
    l.lock();
  }
}

}  // namespace

bool TaskPool::submit(std::function<void()> task) {
  std::lock_guard l(s_->m);
  const bool can_grow = s_->threads < s_->max_threads;
  const bool idle_worker = s_->idle > s_->reserved;
  // Tasks already waiting for a worker, beyond those an idle worker is about to take.
  const size_t waiting = s_->q.size() - std::min(s_->q.size(), s_->reserved + s_->starting);
  if (!idle_worker && !can_grow && waiting >= s_->max_queued) return false;
  s_->q.push_back(std::move(task));
  if (idle_worker) {
    ++s_->reserved;
    s_->cv.notify_one();
    return true;
  }
  if (can_grow) {
    ++s_->threads;
    ++s_->starting;
    std::thread(worker, s_).detach();
  }
  return true;
}

}  // namespace qb::shell
