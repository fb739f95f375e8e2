// The WebAssembly engine: public API.
//
// Typical use by a host:
//
//   EngineSettings s;                 // fuel on, NaN canonicalisation on, memories never move
//   s.pool_instances = 64;            // slots reserved up front (virtual memory only)
//   auto engine = Engine::create(s);  // Result<EnginePtr>
//   Linker linker(*engine);
//   linker.func_wrap("kzx", "next", [](Caller& c) -> int32_t { ... c.user_data() ... });
//   auto module = Module::compile(*engine, bytes.data(), bytes.size());   // or deserialize()
//   auto pre = linker.prelink(*module);           // every import resolved and type-checked
//   Store store(*engine, &my_state);              // one per instance run, one thread at a time
//   store.set_limiter(&my_limiter);
//   store.set_fuel(1'000'000'000);
//   auto inst = store.instantiate(*pre);          // CallResult<Instance>: trap code on failure
//   auto run = inst->typed_func<void()>("kzx_run");  // Result<TypedFunc<void()>>
//   auto r = run->call();                         // CallResult<Unit>: r.error().trap, .message
//
// Engine, Module, Linker and PreModule are immutable after set-up and safe to share between
// threads. A Store and everything taken from it belong to one thread at a time.
//
// Failures: compile/link/lookup errors are qb::Result texts. Guest calls and instantiation return
// CallResult: on failure error().trap is the TrapCode (OutOfFuel is distinct from every other
// failure) and error().message its fixed text (trap_text): "all fuel consumed by WebAssembly",
// "call stack exhausted", "out of bounds memory access", "undefined element: out of bounds table
// access", "uninitialized element", "indirect call type mismatch", "integer divide by zero",
// "integer overflow", "invalid conversion to integer", "wasm `unreachable` instruction executed".
// trap == None means no trap: a host function threw (message "host function failed: ..."), the
// pool was exhausted ("instance pool exhausted: ..."), a limit refused a memory/table, or the
// arguments did not match.
//
// Fuel: 0 for nop, drop, block, loop, else, end, unreachable, return; 1 for every other operator.
// A straight-line run is charged before it starts (at least at every function entry and loop
// back-edge), and it traps when it needs more than is left: with exactly enough fuel the call
// completes with fuel() == 0. A host function that calls Caller::set_fuel(f) lets the guest
// continue with exactly f.
//
// Instance slots: every instantiation takes one slot of the engine's pool and holds it until its
// Store is destroyed (on failure the slot is released at once). Slots are only address space, so
// size the pool with recommended_pool_instances() rather than the number of cores: a run then never
// fails merely because the program's own parallel work holds many slots. pool_wait_ms adds a
// bounded wait for a slot on top of that.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/result.h"
#include "wasm/types.h"

namespace qb::wasm {

struct ModuleInfo;
struct StoreImpl;
struct Instance;
struct FuncInst;
struct MemInst;
struct HostFunc;
class TypeRegistry;
class InstancePool;
struct ApiAccess;

// ---- engine -------------------------------------------------------------------------------------
struct EngineSettings {
  bool fuel = true;                  // every store has a fuel counter; guest code consumes it
  bool nan_canonicalization = true;  // NaN results of float arithmetic get the canonical pattern
  bool relaxed_simd = false;         // not supported: must stay false
  bool memory_may_move = false;      // memories never move: must stay false
  // Instance pool: 0 = no pool (each memory gets its own mapping). With n > 0, n slots are
  // reserved when the engine is made; every instance takes one and gives it back when its
  // store is dropped. The reservation is address space only (pages are touched on use and
  // returned on release), so a generous n costs almost nothing.
  uint32_t pool_instances = 0;
  // How long instantiate waits for a free slot before it fails (0 = fail at once).
  uint32_t pool_wait_ms = 0;
  // Largest linear memory (bytes); the size of one pool slot's reservation.
  uint64_t max_memory_bytes = 32ull << 20;
  // Largest table (elements) in this engine.
  uint32_t max_table_elements = 20000;
  // Guest stack limit: value slots (8 bytes) plus 16 bytes per call frame.
  uint32_t stack_bytes = 524288;
  // Native: functions the x86-64 compiler handles run as machine code (same results, fuel,
  // traps and stack depth), the rest interpreted; elsewhere than on x86-64 all of it is
  // interpreted. Interpreter: everything interpreted (the reference).
  enum class Tier : uint8_t { Interpreter, Native };
  Tier tier = Tier::Native;
  // Compiled modules kept in memory by their binary, the least recently used dropped first once
  // their code and tables together pass this many bytes: a module compiled again (the next run,
  // trial or edit of the same strategy) is taken from there. Never written to disk.
  uint64_t module_cache_bytes = 256ull << 20;
};

// A generous instance count for a machine with this many logical processors: every batch worker,
// optimiser worker, forward test, search loop and inspection can hold a slot at the same time.
inline uint32_t recommended_pool_instances(uint32_t logical_processors) {
  if (logical_processors == 0) logical_processors = 4;
  return 4 * logical_processors + 16;
}

class Engine {
 public:
  static Result<std::shared_ptr<Engine>> create(const EngineSettings& s);
  ~Engine();
  const EngineSettings& settings() const { return settings_; }
  // 64-bit fingerprint of every setting that changes compiled code or behaviour.
  uint64_t fingerprint() const;
  uint32_t pool_capacity() const;
  uint32_t pool_in_use() const;

  // internal
  TypeRegistry& registry() { return *registry_; }
  InstancePool* pool() { return pool_.get(); }
  // Translations made by this engine (decoded, validated, translated and compiled to machine
  // code); a module taken from the cache does not count.
  uint64_t modules_compiled() const;
  // Bytes the module cache holds now.
  uint64_t module_cache_held() const;

  // internal: the module cache, found by the binary. A module compiled or loaded again (from
  // the .cwasm cache) shares the checked translation and machine code of an identical one;
  // while one thread compiles a binary, another asking for the same waits for it.
  std::shared_ptr<const ModuleInfo> find_compiled(const uint8_t* bytes, size_t size);

 private:
  Engine() = default;
  std::shared_ptr<const ModuleInfo> find_locked(uint64_t hash, const uint8_t* bytes, size_t size);
  void remember_locked(uint64_t hash, const std::shared_ptr<const ModuleInfo>& m);
  EngineSettings settings_;
  std::unique_ptr<TypeRegistry> registry_;
  std::unique_ptr<InstancePool> pool_;
  struct CompiledEntry {
    uint64_t hash;
    uint64_t bytes;
    std::shared_ptr<const ModuleInfo> info;
  };
  mutable std::mutex compiled_mu_;
  std::condition_variable compiled_cv_;
  std::vector<CompiledEntry> compiled_;  // least recently used first
  std::vector<uint64_t> compiling_;      // hashes of binaries being compiled now
  uint64_t compiled_bytes_ = 0;
  uint64_t compiles_ = 0;
  friend class Module;
};
using EnginePtr = std::shared_ptr<Engine>;

// ---- modules --------------------------------------------------------------------------------------
enum class ExternType : uint8_t { Func = 0, Table = 1, Memory = 2, Global = 3 };

struct ImportDesc {
  std::string module, name;
  ExternType kind;
  FuncType func;  // for functions
};
struct ExportDesc {
  std::string name;
  ExternType kind;
  FuncType func;  // for functions
};

class Module {
 public:
  // Decodes and fully validates a binary module and translates it to internal code.
  static Result<Module> compile(const EnginePtr& engine, const uint8_t* bytes, size_t size);
  // Loads what serialize() wrote. The bytes are untrusted: a foreign, stale, truncated or
  // tampered file is refused, and the module is re-validated before it can run.
  static Result<Module> deserialize(const EnginePtr& engine, const uint8_t* bytes, size_t size);
  std::vector<uint8_t> serialize() const;

  std::vector<ImportDesc> imports() const;
  std::vector<ExportDesc> exports() const;
  const EnginePtr& engine() const { return engine_; }
  const std::shared_ptr<const ModuleInfo>& info() const { return info_; }

 private:
  EnginePtr engine_;
  std::shared_ptr<const ModuleInfo> info_;
};

// ---- host functions -----------------------------------------------------------------------------
struct MemoryView {
  uint8_t* base = nullptr;
  uint64_t size = 0;
};

// What a host function sees of the guest that called it.
class Caller {
 public:
  // `user_data` and `fuel` point into the store: a bar loop reads and refills them on every
  // call, so they are reached without a call into the engine.
  Caller(Instance* i, void* const* user_data, int64_t* fuel) : inst_(i), user_data_(user_data), fuel_(fuel) {}
  void* user_data() const { return *user_data_; }
  MemoryView memory() const;  // the calling instance's memory (empty when it has none)
  uint64_t fuel() const { return *fuel_ < 0 ? 0 : (uint64_t)*fuel_; }
  // the guest continues with exactly this fuel
  void set_fuel(uint64_t f) { *fuel_ = f > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)f; }

 private:
  Instance* inst_;
  void* const* user_data_;
  int64_t* fuel_;
};

// Raw host function: one 64-bit word per argument and result (i32/f32 in the low 32 bits).
// It may throw; the exception ends the guest call as an internal failure.
using HostFn = std::function<void(Caller&, const uint64_t* args, uint64_t* results)>;

template <class T> struct WasmType;
template <> struct WasmType<int32_t> {
  static constexpr ValType type = ValType::I32;
  static uint64_t to(int32_t v) { return (uint32_t)v; }
  static int32_t from(uint64_t b) { return (int32_t)(uint32_t)b; }
};
template <> struct WasmType<uint32_t> {
  static constexpr ValType type = ValType::I32;
  static uint64_t to(uint32_t v) { return v; }
  static uint32_t from(uint64_t b) { return (uint32_t)b; }
};
template <> struct WasmType<int64_t> {
  static constexpr ValType type = ValType::I64;
  static uint64_t to(int64_t v) { return (uint64_t)v; }
  static int64_t from(uint64_t b) { return (int64_t)b; }
};
template <> struct WasmType<uint64_t> {
  static constexpr ValType type = ValType::I64;
  static uint64_t to(uint64_t v) { return v; }
  static uint64_t from(uint64_t b) { return b; }
};
template <> struct WasmType<float> {
  static constexpr ValType type = ValType::F32;
  static uint64_t to(float v) { return Value::f32(v).bits; }
  static float from(uint64_t b) { return Value::f32_bits((uint32_t)b).as_f32(); }
};
template <> struct WasmType<double> {
  static constexpr ValType type = ValType::F64;
  static uint64_t to(double v) { return Value::f64(v).bits; }
  static double from(uint64_t b) { return Value::f64_bits(b).as_f64(); }
};

template <class Sig> struct SigOf;
template <class R, class... A> struct SigOf<R(A...)> {
  static FuncType type() {
    FuncType t{{WasmType<A>::type...}, {}};
    if constexpr (!std::is_void_v<R>) t.results.push_back(WasmType<R>::type);
    return t;
  }
};

class PreModule;

// What a leaf host function (Linker::define_leaf_i32) returns: its result and the guest's fuel.
struct LeafI32 {
  int64_t value;  // the i32 result in the low half (a full word: nothing to merge on return)
  int64_t fuel;
};
using HostLeafI32 = LeafI32 (*)(void* user_data, int64_t fuel);
// The value of a leaf that failed (see leaf_failed): no i32 result has it, zero- or
// sign-extended.
constexpr int64_t LEAF_FAILED = INT64_MIN;
// What a leaf returns from inside a catch block to fail the guest call with the exception being
// handled: the guest's caller gets that exception as if the leaf had thrown it, with the fuel of
// the call. Compiled code has no unwind information, so no exception may leave a leaf.
LeafI32 leaf_failed() noexcept;

class Linker {
 public:
  explicit Linker(EnginePtr engine);
  ~Linker();
  // Defines module.name as a host function of the given type. Redefinition fails.
  Status define(const std::string& module, const std::string& name, FuncType type, HostFn fn);
  // A host function of type () -> i32 as a plain function and context: compiled guest code calls
  // it without the general argument marshalling; it may call back into the guest or grow its
  // memory (define_leaf_i32 for one that does neither).
  using HostFnI32 = int32_t (*)(Caller& caller, void* ctx);
  Status define_i32(const std::string& module, const std::string& name, HostFnI32 fn, void* ctx);
  // A leaf () -> i32 host function: it never calls into the guest, never grows its memory and
  // needs no Caller, so a call of it from compiled code sets up no state for a re-entry and
  // re-reads no memory size. It gets the store's user data and the fuel the guest has at the call
  // (never negative), and returns its result and the fuel the guest goes on with (in registers).
  // It never throws (compiled code calls it directly, without unwind information): it fails the
  // guest call by returning leaf_failed() from a catch block.
  using HostLeafI32 = qb::wasm::HostLeafI32;
  Status define_leaf_i32(const std::string& module, const std::string& name, HostLeafI32 fn);
  // Typed form: f is callable as R(Caller&, A...) with R void or one value type.
  template <class F> Status func_wrap(const std::string& module, const std::string& name, F&& f) {
    using Sig = decltype(std::function(f));
    return wrap(module, name, std::forward<F>(f), (Sig*)nullptr);
  }
  // Resolves every import of the module against this linker once. Fails on an undefined
  // import, a function of another type, or any memory, table or global import.
  Result<PreModule> prelink(const Module& m) const;

 private:
  template <class F, class R, class... A>
  Status wrap(const std::string& module, const std::string& name, F&& fn, std::function<R(Caller&, A...)>*) {
    FuncType t = SigOf<R(A...)>::type();
    return define(module, name, std::move(t), [f = std::decay_t<F>(std::forward<F>(fn))](Caller& c, const uint64_t* args, uint64_t* res) {
      call_unpacked<R, A...>(f, c, args, res, std::index_sequence_for<A...>{});
    });
  }
  template <class R, class... A, class F, size_t... I>
  static void call_unpacked(const F& f, Caller& c, const uint64_t* args, uint64_t* res, std::index_sequence<I...>) {
    if constexpr (std::is_void_v<R>) f(c, WasmType<A>::from(args[I])...);
    else res[0] = WasmType<R>::to(f(c, WasmType<A>::from(args[I])...));
  }
  struct Def;
  EnginePtr engine_;
  std::vector<std::shared_ptr<Def>> defs_;
  friend class PreModule;
};

// A module whose imports are resolved; can be instantiated many times in different stores.
class PreModule {
 public:
  const Module& module() const { return module_; }

 private:
  friend class Linker;
  friend class Store;
  Module module_;
  std::vector<std::shared_ptr<const HostFunc>> funcs_;  // one per function import
};

// ---- stores, instances and calls ------------------------------------------------------------------
struct CallError {
  TrapCode trap = TrapCode::None;  // None: not a trap (internal failure, bad arguments, limits)
  std::string message;             // trap_text(trap) for traps
  bool is_trap() const { return trap != TrapCode::None; }
  bool out_of_fuel() const { return trap == TrapCode::OutOfFuel; }
};

template <class T> class [[nodiscard]] CallResult {
 public:
  CallResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  CallResult(CallError e) : v_(std::in_place_index<1>, std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const CallError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, CallError> v_;
};

// Asked before every growth of a memory or table (also for the initial size at instantiation).
// Returning false makes the growth fail (memory.grow / table.grow give -1).
class ResourceLimiter {
 public:
  virtual ~ResourceLimiter() = default;
  virtual bool memory_growing(uint64_t current, uint64_t desired, std::optional<uint64_t> maximum) = 0;
  virtual bool table_growing(uint64_t current, uint64_t desired, std::optional<uint64_t> maximum) = 0;
};

class Store;

class Memory {
 public:
  Memory() = default;
  uint8_t* base() const;  // never changes while the instance lives
  uint64_t size() const;  // current size in bytes
  bool valid() const { return mem_ != nullptr; }

 private:
  friend struct ApiAccess;
  explicit Memory(MemInst* m) : mem_(m) {}
  MemInst* mem_ = nullptr;
};

class Func {
 public:
  Func() = default;
  const FuncType& type() const;
  CallResult<std::vector<Value>> call(std::span<const Value> args) const;
  // Raw call: args in the first words of `io` (at least max(params, results) words long).
  CallResult<Unit> call_raw(uint64_t* io) const;
  bool valid() const { return f_ != nullptr; }

 private:
  friend struct ApiAccess;
  Func(StoreImpl* s, FuncInst* f) : store_(s), f_(f) {}
  StoreImpl* store_ = nullptr;
  FuncInst* f_ = nullptr;
};

template <class Sig> class TypedFunc;
template <class R, class... A> class TypedFunc<R(A...)> {
 public:
  TypedFunc() = default;
  explicit TypedFunc(Func f) : f_(f) {}
  using Ret = std::conditional_t<std::is_void_v<R>, Unit, R>;
  CallResult<Ret> call(A... a) const {
    constexpr size_t n = sizeof...(A) > 1 ? sizeof...(A) : 1;
    uint64_t io[n] = {};
    size_t i = 0;
    ((io[i++] = WasmType<A>::to(a)), ...);
    (void)i;
    auto r = f_.call_raw(io);
    if (!r.ok()) return r.error();
    if constexpr (std::is_void_v<R>) return Unit{};
    else return WasmType<R>::from(io[0]);
  }
  const Func& func() const { return f_; }

 private:
  Func f_;
};

class InstanceRef {
 public:
  InstanceRef() = default;
  Result<Memory> memory(const std::string& name) const;  // export of kind memory
  Result<Func> func(const std::string& name) const;
  Result<Func> func(const std::string& name, const FuncType& type) const;  // checked
  template <class Sig> Result<TypedFunc<Sig>> typed_func(const std::string& name) const {
    auto f = func(name, SigOf<Sig>::type());
    if (!f.ok()) return std::move(f).take_error();
    return TypedFunc<Sig>(*f);
  }
  // Global export value (for tests and tools).
  Result<Value> global(const std::string& name) const;
  Instance* raw() const { return inst_; }

 private:
  friend struct ApiAccess;
  InstanceRef(StoreImpl* s, Instance* i) : store_(s), inst_(i) {}
  StoreImpl* store_ = nullptr;
  Instance* inst_ = nullptr;
};

class Store {
 public:
  explicit Store(const EnginePtr& engine, void* user_data = nullptr);
  ~Store();  // drops every instance and gives their pool slots back
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void* user_data() const;
  void set_user_data(void* d);
  void set_limiter(ResourceLimiter* l);  // not owned; must outlive the store's use
  void set_fuel(uint64_t f);             // exactly f units
  uint64_t fuel() const;

  // Instantiates: takes a pool slot, creates memories/tables/globals, applies element and data
  // segments and runs the start function under this store's fuel. On failure nothing of the
  // instance is kept and its slot is released.
  CallResult<InstanceRef> instantiate(const PreModule& pre);

  StoreImpl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<StoreImpl> impl_;
};

// ---- lower-level linking (tools, tests) -------------------------------------------------------------
// An extern value of a store, for instantiating with arbitrary imports (memories, tables,
// globals and functions of other instances), as the .wast runner needs.
struct Extern {
  ExternType kind = ExternType::Func;
  void* ptr = nullptr;  // FuncInst*, TableInst*, MemInst*, GlobalInst*
};
CallResult<InstanceRef> instantiate_with(Store& store, const Module& m, const std::vector<Extern>& imports);
Result<Extern> export_extern(const InstanceRef& inst, const std::string& name);
// Creates a host function / table / memory / global owned by the store.
Extern make_host_func(Store& store, FuncType type, HostFn fn);
Extern make_table(Store& store, ValType elem, uint32_t min, std::optional<uint32_t> max);
Extern make_memory(Store& store, uint32_t min_pages, std::optional<uint32_t> max_pages);
Extern make_global(Store& store, ValType type, bool mut, uint64_t bits);
Result<FuncType> extern_func_type(const Extern& e);
Result<Func> extern_as_func(Store& store, const Extern& e);

}  // namespace qb::wasm
