// Pins every output of a few long scripted runs (the benchmark scenarios plus a mixed one with
// pending orders, trailing stops, partial targets and a spread) to fixed fingerprints, so that
// work on the per-bar path cannot change a single bit.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/sim_state.h"
#include "engine/tests/sim_bench_data.h"

namespace {

using qb::simbench::Data;
using qb::simbench::make_data;

struct Fnv {
  uint64_t h = qb::FNV_OFFSET;
  void add(double v) { h = qb::fnv1a_bytes(h, &v, sizeof v); }
  void add(uint64_t v) { h = qb::fnv1a_bytes(h, &v, sizeof v); }
};

struct Prints {
  uint64_t run = 0, frames = 0, records = 0;
  std::array<double, qb::METRIC_COUNT> metrics{};
};

// `mixed` adds resting orders, trailing stops, partial targets, exits and a spread. `later`:
// the Monte Carlo drawdown on a thread of its own, settled afterwards.
Prints run(const Data& d, bool magnifier, double band, bool mixed, bool later = false) {
  qb::SimConfig cfg;
  cfg.monte_carlo_later = later;
  cfg.sizing = qb::Sizing::Units;
  cfg.size = 1;
  if (mixed) {
    cfg.spread = 0.05;
    cfg.slippage_ticks = 2;
    cfg.tick = 0.01;
    cfg.pyramiding = 3;
  }
  qb::SimState sim = qb::new_sim_state(d.bars, d.day, cfg, true).value();
  if (magnifier) {
    qb::BaseBarsView v{d.bo.data(), d.bh.data(), d.bl.data(), d.bo.size(), d.first.data(),
                       d.first.size()};
    EXPECT_TRUE(qb::attach_base_bars(sim, v).ok());
  }
  Fnv frames;
  double frame[12];
  const size_t n = d.bars.size();
  for (size_t c = 0; c < n; ++c) {
    if (c % 20 == 1) {
      const double px = d.bars.c[c - 1];
      qb::Order o[4];
      size_t k = 1;
      o[0].action = (c / 20) % 2 ? qb::A_LONG : qb::A_SHORT;
      const bool is_long = o[0].action == qb::A_LONG;
      o[0].sl = is_long ? px - band : px + band;
      o[0].tp = is_long ? px + band : px - band;
      if (mixed) {
        const size_t kind = (c / 20) % 7;
        if (kind == 1 || kind == 4) {
          o[0].otype = kind == 1 ? qb::O_LIMIT : qb::O_STOP;
          o[0].price = is_long == (kind == 1) ? px - 0.3 : px + 0.3;
          o[0].tif = kind == 1 ? qb::TIF_DAY : qb::TIF_GTC;
        }
        if (kind == 2 || kind == 5) {
          o[k].action = qb::A_TRAIL;
          o[k].price = 0.6;
          o[k].sl = kind == 2 ? 0.2 : std::numeric_limits<double>::quiet_NaN();
          ++k;
        }
        if (kind == 3 || kind == 5) {
          o[k].action = qb::A_TP_PART;
          o[k].price = is_long ? px + band / 2 : px - band / 2;
          o[k].sl = 50;
          ++k;
        }
      }
      qb::apply_intents(sim, o, k);
    }
    if (mixed && c % 20 == 9) {
      qb::Order o;
      const size_t kind = (c / 20) % 5;
      if (kind == 0) {
        o.action = qb::A_SET_STOP;
        o.price = d.bars.c[c - 1];
      } else if (kind == 1) {
        o.action = qb::A_FLAT;
        o.price = 50;
      } else if (kind == 2) {
        o.action = qb::A_TRAIL;
        o.price = 0.4;
      } else {
        o.action = qb::A_LONG;
      }
      qb::apply_intents(sim, &o, 1);
    }
    if (!qb::sim_step(sim, frame)) break;
    for (double v : frame) frames.add(v);
  }
  qb::SimResult r = qb::finish_sim(std::move(sim));
  EXPECT_EQ(r.monte_carlo.valid(), later && !r.trades.empty());
  qb::settle_monte_carlo(r);
  EXPECT_FALSE(r.monte_carlo.valid());
  Fnv rec;
  for (double v : r.equity) rec.add(v);
  for (const qb::Trade& t : r.trades) {
    for (double v : {t.quantity, t.entry_price, t.exit_price, t.pnl, t.commission, t.mae, t.mfe})
      rec.add(v);
    rec.add(uint64_t{t.entry_bar} << 32 | t.exit_bar);
    rec.add(uint64_t{t.entry_day} << 32 | t.exit_day);
    rec.add(uint64_t{t.is_long});
  }
  for (const qb::PositionChange& p : r.position_changes) {
    rec.add(uint64_t{p.bar});
    rec.add(p.position);
  }
  for (const qb::LevelRow& l : r.level_changes) {
    rec.add(uint64_t{l.bar});
    for (double v : l.levels) rec.add(v);
  }
  for (const qb::DayRecord& dr : r.day_records) {
    for (double v : {dr.start_equity, dr.low_equity, dr.high_equity, dr.close_equity,
                     dr.max_quantity, dr.max_value})
      rec.add(v);
    rec.add(uint64_t{dr.day} << 2 | uint64_t{dr.in_position} << 1 | uint64_t{dr.traded});
  }
  for (double v : r.segments) rec.add(v);
  for (uint32_t v : {r.intents_counted, r.rejected.direction, r.rejected.pyramiding,
                     r.rejected.size, r.rejected.invalid, r.rejected.full, r.rejected.no_stop,
                     r.rejected.margin, r.magnified_bars})
    rec.add(uint64_t{v});
  return Prints{r.hash, frames.h, rec.h, r.metrics};
}

struct Case {
  const char* name;
  size_t bars, base;
  bool magnifier;
  double band;
  bool mixed;
  Prints want;
};

TEST(SimPin, LongRunsKeepTheirFingerprints) {
  const Case cases[] = {
      {"plain", 1'000'000, 0, false, 1.0, false, {0x5c960bb19e5ef982ull, 0x456bf6107b7d0cccull, 0x78c5e845f598bd9full}},
      {"magnifier", 100'000, 60, true, 0.15, false, {0x8a22bf42b9dd47a8ull, 0x803e6d7b0e4d732dull, 0xd0840ab275ef967full}},
      {"mixed", 300'000, 0, false, 1.0, true, {0x5094658ae24ee9baull, 0xcd7eaeae2c7e4429ull, 0xb1e0d08e8aca05e5ull}},
      {"mixed_magnifier", 50'000, 60, true, 0.15, true, {0xb07666936b5d77b6ull, 0xebf8c24e0178fcbfull, 0x4e670652df03dd13ull}},
  };
  for (const Case& k : cases) {
    const Data d = make_data(k.bars, k.base);
    const Prints p = run(d, k.magnifier, k.band, k.mixed);
    EXPECT_EQ(p.run, k.want.run) << k.name;
    EXPECT_EQ(p.frames, k.want.frames) << k.name;
    EXPECT_EQ(p.records, k.want.records) << k.name;
  }
}

// The drawdown computed beside the caller gives the bits computed in line, and so the hash.
TEST(SimPin, MonteCarloLaterGivesTheSameBits) {
  const Case cases[] = {
      {"plain", 200'000, 0, false, 1.0, false, {}},
      {"mixed", 100'000, 0, false, 1.0, true, {}},
      {"few", 30, 0, false, 1.0, false, {}},
  };
  for (const Case& k : cases) {
    const Data d = make_data(k.bars, k.base);
    const Prints now = run(d, k.magnifier, k.band, k.mixed, false);
    const Prints later = run(d, k.magnifier, k.band, k.mixed, true);
    EXPECT_EQ(later.run, now.run) << k.name;
    EXPECT_EQ(later.records, now.records) << k.name;
    for (size_t i = 0; i < qb::METRIC_COUNT; ++i)
      EXPECT_EQ(std::bit_cast<uint64_t>(later.metrics[i]), std::bit_cast<uint64_t>(now.metrics[i])) << k.name << " " << i;
  }
}

}  // namespace
