#include "common/stack_thread.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <limits>
#include <memory>
#include <system_error>

#include "common/os_error.h"

namespace qb {

namespace {

void* thread_main(void* p) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(p));
  (*body)();
  return nullptr;
}

size_t usable_stack(size_t stack) {
  size_t least = PTHREAD_STACK_MIN;
  if (stack < least) stack = least;
  const long page = sysconf(_SC_PAGESIZE);
  const size_t p = page > 0 ? size_t(page) : 4096;
  if (stack > std::numeric_limits<size_t>::max() - p) return stack - stack % p;
  return (stack + p - 1) / p * p;
}

}  // namespace

std::optional<size_t> parse_stack_size(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  size_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const size_t d = size_t(c - '0');
    if (v > (std::numeric_limits<size_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

size_t env_thread_stack() {
  static const size_t stack = [] {
    const char* v = std::getenv("RUST_MIN_STACK");
    auto parsed = v ? parse_stack_size(v) : std::nullopt;
    return parsed ? *parsed : DEFAULT_THREAD_STACK;
  }();
  return stack;
}

namespace {
std::atomic<int> g_refuse_errno{0};
std::atomic<long> g_refuse_after{0};
}  // namespace

void refuse_thread_starts_for_test(int errnum, long after) {
  g_refuse_after = after;
  g_refuse_errno = errnum;
}

int thread_start_refused_for_test() {
  const int e = g_refuse_errno.load(std::memory_order_relaxed);
  if (e == 0 || g_refuse_after.fetch_sub(1) > 0) return 0;
  return e;
}

std::string msg_thread_start(std::string_view what, const std::system_error& e) {
  const int n = is_os_error(e.code()) ? e.code().value() : 0;
  const std::string reason = n == EAGAIN || n == ENOMEM ? "zu wenig Speicher oder zu viele Threads"
                             : n != 0                   ? os_error_message(n)
                                                        : std::string(e.what());
  return std::string(what) + " konnte nicht starten (" + reason + ")";
}

StackThread::StackThread(size_t stack, std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, usable_stack(stack));
  auto* owned = new std::function<void()>(std::move(body));
  if (rc == 0) rc = pthread_create(&th_, &attr, thread_main, owned);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete owned;
    throw std::system_error(rc, std::generic_category(), "Thread");
  }
  running_ = true;
}

StackThread::StackThread(StackThread&& o) noexcept : th_(o.th_), running_(o.running_) { o.running_ = false; }

StackThread::~StackThread() {
  if (running_) join();
}

void StackThread::join() {
  if (!running_) return;
  pthread_join(th_, nullptr);
  running_ = false;
}

void StackThread::detach() {
  if (!running_) return;
  pthread_detach(th_);
  running_ = false;
}

}  // namespace qb
