// Engine internals: the decoded module, the pre-decoded code and the run-time objects.
// Not part of the public API (see engine.h).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "wasm/native.h"
#include "wasm/types.h"

namespace qb::wasm {

class Engine;
struct StoreImpl;
struct Instance;

// ---- internal instruction set ---------------------------------------------------------------
// Every instruction is one 32-bit word naming its handler (offset from the interpreter's base
// label) followed by 32-bit operands. Operands name frame slots (8 bytes each) relative to the
// frame pointer, immediates, or branch offsets relative to the instruction's first word.
#define QB_WASM_OPS(X)                                                                         \
  X(halt) X(unreachable) X(fuel) X(br) X(br_if) X(br_unless) X(br_table) X(ret)                \
  X(call) X(call_host) X(call_indirect) X(copy) X(const32) X(const64) X(select)                \
  X(global_get) X(global_set)                                                                  \
  X(i32_load) X(i64_load) X(f32_load) X(f64_load) X(i32_load8_s) X(i32_load8_u)                \
  X(i32_load16_s) X(i32_load16_u) X(i64_load8_s) X(i64_load8_u) X(i64_load16_s)                \
  X(i64_load16_u) X(i64_load32_s) X(i64_load32_u)                                              \
  X(i32_store) X(i64_store) X(i32_store8) X(i32_store16) X(i64_store8) X(i64_store16)          \
  X(i64_store32)                                                                               \
  X(memory_size) X(memory_grow) X(memory_init) X(data_drop) X(memory_copy) X(memory_fill)      \
  X(table_get) X(table_set) X(table_size) X(table_grow) X(table_fill) X(table_copy)            \
  X(table_init) X(elem_drop) X(ref_null) X(ref_is_null) X(ref_func)                            \
  X(i32_eqz) X(i32_eq) X(i32_ne) X(i32_lt_s) X(i32_lt_u) X(i32_gt_s) X(i32_gt_u) X(i32_le_s)   \
  X(i32_le_u) X(i32_ge_s) X(i32_ge_u)                                                          \
  X(i64_eqz) X(i64_eq) X(i64_ne) X(i64_lt_s) X(i64_lt_u) X(i64_gt_s) X(i64_gt_u) X(i64_le_s)   \
  X(i64_le_u) X(i64_ge_s) X(i64_ge_u)                                                          \
  X(f32_eq) X(f32_ne) X(f32_lt) X(f32_gt) X(f32_le) X(f32_ge)                                  \
  X(f64_eq) X(f64_ne) X(f64_lt) X(f64_gt) X(f64_le) X(f64_ge)                                  \
  X(i32_clz) X(i32_ctz) X(i32_popcnt) X(i32_add) X(i32_sub) X(i32_mul) X(i32_div_s)            \
  X(i32_div_u) X(i32_rem_s) X(i32_rem_u) X(i32_and) X(i32_or) X(i32_xor) X(i32_shl)            \
  X(i32_shr_s) X(i32_shr_u) X(i32_rotl) X(i32_rotr)                                            \
  X(i64_clz) X(i64_ctz) X(i64_popcnt) X(i64_add) X(i64_sub) X(i64_mul) X(i64_div_s)            \
  X(i64_div_u) X(i64_rem_s) X(i64_rem_u) X(i64_and) X(i64_or) X(i64_xor) X(i64_shl)            \
  X(i64_shr_s) X(i64_shr_u) X(i64_rotl) X(i64_rotr)                                            \
  X(f32_abs) X(f32_neg) X(f32_ceil) X(f32_floor) X(f32_trunc) X(f32_nearest) X(f32_sqrt)       \
  X(f32_add) X(f32_sub) X(f32_mul) X(f32_div) X(f32_min) X(f32_max) X(f32_copysign)            \
  X(f64_abs) X(f64_neg) X(f64_ceil) X(f64_floor) X(f64_trunc) X(f64_nearest) X(f64_sqrt)       \
  X(f64_add) X(f64_sub) X(f64_mul) X(f64_div) X(f64_min) X(f64_max) X(f64_copysign)            \
  X(i32_wrap_i64) X(i32_trunc_f32_s) X(i32_trunc_f32_u) X(i32_trunc_f64_s) X(i32_trunc_f64_u)  \
  X(i64_extend_i32_s) X(i64_extend_i32_u) X(i64_trunc_f32_s) X(i64_trunc_f32_u)                \
  X(i64_trunc_f64_s) X(i64_trunc_f64_u) X(f32_convert_i32_s) X(f32_convert_i32_u)              \
  X(f32_convert_i64_s) X(f32_convert_i64_u) X(f32_demote_f64) X(f64_convert_i32_s)             \
  X(f64_convert_i32_u) X(f64_convert_i64_s) X(f64_convert_i64_u) X(f64_promote_f32)            \
  X(i32_extend8_s) X(i32_extend16_s) X(i64_extend8_s) X(i64_extend16_s) X(i64_extend32_s)      \
  X(i32_trunc_sat_f32_s) X(i32_trunc_sat_f32_u) X(i32_trunc_sat_f64_s) X(i32_trunc_sat_f64_u)  \
  X(i64_trunc_sat_f32_s) X(i64_trunc_sat_f32_u) X(i64_trunc_sat_f64_s) X(i64_trunc_sat_f64_u)  \
  X(i32_add_imm) X(i32_sub_imm) X(i32_and_imm) X(i32_shl_imm) X(i32_shr_u_imm)                 \
  X(i32_shr_s_imm) X(i64_add_imm)                                                              \
  X(br_if_i32_eqz) X(br_if_i32_eq) X(br_if_i32_ne) X(br_if_i32_lt_s) X(br_if_i32_lt_u)         \
  X(br_if_i32_gt_s) X(br_if_i32_gt_u) X(br_if_i32_le_s) X(br_if_i32_le_u) X(br_if_i32_ge_s)    \
  X(br_if_i32_ge_u) X(br_if_i32_nez)                                                           \
  X(br_if_f64_eq) X(br_if_f64_ne) X(br_if_f64_lt) X(br_if_f64_gt) X(br_if_f64_le) X(br_if_f64_ge) \
  X(br_unless_f64_eq) X(br_unless_f64_ne) X(br_unless_f64_lt) X(br_unless_f64_gt)               \
  X(br_unless_f64_le) X(br_unless_f64_ge)                                                      \
  X(i32_mul_imm) X(i32_or_imm) X(i32_xor_imm) X(i32_add_shl)                                   \
  X(load32_add) X(load64_add) X(load32_idx) X(load64_idx) X(load32_shl) X(load64_shl)          \
  X(store32_add) X(store64_add) X(store32_idx) X(store64_idx) X(store32_shl) X(store64_shl)    \
  X(call_args) X(call_host_args) X(i32_store_imm) X(i64_store_imm) X(i32_store8_imm)

enum Op : uint16_t {
#define QB_X(n) OP_##n,
  QB_WASM_OPS(QB_X)
#undef QB_X
      OP_COUNT
};

// Handler offsets of the interpreter's labels, indexed by Op (filled once on first use).
const int32_t* interp_handler_offsets();

// ---- decoded module ---------------------------------------------------------------------------
struct Limits {
  uint64_t min = 0;
  std::optional<uint64_t> max;
};

struct TableType {
  ValType elem = ValType::FuncRef;
  Limits limits;
};

struct GlobalType {
  ValType type = ValType::I32;
  bool mut = false;
};

enum class ExternKind : uint8_t { Func = 0, Table = 1, Memory = 2, Global = 3 };

struct Import {
  std::string module, name;
  ExternKind kind = ExternKind::Func;
  uint32_t type_index = 0;  // Func
  TableType table;
  Limits memory;
  GlobalType global;
};

struct Export {
  std::string name;
  ExternKind kind = ExternKind::Func;
  uint32_t index = 0;
};

// A constant expression, already checked: one value producer.
struct ConstExpr {
  enum Kind : uint8_t { Const, GlobalGet, RefNull, RefFunc } kind = Const;
  uint64_t bits = 0;    // Const
  uint32_t index = 0;   // GlobalGet / RefFunc
};

struct GlobalDef {
  GlobalType type;
  ConstExpr init;
};

struct ElemSeg {
  enum Mode : uint8_t { Active, Passive, Declarative } mode = Active;
  ValType type = ValType::FuncRef;
  uint32_t table = 0;
  ConstExpr offset;
  std::vector<ConstExpr> items;
};

struct DataSeg {
  bool active = true;
  uint32_t memory = 0;
  ConstExpr offset;
  uint32_t begin = 0, size = 0;  // byte range in ModuleInfo::data_bytes
};

struct CompiledFunc {
  uint32_t type_index = 0;
  uint32_t code_offset = 0;   // into ModuleInfo::code
  uint32_t nparams = 0, nresults = 0;
  uint32_t nlocals = 0;       // params included
  uint32_t frame_slots = 0;   // locals + deepest operand stack + constants
  uint32_t const_base = 0, nconsts = 0;  // loop constants, copied into the frame at entry
  uint32_t const_offset = 0;  // into ModuleInfo::const_pool
};

struct ModuleInfo {
  std::vector<FuncType> types;
  std::vector<uint32_t> type_ids;   // engine-wide id per type index (signature checks)
  std::vector<Import> imports;
  uint32_t n_func_imports = 0, n_table_imports = 0, n_mem_imports = 0, n_global_imports = 0;
  std::vector<uint32_t> func_types;  // type index per function (imports first)
  std::vector<TableType> tables;     // imports first
  std::vector<Limits> memories;      // imports first
  std::vector<GlobalType> global_types;  // imports first
  std::vector<GlobalDef> globals;    // defined ones only
  std::vector<Export> exports;
  std::optional<uint32_t> start;
  std::vector<ElemSeg> elems;
  std::vector<DataSeg> datas;
  std::vector<uint8_t> data_bytes;
  std::vector<CompiledFunc> funcs;   // defined functions only
  std::vector<uint32_t> code;        // pre-decoded code of all defined functions
  std::vector<uint64_t> const_pool;  // hoisted constants of all functions
  std::vector<uint8_t> original;     // the binary as given (serialisation)
  std::shared_ptr<NativeCode> native;  // machine code of the native tier (never serialised)

  const FuncType& func_type(uint32_t f) const { return types[func_types[f]]; }
  const Export* find_export(const std::string& name) const {
    for (auto& e : exports)
      if (e.name == name) return &e;
    return nullptr;
  }
};

struct CompileOptions {
  bool fuel = true;
};

// Decodes, validates and translates a binary module. `intern` maps a function type to its
// engine-wide id.
class TypeRegistry;
Result<std::shared_ptr<ModuleInfo>> compile_module(const uint8_t* bytes, size_t size,
                                               const CompileOptions& opt, TypeRegistry& reg);

class TypeRegistry {
 public:
  uint32_t intern(const FuncType& t);

 private:
  std::mutex mu_;
  std::vector<FuncType> types_;
};

// ---- run-time objects -------------------------------------------------------------------------
// A memory's reservation from its base: a 32-bit address plus a 32-bit static offset plus the
// widest access, rounded up. Only the memory's current size is accessible, the rest faults
// (compiled code relies on it instead of comparing addresses with the size).
constexpr uint64_t MEMORY_REACH = (8ull << 30) + 65536;
struct Caller;
using RawHostFn = void (*)(void* ctx, Caller& caller, const uint64_t* args, uint64_t* results);

struct HostFunc {
  FuncType type;
  uint32_t type_id = 0;
  // The callable: a std::function stored in the linker, reached through ctx.
  void* ctx = nullptr;
  RawHostFn fn = nullptr;
  // A () -> i32 function called directly by compiled code (no argument marshalling).
  int32_t (*direct_i32)(Caller&, void*) = nullptr;
  void* direct_ctx = nullptr;
  // A () -> i32 function that cannot re-enter the guest (Linker::define_leaf_i32).
  LeafI32 (*leaf_i32)(void* user_data, int64_t fuel) = nullptr;
};

struct FuncInst {
  uint32_t type_id = 0;
  const FuncType* type = nullptr;
  Instance* inst = nullptr;           // owning instance (wasm functions)
  const CompiledFunc* code = nullptr; // null for host functions
  const uint32_t* entry = nullptr;    // first instruction
  const uint64_t* consts = nullptr;   // hoisted constants
  const uint32_t* fast_entry = nullptr;  // past the entry run's fuel check (charged by the call)
  uint32_t entry_cost = 0;
  const HostFunc* host = nullptr;
  NativeFn native_entry = nullptr;  // native tier: from entry / from fast_entry
  NativeFn native_fast = nullptr;
};

struct TableInst {
  TableType type;
  std::vector<uint64_t> elems;
  uint64_t max_allowed = 0;  // min(declared max, engine cap)
};

struct MemInst {
  uint8_t* base = nullptr;
  uint64_t size = 0;        // bytes
  uint64_t max_bytes = 0;   // min(declared max, reservation)
  bool has_max = false;
  uint64_t declared_max_pages = 0;
  // Ownership: either a pool slot (released by the store) or an own mapping.
  size_t mapping_bytes = 0;
  bool own_mapping = false;
  ~MemInst();
};

struct GlobalInst {
  uint64_t value = 0;
  GlobalType type;
};

struct Instance {
  std::shared_ptr<const ModuleInfo> module;
  StoreImpl* store = nullptr;
  std::vector<FuncInst*> funcs;
  std::vector<TableInst*> tables;
  std::vector<MemInst*> mems;
  std::vector<GlobalInst*> globals;
  std::vector<std::vector<uint64_t>> elems;  // evaluated element segments (empty when dropped)
  std::vector<uint8_t> data_dropped;
  MemInst* mem0 = nullptr;
  std::vector<NativeHost> native_hosts;  // the imported functions as compiled code calls them
  std::unique_ptr<Caller> native_caller;  // what they are handed (the same for every call)
  // Owned objects (defined by this instance).
  std::vector<FuncInst> func_store;  // imports' host functions and own functions, never resized
  std::vector<std::unique_ptr<FuncInst>> own_funcs;
  std::vector<std::unique_ptr<TableInst>> own_tables;
  std::vector<std::unique_ptr<MemInst>> own_mems;
  std::vector<std::unique_ptr<GlobalInst>> own_globals;
  int pool_slot = -1;
  class InstancePool* pool = nullptr;
  ~Instance();
};

class ResourceLimiter;

struct StoreImpl {
  std::shared_ptr<Engine> engine;
  void* user_data = nullptr;
  ResourceLimiter* limiter = nullptr;
  int64_t fuel = 0;
  std::vector<std::unique_ptr<Instance>> instances;
  std::vector<std::shared_ptr<void>> keep;  // host functions made for this store
  ~StoreImpl();
};

// Result of running guest code.
struct ExecOutcome {
  TrapCode trap = TrapCode::None;
};

// Runs `f` with its arguments in `args` (one word per value); the results overwrite `args`
// (which must hold max(params, results) words). Host exceptions propagate.
ExecOutcome execute(StoreImpl& store, FuncInst* f, uint64_t* args);

uint32_t engine_stack_bytes(const StoreImpl& store);

// Growth helpers used by the interpreter and the API (the limiter is asked first).
int64_t memory_grow(StoreImpl& store, MemInst* m, uint32_t delta_pages);  // old pages or -1
int64_t table_grow(StoreImpl& store, TableInst* t, uint32_t delta, uint64_t init);  // old size or -1

}  // namespace qb::wasm
