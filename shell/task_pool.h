// The runtime's task pool for commands. It grows while every worker is busy, so a command that
// runs for a long time never holds back a short one, but only up to a ceiling: beyond it tasks
// wait in a queue of bounded length, and a task that finds the queue full is refused. Idle
// workers beyond the core count leave after a while.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace qb::shell {

// Threads a pool may grow to, from its core count (long-running work has threads of its own).
size_t default_max_threads(size_t core_threads);
inline constexpr size_t DEFAULT_MAX_QUEUED_TASKS = 1024;

class TaskPool {
 public:
  explicit TaskPool(size_t core_threads, size_t max_threads = 0, size_t max_queued = DEFAULT_MAX_QUEUED_TASKS);
  ~TaskPool();  // workers are detached; the process ends without joining them
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // False, with the task dropped, when the pool is at its ceiling and the queue is full.
  bool submit(std::function<void()> task);
  size_t threads() const;
  size_t queued() const;
  size_t max_threads() const;

  struct Shared;

 private:
  Shared* s_;  // kept alive for detached workers
};

}  // namespace qb::shell
