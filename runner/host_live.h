// The live link of a running strategy: closed candles from the forward test's feed thread, the
// preallocated bar buffer the simulation reads, and the per-bar decision hook.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/sim.h"

namespace qb {

using LiveClock = std::chrono::steady_clock;

// One closed candle of a live feed; time is the candle's open in µs since 1970 UTC.
struct LiveBar {
  int64_t time = 0;
  double open = 0, high = 0, low = 0, close = 0, volume = 0;
};

struct ForwardBar {
  LiveBar bar;
  DayId day = 0;
  LiveClock::time_point sent{};
};

namespace detail {
struct ForwardChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ForwardBar> queue;
  size_t senders = 0;
};
}  // namespace detail

// Sending end of the forward test's bar channel; copies count as further senders. The channel is
// closed for the receiver once every sender is gone.
class ForwardBarSender {
 public:
  ForwardBarSender() = default;
  explicit ForwardBarSender(std::shared_ptr<detail::ForwardChannelState> s);
  ForwardBarSender(const ForwardBarSender& o);
  ForwardBarSender(ForwardBarSender&& o) noexcept;
  ForwardBarSender& operator=(ForwardBarSender o) noexcept;
  ~ForwardBarSender();
  void send(ForwardBar b) const;
  void close();  // gives up this sending end

 private:
  std::shared_ptr<detail::ForwardChannelState> st_;
};

class ForwardBarReceiver {
 public:
  ForwardBarReceiver() = default;
  explicit ForwardBarReceiver(std::shared_ptr<detail::ForwardChannelState> s) : st_(std::move(s)) {}
  // Waits without a time limit; none once the channel is empty and every sender is gone.
  std::optional<ForwardBar> recv() const;

 private:
  std::shared_ptr<detail::ForwardChannelState> st_;
};

struct ForwardChannel {
  ForwardBarSender sender;
  ForwardBarReceiver receiver;
};
ForwardChannel make_forward_channel();

// Sends a bar stamped with the current monotonic time.
void push_forward_bar(const ForwardBarSender& s, const LiveBar& bar, DayId day);

// Preallocated bar columns; they never move while the run lasts.
class ForwardBarBuffer {
 public:
  explicit ForwardBarBuffer(size_t capacity);
  size_t capacity() const { return t_.size(); }
  size_t count() const { return n_; }
  bool full() const { return n_ >= t_.size(); }
  // Appends when there is room; false when full.
  bool append(const LiveBar& b, DayId day);
  int64_t last_time() const { return t_[n_ - 1]; }
  BarView columns() const;

 private:
  std::vector<int64_t> t_;
  std::vector<double> o_, h_, l_, c_, v_;
  std::vector<DayId> day_;
  size_t n_ = 0;
};

// Called once per decided live bar: the Sim, that bar's frame in the ring, the frame length, the
// time since the bar was sent and since it was handed to the simulation.
using DecisionHook = std::function<void(const Sim& sim, const double* frame, size_t frame_len,
                                        LiveClock::duration since_sent, LiveClock::duration since_handed)>;

struct LiveInput {
  ForwardBarReceiver receiver;
  std::optional<LiveClock::time_point> arrived_at;
  LiveClock::time_point handed_over_at{};
  DecisionHook decision_hook;
  std::shared_ptr<ForwardBarBuffer> bar_buffer;
  bool buffer_full = false;
};

}  // namespace qb
