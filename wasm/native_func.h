// The native tier's function compiler: one pass over a function's pre-decoded code, one piece
// of machine code per instruction, values in the interpreter's frame slots and, where it pays,
// in spare registers (the register cache of native_regs.h). The pass itself (scan, emit, loop
// rotation, the dead-slot look-ahead) is in native_func.cpp, the per-instruction code in
// native_instr.cpp, the calls in native_call.cpp. Used by the module compiler (native.cpp) only.
#pragma once
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <tuple>
#include <vector>

#include <asmjit/x86.h>

#include "wasm/internal.h"
#include "wasm/native.h"
#include "wasm/native_ops.h"
#include "wasm/native_regs.h"

namespace qb::wasm::jit {

struct Unsupported {};

// Above this many entries a br_table jumps through a table of addresses instead of comparing.
constexpr uint32_t BR_TABLE_CHAIN = 8;

// What every function's code needs to know of the others: whether each is compiled (bytes, as
// functions of several chunks are decided side by side) and the locals a direct call zeroes.
struct ModuleFuncs {
  std::vector<uint8_t> compiled;
  std::vector<std::vector<uint32_t>> zeroed;
  std::vector<uint8_t> has_loop;
  std::vector<std::vector<uint32_t>> callees;  // the defined functions each one calls directly
  std::vector<uint8_t> keeps;  // never changes rbp or r15, nor does any compiled callee
};

// A direct call between compiled functions: `call rel32` with its offset patched once every
// chunk of the module has its place.
struct CallSite {
  uint32_t at;      // the call instruction's offset in its chunk
  uint32_t callee;  // defined function index
};

class FuncEmitter : public RegCache {
 public:
  FuncEmitter(x86::Assembler& a, const ModuleInfo& m, uint32_t begin, uint32_t end)
      : RegCache(a), ops_(op_table()), m_(m), code_(m.code.data()), begin_(begin), end_(end) {
    starts_.reserve((end - begin) / 2);  // instructions take 2 words or more, most of them
  }

  // Checks that every instruction is handled (no code is emitted when not) and finds the branch
  // targets.
  bool scan();

  // The locals that may be read before they are written on some way from the entry (a read whose
  // slots are not known exactly counts as reading all). Only these need their zero in a direct
  // call's frame.
  std::vector<uint32_t> read_before_written(const CompiledFunc& c) const;
  // Whether the function has a loop (a branch back); the defined functions it calls directly.
  bool call_facts(std::vector<uint32_t>& callees) const;
  // Takes over the buffers emit fills from an emitter that is done with its function (their
  // room, not what they hold), before emit.
  void reuse(FuncEmitter& done) {
    auto take = [](auto& mine, auto& theirs) {
      mine.swap(theirs);
      mine.clear();
    };
    take(labels_, done.labels_);
    take(traps_, done.traps_);
    take(visit_, done.visit_);
    take(gone_, done.gone_);
    take(inl_bufs_, done.inl_bufs_);
    take(live_, done.live_);
    take(stubs_, done.stubs_);
    take(tables_, done.tables_);
    take(head_map_, done.head_map_);
    take(in_state_, done.in_state_);
    take(maps_, done.maps_);
    take(states_, done.states_);
    take(refunds_, done.refunds_);
    take(slow_calls_, done.slow_calls_);
    take(host_stubs_, done.host_stubs_);
    take(last_write_, done.last_write_);
    take(join_dirty_, done.join_dirty_);
    take(joined_, done.joined_);
    take(join_direct_, done.join_direct_);
    take(invariant_get_, done.invariant_get_);
    take(merged_, done.merged_);
  }
  bool starts_at(uint32_t pos) const {
    for (auto [p, o] : starts_)
      if (p == pos) return true;
    return false;
  }
  void emit(Label entry, Label fast, Label inner, uint32_t fast_pos, const ModuleFuncs* mod);

 private:
  const OpTable& ops_;
  const ModuleInfo& m_;
  const uint32_t* code_;
  uint32_t begin_, end_;
  const ModuleFuncs* mod_ = nullptr;
  std::vector<std::pair<uint32_t, Op>> starts_;
  std::vector<uint8_t> target_;
  std::vector<Label> labels_;
  Label trap_label_, exit_label_;
  std::vector<std::pair<Label, TrapCode>> traps_;
  Label trap_by_code_[256];

  Label at(uint32_t pos) {
    if (pos < begin_ || pos >= end_ || !labels_[pos - begin_].isValid()) throw Unsupported{};
    return labels_[pos - begin_];
  }
  // One way out per trap code. Values only in registers are left there: a trap ends the frame
  // and nothing reads it any more.
  Label trap(TrapCode c) {
    Label& l = trap_by_code_[(uint8_t)c];
    if (l.isValid()) return l;
    l = a_.newLabel();
    traps_.emplace_back(l, c);
    return l;
  }

  bool lazy_ = false;  // the instruction being emitted may leave its result in a spare only
  uint32_t banned_gp_ = 0;  // spares this function never takes (rbp and r15 in a keeper)
  // A call to defined function `func` leaves rbp and r15 as they are: the callee keeps them, or
  // the call goes through the run-time (C++ saves them).
  bool callee_keeps(uint32_t func) const {
    uint32_t d = func - m_.n_func_imports;
    return func >= m_.n_func_imports && (!mod_->compiled[d] || mod_->keeps[d]);
  }
  // Around a call that leaves rbp and r15 alone and writes the frame only from `frame` on: what
  // they hold for a slot below it is still that slot's value afterwards (stored or not).
  struct Kept {
    int64_t slot[2];
    uint32_t z = 0, dirty = 0;
  };
  Kept keep_across(uint32_t frame) {
    Kept k;
    for (int j = 0; j < 2; ++j) {
      int i = KEPT_GP[j];
      k.slot[j] = gp_slot_[i] >= 0 && (uint64_t)gp_slot_[i] < frame ? gp_slot_[i] : -1;
      if (k.slot[j] >= 0) k.z |= z32_ & (1u << i), k.dirty |= dirty_gp_ & (1u << i);
    }
    dirty_gp_ &= ~k.dirty;
    return k;
  }
  void kept_back(const Kept& k) {
    for (int j = 0; j < 2; ++j)
      if (k.slot[j] >= 0) gp_slot_[KEPT_GP[j]] = k.slot[j];
    z32_ |= k.z, dirty_gp_ |= k.dirty;
  }
  // The frame of the host call (or direct call to a keeper) about to be emitted (0: none): a
  // value rbp holds for a slot below it may stay unstored across the call, which keeps rbp and
  // never reads those slots.
  uint64_t host_frame_ = 0;
  // Every result still only in a spare goes to its frame slot, unless every way on from
  // instruction `next` writes the slot before anything could read it.
  // `args_at`: the call whose argument moves follow (see dead_at).
  void flush(size_t next, size_t args_at = SIZE_MAX) {
    for (int i = 0; i < N_GP; ++i) {
      if (kept_gp(i) && gp_slot_[i] >= 0 && (uint64_t)gp_slot_[i] < host_frame_) continue;  // stays there
      // a direct call gives rdi and rsi up before its callee's parameters are moved from there
      size_t at = spare_gp(i) == x86::rdi || spare_gp(i) == x86::rsi ? SIZE_MAX : args_at;
      size_t budget = home_gp_[i] >= 0 && home_gp_[i] == gp_slot_[i] ? DEAD_SCAN_MAX : DEAD_SCAN;
      if ((dirty_gp_ >> i & 1) && dead_at((uint32_t)gp_slot_[i], next, budget, at)) dirty_gp_ &= ~(1u << i);
      else clean_gp(i);
    }
    for (int i = 0; i < N_XMM; ++i) {
      size_t budget = home_xmm_[i] >= 0 && home_xmm_[i] == xmm_slot_[i] ? DEAD_SCAN_MAX : DEAD_SCAN;
      if ((dirty_xmm_ >> i & 1) && dead_at((uint32_t)xmm_slot_[i], next, budget, args_at)) dirty_xmm_ &= ~(1u << i);
      else clean_xmm(i);
    }
  }
  // Whether slot k is written before it is read on every way from instruction `next`, looking
  // only through instructions whose operands are known exactly (anything else counts as a read).
  // When `args_at` is `next`, a call whose argument moves still take their sources from the
  // registers: its reads of them do not count.
  bool dead_at(uint32_t k, size_t next, size_t budget = DEAD_SCAN, size_t args_at = SIZE_MAX) const;
  static constexpr size_t DEAD_SCAN = 32, DEAD_SCAN_MAX = 64;
  mutable std::vector<uint32_t> visit_;  // dead_at's marks: the instructions seen in this scan
  // Per instruction: a computation that cannot trap, call or touch memory whose result no way
  // on reads before writing it again. It gets no code; its run's fuel is charged as before (the
  // charges are words of their own).
  std::vector<uint8_t> gone_;
  void find_gone();
  static bool removable(Op o) {
    return trap_free(o) && !compare_op(o);  // a compare's charge ahead may be merged with its branch's
  }
  mutable uint32_t stamp_ = 0;
  // Where dead_at's scan runs out of steps (a way round a long loop body): the locals live on
  // entry to each instruction, from one backward pass over the whole function (made on first
  // need; none for a very large function).
  mutable std::vector<uint64_t> live_;
  mutable size_t live_words_ = 0;
  mutable bool live_done_ = false;
  static constexpr size_t LIVE_BITS_MAX = size_t(1) << 22;
  void compute_liveness() const;
  bool live_in(uint32_t k, size_t n) const;
  // For a call: 1 when it may read slot k (an argument, the table index, or the callee's frame
  // from `frame` up), 2 when its argument moves write k first, else 0 (a call leaves the caller's
  // slots below its frame alone); -1 for any other instruction. A host call reads only its
  // parameters: what lies above them is dead there (a re-entry may build its frames on it).
  int call_touches(Op o, const uint32_t* ip, uint32_t k) const {
    bool host = o == OP_call_host || o == OP_call_host_args;
    auto above = [&] {
      if (k < ip[2]) return 0;
      return host && k - ip[2] >= m_.func_type(ip[1]).params.size() ? 2 : 1;
    };
    switch (o) {
      case OP_call: case OP_call_host:
        return above();
      case OP_call_args: case OP_call_host_args:
        for (uint32_t j = 0; j < ip[3]; ++j) {
          if (ip[5 + 2 * j] == k) return 1;
          if (ip[4 + 2 * j] == k) return 2;
        }
        return above();
      case OP_call_indirect:
        return k >= ip[4] || k == ip[3];
      default:
        return -1;
    }
  }
  std::vector<uint32_t> index_of_;
  // Whether a copy of slot k in a register will be used: it is read before it is written again
  // in the next few instructions of this straight-line run, or the loop around keeps it.
  bool worth_keeping(uint32_t k) const {
    if (homed(k)) return true;
    if (loop_map_ >= 0) {
      const Cache& c = maps_[(size_t)loop_map_];
      for (int i = 0; i < N_GP; ++i)
        if (c.gp[i] == (int64_t)k) return true;
      for (int i = 0; i < N_XMM; ++i)
        if (c.xmm[i] == (int64_t)k) return true;
    }
    for (size_t m = cur_ + 1; m < starts_.size() && m <= cur_ + LOOKAHEAD; ++m) {
      auto [p, o] = starts_[m];
      if (target_[p - begin_] && !(last_src_[p - begin_] < p)) return false;  // a loop head
      if (o == OP_ret) return k == 0 && nresults_ == 1;  // handed over in a register
      uint32_t rd[4];
      bool xmm = false;
      int nr = slot_reads(o, code_ + p, rd, xmm);
      for (int r = 0; r < nr; ++r)
        if (rd[r] == k) return true;
      if (slot_write(o, code_ + p) == (int64_t)k) return false;
      if (o == OP_call || o == OP_call_args || o == OP_call_host || o == OP_call_host_args ||
          o == OP_call_indirect) {
        // an argument: the moves into the callee's frame and spares take it from its register
        if (o == OP_call_args || o == OP_call_host_args)
          for (uint32_t j = 0; j < code_[p + 3]; ++j)
            if (code_[p + 5 + 2 * j] == k) return true;
        // a parameter computed in place, handed to a compiled callee in a spare as well
        if ((o == OP_call || o == OP_call_args) && k >= code_[p + 2] && k - code_[p + 2] < reg_params(code_[p + 1]))
          return true;
        return false;
      }
    }
    return false;
  }
  static constexpr size_t LOOKAHEAD = 8;
  void st64(uint32_t k, const x86::Gp& r) {
    bool keep = worth_keeping(k);
    if (!keep || !lazy_) a_.mov(slot(k), r.r64());
    forget(k);
    if (!keep) {
      take_result_facts(false, -1);
      return;
    }
    int i = pick(false, k, 0);
    release(false, i, k);
    a_.mov(spare_gp(i), r.r64());
    gp_slot_[i] = k;
    if (lazy_) dirty_gp_ |= 1u << i;
    take_result_facts(false, i);
    rehome(k);
  }
  // A constant no register will take goes to its frame word as an immediate (no way through a
  // register); true when stored.
  bool const_to_frame(uint32_t k, uint64_t v) {
    if (homed(k) || worth_keeping(k) || (int64_t)v != (int64_t)(int32_t)v) return false;
    a_.mov(slot(k), (int32_t)v);
    forget(k);
    return true;
  }
  void st_zero(uint32_t k) {
    a_.mov(slot(k), 0);
    forget(k);
    rehome(k);
  }
  void stsd(uint32_t k, const x86::Xmm& x) {
    bool keep = worth_keeping(k);
    if (!keep || !lazy_) a_.movsd(slot(k), x);
    forget(k);
    if (!keep) {
      take_result_facts(true, -1);
      return;
    }
    int i = pick(true, k, 0);
    release(true, i, k);
    a_.movapd(spare_xmm(i), x);
    xmm_slot_[i] = k;
    if (lazy_) dirty_xmm_ |= 1u << i;
    take_result_facts(true, i);
    rehome(k);
  }
  // The register a result for slot k is computed in: a spare when a later read will take it
  // from there (never one holding a slot in `reads`), else rax / xmm0. put_gp / put_xmm then
  // make it slot k's value.
  // The first of `reads` is moved into the result register first, so its register may be the
  // result's when it is the slot written (x = x + 1). Slot k's old value is dropped then: a
  // trap before the write ends the frame, nothing reads it.
  int res_gp_ = -1, res_xmm_ = -1;
  x86::Gp dst_gp(uint32_t k, std::initializer_list<uint32_t> reads) {
    res_gp_ = -1;
    if (!worth_keeping(k)) return x86::rax;
    int i = pick(false, k, busy_mask(false, k, reads));
    if (i < 0) return x86::rax;
    release(false, i, k);
    res_gp_ = i;
    return spare_gp(i);
  }
  // The spare for a new value of slot k: the register the innermost loop head keeps k in, a free
  // one, a clean one, then the next in turn; pinned ones last, never one in `busy` (-1 then).
  int pick(bool xmm, uint32_t k, uint32_t busy) {
    int n = xmm ? N_XMM : N_GP;
    const int64_t* slots = xmm ? xmm_slot_ : gp_slot_;
    uint32_t pinned = xmm ? pinned_xmm_ : pinned_gp_, dirty = xmm ? dirty_xmm_ : dirty_gp_;
    int& next = xmm ? next_xmm_ : next_gp_;
    // a home is its slot's or nobody's
    if (!xmm) {
      busy |= banned_gp_;
      int h = home_of(k);
      busy |= home_mask_ & ~(h >= 0 ? 1u << h : 0u);
    } else {
      int h = home_xmm_of(k);
      busy |= home_xmm_mask_ & ~(h >= 0 ? 1u << h : 0u);
    }
    for (int i = 0; i < n; ++i)
      if (slots[i] == (int64_t)k && !(busy >> i & 1)) return i;
    if (loop_map_ >= 0) {
      const Cache& c = maps_[(size_t)loop_map_];
      const int64_t* m = xmm ? c.xmm : c.gp;
      for (int i = 0; i < n; ++i)
        if (m[i] == (int64_t)k && !(busy >> i & 1)) return i;
    }
    for (int i = 0; i < n; ++i)
      if (slots[i] < 0 && !((pinned | busy) >> i & 1)) return i;
    // the value read again last (or not soon at all) gives way, a stored one before another
    int best = -1, best_score = -1;
    for (int j = 0; j < n; ++j) {
      int i = (next + j) % n;
      if ((pinned | busy) >> i & 1) continue;
      int score = 2 * next_read((uint32_t)slots[i]) + !(dirty >> i & 1);
      if (score > best_score) best = i, best_score = score;
    }
    if (best < 0)
      for (int j = 0; j < n && best < 0; ++j)
        if (!(busy >> ((next + j) % n) & 1)) best = (next + j) % n;
    if (best >= 0) next = (best + 1) % n;
    return best;
  }
  // How many instructions on slot k is read next in this straight-line run (LOOKAHEAD + 1 when
  // it is written first, a call that does not read it comes first, or not within the look-ahead;
  // a label ends the look at LOOKAHEAD).
  int next_read(uint32_t k) const {
    for (size_t m = cur_ + 1, d = 1; m < starts_.size() && d <= LOOKAHEAD; ++m, ++d) {
      auto [p, o] = starts_[m];
      if (target_[p - begin_]) return (int)LOOKAHEAD;
      if (int c = call_touches(o, code_ + p, k); c >= 0) return c == 1 ? (int)d : (int)LOOKAHEAD + 1;
      uint32_t rd[4];
      bool xmm = false;
      int nr = slot_reads(o, code_ + p, rd, xmm);
      for (int r = 0; r < nr; ++r)
        if (rd[r] == k) return (int)d;
      if (slot_write(o, code_ + p) == (int64_t)k) return (int)LOOKAHEAD + 1;
    }
    return (int)LOOKAHEAD + 1;
  }
  // Empties spare i for a new value of slot k: what it holds goes to the frame unless nothing
  // can read it there (slot k itself, about to be written, or a dead slot).
  // Slot k's own old value stays readable there until the result is put.
  void release(bool xmm, int i, uint32_t k) {
    int64_t* slots = xmm ? xmm_slot_ : gp_slot_;
    uint32_t& dirty = xmm ? dirty_xmm_ : dirty_gp_;
    bool own = slots[i] == (int64_t)k;
    if ((dirty >> i & 1) && slots[i] >= 0 && (own || dead_at((uint32_t)slots[i], cur_)))
      dirty &= ~(1u << i);
    if (xmm) clean_xmm(i);
    else clean_gp(i);
    if (!own) {
      slots[i] = -1;
      drop_facts(xmm, i);
    }
  }
  void put_gp(uint32_t k, const x86::Gp& r) {
    if (res_gp_ < 0) {
      st64(k, r);
      return;
    }
    int i = res_gp_;
    res_gp_ = -1;
    if (!lazy_) a_.mov(slot(k), spare_gp(i));
    forget(k);
    gp_slot_[i] = k;
    if (lazy_) dirty_gp_ |= 1u << i;
    take_result_facts(false, i);
    rehome(k);
  }
  x86::Xmm dst_xmm(uint32_t k, std::initializer_list<uint32_t> reads) {
    res_xmm_ = -1;
    if (!worth_keeping(k)) return x86::xmm0;
    int i = pick(true, k, busy_mask(true, k, reads));
    if (i < 0) return x86::xmm0;
    release(true, i, k);
    res_xmm_ = i;
    return spare_xmm(i);
  }
  void put_xmm(uint32_t k, const x86::Xmm& x) {
    if (res_xmm_ < 0) {
      stsd(k, x);
      return;
    }
    int i = res_xmm_;
    res_xmm_ = -1;
    if (!lazy_) a_.movsd(slot(k), spare_xmm(i));
    forget(k);
    xmm_slot_[i] = k;
    if (lazy_) dirty_xmm_ |= 1u << i;
    take_result_facts(true, i);
    rehome(k);
  }
  // A commutative operator whose second operand is in a spare and dead from here: the result is
  // made in that spare (no copy of the first operand). True when emitted.
  bool in_dead_operand(Op o, const uint32_t* ip, InstId id, bool wide) {
    bool comm = o == OP_i32_mul || o == OP_i32_and || o == OP_i32_or || o == OP_i32_xor || o == OP_i64_mul ||
                o == OP_i64_and || o == OP_i64_or || o == OP_i64_xor;
    int h = comm ? gp_of(ip[3]) : -1;
    if (h < 0 || ip[1] == ip[2] || ip[2] == ip[3] || homed(ip[3]) || home_gp_[h] >= 0 || !worth_keeping(ip[1]) ||
        !dead_at(ip[3], cur_ + 1))
      return false;
    x86::Gp d = wide ? spare_gp(h) : spare_gp(h).r32();
    gop(id, d, ip[2], wide);
    gp_slot_[h] = -1, dirty_gp_ &= ~(1u << h), drop_facts(false, h);  // the operand's value is dead
    for (int i = 0; i < N_XMM; ++i)
      if (xmm_slot_[i] == (int64_t)ip[3]) xmm_slot_[i] = -1, dirty_xmm_ &= ~(1u << i), drop_facts(true, i);
    res_z32_ = !wide;
    res_gp_ = h;
    put_gp(ip[1], spare_gp(h));
    return true;
  }
  // An 8-byte load into slot k that the next reader takes as a float goes to a float spare (the
  // address from `ea`, made after the spare is chosen). True when emitted.
  template <class EA> bool load_float(uint32_t k, EA ea) {
    // a float home takes the load itself: no way through a general register into it
    if (home_of(k) >= 0 || (!float_next(k) && home_xmm_of(k) < 0)) return false;
    x86::Xmm x = dst_xmm(k, {});
    if (x == x86::xmm0) return false;
    x86::Mem m = ea();
    m.setSize(8);
    guard_here();
    a_.movsd(x, m);
    put_xmm(k, x);
    return true;
  }
  bool float_next(uint32_t k) const {
    for (size_t m = cur_ + 1; m < starts_.size() && m <= cur_ + LOOKAHEAD; ++m) {
      auto [p, o] = starts_[m];
      if (target_[p - begin_]) return false;
      uint32_t rd[4];
      bool xmm = false;
      int nr = slot_reads(o, code_ + p, rd, xmm);
      for (int r = 0; r < nr; ++r)
        if (rd[r] == k) return xmm;
      if (slot_write(o, code_ + p) == (int64_t)k || call_touches(o, code_ + p, k) >= 0) return false;
    }
    return false;
  }
  // `cmp r, slot k`, with a known value as an immediate
  void cmp_op(const x86::Gp& r, uint32_t k, bool wide) {
    if ((int64_t)k == red_slot_ && !wide) {
      a_.cmp(r, x86::dword_ptr(x86::rsp, -8 * red_j_));
      red_slot_ = -1;
      return;
    }
    uint64_t v;
    if (known(k, v) && (!wide || (int64_t)v == (int64_t)(int32_t)v)) {
      a_.cmp(r, (int32_t)v);
      return;
    }
    gop(x86::Inst::kIdCmp, r, k, wide);
  }
  // Whether constant v for slot k needs neither a register nor its frame word: the next few
  // instructions of this straight-line run take it only as an immediate (an address, a compare's
  // second operand) and every way on writes k before anything else reads it.
  bool const_only_immediate(uint32_t k, uint64_t v) const;
  // Code placed after the function: the rare side of a branch, which leaves the spare registers
  // and the frame alone, so the way back needs no join.
  struct Stub {
    Label at, back;
    enum Kind : uint8_t { Charge, NanF64, NanF32 } kind;
    uint32_t cost;
    int32_t map = -1;  // Charge: the target's registers to bring up to date (-1: none)
    Cache cache{};     // the registers at the branch
    int reg = 0;       // NanF64: the xmm register, NanF32: the general one (by its id)
    uint32_t dgp = 0, dxmm = 0;  // Charge: the values only in registers at the branch
    uint32_t target = 0;         // Charge: the target position
    uint32_t pre_add = 0;        // Charge: fuel given back first (charged ahead on the way here)
    uint32_t full = 0;           // Charge: the branch's whole cost when part of it is paid already
    int64_t ck = -1;             // Charge: a homed slot whose constant only this way makes (see defer_const)
    uint64_t cv = 0;
    int8_t cgp = -1, cxmm = -1;  // ... and its home
  };
  std::vector<Stub> stubs_;
  struct JumpTable {
    Label at;
    std::vector<Label> to;
  };
  std::vector<JumpTable> tables_;
  std::vector<uint32_t> first_src_, last_src_;
  std::vector<int32_t> head_map_, in_state_;
  std::vector<Cache> maps_, states_;
  bool reachable_ = true;  // the code being emitted can be reached from above
  size_t cur_ = 0;         // index in starts_ of the instruction being emitted
  int32_t loop_map_ = -1;  // the registers of the innermost loop head so far

  // Before a loop head: the values its body reads most, loaded into spares on the way in.
  void preload(size_t first, uint32_t last_pos);
  // Before the head of an innermost loop that calls nothing but the host: its busiest locals get
  // a home each for the whole loop (see RegCache), loaded there unless dead at the head.
  void choose_homes(size_t first, uint32_t last_pos);
  uint32_t home_end_ = 0;  // the loop's last position
  uint32_t fast_pos_ = UINT32_MAX;
  static constexpr int MAX_HOMES = 6, MAX_XMM_HOMES = 4;
  // After a call in that loop: a home the call spent holds its slot again, loaded from the
  // frame (which flush left current) unless the slot is dead there.
  void homes_after_call() {
    for (int i = 0; i < N_XMM; ++i) {
      if (home_xmm_[i] < 0 || xmm_slot_[i] == home_xmm_[i]) continue;
      uint32_t k = (uint32_t)home_xmm_[i];
      if (gp_of(k) >= 0 || !dead_at(k, cur_ + 1, DEAD_SCAN_MAX)) {
        rehome(k);
        continue;
      }
      xmm_slot_[i] = k;
      drop_facts(true, i);
    }
    for (int i = 0; i < N_GP; ++i) {
      if (home_gp_[i] < 0 || gp_slot_[i] == home_gp_[i]) continue;
      uint32_t k = (uint32_t)home_gp_[i];
      if (gp_of(k) >= 0 || !dead_at(k, cur_ + 1, DEAD_SCAN_MAX)) {
        rehome(k);
        continue;
      }
      gp_slot_[i] = k;
      drop_facts(false, i);
    }
  }

  // ---- a constant for a homed local that every way on from the next conditional branch but
  // the taken one writes again before reading (a default the branch's fall-through replaces):
  // made only in the taken way's stub. Until the branch nothing reads the local; its home keeps
  // the claim, holding a dead value.
  struct Deferred {
    int64_t k = -1;
    uint64_t v = 0;
    uint32_t at = 0;  // the branch's position
  };
  Deferred deferred_;
  static constexpr size_t DEFER_SCAN = 16;
  // True when the constant v for slot k is left to the next branch's taken way.
  bool defer_const(uint32_t k, uint64_t v);
  // In a stub: slot k gets the deferred constant v in its home (not stored yet).
  void make_deferred(const Stub& st) {
    uint64_t v = st.cv;
    if (st.cgp >= 0) {
      if (v >> 32) a_.mov(spare_gp(st.cgp), v);
      else a_.mov(spare_gp(st.cgp).r32(), (uint32_t)v);
      gp_slot_[st.cgp] = st.ck, dirty_gp_ |= 1u << st.cgp;
    } else {
      x86::Xmm x = spare_xmm(st.cxmm);
      if (v) {
        a_.mov(x86::rax, v);
        a_.movq(x, x86::rax);
      } else {
        a_.xorps(x, x);
      }
      xmm_slot_[st.cxmm] = st.ck, dirty_xmm_ |= 1u << st.cxmm;
    }
  }

  // Charges `cost` (a word of the code); traps without charging when too little is left.
  void charge(uint32_t cost) {
    if (!cost) return;
    a_.sub(FUEL, (uint32_t)cost);
    a_.jl(refund(cost));
  }
  // Where a charge that went below zero gives the fuel back before the trap (one per amount).
  Label refund(uint32_t cost) {
    for (auto& r : refunds_)
      if (r.first == cost) return r.second;
    refunds_.emplace_back(cost, a_.newLabel());
    return refunds_.back().second;
  }
  std::vector<std::pair<uint32_t, Label>> refunds_;
  struct RegArg {
    uint32_t to, from;
    int8_t gp, xmm;  // the spare holding `from` at the call, or -1
  };
  struct SlowCall {
    Label low, done;
    uint32_t func, frame;
    bool one_result;
    uint32_t nreg = 0;
    RegArg reg[N_PARAM_REGS] = {};
    Label checks, checked;  // the stack limit and floor one by one, and the way back
    uint32_t pre = 0;       // the callee's charge, made already (with the run before)
  };
  std::vector<SlowCall> slow_calls_;
  // A () -> i32 import, maybe a leaf: the way through the instance's entry when it is none, and
  // a negative value (LEAF_FAILED or a sign-extended result), after the function.
  struct HostStub {
    Label general, odd, back, done, failed;
    uint32_t frame;
    int8_t res = -1;  // the spare that takes the value, or -1: the frame word
  };
  std::vector<HostStub> host_stubs_;
  void emit_host_stubs();
  // A branch's target label; a join reached only by earlier branches (and maybe from above)
  // learns what the registers hold on this way in.
  // A way through a stub (`via_stub`) takes no part: its stub brings the registers to what the
  // join keeps (placed after the function, when that is known).
  Label target(uint32_t instr, uint32_t off_word, bool via_stub = false) {
    uint32_t t = (uint32_t)((int32_t)instr + (int32_t)off_word);
    if (t > instr && t < end_ && last_src_[t - begin_] < t) {
      int32_t& in = in_state_[t - begin_];
      if (in < 0) {
        in = (int32_t)states_.size();
        states_.push_back(snapshot());
        join_dirty_.emplace_back(0, 0);
        join_direct_.push_back(!via_stub);
      } else if (!via_stub) {
        if (join_direct_[(size_t)in]) meet(states_[(size_t)in]);
        else states_[(size_t)in] = snapshot();  // the first way that cannot adapt
        join_direct_[(size_t)in] = true;
      }
      if (!via_stub) add_dirty(join_dirty_[(size_t)in]);
    }
    return at(t);
  }
  std::vector<uint8_t> join_direct_;  // per join: a way jumps there without a stub
  // The join at position t once placed (its index in joined_), or -1.
  int32_t join_at(uint32_t t) const {
    if (t < begin_ || t >= end_ || head_map_[t - begin_] >= 0 || last_src_[t - begin_] >= t) return -1;
    int32_t in = in_state_[t - begin_];
    return in >= 0 && (size_t)in < joined_.size() ? in : -1;
  }
  // Placing a join reached by earlier ways: drops from c (the registers the ways that jump
  // straight here agree on) what the other ways lack and nothing reads soon, marks in jd what
  // a way leaves unstored in a register c keeps, and brings the way from above to c.
  void conform_join(Cache& c, std::pair<uint32_t, uint32_t>& jd, uint32_t p, size_t n);
  // Jump taken when the flags say `cc`: [off][taken cost][fall-through cost] at ip[k].
  // The loop head's registers at target position t, or -1.
  int32_t map_at(uint32_t pos, uint32_t off) const {
    uint32_t t = (uint32_t)((int32_t)pos + (int32_t)off);
    return t >= begin_ && t < end_ ? head_map_[t - begin_] : -1;
  }
  // A taken side placed after the function: its charge and the target's registers.
  Label branch_stub(uint32_t cost, Label to, int32_t map, uint32_t t) {
    Stub st{a_.newLabel(), to, Stub::Charge, cost, map, snapshot()};
    st.dgp = dirty_gp_, st.dxmm = dirty_xmm_, st.target = t;
    stubs_.push_back(st);
    return st.at;
  }
  void cond_branch(x86::CondCode cc, const uint32_t* ip, uint32_t pos, int k) {
    int32_t map = map_at(pos, ip[k]);
    bool dc = deferred_.k >= 0 && deferred_.at == pos;  // the taken way makes a constant first
    uint32_t t = (uint32_t)((int32_t)pos + (int32_t)ip[k]);
    if (rot_branch_) {
      Label to = target(pos, ip[k], true);
      // a rotated head's exit test at a back edge: the fall-through run is charged already;
      // staying in the loop is the jump taken, the exit goes through its stub
      Label st = branch_stub(ip[k + 1], to, map, t);
      stubs_.back().pre_add = rot_fall_;
      a_.j(x86::negateCond(cc), rot_body_);
      a_.jmp(st);
      rot_jumped_ = true;
      return;
    }
    uint32_t pre = pre_charged_;
    pre_charged_ = 0;
    uint32_t taken = ip[k + 1] - pre;
    if (taken == 0 && map < 0 && !(dirty_gp_ | dirty_xmm_) && !dc) {
      a_.j(cc, target(pos, ip[k]));
    } else if (map >= 0 && t < pos && !dc) {
      back_edge_in_line(cc, taken, ip[k + 1], map, t);
    } else {
      Label to = target(pos, ip[k], true);
      a_.j(cc, branch_stub(taken, to, map, t));
      stubs_.back().full = ip[k + 1];
      if (dc) {
        Stub& st = stubs_.back();
        st.ck = deferred_.k, st.cv = deferred_.v;
        st.cgp = (int8_t)home_of((uint32_t)deferred_.k), st.cxmm = (int8_t)home_xmm_of((uint32_t)deferred_.k);
        deferred_.k = -1;
      }
    }
    charge_rest(ip[k + 2] - pre, ip[k + 2]);
  }
  // A conditional branch back to a loop head (the way most rounds take): its way there in line,
  // as its stub would be, and the way on (out of the loop) jumps past it. The registers' books
  // stay as at the branch for the way on.
  void back_edge_in_line(x86::CondCode cc, uint32_t cost, uint32_t full, int32_t map, uint32_t t) {
    Label on = a_.newLabel();
    a_.j(x86::negateCond(cc), on);
    Cache c = snapshot();
    uint32_t dg = dirty_gp_, dx = dirty_xmm_, z = z32_, cn = cn_, fin = fin_;
    int ng = next_gp_, nx = next_xmm_;
    edge_stores(t);
    charge_rest(cost, full, false);
    fixup(maps_[(size_t)map]);
    a_.jmp(at(t));
    restore(c);
    dirty_gp_ = dg, dirty_xmm_ = dx, z32_ = z, cn_ = cn, fin_ = fin, next_gp_ = ng, next_xmm_ = nx;
    a_.bind(on);  // reached only from the branch: the registers are as there
  }
  // ---- a charge followed by the next branch's charge ahead of its compare, with only quiet
  // instructions between them (nothing that can trap, store, call or branch, so nothing shows
  // which of the two points the fuel ran out at), is made as one; when that fails, the way out
  // charges the first part alone and traps at the second, with the interpreter's fuel left
  struct MergedCharge {
    Label at;
    uint32_t total, first, first_refund;
    int64_t call_end = -1;  // the second part a call's in line: the slot its frame ends at
  };
  std::vector<MergedCharge> merged_;
  uint32_t merged_pre_ = 0;       // the next branch's charge, made already
  size_t merged_idx_ = SIZE_MAX;  // ... by an earlier charge, for instruction merged_idx_
  static constexpr size_t MERGE_SCAN = 24;
  // Neither traps nor stores nor leaves the straight line: its results only.
  static bool quiet(Op o) {
    return simple(o) && !(o >= OP_i32_load && o <= OP_i64_store32) && !(o >= OP_i32_div_s && o <= OP_i32_rem_u) &&
           !(o >= OP_i64_div_s && o <= OP_i64_rem_u) && !(o >= OP_load32_add && o <= OP_store64_shl) &&
           o != OP_i32_store_imm && o != OP_i64_store_imm && o != OP_i32_store8_imm;
  }
  // A division by a constant of the function that cannot trap (not by zero, a signed quotient
  // not by -1).
  bool quiet_division(Op o, const uint32_t* ip) const {
    bool wide = o >= OP_i64_div_s && o <= OP_i64_rem_u;
    if (!wide && !(o >= OP_i32_div_s && o <= OP_i32_rem_u)) return false;
    uint64_t v;
    if (!pool_const(ip[3], v)) return false;
    if (!wide) v &= 0xffffffffu;
    uint64_t minus_one = wide ? ~0ull : 0xffffffffu;
    return v != 0 && !(v == minus_one && (o == OP_i32_div_s || o == OP_i64_div_s));
  }
  // What the first conditional branch from instruction m on charges before its compare (see
  // pre_charge) when only quiet instructions come before it, or 0; `at`: that branch (or its
  // compare). The first instruction may start a rotated loop's body (the caller adds the charge
  // to what the back edges pay); no other may start anything.
  uint32_t pre_charge_at(size_t m, size_t& at) const {
    if (in_copy_ || rot_branch_) return 0;
    for (size_t d = 0; m < starts_.size() && d < MERGE_SCAN; ++m, ++d) {
      auto [p, o] = starts_[m];
      if (target_[p - begin_] || p == fast_pos_ || (d && rot_from_.size() && rot_from_[m] != SIZE_MAX)) return 0;
      if (uint32_t t = branch_pre_charge(m)) {
        at = m;
        return t;
      }
      if (!quiet(o) && !quiet_division(o, code_ + p)) return 0;
    }
    return 0;
  }
  // What instruction m (a conditional branch or the compare right before one) charges ahead
  // of its compare, or 0.
  uint32_t branch_pre_charge(size_t m) const {
    auto [p, o] = starts_[m];
    if (o == OP_call || o == OP_call_args) {
      // a callee in line: its entry's charge (made after the stack-limit check)
      const CompiledFunc* c = inline_ok(code_[p + 1]) ? &m_.funcs[code_[p + 1] - m_.n_func_imports] : nullptr;
      return c && code_[c->code_offset] == code_word_fuel_ ? code_[c->code_offset + 1] : 0;
    }
    if (o == OP_br) {
      // a plain jump's own charge, unless it is a rotated loop's back edge (which charges more)
      const uint32_t* ip = code_ + p;
      uint32_t t = (uint32_t)((int32_t)p + (int32_t)ip[1]);
      if (in_copy_ || t < begin_ || t >= end_ || index_of_[t - begin_] == UINT32_MAX) return 0;
      if (rot_plan_.size() && rot_plan_[index_of_[t - begin_]].body) return 0;
      return ip[2];
    }
    if (compare_op(o)) {
      if (m + 1 >= starts_.size()) return 0;
      std::tie(p, o) = starts_[m + 1];
      if (target_[p - begin_] || !cond_branch_op(o)) return 0;
    } else if (!cond_branch_op(o)) {
      return 0;
    }
    const uint32_t* ip = code_ + p;
    int k = o == OP_br_if || o == OP_br_unless ? 2 : 3;
    uint32_t taken = ip[k + 1], fall = ip[k + 2];
    if (taken == 0 || taken > fall || map_at(p, ip[k]) >= 0) return 0;
    return taken;
  }
  // Charges `cost` (refunding `refund` when too little is left) at the end of instruction
  // `n` (the last one it took), together with a later branch's charge as above.
  void charge_merged(uint32_t cost, uint32_t refund, size_t n) {
    size_t at = SIZE_MAX;
    uint32_t next = pre_charge_at(n + 1, at);
    if (!next) {
      a_.sub(FUEL, cost);
      a_.jl(this->refund(refund));
      return;
    }
    // a rotated loop's exit test: its back edges go on past this charge, so they pay it all
    if (n + 1 < starts_.size() && rot_from_.size() && rot_from_[n + 1] != SIZE_MAX)
      rot_plan_[rot_from_[n + 1]].fall += next;
    MergedCharge mc{a_.newLabel(), cost + next, cost, refund};
    if (auto [q, o] = starts_[at]; o == OP_call || o == OP_call_args)
      mc.call_end = code_[q + 2] + m_.funcs[code_[q + 1] - m_.n_func_imports].frame_slots + 2;
    a_.sub(FUEL, mc.total);
    a_.jl(mc.at);
    merged_.push_back(mc);
    merged_pre_ = next, merged_idx_ = at;
  }
  // Before a conditional branch's compare: the taken way's cost when the fall-through costs
  // no less (both ways pay that much), so the taken way needs no stub for its charge. Too
  // little fuel traps here without charging, as either way would at the branch (the compare
  // neither traps nor stores). Not to a loop head, whose registers need a stub anyway.
  uint32_t pre_charged_ = 0;
  void pre_charge(const uint32_t* ip, int k) {
    uint32_t taken = ip[k + 1], fall = ip[k + 2];
    if (pre_charged_ || in_copy_ || rot_branch_ || taken == 0 || taken > fall) return;
    if (map_at(code_pos(ip), ip[k]) >= 0) return;
    if (merged_pre_) {
      if (merged_pre_ != taken) throw Unsupported{};  // a compiler fault: charged another amount
      merged_pre_ = 0;
    } else {
      // a branch on a slot's value whose taken way has a stub anyway (values only in registers,
      // a deferred constant) charges there, and the fall-through pays all of its cost in one
      // check (nothing between here and the branch changes what is only in registers)
      Op o = starts_[cur_].second;
      bool plain = code_pos(ip) == starts_[cur_].first &&
                   (o == OP_br_if || o == OP_br_unless || o == OP_br_if_i32_eqz || o == OP_br_if_i32_nez);
      if (plain && ((dirty_gp_ | dirty_xmm_) || (deferred_.k >= 0 && deferred_.at == code_pos(ip)))) return;
      charge(taken);
    }
    pre_charged_ = taken;
  }
  uint32_t code_pos(const uint32_t* ip) const { return (uint32_t)(ip - code_); }
  // The same before a comparison whose next instruction is a conditional branch that nothing
  // jumps to (fused with it or testing its value).
  void pre_charge_next(size_t n) {
    if (n + 1 >= starts_.size()) return;
    auto [p, o] = starts_[n + 1];
    if (target_[p - begin_] || !cond_branch_op(o)) return;
    pre_charge(code_ + p, o == OP_br_if || o == OP_br_unless ? 2 : 3);
  }
  // Charges `rest` of a cost `full` of which the remainder is charged already: on too little
  // fuel, all of it goes back before the trap.
  void charge_rest(uint32_t rest, uint32_t full, bool merge = true) {
    if (!rest) return;
    if (merge) {
      charge_merged(rest, full, skip_ ? skip_ : cur_);
      return;
    }
    a_.sub(FUEL, rest);
    a_.jl(refund(full));
  }
  // Instructions that keep values only in registers across them: charges and branches, whose
  // ways store what their target does not take over.
  static bool edge_aware(Op o) {
    return o == OP_fuel || o == OP_br || o == OP_br_if || o == OP_br_unless ||
           (o >= OP_br_if_i32_eqz && o <= OP_br_unless_f64_ge);
  }
  bool written_from(uint32_t k, uint32_t p) const { return k < last_write_.size() && last_write_[k] >= p; }
  // Stores the values only in registers whose slot `keep` does not hold, unless the slot is
  // written before it is read from instruction `next` on.
  void store_unkept(const Cache& keep, size_t next) {
    for (int i = 0; i < N_GP; ++i)
      if ((dirty_gp_ >> i & 1) && !holds(keep, gp_slot_[i])) {
        if (dead_at((uint32_t)gp_slot_[i], next)) dirty_gp_ &= ~(1u << i);
        else clean_gp(i);
      }
    for (int i = 0; i < N_XMM; ++i)
      if ((dirty_xmm_ >> i & 1) && !holds(keep, xmm_slot_[i])) {
        if (dead_at((uint32_t)xmm_slot_[i], next)) dirty_xmm_ &= ~(1u << i);
        else clean_xmm(i);
      }
  }
  // On a way to position t: what the target does not take over goes to the frame. A loop head
  // takes the slots it keeps, a join what it keeps (known once it is placed: stubs come last).
  void edge_stores(uint32_t t) {
    if (!(dirty_gp_ | dirty_xmm_)) return;
    int32_t map = t >= begin_ && t < end_ ? head_map_[t - begin_] : -1;
    int32_t in = t >= begin_ && t < end_ ? in_state_[t - begin_] : -1;
    size_t next = index_of_[t - begin_];
    if (map >= 0) {
      store_unkept(maps_[(size_t)map], next);
    } else if (in >= 0 && (size_t)in < joined_.size() && last_src_[t - begin_] < t) {
      store_unkept(joined_[(size_t)in], next);
    } else {
      store_unkept(empty_cache(), next);
    }
  }
  std::vector<uint32_t> last_write_;
  std::vector<std::pair<uint32_t, uint32_t>> join_dirty_;  // per join: add_dirty's masks
  std::vector<Cache> joined_;                    // per join: what it keeps, once placed
  // Effective address (64-bit, zero-extended 32-bit index plus offset) in rax, checked when the
  // module has no guard region to fault in.
  void check_ea(uint32_t n) {
    if (guarded_) return;
    a_.lea(x86::rcx, x86::qword_ptr(x86::rax, (int32_t)n));
    a_.cmp(x86::rcx, mem_size());
    a_.ja(trap(TrapCode::MemoryOutOfBounds));
  }
  void ea_then_offset(uint32_t off) {
    // eax holds the 32-bit wrapped address
    if (off) {
      a_.mov(x86::ecx, off);
      a_.add(x86::rax, x86::rcx);
    }
  }
  // Loads m (by default [mb + rax]) into d.
  void load_n(Op o, const x86::Gp& d, x86::Mem m = x86::ptr(MB, x86::rax)) {
    guard_here();
    switch (o) {
      case OP_i32_load: case OP_f32_load: case OP_load32_add: case OP_load32_idx: case OP_load32_shl:
      case OP_i64_load32_u:
        m.setSize(4); a_.mov(d.r32(), m); break;
      case OP_i64_load: case OP_f64_load: case OP_load64_add: case OP_load64_idx: case OP_load64_shl:
        m.setSize(8); a_.mov(d.r64(), m); return;
      case OP_i32_load8_s: m.setSize(1); a_.movsx(d.r32(), m); break;
      case OP_i32_load8_u: case OP_i64_load8_u: m.setSize(1); a_.movzx(d.r32(), m); break;
      case OP_i32_load16_s: m.setSize(2); a_.movsx(d.r32(), m); break;
      case OP_i32_load16_u: case OP_i64_load16_u: m.setSize(2); a_.movzx(d.r32(), m); break;
      case OP_i64_load8_s: m.setSize(1); a_.movsx(d.r64(), m); return;
      case OP_i64_load16_s: m.setSize(2); a_.movsx(d.r64(), m); return;
      case OP_i64_load32_s: m.setSize(4); a_.movsxd(d.r64(), m); return;
      default: throw Unsupported{};
    }
    res_z32_ = true;  // a 32-bit destination
  }
  // Below this a static offset goes into the address (the bounds check adds the access size).
  static constexpr uint32_t DISP_LIMIT = 0x7fff0000u;
  // Address slot plus static offset in rax (the slot's 32 bits zero-extended), checked for an
  // access of n bytes; the displacement to use in the access.
  // A known address needs no register: one compare with the memory size.
  x86::Mem ea_checked(uint32_t addr_slot, uint32_t off, uint32_t n);
  // ---- slots whose value is known here: the function's loop constants, and slots a constant
  // was written to in this straight-line run
  struct KnownConst {
    uint32_t slot;
    uint64_t v;
    bool exact;  // else v bounds the slot's low 32 bits (as unsigned) from above
  };
  static constexpr int N_KNOWN = 8;
  KnownConst known_[N_KNOWN];
  int nknown_ = 0;
  // Slot k's value when it is one of the function's constants (true at every point).
  bool pool_const(uint32_t k, uint64_t& v) const {
    if (!func_ || !func_->nconsts || k < func_->const_base || k >= func_->const_base + func_->nconsts) return false;
    v = m_.const_pool[func_->const_offset + (k - func_->const_base)];
    return true;
  }
  bool known(uint32_t k, uint64_t& v) const {
    if (pool_const(k, v)) return true;
    for (int i = 0; i < nknown_; ++i)
      if (known_[i].slot == k && known_[i].exact) {
        v = known_[i].v;
        return true;
      }
    return false;
  }
  // An upper bound of slot k's low 32 bits as an unsigned number, when one is known.
  bool bound32(uint32_t k, uint64_t& b) const {
    if (known(k, b)) {
      b &= 0xffffffffu;
      return true;
    }
    for (int i = 0; i < nknown_; ++i)
      if (known_[i].slot == k) {
        b = known_[i].v;
        return true;
      }
    return false;
  }
  // A bound of the i32 result of instruction o (at ip) from its operands' bounds.
  bool result_bound(Op o, const uint32_t* ip, uint64_t& b) const;
  // Adds slot k's bound shifted left by s to b (false when k has none).
  bool add_bound(uint32_t k, uint32_t s, uint64_t& b) const {
    uint64_t x;
    if (!bound32(k, x)) return false;
    b += x << (s & 31);
    return true;
  }
  // Whether a fused address computed in 32 bits (its terms' bounds summed in b) cannot wrap and
  // an access of n bytes at it plus off needs no check.
  bool fused_inside(bool bounded, uint64_t b, uint32_t off, uint32_t n) const {
    return bounded && b <= 0xffffffffu && inside_min_memory(b, off, n);
  }
  // The fused address a + (b << s) (b < 0: a << s alone) plus off for an access of n bytes, as
  // the interpreter computes it in 32 bits: taken from the registers as they are when it can
  // neither wrap nor leave the declared memory, else in eax (one lea when both terms are in
  // registers) and checked.
  x86::Mem fused_ea(uint32_t a, int64_t b, uint32_t s, uint32_t off, uint32_t n);
  // Whether an access of n bytes at address + off, with address at most `bound`, stays inside
  // the memory's declared minimum (memory never shrinks, an import has at least that much).
  bool inside_min_memory(uint64_t bound, uint64_t off, uint32_t n) const {
    if (m_.memories.empty()) return false;
    return bound + off + n <= m_.memories[0].min * 65536ull;
  }
  void unknown(uint32_t k) {
    for (int i = 0; i < nknown_; ++i)
      if (known_[i].slot == k) known_[i--] = known_[--nknown_];
  }
  void note_known(uint32_t k, uint64_t v, bool exact = true) {
    unknown(k);
    if (nknown_ == N_KNOWN) {
      std::copy(known_ + 1, known_ + N_KNOWN, known_);
      --nknown_;
    }
    known_[nknown_++] = {k, v, exact};
  }
  static uint32_t access_size(Op o) {
    switch (o) {
      case OP_i32_load8_s: case OP_i32_load8_u: case OP_i64_load8_s: case OP_i64_load8_u:
      case OP_i32_store8: case OP_i64_store8: case OP_i32_store8_imm:
        return 1;
      case OP_i32_load16_s: case OP_i32_load16_u: case OP_i64_load16_s: case OP_i64_load16_u:
      case OP_i32_store16: case OP_i64_store16:
        return 2;
      case OP_i64_load: case OP_f64_load: case OP_load64_add: case OP_load64_idx: case OP_load64_shl:
      case OP_i64_store: case OP_store64_add: case OP_store64_idx: case OP_store64_shl: case OP_i64_store_imm:
        return 8;
      default: return 4;
    }
  }
  // A comparison whose only reader is the br_if / br_unless right after it: the branch tests
  // the flags (the value is never made). True when the branch was emitted.
  size_t skip_ = 0;
  bool fused_branch(x86::CondCode cc, uint32_t dst) {
    size_t m = cur_ + 1;
    if (m >= starts_.size()) return false;
    auto [p, o] = starts_[m];
    int k;  // where the branch's offset is
    bool when_zero;
    if (o == OP_br_if || o == OP_br_unless) k = 2, when_zero = o == OP_br_unless;
    else if (o == OP_br_if_i32_nez || o == OP_br_if_i32_eqz) k = 3, when_zero = o == OP_br_if_i32_eqz;
    else return false;
    if (target_[p - begin_]) return false;
    const uint32_t* ip = code_ + p;
    uint32_t t = (uint32_t)((int32_t)p + (int32_t)ip[k]);
    if (ip[1] != dst || t < begin_ || t >= end_ || index_of_[t - begin_] == UINT32_MAX) return false;
    if (!dead_at(dst, m + 1, DEAD_SCAN_MAX) || !dead_at(dst, index_of_[t - begin_], DEAD_SCAN_MAX)) return false;
    if (int h = home_of(dst); h >= 0) dirty_gp_ &= ~(1u << h);  // dead: its home keeps the claim
    else forget(dst);  // its old value is dead as well
    skip_ = m;  // before the branch: its charge looks past it
    cond_branch(when_zero ? x86::negateCond(cc) : cc, ip, p, k);
    return true;
  }
  // after the comparison (a store to clean a spare leaves the flags alone)
  void set_cc32(x86::CondCode cc, uint32_t dst) {
    if (fused_branch(cc, dst)) return;
    x86::Gp d = dst_gp(dst, {});
    a_.set(cc, d.r8());
    a_.movzx(d.r32(), d.r8());
    res_z32_ = true;
    put_gp(dst, d);
  }
  void store_f64_canon(uint32_t dst, const x86::Xmm& x = x86::xmm0) {
    Stub st{a_.newLabel(), a_.newLabel(), Stub::NanF64, 0};
    st.reg = (int)x.id();
    stubs_.push_back(st);
    a_.ucomisd(x, x);
    a_.jp(st.at);
    a_.bind(st.back);  // the stub only sets x (and rax)
    res_cn_ = true;
    put_xmm(dst, x);
  }
  // Slot k holds a finite f64 constant (not zero when `nonzero`).
  bool finite_const(uint32_t k, bool nonzero) const {
    uint64_t v;
    if (!known(k, v)) return false;
    double d = std::bit_cast<double>(v);
    return std::isfinite(d) && (!nonzero || d != 0);
  }
  // Slot k is in a float spare as an arithmetic result or a converted integer, or a finite
  // constant: no NaN but the canonical one.
  bool canonical_in(uint32_t k) const {
    int x = xmm_of(k);
    return (x >= 0 && (cn_ >> x & 1)) || finite_const(k, false);
  }
  // Slot k is a finite constant or in a float spare as a converted integer.
  bool finite_in(uint32_t k) const {
    int x = xmm_of(k);
    return (x >= 0 && (fin_ >> x & 1)) || finite_const(k, false);
  }
  // An f64 add/sub (or mul/div when `muldiv`) of slots a and b that gives the interpreter's
  // bits without canonicalising: no NaN can arise (a finite operand cannot meet an infinity of
  // the other sign; for * and / it is a constant other than zero) and a NaN operand is the
  // canonical one, which comes through as it is.
  bool no_new_nan(uint32_t a, uint32_t b, bool muldiv) const {
    if (muldiv) return (finite_const(b, true) && canonical_in(a)) || (finite_const(a, true) && canonical_in(b));
    return (finite_in(b) && canonical_in(a)) || (finite_in(a) && canonical_in(b));
  }
  // Float comparison of slots a, b (f64, or f32 when `f32`): the flags and the condition that
  // means "true"; `o` is the f64 form of the operator.
  x86::CondCode f_compare(Op o, uint32_t sa, uint32_t sb, bool& parity_false, bool f32 = false);
  // eq: ZF and not PF; ne: not ZF or PF. Leaves the truth in al.
  void f_truth(Op o, uint32_t sa, uint32_t sb, bool f32 = false) {
    bool pf;
    x86::CondCode cc = f_compare(o, sa, sb, pf, f32);
    if (!pf) {
      a_.set(cc, x86::al);
    } else if (o == OP_f64_eq) {
      a_.sete(x86::al);
      a_.setnp(x86::cl);
      a_.and_(x86::al, x86::cl);
    } else {
      a_.setne(x86::al);
      a_.setp(x86::cl);
      a_.or_(x86::al, x86::cl);
    }
  }
  // xmm0's f32 result to slot dst, NaN as the canonical pattern (upper half zero).
  void store_f32_canon(uint32_t dst) {
    Stub st{a_.newLabel(), a_.newLabel(), Stub::NanF32, 0};
    st.reg = (int)x86::eax.id();
    stubs_.push_back(st);
    a_.ucomiss(x86::xmm0, x86::xmm0);
    a_.jp(st.at);
    a_.movd(x86::eax, x86::xmm0);
    a_.bind(st.back);  // the stub only sets eax
    st64(dst, x86::rax);
  }
  // The interpreter's own function for a rare operator: bits in rdi (and rsi), bits out in rax.
  void pure_call(Op o, const uint32_t* ip) {
    // both operands read before either argument register is set (they may be spares)
    ld64(x86::rax, ip[2]);
    if (pure_binary(o)) ld64(x86::rcx, ip[3]);
    a_.mov(x86::rdi, x86::rax);
    if (pure_binary(o)) a_.mov(x86::rsi, x86::rcx);
    a_.mov(x86::rax, (uint64_t)(uintptr_t)native_pure_fn(o));
    call_out(x86::rax);
    st64(ip[1], x86::rax);
  }

  // [func][frame][n] then n pairs [callee slot][caller slot]
  // The first `nreg` parameters of a compiled callee go over in registers only: their frame
  // words are left to the callee (and to the way through the run-time, see direct_call).
  void arg_moves(const uint32_t* ip, uint32_t nreg = 0) {
    const uint32_t* mv = ip + 4;
    for (uint32_t k = 0; k < ip[3]; ++k, mv += 2) {
      forget(mv[0]);
      if (!reg_arg(ip, mv, nreg)) a_.mov(slot(mv[0]), src64(mv[1], x86::rax));
    }
  }
  static bool reg_arg(const uint32_t* ip, const uint32_t* mv, uint32_t nreg) {
    return mv[0] >= ip[2] && mv[0] - ip[2] < nreg && mv[1] < ip[2];
  }
  // How many parameters a direct call to `func` hands over in registers only.
  uint32_t reg_params(uint32_t func) const {
    if (func < m_.n_func_imports || !mod_->compiled[func - m_.n_func_imports]) return 0;
    return std::min(m_.funcs[func - m_.n_func_imports].nparams, N_PARAM_REGS);
  }
  // After a call: fuel, memory (a host may grow it) and the callee's trap, if any.
  void after_call() {
    a_.mov(FUEL, x86::qword_ptr(ST, offsetof(NativeState, fuel)));
    a_.mov(MB, x86::qword_ptr(ST, offsetof(NativeState, mem_base)));
    a_.test(x86::eax, x86::eax);
    a_.jnz(exit_label_);
  }
  // A direct call to a short straight-line callee emitted in line (see inline_call): its
  // words with its slots moved up to the caller's `frame`, the register arguments' moves first.
  static constexpr size_t INLINE_MAX = 8;
  bool inline_call(const uint32_t* ip, bool with_args);
  bool inline_words(uint32_t d, uint32_t frame, std::vector<uint32_t>& out) const;
  bool inline_ok(uint32_t func) const {
    if (func < m_.n_func_imports || !code_word_fuel_ || !mod_->compiled[func - m_.n_func_imports]) return false;
    std::vector<uint32_t> words;
    return inline_words(func - m_.n_func_imports, 0, words);
  }
  uint32_t inl_params_ = 0;  // the plain call being emitted: how many parameters stay in spares
  // Stores slot k's low n bytes at m, a known value as an immediate.
  void store_slot(uint32_t n, uint32_t k, x86::Mem m) {
    uint64_t v;
    if (known(k, v) && (n < 8 || (int64_t)v == (int64_t)(int32_t)v)) {
      m.setSize(n);
      guard_here();
      if (n == 8) a_.mov(m, (int32_t)v);
      else if (n == 4) a_.mov(m, (uint32_t)v);
      else if (n == 2) a_.mov(m, (uint32_t)(v & 0xffff));
      else a_.mov(m, (uint32_t)(v & 0xff));
      return;
    }
    store_n(n, src64(k, x86::rdx), m);
  }
  std::vector<std::vector<uint32_t>> inl_bufs_;  // kept until the function is done
  // One instruction of the straight-line kind, with what it leaves known about its result.
  void emit_plain(Op o, const uint32_t* ip, uint32_t pos) {
    lazy_ = simple(o);
    res_z32_ = res_cn_ = res_fin_ = false;
    one(o, ip, pos);
    lazy_ = false;
    note_result(o, ip);
  }
  void note_result(Op o, const uint32_t* ip) {
    int64_t w = slot_write(o, ip);
    if (w < 0) return;
    uint64_t b = 0;
    bool bounded = result_bound(o, ip, b);  // before its operand may be forgotten
    unknown((uint32_t)w);
    if (o == OP_const32) note_known((uint32_t)w, ip[2]);
    else if (o == OP_const64) note_known((uint32_t)w, (uint64_t)ip[2] | ((uint64_t)ip[3] << 32));
    else if (bounded) note_known((uint32_t)w, b, false);
  }
  // Any call through the run-time (host, interpreted, or the native stack is low).
  void invoke_call(uint32_t func, uint32_t frame);
  // A direct call into compiled code, with the interpreter's checks in its order: stack limit,
  // then the callee's first run, then the frame (locals zeroed, loop constants copied).
  // `args`: the call's [callee slot][caller slot] pairs (null for a plain call).
  void direct_call(uint32_t func, uint32_t frame, const uint32_t* args = nullptr, uint32_t nreg = 0);
  // The interpreter's order at a call: the stack limit, then the callee's first run.
  void call_checks(const CompiledFunc& c, uint32_t frame, SlowCall& sc, bool charged = false);
  // What rbp and r15 hold for slots below `kept_below` survives the call (see keep_across).
  Kept direct_native_call(uint32_t d, uint32_t frame, const uint32_t* args, uint32_t kept_below, SlowCall& sc);
  // An import, through the instance's entry for it: the stack limit of this depth and the fuel
  // go in registers, the fuel comes back in rdx; of the memory only the size can change.
  void host_call(uint32_t func, uint32_t frame);
  void host_entry_call(uint32_t frame);

 public:
  uint32_t code_word_fuel_ = 0;
  uint32_t nresults_ = UINT32_MAX;  // a return reads the slots below
  const CompiledFunc* func_ = nullptr;
  std::vector<CallSite>* calls_ = nullptr;  // where the direct calls go

 private:
  void trunc(Op o, uint32_t dst, uint32_t src);

  // ---- rotated loops: a back edge to a loop whose head only tests its exit (no trap, no call,
  // no store) tests it itself and goes on into the body, with one fuel check for the head's
  // run and the body's first run together; the head at the top is then entered only from
  // above. When that check fails, the way through the head at the top charges both runs
  // apart, so a fuel trap comes at the interpreter's point.
  struct EmitState {
    int64_t gp[N_GP], xmm[N_XMM];
    int next_gp, next_xmm;
    uint32_t dgp, dxmm, z32, cn, fin, pgp, pxmm;
    KnownConst known[N_KNOWN];
    int nknown;
    int32_t loop_map;
    bool reachable;
  };
  EmitState save_state() const {
    EmitState e;
    std::copy(gp_slot_, gp_slot_ + N_GP, e.gp);
    std::copy(xmm_slot_, xmm_slot_ + N_XMM, e.xmm);
    e.next_gp = next_gp_, e.next_xmm = next_xmm_;
    e.dgp = dirty_gp_, e.dxmm = dirty_xmm_, e.z32 = z32_, e.cn = cn_, e.fin = fin_;
    e.pgp = pinned_gp_, e.pxmm = pinned_xmm_;
    std::copy(known_, known_ + N_KNOWN, e.known);
    e.nknown = nknown_, e.loop_map = loop_map_, e.reachable = reachable_;
    return e;
  }
  void load_state(const EmitState& e) {
    std::copy(e.gp, e.gp + N_GP, gp_slot_);
    std::copy(e.xmm, e.xmm + N_XMM, xmm_slot_);
    next_gp_ = e.next_gp, next_xmm_ = e.next_xmm;
    dirty_gp_ = e.dgp, dirty_xmm_ = e.dxmm, z32_ = e.z32, cn_ = e.cn, fin_ = e.fin;
    pinned_gp_ = e.pgp, pinned_xmm_ = e.pxmm;
    std::copy(e.known, e.known + N_KNOWN, known_);
    nknown_ = e.nknown, loop_map_ = e.loop_map, reachable_ = e.reachable;
  }
  struct RotPlan {
    bool body = false;  // this loop head's back edges test the exit themselves
    size_t branch = 0;  // the exit test
    uint32_t fall = 0;  // its fall-through cost
    Label body_label;   // the instruction after it
    EmitState state{};  // what the head's code started from
    bool saved = false;
  };
  std::vector<RotPlan> rot_plan_;  // per instruction (loop heads only)
  // Per instruction: for a global.get in a rotated head whose global nothing in the loop can
  // change (no global.set of it, no call of any kind), the red-zone word (1-based, below the
  // native stack pointer, which no code of a loop without calls moves or pushes to, and which
  // signal delivery leaves alone) the head at the top keeps its value in; the copies at the
  // back edges read it there, one load instead of two.
  std::vector<uint8_t> invariant_get_;
  static constexpr int RED_ZONE_GLOBALS = 8;
  // A global's value in the red zone that only the next instruction reads, as a compare's second
  // operand (then dead): the compare takes it from there.
  int64_t red_slot_ = -1;
  int red_j_ = 0;
  size_t red_for_ = SIZE_MAX;
  bool red_compare_only(uint32_t k) const {
    size_t m = cur_ + 1;
    if (m >= starts_.size() || homed(k)) return false;
    auto [p, o] = starts_[m];
    const uint32_t* ip = code_ + p;
    if (target_[p - begin_]) return false;
    if (o >= OP_br_if_i32_eq && o <= OP_br_if_i32_ge_u) {
      if (ip[2] != k || ip[1] == k) return false;
      uint32_t t = (uint32_t)((int32_t)p + (int32_t)ip[3]);
      if (t < begin_ || t >= end_ || index_of_[t - begin_] == UINT32_MAX) return false;
      return dead_at(k, m + 1, DEAD_SCAN_MAX) && dead_at(k, index_of_[t - begin_], DEAD_SCAN_MAX);
    }
    if (o >= OP_i32_eq && o <= OP_i32_ge_u) return ip[3] == k && ip[2] != k && dead_at(k, m + 1, DEAD_SCAN_MAX);
    return false;
  }
  static x86::Mem red_zone(int j) { return x86::qword_ptr(x86::rsp, -8 * j); }
  // Operators whose code neither calls out nor touches the native stack.
  static bool leaf_op(Op o) {
    if (o == OP_i32_popcnt || o == OP_i64_popcnt) return false;  // may call the interpreter's
    return simple(o) || edge_aware(o) || o == OP_br_table || o == OP_ret || o == OP_unreachable;
  }
  std::vector<size_t> rot_from_;   // per instruction: the loop head whose body starts here
  bool in_copy_ = false;           // emitting a head again at a back edge
  bool rot_branch_ = false;        // ... its exit test: the fall-through cost is charged already
  bool rot_jumped_ = false;        // ... which jumped back into the body itself
  Label rot_body_;                 // ... where it goes on
  uint32_t rot_fall_ = 0;
  static constexpr size_t ROT_HEAD_MAX = 6;
  static constexpr uint32_t LOOP_ALIGN = 32;
  // Operators a rotated head may hold: no trap, call, store or frame access of their own.
  static bool head_op(Op o) {
    switch (o) {
      case OP_copy: case OP_const32: case OP_const64: case OP_global_get:
      case OP_i32_eqz: case OP_i64_eqz:
      case OP_i32_eq: case OP_i32_ne: case OP_i32_lt_s: case OP_i32_lt_u: case OP_i32_gt_s:
      case OP_i32_gt_u: case OP_i32_le_s: case OP_i32_le_u: case OP_i32_ge_s: case OP_i32_ge_u:
      case OP_i64_eq: case OP_i64_ne: case OP_i64_lt_s: case OP_i64_lt_u: case OP_i64_gt_s:
      case OP_i64_gt_u: case OP_i64_le_s: case OP_i64_le_u: case OP_i64_ge_s: case OP_i64_ge_u:
      case OP_i32_add: case OP_i32_sub: case OP_i32_and: case OP_i32_or: case OP_i32_xor:
      case OP_i64_add: case OP_i64_sub: case OP_i64_and: case OP_i64_or: case OP_i64_xor:
      case OP_i32_add_imm: case OP_i32_sub_imm: case OP_i32_and_imm: case OP_i32_or_imm:
      case OP_i32_xor_imm: case OP_i32_shl_imm: case OP_i32_shr_u_imm: case OP_i32_shr_s_imm:
      case OP_i64_add_imm:
        return true;
      default:
        return false;
    }
  }
  static bool compare_op(Op o) { return o >= OP_i32_eqz && o <= OP_f64_ge; }
  static bool cond_branch_op(Op o) {
    return o == OP_br_if || o == OP_br_unless || (o >= OP_br_if_i32_eqz && o <= OP_br_unless_f64_ge);
  }
  // Which loop heads are rotated: a few head operators, then a conditional branch forward past
  // every back edge, then a body instruction no branch lands on.
  void plan_rotation(uint32_t fast_pos);
  bool jumps_to(uint32_t q, Op o, uint32_t t) const;
  // A back edge (br at pos, its cost ip[2]) to rotated head h at t.
  void rotated_back_edge(const uint32_t* ip, uint32_t t, size_t h);
  // The branch a comparison at k may be fused with (the next instruction), for the copy.
  size_t skip_target(size_t k) const { return k + 1; }

  // One instruction from its first code on (its label, if any, placed): the registers flushed
  // where it needs the frame, the code, what is known of its result. The index of the last
  // instruction it took (fused ones).
  size_t emit_body(size_t n, bool is_target);

  // i32.div_s / rem_s of slot n by a constant d that cannot trap (not 0, 1 or -1): a multiply
  // by d's reciprocal (Hacker's Delight, 10-1) instead of idiv. False for the other divisors.
  bool div_by_constant(bool div, uint32_t dst, uint32_t n, int32_t d);
  // dst = src * c (i32, or i64 when `wide`, wrapping) by shifts, adds and lea where that is
  // shorter in latency than imul. False when imul is as good.
  bool mul_by_constant(uint32_t dst, uint32_t src, uint64_t c, bool wide);
  // Slot k's only reader is the next instruction (constants aside), an f64 operator whose
  // result is the canonical NaN for any NaN operand, or a comparison: the bits of a NaN in k
  // are never seen.
  bool nan_bits_unread(uint32_t k) const;

  void one(Op o, const uint32_t* ip, uint32_t pos);
};

}  // namespace qb::wasm::jit
