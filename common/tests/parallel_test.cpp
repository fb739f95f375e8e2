#include "common/parallel.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/stack_thread.h"
#include "common/tests/own_stack.h"

namespace qb {
namespace {

TEST(Parallel, EveryJobOnceInJobOrderOnAtMostOneWorkerPerJob) {
  struct Case {
    size_t jobs, workers, threads;
  };
  const Case cases[] = {{0, 1, 1}, {0, 8, 1}, {1, 16, 1}, {3, 16, 3}, {40, 16, 16}, {100, 3, 3}, {5, 0, 1}};
  for (const Case& c : cases) {
    std::mutex mu;
    std::set<std::thread::id> threads;
    std::set<size_t> workers;
    ParallelJobs pool;
    pool.what = "Worker der Prüfung";
    pool.workers = c.workers;
    auto out = parallel_results<size_t>(c.jobs, pool, [&](size_t j, size_t w) {
      std::lock_guard g(mu);
      threads.insert(std::this_thread::get_id());
      workers.insert(w);
      return j * j;
    });
    ASSERT_EQ(out.size(), c.jobs);
    for (size_t j = 0; j < c.jobs; ++j) EXPECT_EQ(out[j], j * j) << c.jobs << " " << c.workers;
    EXPECT_LE(threads.size(), c.threads) << c.jobs << " " << c.workers;
    EXPECT_FALSE(threads.count(std::this_thread::get_id()));
    for (size_t w : workers) EXPECT_LT(w, c.threads);
  }
}

TEST(Parallel, AStopLetsNoWorkerStartAnotherJob) {
  std::atomic<bool> stop{false};
  ParallelJobs pool;
  pool.workers = 1;
  pool.stop = &stop;
  auto out = parallel_results<int>(10, pool, [&](size_t j, size_t) {
    if (j == 2) stop = true;
    return int(j);
  });
  for (size_t j = 0; j < 10; ++j) EXPECT_EQ(out[j].has_value(), j <= 2) << j;

  // Set while the last job runs and every other job has started, the batch is complete.
  stop = false;
  pool.workers = 4;
  std::atomic<int> started{0};
  auto full = parallel_results<int>(4, pool, [&](size_t j, size_t) {
    if (j < 3) ++started;
    if (j == 3) {
      while (started.load() < 3) std::this_thread::yield();
      stop = true;
    }
    return int(j);
  });
  for (const auto& r : full) EXPECT_TRUE(r.has_value());
}

struct Odd {};

// A fault ends its worker only; the others run every remaining job, then the first fault is
// thrown: as it was, or as std::runtime_error "{prefix}{what}".
TEST(Parallel, AFaultEndsItsWorkerAndFailsTheCallAfterTheOthers) {
  struct Case {
    int kind;  // 0 std::out_of_range, 1 no std::exception
    std::string_view prefix;
    std::string want;
  };
  const Case cases[] = {
      {0, "", "kaputt"}, {0, "Worker: ", "Worker: kaputt"}, {1, "Worker: ", "Worker: unbekannter Fehler"},
      {1, "", "unbekannter Fehler"}};
  for (const Case& c : cases) {
    std::atomic<int> ran{0};
    ParallelJobs pool;
    pool.workers = 4;
    pool.fault_prefix = c.prefix;
    std::string what = "kein Fehler";
    bool same_type = false;
    try {
      run_parallel(40, pool, [&](size_t j, size_t) {
        if (j == 5) {
          if (c.kind == 0) throw std::out_of_range("kaputt");
          throw Odd{};
        }
        ++ran;
      });
    } catch (const std::out_of_range& e) {
      what = e.what();
      same_type = true;
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    EXPECT_EQ(what, c.want);
    EXPECT_EQ(same_type, c.kind == 0 && c.prefix.empty()) << c.want;
    EXPECT_EQ(ran.load(), 39) << c.want;
  }
}

TEST(Parallel, AWorkerThatCannotStartFailsTheCallInGerman) {
  for (long started : {0L, 2L}) {
    std::atomic<int> ran{0};
    ParallelJobs pool;
    pool.what = "Worker der Prüfung";
    pool.workers = 4;
    refuse_thread_starts_for_test(EAGAIN, started);
    std::string what;
    try {
      run_parallel(1000, pool, [&](size_t, size_t) { ++ran; });
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    refuse_thread_starts_for_test(0);
    EXPECT_EQ(what, "Worker der Prüfung konnte nicht starten (zu wenig Speicher oder zu viele Threads)");
    EXPECT_LE(ran.load(), 1000);
    if (started == 0) {
      EXPECT_EQ(ran.load(), 0);
    }
  }
}

// Every index once, whether the work is small (one piece here), large (pieces on threads), or
// some threads cannot start (their pieces run here); a piece that fails fails the call.
TEST(Parallel, ShareRangeCoversEveryIndexOnce) {
  struct Case {
    size_t count, work;
    long starts;  // thread starts allowed; -1: all
  };
  for (const Case c : {Case{300, 100, -1}, Case{300, 1u << 20, -1}, Case{5, 1u << 20, -1}, Case{300, 1u << 20, 0},
                       Case{300, 1u << 20, 2}}) {
    std::vector<std::atomic<int>> seen(c.count);
    std::atomic<int> calls{0};
    const std::thread::id here = std::this_thread::get_id();
    std::atomic<bool> on_here{false};
    if (c.starts >= 0) refuse_thread_starts_for_test(EAGAIN, c.starts);
    share_range(c.count, c.work, 8, [&](size_t from, size_t to) {
      ++calls;
      if (std::this_thread::get_id() == here) on_here = true;
      for (size_t i = from; i < to; ++i) ++seen[i];
    });
    refuse_thread_starts_for_test(0);
    for (size_t i = 0; i < c.count; ++i) ASSERT_EQ(seen[i].load(), 1) << i << " of " << c.count;
    if (c.work < (1u << 16)) {
      EXPECT_EQ(calls.load(), 1);
      EXPECT_TRUE(on_here.load());
    } else {
      EXPECT_EQ(calls.load(), int(std::min<size_t>(8, c.count)));
      // with no thread this one runs every piece; with two, they may have run all of them before
      // the third start failed
      if (c.starts < 0) {
        EXPECT_FALSE(on_here.load());
      } else if (c.starts == 0) {
        EXPECT_TRUE(on_here.load());
      }
    }
  }
  std::atomic<int> ran{0};
  EXPECT_THROW(share_range(64, 1u << 20, 4,
                           [&](size_t from, size_t) {
                             ++ran;
                             if (from == 0) throw std::out_of_range("Stück 0");
                           }),
               std::out_of_range);
  EXPECT_GE(ran.load(), 4);
}

using test::own_stack_size;

uint64_t own_affinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  uint64_t got = 0;
  for (int i = 0; i < 64; ++i)
    if (CPU_ISSET(i, &set)) got |= uint64_t{1} << i;
  return got;
}

// Stack, name and core of every worker are the pool's, not the system's defaults.
TEST(Parallel, WorkersRunOnTheEnvironmentsStackNamedAndPinnedToACore) {
  const std::vector<uint64_t> masks = usable_core_masks();
  const uint64_t allowed = own_affinity();
  std::mutex mu;
  std::vector<std::string> problems;
  ParallelJobs pool;
  pool.workers = 6;
  pool.pin = true;
  pool.thread_name = "Worker";
  run_parallel(60, pool, [&](size_t, size_t w) {
    std::string p;
    const size_t stack = own_stack_size();
    if (stack < env_thread_stack() || stack >= env_thread_stack() + (size_t(1) << 20))
      p += "stack " + std::to_string(stack) + " ";
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (std::string(name) != "Worker") p += std::string("name ") + name + " ";
    if (!masks.empty() && own_affinity() != masks[w % masks.size()]) p += "mask of worker " + std::to_string(w);
    if ((own_affinity() & ~allowed) != 0) p += "worker " + std::to_string(w) + " outside the allowed processors";
    if (!p.empty()) {
      std::lock_guard g(mu);
      problems.push_back(p);
    }
  });
  EXPECT_TRUE(problems.empty()) << problems.front();
}

// A process held to a few processors (taskset) keeps its workers there, one per core, however
// the system numbers its cores.
TEST(Parallel, PinnedWorkersStayOnTheProcessorsTheCallerWasGiven) {
  const uint64_t all = own_affinity();
  std::vector<uint64_t> cores;
  for (uint64_t m : physical_core_masks())
    if ((m & all) != 0) cores.push_back(m & all);
  if (cores.size() < 3) GTEST_SKIP() << "fewer than 3 cores to choose from";
  // the last two cores: the first ones are where binding by the system's numbering would land
  const uint64_t given = cores[cores.size() - 1] | cores[cores.size() - 2];
  uint64_t seen_cores = 0;
  std::vector<std::string> problems;
  std::thread t([&] {
    pin_current_thread(given);
    ASSERT_EQ(own_affinity(), given);
    EXPECT_EQ(usable_core_masks().size(), 2u);
    EXPECT_EQ(cpu_count(), size_t(std::popcount(given)));
    std::mutex mu;
    ParallelJobs pool;
    pool.workers = 4;
    pool.pin = true;
    // four jobs that wait for each other: four workers, each with one of them
    std::atomic<int> started{0};
    run_parallel(4, pool, [&](size_t, size_t w) {
      started.fetch_add(1);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (started.load() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      const uint64_t a = own_affinity();
      std::lock_guard g(mu);
      if ((a & ~given) != 0 || a == 0) problems.push_back("worker " + std::to_string(w) + " on " + std::to_string(a));
      seen_cores |= a;
    });
  });
  t.join();
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_EQ(seen_cores, given);
}

// Counts this worker in and waits (at most 10 s) until `count` have come.
void all_reach(std::atomic<size_t>& arrived, size_t count) {
  arrived.fetch_add(1);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (arrived.load() < count && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

// A processor is to spare while the workers of all batches leave one of the batch's processors
// free; a worker that has left its loop no longer counts.
TEST(Parallel, ProcessorToSpareCountsTheBusyWorkersOfEveryBatch) {
  const size_t n = size_t(std::popcount(own_affinity()));
  if (n < 2) GTEST_SKIP() << "one processor";
  EXPECT_TRUE(processor_to_spare());
  struct Case {
    size_t workers;
    bool spare;
  };
  for (const Case c : {Case{n, false}, Case{n - 1, true}, Case{1, true}}) {
    std::atomic<size_t> started{0}, checked{0};
    std::atomic<int> wrong{0};
    ParallelJobs pool;
    pool.workers = c.workers;
    run_parallel(c.workers, pool, [&](size_t, size_t) {
      all_reach(started, c.workers);
      if (processor_to_spare() != c.spare) ++wrong;
      all_reach(checked, c.workers);  // no worker leaves before all have looked
    });
    EXPECT_EQ(wrong.load(), 0) << c.workers << " workers of " << n;
  }
  // one batch inside another (a job that starts a batch of its own): both counted
  std::atomic<int> wrong{0};
  ParallelJobs outer;
  outer.workers = 1;
  run_parallel(1, outer, [&](size_t, size_t) {
    std::atomic<size_t> started{0}, checked{0};
    ParallelJobs inner;
    inner.workers = n - 1;
    run_parallel(n - 1, inner, [&](size_t, size_t) {
      all_reach(started, n - 1);
      if (processor_to_spare()) ++wrong;
      all_reach(checked, n - 1);
    });
  });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(processor_to_spare());
}

TEST(Parallel, CoreMasksCoverDistinctProcessors) {
  auto masks = physical_core_masks();
  uint64_t seen = 0;
  for (uint64_t m : masks) {
    EXPECT_NE(m, 0u);
    EXPECT_EQ(seen & m, 0u);
    seen |= m;
  }
  EXPECT_GE(cpu_count(), 1u);
}

}  // namespace
}  // namespace qb
