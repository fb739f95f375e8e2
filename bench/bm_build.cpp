// Cache-hit path of the strategy build: source text to the ready CompiledStrategy (gate, key,
// the .cwasm loaded and checked, imports resolved, one trial instantiation with kzx_init).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "runner/build.h"
#include "runner/build_module.h"
#include "runner/build_strategy.h"
#include "sdk/sdk_text.h"
#include "wasm/internal.h"

namespace {

namespace fs = std::filesystem;

// Folders of this process, removed when it ends (the benchmark body runs several times).
struct BenchDirs {
  fs::path home, cache;
  BenchDirs() {
    std::string pid = std::to_string(::getpid());
    cache = fs::temp_directory_path() / ("qb-bench-cache-" + pid);
    if (std::getenv("CARGO_HOME")) return;
    home = fs::temp_directory_path() / ("qb-bench-cargo-" + pid);
    fs::create_directories(home / "bin");
    std::error_code ec;
    fs::create_symlink("/usr/bin/rustc", home / "bin" / "rustc", ec);
  }
  ~BenchDirs() {
    std::error_code ec;
    fs::remove_all(cache, ec);
    if (!home.empty()) fs::remove_all(home, ec);
  }
  fs::path cargo_home() const {
    return home;
  }
};
BenchDirs& dirs() {
  static BenchDirs d;
  return d;
}

void BM_BuildCached(benchmark::State& state) {
  if (!std::getenv("CARGO_HOME")) ::setenv("CARGO_HOME", dirs().cargo_home().c_str(), 1);
  const fs::path& cache = dirs().cache;
  auto rt = qb::new_wasm_runtime(cache, 4);
  if (!rt.ok()) {
    state.SkipWithError(rt.error().c_str());
    return;
  }
  const qb::StrategyTemplate& t = qb::strategy_templates()[12];
  auto first = qb::build_strategy(*rt, t.source, t.file);
  if (!first.ok()) {
    state.SkipWithError(first.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = qb::build_strategy(*rt, t.source, t.file);
    if (!r.ok()) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->pre.get());
  }
}
BENCHMARK(BM_BuildCached)->Unit(benchmark::kMicrosecond);

// The native tier's compile of one template module (made again after every load: machine code is
// never cached), from the checked module to executable pages.
void BM_Compile(benchmark::State& state) {
  if (!std::getenv("CARGO_HOME")) ::setenv("CARGO_HOME", dirs().cargo_home().c_str(), 1);
  auto rt = qb::new_wasm_runtime(dirs().cache, 4);
  if (!rt.ok()) {
    state.SkipWithError(rt.error().c_str());
    return;
  }
  const qb::StrategyTemplate& t = qb::strategy_templates()[(size_t)state.range(0)];
  auto built = qb::build_strategy(*rt, t.source, t.file);
  if (!built.ok()) {
    state.SkipWithError(built.error().c_str());
    return;
  }
  const qb::wasm::ModuleInfo& info = *built->pre->module().info();
  size_t compiled = 0, bytes = 0, chunks = 0;
  for (auto _ : state) {
    auto code = qb::wasm::native_compile(info);
    compiled = code ? code->compiled : 0;
    bytes = code ? code->bytes : 0;
    chunks = code ? code->chunks : 0;
    benchmark::DoNotOptimize(code.get());
  }
  state.SetLabel(std::string(t.file));
  state.counters["funcs"] = (double)info.funcs.size();
  state.counters["native"] = (double)compiled;
  state.counters["code_kb"] = (double)bytes / 1024.0;
  state.counters["chunks"] = (double)chunks;
  state.counters["words"] = (double)info.code.size();
}
BENCHMARK(BM_Compile)->DenseRange(0, 12)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
