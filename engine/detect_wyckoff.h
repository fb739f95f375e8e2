// Wyckoff phases (wyckoff): range, spring or upthrust, markup or markdown.
#pragma once
#include "engine/detect_common.h"

namespace qb::detect {

// Monotonic deque of (value, bar) over a sliding window, in a power-of-two ring.
struct MonoDeque {
  std::vector<double> v;
  std::vector<int64_t> b;
  size_t mask = 0, head = 0, tail = 0;  // live entries are [head, tail)

  explicit MonoDeque(size_t room = 1) {
    size_t cap = 1;
    while (cap < room) cap <<= 1;
    v.assign(cap, 0.0);
    b.assign(cap, 0);
    mask = cap - 1;
  }
  bool empty() const { return head == tail; }
  double front() const { return v[head & mask]; }
  // drop(back, x) tells whether the back entry gives way to the new value x.
  template <class Drop>
  void push(double x, int64_t bar, int64_t window, Drop drop) {
    while (head != tail && drop(v[(tail - 1) & mask], x)) --tail;
    v[tail & mask] = x;
    b[tail & mask] = bar;
    ++tail;
    while (head != tail && b[head & mask] + window <= bar) ++head;
  }
};

struct WyckoffS {
  int64_t n = 2;
  double max_w = 1.0;
  MonoDeque hi{3}, lo{3};
  int phase = 0;
  double rh = F64_NAN, rl = F64_NAN, event = F64_NAN;
  int64_t end_count = 0;

  void step(int64_t i, double atr, const Bar& b, double* out) {
    hi.push(b.h, i, n, [](double back, double x) { return back <= x; });
    lo.push(b.l, i, n, [](double back, double x) { return back >= x; });
    if (phase == 1 || phase == 2) {
      if (b.c > rh) {
        phase = 3;
        event = 1.0;
        end_count = i + 1;
      } else if (b.c < rl) {
        phase = 3;
        event = -1.0;
        end_count = i + 1;
      } else if (phase == 1 && (b.h > rh || b.l < rl)) {
        phase = 2;
        event = b.l < rl ? 1.0 : -1.0;
      }
    } else if (i + 1 >= n + end_count && hi.front() - lo.front() <= max_w * atr) {
      phase = 1;
      rh = hi.front();
      rl = lo.front();
      event = 0.0;
    }
    out[0] = double(phase);
    out[1] = rh;
    out[2] = rl;
    out[3] = event;
  }
};

}  // namespace qb::detect
