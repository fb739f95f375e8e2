#include "data/clean.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace qb {

namespace {
inline bool valid_price(double x) { return std::isfinite(x) && x > 0; }
// Step (median of the first differences) and gaps of bars with strictly increasing times.
void finish_counts(ImportReport& rep, const Bars& out) {
  if (rep.rows >= 2) {
    const size_t m = std::min<size_t>(rep.rows - 1, 10'000);
    // Times strictly increase, so unsigned differences are exact even across the whole range.
    auto diff = [&](size_t k) { return static_cast<uint64_t>(out.t[k + 1]) - static_cast<uint64_t>(out.t[k]); };
    std::vector<uint64_t> d(m);
    for (size_t k = 0; k < m; ++k) d[k] = diff(k);
    std::sort(d.begin(), d.end());
    const uint64_t step = std::min<uint64_t>(d[(m - 1) / 2], INT64_MAX);
    rep.step = static_cast<int64_t>(step);
    for (size_t k = 0; k + 1 < rep.rows; ++k)
      if (diff(k) > step) ++rep.gaps;
  }
}

}  // namespace

ImportReport clean_bars(Bars in) {
  ImportReport rep;
  const size_t n = in.size();
  // The usual case: every row valid, times strictly increasing. Fixed up in place, no copy.
  bool plain = true;
  for (size_t i = 0; i < n && plain; ++i)
    plain = valid_price(in.o[i]) && valid_price(in.h[i]) && valid_price(in.l[i]) && valid_price(in.c[i]) &&
            std::isfinite(in.v[i]) && in.v[i] >= 0 && (i == 0 || in.t[i] > in.t[i - 1]);
  if (plain) {
    for (size_t i = 0; i < n; ++i) {
      const double o = in.o[i], c = in.c[i];
      in.h[i] = std::max({in.h[i], o, c});
      in.l[i] = std::min({in.l[i], o, c});
    }
    rep.rows = n;
    finish_counts(rep, in);
    rep.bars = std::move(in);
    return rep;
  }
  std::vector<size_t> pos;
  pos.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (valid_price(in.o[i]) && valid_price(in.h[i]) && valid_price(in.l[i]) && valid_price(in.c[i]) &&
        std::isfinite(in.v[i]) && in.v[i] >= 0)
      pos.push_back(i);
  }
  rep.dropped = n - pos.size();
  const auto& t = in.t;
  bool ordered = true;
  for (size_t k = 1; k < pos.size(); ++k)
    if (t[pos[k]] < t[pos[k - 1]]) {
      ordered = false;
      break;
    }
  if (!ordered) std::stable_sort(pos.begin(), pos.end(), [&](size_t a, size_t b) { return t[a] < t[b]; });

  Bars out = bars_with_capacity(pos.size());
  for (size_t k = 0; k < pos.size(); ++k) {
    if (k + 1 < pos.size() && t[pos[k + 1]] == t[pos[k]]) continue;  // a later row of this time wins
    const size_t i = pos[k];
    const double o = in.o[i], c = in.c[i];
    push_bar(out, t[i], o, std::max({in.h[i], o, c}), std::min({in.l[i], o, c}), c, in.v[i]);
  }
  rep.rows = out.size();
  rep.duplicates = pos.size() - rep.rows;
  in = Bars{};
  pos = {};

  finish_counts(rep, out);
  rep.bars = std::move(out);
  return rep;
}

}  // namespace qb
