// Strategy host benchmarks: instantiation with kzx_init, whole runs of hand-written guests (the
// bar loop through kzx.next, with and without an indicator and orders), and the host's side of
// the bar loop alone: host_next over a block and ring in plain memory, no guest, flat or
// trading an EMA cross.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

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
BENCHMARK(BM_RunEmptyStrategy)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_RunSmaCross(benchmark::State& state) { run_bench(state, CROSS); }
BENCHMARK(BM_RunSmaCross)->Arg(100000)->Unit(benchmark::kMillisecond);

// host_next bar after bar over 100,000 one-minute bars, the frame ring and the block in host
// memory: with range(0) == 0 flat throughout and without indicators, else long while EMA 12 is
// above EMA 26 and flat otherwise, the intents written into the block as a guest would.
void BM_HostNext(benchmark::State& state) {
  constexpr size_t N = 100000;
  const bool trade = state.range(0) != 0;
  Bars bars;
  std::vector<DayId> day;
  for (size_t i = 0; i < N; ++i) {
    const double c = 100 + 10 * std::sin(static_cast<double>(i) / 7.0);
    push_bar(bars, 1'699'999'200'000'000 + static_cast<int64_t>(i) * 60'000'000, c, c + 0.5, c - 0.5, c, 1000);
    day.push_back(static_cast<DayId>(floor_div(bars.t.back(), 86'400'000'000)));
  }
  std::vector<IndicatorReq> reqs(trade ? 2 : 0);
  if (trade) {
    reqs[0].kind = reqs[1].kind = IndicatorKind::Ema;
    reqs[0].p[0] = 12;
    reqs[1].p[0] = 26;
  }
  std::vector<uint8_t> mem(1 << 20, 0);
  constexpr uint64_t ABI = 1024, RING = 65536, RING_MASK = 63;
  const uint64_t FRAME = abi::F_IND + reqs.size();
  uint8_t* blk = mem.data() + ABI;
  std::optional<Sim> sim;
  for (auto _ : state) {
    // a fresh simulation per round, made (and the last one freed) outside the timing: neither is
    // part of a bar
    state.PauseTiming();
    sim.reset();
    auto made = new_sim(bars, day, reqs, units_cfg(), true);
    if (!made.ok()) {
      state.SkipWithError(made.error().c_str());
      return;
    }
    sim.emplace(std::move(made).value());
    state.ResumeTiming();
    GuestState st;
    st.mem_base = mem.data();
    st.abi = ABI;
    st.ring = RING;
    st.frame_len = FRAME;
    st.ring_mask = RING_MASK;
    bind_bar_loop(st, &*sim);
    bool is_long = false;
    for (size_t k = 0; host_next(st, nullptr) != 0; ++k) {
      uint32_t n = 0;
      const auto* f = reinterpret_cast<const double*>(mem.data() + RING + FRAME * 8 * (k & RING_MASK));
      if (trade && (f[abi::F_IND] > f[abi::F_IND + 1]) != is_long) {
        is_long = !is_long;
        Order o;
        o.action = is_long ? abi::A_LONG : abi::A_FLAT;
        std::memcpy(blk + abi::OFF_INTENTS, &o, sizeof o);
        n = 1;
      }
      std::memcpy(blk + abi::OFF_N_INTENTS, &n, 4);
    }
    bind_bar_loop(st, nullptr);
    benchmark::DoNotOptimize(sim->current());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(N));
}
BENCHMARK(BM_HostNext)->Arg(0)->Arg(1)->ArgName("trade")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
