// WebAssembly engine benchmarks: guest loops against the same code compiled natively, against
// wabt's wasm-interp, instantiation of a rustc-built module from the pool, deserialisation.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "wasm/engine.h"

using namespace qb::wasm;
namespace fs = std::filesystem;

namespace {

// Made on first use and removed when the program ends normally.
struct TmpDir {
  fs::path path;
  TmpDir() {
    std::string t = (fs::temp_directory_path() / "qb_bm_wasm_XXXXXX").string();
    if (!mkdtemp(t.data())) std::abort();
    path = t;
  }
  ~TmpDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& tmpdir() {
  static TmpDir d;
  return d.path;
}

std::vector<uint8_t> read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

fs::path wat_file(const std::string& name, const std::string& text) {
  auto in = tmpdir() / (name + ".wat");
  auto out = tmpdir() / (name + ".wasm");
  std::ofstream(in) << text;
  if (std::system(("wat2wasm '" + in.string() + "' -o '" + out.string() + "'").c_str()) != 0) std::abort();
  return out;
}

constexpr int32_t N = 2'000'000;

// Each workload: one export "run" without parameters (so wasm-interp can run it too) and a native
// twin. The iteration count is a global so that the native code cannot fold it.
struct Workload {
  const char* name;
  std::string wat;
  uint64_t (*native)(int32_t n);
};

volatile int32_t g_n = N;

// The native twins start on 64 bytes, so that their loops sit where they sit in every build: the
// same loop ran 10 % slower or faster as the engine's code above it in the binary grew or shrank.
#define NATIVE_TWIN __attribute__((aligned(64)))

NATIVE_TWIN uint64_t native_int(int32_t n) {
  uint32_t s = 0;
  for (int32_t i = 0; i < n; ++i) s = s * 31u + ((uint32_t)i ^ ((uint32_t)i >> 3));
  return s;
}
NATIVE_TWIN uint64_t native_f64(int32_t n) {
  double x = 1.0, y = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    x = x * 1.0000001 + 0.5;
    y = y + x / (double)(i + 1);
    if (x > 1e6) x = x * 0.001;
  }
  double r = x + y;
  uint64_t b;
  std::memcpy(&b, &r, 8);
  return b;
}
uint32_t g_mem[16384];
NATIVE_TWIN uint64_t native_mem(int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    uint32_t a = (uint32_t)i & 16383u, b = ((uint32_t)i * 7u) & 16383u;
    g_mem[a] = g_mem[b] + (uint32_t)i;
  }
  return g_mem[n & 16383];
}
NATIVE_TWIN __attribute__((noinline)) uint32_t native_callee(uint32_t a, uint32_t b) { return a * b + 1; }
NATIVE_TWIN uint64_t native_call(int32_t n) {
  uint32_t s = 1;
  for (int32_t i = 0; i < n; ++i) s = native_callee(s, (uint32_t)i);
  return s;
}
volatile int32_t g_bar_counter = 0;
NATIVE_TWIN __attribute__((noinline)) int32_t native_next() {
  int32_t v = g_bar_counter;
  g_bar_counter = v + 1;
  return v & 1;
}
NATIVE_TWIN uint64_t native_bar(int32_t n) {
  double ema = 0, prev = 0;
  uint32_t trades = 0;
  for (int32_t i = 0; i < n / 10; ++i) {
    int32_t up = native_next();
    double price = 100.0 + (double)(i % 97) * 0.25 + (double)up;
    ema = ema + (price - ema) * 0.1;
    if ((ema > prev) != (price > ema)) trades++;
    prev = ema;
  }
  return trades + (uint64_t)ema;
}

const Workload WORKLOADS[] = {
    {"int", R"((module (global $n (mut i32) (i32.const 2000000))
      (func (export "run") (result i64) (local $i i32) (local $s i32)
        (block $done (loop $l
          (br_if $done (i32.ge_s (local.get $i) (global.get $n)))
          (local.set $s (i32.add (i32.mul (local.get $s) (i32.const 31))
                                 (i32.xor (local.get $i) (i32.shr_u (local.get $i) (i32.const 3)))))
          (local.set $i (i32.add (local.get $i) (i32.const 1)))
          (br $l)))
        (i64.extend_i32_u (local.get $s)))))",
     native_int},
    {"f64", R"((module (global $n (mut i32) (i32.const 2000000))
      (func (export "run") (result i64) (local $i i32) (local $x f64) (local $y f64)
        (local.set $x (f64.const 1))
        (block $done (loop $l
          (br_if $done (i32.ge_s (local.get $i) (global.get $n)))
          (local.set $x (f64.add (f64.mul (local.get $x) (f64.const 1.0000001)) (f64.const 0.5)))
          (local.set $y (f64.add (local.get $y) (f64.div (local.get $x) (f64.convert_i32_s (i32.add (local.get $i) (i32.const 1))))))
          (if (f64.gt (local.get $x) (f64.const 1e6)) (then (local.set $x (f64.mul (local.get $x) (f64.const 0.001)))))
          (local.set $i (i32.add (local.get $i) (i32.const 1)))
          (br $l)))
        (i64.reinterpret_f64 (f64.add (local.get $x) (local.get $y))))))",
     native_f64},
    {"memory", R"((module (global $n (mut i32) (i32.const 2000000)) (memory 1)
      (func (export "run") (result i64) (local $i i32)
        (block $done (loop $l
          (br_if $done (i32.ge_s (local.get $i) (global.get $n)))
          (i32.store (i32.shl (i32.and (local.get $i) (i32.const 16383)) (i32.const 2))
            (i32.add (i32.load (i32.shl (i32.and (i32.mul (local.get $i) (i32.const 7)) (i32.const 16383)) (i32.const 2)))
                     (local.get $i)))
          (local.set $i (i32.add (local.get $i) (i32.const 1)))
          (br $l)))
        (i64.extend_i32_u (i32.load (i32.shl (i32.and (global.get $n) (i32.const 16383)) (i32.const 2)))))))",
     native_mem},
    {"call", R"((module (global $n (mut i32) (i32.const 2000000))
      (func $f (param i32 i32) (result i32) (i32.add (i32.mul (local.get 0) (local.get 1)) (i32.const 1)))
      (func (export "run") (result i64) (local $i i32) (local $s i32)
        (local.set $s (i32.const 1))
        (block $done (loop $l
          (br_if $done (i32.ge_s (local.get $i) (global.get $n)))
          (local.set $s (call $f (local.get $s) (local.get $i)))
          (local.set $i (i32.add (local.get $i) (i32.const 1)))
          (br $l)))
        (i64.extend_i32_u (local.get $s)))))",
     native_call},
    {"bar", R"((module (import "kzx" "next" (func $next (result i32)))
      (global $n (mut i32) (i32.const 200000))
      (func (export "run") (result i64) (local $i i32) (local $up i32) (local $price f64) (local $ema f64)
        (local $prev f64) (local $trades i32)
        (block $done (loop $l
          (br_if $done (i32.ge_s (local.get $i) (global.get $n)))
          (local.set $up (call $next))
          (local.set $price (f64.add (f64.add (f64.const 100) (f64.mul (f64.convert_i32_s (i32.rem_s (local.get $i) (i32.const 97))) (f64.const 0.25)))
                                     (f64.convert_i32_s (local.get $up))))
          (local.set $ema (f64.add (local.get $ema) (f64.mul (f64.sub (local.get $price) (local.get $ema)) (f64.const 0.1))))
          (if (i32.ne (f64.gt (local.get $ema) (local.get $prev)) (f64.gt (local.get $price) (local.get $ema)))
            (then (local.set $trades (i32.add (local.get $trades) (i32.const 1)))))
          (local.set $prev (local.get $ema))
          (local.set $i (i32.add (local.get $i) (i32.const 1)))
          (br $l)))
        (i64.add (i64.extend_i32_u (local.get $trades)) (i64.trunc_f64_u (local.get $ema))))))",
     native_bar},
};

struct Loaded {
  EnginePtr engine;
  std::unique_ptr<Linker> linker;
  std::unique_ptr<PreModule> pre;
  fs::path file;
};

std::map<std::string, Loaded>& loaded() {
  static std::map<std::string, Loaded> m;
  return m;
}
int32_t g_host_counter = 0;

Loaded& load(const Workload& w, bool fuel, bool native_tier = false) {
  std::string key = std::string(w.name) + (fuel ? "" : "_nofuel") + (native_tier ? "_tier" : "");
  auto it = loaded().find(key);
  if (it != loaded().end()) return it->second;
  Loaded l;
  EngineSettings s;
  s.fuel = fuel;
  s.tier = native_tier ? EngineSettings::Tier::Native : EngineSettings::Tier::Interpreter;
  l.engine = *Engine::create(s);
  l.file = wat_file(w.name, w.wat);
  auto bytes = read_all(l.file);
  auto m = Module::compile(l.engine, bytes.data(), bytes.size());
  if (!m.ok()) {
    std::fprintf(stderr, "%s: %s\n", w.name, m.error().c_str());
    std::abort();
  }
  l.linker = std::make_unique<Linker>(l.engine);
  // a leaf, as the strategy host defines kzx.next
  (void)l.linker->define_leaf_i32("kzx", "next", [](void*, int64_t) -> LeafI32 {
    return {g_host_counter++ & 1, 10'000'000};
  });
  l.pre = std::make_unique<PreModule>(*l.linker->prelink(*m));
  return loaded().emplace(key, std::move(l)).first->second;
}

uint64_t run_wasm(const Workload& w, bool fuel, bool native_tier = false) {
  Loaded& l = load(w, fuel, native_tier);
  Store s(l.engine);
  s.set_fuel(10'000'000'000ull);
  auto inst = s.instantiate(*l.pre);
  auto f = *inst->typed_func<int64_t()>("run");
  auto r = f.call();
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", w.name, r.error().message.c_str());
    std::abort();
  }
  return (uint64_t)*r;
}

void BM_WasmLoop(benchmark::State& state) {
  const Workload& w = WORKLOADS[state.range(0)];
  bool fuel = state.range(1) != 0;
  state.SetLabel(std::string(w.name) + (fuel ? "" : " (fuel off)"));
  for (auto _ : state) benchmark::DoNotOptimize(run_wasm(w, fuel));
}
BENCHMARK(BM_WasmLoop)->ArgsProduct({{0, 1, 2, 3, 4}, {1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WasmLoop)->ArgsProduct({{0, 1, 2, 3}, {0}})->Unit(benchmark::kMillisecond);

// The same loops in the native tier (fuel on); what it does not compile runs interpreted.
void BM_WasmLoopNativeTier(benchmark::State& state) {
  const Workload& w = WORKLOADS[state.range(0)];
  state.SetLabel(w.name);
  for (auto _ : state) benchmark::DoNotOptimize(run_wasm(w, true, true));
}
BENCHMARK(BM_WasmLoopNativeTier)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_WasmLoopNative(benchmark::State& state) {
  const Workload& w = WORKLOADS[state.range(0)];
  state.SetLabel(w.name);
  for (auto _ : state) benchmark::DoNotOptimize(w.native(g_n));
}
BENCHMARK(BM_WasmLoopNative)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// ---- rustc-built module -----------------------------------------------------------------------
struct RustModule {
  EnginePtr engine;
  std::unique_ptr<Linker> linker;
  std::unique_ptr<Module> module;
  std::unique_ptr<PreModule> pre;
  std::vector<uint8_t> serialized;
};

RustModule& rust() {
  static RustModule r = [] {
    RustModule r;
    const char* root = std::getenv("QB_SOURCE_DIR");
    fs::path src = (root ? fs::path(root) : fs::path(__FILE__).parent_path().parent_path()) / "wasm/tests/rust/guest.rs";
    fs::path out = tmpdir() / "guest.wasm";
    std::string cmd = "/usr/bin/rustc --target wasm32-unknown-unknown --crate-type cdylib -O --crate-name guest '" +
                      src.string() + "' -o '" + out.string() + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
    EngineSettings s;
    s.pool_instances = 64;
    r.engine = *Engine::create(s);
    auto bytes = read_all(out);
    r.module = std::make_unique<Module>(*Module::compile(r.engine, bytes.data(), bytes.size()));
    r.linker = std::make_unique<Linker>(r.engine);
    (void)r.linker->func_wrap("env", "host_add", [](Caller&, int32_t a, int32_t b) -> int32_t { return a + b; });
    r.pre = std::make_unique<PreModule>(*r.linker->prelink(*r.module));
    r.serialized = r.module->serialize();
    return r;
  }();
  return r;
}

void BM_Instantiate(benchmark::State& state) {
  RustModule& r = rust();
  for (auto _ : state) {
    Store s(r.engine);
    s.set_fuel(1'000'000'000);
    auto inst = s.instantiate(*r.pre);
    if (!inst.ok()) state.SkipWithError(inst.error().message.c_str());
    benchmark::DoNotOptimize(inst->raw());
  }
}
BENCHMARK(BM_Instantiate)->Unit(benchmark::kMicrosecond);

// A .cwasm file whose module is not in use in this process: checked and translated in full.
void BM_Deserialize(benchmark::State& state) {
  RustModule& r = rust();
  EngineSettings s;
  s.pool_instances = 0;
  auto engine = *Engine::create(s);
  if (engine->fingerprint() != r.engine->fingerprint()) state.SkipWithError("settings differ");
  for (auto _ : state) {
    auto m = Module::deserialize(engine, r.serialized.data(), r.serialized.size());
    benchmark::DoNotOptimize(m.ok());
  }
  state.counters["bytes"] = (double)r.serialized.size();
}
BENCHMARK(BM_Deserialize)->Unit(benchmark::kMicrosecond);

// The same file while an identical module is alive (another run of the same strategy).
void BM_DeserializeShared(benchmark::State& state) {
  RustModule& r = rust();
  for (auto _ : state) {
    auto m = Module::deserialize(r.engine, r.serialized.data(), r.serialized.size());
    benchmark::DoNotOptimize(m.ok());
  }
}
BENCHMARK(BM_DeserializeShared)->Unit(benchmark::kMicrosecond);

double seconds_of(const std::function<void()>& f, int reps = 7) {
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// wabt's interpreter on the same module, measured as one process run (startup subtracted with an
// empty module run).
double wasm_interp_seconds(const fs::path& file) {
  auto run = [&](const fs::path& f) {
    return seconds_of([&] {
      std::string cmd = "wasm-interp --run-all-exports --dummy-import-func '" + f.string() + "' >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) {
      }
    }, 1);
  };
  static fs::path empty = wat_file("empty", "(module (func (export \"run\")))");
  return std::max(0.0, run(file) - run(empty));
}

// Beside the report, on standard error; each time the best of seven runs (the machine may be busy).
void print_ratios() {
  std::fprintf(stderr, "\n%-8s %12s %12s %12s %10s %12s %10s %10s %12s %10s\n", "loop", "native ms", "engine ms", "no-fuel ms",
              "x native", "wasm-interp", "x faster", "fuel cost", "tier ms", "x native");
  for (const auto& w : WORKLOADS) {
    bool has_host = std::string(w.name) == "bar";
    // the native loop and the native tier in turns, so that both see the same moments of load
    double nat = 1e30, tier = 1e30;
    for (int i = 0; i < 7; ++i) {
      nat = std::min(nat, seconds_of([&] { benchmark::DoNotOptimize(w.native(g_n)); }, 1));
      tier = std::min(tier, seconds_of([&] { benchmark::DoNotOptimize(run_wasm(w, true, true)); }, 1));
    }
    double eng = seconds_of([&] { benchmark::DoNotOptimize(run_wasm(w, true)); });
    double nof = has_host ? eng : seconds_of([&] { benchmark::DoNotOptimize(run_wasm(w, false)); });
    double wi = has_host ? 0 : wasm_interp_seconds(load(w, true).file);
    if (has_host) {
      // the host import needs our linker: no fuel-off or wasm-interp twin
      std::fprintf(stderr, "%-8s %12.2f %12.2f %12s %10.2f %12s %10s %10s %12.2f %10.2f\n", w.name, nat * 1e3, eng * 1e3, "-",
                  eng / nat, "-", "-", "-", tier * 1e3, tier / nat);
      continue;
    }
    std::fprintf(stderr, "%-8s %12.2f %12.2f %12.2f %10.2f %12.2f %10.2f %9.1f%% %12.2f %10.2f\n", w.name, nat * 1e3, eng * 1e3,
                nof * 1e3, eng / nat, wi * 1e3, wi > 0 ? wi / eng : 0.0, (eng / nof - 1) * 100, tier * 1e3, tier / nat);
  }
}

// --benchmark_list_tests (or =true / =1): only the names are wanted, no measuring.
bool listing_only(int argc, char** argv) {
  bool on = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const std::string key = "--benchmark_list_tests";
    if (a == key) on = true;
    else if (a.rfind(key + "=", 0) == 0) {
      const std::string v = a.substr(key.size() + 1);
      on = v == "true" || v == "1" || v == "yes";
    }
  }
  return on;
}

}  // namespace

int main(int argc, char** argv) {
  const bool list_only = listing_only(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!list_only && !std::getenv("QB_BM_NO_RATIOS")) print_ratios();
  return 0;
}
