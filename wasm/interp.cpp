// The interpreter: one non-recursive loop over the pre-decoded code, threaded dispatch through
// computed goto. Guest calls push a small frame record; no native recursion per guest call.
#include <pthread.h>

#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>

#include "wasm/engine.h"
#include "wasm/internal.h"

namespace qb::wasm {

namespace {

// A caller's state saved across a guest call: where to resume, its slot base and its instance.
// `L_ret` pops one and reloads the memory registers if the instance differs.
struct Frame {
  const uint32_t* ip;
  uint64_t* fp;
  Instance* inst;
};

// One value stack per thread; nested (re-entrant) calls continue above the current top.
struct ExecStack {
  // Value slots for this thread's guest frames, 8 bytes each. A callee's frame starts inside its
  // caller's, at the slots holding the arguments, so parameters need no copy on a plain call.
  std::unique_ptr<uint64_t[]> slots;
  // Kept apart from the value slots. A frame pushed here also takes 2 slots off `limit`, so the
  // depth cannot pass half the slot capacity and this array needs no bounds check of its own.
  std::unique_ptr<Frame[]> frames;
  uint32_t cap = 0;      // slots
  // Where a nested `execute` places its first frame. Host calls move it past the slots that hold
  // their arguments and results, so a re-entered guest cannot overwrite them.
  uint64_t* top = nullptr;
  // Index of the next free entry in `frames`. While `run` is active its own local copy is the
  // current one; this field is refreshed before host calls and on a normal finish.
  uint32_t depth = 0;
  uint64_t* limit = nullptr;  // first slot a frame may not reach
  // Set while an `execute` is running on this thread. An inactive stack may be resized and rewound
  // to its base; an active one may not, since outer frames hold pointers into the arrays.
  bool active = false;
  uint32_t nesting = 0;  // guest activations on this thread (host functions may re-enter)
  // Compiled code nests on the native stack: below this address a call runs interpreted (and
  // everything it calls), which needs no native stack per guest call.
  uintptr_t stack_floor = 0;
  // While set, `run` and `native_invoke` keep guest functions in the interpreter even if compiled
  // code exists. `native_invoke` sets it when the native stack runs low and puts the old value
  // back afterwards.
  bool interp_only = false;
};
// Each re-entry through a host function also uses the native stack: bound it well below the
// thread's own stack size.
constexpr uint32_t MAX_NESTING = 100;
// Native stack kept free below compiled guest calls (at most half of a small stack), and the
// smallest stack on which they run at all.
constexpr size_t NATIVE_STACK_RESERVE = 1u << 20;
constexpr size_t NATIVE_STACK_MIN = 128u << 10;
// One per thread, so activations on different threads share no slots or frames and need no locking
// here.
thread_local ExecStack t_stack;
// A host function's exception on its way through native code.
thread_local std::exception_ptr t_native_exception;

// Reads the low 32 bits of a slot as a float. `memcpy` moves the bits without breaking C++
// aliasing rules.
inline float f32_of(uint64_t b) {
  uint32_t x = (uint32_t)b;
  float f;
  std::memcpy(&f, &x, 4);
  return f;
}
inline double f64_of(uint64_t b) {
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}
// The float lands in the low half of the slot and the upper half is zero, the same form that
// `SET32` gives to i32 values.
inline uint64_t bits_f32(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  return x;
}
inline uint64_t bits_f64(double d) {
  uint64_t x;
  std::memcpy(&x, &d, 8);
  return x;
}
// Collapses NaNs to one bit pattern, so results do not depend on which payload the hardware
// produced: 0x7fc00001 becomes 0x7fc00000. A NaN is the value for which `f != f` holds.
inline uint64_t canon32(float f) { return f != f ? 0x7fc00000u : bits_f32(f); }
inline uint64_t canon64(double d) { return d != d ? 0x7ff8000000000000ull : bits_f64(d); }

// Wasm minimum, which differs from `std::fmin`: a NaN on either side gives NaN. Equal operands
// need the sign test because -0.0 == 0.0, and the minimum of the two must be -0.0.
template <class T> inline T fmin_w(T a, T b) {
  if (a != a || b != b) return std::numeric_limits<T>::quiet_NaN();
  if (a == b) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}
template <class T> inline T fmax_w(T a, T b) {
  if (a != a || b != b) return std::numeric_limits<T>::quiet_NaN();
  if (a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}
// Masking the count, and the complementary count again, avoids a shift by the full width, which
// C++ leaves undefined. With k = 0 both shifts are 0 and the result is a | a = a; rotating
// 0x80000001 left by 1 gives 3.
inline uint32_t rotl32(uint32_t a, uint32_t k) { k &= 31; return (a << k) | (a >> ((32 - k) & 31)); }
inline uint32_t rotr32(uint32_t a, uint32_t k) { k &= 31; return (a >> k) | (a << ((32 - k) & 31)); }
inline uint64_t rotl64(uint64_t a, uint64_t k) { k &= 63; return (a << k) | (a >> ((64 - k) & 63)); }
inline uint64_t rotr64(uint64_t a, uint64_t k) { k &= 63; return (a >> k) | (a << ((64 - k) & 63)); }

// Saturating conversion: NaN gives 0 and out-of-range values give the nearest limit, so the final
// cast is defined. The tests include equality because a limit may round up in F: (float)INT32_MAX
// is 2147483648.0f, which must not reach the cast. For uint32_t, -5.0 gives 0; for int32_t, 3e9
// gives 2147483647.
template <class I, class F> inline I sat(F x) {
  if (x != x) return 0;
  if (x <= (F)std::numeric_limits<I>::min()) return std::numeric_limits<I>::min();
  if (x >= (F)std::numeric_limits<I>::max()) return std::numeric_limits<I>::max();
  return (I)x;
}

// Distance of each handler's label from the first label, indexed by opcode. Pre-decoded code
// stores these 32-bit distances in place of opcodes. Filled once, by the null-store call of `run`.
int32_t g_offsets[OP_COUNT];

// A host function called by guest code (interpreted or compiled), its arguments at nfp, its
// results written there: the store's fuel is handed over (the caller reads it back), and a
// guest re-entered from the host continues above the caller's frame. Host exceptions propagate.
void call_host_fn(StoreImpl* store, ExecStack* es, Instance* inst, const HostFunc* h, uint64_t* nfp, int64_t fuel,
                  uint32_t depth, uint64_t* limit) {
  size_t np = h->type.params.size(), nr = h->type.results.size();
  // Up to 16 parameters are held on the native stack; longer lists use the heap, and `big` frees
  // that buffer even when the host function throws.
  uint64_t argbuf[16];
  std::unique_ptr<uint64_t[]> big;
  uint64_t* args = argbuf;
  if (np > 16) {
    big.reset(new uint64_t[np]);
    args = big.get();
  }
  // Arguments are copied out first because the results go to the same slots. Without the copy, a
  // host function that writes its first result would overwrite an argument it has yet to read.
  for (size_t k = 0; k < np; ++k) args[k] = nfp[k];
  // State a nested `execute` or the host function itself may look at is published before the call;
  // the caller's local copies are not visible to them.
  store->fuel = fuel;
  es->depth = depth;
  es->limit = limit;
  // Leaves room for whichever is longer. With 1 parameter and 3 results the top is nfp + 3, so a
  // guest re-entered before the results are written cannot later have its frame mixed with them.
  es->top = nfp + (np > nr ? np : nr);
  Caller caller(inst, &store->user_data, &store->fuel);
  h->fn(h->ctx, caller, args, nfp);
}

ExecOutcome run(StoreImpl* store, ExecStack* es, FuncInst* entry, uint64_t* fp0);

}  // namespace

// Gives the handler table, filling it on first use. Label addresses can be taken only inside
// `run`, so the table is made by calling it with a null store; the static initialiser makes this
// happen once even with several threads.
const int32_t* interp_handler_offsets() {
  static const bool init = [] {
    run(nullptr, nullptr, nullptr, nullptr);
    return true;
  }();
  (void)init;
  return g_offsets;
}

namespace {

// A one-word program holding just the halt handler. It serves as the return address of the
// outermost frame, so `L_ret` needs no test for having returned from the last guest function.
const uint32_t* halt_code() {
  static uint32_t code[1];
  static bool init = [] {
    code[0] = (uint32_t)interp_handler_offsets()[OP_halt];
    return true;
  }();
  (void)init;
  return code;
}

// Operand word k of the current instruction is a slot index relative to fp. These macros are
// defined for `bulk_op` and dropped after it; `run` defines its own set.
#define R(k) fp[ip[k]]
#define U32(k) ((uint32_t)fp[ip[k]])
#define SET32(k, v) fp[ip[k]] = (uint64_t)(uint32_t)(v)
// One bulk memory or table instruction at ip with frame fp (table.grow asks the limiter, which
// may throw). The store's fuel is current on entry and read back after.
inline TrapCode bulk_op(Op o, StoreImpl* store, Instance* inst, uint8_t* mb, uint64_t ms, const uint32_t* ip,
                        uint64_t* fp) {
  switch (o) {
    // Offsets and lengths are 32-bit values widened to 64 bits, so sums such as s + n cannot wrap
    // past the bounds test. Both ranges are checked before a byte is written, so a trap leaves
    // memory as it was.
    case OP_memory_init: {
      uint32_t seg = ip[1];
      uint64_t d = U32(2), s = U32(3), n = U32(4);
      const DataSeg& ds = inst->module->datas[seg];
      // A dropped segment counts as empty: a copy of 0 bytes from offset 0 still succeeds, while
      // any non-zero length traps.
      uint64_t len = inst->data_dropped[seg] ? 0 : ds.size;
      if (s + n > len || d + n > ms) return TrapCode::MemoryOutOfBounds;
      // Skipped for n = 0, since the memory base may be null and `memcpy` does not accept null
      // pointers even for a zero length.
      if (n) std::memcpy(mb + d, inst->module->data_bytes.data() + ds.begin + s, n);
      return TrapCode::None;
    }
    case OP_data_drop:
      // Sets a flag on this instance alone; the bytes belong to the module and stay in place.
      inst->data_dropped[ip[1]] = 1;
      return TrapCode::None;
    case OP_memory_copy: {
      uint64_t d = U32(1), s = U32(2), n = U32(3);
      if (s + n > ms || d + n > ms) return TrapCode::MemoryOutOfBounds;
      // Source and destination may overlap within one memory, which `memmove` handles and `memcpy`
      // does not.
      if (n) std::memmove(mb + d, mb + s, n);
      return TrapCode::None;
    }
    case OP_memory_fill: {
      uint64_t d = U32(1), n = U32(3);
      if (d + n > ms) return TrapCode::MemoryOutOfBounds;
      // The fill value is cut to its low byte: 0x1ff fills with 0xff.
      if (n) std::memset(mb + d, (int)(uint8_t)U32(2), n);
      return TrapCode::None;
    }
    case OP_table_get: {
      TableInst* t = inst->tables[ip[2]];
      uint32_t i = U32(3);
      if (i >= t->elems.size()) return TrapCode::TableOutOfBounds;
      // A table element is a raw 64-bit slot value. Function references are `FuncInst` pointers
      // and null is 0, so gets and sets move the bits unchanged.
      R(1) = t->elems[i];
      return TrapCode::None;
    }
    case OP_table_set: {
      TableInst* t = inst->tables[ip[1]];
      uint32_t i = U32(2);
      if (i >= t->elems.size()) return TrapCode::TableOutOfBounds;
      t->elems[i] = R(3);
      return TrapCode::None;
    }
    case OP_table_size:
      SET32(1, inst->tables[ip[2]]->elems.size());
      return TrapCode::None;
    case OP_table_grow: {
      int64_t r = table_grow(*store, inst->tables[ip[2]], U32(4), R(3));
      // The narrowing casts turn a result of -1 into 0xffffffff with a zero upper half, the form
      // i32 slots have.
      SET32(1, (uint32_t)(int32_t)r);
      return TrapCode::None;
    }
    case OP_table_fill: {
      TableInst* t = inst->tables[ip[1]];
      uint64_t i = U32(2), n = U32(4);
      uint64_t v = R(3);
      // The whole range is tested first, so a fill that would run past the end traps without
      // changing an element.
      if (i + n > t->elems.size()) return TrapCode::TableOutOfBounds;
      for (uint64_t k = 0; k < n; ++k) t->elems[i + k] = v;
      return TrapCode::None;
    }
    case OP_table_copy: {
      TableInst* td = inst->tables[ip[1]];
      TableInst* ts = inst->tables[ip[2]];
      uint64_t d = U32(3), s = U32(4), n = U32(5);
      if (s + n > ts->elems.size() || d + n > td->elems.size()) return TrapCode::TableOutOfBounds;
      // The two tables may be the same one with overlapping ranges, hence `memmove`. Elements are
      // 8 bytes, so the length is scaled by 8.
      if (n) std::memmove(td->elems.data() + d, ts->elems.data() + s, n * 8);
      return TrapCode::None;
    }
    case OP_table_init: {
      // Segments live in the instance, already in slot form, so initialising a table is a plain
      // copy. A dropped segment has size 0 and fails the test for any non-zero length.
      const std::vector<uint64_t>& seg = inst->elems[ip[1]];
      TableInst* t = inst->tables[ip[2]];
      uint64_t d = U32(3), s = U32(4), n = U32(5);
      if (s + n > seg.size() || d + n > t->elems.size()) return TrapCode::TableOutOfBounds;
      if (n) std::memcpy(t->elems.data() + d, seg.data() + s, n * 8);
      return TrapCode::None;
    }
    case OP_elem_drop:
      // Clearing makes later `table.init` calls see an empty segment; `shrink_to_fit` asks for its
      // storage back as well.
      inst->elems[ip[1]].clear();
      inst->elems[ip[1]].shrink_to_fit();
      return TrapCode::None;
    case OP_ref_func:
      // The reference is the address of the `FuncInst`, the same form `call_indirect` casts back
      // from a table element.
      R(1) = (uint64_t)(uintptr_t)inst->funcs[ip[2]];
      return TrapCode::None;
    default:
      return TrapCode::Unreachable;
  }
}

#undef R
#undef U32
#undef SET32

// Runs one guest function to its end or to a trap. The caller has placed the arguments at fp0, and
// the results are found there afterwards. Depth, limit and fuel are taken from `es` and `store`
// and kept in locals. Guest calls loop inside this function; host exceptions pass through it to
// the caller. A null store makes it fill `g_offsets` and nothing else.
ExecOutcome run(StoreImpl* store, ExecStack* es, FuncInst* entry, uint64_t* fp0) {
  // Built from the same opcode list as the handlers, and its positions are used as `Op` values, so
  // the order of the list and of the enum must agree.
  static const void* const labels[] = {
#define QB_X(n) &&L_##n,
      QB_WASM_OPS(QB_X)
#undef QB_X
  };
  // Set-up call from `interp_handler_offsets`. It must return before the code below, which
  // dereferences the store and entry and calls `halt_code`, whose own initialiser waits on this
  // table.
  if (!store) {
    for (int i = 0; i < OP_COUNT; ++i) g_offsets[i] = (int32_t)((const char*)labels[i] - (const char*)labels[0]);
    return {};
  }
  const char* const B = (const char*)labels[0];
  const uint32_t fuel_op = (uint32_t)g_offsets[OP_fuel];

  TrapCode trap = TrapCode::None;
  // A local copy for speed. It has to be written to the store before anything that may read or
  // charge fuel elsewhere, and read back after, or charges are lost.
  int64_t fuel = store->fuel;
  uint64_t* fp = fp0;
  Instance* inst = entry->inst;
  // Can be held for the whole run: the array is replaced only by an `execute` that finds the stack
  // inactive, and nested calls find it active.
  Frame* frames = es->frames.get();
  uint32_t depth = es->depth;
  uint64_t* limit = es->limit;
  // Base and size of the current instance's memory 0, cached for loads and stores. With no memory
  // the size is 0, so an access fails its bounds test before the null base is used.
  uint8_t* mb = nullptr;
  uint64_t ms = 0;
  const uint32_t* ip;

  // for the shared call path
  FuncInst* cf;
  uint64_t* nfp;
  const uint32_t* rip;

// Jumps straight to the next handler: *ip is a signed distance from the first label. A handler
// must therefore leave ip on an instruction's first word, which is why each advances ip by its own
// length first.
#define NEXT() goto*(const void*)(B + (int32_t)*ip)
#define RELOAD_MEM()              \
  do {                            \
    MemInst* m0_ = inst->mem0;    \
    if (m0_) {                    \
      mb = m0_->base;             \
      ms = m0_->size;             \
    } else {                      \
      mb = nullptr;               \
      ms = 0;                     \
    }                             \
  } while (0)
#define TRAP(c)             \
  do {                      \
    trap = TrapCode::c;     \
    goto do_trap;           \
  } while (0)
#define R(k) fp[ip[k]]
#define U32(k) ((uint32_t)fp[ip[k]])
#define S32(k) ((int32_t)(uint32_t)fp[ip[k]])
#define U64(k) (fp[ip[k]])
#define S64(k) ((int64_t)fp[ip[k]])
#define F32(k) f32_of(fp[ip[k]])
#define F64(k) f64_of(fp[ip[k]])
// Clears the upper half of the slot, so an i32 can be used as an unsigned 64-bit value without
// further masking.
#define SET32(k, v) fp[ip[k]] = (uint64_t)(uint32_t)(v)
#define SET64(k, v) fp[ip[k]] = (uint64_t)(v)

  // enter the first function: the caller placed its arguments at fp0
  frames[depth++] = Frame{halt_code(), nullptr, inst};
  // Pays for the frame record pushed above; `L_ret` gives the 2 slots back.
  limit -= 2;
  {
    const CompiledFunc* c = entry->code;
    // The frame was already pushed and paid for, so both steps are undone before leaving.
    if (fp + c->frame_slots > limit) {
      trap = TrapCode::StackOverflow;
      depth--;
      limit += 2;
      goto do_trap_noframe;
    }
    // Wasm locals start at zero, but the slots hold whatever earlier calls left there. Parameters
    // occupy the first nparams slots and are skipped.
    for (uint32_t k = c->nparams; k < c->nlocals; ++k) fp[k] = 0;
    // Constants are copied into slots of the frame, so instructions can name them by slot index
    // exactly as they name locals.
    if (c->nconsts) std::memcpy(fp + c->const_base, entry->consts, c->nconsts * 8);
    ip = entry->entry;
  }
  RELOAD_MEM();
  // The outermost function may have compiled code too. Its frame is complete by now, and
  // `run_native` leaves through `L_ret`, which then reaches the halt word.
  if (entry->native_entry && !es->interp_only) {
    cf = entry;
    goto run_native_entry;
  }
  NEXT();

L_halt:
  // Normal finish, reached through the outermost frame's return address. `L_ret` has already
  // popped that frame, so depth and limit are back at their entry values.
  store->fuel = fuel;
  es->depth = depth;
  es->limit = limit;
  return {};

L_unreachable:
  TRAP(Unreachable);

L_fuel : {
  // Charges a run of instructions in one step. The test comes before the subtraction, so fuel does
  // not go below zero; with 5 left and a cost of 7 it traps and 5 remain.
  int64_t c = ip[1];
  if (fuel < c) TRAP(OutOfFuel);
  fuel -= c;
  ip += 2;
  NEXT();
}
// Branches charge the run they lead to when the translator merged its fuel check into them:
// [off][taken cost] for br, [.. off][taken cost][fall-through cost] for conditional ones.
#define BR2(cond, len, k)                 \
  if (cond) {                             \
    int64_t t_ = ip[k + 1];               \
    if (fuel < t_) TRAP(OutOfFuel);       \
    fuel -= t_;                           \
    ip += (int32_t)ip[k];                 \
  } else {                                \
    int64_t f_ = ip[k + 2];               \
    if (fuel < f_) TRAP(OutOfFuel);       \
    fuel -= f_;                           \
    ip += len;                            \
  }                                       \
  NEXT();
L_br : {
  // The cost is read before ip moves, since it sits beside the branch. Offsets are signed words
  // counted from the branch's own first word, so a loop's back edge is negative.
  int64_t t = ip[2];
  if (fuel < t) TRAP(OutOfFuel);
  fuel -= t;
  ip += (int32_t)ip[1];
  NEXT();
}
L_br_if:
  // Layout is [op][condition][offset][taken cost][fall-through cost], hence length 5 with the
  // offset at word 2. The compare-and-branch forms have a second operand word, which makes them 6
  // and 3.
  BR2(U32(1), 5, 2)
L_br_unless:
  BR2(!U32(1), 5, 2)
L_br_table : {
  // The index is unsigned, and one past the table picks the last entry, the default. With n = 3
  // there are 4 offsets: indices 0 to 2 use their own and 3 or 4000000000 use entry 3.
  uint32_t i = U32(1);
  uint32_t n = ip[2];
  if (i > n) i = n;
  ip += (int32_t)ip[3 + i];
  NEXT();
}
#define BRC(name, cond) \
  L_##name:             \
  BR2(cond, 6, 3)
  // Compare and branch fused into one dispatch. The f64 `unless` forms are separate because a
  // negated comparison is not the opposite comparison once NaN is involved: for NaN and 1, !(a <
  // b) is true while a >= b is false. The `eqz` and `nez` forms keep the 6-word layout but read
  // one operand.
  BRC(br_if_i32_eq, U32(1) == U32(2))
  BRC(br_if_i32_ne, U32(1) != U32(2))
  BRC(br_if_i32_lt_s, S32(1) < S32(2))
  BRC(br_if_i32_lt_u, U32(1) < U32(2))
  BRC(br_if_i32_gt_s, S32(1) > S32(2))
  BRC(br_if_i32_gt_u, U32(1) > U32(2))
  BRC(br_if_i32_le_s, S32(1) <= S32(2))
  BRC(br_if_i32_le_u, U32(1) <= U32(2))
  BRC(br_if_i32_ge_s, S32(1) >= S32(2))
  BRC(br_if_i32_ge_u, U32(1) >= U32(2))
  BRC(br_if_i32_eqz, U32(1) == 0)
  BRC(br_if_i32_nez, U32(1) != 0)
  BRC(br_if_f64_eq, F64(1) == F64(2))
  BRC(br_if_f64_ne, F64(1) != F64(2))
  BRC(br_if_f64_lt, F64(1) < F64(2))
  BRC(br_if_f64_gt, F64(1) > F64(2))
  BRC(br_if_f64_le, F64(1) <= F64(2))
  BRC(br_if_f64_ge, F64(1) >= F64(2))
  BRC(br_unless_f64_eq, !(F64(1) == F64(2)))
  BRC(br_unless_f64_ne, !(F64(1) != F64(2)))
  BRC(br_unless_f64_lt, !(F64(1) < F64(2)))
  BRC(br_unless_f64_gt, !(F64(1) > F64(2)))
  BRC(br_unless_f64_le, !(F64(1) <= F64(2)))
  BRC(br_unless_f64_ge, !(F64(1) >= F64(2)))
#undef BRC

L_ret : {
  // Undoes what `invoke_wasm` did: pops the record, returns its 2 slots and restores the caller.
  // Results need no copy, as the callee's base lies within the caller's frame.
  Frame& f = frames[--depth];
  limit += 2;
  ip = f.ip;
  fp = f.fp;
  // mb/ms always describe the current instance's memory (growth and host calls reload them)
  if (f.inst != inst) {
    inst = f.inst;
    RELOAD_MEM();
  }
  // the caller's next run usually starts with its fuel check: do it here
  if (*ip == fuel_op) {
    int64_t c = ip[1];
    if (fuel < c) TRAP(OutOfFuel);
    fuel -= c;
    ip += 2;
  }
  NEXT();
}

L_call:
  // A direct call to a guest function: no host test is made, so this form must not be used for
  // host functions; `L_call_host` goes through `invoke` for that. The arguments already sit at the
  // callee's base.
  cf = inst->funcs[ip[1]];
  nfp = fp + ip[2];
  rip = ip + 3;
  goto invoke_wasm;

L_call_host:
  cf = inst->funcs[ip[1]];
  nfp = fp + ip[2];
  rip = ip + 3;
  goto invoke;

// [func][frame][n] then n pairs [callee slot][caller slot]: the argument moves
#define CALL_ARGS()                                    \
  do {                                                 \
    cf = inst->funcs[ip[1]];                           \
    nfp = fp + ip[2];                                  \
    uint32_t n_ = ip[3];                               \
    const uint32_t* mv_ = ip + 4;                      \
    for (uint32_t k_ = 0; k_ < n_; ++k_, mv_ += 2) fp[mv_[0]] = fp[mv_[1]]; \
    rip = mv_;                                         \
  } while (0)
L_call_args:
  // The moves run in listed order and read the caller's slots as they go, so the order of the
  // pairs matters if one move writes a slot another reads. Afterwards rip points just past the
  // last pair.
  CALL_ARGS();
  goto invoke_wasm;
L_call_host_args:
  CALL_ARGS();
  goto invoke;
#undef CALL_ARGS

L_call_indirect : {
  // Layout is [op][type][table][index slot][frame]. The checks go from bounds to null to
  // signature; the null test must precede the read of `type_id`. A table may hold host functions
  // or functions of other instances, hence the jump to `invoke`.
  TableInst* t = inst->tables[ip[2]];
  uint32_t i = U32(3);
  if (i >= t->elems.size()) TRAP(TableOutOfBounds);
  cf = (FuncInst*)t->elems[i];
  if (!cf) TRAP(IndirectCallToNull);
  if (cf->type_id != ip[1]) TRAP(BadSignature);
  nfp = fp + ip[4];
  rip = ip + 5;
  goto invoke;
}

invoke:
  // A host function gets no frame record and runs to its end right here. It may have used fuel or
  // re-entered the guest and grown the memory, so both cached states are refreshed before going
  // on.
  if (cf->host) {
    call_host_fn(store, es, inst, cf->host, nfp, fuel, depth, limit);
    fuel = store->fuel;
    RELOAD_MEM();
    ip = rip;
    NEXT();
  }
invoke_wasm : {
  const CompiledFunc* c = cf->code;
  // The extra 2 slots stand for the frame record pushed below. Example: with limit 100 and nfp at
  // 60, a callee of 38 slots fits exactly (60 + 38 + 2 = 100) and one of 39 traps.
  if (nfp + c->frame_slots + 2 > limit) TRAP(StackOverflow);
  // the callee's first run is charged here, saving its own check
  if (fuel < (int64_t)cf->entry_cost) TRAP(OutOfFuel);
  fuel -= cf->entry_cost;
  // Comes after both checks, so a trap for stack or fuel leaves no half-made frame. It must
  // precede the changes to fp and inst, because it saves the caller's values.
  frames[depth++] = Frame{rip, fp, inst};
  limit -= 2;
  uint32_t k = c->nparams, e = c->nlocals;
  for (; k < e; ++k) nfp[k] = 0;
  if (c->nconsts) std::memcpy(nfp + c->const_base, cf->consts, c->nconsts * 8);
  fp = nfp;
  // This entry goes with the charge made above. Starting at `entry` instead, as `run` does for its
  // first function, would leave the charging to the callee's own code.
  ip = cf->fast_entry;
  if (cf->inst != inst) {
    inst = cf->inst;
    RELOAD_MEM();
  }
  if (cf->native_fast && !es->interp_only) goto run_native;
  NEXT();
}

// A compiled function runs in the frame just set up and returns like `ret`.
run_native_entry:
run_native : {
  // Compiled code works on this snapshot of the interpreter's state, with fuel, limit and memory
  // as seen by the new frame. The fuel must be taken back afterwards.
  NativeState ns{fuel, mb, ms, inst->globals.data(), limit, inst, store, es, depth, inst->funcs.data(), es->stack_floor,
                 inst->native_hosts.data(), inst->mem0};
  // Copies the first few global pointers into the state itself, stopping at whichever is smaller:
  // the room there or the number of globals. They are pointers, so writes reach the same globals.
  for (size_t g = 0; g < NativeState::NEAR_GLOBALS && g < inst->globals.size(); ++g) ns.near_globals[g] = inst->globals[g];
  // `run_native_entry` arrives with ip still at the function's entry and uncharged, so it needs
  // the matching native entry; calls from `invoke_wasm` are already charged and take the fast one.
  uint32_t t = native_enter(fp, &ns, ip == cf->entry ? cf->native_entry : cf->native_fast);
  fuel = ns.fuel;
  RELOAD_MEM();  // the compiled code may have grown the memory
  // The exception was parked in a thread-local while compiled code returned. It continues from
  // here as an ordinary C++ exception, with the fuel saved first.
  if (t == NATIVE_HOST_EXCEPTION) {
    store->fuel = fuel;
    std::rethrow_exception(take_leaf_exception());
  }
  if (t) {
    // Other non-zero results are `TrapCode` values, passed through an integer.
    trap = (TrapCode)t;
    goto do_trap;
  }
  goto L_ret;
}

L_copy:
  R(1) = R(2);
  ip += 3;
  NEXT();
L_const32:
  // Constants lie in the code stream itself; the 32-bit word is zero-extended into the slot.
  R(1) = ip[2];
  ip += 3;
  NEXT();
L_const64:
  // Code words are 32 bits wide, so a 64-bit constant takes two, low word first: 1 then 2 gives
  // 0x0000000200000001.
  R(1) = (uint64_t)ip[2] | ((uint64_t)ip[3] << 32);
  ip += 4;
  NEXT();
L_select:
  // Only the low 32 bits of the condition count. The chosen slot is copied as raw bits, so one
  // handler serves every value type.
  R(1) = U32(2) ? R(3) : R(4);
  ip += 5;
  NEXT();
L_global_get:
  // Globals are reached through a pointer, so instances that share one see each other's writes.
  R(1) = inst->globals[ip[2]]->value;
  ip += 3;
  NEXT();
L_global_set:
  inst->globals[ip[1]]->value = R(2);
  ip += 3;
  NEXT();

// Address and offset are added in 64 bits, so they cannot wrap: 0xffffffff + 0xffffffff stays far
// out of range instead of coming back as a small address. `memcpy` permits unaligned addresses.
// Layout is [op][dst][address][offset].
#define LOAD(name, T, N, conv)                          \
  L_##name : {                                          \
    uint64_t ea = (uint64_t)U32(2) + ip[3];             \
    if (ea + N > ms) TRAP(MemoryOutOfBounds);           \
    T v;                                                \
    std::memcpy(&v, mb + ea, N);                        \
    R(1) = conv;                                        \
    ip += 4;                                            \
    NEXT();                                             \
  }
  // Signed narrow loads into i32 widen through int32_t and then uint32_t: byte 0xff becomes
  // 0x00000000ffffffff. The i64 forms extend through all 64 bits and give 0xffffffffffffffff.
  LOAD(i32_load, uint32_t, 4, (uint64_t)v)
  LOAD(i64_load, uint64_t, 8, v)
  LOAD(f32_load, uint32_t, 4, (uint64_t)v)
  LOAD(f64_load, uint64_t, 8, v)
  LOAD(i32_load8_s, int8_t, 1, (uint64_t)(uint32_t)(int32_t)v)
  LOAD(i32_load8_u, uint8_t, 1, (uint64_t)v)
  LOAD(i32_load16_s, int16_t, 2, (uint64_t)(uint32_t)(int32_t)v)
  LOAD(i32_load16_u, uint16_t, 2, (uint64_t)v)
  LOAD(i64_load8_s, int8_t, 1, (uint64_t)(int64_t)v)
  LOAD(i64_load8_u, uint8_t, 1, (uint64_t)v)
  LOAD(i64_load16_s, int16_t, 2, (uint64_t)(int64_t)v)
  LOAD(i64_load16_u, uint16_t, 2, (uint64_t)v)
  LOAD(i64_load32_s, int32_t, 4, (uint64_t)(int64_t)v)
  LOAD(i64_load32_u, uint32_t, 4, (uint64_t)v)
#undef LOAD
#define STORE(name, T, N)                               \
  L_##name : {                                          \
    uint64_t ea = (uint64_t)U32(1) + ip[3];             \
    if (ea + N > ms) TRAP(MemoryOutOfBounds);           \
    T v = (T)R(2);                                      \
    std::memcpy(mb + ea, &v, N);                        \
    ip += 4;                                            \
    NEXT();                                             \
  }
  STORE(i32_store, uint32_t, 4)
  STORE(i64_store, uint64_t, 8)
  STORE(i32_store8, uint8_t, 1)
  STORE(i32_store16, uint16_t, 2)
  STORE(i64_store8, uint8_t, 1)
  STORE(i64_store16, uint16_t, 2)
  STORE(i64_store32, uint32_t, 4)
#undef STORE

// Accesses whose address computation was folded in: [add] a + b, [idx] a + (b << s),
// [shl] a << s; all wrap at 32 bits before the static offset is added, as the separate
// instructions would.
#define ACCESS(name, N, T, nops, ea_expr, body) \
  L_##name : {                                  \
    uint64_t ea = (uint64_t)(uint32_t)(ea_expr) + ip[nops - 1]; \
    if (ea + N > ms) TRAP(MemoryOutOfBounds);   \
    T v;                                        \
    body;                                       \
    ip += nops;                                 \
    NEXT();                                     \
  }
#define LD std::memcpy(&v, mb + ea, sizeof v); R(1) = (uint64_t)v
#define ST v = (decltype(v))R(nst); std::memcpy(mb + ea, &v, sizeof v)
  ACCESS(load32_add, 4, uint32_t, 5, U32(2) + U32(3), LD)
  ACCESS(load64_add, 8, uint64_t, 5, U32(2) + U32(3), LD)
  ACCESS(load32_idx, 4, uint32_t, 6, U32(2) + (U32(3) << ip[4]), LD)
  ACCESS(load64_idx, 8, uint64_t, 6, U32(2) + (U32(3) << ip[4]), LD)
  ACCESS(load32_shl, 4, uint32_t, 5, U32(2) << ip[3], LD)
  ACCESS(load64_shl, 8, uint64_t, 5, U32(2) << ip[3], LD)
#define nst 3
  ACCESS(store32_add, 4, uint32_t, 5, U32(1) + U32(2), ST)
  ACCESS(store64_add, 8, uint64_t, 5, U32(1) + U32(2), ST)
  ACCESS(store32_shl, 4, uint32_t, 5, U32(1) << ip[2], ST)
  ACCESS(store64_shl, 8, uint64_t, 5, U32(1) << ip[2], ST)
#undef nst
#define nst 4
  ACCESS(store32_idx, 4, uint32_t, 6, U32(1) + (U32(2) << ip[3]), ST)
  ACCESS(store64_idx, 8, uint64_t, 6, U32(1) + (U32(2) << ip[3]), ST)
#undef nst
#undef LD
#undef ST
#undef ACCESS

// [addr][value words][offset]
L_i32_store_imm : {
  // Storing the constant from the code stream saves a slot read. Bounds are tested as for ordinary
  // stores, before memory is touched.
  uint64_t ea = (uint64_t)U32(1) + ip[3];
  if (ea + 4 > ms) TRAP(MemoryOutOfBounds);
  uint32_t v = ip[2];
  std::memcpy(mb + ea, &v, 4);
  ip += 4;
  NEXT();
}
L_i64_store_imm : {
  // The 64-bit value takes two words, which pushes the offset to word 4 and the length to 5.
  uint64_t ea = (uint64_t)U32(1) + ip[4];
  if (ea + 8 > ms) TRAP(MemoryOutOfBounds);
  uint64_t v = (uint64_t)ip[2] | ((uint64_t)ip[3] << 32);
  std::memcpy(mb + ea, &v, 8);
  ip += 5;
  NEXT();
}
L_i32_store8_imm : {
  uint64_t ea = (uint64_t)U32(1) + ip[3];
  if (ea + 1 > ms) TRAP(MemoryOutOfBounds);
  mb[ea] = (uint8_t)ip[2];
  ip += 4;
  NEXT();
}

L_memory_size:
  // Wasm counts memory in pages of 65536 bytes, so a size of 131072 reads as 2.
  SET32(1, ms / 65536);
  ip += 2;
  NEXT();
L_memory_grow : {
  // Fuel is handed over before the call and read back after it, so a charge or an exception there
  // finds the current amount in the store. Base and size are then reloaded, or later accesses
  // would use the old bounds.
  store->fuel = fuel;
  int64_t r = memory_grow(*store, inst->mem0, U32(2));
  fuel = store->fuel;
  RELOAD_MEM();
  SET32(1, (uint32_t)(int32_t)r);
  ip += 3;
  NEXT();
}
// Bulk memory and table instructions, shared with the native tier (which calls them).
#define BULK(name, len)                                                          \
  L_##name : {                                                                   \
    store->fuel = fuel;                                                          \
    TrapCode t_ = bulk_op(OP_##name, store, inst, mb, ms, ip, fp);               \
    fuel = store->fuel;                                                          \
    if (t_ != TrapCode::None) {                                                  \
      trap = t_;                                                                 \
      goto do_trap;                                                              \
    }                                                                            \
    ip += len;                                                                   \
    NEXT();                                                                      \
  }
  // The second number is the instruction's length in words, opcode included, and must match the
  // operands `bulk_op` reads: `table_copy` uses words 1 to 5, so 6.
  BULK(memory_init, 5)
  BULK(data_drop, 2)
  BULK(memory_copy, 4)
  BULK(memory_fill, 4)
  BULK(table_get, 4)
  BULK(table_set, 4)
  BULK(table_size, 3)
  BULK(table_grow, 5)
  BULK(table_fill, 5)
  BULK(table_copy, 6)
  BULK(table_init, 6)
  BULK(elem_drop, 2)
  BULK(ref_func, 3)
#undef BULK
L_ref_null:
  // Null references are 0 in a slot, which is what `ref.is_null` and the null test of
  // `call_indirect` compare with.
  R(1) = 0;
  ip += 2;
  NEXT();
L_ref_is_null:
  SET32(1, R(2) == 0);
  ip += 3;
  NEXT();

// Unary layout is [op][dst][src], 3 words. The expression is evaluated in full before the slot is
// written, so dst and src may be the same slot.
#define UN(name, expr)  \
  L_##name : {          \
    R(1) = (expr);      \
    ip += 3;            \
    NEXT();             \
  }
#define BIN(name, expr) \
  L_##name : {          \
    R(1) = (expr);      \
    ip += 4;            \
    NEXT();             \
  }
// Same shape as `BIN`, but the expressions use ip[3] directly: the word is the constant, not a
// slot index.
#define IMM(name, expr) BIN(name, expr)
// f64 results are stored as they are and mended when NaN (rare): cheaper than selecting the
// canonical bits every time.
#define FRES64(len, expr)                                       \
  {                                                             \
    double r_ = (expr);                                         \
    if (__builtin_expect(r_ != r_, 0)) goto nan64_##len;        \
    std::memcpy(&fp[ip[1]], &r_, 8);                            \
    ip += len;                                                  \
    NEXT();                                                     \
  }
// The length also selects the repair label: 3 words go to `nan64_3`, 4 words to `nan64_4`, as a
// jump there must still know how far to advance ip.
#define UNF64(name, expr) L_##name: FRES64(3, expr)
#define BINF64(name, expr) L_##name: FRES64(4, expr)

  // Comparisons give 0 or 1 in a full slot. Signed and unsigned forms differ only in how the bits
  // are read: 0xffffffff is below 1 as signed and above it as unsigned.
  UN(i32_eqz, (uint64_t)(U32(2) == 0))
  BIN(i32_eq, (uint64_t)(U32(2) == U32(3)))
  BIN(i32_ne, (uint64_t)(U32(2) != U32(3)))
  BIN(i32_lt_s, (uint64_t)(S32(2) < S32(3)))
  BIN(i32_lt_u, (uint64_t)(U32(2) < U32(3)))
  BIN(i32_gt_s, (uint64_t)(S32(2) > S32(3)))
  BIN(i32_gt_u, (uint64_t)(U32(2) > U32(3)))
  BIN(i32_le_s, (uint64_t)(S32(2) <= S32(3)))
  BIN(i32_le_u, (uint64_t)(U32(2) <= U32(3)))
  BIN(i32_ge_s, (uint64_t)(S32(2) >= S32(3)))
  BIN(i32_ge_u, (uint64_t)(U32(2) >= U32(3)))
  UN(i64_eqz, (uint64_t)(U64(2) == 0))
  BIN(i64_eq, (uint64_t)(U64(2) == U64(3)))
  BIN(i64_ne, (uint64_t)(U64(2) != U64(3)))
  BIN(i64_lt_s, (uint64_t)(S64(2) < S64(3)))
  BIN(i64_lt_u, (uint64_t)(U64(2) < U64(3)))
  BIN(i64_gt_s, (uint64_t)(S64(2) > S64(3)))
  BIN(i64_gt_u, (uint64_t)(U64(2) > U64(3)))
  BIN(i64_le_s, (uint64_t)(S64(2) <= S64(3)))
  BIN(i64_le_u, (uint64_t)(U64(2) <= U64(3)))
  BIN(i64_ge_s, (uint64_t)(S64(2) >= S64(3)))
  BIN(i64_ge_u, (uint64_t)(U64(2) >= U64(3)))
  BIN(f32_eq, (uint64_t)(F32(2) == F32(3)))
  BIN(f32_ne, (uint64_t)(F32(2) != F32(3)))
  BIN(f32_lt, (uint64_t)(F32(2) < F32(3)))
  BIN(f32_gt, (uint64_t)(F32(2) > F32(3)))
  BIN(f32_le, (uint64_t)(F32(2) <= F32(3)))
  BIN(f32_ge, (uint64_t)(F32(2) >= F32(3)))
  BIN(f64_eq, (uint64_t)(F64(2) == F64(3)))
  BIN(f64_ne, (uint64_t)(F64(2) != F64(3)))
  BIN(f64_lt, (uint64_t)(F64(2) < F64(3)))
  BIN(f64_gt, (uint64_t)(F64(2) > F64(3)))
  BIN(f64_le, (uint64_t)(F64(2) <= F64(3)))
  BIN(f64_ge, (uint64_t)(F64(2) >= F64(3)))

  UN(i32_clz, (uint64_t)(U32(2) ? __builtin_clz(U32(2)) : 32))
  UN(i32_ctz, (uint64_t)(U32(2) ? __builtin_ctz(U32(2)) : 32))
  UN(i32_popcnt, (uint64_t)__builtin_popcount(U32(2)))
  BIN(i32_add, (uint64_t)(uint32_t)(U32(2) + U32(3)))
  BIN(i32_sub, (uint64_t)(uint32_t)(U32(2) - U32(3)))
  BIN(i32_mul, (uint64_t)(uint32_t)(U32(2) * U32(3)))
L_i32_div_s : {
  int32_t a = S32(2), b = S32(3);
  if (b == 0) TRAP(IntegerDivideByZero);
  // The one quotient that does not fit: 2147483648 has no int32_t form. The division would also be
  // undefined in C++, so both tests must come before it.
  if (a == INT32_MIN && b == -1) TRAP(IntegerOverflow);
  SET32(1, a / b);
  ip += 4;
  NEXT();
}
L_i32_div_u : {
  uint32_t a = U32(2), b = U32(3);
  if (b == 0) TRAP(IntegerDivideByZero);
  SET32(1, a / b);
  ip += 4;
  NEXT();
}
L_i32_rem_s : {
  int32_t a = S32(2), b = S32(3);
  if (b == 0) TRAP(IntegerDivideByZero);
  // INT32_MIN % -1 is undefined in C++ although the wasm result is 0. Any number leaves remainder
  // 0 when divided by -1, so the special case is right for every a.
  SET32(1, b == -1 ? 0 : a % b);
  ip += 4;
  NEXT();
}
L_i32_rem_u : {
  uint32_t a = U32(2), b = U32(3);
  if (b == 0) TRAP(IntegerDivideByZero);
  SET32(1, a % b);
  ip += 4;
  NEXT();
}
  // Register shifts mask the count to 0 to 31 as wasm requires: a shift by 33 acts as a shift by
  // 1. The immediate forms use ip[3] unmasked, so the count in the code must already be below 32.
  BIN(i32_and, (uint64_t)(U32(2) & U32(3)))
  BIN(i32_or, (uint64_t)(U32(2) | U32(3)))
  BIN(i32_xor, (uint64_t)(U32(2) ^ U32(3)))
  BIN(i32_shl, (uint64_t)(uint32_t)(U32(2) << (U32(3) & 31)))
  BIN(i32_shr_s, (uint64_t)(uint32_t)(S32(2) >> (U32(3) & 31)))
  BIN(i32_shr_u, (uint64_t)(U32(2) >> (U32(3) & 31)))
  BIN(i32_rotl, (uint64_t)rotl32(U32(2), U32(3)))
  BIN(i32_rotr, (uint64_t)rotr32(U32(2), U32(3)))
  IMM(i32_add_imm, (uint64_t)(uint32_t)(U32(2) + ip[3]))
  IMM(i32_sub_imm, (uint64_t)(uint32_t)(U32(2) - ip[3]))
  IMM(i32_and_imm, (uint64_t)(U32(2) & ip[3]))
  IMM(i32_shl_imm, (uint64_t)(uint32_t)(U32(2) << ip[3]))
  IMM(i32_shr_u_imm, (uint64_t)(U32(2) >> ip[3]))
  IMM(i32_shr_s_imm, (uint64_t)(uint32_t)(S32(2) >> ip[3]))
  IMM(i32_mul_imm, (uint64_t)(uint32_t)(U32(2) * ip[3]))
  IMM(i32_or_imm, (uint64_t)(U32(2) | ip[3]))
  IMM(i32_xor_imm, (uint64_t)(U32(2) ^ ip[3]))
L_i32_add_shl:
  // An add with a scaled operand in one step, wrapping at 32 bits: 100 + (3 << 2) = 112, as for
  // the address of element 3 in an array of 4-byte items.
  R(1) = (uint64_t)(uint32_t)(U32(2) + (U32(3) << ip[4]));
  ip += 5;
  NEXT();
  // The constant is one 32-bit word, sign-extended: 0xffffffff adds -1. This handler suits only
  // constants in the int32_t range.
  IMM(i64_add_imm, U64(2) + (uint64_t)(int64_t)(int32_t)ip[3])

  UN(i64_clz, (uint64_t)(U64(2) ? __builtin_clzll(U64(2)) : 64))
  UN(i64_ctz, (uint64_t)(U64(2) ? __builtin_ctzll(U64(2)) : 64))
  UN(i64_popcnt, (uint64_t)__builtin_popcountll(U64(2)))
  BIN(i64_add, U64(2) + U64(3))
  BIN(i64_sub, U64(2) - U64(3))
  BIN(i64_mul, U64(2) * U64(3))
L_i64_div_s : {
  int64_t a = S64(2), b = S64(3);
  if (b == 0) TRAP(IntegerDivideByZero);
  // As for i32: the quotient of INT64_MIN and -1 is one above INT64_MAX, so it traps before the
  // division is made.
  if (a == INT64_MIN && b == -1) TRAP(IntegerOverflow);
  SET64(1, a / b);
  ip += 4;
  NEXT();
}
L_i64_div_u : {
  uint64_t a = U64(2), b = U64(3);
  if (b == 0) TRAP(IntegerDivideByZero);
  SET64(1, a / b);
  ip += 4;
  NEXT();
}
L_i64_rem_s : {
  int64_t a = S64(2), b = S64(3);
  if (b == 0) TRAP(IntegerDivideByZero);
  // Avoids the undefined INT64_MIN % -1; the remainder by -1 is 0 for every a.
  SET64(1, b == -1 ? 0 : a % b);
  ip += 4;
  NEXT();
}
L_i64_rem_u : {
  uint64_t a = U64(2), b = U64(3);
  if (b == 0) TRAP(IntegerDivideByZero);
  SET64(1, a % b);
  ip += 4;
  NEXT();
}
  // Counts are masked to 0 to 63, so a shift by 64 leaves the value as it is.
  BIN(i64_and, U64(2) & U64(3))
  BIN(i64_or, U64(2) | U64(3))
  BIN(i64_xor, U64(2) ^ U64(3))
  BIN(i64_shl, U64(2) << (U64(3) & 63))
  BIN(i64_shr_s, (uint64_t)(S64(2) >> (U64(3) & 63)))
  BIN(i64_shr_u, U64(2) >> (U64(3) & 63))
  BIN(i64_rotl, rotl64(U64(2), U64(3)))
  BIN(i64_rotr, rotr64(U64(2), U64(3)))

  // float: arithmetic results are canonicalised; abs, neg and copysign only touch the sign bit
  UN(f32_abs, U64(2) & 0x7fffffffu)
  UN(f32_neg, (U64(2) ^ 0x80000000u) & 0xffffffffu)
  UN(f32_ceil, canon32(std::ceil(F32(2))))
  UN(f32_floor, canon32(std::floor(F32(2))))
  UN(f32_trunc, canon32(std::trunc(F32(2))))
  UN(f32_nearest, canon32(std::nearbyint(F32(2))))
  UN(f32_sqrt, canon32(std::sqrt(F32(2))))
  BIN(f32_add, canon32(F32(2) + F32(3)))
  BIN(f32_sub, canon32(F32(2) - F32(3)))
  BIN(f32_mul, canon32(F32(2) * F32(3)))
  BIN(f32_div, canon32(F32(2) / F32(3)))
  BIN(f32_min, canon32(fmin_w(F32(2), F32(3))))
  BIN(f32_max, canon32(fmax_w(F32(2), F32(3))))
  BIN(f32_copysign, ((U64(2) & 0x7fffffffu) | (U64(3) & 0x80000000u)))
  UN(f64_abs, U64(2) & 0x7fffffffffffffffull)
  UN(f64_neg, U64(2) ^ 0x8000000000000000ull)
  UNF64(f64_ceil, std::ceil(F64(2)))
  UNF64(f64_floor, std::floor(F64(2)))
  UNF64(f64_trunc, std::trunc(F64(2)))
  UNF64(f64_nearest, std::nearbyint(F64(2)))
  UNF64(f64_sqrt, std::sqrt(F64(2)))
  BINF64(f64_add, F64(2) + F64(3))
  BINF64(f64_sub, F64(2) - F64(3))
  BINF64(f64_mul, F64(2) * F64(3))
  BINF64(f64_div, F64(2) / F64(3))
  BINF64(f64_min, fmin_w(F64(2), F64(3)))
  BINF64(f64_max, fmax_w(F64(2), F64(3)))
  BIN(f64_copysign, ((U64(2) & 0x7fffffffffffffffull) | (U64(3) & 0x8000000000000000ull)))

nan64_3:
  // Reached from the `FRES64` handlers with ip still on the instruction, so ip[1] names the
  // destination that was left unwritten.
  R(1) = 0x7ff8000000000000ull;
  ip += 3;
  NEXT();
nan64_4:
  R(1) = 0x7ff8000000000000ull;
  ip += 4;
  NEXT();

  // The trapping truncations that follow test NaN before the range. Their bounds are on the
  // untruncated value: x > -1.0 lets -0.5 become 0 for unsigned targets, and for f64 to i32 the
  // bound is above -2147483649.0 because -2147483648.5 still truncates to INT32_MIN. An f32 has no
  // values between those two, so it compares with -2147483648.0f.
  UN(i32_wrap_i64, U64(2) & 0xffffffffu)
#define TRUNC(name, F, I, lo_ok, hi_ok)                 \
  L_##name : {                                          \
    auto x = F(2);                                      \
    if (x != x) TRAP(BadConversionToInteger);           \
    if (!(lo_ok && hi_ok)) TRAP(IntegerOverflow);       \
    R(1) = (uint64_t)(I)x;                              \
    if (sizeof(I) == 4) R(1) &= 0xffffffffu;            \
    ip += 3;                                            \
    NEXT();                                             \
  }
  TRUNC(i32_trunc_f32_s, F32, int32_t, x >= -2147483648.0f, x < 2147483648.0f)
  TRUNC(i32_trunc_f32_u, F32, uint32_t, x > -1.0f, x < 4294967296.0f)
  TRUNC(i32_trunc_f64_s, F64, int32_t, x > -2147483649.0, x < 2147483648.0)
  TRUNC(i32_trunc_f64_u, F64, uint32_t, x > -1.0, x < 4294967296.0)
  TRUNC(i64_trunc_f32_s, F32, int64_t, x >= -9223372036854775808.0f, x < 9223372036854775808.0f)
  TRUNC(i64_trunc_f32_u, F32, uint64_t, x > -1.0f, x < 18446744073709551616.0f)
  TRUNC(i64_trunc_f64_s, F64, int64_t, x >= -9223372036854775808.0, x < 9223372036854775808.0)
  TRUNC(i64_trunc_f64_u, F64, uint64_t, x > -1.0, x < 18446744073709551616.0)
#undef TRUNC
  UN(i64_extend_i32_s, (uint64_t)(int64_t)S32(2))
  UN(i64_extend_i32_u, (uint64_t)U32(2))
  UN(f32_convert_i32_s, bits_f32((float)S32(2)))
  UN(f32_convert_i32_u, bits_f32((float)U32(2)))
  UN(f32_convert_i64_s, bits_f32((float)S64(2)))
  UN(f32_convert_i64_u, bits_f32((float)U64(2)))
  UN(f32_demote_f64, canon32((float)F64(2)))
  UN(f64_convert_i32_s, bits_f64((double)S32(2)))
  UN(f64_convert_i32_u, bits_f64((double)U32(2)))
  UN(f64_convert_i64_s, bits_f64((double)S64(2)))
  UN(f64_convert_i64_u, bits_f64((double)U64(2)))
  UN(f64_promote_f32, canon64((double)F32(2)))
  UN(i32_extend8_s, (uint64_t)(uint32_t)(int32_t)(int8_t)U32(2))
  UN(i32_extend16_s, (uint64_t)(uint32_t)(int32_t)(int16_t)U32(2))
  UN(i64_extend8_s, (uint64_t)(int64_t)(int8_t)U64(2))
  UN(i64_extend16_s, (uint64_t)(int64_t)(int16_t)U64(2))
  UN(i64_extend32_s, (uint64_t)(int64_t)(int32_t)U64(2))
  UN(i32_trunc_sat_f32_s, (uint64_t)(uint32_t)sat<int32_t>(F32(2)))
  UN(i32_trunc_sat_f32_u, (uint64_t)sat<uint32_t>(F32(2)))
  UN(i32_trunc_sat_f64_s, (uint64_t)(uint32_t)sat<int32_t>(F64(2)))
  UN(i32_trunc_sat_f64_u, (uint64_t)sat<uint32_t>(F64(2)))
  UN(i64_trunc_sat_f32_s, (uint64_t)sat<int64_t>(F32(2)))
  UN(i64_trunc_sat_f32_u, (uint64_t)sat<uint64_t>(F32(2)))
  UN(i64_trunc_sat_f64_s, (uint64_t)sat<int64_t>(F64(2)))
  UN(i64_trunc_sat_f64_u, (uint64_t)sat<uint64_t>(F64(2)))
#undef UN
#undef BIN
#undef IMM
#undef UNF64
#undef BINF64
#undef FRES64

do_trap:
// Guest frames are not unwound one by one: depth and limit here are locals and are simply dropped.
// Globals and memory keep what was written before the trap.
do_trap_noframe:
  // execute() restores the thread's stack state; only the fuel goes back to the store
  store->fuel = fuel;
  return ExecOutcome{trap};
}

}  // namespace

namespace {

// Refreshes the copy of memory 0 that compiled code works from. Needed after calls that may grow
// it, as `RELOAD_MEM` is in the interpreter.
void reload_native_mem(NativeState* st) {
  MemInst* m0 = st->inst->mem0;
  st->mem_base = m0 ? m0->base : nullptr;
  st->mem_size = m0 ? m0->size : 0;
}

// A host exception on its way out of compiled code; the fuel is what the store holds then.
uint32_t native_exception(NativeState* st) {
  // Must run inside a catch block, where `std::current_exception` has something to return. The
  // exception is parked rather than thrown through compiled frames; they return the special code,
  // and `run` rethrows it.
  t_native_exception = std::current_exception();
  st->fuel = st->store->fuel;
  return NATIVE_HOST_EXCEPTION;
}

}  // namespace

namespace {

// The size is all a call can change of a memory.
inline void note_mem_size(NativeState* st) {
  // Writes the state only when the size has changed, so the usual host call costs one comparison.
  if (MemInst* m0 = st->mem0; m0 && m0->size != st->mem_size) [[unlikely]]
    st->mem_size = m0->size;
}

// The bar loop's import: nothing to marshal; the state a re-entry continues from is set as for
// any host call, the fuel handed over and back in registers.
NativeHostResult host_direct_i32(NativeState* st, uint64_t* nfp, int64_t fuel, uint64_t* limit, const NativeHost* h) {
  StoreImpl* store = st->store;
  ExecStack* es = (ExecStack*)st->exec_stack;
  // Same publishing order as `call_host_fn`: fuel, depth, limit and top are set before the host
  // runs, so a re-entered guest starts above this call.
  store->fuel = fuel;
  es->depth = st->exec_depth;
  es->limit = limit;
  // One slot is kept, for the single i32 result; there are no arguments to protect.
  es->top = nfp + 1;
  try {
    // The cast zero-extends the result, so -1 is stored as 0x00000000ffffffff.
    nfp[0] = (uint32_t)h->direct_i32(*h->caller, h->ctx);
  } catch (...) {
    return {native_exception(st), store->fuel};
  }
  note_mem_size(st);
  return {0, store->fuel};
}

// Any other import (a wrapped host function, or a guest function of another instance).
NativeHostResult host_general(NativeState* st, uint64_t* nfp, int64_t fuel, uint64_t* limit, const NativeHost* h) {
  // `native_invoke` takes fuel and limit from the state, while this call form passes them as
  // arguments, so they are stored first. The fuel left goes back in the result.
  st->fuel = fuel;
  st->limit = limit;
  uint32_t t = native_invoke(st, h->func, nfp);
  return {t, st->fuel};
}

}  // namespace

// Called while a leaf's exception is being handled. It parks the exception and returns a failure
// mark, as a `noexcept` function cannot let it escape.
LeafI32 leaf_failed() noexcept {
  t_native_exception = std::current_exception();
  return {LEAF_FAILED, 0};
}

std::exception_ptr take_leaf_exception() noexcept {
  // Takes the parked exception and empties the slot, so it cannot be delivered twice. If nothing
  // was parked, a logic_error stands in, because rethrowing a null pointer is not allowed.
  std::exception_ptr e = std::move(t_native_exception);
  t_native_exception = nullptr;
  return e ? e : std::make_exception_ptr(std::logic_error("leaf failed outside a catch block"));
}

// Picks how compiled code calls an import: a leaf form first, then the direct i32 form, otherwise
// the general route through `native_invoke`. `f->host` is null for guest functions, hence the test
// before each use.
NativeHost native_host_entry(FuncInst* f, Caller* caller, void* const* user_data) {
  NativeHost e;
  e.func = f;
  e.caller = caller;
  if (f->host && f->host->leaf_i32) {
    // compiled code calls the leaf itself; `call` serves any other way in (as for any import)
    e.call = host_general;
    e.leaf_i32 = f->host->leaf_i32;
    e.user_data = user_data;
  } else if (f->host && f->host->direct_i32) {
    e.call = host_direct_i32;
    e.direct_i32 = f->host->direct_i32;
    e.ctx = f->host->direct_ctx;
  } else {
    e.call = host_general;
  }
  return e;
}

// Calls any function on behalf of compiled code, with arguments and results at nfp. Returns 0, a
// trap code or `NATIVE_HOST_EXCEPTION`, and lets no exception out. A host function, a compiled
// function and an interpreted one each take their own path; in each, `st` holds the fuel left.
uint32_t native_invoke(NativeState* st, FuncInst* cf, uint64_t* nfp) {
  StoreImpl* store = st->store;
  ExecStack* es = (ExecStack*)st->exec_stack;
  if (cf->host) {
    try {
      call_host_fn(store, es, st->inst, cf->host, nfp, st->fuel, st->exec_depth, st->limit);
    } catch (...) {
      return native_exception(st);
    }
    st->fuel = store->fuel;
    reload_native_mem(st);
    return 0;
  }
  // The native stack grows downwards, so a frame address below the floor means the reserve has
  // been reached.
  bool low = (uintptr_t)__builtin_frame_address(0) < es->stack_floor;
  // Compiled code may share `st` only with functions of the same instance, since memory, globals
  // and function pointers in it belong to that instance. Others go through `run`, which builds a
  // new state.
  if (cf->native_fast && cf->inst == st->inst && !low && !es->interp_only) {
    // the same steps as a compiled direct call
    const CompiledFunc* c = cf->code;
    if (nfp + c->frame_slots + 2 > st->limit) return (uint32_t)TrapCode::StackOverflow;
    if (st->fuel < (int64_t)cf->entry_cost) return (uint32_t)TrapCode::OutOfFuel;
    st->fuel -= cf->entry_cost;
    for (uint32_t k = c->nparams; k < c->nlocals; ++k) nfp[k] = 0;
    if (c->nconsts) std::memcpy(nfp + c->const_base, cf->consts, c->nconsts * 8);
    // Accounts for the call as a frame would, which keeps deep recursion bounded by the same
    // limit, though no record is pushed and `exec_depth` stays the same. Restored after a trap as
    // well.
    st->limit -= 2;
    uint32_t t = native_enter(nfp, st, cf->native_fast);
    st->limit += 2;
    return t;
  }
  // interpreted: its calls need no native stack, so a low stack keeps the whole call there
  bool was = es->interp_only;
  // The old value is put back on both ways out. Leaving it set would keep later calls on this
  // thread in the interpreter.
  if (low) es->interp_only = true;
  store->fuel = st->fuel;
  es->depth = st->exec_depth;
  es->limit = st->limit;
  ExecOutcome o;
  try {
    o = run(store, es, cf, nfp);
  } catch (...) {
    es->interp_only = was;
    return native_exception(st);
  }
  es->interp_only = was;
  // `run` writes the fuel to the store on a normal finish and on a trap, so this holds for both.
  // The callee may also have grown this instance's memory.
  st->fuel = store->fuel;
  reload_native_mem(st);
  return (uint32_t)o.trap;
}

uint32_t native_call_indirect(NativeState* st, uint32_t type_id, uint32_t table, uint32_t index, uint64_t* nfp) {
  // Same checks in the same order as `L_call_indirect`, so both tiers report the same trap for the
  // same bad index, null entry or wrong type.
  TableInst* t = st->inst->tables[table];
  if (index >= t->elems.size()) return (uint32_t)TrapCode::TableOutOfBounds;
  FuncInst* cf = (FuncInst*)t->elems[index];
  if (!cf) return (uint32_t)TrapCode::IndirectCallToNull;
  if (cf->type_id != type_id) return (uint32_t)TrapCode::BadSignature;
  return native_invoke(st, cf, nfp);
}

uint32_t native_bulk_op(NativeState* st, uint32_t op, const uint32_t* ip, uint64_t* fp) {
  StoreImpl* store = st->store;
  // Fuel makes the round trip through the store as in the interpreter's `BULK`. Operand words have
  // the same layout in both tiers, as both end in `bulk_op`.
  store->fuel = st->fuel;
  TrapCode t;
  try {
    t = bulk_op((Op)op, store, st->inst, st->mem_base, st->mem_size, ip, fp);
  } catch (...) {
    return native_exception(st);
  }
  st->fuel = store->fuel;
  return (uint32_t)t;
}

// Out-of-line helpers for operations without side effects or traps. They take and return raw slot
// bits; unary ones ignore the second argument. A null result means there is no helper for that
// opcode. The expressions match the interpreter's handlers, NaN form included, and must stay so
// for both tiers to agree.
NativePureFn native_pure_fn(uint32_t op) {
  using U = uint64_t;
  switch ((Op)op) {
    case OP_f32_ceil: return [](U a, U) -> U { return canon32(std::ceil(f32_of(a))); };
    case OP_f32_floor: return [](U a, U) -> U { return canon32(std::floor(f32_of(a))); };
    case OP_f32_trunc: return [](U a, U) -> U { return canon32(std::trunc(f32_of(a))); };
    case OP_f32_nearest: return [](U a, U) -> U { return canon32(std::nearbyint(f32_of(a))); };
    case OP_f64_ceil: return [](U a, U) -> U { return canon64(std::ceil(f64_of(a))); };
    case OP_f64_floor: return [](U a, U) -> U { return canon64(std::floor(f64_of(a))); };
    case OP_f64_trunc: return [](U a, U) -> U { return canon64(std::trunc(f64_of(a))); };
    case OP_f64_nearest: return [](U a, U) -> U { return canon64(std::nearbyint(f64_of(a))); };
    case OP_f32_min: return [](U a, U b) -> U { return canon32(fmin_w(f32_of(a), f32_of(b))); };
    case OP_f32_max: return [](U a, U b) -> U { return canon32(fmax_w(f32_of(a), f32_of(b))); };
    case OP_f32_convert_i32_s: return [](U a, U) -> U { return bits_f32((float)(int32_t)(uint32_t)a); };
    case OP_f32_convert_i32_u: return [](U a, U) -> U { return bits_f32((float)(uint32_t)a); };
    case OP_f32_convert_i64_s: return [](U a, U) -> U { return bits_f32((float)(int64_t)a); };
    case OP_f32_convert_i64_u: return [](U a, U) -> U { return bits_f32((float)a); };
    case OP_f64_convert_i64_u: return [](U a, U) -> U { return bits_f64((double)a); };
    case OP_f32_demote_f64: return [](U a, U) -> U { return canon32((float)f64_of(a)); };
    case OP_f64_promote_f32: return [](U a, U) -> U { return canon64((double)f32_of(a)); };
    // Without the cast to uint32_t a negative result would be sign-extended into the upper half of
    // the slot: -1 must come back as 0xffffffff.
    case OP_i32_trunc_sat_f32_s: return [](U a, U) -> U { return (uint32_t)sat<int32_t>(f32_of(a)); };
    case OP_i32_trunc_sat_f32_u: return [](U a, U) -> U { return sat<uint32_t>(f32_of(a)); };
    case OP_i32_trunc_sat_f64_s: return [](U a, U) -> U { return (uint32_t)sat<int32_t>(f64_of(a)); };
    case OP_i32_trunc_sat_f64_u: return [](U a, U) -> U { return sat<uint32_t>(f64_of(a)); };
    case OP_i64_trunc_sat_f32_s: return [](U a, U) -> U { return (U)sat<int64_t>(f32_of(a)); };
    case OP_i64_trunc_sat_f32_u: return [](U a, U) -> U { return sat<uint64_t>(f32_of(a)); };
    case OP_i64_trunc_sat_f64_s: return [](U a, U) -> U { return (U)sat<int64_t>(f64_of(a)); };
    case OP_i64_trunc_sat_f64_u: return [](U a, U) -> U { return sat<uint64_t>(f64_of(a)); };
    default: return nullptr;
  }
}

// Grows memory 0 for compiled code. The result is written to dst only if no exception was thrown,
// and the cached base and size are refreshed before compiled code goes on.
uint32_t native_memory_grow(NativeState* st, uint32_t delta, uint64_t* dst) {
  StoreImpl* store = st->store;
  MemInst* m0 = st->inst->mem0;
  store->fuel = st->fuel;
  int64_t r;
  try {
    r = memory_grow(*store, m0, delta);
  } catch (...) {
    return native_exception(st);
  }
  st->fuel = store->fuel;
  reload_native_mem(st);
  *dst = (uint64_t)(uint32_t)(int32_t)r;
  return 0;
}

namespace {

// What compiled guest calls may use of this thread's stack: all but a reserve for the host
// functions, the interpreter and re-entries. Running on some other stack (the thread's bounds
// unknown, or not around the caller's frame), every call from compiled code is interpreted.
uintptr_t native_stack_floor() {
  thread_local bool t_known = false;
  // An empty range: the test below fails for every address, so a thread whose bounds could not be
  // read gets `UINTPTR_MAX`. The query is made once per thread, whether or not it succeeds.
  thread_local uintptr_t t_low = UINTPTR_MAX, t_high = 0;  // empty until known
  if (!t_known) {
    t_known = true;
    pthread_attr_t attr;
    void* low = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      bool ok = pthread_attr_getstack(&attr, &low, &size) == 0;
      pthread_attr_destroy(&attr);
      if (ok && low && size >= NATIVE_STACK_MIN) {
        // An 8 MiB stack keeps 1 MiB free; a 256 KiB one keeps half, 128 KiB, as a full reserve
        // would leave nothing.
        size_t reserve = size / 2 < NATIVE_STACK_RESERVE ? size / 2 : NATIVE_STACK_RESERVE;
        t_low = (uintptr_t)low + reserve;
        t_high = (uintptr_t)low + size;
      }
    }
  }
  uintptr_t here = (uintptr_t)__builtin_frame_address(0);
  // `UINTPTR_MAX` puts every frame address below the floor, which `native_invoke` reads as a low
  // stack.
  if (here <= t_low || here > t_high) return UINTPTR_MAX;
  return t_low;
}

}  // namespace

// Entry point for calls from outside and for host functions calling back. The array at args must
// have room for the longer of parameters and results, since results overwrite the arguments there.
// On a trap in guest code args is left unchanged.
ExecOutcome execute(StoreImpl& store, FuncInst* f, uint64_t* args) {
  ExecStack& es = t_stack;
  // Puts the stack state back on return, trap or exception. `run` leaves depth and limit where
  // they were after a trap, so an outer activation depends on this.
  struct Restore {
    ExecStack& es;
    uint64_t* top;
    uint32_t depth;
    uint64_t* limit;
    bool active;
    ~Restore() {
      es.top = top;
      es.depth = depth;
      es.limit = limit;
      es.active = active;
    }
  };
  // Outermost activation on this thread: the only time the arrays may be replaced, because no
  // frame points into them. They grow but do not shrink, so a later store with a smaller setting
  // reuses them under its own lower limit.
  if (!es.active) {
    uint32_t cap = engine_stack_bytes(store) / 8;
    if (cap < 64) cap = 64;
    if (es.cap < cap) {
      es.slots.reset(new uint64_t[cap + 64]);
      // A frame takes 2 slots off the limit, so cap / 2 records suffice: a capacity of 64 slots
      // allows at most 32 frames.
      es.frames.reset(new Frame[cap / 2 + 2]);
      es.cap = cap;
    }
    es.top = es.slots.get();
    es.depth = 0;
    es.limit = es.slots.get() + cap;
    // Worked out at each outermost call, since the caller may be running on a different stack than
    // last time.
    es.stack_floor = native_stack_floor();
  }
  if (es.nesting >= MAX_NESTING) return ExecOutcome{TrapCode::StackOverflow};
  // Saves `active` before it is set to true, so the outermost guard clears it again and a nested
  // one leaves it set.
  Restore guard{es, es.top, es.depth, es.limit, es.active};
  es.active = true;
  struct Nest {
    uint32_t& n;
    explicit Nest(uint32_t& x) : n(x) { ++n; }
    ~Nest() { --n; }
  } nest(es.nesting);

  if (f->host) {
    const HostFunc* h = f->host;
    size_t np = h->type.params.size();
    // Arguments are copied for the same reason as in `call_host_fn`: results are written over
    // args. No calling instance exists here, so the `Caller` gets null.
    std::vector<uint64_t> a(args, args + np);
    Caller caller(nullptr, &store.user_data, &store.fuel);
    h->fn(h->ctx, caller, a.data(), args);
    return {};
  }
  const CompiledFunc* c = f->code;
  uint64_t* fp = es.top;
  size_t np = c->nparams, nr = c->nresults;
  // Checks just the room for arguments and results before they are copied; `run` tests the
  // function's full frame itself.
  if (fp + (np > nr ? np : nr) + 2 > es.limit) return ExecOutcome{TrapCode::StackOverflow};
  for (size_t i = 0; i < np; ++i) fp[i] = args[i];
  uint32_t depth0 = es.depth;
  ExecOutcome out = run(&store, &es, f, fp);
  es.depth = depth0;
  if (out.trap == TrapCode::None)
    for (size_t i = 0; i < nr; ++i) args[i] = fp[i];
  return out;
}

}  // namespace qb::wasm
