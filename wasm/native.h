// The native tier (x86-64): machine code made from the pre-decoded code of a function, run in
// the interpreter's own frames. It keeps the interpreter's frame layout, fuel points and trap
// points, so a compiled function and its interpreted form agree on results, fuel, traps and
// stack depth. Functions with instructions the compiler does not handle stay interpreted.
#pragma once
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "wasm/native_guard.h"

namespace qb::wasm {

struct ModuleInfo;
struct GlobalInst;
struct FuncInst;
struct Instance;
struct StoreImpl;
struct MemInst;
struct NativeHost;
class Caller;
struct LeafI32;

// What compiled code reads and writes besides its frame.
struct NativeState {
  int64_t fuel;
  uint8_t* mem_base;
  uint64_t mem_size;
  GlobalInst* const* globals;
  uint64_t* limit;  // the guest stack limit: each call frame takes 2 slots off it (kept up to
                    // date by compiled code only for calls into the run-time)
  Instance* inst;
  StoreImpl* store;
  void* exec_stack;     // the interpreter's, for host calls
  uint32_t exec_depth;  // its frame count when the native code was entered
  FuncInst* const* funcs;  // st->inst's functions
  uintptr_t stack_floor;  // a guest call with the native stack below this runs interpreted
  const NativeHost* hosts;  // st->inst's imported functions, by function index
  MemInst* mem0;            // st->inst's memory (its base never moves, only its size grows)
  intptr_t limit_base = 0;  // compiled code: `limit` minus its native stack pointer (set on entry)
  // limit_base again when the native stack cannot reach stack_floor before the guest stack limit
  // is reached (16 bytes of native stack per depth, at least as much of the guest's), else
  // INT64_MIN: a direct call then checks the two apart
  intptr_t call_base = 0;
  // the first globals' cells again, one load nearer for compiled code (a stack pointer global
  // is read and written by most functions)
  static constexpr uint32_t NEAR_GLOBALS = 4;
  GlobalInst* near_globals[NEAR_GLOBALS] = {};
};

// Returned when a host function threw: the interpreter throws the exception again.
constexpr uint32_t NATIVE_HOST_EXCEPTION = 0xff;

// A call of an imported function from compiled code. The result comes back in rax and rdx:
// 0, NATIVE_HOST_EXCEPTION or a guest import's TrapCode, and the fuel the caller goes on with.
// mem_size is brought up to date when the call changed it. `limit` is the guest stack limit at
// the call (a re-entry continues below it).
struct NativeHostResult {
  uint64_t status;
  int64_t fuel;
};
using NativeHostFn = NativeHostResult (*)(NativeState* st, uint64_t* nfp, int64_t fuel, uint64_t* limit,
                                          const NativeHost* h);
// One imported function of an instance as compiled code calls it: through `call`, with a
// () -> i32 host function's own pointer, context and the instance's Caller at hand, so that the
// call per bar needs no look-up. Made at instantiation (the module's code is compiled before its
// imports are known). A () -> i32 import whose entry has `leaf_i32` is called straight: the
// store's user data (read from its cell at each call: set_user_data may change it) and the fuel
// in rdi and rsi, the value and fuel back in rax and rdx; LEAF_FAILED takes the way out of an
// exception with the fuel of the call.
struct NativeHost {
  NativeHostFn call = nullptr;
  int32_t (*direct_i32)(Caller&, void*) = nullptr;
  void* ctx = nullptr;
  Caller* caller = nullptr;
  FuncInst* func = nullptr;
  // a leaf () -> i32 function (no re-entry, no memory growth) and the store's user data cell
  LeafI32 (*leaf_i32)(void* user_data, int64_t fuel) = nullptr;
  void* const* user_data = nullptr;
};
NativeHost native_host_entry(FuncInst* f, Caller* caller, void* const* user_data);
// The exception a failed leaf kept (leaf_failed), for the interpreter's way into it to throw on.
std::exception_ptr take_leaf_exception() noexcept;

// memory.grow of st->inst's memory as the interpreter does it; the result (old pages or -1)
// goes to *dst. 0 or NATIVE_HOST_EXCEPTION (a limiter threw).
uint32_t native_memory_grow(NativeState* st, uint32_t delta, uint64_t* dst);

// Calls function `f` (host, compiled or interpreted, of any instance) with its frame at nfp, with
// the interpreter's checks in its order; the TrapCode, 0 or NATIVE_HOST_EXCEPTION. Below the
// stack floor the callee runs interpreted.
uint32_t native_invoke(NativeState* st, FuncInst* f, uint64_t* nfp);
// call_indirect: the table's checks (bounds, null, signature), then native_invoke.
uint32_t native_call_indirect(NativeState* st, uint32_t type_id, uint32_t table, uint32_t index, uint64_t* nfp);
// A bulk memory or table instruction (its words at ip, frame fp) as the interpreter runs it.
uint32_t native_bulk_op(NativeState* st, uint32_t op, const uint32_t* ip, uint64_t* fp);
// Rare value operators as the interpreter computes them (bits in, bits out); null for others.
using NativePureFn = uint64_t (*)(uint64_t a, uint64_t b);
NativePureFn native_pure_fn(uint32_t op);

// Machine code of one function from one entry point, run by native_enter.
using NativeFn = const void*;

// Runs `body` with the frame at fp (locals set up); returns the TrapCode (0 when the function
// returned, its results in the first frame slots). One routine for every module: it loads the
// pinned registers from st and hands the fuel back.
uint32_t native_enter(uint64_t* fp, NativeState* st, NativeFn body);

struct NativeCode {
  // Per defined function: from the first instruction, and past the entry fuel check (which the
  // caller charged); null when the function runs interpreted.
  std::vector<NativeFn> entry, fast_entry;
  void* pages = nullptr;  // read+execute, never writable at the same time
  size_t bytes = 0;
  size_t compiled = 0;
  size_t chunks = 1;  // runs of functions compiled side by side
  // the guest memory accesses that fault past the memory's size (none when guard_slot < 0:
  // the code compares every address with the size)
  std::vector<uint32_t> guards;
  GuardTable guard_table;
  int guard_slot = -1;
  ~NativeCode();
};

// Compiles what it can of the module; null when the processor is not x86-64.
std::shared_ptr<NativeCode> native_compile(const ModuleInfo& m);

}  // namespace qb::wasm
