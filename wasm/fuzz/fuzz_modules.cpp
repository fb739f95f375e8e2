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
#include <optional>
#include <random>
#include <stdexcept>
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

// The leaf import h.n (the store's user data): its values follow its call count (now and then a
// sign-extended negative one or junk above the low half), it refills the fuel on its first calls
// and takes a little later (down to below none), and it fails at one call.
struct LeafCtx {
  uint64_t calls = 0, fail_at = 0;
};
LeafI32 fuzz_leaf(void* p, int64_t fuel) {
  auto* x = static_cast<LeafCtx*>(p);
  qb::wasm::testing::clobber_call_registers();
  try {
    if (++x->calls == x->fail_at) throw std::runtime_error("leaf failed");
  } catch (...) {
    return leaf_failed();
  }
  const uint64_t h = x->calls * 0x9e3779b97f4a7c15ull;
  int64_t v = (int64_t)(h >> 40 & 7);
  if ((h >> 61) == 0) v = -v;
  else if ((h >> 61) == 1) v |= 0x5a5a000000000000;
  const int64_t f = x->calls < 32 && (h >> 58 & 3) == 0 ? 5000 : fuel - (int64_t)(h >> 56 & 3);
  return {v, f};
}

// i32 -> i32: host_func gives its argument back changed; h.n linked as an ordinary function
// (every other run) counts its calls in the leaf's place
void host_func(Caller& c, const uint64_t* a, uint64_t* r, bool arg) {
  qb::wasm::testing::clobber_call_registers();
  if (arg) r[0] = (uint32_t)(a[0] * 3 + 1);
  else if (auto* x = static_cast<LeafCtx*>(c.user_data())) r[0] = ++x->calls % 5;
  else r[0] = 0;
}

bool gives_arg_back(const FuncType& t) {
  return t.params.size() == 1 && t.params[0] == ValType::I32 && t.results.size() == 1 && t.results[0] == ValType::I32;
}

bool is_leaf_import(const ImportDesc& im) {
  return im.kind == ExternType::Func && im.module == "h" && im.name == "n" && im.func.params.empty() &&
         im.func.results.size() == 1 && im.func.results[0] == ValType::I32;
}

// Instantiates and calls every export; the outcomes in order. A module whose only imports are
// functions is linked (h.n as a leaf), any other gets its imports made one by one.
std::vector<Outcome> run_all(const EnginePtr& engine, const Module& m, uint64_t fuel, uint64_t args_seed) {
  std::vector<Outcome> out;
  std::mt19937_64 arg_rng(args_seed);
  LeafCtx leaf;
  leaf.fail_at = 1 + args_seed % 97;
  Store store(engine, &leaf);
  bool linked = true;
  for (auto& im : m.imports()) linked = linked && im.kind == ExternType::Func;
  std::optional<PreModule> pre;
  if (linked) {
    Linker l(engine);
    for (auto& im : m.imports()) {
      const bool arg = gives_arg_back(im.func);
      qb::Status d = is_leaf_import(im) && args_seed % 2 ? l.define_leaf_i32(im.module, im.name, fuzz_leaf)
                                        : l.define(im.module, im.name, im.func, [arg](Caller& c, const uint64_t* a, uint64_t* r) {
                                            host_func(c, a, r, arg);
                                          });
      linked = linked && d.ok();  // a name imported twice
    }
    if (linked) {
      auto p = l.prelink(m);
      if (p.ok()) pre.emplace(std::move(p).value());
      else linked = false;
    }
  }
  std::vector<Extern> imps;
  for (auto& im : m.imports()) {
    if (linked) break;
    switch (im.kind) {
      case ExternType::Func: {
        const bool arg = gives_arg_back(im.func);
        imps.push_back(make_host_func(store, im.func, [arg](Caller& c, const uint64_t* a, uint64_t* r) { host_func(c, a, r, arg); }));
        break;
      }
      case ExternType::Table: imps.push_back(make_table(store, ValType::FuncRef, 10, std::nullopt)); break;
      case ExternType::Memory: imps.push_back(make_memory(store, 1, std::nullopt)); break;
      case ExternType::Global: imps.push_back(make_global(store, ValType::I32, false, 0)); break;
    }
  }
  store.set_fuel(fuel);
  auto inst = linked ? store.instantiate(*pre) : instantiate_with(store, m, imps);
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
