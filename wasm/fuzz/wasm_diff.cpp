// Differential checks of the engine against independent implementations.
//
//   wasm-diff validate [--seconds N] [--seed S] [--corpus DIR]... [--save DIR] --wasm-validate PATH
//     Random and mutated modules: the engine must accept exactly the modules that wabt's
//     wasm-validate accepts (with the engine's feature set). Differences that are the engine's
//     documented limits are counted apart; any other one fails the run.
//   wasm-diff run [--native] FILE.wasm
//     Instantiates the module with stub imports, calls every exported function with zero
//     arguments and prints, as one JSON object, its imports and exports and the events: every
//     import call with its arguments, every result or trap, and the exported globals and
//     memories at the end, and the fuel left after each call. wasm/fuzz/node/diff_exec.mjs does
//     the same in Node.js and compares, and compares the engine's two tiers.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "wasm/engine.h"
#include "wasm/fuzz/module_gen.h"
#include "wasm/internal.h"

using namespace qb::wasm;
using namespace qb::wasm::fuzz;
using json = nlohmann::json;

namespace {

// wabt's defaults are the engine's features except SIMD; threads, tail calls, exceptions, GC,
// memory64, multi-memory, extended constants and function references are off by default.
const char* const WABT_FEATURE_FLAGS[] = {"--disable-simd"};

// The engine's own limits, below what the format allows: refusals with these texts are not
// disagreements.
const char* const ENGINE_LIMIT_TEXTS[] = {"too many locals", "module too large"};

Bytes read_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

constexpr uint64_t RUN_FUEL = 1ull << 50;

EngineSettings diff_settings() {
  EngineSettings s;
  s.tier = EngineSettings::Tier::Interpreter;
  s.max_memory_bytes = 4ull << 30;  // as much as the format allows: growth must agree too
  s.max_table_elements = 10000000;
  return s;
}

// Known gaps of wabt 1.0.32 against the WebAssembly standard (each seen in this test): when it
// refuses a module with one of these texts and the engine accepts it, the engine is right.
//  - element segment expressions may be any constant expression of the element type, so
//    global.get of an imported global too; wabt's reader takes only ref.null and ref.func;
//  - custom sections are not validated, the "name" section included; wabt parses it.
const char* const WABT_GAP_TEXTS[] = {"expected ref.null or ref.func", "subsection", "name section"};
// ... and when it accepts a module the engine refuses with one of these texts:
//  - a data count section without a data section (the count must match the empty one);
//  - a segment offset without any instruction (it must give an i32);
//  - a function body or constant expression whose final `end` is missing (wabt stops at the
//    end of the bytes);
//  - call_indirect through a table of externref;
//  - data segment flags other than 0, 1 and 2.
const char* const WABT_MISSED_TEXTS[] = {"(no data section)", "empty constant expression", "END opcode expected",
                                         "unexpected end of section or function", "call_indirect needs a funcref table",
                                         "malformed data segment kind"};

// Runs `wasm-validate FLAGS file`: true when it accepts; its messages go to `why`.
bool wabt_accepts(const std::string& tool, const std::string& file, std::string& why) {
  int fds[2];
  if (pipe(fds) != 0) {
    std::perror("pipe");
    std::exit(2);
  }
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<const char*> argv = {tool.c_str()};
    for (auto* f : WABT_FEATURE_FLAGS) argv.push_back(f);
    argv.push_back(file.c_str());
    argv.push_back(nullptr);
    close(fds[0]);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    execv(tool.c_str(), (char* const*)argv.data());
    _exit(127);
  }
  close(fds[1]);
  why.clear();
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) why.append(buf, (size_t)n);
  close(fds[0]);
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) < 0) {
    std::perror("wasm-validate");
    std::exit(2);
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) == 127) {
    std::fprintf(stderr, "wasm-validate could not run\n");
    std::exit(2);
  }
  return WEXITSTATUS(st) == 0;
}

int cmd_validate(int argc, char** argv) {
  double seconds = 3;
  uint64_t seed = (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count();
  std::string tool, save = ".";
  std::vector<Bytes> corpus;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (a == "--seed" && i + 1 < argc) seed = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--wasm-validate" && i + 1 < argc) tool = argv[++i];
    else if (a == "--save" && i + 1 < argc) save = argv[++i];
    else if (a == "--corpus" && i + 1 < argc) {
      std::error_code ec;
      for (auto& p : std::filesystem::recursive_directory_iterator(argv[++i], ec))
        if (p.path().extension() == ".wasm") corpus.push_back(read_bytes(p.path()));
    }
  }
  if (tool.empty()) {
    std::fprintf(stderr, "usage: wasm-diff validate --wasm-validate PATH [--seconds N] [--seed S] [--corpus DIR]\n");
    return 2;
  }
  std::printf("seed %llu, %zu corpus files\n", (unsigned long long)seed, corpus.size());
  rng.seed(seed);
  auto engine = Engine::create(diff_settings());
  if (!engine.ok()) return 2;
  std::string tmp = (std::filesystem::temp_directory_path() / ("wasm-diff-" + std::to_string(getpid()) + ".wasm")).string();
  uint64_t tried = 0, accepted = 0, limits = 0, gaps = 0, disagreed = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    Bytes b;
    if (!corpus.empty() && rnd(3)) b = corpus[rnd(corpus.size())];
    else b = random_module();
    if (rnd(8)) mutate(b);
    auto m = Module::compile(*engine, b.data(), b.size());
    std::ofstream(tmp, std::ios::binary | std::ios::trunc).write((const char*)b.data(), (std::streamsize)b.size());
    std::string why;
    bool theirs = wabt_accepts(tool, tmp, why);
    tried++;
    if (m.ok()) accepted++;
    if (m.ok() == theirs) continue;
    if (!m.ok()) {
      bool limit = false;
      for (auto* t : ENGINE_LIMIT_TEXTS)
        if (m.error().find(t) != std::string::npos) limit = true;
      if (limit) {
        limits++;
        continue;
      }
      bool gap = false;
      for (auto* t : WABT_MISSED_TEXTS)
        if (m.error().find(t) != std::string::npos) gap = true;
      if (gap) {
        gaps++;
        continue;
      }
    }
    if (m.ok()) {
      bool gap = false;
      for (auto* t : WABT_GAP_TEXTS)
        if (why.find(t) != std::string::npos) gap = true;
      if (gap) {
        gaps++;
        continue;
      }
    }
    disagreed++;
    std::string out = save + "/wasm-diff-validate-" + std::to_string(disagreed) + ".wasm";
    std::ofstream(out, std::ios::binary).write((const char*)b.data(), (std::streamsize)b.size());
    std::printf("DISAGREE %s: engine %s%s, wasm-validate %s %s\n", out.c_str(), m.ok() ? "accepts" : "refuses: ",
                m.ok() ? "" : m.error().c_str(), theirs ? "accepts" : "refuses:", why.c_str());
  }
  std::remove(tmp.c_str());
  std::printf("%llu modules, %llu accepted, %llu refused at engine limits, %llu known wabt gaps, %llu disagreements\n",
              (unsigned long long)tried, (unsigned long long)accepted, (unsigned long long)limits,
              (unsigned long long)gaps, (unsigned long long)disagreed);
  return disagreed ? 1 : 0;
}

// ---- run ----------------------------------------------------------------------------------------
std::string fmt_value(ValType t, uint64_t bits) {
  char buf[40];
  switch (t) {
    case ValType::I32: return std::to_string((int32_t)(uint32_t)bits);
    case ValType::I64: return std::to_string((int64_t)bits);
    case ValType::F32: {
      uint32_t b = (uint32_t)bits;
      if ((b & 0x7f800000u) == 0x7f800000u && (b & 0x7fffffu)) return "nan";
      std::snprintf(buf, sizeof buf, "f32:%08x", b);
      return buf;
    }
    case ValType::F64:
      if ((bits & 0x7ff0000000000000ull) == 0x7ff0000000000000ull && (bits & 0xfffffffffffffull)) return "nan";
      std::snprintf(buf, sizeof buf, "f64:%016llx", (unsigned long long)bits);
      return buf;
    default: return bits ? "ref" : "null";
  }
}

const char* trap_kind(TrapCode c) {
  switch (c) {
    case TrapCode::Unreachable: return "unreachable";
    case TrapCode::MemoryOutOfBounds: return "memory";
    case TrapCode::TableOutOfBounds: return "table";
    case TrapCode::IndirectCallToNull:
    case TrapCode::BadSignature: return "indirect";  // V8 gives one text for both
    case TrapCode::IntegerDivideByZero: return "div0";
    case TrapCode::IntegerOverflow: return "overflow";
    case TrapCode::BadConversionToInteger: return "conversion";
    case TrapCode::StackOverflow: return "stack";
    case TrapCode::OutOfFuel: return "fuel";
    default: return "host";
  }
}

json types_json(const std::vector<ValType>& ts) {
  json a = json::array();
  for (auto t : ts) a.push_back(valtype_name(t));
  return a;
}

uint64_t fnv(const uint8_t* p, uint64_t n) {
  uint64_t h = 1469598103934665603ull;
  for (uint64_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

int cmd_run(const char* file, bool native) {
  Bytes b = read_bytes(file);
  EngineSettings es = diff_settings();
  if (native) es.tier = EngineSettings::Tier::Native;
  auto engine = Engine::create(es);
  if (!engine.ok()) return 2;
  json out;
  auto m = Module::compile(*engine, b.data(), b.size());
  out["valid"] = m.ok();
  if (!m.ok()) {
    out["error"] = m.error();
    std::printf("%s\n", out.dump().c_str());
    return 0;
  }
  Store store(*engine);
  json events = json::array();
  json imports = json::array();
  std::vector<Extern> externs;
  const ModuleInfo& info = *m->info();
  for (size_t i = 0; i < info.imports.size(); ++i) {
    const Import& im = info.imports[i];
    json d{{"module", im.module}, {"name", im.name}};
    switch (im.kind) {
      case ExternKind::Func: {
        const FuncType& ft = info.types[im.type_index];
        d["kind"] = "func";
        d["params"] = types_json(ft.params);
        d["results"] = types_json(ft.results);
        std::string label = im.module + "." + im.name;
        externs.push_back(make_host_func(store, ft, [&events, label, ft](Caller&, const uint64_t* args, uint64_t* res) {
          std::string e = "call " + label;
          for (size_t k = 0; k < ft.params.size(); ++k) e += " " + fmt_value(ft.params[k], args[k]);
          events.push_back(e);
          for (size_t k = 0; k < ft.results.size(); ++k) res[k] = 0;
        }));
        break;
      }
      case ExternKind::Table:
        d["kind"] = "table";
        d["elem"] = valtype_name(im.table.elem);
        d["min"] = im.table.limits.min;
        if (im.table.limits.max) d["max"] = *im.table.limits.max;
        externs.push_back(make_table(store, im.table.elem, (uint32_t)im.table.limits.min,
                                     im.table.limits.max ? std::optional<uint32_t>((uint32_t)*im.table.limits.max) : std::nullopt));
        break;
      case ExternKind::Memory:
        d["kind"] = "memory";
        d["min"] = im.memory.min;
        if (im.memory.max) d["max"] = *im.memory.max;
        externs.push_back(make_memory(store, (uint32_t)im.memory.min,
                                      im.memory.max ? std::optional<uint32_t>((uint32_t)*im.memory.max) : std::nullopt));
        break;
      case ExternKind::Global:
        d["kind"] = "global";
        d["type"] = valtype_name(im.global.type);
        d["mutable"] = im.global.mut;
        externs.push_back(make_global(store, im.global.type, im.global.mut, 0));
        break;
    }
    imports.push_back(d);
  }
  out["imports"] = imports;
  json exports = json::array();
  for (auto& e : m->exports()) {
    json d{{"name", e.name}};
    if (e.kind == ExternType::Global)
      for (auto& x : info.exports)
        if (x.name == e.name) d["type"] = valtype_name(info.global_types[x.index].type);
    d["kind"] = e.kind == ExternType::Func ? "func" : e.kind == ExternType::Table ? "table" : e.kind == ExternType::Memory ? "memory" : "global";
    if (e.kind == ExternType::Func) {
      d["params"] = types_json(e.func.params);
      d["results"] = types_json(e.func.results);
    }
    exports.push_back(d);
  }
  out["exports"] = exports;
  json fuel = json::array();
  store.set_fuel(RUN_FUEL);
  auto inst = instantiate_with(store, *m, externs);
  if (!inst.ok()) {
    events.push_back(std::string("instantiate trap ") + trap_kind(inst.error().trap));
  } else {
    events.push_back("instantiate ok");
    for (auto& e : m->exports()) {
      if (e.kind != ExternType::Func) continue;
      auto f = inst->func(e.name);
      if (!f.ok()) continue;
      std::vector<Value> args;
      for (auto t : e.func.params) args.push_back(Value{t, 0});
      store.set_fuel(RUN_FUEL);
      auto r = f->call(args);
      fuel.push_back(RUN_FUEL - store.fuel());
      std::string ev = "export " + e.name;
      if (!r.ok()) {
        ev += std::string(" trap ") + trap_kind(r.error().trap);
      } else {
        ev += " ->";
        for (auto& v : *r) ev += " " + fmt_value(v.type, v.bits);
      }
      events.push_back(ev);
      if (!r.ok() && (r.error().trap == TrapCode::StackOverflow || r.error().trap == TrapCode::None)) break;
    }
    for (auto& e : m->exports()) {
      if (e.kind == ExternType::Global) {
        auto g = inst->global(e.name);
        if (g.ok()) events.push_back("global " + e.name + " " + fmt_value(g->type, g->bits));
      } else if (e.kind == ExternType::Memory) {
        auto mem = inst->memory(e.name);
        if (mem.ok())
          events.push_back("memory " + e.name + " " + std::to_string(mem->size()) + " " +
                           std::to_string(fnv(mem->base(), mem->size())));
      }
    }
  }
  out["events"] = events;
  out["fuel"] = fuel;
  if (m->info()->native) out["native_funcs"] = m->info()->native->compiled;
  out["funcs"] = m->info()->funcs.size();
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "validate") == 0) return cmd_validate(argc, argv);
  if (argc == 3 && std::strcmp(argv[1], "run") == 0) return cmd_run(argv[2], false);
  if (argc == 4 && std::strcmp(argv[1], "run") == 0 && std::strcmp(argv[2], "--native") == 0) return cmd_run(argv[3], true);
  std::fprintf(stderr, "usage: wasm-diff validate ... | wasm-diff run [--native] FILE.wasm\n");
  return 2;
}
