// Strategy host benchmarks: instantiation with kzx_init, and whole runs of hand-written guests
// (the bar loop through kzx.next, with and without an indicator and orders).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "runner/tests/host_fixture.h"

using namespace qb;
using namespace qb::test;

namespace {

// The source folder from the build folder's CMakeCache.txt (the benchmark lives in build/bench).
void ensure_source_dir() {
  if (std::getenv("QB_SOURCE_DIR") != nullptr) return;
  const auto build = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
  std::ifstream cache(build / "CMakeCache.txt");
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(cache, line);)
    if (line.rfind(key, 0) == 0) ::setenv("QB_SOURCE_DIR", line.substr(key.size()).c_str(), 1);
}

const Holes CROSS = {
    {"FRAME_LEN", "13"},
    {"INIT", "(call $req (i32.const 1) (i32.const 3) (f64.const 10)) (call $plot (i32.const 100) (i32.const 5) (i32.const 0))"},
    {"BAR",
     "(local.set $c (f64.load offset=32 (local.get $f)))\n"
     "(local.set $s (f64.load offset=96 (local.get $f)))\n"
     "(local.set $pos (f64.load offset=48 (local.get $f)))\n"
     "(if (i32.and (f64.gt (local.get $c) (local.get $s)) (f64.le (local.get $pos) (f64.const 0)))\n"
     "  (then (call $intent (i32.const 1) (i32.const 0) (f64.const nan) (f64.const nan)))\n"
     "  (else (if (i32.and (f64.lt (local.get $c) (local.get $s)) (f64.ge (local.get $pos) (f64.const 0)))\n"
     "    (then (call $intent (i32.const 2) (i32.const 0) (f64.const nan) (f64.const nan))))))\n"
     "(f64.store (i32.add (global.get $abi) (i32.const 14528)) (local.get $c))"},
    {"DATA", "(data (i32.const 100) \"close\")"}};

void BM_Instantiate(benchmark::State& state) {
  ensure_source_dir();
  auto cs = strategy(CROSS);
  for (auto _ : state) {
    auto r = instantiate_strategy(cs, {});
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Instantiate);

void run_bench(benchmark::State& state, const Holes& holes) {
  ensure_source_dir();
  auto cs = strategy(holes);
  TestBars tb(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = run_compiled(cs, tb.bars, tb.day, units_cfg(), {}, true);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_RunEmptyStrategy(benchmark::State& state) { run_bench(state, {}); }
BENCHMARK(BM_RunEmptyStrategy)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_RunSmaCross(benchmark::State& state) { run_bench(state, CROSS); }
BENCHMARK(BM_RunSmaCross)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
