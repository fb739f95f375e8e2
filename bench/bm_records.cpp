// Writing and reading the stored records: the loop state is stored after every attempt, so its
// text form must stay cheap as the attempt list grows.
#include <benchmark/benchmark.h>

#include "records/records.h"

namespace {

// Measures the JSON conversion of a synthetic loop state in both directions, and the decoding of a
// run request. One builder makes the state for both state benchmarks, with the attempt count as
// the argument and everything else fixed, so the difference between 10 and 200 attempts comes from
// the attempts alone. Inputs are built before the timed loops.
qb::State make_state(int attempts) {
  qb::State s;
  s.plan = qb::plan_defaults();
  s.plan.markets = {{"binance/BTCUSDT/1m", "1h"}, {"binance/ETHUSDT/1m", "4h"}};
  s.plan.targets = {{"Net Profit", 1000.0, std::nullopt, 500.0, std::nullopt}};
  for (int k = 0; k < attempts; ++k) {
    qb::Attempt a;
    a.n = uint64_t(k + 1);
    a.family = uint64_t(k % 3);
    a.name = "strategy_" + std::to_string(k);
    // The line break, quotes and tab need escaping in JSON, so the source text exercises that path
    // as well as plain copying.
    a.src = std::string(3000, 'x') + "\n\"quoted\"\t" + std::to_string(k);
    a.key = "0123456789abcdef0123456789abcdef";
    a.result = "miss";
    a.score = 0.1234567 * k;
    a.x = {{"fast", 12.0 + k}, {"slow", 26.5}};
    // Missing values sit at different positions, so both present and absent numbers are converted.
    a.is_v = {{1.5 * k, std::nullopt}, {0.25, 3.0}};
    a.oos_v = {{0.5, 1.0}, {std::nullopt, 2.0}};
    a.tested = 128;
    a.hash = "fedcba9876543210";
    a.ms = 12345;
    s.attempts.push_back(std::move(a));
  }
  s.families = {{0, 1, 0.5, 0, true}, {1, std::nullopt, -1.0, 2, true}};
  qb::Found f;
  f.attempt = 1;
  // The last value cycles through seven steps from -0.003 (d = 0) to 0.003 (d = 6).
  for (int d = 0; d < 500; ++d) f.daily.push_back({0, 19000 + d, 0.001 * (d % 7 - 3)});
  s.found.push_back(f);
  s.status = "running";
  return s;
}

void BM_StateToJson(benchmark::State& st) {
  qb::State s = make_state(int(st.range(0)));
  size_t bytes = 0;
  for (auto _ : st) {
    // A new string per iteration, so the cost of growing the output is part of the measurement.
    std::string out;
    qb::loop_state_to_json(s, out);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  // The state does not change, so the last output's size holds for each iteration.
  st.SetBytesProcessed(int64_t(bytes) * st.iterations());
}
BENCHMARK(BM_StateToJson)->Arg(10)->Arg(200);

void BM_StateFromJson(benchmark::State& st) {
  std::string text = qb::loop_state_to_json(make_state(int(st.range(0))));
  for (auto _ : st) {
    auto r = qb::loop_state_from_json(text);
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(int64_t(text.size()) * st.iterations());
}
BENCHMARK(BM_StateFromJson)->Arg(10)->Arg(200);

void BM_RunReqFromValue(benchmark::State& st) {
  qb::RunReq r;
  r.name = "ema_cross.rs";
  r.src = std::string(4000, 's');
  r.dataset = "binance/BTCUSDT/1m";
  r.tf = "1h";
  r.from = "2020-01-01";
  r.to = "2024-01-01";
  r.roll = "utc";
  r.inputs = {{"fast", 12}, {"slow", 26}};
  // Encoded once up front; the loop times only the decoding.
  qb::Json v = qb::run_req_to_value(r);
  for (auto _ : st) {
    auto x = qb::run_req_from_value(v);
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_RunReqFromValue);

}  // namespace

BENCHMARK_MAIN();
