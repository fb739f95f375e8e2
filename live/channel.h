// An unbounded or bounded queue between threads with counted senders: the receiver learns when
// every sender is gone, a sender when the receiver is gone.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

namespace qb {

namespace channel_detail {
template <class T>
struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver_alive = true;
  size_t limit = std::numeric_limits<size_t>::max();
};
}  // namespace channel_detail

enum class SendResult { Sent, Closed, Full };

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<channel_detail::State<T>> s) : st_(std::move(s)) { add(); }
  Sender(const Sender& o) : st_(o.st_) { add(); }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) noexcept {
    release();
    st_ = std::move(o.st_);
    return *this;
  }
  ~Sender() { release(); }

  SendResult send(T v) const { return try_send(v); }

  // As send; a value refused because the queue is full stays with the caller, to try again.
  SendResult try_send(T& v) const {
    if (!st_) return SendResult::Closed;
    {
      std::lock_guard l(st_->mu);
      if (!st_->receiver_alive) return SendResult::Closed;
      if (st_->queue.size() >= st_->limit) return SendResult::Full;
      st_->queue.push_back(std::move(v));
    }
    st_->cv.notify_one();
    return SendResult::Sent;
  }

 private:
  void add() {
    if (!st_) return;
    std::lock_guard l(st_->mu);
    ++st_->senders;
  }
  void release() {
    if (!st_) return;
    {
      std::lock_guard l(st_->mu);
      --st_->senders;
    }
    st_->cv.notify_all();
    st_.reset();
  }
  std::shared_ptr<channel_detail::State<T>> st_;
};

enum class RecvStatus { Got, Timeout, Closed };

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> s) : st_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (!st_) return;
    std::lock_guard l(st_->mu);
    st_->receiver_alive = false;
    st_->queue.clear();
  }

  // Waits at most `timeout`; Closed once the queue is empty and every sender is gone.
  RecvStatus recv_for(T& out, std::chrono::milliseconds timeout) {
    std::unique_lock l(st_->mu);
    st_->cv.wait_for(l, timeout, [&] { return !st_->queue.empty() || st_->senders == 0; });
    if (!st_->queue.empty()) {
      out = std::move(st_->queue.front());
      st_->queue.pop_front();
      return RecvStatus::Got;
    }
    return st_->senders == 0 ? RecvStatus::Closed : RecvStatus::Timeout;
  }
  // Values sent and not yet received.
  size_t queued() const {
    std::lock_guard l(st_->mu);
    return st_->queue.size();
  }
  // Waits without a limit; none once every sender is gone.
  std::optional<T> recv() {
    std::unique_lock l(st_->mu);
    st_->cv.wait(l, [&] { return !st_->queue.empty() || st_->senders == 0; });
    if (st_->queue.empty()) return std::nullopt;
    T v = std::move(st_->queue.front());
    st_->queue.pop_front();
    return v;
  }

 private:
  std::shared_ptr<channel_detail::State<T>> st_;
};

template <class T>
struct ChannelPair {
  Sender<T> sender;
  Receiver<T> receiver;
};

// `limit` bounds the queue: a send to a full queue is refused.
template <class T>
ChannelPair<T> make_channel(size_t limit = std::numeric_limits<size_t>::max()) {
  auto st = std::make_shared<channel_detail::State<T>>();
  st->limit = limit;
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace qb
