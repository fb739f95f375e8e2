// wasm-wast: runs the JSON script (and its .wasm files) that wabt's wast2json makes from a .wast
// file against our engine. Last line: "N passed, N failed".
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "wasm/engine.h"
#include "wasm/internal.h"

using namespace qb::wasm;
using json = nlohmann::json;

namespace {

std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

ValType type_of(const std::string& t) {
  if (t == "i32") return ValType::I32;
  if (t == "i64") return ValType::I64;
  if (t == "f32") return ValType::F32;
  if (t == "f64") return ValType::F64;
  if (t == "funcref") return ValType::FuncRef;
  if (t == "externref") return ValType::ExternRef;
  return ValType::Unknown;
}

Value parse_value(const json& v) {
  ValType t = type_of(v.at("type").get<std::string>());
  std::string s = v.at("value").get<std::string>();
  if (is_ref(t)) {
    if (s == "null") return Value::null(t);
    return Value{t, std::stoull(s) + 1};  // externref N is stored as N+1 (0 is null)
  }
  return Value{t, std::stoull(s)};
}

bool match(const json& exp, const Value& got, std::string& why) {
  ValType t = type_of(exp.at("type").get<std::string>());
  if (t != got.type) {
    why = "type differs";
    return false;
  }
  std::string s = exp.at("value").get<std::string>();
  if (t == ValType::F32 || t == ValType::F64) {
    bool is32 = t == ValType::F32;
    uint64_t exp_mask = is32 ? 0x7f800000u : 0x7ff0000000000000ull;
    uint64_t man = is32 ? 0x7fffffu : 0xfffffffffffffull;
    uint64_t quiet = is32 ? 0x400000u : 0x8000000000000ull;
    uint64_t b = got.bits;
    bool nan = (b & exp_mask) == exp_mask && (b & man) != 0;
    if (s == "nan:canonical") {
      if (nan && (b & man) == quiet) return true;
      why = "not a canonical NaN";
      return false;
    }
    if (s == "nan:arithmetic") {
      if (nan && (b & quiet)) return true;
      why = "not an arithmetic NaN";
      return false;
    }
  }
  if (is_ref(t)) {
    if (s == "null") return got.bits == 0 || (why = "not null", false);
    if (t == ValType::FuncRef) return got.bits != 0 || (why = "null", false);
    return got.bits == std::stoull(s) + 1 || (why = "other reference", false);
  }
  uint64_t want = std::stoull(s);
  if (want == got.bits) return true;
  why = "got " + std::to_string(got.bits);
  return false;
}

// The scripts give the reference interpreter's text, which may add details ours does not
// carry: "uninitialized element 2" names the element index.
bool trap_text_matches(const std::string& got, const std::string& want) {
  if (got.find(want) != std::string::npos) return true;
  if (want.size() <= got.size() + 1 || want.compare(0, got.size() + 1, got + " ") != 0) return false;
  for (size_t i = got.size() + 1; i < want.size(); ++i)
    if (want[i] < '0' || want[i] > '9') return false;
  return true;
}

struct Runner {
  EnginePtr engine;
  std::unique_ptr<Store> store;
  std::map<std::string, InstanceRef> named;  // $name -> instance
  std::map<std::string, InstanceRef> registered;
  InstanceRef current;
  bool have_current = false;
  std::map<std::string, Extern> spectest;
  std::filesystem::path dir;
  int passed = 0, failed = 0;
  std::string file;

  void fail(int line, const std::string& what) {
    failed++;
    std::printf("%s:%d: FAIL %s\n", file.c_str(), line, what.c_str());
  }

  void setup_spectest() {
    auto print = [this](FuncType t) { return make_host_func(*store, std::move(t), [](Caller&, const uint64_t*, uint64_t*) {}); };
    using V = ValType;
    spectest["print"] = print({{}, {}});
    spectest["print_i32"] = print({{V::I32}, {}});
    spectest["print_i64"] = print({{V::I64}, {}});
    spectest["print_f32"] = print({{V::F32}, {}});
    spectest["print_f64"] = print({{V::F64}, {}});
    spectest["print_i32_f32"] = print({{V::I32, V::F32}, {}});
    spectest["print_f64_f64"] = print({{V::F64, V::F64}, {}});
    spectest["global_i32"] = make_global(*store, V::I32, false, 666);
    spectest["global_i64"] = make_global(*store, V::I64, false, 666);
    spectest["global_f32"] = make_global(*store, V::F32, false, Value::f32(666.6f).bits);
    spectest["global_f64"] = make_global(*store, V::F64, false, Value::f64(666.6).bits);
    spectest["table"] = make_table(*store, V::FuncRef, 10, 20);
    spectest["memory"] = make_memory(*store, 1, 2);
  }

  size_t funcs = 0, native_funcs = 0;
  qb::Result<Module> load(const std::string& fname) {
    auto bytes = read_file(dir / fname);
    auto m = Module::compile(engine, bytes.data(), bytes.size());
    if (m.ok()) {
      funcs += m->info()->funcs.size();
      if (m->info()->native) native_funcs += m->info()->native->compiled;
    }
    return m;
  }

  CallResult<InstanceRef> instantiate(const Module& m) {
    std::vector<Extern> imps;
    for (auto& im : m.imports()) {
      if (im.module == "spectest") {
        auto it = spectest.find(im.name);
        if (it == spectest.end()) return CallError{TrapCode::None, "unknown import spectest::" + im.name};
        imps.push_back(it->second);
        continue;
      }
      auto r = registered.find(im.module);
      if (r == registered.end()) return CallError{TrapCode::None, "unknown import module " + im.module};
      auto x = export_extern(r->second, im.name);
      if (!x.ok()) return CallError{TrapCode::None, x.error()};
      imps.push_back(*x);
    }
    store->set_fuel(UINT64_MAX / 4);
    return instantiate_with(*store, m, imps);
  }

  InstanceRef* target(const json& action) {
    if (action.contains("module")) {
      auto it = named.find(action["module"].get<std::string>());
      return it == named.end() ? nullptr : &it->second;
    }
    return have_current ? &current : nullptr;
  }

  // Runs an action; returns results or a CallError.
  CallResult<std::vector<Value>> act(const json& action) {
    InstanceRef* inst = target(action);
    if (!inst) return CallError{TrapCode::None, "no module"};
    std::string field = action.at("field").get<std::string>();
    if (action.at("type") == "get") {
      auto g = inst->global(field);
      if (!g.ok()) return CallError{TrapCode::None, g.error()};
      return std::vector<Value>{*g};
    }
    auto f = inst->func(field);
    if (!f.ok()) return CallError{TrapCode::None, f.error()};
    std::vector<Value> args;
    for (auto& a : action.at("args")) args.push_back(parse_value(a));
    store->set_fuel(UINT64_MAX / 4);
    return f->call(args);
  }

  void run(const json& script) {
    for (auto& c : script.at("commands")) {
      std::string type = c.at("type");
      int line = c.value("line", 0);
      if (type == "module") {
        auto m = load(c.at("filename"));
        if (!m.ok()) {
          fail(line, "module failed to compile: " + m.error());
          have_current = false;
          continue;
        }
        auto i = instantiate(*m);
        if (!i.ok()) {
          fail(line, "module failed to instantiate: " + i.error().message);
          have_current = false;
          continue;
        }
        current = *i;
        have_current = true;
        if (c.contains("name")) named[c["name"].get<std::string>()] = current;
        passed++;
      } else if (type == "register") {
        InstanceRef* inst = nullptr;
        if (c.contains("name")) {
          auto it = named.find(c["name"].get<std::string>());
          if (it != named.end()) inst = &it->second;
        } else if (have_current) {
          inst = &current;
        }
        if (!inst) {
          fail(line, "register: no module");
          continue;
        }
        registered[c.at("as").get<std::string>()] = *inst;
        passed++;
      } else if (type == "assert_return" || type == "action") {
        auto r = act(c.at("action"));
        if (!r.ok()) {
          fail(line, "call failed: " + r.error().message);
          continue;
        }
        if (type == "action") {
          passed++;
          continue;
        }
        auto& exp = c.at("expected");
        if (exp.size() != r->size()) {
          fail(line, "result count differs");
          continue;
        }
        bool ok = true;
        std::string why;
        for (size_t k = 0; k < exp.size() && ok; ++k) {
          if (exp[k].contains("value") && exp[k]["value"].is_array()) {
            ok = false;
            why = "v128 expected";
          } else {
            ok = match(exp[k], (*r)[k], why);
          }
        }
        if (ok) passed++;
        else fail(line, "wrong result (" + why + ") for " + c["action"].value("field", std::string()));
      } else if (type == "assert_trap" || type == "assert_exhaustion") {
        auto r = act(c.at("action"));
        std::string text = c.value("text", std::string());
        if (r.ok()) {
          fail(line, "expected trap \"" + text + "\", call returned");
        } else if (!r.error().is_trap()) {
          fail(line, "expected trap \"" + text + "\", got failure: " + r.error().message);
        } else if (!trap_text_matches(r.error().message, text)) {
          fail(line, "expected trap \"" + text + "\", got \"" + r.error().message + "\"");
        } else {
          passed++;
        }
      } else if (type == "assert_invalid" || type == "assert_malformed") {
        if (c.value("module_type", std::string("binary")) != "binary") {
          continue;  // text-format checks belong to the text parser, not to us
        }
        auto m = load(c.at("filename"));
        if (m.ok()) fail(line, type + " module was accepted (expected \"" + c.value("text", std::string()) + "\")");
        else passed++;
      } else if (type == "assert_unlinkable" || type == "assert_uninstantiable") {
        auto m = load(c.at("filename"));
        if (!m.ok()) {
          fail(line, type + ": module failed to compile: " + m.error());
          continue;
        }
        auto i = instantiate(*m);
        if (i.ok()) fail(line, type + ": module instantiated");
        else passed++;
      } else {
        fail(line, "unknown command " + type);
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // --native: the native tier (functions it does not compile stay interpreted)
  bool native = argc > 1 && std::string(argv[1]) == "--native";
  int first = native ? 2 : 1;
  if (argc <= first) {
    std::fprintf(stderr, "usage: wasm-wast [--native] SCRIPT.json...\n");
    return 2;
  }
  int passed = 0, failed = 0;
  size_t funcs = 0, native_funcs = 0;
  for (int a = first; a < argc; ++a) {
    std::filesystem::path p(argv[a]);
    std::ifstream f(p);
    if (!f) {
      std::printf("%s: cannot open\n", argv[a]);
      failed++;
      continue;
    }
    json script;
    try {
      script = json::parse(f);
    } catch (const std::exception& e) {
      std::printf("%s: bad JSON: %s\n", argv[a], e.what());
      failed++;
      continue;
    }
    EngineSettings s;
    s.max_memory_bytes = 4ull << 30;
    s.max_table_elements = 10000000;
    s.tier = native ? EngineSettings::Tier::Native : EngineSettings::Tier::Interpreter;
    auto engine = Engine::create(s);
    if (!engine.ok()) {
      std::printf("%s\n", engine.error().c_str());
      return 2;
    }
    Runner r;
    r.engine = *engine;
    r.store = std::make_unique<Store>(r.engine);
    r.dir = p.parent_path();
    r.file = p.filename().string();
    r.setup_spectest();
    r.run(script);
    passed += r.passed;
    failed += r.failed;
    funcs += r.funcs;
    native_funcs += r.native_funcs;
  }
  if (native) std::fprintf(stderr, "native tier: %zu of %zu functions compiled\n", native_funcs, funcs);
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
