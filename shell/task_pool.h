// The runtime's task pool for commands. It grows whenever every worker is busy, so a command
// that runs for hours (a forward test, an optimisation) never holds back a short one; idle
// workers beyond the core count leave after a while.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace qb::shell {

class TaskPool {
 public:
  explicit TaskPool(size_t core_threads);
  ~TaskPool();  // workers are detached; the process ends without joining them
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void submit(std::function<void()> task);
  size_t threads() const;

  struct Shared;

 private:
  Shared* s_;  // kept alive for detached workers
};

}  // namespace qb::shell
