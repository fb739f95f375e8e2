#include "shell/task_pool.h"

#include <pthread.h>

#include <chrono>
#include <thread>

namespace qb::shell {

struct TaskPool::Shared {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> q;
  size_t core = 1;
  size_t threads = 0;
  size_t idle = 0;
  // Tasks are handed to idle workers one by one; a submit counts the worker it woke.
  size_t reserved = 0;
};

namespace {

void worker(TaskPool::Shared* s);

}  // namespace

TaskPool::TaskPool(size_t core_threads) : s_(new Shared) { s_->core = core_threads ? core_threads : 1; }

TaskPool::~TaskPool() {
  // Workers may still be running tasks; leave the shared state to them.
}

size_t TaskPool::threads() const {
  std::lock_guard l(s_->m);
  return s_->threads;
}

namespace {

void worker(TaskPool::Shared* s) {
  pthread_setname_np(pthread_self(), "qb-task");
  std::unique_lock l(s->m);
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

void TaskPool::submit(std::function<void()> task) {
  std::lock_guard l(s_->m);
  s_->q.push_back(std::move(task));
  if (s_->idle > s_->reserved) {
    ++s_->reserved;
    s_->cv.notify_one();
    return;
  }
  ++s_->threads;
  std::thread(worker, s_).detach();
}

}  // namespace qb::shell
