// Cache-hit path of the strategy build: source text to the ready module.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "runner/build.h"
#include "sdk/sdk_text.h"

namespace {

namespace fs = std::filesystem;

fs::path bench_cargo_home() {
  if (const char* h = std::getenv("QB_CARGO_HOME"); h && *h) return h;
  fs::path h = fs::temp_directory_path() / ("qb-bench-cargo-" + std::to_string(::getpid()));
  fs::create_directories(h / "bin");
  std::error_code ec;
  fs::create_symlink("/usr/bin/rustc", h / "bin" / "rustc", ec);
  return h;
}

void BM_BuildCached(benchmark::State& state) {
  if (!std::getenv("CARGO_HOME")) ::setenv("CARGO_HOME", bench_cargo_home().c_str(), 1);
  fs::path cache = fs::temp_directory_path() / ("qb-bench-cache-" + std::to_string(::getpid()));
  const qb::StrategyTemplate& t = qb::strategy_templates()[12];
  auto first = qb::build_wasm(cache, t.source, t.file);
  if (!first.ok()) {
    state.SkipWithError(first.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = qb::build_wasm(cache, t.source, t.file);
    if (!r.ok() || r->compiled_now) {
      state.SkipWithError("no cache hit");
      break;
    }
    benchmark::DoNotOptimize(r->bytes.data());
  }
  std::error_code ec;
  fs::remove_all(cache, ec);
}
BENCHMARK(BM_BuildCached)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
