// The host side of the guest's bar loop: kzx.next and the live-bar wait.
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "common/float.h"
#include "engine/sim_repeat.h"
#include "runner/host.h"

namespace qb {

namespace {


double* ring_frame(GuestState& st, size_t bar) {
  return reinterpret_cast<double*>(st.mem_base + st.ring + st.frame_len * (bar & st.ring_mask) * 8);
}

}  // namespace

void harvest_plot_values(GuestState& st, size_t bar) {
  uint8_t* vals = st.mem_base + st.abi + abi::OFF_PLOT_VALS;
  const size_t n = std::min(st.plots.size(), abi::MAX_PLOTS);
  for (size_t k = 0; k < n; ++k) {
    double v;
    std::memcpy(&v, vals + 8 * k, 8);
    std::memcpy(vals + 8 * k, &F64_NAN, 8);
    if (bar < st.plots[k].size()) st.plots[k][bar] = v;
  }
}

void receive_live_bar(GuestState& st, Sim& sim) {
  if (!st.live_source) throw std::logic_error("receive_live_bar without a live source");
  LiveInput& li = *st.live_source;
  if (li.arrived_at) {
    const auto now = LiveClock::now();
    const auto since_sent = std::max(now - *li.arrived_at, LiveClock::duration::zero());
    const auto since_handed = std::max(now - li.handed_over_at, LiveClock::duration::zero());
    li.arrived_at.reset();
    if (li.decision_hook && sim.current() > 0)
      li.decision_hook(sim, ring_frame(st, sim.current() - 1), st.frame_len, since_sent, since_handed);
  }
  if (!li.bar_buffer) throw std::logic_error("live source without a bar buffer");
  ForwardBarBuffer& buf = *li.bar_buffer;
  while (sim.current() == sim.end()) {
    auto fb = li.receiver.recv();
    if (!fb) return;
    if (buf.count() > 0 && fb->bar.time <= buf.last_time()) continue;
    if (buf.full()) {
      li.buffer_full = true;
      return;
    }
    buf.append(fb->bar, fb->day);
    li.arrived_at = fb->sent;
    li.handed_over_at = LiveClock::now();
    auto s = rebind_sim_bars(sim, buf.columns());
    if (!s.ok()) throw std::logic_error(s.error());
  }
}

namespace {

// The plot harvest and the live wait, before the bar's intents are taken.
[[gnu::noinline]] void before_bar(GuestState& st, Sim& sim) {
  if (!st.plots.empty() && sim.current() > 0) harvest_plot_values(st, sim.current() - 1);
  if (st.live_source) receive_live_bar(st, sim);
}

// A bar with intents: the first min(n, 16) records copied out of the guest's block (it is the
// guest's memory, written by the guest) and handed to the step with the bar.
[[gnu::noinline]] bool next_with_intents(GuestState& st, Sim& sim, uint32_t n, double* ring) {
  // Raw storage: the records are copied in whole, so default values written first would be
  // overwritten at once.
  alignas(Order) unsigned char raw[abi::MAX_INTENTS * sizeof(Order)];
  const size_t k = std::min<size_t>(n, abi::MAX_INTENTS);
  std::memcpy(raw, st.mem_base + st.abi + abi::OFF_INTENTS, k * abi::INTENT_BYTES);
  const Order* intents = std::launder(reinterpret_cast<const Order*>(raw));
  return sim_next(sim, intents, k, ring, st.frame_len, st.ring_mask);
}

constexpr int64_t REFILL = static_cast<int64_t>(BAR_FUEL);

// The plot harvest, the live wait, intents, a bar that is no repeat and the end of the bars.
[[gnu::noinline]] wasm::LeafI32 next_bar_long(GuestState& st, int64_t fuel) {
  Sim* sim = st.sim;
  // Once the end was reported nothing changes any more, and the fuel is no longer refilled:
  // a guest that keeps calling runs out of fuel instead of looping for ever.
  if (sim == nullptr || st.bars_done) return {0, fuel};
  if (!st.plots.empty() || st.live_source) before_bar(st, *sim);
  uint32_t n;
  std::memcpy(&n, st.mem_base + st.abi + abi::OFF_N_INTENTS, 4);
  double* ring = reinterpret_cast<double*>(st.mem_base + st.ring);
  const bool stepped = n == 0 ? sim_next(*sim, nullptr, 0, ring, st.frame_len, st.ring_mask)
                              : next_with_intents(st, *sim, n, ring);
  if (!stepped) [[unlikely]] {
    st.bars_done = true;
    st.block = LONG_WAY;
  }
  return {stepped ? 1 : 0, REFILL};
}

// The text of a failure (no room for it leaves the failure as it is).
void note_failure(GuestState& st, const char* what) noexcept {
  try {
    st.internal_failure = what;
  } catch (...) {
  }
}

// The import's long way: an exception leaves its text in internal_failure and fails the guest
// call (a leaf throws nothing). Only in after_window, so that the short way keeps no frame.
[[gnu::always_inline]] inline wasm::LeafI32 next_bar_long_noted(GuestState& st, int64_t fuel) noexcept {
  try {
    return next_bar_long(st, fuel);
  } catch (const std::exception& e) {
    note_failure(st, e.what());
    return wasm::leaf_failed();
  } catch (...) {
    note_failure(st, "host_next");
    return wasm::leaf_failed();
  }
}

// The bars the leaf does not take itself: the first bar of a day after flat repeats
// (sim_next_flat_day), else the long way. One call for both: with the day's step inline the leaf
// kept the ring's fields in registers and every repeat bar took an instruction more.
template <wasm::LeafI32 (*Long)(GuestState&, int64_t)>
[[gnu::noinline]] wasm::LeafI32 after_window(GuestState& st, int64_t fuel, uint32_t n) noexcept(noexcept(Long(st, fuel))) {
  if (n == 0 && sim_next_flat_day(*st.sim_state, st.ring_frames, st.frame_len, st.ring_mask)) return {1, REFILL};
  return Long(st, fuel);
}

// One body for host_next and the import: a bar without plots, live input or intents that repeats
// the last one's position is taken here without a further call, the first bar of a day after flat
// repeats with one (neither throws).
template <wasm::LeafI32 (*Long)(GuestState&, int64_t)>
[[gnu::always_inline]] inline wasm::LeafI32 next_bar(GuestState& st, int64_t fuel) {
  uint32_t n;
  std::memcpy(&n, st.block + abi::OFF_N_INTENTS, 4);
  if (n == 0 && sim_next_window(*st.sim_state, st.ring_frames, st.frame_len, st.ring_mask)) [[likely]]
    return {1, REFILL};
  return after_window<Long>(st, fuel, n);
}

// A store without a GuestState: the guest's loop ends at once.
[[gnu::noinline, gnu::cold]] wasm::LeafI32 no_state(int64_t fuel) noexcept { return {0, fuel}; }

}  // namespace

void bind_bar_loop(GuestState& st, Sim* sim) {
  st.sim = sim;
  // Unbound, the run still asks whether the guest saw the end.
  if (sim) st.bars_done = false;
  st.sim_state = sim ? &sim->state() : nullptr;
  const bool long_way = sim == nullptr || !st.plots.empty() || st.live_source.has_value();
  st.block = long_way ? LONG_WAY : st.mem_base + st.abi;
  st.ring_frames = reinterpret_cast<double*>(st.mem_base + st.ring);
}

int32_t host_next(GuestState& st, wasm::Caller* caller) {
  const wasm::LeafI32 r = next_bar<next_bar_long>(st, 0);
  if (caller && r.fuel == REFILL) caller->set_fuel(BAR_FUEL);
  return r.value;
}

wasm::LeafI32 kzx_next_leaf(void* user_data, int64_t fuel) noexcept {
  auto* st = static_cast<GuestState*>(user_data);
  if (st == nullptr) [[unlikely]] return no_state(fuel);
  return next_bar<next_bar_long_noted>(*st, fuel);
}

// ---- live link ----------------------------------------------------------------------------------

ForwardBarSender::ForwardBarSender(std::shared_ptr<detail::ForwardChannelState> s) : st_(std::move(s)) {
  if (st_) {
    std::lock_guard lk(st_->mu);
    ++st_->senders;
  }
}

ForwardBarSender::ForwardBarSender(const ForwardBarSender& o) : ForwardBarSender(o.st_) {}

ForwardBarSender::ForwardBarSender(ForwardBarSender&& o) noexcept : st_(std::move(o.st_)) {}

ForwardBarSender& ForwardBarSender::operator=(ForwardBarSender o) noexcept {
  close();
  st_ = std::move(o.st_);
  return *this;
}

ForwardBarSender::~ForwardBarSender() { close(); }

void ForwardBarSender::close() {
  if (!st_) return;
  {
    std::lock_guard lk(st_->mu);
    --st_->senders;
  }
  st_->cv.notify_all();
  st_.reset();
}

void ForwardBarSender::send(ForwardBar b) const {
  if (!st_) return;
  {
    std::lock_guard lk(st_->mu);
    st_->queue.push_back(b);
  }
  st_->cv.notify_one();
}

std::optional<ForwardBar> ForwardBarReceiver::recv() const {
  if (!st_) return std::nullopt;
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return !st_->queue.empty() || st_->senders == 0; });
  if (st_->queue.empty()) return std::nullopt;
  ForwardBar b = st_->queue.front();
  st_->queue.pop_front();
  return b;
}

ForwardChannel make_forward_channel() {
  auto st = std::make_shared<detail::ForwardChannelState>();
  return ForwardChannel{ForwardBarSender(st), ForwardBarReceiver(st)};
}

void push_forward_bar(const ForwardBarSender& s, const LiveBar& bar, DayId day) {
  s.send(ForwardBar{bar, day, LiveClock::now()});
}

ForwardBarBuffer::ForwardBarBuffer(size_t capacity)
    : t_(capacity), o_(capacity), h_(capacity), l_(capacity), c_(capacity), v_(capacity), day_(capacity) {}

bool ForwardBarBuffer::append(const LiveBar& b, DayId day) {
  if (full()) return false;
  t_[n_] = b.time;
  o_[n_] = b.open;
  h_[n_] = b.high;
  l_[n_] = b.low;
  c_[n_] = b.close;
  v_[n_] = b.volume;
  day_[n_] = day;
  ++n_;
  return true;
}

BarView ForwardBarBuffer::columns() const {
  return BarView{t_.data(), o_.data(), h_.data(), l_.data(), c_.data(), v_.data(), day_.data(), n_};
}

}  // namespace qb
