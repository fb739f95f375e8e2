// The search methods' own cost per proposed trial in 10 dimensions (ask and tell, with a
// trivial objective), over whole runs of 1,000 and 10,000 trials; TPE also at a fixed history.
#include <benchmark/benchmark.h>

#include <cmath>

#include "optim/optimizer.h"

namespace {

constexpr size_t DIMS = 10;

std::vector<qb::ParamReq> space(bool stepped) {
  std::vector<qb::ParamReq> s;
  for (size_t i = 0; i < DIMS; ++i) s.push_back({"x" + std::to_string(i), 0, 2, stepped ? 1.0 : 0.0});
  return s;
}

qb::ObjectiveVector objective(const qb::Candidate& x, size_t goals) {
  double a = 0, b = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    a += (x[i] - 0.7) * (x[i] - 0.7);
    b += (x[i] - 1.3) * (x[i] - 1.3);
  }
  if (goals == 2) return {a, b};
  return {a};
}

void run(qb::Optimizer& o, size_t trials, size_t goals) {
  size_t done = 0;
  std::vector<qb::ObjectiveVector> obj;
  while (done < trials) {
    auto c = o.ask(std::min(o.batch_size(), trials - done));
    if (c.empty()) break;
    obj.clear();
    for (const auto& x : c) obj.push_back(objective(x, goals));
    o.tell(c, obj);
    done += c.size();
  }
  benchmark::DoNotOptimize(done);
}

void BM_Sampler(benchmark::State& st, qb::OptMethod m) {
  const size_t trials = size_t(st.range(0));
  const size_t goals = m == qb::OptMethod::nsga ? 2 : 1;
  const auto s = space(m == qb::OptMethod::grid);
  uint64_t seed = 1;
  for (auto _ : st) {
    auto o = std::move(*qb::new_optimizer(m, s, seed++, goals));
    run(*o, trials, goals);
  }
  st.counters["per_trial"] =
      benchmark::Counter(double(trials), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One batch of 32 TPE proposals after a history of h told trials.
void BM_SamplerTpeHistory(benchmark::State& st) {
  const size_t h = size_t(st.range(0));
  const auto s = space(false);
  auto o = std::move(*qb::new_optimizer(qb::OptMethod::tpe, s, 3, 1));
  run(*o, h, 1);
  for (auto _ : st) {
    auto c = o->ask(32);
    benchmark::DoNotOptimize(c);
  }
  st.counters["per_trial"] =
      benchmark::Counter(32, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

const bool registered = [] {
  for (qb::OptMethod m : {qb::OptMethod::grid, qb::OptMethod::sobol, qb::OptMethod::tpe, qb::OptMethod::cma,
                          qb::OptMethod::nsga}) {
    benchmark::RegisterBenchmark((std::string("BM_Sampler/") + qb::opt_method_name(m)).c_str(), BM_Sampler, m)
        ->Arg(1000)
        ->Arg(10000)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_Sampler/tpe_history", BM_SamplerTpeHistory)->Arg(1000)->Arg(10000);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
