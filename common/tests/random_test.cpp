#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "common/quantile.h"
#include "common/rng.h"

namespace qb {
namespace {

TEST(XoshiroRng, SeedZeroStartsWithFirstSplitMixOutput) {
  XoshiroRng r(0);
  EXPECT_EQ(r.state(0), 0xe220a8397b1dcdafull);
}

TEST(XoshiroRng, ReferenceSequence) {
  // Computed independently from the SplitMix64 and xoshiro256** definitions.
  XoshiroRng r(0);
  EXPECT_EQ(r.next_u64(), 0x99ec5f36cb75f2b4ull);
  EXPECT_EQ(r.next_u64(), 0xbf6e1f784956452aull);
  EXPECT_EQ(r.next_u64(), 0x1a5f849d4933e6e0ull);
  EXPECT_NE(XoshiroRng(42).next_u64(), XoshiroRng(43).next_u64());
}

TEST(XoshiroRng, BoundedDrawsStayBelowBound) {
  XoshiroRng r(7);
  for (uint64_t bound : {1ull, 2ull, 3ull, 243ull, (1ull << 63) + 1}) {
    for (int i = 0; i < 1000; ++i) EXPECT_LT(r.next_below(bound), bound);
  }
  for (int i = 0; i < 1000; ++i) {
    double f = r.next_f64();
    EXPECT_GE(f, 0.0);
    EXPECT_LT(f, 1.0);
  }
}

TEST(XoshiroRng, NormalDeviatesHaveUnitSpread) {
  XoshiroRng r(1);
  double sum = 0, sq = 0;
  const int n = 200000;
  for (int i = 0; i < n; ++i) {
    double z = r.next_normal();
    sum += z;
    sq += z * z;
  }
  EXPECT_NEAR(sum / n, 0.0, 0.01);
  EXPECT_NEAR(sq / n, 1.0, 0.02);
}

TEST(Quantile, RanksForThousandValues) {
  struct Case {
    double q;
    double rank;
  } cases[] = {{0.05, 50}, {0.25, 250}, {0.5, 500}, {0.75, 749}, {0.95, 949}, {0.99, 989}, {0, 0}, {1, 999}};
  for (auto c : cases) {
    std::vector<double> v;
    for (int i = 999; i >= 0; --i) v.push_back(i);
    EXPECT_EQ(quantile(v, c.q), c.rank) << c.q;
  }
}

TEST(Quantile, NanRanksLastAndNegativeZeroBeforeZero) {
  std::vector<double> v{NAN, 1.0, -INFINITY, 0.0, -0.0};
  EXPECT_TRUE(std::isnan(quantile(v, 1.0)));
  std::vector<double> w{0.0, -0.0};
  EXPECT_TRUE(std::signbit(quantile(w, 0.0)));
  std::vector<double> one{3.5};
  EXPECT_EQ(quantile(one, 0.5), 3.5);
}

TEST(Quantile, SeveralAtOnceEqualOneByOne) {
  const double qs[] = {0.05, 0.25, 0.5, 0.75, 0.95, 0.99};
  XoshiroRng r(3);
  for (size_t n : {1, 2, 3, 7, 20, 1000, 10001}) {
    std::vector<double> v(n);
    for (double& x : v) x = std::floor(r.next_f64() * 50) - 25;  // many ties
    if (n > 5) v[3] = NAN;
    std::vector<double> w = v;
    double out[6];
    quantiles(w.data(), n, qs, out, 6);
    for (size_t q = 0; q < 6; ++q) {
      std::vector<double> u = v;
      const double want = quantile(u, qs[q]);
      if (std::isnan(want)) EXPECT_TRUE(std::isnan(out[q])) << n << " " << qs[q];
      else EXPECT_EQ(out[q], want) << n << " " << qs[q];
    }
  }
}

// Long finite ranges take the counted buckets: ties, both zeros, a far outlier that crowds
// almost everything into one bucket, and values a few units apart in the last bits.
TEST(Quantile, LongRangesEqualOneByOne) {
  const double qs[] = {0.0, 0.05, 0.25, 0.5, 0.5, 0.75, 0.95, 1.0};
  XoshiroRng r(5);
  for (size_t n : {1023, 1024, 5000, 10000, 40001}) {
    for (int shape = 0; shape < 5; ++shape) {
      std::vector<double> v(n);
      for (double& x : v) {
        if (shape == 0) x = r.next_normal() * 1000;
        if (shape == 1) x = std::floor(r.next_f64() * 50) - 25;
        if (shape == 2) x = r.next_f64() < 0.5 ? 0.0 : -0.0;
        if (shape == 3) x = r.next_f64();
        if (shape == 4) x = 1.0 + static_cast<double>(r.next_below(7)) * 0x1p-52;
      }
      if (shape == 2) v[n / 3] = 1;
      if (shape == 3) v[7] = 1e300;
      const std::vector<double> before = v;
      double out[8];
      std::vector<int64_t> keys;
      quantiles(v.data(), n, qs, out, 8, keys);
      EXPECT_EQ(v, before);
      for (size_t q = 0; q < 8; ++q) {
        std::vector<double> u = v;
        const double want = quantile(u, qs[q]);
        EXPECT_EQ(std::bit_cast<uint64_t>(out[q]), std::bit_cast<uint64_t>(want)) << n << " " << shape << " " << qs[q];
      }
    }
  }
}

TEST(Quantile, KeySelectionOnAwkwardOrders) {
  XoshiroRng r(11);
  for (size_t n : {1, 2, 25, 26, 1000, 4097}) {
    std::vector<std::vector<int64_t>> inputs(5, std::vector<int64_t>(n));
    for (size_t i = 0; i < n; ++i) {
      inputs[0][i] = static_cast<int64_t>(i);                          // ascending
      inputs[1][i] = static_cast<int64_t>(n - i);                      // descending
      inputs[2][i] = 7;                                                // all equal
      inputs[3][i] = static_cast<int64_t>(r.next_u64());               // random, any sign
      inputs[4][i] = static_cast<int64_t>(i < n / 2 ? i : n - i) % 5;  // organ pipe with ties
    }
    for (const auto& in : inputs) {
      for (size_t k : {size_t{0}, n / 3, n / 2, n - 1}) {
        std::vector<int64_t> a = in, b = in;
        select_key(a.data(), n, k);
        std::nth_element(b.begin(), b.begin() + static_cast<ptrdiff_t>(k), b.end());
        ASSERT_EQ(a[k], b[k]) << n << " " << k;
        for (size_t i = 0; i < k; ++i) ASSERT_LE(a[i], a[k]);
        for (size_t i = k + 1; i < n; ++i) ASSERT_GE(a[i], a[k]);
      }
    }
  }
}

TEST(Histogram40, BinsAndEdges) {
  std::vector<double> v;
  for (int i = 0; i <= 40; ++i) v.push_back(i);
  v.push_back(NAN);
  Histogram h = histogram40(v);
  EXPECT_EQ(h.lo, 0.0);
  EXPECT_EQ(h.width, 1.0);
  EXPECT_EQ(h.counts[0], 2u);   // 0 and NaN
  EXPECT_EQ(h.counts[39], 2u);  // 39 and the maximum 40
  Histogram flat = histogram40(std::vector<double>{5, 5});
  EXPECT_EQ(flat.width, 1.0);
  EXPECT_EQ(flat.counts[0], 2u);
  Histogram empty = histogram40(std::vector<double>{});
  EXPECT_TRUE(std::isinf(empty.lo));
}

}  // namespace
}  // namespace qb
