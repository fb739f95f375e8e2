#include "common/stack_thread.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

namespace qb {
namespace {

TEST(StackThread, ParsesTheStackSizeText) {
  struct Case {
    const char* text;
    std::optional<size_t> want;
  };
  const Case cases[] = {
      {"2097152", 2097152}, {"+4096", 4096}, {"0", 0}, {"007", 7},
      {"18446744073709551615", SIZE_MAX}, {"18446744073709551616", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt}, {"++1", std::nullopt},
      {" 1", std::nullopt}, {"1 ", std::nullopt}, {"0x10", std::nullopt}, {"1e6", std::nullopt},
      {"8M", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_stack_size(c.text), c.want) << c.text;
}

size_t own_stack_size() {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

TEST(StackThread, RunsOnTheStackItWasGiven) {
  for (size_t want : {size_t(0), size_t(100000), size_t(8) << 20, size_t(64) << 20}) {
    size_t got = 0;
    StackThread t(want, [&] { got = own_stack_size(); });
    t.join();
    EXPECT_GE(got, want) << want;
    EXPECT_LT(got, want + (size_t(1) << 20)) << want;
    EXPECT_FALSE(t.joinable());
  }
}

TEST(StackThread, JoinsWhenItGoesAndDetachedThreadsRunOn) {
  std::atomic<int> ran{0};
  {
    std::vector<StackThread> pool;
    for (int i = 0; i < 4; ++i) pool.emplace_back(DEFAULT_THREAD_STACK, [&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 4);
  std::atomic<bool> done{false};
  StackThread(DEFAULT_THREAD_STACK, [&] { done = true; }).detach();
  for (int i = 0; i < 500 && !done; ++i) usleep(2000);
  EXPECT_TRUE(done.load());
}

TEST(StackThread, ReadsTheEnvironmentOnce) {
  setenv("RUST_MIN_STACK", "+3145728", 1);
  EXPECT_EQ(env_thread_stack(), 3145728u);
  setenv("RUST_MIN_STACK", "1048576", 1);
  EXPECT_EQ(env_thread_stack(), 3145728u);
  size_t got = 0;
  StackThread t(env_thread_stack(), [&] { got = own_stack_size(); });
  t.join();
  EXPECT_GE(got, 3145728u);
}

}  // namespace
}  // namespace qb
