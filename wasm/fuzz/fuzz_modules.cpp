// Robustness run for the decoder, validator and interpreter: random and mutated modules.
// Every module that validates is instantiated and its exported functions are called under a
// small fuel budget. Built with AddressSanitizer and UBSan: any report or crash fails the run.
//
//   wasm-fuzz [--seconds N] [--seed S] [--corpus DIR]...
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "wasm/engine.h"
#include "wasm/internal.h"
#include "wasm/fuzz/module_gen.h"
#include "wasm/tests/clobber.h"

using namespace qb::wasm;
using namespace qb::wasm::fuzz;

namespace {

struct Stats {
  uint64_t tried = 0, valid = 0, calls = 0, traps = 0, native_funcs = 0;
};

struct Outcome {
  bool ok = false;
  TrapCode trap = TrapCode::None;
  std::vector<Value> results;
  uint64_t fuel_left = 0;
  uint64_t mem_hash = 0;  // the instance's memory after the call
  bool operator==(const Outcome& o) const {
    if (ok != o.ok || trap != o.trap || results.size() != o.results.size() || mem_hash != o.mem_hash) return false;
    for (size_t i = 0; i < results.size(); ++i)
      if (results[i].bits != o.results[i].bits && !is_ref(results[i].type)) return false;
    return true;
  }
};

uint64_t memory_hash(const InstanceRef& inst) {
  const MemInst* m = inst.raw()->mem0;
  if (!m) return 0;
  uint64_t h = 1469598103934665603ull ^ m->size;
  for (uint64_t i = 0; i < m->size; ++i) h = (h ^ m->base[i]) * 1099511628211ull;
  return h;
}

// The tiers must agree on everything, the fuel left after each call included.
bool same_run(const std::vector<Outcome>& a, const std::vector<Outcome>& b) {
  if (!(a == b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].fuel_left != b[i].fuel_left) return false;
  return true;
}

// A host function leaves junk in every register a call may change (compiled code must keep only
// what the calling convention promises), and gives an i32 argument back changed.
void host_func(Caller&, const uint64_t* a, uint64_t* r, bool arg) {
  qb::wasm::testing::clobber_call_registers();
  r[0] = arg ? (uint32_t)(a[0] * 3 + 1) : 0;
}

// Instantiates and calls every export; the outcomes in order.
std::vector<Outcome> run_all(const EnginePtr& engine, const Module& m, uint64_t fuel, uint64_t args_seed) {
  std::vector<Outcome> out;
  std::mt19937_64 arg_rng(args_seed);
  Store store(engine);
  std::vector<Extern> imps;
  for (auto& im : m.imports()) {
    switch (im.kind) {
      case ExternType::Func: {
        bool arg = im.func.params.size() == 1 && im.func.params[0] == ValType::I32 && im.func.results.size() == 1 &&
                   im.func.results[0] == ValType::I32;
        imps.push_back(make_host_func(store, im.func, [arg](Caller& c, const uint64_t* a, uint64_t* r) { host_func(c, a, r, arg); }));
        break;
      }
      case ExternType::Table: imps.push_back(make_table(store, ValType::FuncRef, 10, std::nullopt)); break;
      case ExternType::Memory: imps.push_back(make_memory(store, 1, std::nullopt)); break;
      case ExternType::Global: imps.push_back(make_global(store, ValType::I32, false, 0)); break;
    }
  }
  store.set_fuel(fuel);
  auto inst = instantiate_with(store, m, imps);
  Outcome io;
  io.ok = inst.ok();
  if (!inst.ok()) io.trap = inst.error().trap;
  out.push_back(io);
  if (!inst.ok()) return out;
  for (auto& e : m.exports()) {
    if (e.kind != ExternType::Func) continue;
    auto f = inst->func(e.name);
    if (!f.ok()) continue;
    std::vector<Value> args;
    for (auto t : e.func.params) args.push_back(Value{t, arg_rng() >> (arg_rng() % 64)});
    store.set_fuel(fuel);
    auto r = f->call(args);
    Outcome o;
    o.ok = r.ok();
    if (r.ok()) o.results = *r;
    else o.trap = r.error().trap;
    o.fuel_left = store.fuel();
    o.mem_hash = memory_hash(*inst);
    out.push_back(o);
    if (o.trap == TrapCode::OutOfFuel) break;
  }
  return out;
}

EnginePtr g_nofuel, g_native;

void run_one(const EnginePtr& engine, const Bytes& b, Stats& st) {
  st.tried++;
  auto m = Module::compile(engine, b.data(), b.size());
  if (!m.ok()) return;
  st.valid++;
  // serialisation must round-trip
  auto ser = m->serialize();
  auto back = Module::deserialize(engine, ser.data(), ser.size());
  if (!back.ok()) {
    std::fprintf(stderr, "round trip failed: %s\n", back.error().c_str());
    std::abort();
  }
  uint64_t seed = rng();
  // now and then a budget that runs out part way, inside a loop as often as not
  uint64_t fuel = rnd(3) ? 20000 : 1 + rnd(2000);
  auto with_fuel = run_all(engine, *m, fuel, seed);
  st.calls += with_fuel.size();
  for (auto& o : with_fuel)
    if (!o.ok) st.traps++;
  // the native tier gives the interpreter's results, traps, memory and fuel
  auto m3 = Module::compile(g_native, b.data(), b.size());
  if (!m3.ok()) std::abort();
  if (m3->info()->native) st.native_funcs += m3->info()->native->compiled;
  auto native = run_all(g_native, *m3, fuel, seed);
  if (!same_run(with_fuel, native)) {
    std::fprintf(stderr, "interpreter and native tier disagree\n");
    std::ofstream("wasm-fuzz-tiers.wasm", std::ios::binary).write((const char*)b.data(), (std::streamsize)b.size());
    std::abort();
  }
  for (auto& o : with_fuel)
    if (o.trap == TrapCode::OutOfFuel) return;  // without fuel it might never end
  // fuel metering must not change what the code computes
  auto m2 = Module::compile(g_nofuel, b.data(), b.size());
  if (!m2.ok()) std::abort();
  auto without = run_all(g_nofuel, *m2, 0, seed);
  if (!(with_fuel == without)) {
    std::fprintf(stderr, "fuel on and off disagree\n");
    std::ofstream("wasm-fuzz-disagree.wasm", std::ios::binary).write((const char*)b.data(), (std::streamsize)b.size());
    std::abort();
  }
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  uint64_t seed = (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count();
  std::vector<Bytes> corpus;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (a == "--seed" && i + 1 < argc) seed = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--corpus" && i + 1 < argc) {
      std::error_code ec;
      for (auto& p : std::filesystem::recursive_directory_iterator(argv[++i], ec)) {
        if (p.path().extension() != ".wasm") continue;
        std::ifstream f(p.path(), std::ios::binary);
        corpus.emplace_back((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      }
    }
  }
  std::printf("seed %llu, %zu corpus files\n", (unsigned long long)seed, corpus.size());
  rng.seed(seed);
  EngineSettings s;
  s.max_memory_bytes = 4 << 20;
  s.max_table_elements = 1000;
  s.stack_bytes = 65536;
  s.tier = EngineSettings::Tier::Interpreter;
  auto engine = Engine::create(s);
  if (!engine.ok()) return 2;
  EngineSettings nf = s;
  nf.fuel = false;
  g_nofuel = *Engine::create(nf);
  EngineSettings nt = s;
  nt.tier = EngineSettings::Tier::Native;
  g_native = *Engine::create(nt);
  Stats st;
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    for (int k = 0; k < 50; ++k) {
      Bytes b;
      if (!corpus.empty() && rnd(3)) b = corpus[rnd(corpus.size())];
      else b = random_module();
      if (rnd(4)) mutate(b);
      run_one(*engine, b, st);
    }
  }
  std::printf("%llu modules, %llu valid, %llu calls, %llu trapped, %llu functions compiled natively\n",
              (unsigned long long)st.tried, (unsigned long long)st.valid, (unsigned long long)st.calls,
              (unsigned long long)st.traps, (unsigned long long)st.native_funcs);
  return 0;
}
