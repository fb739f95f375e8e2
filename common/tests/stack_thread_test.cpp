#include "common/stack_thread.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/tests/own_stack.h"
#include "common/tests/tight_child.h"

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

using test::own_stack_size;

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

namespace qb {
namespace {

TEST(StackThread, ARefusedStartNamesWhatCouldNotStartInGerman) {
  struct Case {
    int code;
    const char* want;
  };
  const Case cases[] = {
      {EAGAIN, "Worker der Prüfung konnte nicht starten (zu wenig Speicher oder zu viele Threads)"},
      {ENOMEM, "Worker der Prüfung konnte nicht starten (zu wenig Speicher oder zu viele Threads)"},
      {EPERM, "Worker der Prüfung konnte nicht starten (Zugriff verweigert)"},
      {EINVAL, "Worker der Prüfung konnte nicht starten (Ungültiges Argument)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(msg_thread_start("Worker der Prüfung", std::system_error(c.code, std::generic_category())), c.want);

  // The real refusal: no room left for the stack (24 MiB: larger than any stack the earlier
  // tests left in the C library's cache).
  for (int kind = 0; kind < 3; ++kind) {
    const std::string got = test::in_tight_child(512 << 10, [kind]() -> std::string {
      try {
        if (kind == 0) start_thread<std::thread>("Worker A", [] {}).join();
        if (kind == 1) start_thread<std::jthread>("Worker B", [] {});
        if (kind == 2) start_thread<StackThread>("Worker C", size_t(24) << 20, [] {}).join();
        return "gestartet";
      } catch (const std::exception& e) {
        return e.what();
      }
    });
    EXPECT_EQ(got, std::string("Worker ") + char('A' + kind) +
                       " konnte nicht starten (zu wenig Speicher oder zu viele Threads)");
  }

  // The hook of the tests refuses like the system after the given number of starts.
  refuse_thread_starts_for_test(EAGAIN, 1);
  EXPECT_NO_THROW(start_thread<std::thread>("Worker D", [] {}).join());
  try {
    start_thread<std::thread>("Worker D", [] {}).join();
    ADD_FAILURE() << "gestartet";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Worker D konnte nicht starten (zu wenig Speicher oder zu viele Threads)");
  }
  refuse_thread_starts_for_test(0);
  EXPECT_NO_THROW(start_thread<std::thread>("Worker D", [] {}).join());
}

}  // namespace
}  // namespace qb
