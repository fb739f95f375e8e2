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

using namespace qb::wasm;
using Bytes = std::vector<uint8_t>;

namespace {

std::mt19937_64 rng;
uint64_t rnd(uint64_t n) { return n ? rng() % n : 0; }

void leb(Bytes& b, uint64_t v) {
  do {
    uint8_t c = v & 0x7f;
    v >>= 7;
    if (v) c |= 0x80;
    b.push_back(c);
  } while (v);
}
void sleb(Bytes& b, int64_t v) {
  bool more = true;
  while (more) {
    uint8_t c = v & 0x7f;
    v >>= 7;
    if ((v == 0 && !(c & 0x40)) || (v == -1 && (c & 0x40))) more = false;
    else c |= 0x80;
    b.push_back(c);
  }
}
void section(Bytes& m, uint8_t id, const Bytes& body) {
  m.push_back(id);
  leb(m, body.size());
  m.insert(m.end(), body.begin(), body.end());
}

const uint8_t kTypes[] = {0x7f, 0x7e, 0x7d, 0x7c};

// A random module whose bodies are plausible instruction sequences: most fail validation at
// some point, the rest run.
Bytes random_module() {
  Bytes m = {0, 'a', 's', 'm', 1, 0, 0, 0};
  int ntypes = 1 + (int)rnd(3);
  Bytes types;
  leb(types, ntypes);
  for (int i = 0; i < ntypes; ++i) {
    types.push_back(0x60);
    int np = (int)rnd(3), nr = (int)rnd(2);
    leb(types, np);
    for (int k = 0; k < np; ++k) types.push_back(kTypes[rnd(4)]);
    leb(types, nr);
    for (int k = 0; k < nr; ++k) types.push_back(kTypes[rnd(4)]);
  }
  section(m, 1, types);
  int nf = 1 + (int)rnd(3);
  Bytes funcs;
  leb(funcs, nf);
  for (int i = 0; i < nf; ++i) leb(funcs, rnd(ntypes));
  section(m, 3, funcs);
  section(m, 4, Bytes{1, 0x70, 0x00, 4});
  section(m, 5, Bytes{1, 0x01, 1, 2});
  section(m, 6, Bytes{1, 0x7f, 1, 0x41, 0, 0x0b});
  Bytes ex;
  leb(ex, nf);
  for (int i = 0; i < nf; ++i) {
    ex.push_back(1);
    ex.push_back('a' + i);
    ex.push_back(0);
    leb(ex, i);
  }
  section(m, 7, ex);
  Bytes elem = {1, 0x00, 0x41, 0x00, 0x0b};
  leb(elem, nf);
  for (int i = 0; i < nf; ++i) leb(elem, i);
  section(m, 9, elem);
  section(m, 12, Bytes{1});
  Bytes code;
  leb(code, nf);
  for (int i = 0; i < nf; ++i) {
    Bytes body;
    body.push_back(1);
    body.push_back(2);
    body.push_back(kTypes[rnd(4)]);
    int n = (int)rnd(40);
    int depth = 0;
    for (int k = 0; k < n; ++k) {
      uint8_t op;
      switch (rnd(12)) {
        case 0: op = 0x41; body.push_back(op); sleb(body, (int64_t)rng() >> rnd(64)); continue;
        case 1: op = 0x20; body.push_back(op); leb(body, rnd(4)); continue;
        case 2: op = 0x21 + rnd(2); body.push_back(op); leb(body, rnd(4)); continue;
        case 3: body.push_back(0x02 + rnd(3)); body.push_back(rnd(2) ? 0x40 : kTypes[rnd(4)]); depth++; continue;
        case 4: if (depth) { body.push_back(0x0b); depth--; } continue;
        case 5: body.push_back(0x0c + rnd(2)); leb(body, rnd(depth + 1)); continue;
        case 6: body.push_back(0x28 + rnd(22)); body.push_back(rnd(4)); leb(body, rnd(70000)); continue;
        case 7: body.push_back(0x10); leb(body, rnd(nf)); continue;
        case 8: body.push_back(0x11); leb(body, rnd(ntypes)); body.push_back(0); continue;
        case 9: body.push_back(0x42); sleb(body, (int64_t)rng()); continue;
        case 10: body.push_back(0xfc); leb(body, rnd(18)); for (int q = 0; q < 2; ++q) body.push_back(0); continue;
        default: body.push_back(0x45 + rnd(0xc5 - 0x45)); continue;
      }
    }
    while (depth--) body.push_back(0x0b);
    body.push_back(0x0b);
    leb(code, body.size());
    code.insert(code.end(), body.begin(), body.end());
  }
  section(m, 10, code);
  section(m, 11, Bytes{1, 0x01, 3, 'a', 'b', 'c'});
  return m;
}

void mutate(Bytes& b) {
  int n = 1 + (int)rnd(4);
  for (int i = 0; i < n; ++i) {
    size_t sz = b.size();
    switch (rnd(6)) {
      case 0: if (sz) b[rnd(sz)] ^= (uint8_t)(1u << rnd(8)); break;
      case 1: if (sz) b[rnd(sz)] = (uint8_t)rng(); break;
      case 2: b.insert(b.begin() + rnd(sz + 1), (uint8_t)rng()); break;
      case 3: if (sz) b.erase(b.begin() + rnd(sz)); break;
      case 4: if (sz > 8) b.resize(8 + rnd(sz - 8)); break;
      case 5: if (sz) b[rnd(sz)] = (uint8_t[]){0x00, 0x7f, 0x80, 0xff, 0x0b, 0x40}[rnd(6)]; break;
    }
  }
}

struct Stats {
  uint64_t tried = 0, valid = 0, calls = 0, traps = 0;
};

struct Outcome {
  bool ok = false;
  TrapCode trap = TrapCode::None;
  std::vector<Value> results;
  bool operator==(const Outcome& o) const {
    if (ok != o.ok || trap != o.trap || results.size() != o.results.size()) return false;
    for (size_t i = 0; i < results.size(); ++i)
      if (results[i].bits != o.results[i].bits && !is_ref(results[i].type)) return false;
    return true;
  }
};

// Instantiates and calls every export; the outcomes in order.
std::vector<Outcome> run_all(const EnginePtr& engine, const Module& m, uint64_t fuel, uint64_t args_seed) {
  std::vector<Outcome> out;
  std::mt19937_64 arg_rng(args_seed);
  Store store(engine);
  std::vector<Extern> imps;
  for (auto& im : m.imports()) {
    switch (im.kind) {
      case ExternType::Func: imps.push_back(make_host_func(store, im.func, [](Caller&, const uint64_t*, uint64_t* r) { r[0] = 0; })); break;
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
    out.push_back(o);
    if (o.trap == TrapCode::OutOfFuel) break;
  }
  return out;
}

EnginePtr g_nofuel;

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
  auto with_fuel = run_all(engine, *m, 20000, seed);
  st.calls += with_fuel.size();
  for (auto& o : with_fuel)
    if (!o.ok) st.traps++;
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
  auto engine = Engine::create(s);
  if (!engine.ok()) return 2;
  EngineSettings nf = s;
  nf.fuel = false;
  g_nofuel = *Engine::create(nf);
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
  std::printf("%llu modules, %llu valid, %llu calls, %llu trapped\n", (unsigned long long)st.tried,
              (unsigned long long)st.valid, (unsigned long long)st.calls, (unsigned long long)st.traps);
  return 0;
}
