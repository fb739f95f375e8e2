// Monte Carlo of a run's trades: 10,000 shuffled runs of 1,000 trades with a P&L variation,
// on one core.
#include <benchmark/benchmark.h>

#include "analysis/mc.h"
#include "common/rng.h"

namespace {

std::vector<qb::Trade> some_trades(size_t n) {
  qb::XoshiroRng rng(7);
  std::vector<qb::Trade> out(n);
  for (qb::Trade& t : out) {
    t.pnl = 40 + 400 * rng.next_normal();
    t.mae = std::min(t.pnl, 0.0) - 150 * rng.next_f64();
  }
  return out;
}

void BM_MonteCarlo(benchmark::State& state) {
  const std::vector<qb::Trade> trades = some_trades(1000);
  qb::McOptions o;
  o.shuffle = state.range(0) != 0;
  o.runs = 10000;
  o.variation = 0.2;
  o.keep_sign = true;
  o.dd_mult = 2;
  o.seed = 0x5eed;
  for (auto _ : state) {
    auto r = qb::monte_carlo_trades(trades, 100000, o);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->net.median);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 10000 * 1000));
}
BENCHMARK(BM_MonteCarlo)->Arg(1)->Arg(0)->ArgName("shuffle")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
