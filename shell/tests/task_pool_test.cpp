#include "shell/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

namespace {

// Past its ceiling the pool queues tasks instead of starting a thread per task, and refuses
// a task once the queue is full; every admitted task still runs.
TEST(TaskPool, GrowsToItsCeilingThenQueuesThenRefuses) {
  qb::shell::TaskPool pool(1, 3, 2);
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> ran{0};
  auto blocked = [&] {
    std::unique_lock l(m);
    cv.wait(l, [&] { return open; });
    ++ran;
  };
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(pool.submit(blocked)) << i;
  EXPECT_EQ(pool.threads(), 3u);
  for (int i = 0; i < 500 && pool.queued() > 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pool.queued(), 2u);
  EXPECT_FALSE(pool.submit(blocked));
  {
    std::lock_guard l(m);
    open = true;
  }
  cv.notify_all();
  for (int i = 0; i < 500 && ran < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ran.load(), 5);
  EXPECT_LE(pool.threads(), 3u);
  EXPECT_TRUE(pool.submit([&] { ++ran; }));
  for (int i = 0; i < 500 && ran < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ran.load(), 6);
}

TEST(TaskPool, CeilingFromTheCoreCount) {
  EXPECT_EQ(qb::shell::default_max_threads(2), 16u);
  EXPECT_EQ(qb::shell::default_max_threads(16), 64u);
  EXPECT_EQ(qb::shell::TaskPool(8).max_threads(), 32u);
}

}  // namespace
