#include "optim/sobol.h"

#include <bit>

#include "common/rng.h"

namespace qb {

namespace {

struct DirectionRow {
  uint32_t s, a;
  uint32_t m[7];
};

// Joe and Kuo, new-joe-kuo-6.21201, dimensions 2 to 21.
constexpr DirectionRow SOBOL_DIRECTIONS[20] = {
    {1, 0, {1}},
    {2, 1, {1, 3}},
    {3, 1, {1, 3, 1}},
    {3, 2, {1, 1, 1}},
    {4, 1, {1, 1, 3, 3}},
    {4, 4, {1, 3, 5, 13}},
    {5, 2, {1, 1, 5, 5, 17}},
    {5, 4, {1, 1, 5, 5, 5}},
    {5, 7, {1, 1, 7, 11, 19}},
    {5, 11, {1, 1, 5, 1, 1}},
    {5, 13, {1, 1, 1, 3, 11}},
    {5, 14, {1, 3, 5, 5, 31}},
    {6, 1, {1, 3, 3, 9, 7, 49}},
    {6, 13, {1, 1, 1, 15, 21, 21}},
    {6, 16, {1, 3, 1, 13, 27, 49}},
    {6, 19, {1, 1, 1, 15, 7, 5}},
    {6, 22, {1, 3, 1, 15, 13, 25}},
    {6, 25, {1, 1, 5, 5, 19, 61}},
    {7, 1, {1, 3, 7, 11, 23, 15, 103}},
    {7, 4, {1, 3, 7, 13, 13, 15, 69}},
};

}  // namespace

SobolDirections sobol_directions(size_t d) {
  SobolDirections v{};
  if (d <= 1) {
    for (int j = 0; j < 32; ++j) v[j] = uint32_t(1) << (31 - j);
    return v;
  }
  const DirectionRow& row = SOBOL_DIRECTIONS[d - 2];
  const uint32_t s = row.s;
  for (uint32_t j = 0; j < 32; ++j) {
    if (j < s) {
      v[j] = row.m[j] << (31 - j);
      continue;
    }
    uint32_t x = v[j - s] ^ (v[j - s] >> s);
    for (uint32_t k = 1; k < s; ++k)
      if ((row.a >> (s - 1 - k)) & 1) x ^= v[j - k];
    v[j] = x;
  }
  return v;
}

SobolState sobol_state(size_t dims, uint64_t seed) {
  SobolState s;
  XoshiroRng rng(seed);
  s.dirs.reserve(dims);
  for (size_t d = 0; d < dims; ++d) {
    s.dirs.push_back(sobol_directions(d + 1));
    s.shift.push_back(rng.next_u32());
  }
  s.point.assign(dims, 0);
  return s;
}

bool sobol_next(SobolState& s, double* u) {
  if (s.index >= (uint64_t(1) << 32)) return false;
  const size_t dims = s.point.size();
  if (s.index > 0) {
    const int c = std::countr_zero(s.index);
    for (size_t d = 0; d < dims; ++d) s.point[d] ^= s.dirs[d][c];
  }
  for (size_t d = 0; d < dims; ++d) u[d] = static_cast<double>(s.point[d] ^ s.shift[d]) * 0x1.0p-32;
  s.index++;
  return true;
}

Result<std::unique_ptr<SobolSearch>> sobol_new(const std::vector<ParamReq>& space, uint64_t seed) {
  if (space.size() > SOBOL_MAX_DIMS)
    return err("Sobol unterstützt höchstens " + std::to_string(SOBOL_MAX_DIMS) + " Parameter");
  return std::make_unique<SobolSearch>(space, seed);
}

std::vector<Candidate> SobolSearch::ask(size_t n) {
  std::vector<Candidate> out;
  out.reserve(std::min<size_t>(n, 4096));
  double u[SOBOL_MAX_DIMS];
  for (size_t i = 0; i < n; ++i) {
    if (!sobol_next(s_, u)) break;
    out.push_back(snap_to_grid(space_, u, space_.size()));
  }
  return out;
}

std::vector<Candidate> GridSearch::ask(size_t n) {
  uint64_t end;
  if (__builtin_add_overflow(next_, uint64_t(n), &end) || end > total_) end = total_;
  std::vector<Candidate> out;
  out.reserve(size_t(std::min<uint64_t>(end - next_, 4096)));
  for (uint64_t g0 = next_; g0 < end; ++g0) {
    Candidate c(space_.size());
    uint64_t g = g0;
    for (size_t i = 0; i < space_.size(); ++i) {
      const ParamReq& p = space_[i];
      const uint64_t ci = step_count(p);
      const uint64_t digit = g % ci;
      g /= ci;
      c[i] = std::fmin(p.lo + p.step * static_cast<double>(digit), p.hi);
    }
    out.push_back(std::move(c));
  }
  next_ = end;
  return out;
}

}  // namespace qb
