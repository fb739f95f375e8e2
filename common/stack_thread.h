// Threads with a stack size of their own (std::thread cannot set one), and the stack size that
// the environment asks for.
#pragma once
#include <pthread.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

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
// The text for a thread the system refused to start: "{what} konnte nicht starten ({reason})",
// the reason in German (a refused stack under a tight address-space limit reads EAGAIN).
std::string msg_thread_start(std::string_view what, const std::system_error& e);

// A thread of type T (std::thread, std::jthread, StackThread) built from args; a refused start
// throws std::runtime_error with msg_thread_start(what), which a command answers as its
// "Interner Fehler: …".
// Tests only: after `after` more starts through start_thread, every start is refused with
// errnum as the system would refuse it; errnum 0 ends that.
void refuse_thread_starts_for_test(int errnum, long after = 0);
int thread_start_refused_for_test();

template <class T, class... A>
T start_thread(std::string_view what, A&&... args) {
  if (const int e = thread_start_refused_for_test())
    throw std::runtime_error(msg_thread_start(what, std::system_error(e, std::generic_category())));
  try {
    return T(std::forward<A>(args)...);
  } catch (const std::system_error& e) {
    throw std::runtime_error(msg_thread_start(what, e));
  }
}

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
