// The random-walk bars of the simulation benchmark, shared with the test that pins its results.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "data/bars.h"
#include "data/calendar.h"

namespace qb::simbench {

struct Data {
  Bars bars;
  std::vector<DayId> day;
  std::vector<double> bo, bh, bl;
  std::vector<uint32_t> first;
};

inline Data make_data(size_t n, size_t base_per_bar) {
  Data d;
  d.bars.reserve(n);
  d.day.reserve(n);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  auto rnd = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<double>(x >> 11) / 9007199254740992.0 - 0.5;
  };
  double p = 1000;
  const int64_t t0 = 1'600'000'000'000'000;
  if (base_per_bar) {
    d.bo.reserve(n * base_per_bar);
    d.bh.reserve(n * base_per_bar);
    d.bl.reserve(n * base_per_bar);
    d.first.reserve(n + 1);
    d.first.push_back(0);
  }
  for (size_t i = 0; i < n; ++i) {
    const double o = p;
    double h = p, l = p;
    if (base_per_bar) {
      for (size_t k = 0; k < base_per_bar; ++k) {
        const double bo = p;
        p += rnd() * 0.2;
        const double bh = std::max(bo, p) + 0.01, bl = std::min(bo, p) - 0.01;
        d.bo.push_back(bo);
        d.bh.push_back(bh);
        d.bl.push_back(bl);
        h = std::max(h, bh);
        l = std::min(l, bl);
      }
      d.first.push_back(static_cast<uint32_t>(d.bo.size()));
    } else {
      p += rnd() * 1.5;
      h = std::max(o, p) + 0.1;
      l = std::min(o, p) - 0.1;
    }
    push_bar(d.bars, t0 + static_cast<int64_t>(i) * 60'000'000, o, h, l, p, 1);
    d.day.push_back(18000 + static_cast<DayId>(i / 1440));
  }
  return d;
}

}  // namespace qb::simbench
