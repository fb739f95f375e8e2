#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "analysis/mc.h"
#include "common/rng.h"

namespace {

using namespace qb;

std::vector<Trade> trades_of(std::initializer_list<std::pair<double, double>> pm) {
  std::vector<Trade> out;
  for (auto [p, a] : pm) {
    Trade t{};
    t.pnl = p;
    t.mae = a;
    out.push_back(t);
  }
  return out;
}

McOptions opts(uint64_t runs, bool shuffle = true) {
  McOptions o;
  o.runs = runs;
  o.shuffle = shuffle;
  o.dd_mult = 2;
  o.seed = 0x1234;
  return o;
}

// The real sequence's figures: drawdown, its length, the recovery and the losing streak.
TEST(MonteCarlo, RealSequenceFigures) {
  struct Case {
    const char* what;
    std::vector<Trade> trades;
    bool dd_pct;
    double capital, net, dd, streak, len, recovery;
  } cases[] = {
      {"back at the peak", trades_of({{100, 0}, {-50, -50}, {-30, -30}, {60, 0}, {40, 0}}), false, 1000, 120, 80, 2, 2, 2},
      {"in percent of the peak", trades_of({{100, 0}, {-50, -50}, {-30, -30}, {60, 0}, {40, 0}}), true, 1000, 120,
       80.0 / 1100 * 100, 2, 2, 2},
      {"no return: to the last trade", trades_of({{100, 0}, {-50, -50}, {-30, -30}, {10, 0}}), false, 1000, 30, 80, 2, 2, 1},
      {"MAE deepens the drawdown", trades_of({{100, 0}, {20, -70}, {-10, -10}}), false, 1000, 110, 70, 1, 1, 0},
      {"a zero P&L ends a streak", trades_of({{-1, -1}, {0, 0}, {-1, -1}, {-1, -1}}), false, 1000, -3, 3, 2, 4, 0},
      {"peak at or below 0 in percent", trades_of({{10, -5}}), true, 0, 10, 100, 0, 1, 0},
  };
  for (auto& c : cases) {
    McOptions o = opts(1);
    o.dd_pct = c.dd_pct;
    auto r = monte_carlo_trades(c.trades, c.capital, o);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    EXPECT_DOUBLE_EQ(r->net.actual, c.net) << c.what;
    EXPECT_DOUBLE_EQ(r->dd.actual, c.dd) << c.what;
    EXPECT_EQ(r->loss_streak.actual, c.streak) << c.what;
    EXPECT_EQ(r->dd_len.actual, c.len) << c.what;
    EXPECT_EQ(r->recovery.actual, c.recovery) << c.what;
  }
}

TEST(MonteCarlo, RefusalsInOrder) {
  auto one = trades_of({{1, 0}});
  struct Case {
    std::vector<Trade> trades;
    uint64_t runs;
    double variation;
    const char* msg;
  } cases[] = {
      {{}, 0, NAN, "Monte Carlo braucht geschlossene Trades"},
      {one, 0, 0, "Simulationen: 1 bis 10000"},
      {one, 10001, 0, "Simulationen: 1 bis 10000"},
      {one, 10, -0.1, "P&L-Variation muss ≥ 0 sein"},
      {one, 10, INFINITY, "P&L-Variation muss ≥ 0 sein"},
      {one, 10, NAN, "P&L-Variation muss ≥ 0 sein"},
  };
  for (auto& c : cases) {
    McOptions o = opts(c.runs);
    o.variation = c.variation;
    auto r = monte_carlo_trades(c.trades, 1000, o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.msg);
  }
  McOptions o = opts(10000);
  o.variation = -0.0;
  EXPECT_TRUE(monte_carlo_trades(one, 1000, o).ok());
}

TEST(MonteCarlo, SamplePoints) {
  std::vector<Trade> t250(250, trades_of({{1, 0}})[0]);
  auto r = monte_carlo_trades(t250, 1000, opts(3));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->x.size(), 201u);
  EXPECT_EQ(r->x[0], 0u);
  EXPECT_EQ(r->x[1], 1u);
  EXPECT_EQ(r->x[2], 2u);
  EXPECT_EQ(r->x[3], 3u);
  EXPECT_EQ(r->x[4], 5u);
  EXPECT_EQ(r->x[200], 250u);
  EXPECT_EQ(r->actual[4], 5.0);
  std::vector<Trade> t200(200, trades_of({{1, 0}})[0]);
  auto s = monte_carlo_trades(t200, 1000, opts(3));
  ASSERT_EQ(s->x.size(), 201u);
  EXPECT_EQ(s->x[137], 137u);
}

TEST(MonteCarlo, OneTradeEveryRunIsThatTrade) {
  for (bool shuffle : {true, false}) {
    auto r = monte_carlo_trades(trades_of({{-40, -60}}), 1000, opts(50, shuffle));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->x, (std::vector<uint32_t>{0, 1}));
    for (const McBand* b : {&r->net, &r->dd, &r->loss_streak, &r->dd_len, &r->recovery}) {
      EXPECT_EQ(b->p5, b->actual);
      EXPECT_EQ(b->median, b->actual);
      EXPECT_EQ(b->p99, b->actual);
    }
    EXPECT_EQ(r->dd.actual, 60);
    EXPECT_EQ(r->p_dd, 0);  // 60 >= 2 * 60 never
    EXPECT_EQ(r->p_profit, 0);
    EXPECT_EQ(r->bands[1][2], -40);
  }
}

TEST(MonteCarlo, ShuffleKeepsTheSumResampleDoesNot) {
  auto t = trades_of({{120, -10}, {-80, -90}, {35, -5}, {-20, -25}, {60, 0}, {-45, -50}, {10, -3}});
  auto s = monte_carlo_trades(t, 1000, opts(500, true));
  ASSERT_TRUE(s.ok());
  EXPECT_DOUBLE_EQ(s->net.p5, 80);
  EXPECT_DOUBLE_EQ(s->net.p99, 80);
  EXPECT_LT(s->dd.p5, s->dd.p95);  // the order matters for the drawdown
  auto d = monte_carlo_trades(t, 1000, opts(500, false));
  EXPECT_LT(d->net.p5, d->net.p95);
  // Paths: the first point is 0, the last equals the final P&L, the quantiles are ordered.
  for (const auto& r : {*s, *d}) {
    for (double q : r.bands.front()) EXPECT_EQ(q, 0);
    EXPECT_EQ(r.bands.back()[2], r.net.median);
    for (const auto& b : r.bands)
      for (int q = 0; q < 4; ++q) EXPECT_LE(b[q], b[q + 1]);
    EXPECT_EQ(r.actual.back(), 80);
    uint32_t total = 0;
    for (uint32_t c : r.net_hist.counts) total += c;
    EXPECT_EQ(total, 500u);
  }
}

TEST(MonteCarlo, OnlyGainsHaveNoDrawdownProbability) {
  auto r = monte_carlo_trades(trades_of({{5, 0}, {7, 1}, {0, 0}}), 1000, opts(20));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::isnan(r->p_dd));
  EXPECT_EQ(r->dd_len.actual, 0);
  EXPECT_EQ(r->recovery.actual, 0);
  EXPECT_EQ(mc_result_json(*r)["p_dd"].dump(), "null");
}

TEST(MonteCarlo, DrawdownThresholdFactor) {
  auto t = trades_of({{100, 0}, {-50, -50}, {-30, -30}, {60, 0}});
  for (auto [mult, want] : {std::pair{NAN, 0.0}, {0.0, 1.0}, {-3.0, 1.0}}) {
    McOptions o = opts(100);
    o.dd_mult = mult;
    EXPECT_EQ(monte_carlo_trades(t, 1000, o)->p_dd, want) << mult;
  }
}

TEST(MonteCarlo, KeepSignNeverFlipsATrade) {
  auto gains = trades_of({{10, 0}, {20, 0}, {5, 0}});
  auto losses = trades_of({{-10, -10}, {-20, -20}, {-5, -5}, {-7, -7}});
  auto gain = trades_of({{10, 0}}), loss = trades_of({{-10, -10}});
  McOptions o = opts(400, false);
  o.variation = 1.5;
  o.keep_sign = true;
  auto g = monte_carlo_trades(gains, 1000, o);
  auto l = monte_carlo_trades(losses, 1000, o);
  EXPECT_GE(g->net.p5, 0);
  EXPECT_EQ(l->p_profit, 0);
  // A factor cut to 0 makes a zero P&L, which ends the losing streak.
  EXPECT_LT(l->loss_streak.p5, 4);
  o.keep_sign = false;
  EXPECT_LT(monte_carlo_trades(gain, 1000, o)->net.p5, 0);
  EXPECT_GT(monte_carlo_trades(loss, 1000, o)->p_profit, 0);
}

TEST(MonteCarlo, CompoundingStopsAtZeroEquity) {
  // Relative values +1, -1.5 and 0 (its equity before it was below 0); an equity that fell
  // below 0 gives every later trade a base of 0.
  auto t = trades_of({{100, 0}, {-300, -300}, {50, 0}});
  McOptions o = opts(300, true);
  o.compound = true;
  auto r = monte_carlo_trades(t, 100, o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->net.p5, -200);
  EXPECT_EQ(r->net.p95, -150);
  EXPECT_EQ(r->net.actual, -150);  // the real sequence is never compounded
  EXPECT_EQ(r->ruin, 1);
}

TEST(MonteCarlo, SameSeedSameBytesOtherSeedOtherDraws) {
  auto t = trades_of({{120, -10}, {-80, -90}, {35, -5}, {-20, -25}, {60, 0}, {-45, -50}});
  McOptions o = opts(1000, false);
  o.variation = 0.2;
  const std::string a = mc_result_json(*monte_carlo_trades(t, 1000, o)).dump();
  EXPECT_EQ(a, mc_result_json(*monte_carlo_trades(t, 1000, o)).dump());
  o.seed ^= 1;
  EXPECT_NE(a, mc_result_json(*monte_carlo_trades(t, 1000, o)).dump());
}

// Three runs from seed 42 with a variation of 0.5, against a separate implementation of the
// draws: ordering first (Fisher-Yates from the back, or draws with replacement), then one
// variation factor per trade in walk order.
TEST(MonteCarlo, DrawOrderMatchesAReference) {
  auto t = trades_of({{120, -10}, {-80, -90}, {35, -5}, {-20, -25}, {60, 0}, {-45, -50}});
  McOptions o = opts(3, true);
  o.variation = 0.5;
  o.seed = 42;
  auto s = monte_carlo_trades(t, 1000, o);
  ASSERT_TRUE(s.ok());
  EXPECT_DOUBLE_EQ(s->net.p5, 88.39157298462669);
  EXPECT_DOUBLE_EQ(s->net.median, 107.22698515483535);
  EXPECT_DOUBLE_EQ(s->net.p95, 111.14565150050089);
  EXPECT_DOUBLE_EQ(s->dd.p5, 90.0);
  EXPECT_DOUBLE_EQ(s->dd.median, 96.66794477899191);
  EXPECT_DOUBLE_EQ(s->dd.p99, 141.07755386478448);
  o.shuffle = false;
  auto d = monte_carlo_trades(t, 1000, o);
  EXPECT_DOUBLE_EQ(d->net.p5, -87.472924621645);
  EXPECT_DOUBLE_EQ(d->net.median, -25.493885733142633);
  EXPECT_DOUBLE_EQ(d->net.p95, 214.72335537768822);
  EXPECT_DOUBLE_EQ(d->p_profit, 1.0 / 3);
  EXPECT_EQ(d->dd_len.p95, 5);
}

TEST(MonteCarlo, JsonKeysInOrder) {
  auto r = monte_carlo_trades(trades_of({{10, -2}, {-5, -6}}), 1000, opts(10));
  nlohmann::json j = mc_result_json(*r);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"actual", "bands", "dd", "dd_hist", "dd_len", "loss_streak", "net",
                                            "net_hist", "p_dd", "p_profit", "recovery", "ruin", "runs", "x"}));
  EXPECT_EQ(j["net"].dump(), R"({"actual":5.0,"median":5.0,"p5":5.0,"p95":5.0,"p99":5.0})");
  EXPECT_EQ(j["dd_hist"]["counts"].size(), 40u);
  EXPECT_EQ(j["runs"], 10);
  EXPECT_EQ(j["x"].dump(), "[0,1,2]");
}

TEST(MonteCarlo, OptionsFromRequest) {
  McReq q;
  q.shuffle = true;
  q.runs = 250;
  q.variation = 0.1;
  q.keep_sign = true;
  q.dd_pct = true;
  q.dd_mult = 1.5;
  for (auto [sizing, compound] : {std::pair{"pct", true}, {"risk", true}, {"units", false}, {"value", false}}) {
    McOptions o = mc_options(q, 99, sizing);
    EXPECT_EQ(o.compound, compound) << sizing;
    EXPECT_EQ(o.seed, 99u);
    EXPECT_EQ(o.runs, 250u);
    EXPECT_TRUE(o.shuffle && o.keep_sign && o.dd_pct);
    EXPECT_EQ(o.dd_mult, 1.5);
  }
}

// Long runs in every mode, pinned by the bytes of their result: a faster walk or draw schedule
// must give the same figures bit for bit (the small cases above never leave the first block).
TEST(MonteCarlo, LongRunsKeepTheirBytes) {
  std::vector<Trade> many(1500);
  XoshiroRng g(11);
  for (Trade& t : many) {
    t.pnl = 30 + 300 * g.next_normal();
    t.mae = std::min(t.pnl, 0.0) - 100 * g.next_f64();
  }
  many[17].pnl = 0;
  many[400].mae = -0.0;
  std::vector<Trade> few(many.begin(), many.begin() + 150);
  struct Case {
    const std::vector<Trade>* trades;
    bool shuffle, compound, dd_pct, keep_sign;
    double variation;
    uint64_t runs, want;
  } cases[] = {
      {&many, true, false, false, true, 0.2, 700, 0x21ab2f6b2ea88025ull},
      {&many, false, false, false, false, 0.0, 301, 0x6e215f66a652b263ull},
      {&many, true, true, true, false, 0.0, 257, 0x7d99e42e385d70efull},
      {&many, false, true, false, true, 1.3, 99, 0xe0e25e97a0a21507ull},
      {&few, true, false, true, true, 0.6, 1000, 0x2d6dd49610fb2a0eull},
      {&few, false, false, false, false, 0.2, 33, 0xaf49e22b745d51edull},
  };
  for (const Case& c : cases) {
    McOptions o = opts(c.runs, c.shuffle);
    o.compound = c.compound;
    o.dd_pct = c.dd_pct;
    o.keep_sign = c.keep_sign;
    o.variation = c.variation;
    o.seed = 0xfeed + c.runs;
    auto r = monte_carlo_trades(*c.trades, 20000, o);
    ASSERT_TRUE(r.ok()) << r.error();
    const std::string bytes = mc_result_json(*r).dump();
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char ch : bytes) h = (h ^ ch) * 0x100000001b3ull;
    EXPECT_EQ(h, c.want) << c.runs;
  }
}

}  // namespace
