// Order intake: the strategy's intents become queued orders, level changes and attachments.
#include "engine/sim_helpers.h"
#include "engine/sim_state.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace qb {

using namespace sim_detail;

// ---------------------------------------------------------------------------------------------
// Order intake

void apply_intents(SimState& s, const Order* in, size_t n) {
  const SimConfig& cfg = s.config;
  // The short steps in sim_repeat.h assume that nothing waits and nothing is requested. Any intent
  // ends that, so the next bar must not take window_bar. This happens even if the intents are
  // dropped just below.
  if (n != 0) s.repeat_until = 0;
  // s.current is the next bar to run, so the start time is tested against that bar. Intents before
  // it, or after the last bar, vanish without being counted or rejected.
  if (cfg.trade_from != 0 && (s.current >= s.bars.n || s.bars.t[s.current] < cfg.trade_from))
    return;
  // Orders carry the day of the last finished bar, or of bar 0 before the first step.
  const uint32_t d = s.bars.day[s.current == 0 ? 0 : s.current - 1];

  // Cancels, stops and targets are applied in a pass of their own, before any order is queued. A
  // cancel therefore clears only limit and stop orders from earlier calls: a limit order followed
  // by a cancel in the same batch stays. Of several stops or targets the last one wins.
  for (size_t i = 0; i < n; ++i) {
    const Order& o = in[i];
    if (o.action == A_CANCEL) {
      s.pending.clear();
    } else if (o.action == A_SET_STOP) {
      s.requested_stop = o.price;
    } else if (o.action == A_SET_TARGET) {
      s.requested_target = o.price;
    }
  }

  // Remembers what the previous intent became, so that a trail or part after it finds its order.
  // None means the attachment is meant for the position rather than for an order of this batch.
  enum class Marker { None, Market, Waiting, Refused };
  Marker marker = Marker::None;
  for (size_t i = 0; i < n; ++i) {
    const Order& o = in[i];
    const uint32_t a = o.action;
    // Unknown actions are counted here too, before they are rejected.
    if (a != A_CANCEL && a != A_SET_STOP && a != A_SET_TARGET && a != A_TRAIL) s.intents_counted++;
    if (a == 0 || a > A_TP_PART) {
      s.rejected.invalid++;
      marker = Marker::None;
      continue;
    }
    if (a == A_CANCEL || a == A_SET_STOP || a == A_SET_TARGET) {
      marker = Marker::None;
      continue;
    }
    if (a == A_CLOSE_LONG || a == A_CLOSE_SHORT || a == A_FLAT) {
      marker = Marker::None;
      // A NaN price passes this test, since comparing it yields false.
      if (o.price <= 0) {
        s.rejected.invalid++;
        continue;
      }
      PendingOrder p;
      p.exit = true;
      // 1 closes a long, -1 a short and 0 whichever is open. is_long below is true for all exits
      // and does not tell the side.
      p.exit_side = a == A_CLOSE_LONG ? 1 : (a == A_CLOSE_SHORT ? -1 : 0);
      p.price = o.price;
      p.stop_loss = o.sl;
      p.take_profit = o.tp;
      p.until = o.until;
      p.order_type = o.otype;
      p.time_in_force = o.tif;
      p.quantity = F64_NAN;
      p.day = d;
      p.is_long = true;
      s.market_queue.push_back(p);
      continue;
    }
    if (a == A_LONG || a == A_SHORT) {
      const bool is_long = a == A_LONG;
      const bool allowed = cfg.direction == Direction::Both ||
                           (is_long && cfg.direction == Direction::Long) ||
                           (!is_long && cfg.direction == Direction::Short);
      if (!allowed) {
        s.rejected.direction++;
        marker = Marker::Refused;
        // A refused market entry still closes the opposite position. With only longs allowed, a
        // market short queues an exit with side 1, which ends a long without opening a short.
        // Refused limit and stop orders leave nothing behind.
        if (o.otype == O_MARKET) {
          PendingOrder p;
          p.exit = true;
          p.exit_side = is_long ? -1 : 1;
          p.price = F64_NAN;
          p.quantity = F64_NAN;
          p.day = d;
          p.is_long = true;
          s.market_queue.push_back(p);
        }
        continue;
      }
      PendingOrder p;
      p.price = o.price;
      p.stop_loss = o.sl;
      p.take_profit = o.tp;
      p.until = o.until;
      p.time_in_force = o.tif;
      p.quantity = F64_NAN;
      p.day = d;
      p.is_long = is_long;
      if (o.otype == O_MARKET) {
        p.order_type = O_MARKET;
        s.market_queue.push_back(p);
        marker = Marker::Market;
        continue;
      }
      if ((o.otype != O_LIMIT && o.otype != O_STOP) || !std::isfinite(o.price)) {
        s.rejected.invalid++;
        marker = Marker::Refused;
        continue;
      }
      if (s.pending.size() >= MAX_PENDING) {
        s.rejected.full++;
        marker = Marker::Refused;
        continue;
      }
      p.order_type = o.otype;
      s.pending.push_back(p);
      marker = Marker::Waiting;
      continue;
    }
    // A_TRAIL or A_TP_PART
    bool valid;
    // In a part, price and sl are the two values of a PartSpec, so sl is no stop here. An invalid
    // attachment keeps the marker, and the next one still reaches the same order.
    if (a == A_TRAIL) {
      valid = std::isnan(o.price) || (std::isfinite(o.price) && o.price > 0);
    } else {
      valid = std::isfinite(o.price) && std::isfinite(o.sl) && o.sl > 0;
    }
    if (!valid) {
      s.rejected.invalid++;
      continue;
    }
    // Attachments of a refused order are dropped silently; otherwise they would land on the
    // current position.
    if (marker == Marker::Refused) continue;
    Attachments* att;
    // back() is the right order because whatever else pushes to a queue also changes the marker.
    if (marker == Marker::Market) {
      att = &s.market_queue.back().attachments;
    } else if (marker == Marker::Waiting) {
      att = &s.pending.back().attachments;
    } else {
      s.attachments_changed = true;
      att = &s.pending_attachments;
      // The first part for the position starts a new list, and later ones append while
      // parts_replaced stays set.
      if (a == A_TP_PART && !s.parts_replaced) {
        att->part_count = 0;
        s.parts_replaced = true;
      }
    }
    if (a == A_TRAIL) {
      att->trail_set = true;
      att->trail_distance = o.price;
      att->trail_activation = o.sl;
    } else if (att->part_count >= MAX_PARTS) {
      s.rejected.full++;
    } else {
      att->parts[att->part_count++] = PartSpec{o.price, o.sl};
    }
  }
}

void apply_intents(Sim& sim, const Order* intents, size_t n) { apply_intents(sim.state(), intents, n); }

}  // namespace qb
