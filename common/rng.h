// The one random-number generator: xoshiro256** seeded by SplitMix64. Every random choice
// (Monte Carlo runs, time windows, prop-firm start days, search methods) is reproducible
// from one 64-bit seed. Owned by whoever draws from it; never shared between threads.
#pragma once
#include <cmath>
#include <cstdint>

namespace qb {

// One SplitMix64 step: advances z and returns the mixed output.
inline uint64_t split_mix64(uint64_t& z) {
  z += 0x9e3779b97f4a7c15ull;
  uint64_t t = z;
  t = (t ^ (t >> 30)) * 0xbf58476d1ce4e5b9ull;
  t = (t ^ (t >> 27)) * 0x94d049bb133111ebull;
  return t ^ (t >> 31);
}

class XoshiroRng {
 public:
  explicit XoshiroRng(uint64_t seed) {
    uint64_t z = seed;
    s_[0] = split_mix64(z);
    s_[1] = split_mix64(z);
    s_[2] = split_mix64(z);
    s_[3] = split_mix64(z);
  }

  uint64_t next_u64() {
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

  // Uniform in [0, 1).
  double next_f64() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

  // Uniform integer below r (r >= 1), Lemire's method without bias.
  uint64_t next_below(uint64_t r) {
    uint64_t x = next_u64();
    unsigned __int128 m = static_cast<unsigned __int128>(x) * r;
    uint64_t low = static_cast<uint64_t>(m);
    if (low < r) {
      const uint64_t t = (0 - r) % r;
      while (low < t) {
        x = next_u64();
        m = static_cast<unsigned __int128>(x) * r;
        low = static_cast<uint64_t>(m);
      }
    }
    return static_cast<uint64_t>(m >> 64);
  }

  uint32_t next_u32() { return static_cast<uint32_t>(next_u64() >> 32); }

  // Marsaglia's polar method; the second deviate is discarded.
  double next_normal() {
    for (;;) {
      const double p = 2.0 * next_f64() - 1.0;
      const double q = 2.0 * next_f64() - 1.0;
      const double s = p * p + q * q;
      if (s > 0.0 && s < 1.0) return p * std::sqrt(-2.0 * std::log(s) / s);
    }
  }

  uint64_t state(int i) const { return s_[i]; }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

}  // namespace qb
