// Threads with a stack size of their own (std::thread cannot set one), and the stack size that
// the environment asks for.
#pragma once
#include <pthread.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace qb {

inline constexpr size_t DEFAULT_THREAD_STACK = 2u << 20;

// A decimal number of bytes, optionally preceded by "+"; nothing for any other text or a
// number that does not fit.
std::optional<size_t> parse_stack_size(std::string_view text);
// RUST_MIN_STACK when it holds a valid number, else DEFAULT_THREAD_STACK; read once per process.
size_t env_thread_stack();

// A thread without a name on a stack of `stack` bytes (raised to the system's least). The
// constructor throws std::system_error when the thread cannot start. A thread that was neither
// joined nor detached is joined when it goes, so an exception on the starting thread cannot end
// the program.
class StackThread {
 public:
  StackThread(size_t stack, std::function<void()> body);
  StackThread(StackThread&& o) noexcept;
  StackThread& operator=(StackThread&&) = delete;
  StackThread(const StackThread&) = delete;
  ~StackThread();
  void join();
  void detach();
  bool joinable() const { return running_; }

 private:
  pthread_t th_{};
  bool running_ = false;
};

}  // namespace qb
