// A consumer that records what a feed hands it, and a clock the test moves by hand.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "live/binance_feed.h"

namespace qbtest {

struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<qb::LiveMsg> got;
  std::function<bool(const qb::LiveMsg&, size_t index)> answer;  // empty: always go on

  qb::LiveConsumer consumer() {
    return [this](qb::LiveMsg msg) {
      bool go = true;
      {
        std::lock_guard l(m);
        got.push_back(msg);
        if (answer) go = answer(got.back(), got.size() - 1);
      }
      cv.notify_all();
      return go;
    };
  }
  bool wait_count(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock l(m);
    return cv.wait_for(l, limit, [&] { return got.size() >= n; });
  }
  bool wait_text(const std::string& t, size_t nth = 1, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock l(m);
    return cv.wait_for(l, limit, [&] {
      size_t seen = 0;
      for (auto& g : got)
        if (g.as_text() && *g.as_text() == t) ++seen;
      return seen >= nth;
    });
  }
  std::vector<qb::LiveMsg> snapshot() {
    std::lock_guard l(m);
    return got;
  }
};

// Real time plus an offset the test adds to; sleeps are short real pauses.
struct ManualClock {
  std::shared_ptr<std::atomic<int64_t>> offset_ms = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<std::atomic<int64_t>> slept_ms = std::make_shared<std::atomic<int64_t>>(0);
  qb::FeedClock clock() const {
    auto off = offset_ms;
    auto slept = slept_ms;
    return {[off] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(off->load()); },
            [slept](std::chrono::milliseconds d) {
              slept->fetch_add(d.count());
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }};
  }
  void advance(std::chrono::milliseconds d) const { offset_ms->fetch_add(d.count()); }
};

}  // namespace qbtest
