// The native tier's function compiler: one pass over a function's pre-decoded code, one piece
// of machine code per instruction, values in the interpreter's frame slots and, where it pays,
// in spare registers (the register cache: which slot each spare holds, whether it is stored
// yet, and what is known of it). Used by the module compiler (native.cpp) only.
#pragma once
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include <asmjit/x86.h>

#include "wasm/internal.h"
#include "wasm/native.h"
#include "wasm/native_ops.h"

namespace qb::wasm::jit {

using namespace asmjit;
using x86::Gp;

// Pinned registers: frame, state, fuel, memory base (the size is read from the state).
const Gp FP = x86::rbx, ST = x86::r12, FUEL = x86::r13, MB = x86::r14;

struct Unsupported {};

// Above this many entries a br_table jumps through a table of addresses instead of comparing.
constexpr uint32_t BR_TABLE_CHAIN = 8;

// What every function's code needs to know of the others: whether each is compiled (bytes, as
// functions of several chunks are decided side by side) and the locals a direct call zeroes.
struct ModuleFuncs {
  std::vector<uint8_t> compiled;
  std::vector<std::vector<uint32_t>> zeroed;
};

// A direct call between compiled functions: `call rel32` with its offset patched once every
// chunk of the module has its place.
struct CallSite {
  uint32_t at;      // the call instruction's offset in its chunk
  uint32_t callee;  // defined function index
};

class FuncEmitter {
 public:
  FuncEmitter(x86::Assembler& a, const ModuleInfo& m, uint32_t begin, uint32_t end)
      : a_(a), ops_(op_table()), m_(m), code_(m.code.data()), begin_(begin), end_(end) {
    starts_.reserve((end - begin) / 2);  // instructions take 2 words or more, most of them
  }

  // Checks that every instruction is handled (no code is emitted when not) and finds the branch
  // targets.
  bool scan() {
    std::vector<uint8_t> is_start(end_ - begin_, 0);
    index_of_.assign(end_ - begin_, UINT32_MAX);
    for (uint32_t p = begin_; p < end_;) {
      Op o = ops_(code_[p]);
      if (o == OP_COUNT) return false;
      int n = op_length(o, code_ + p);
      if (n == 0 || p + (uint32_t)n > end_) return false;
      index_of_[p - begin_] = (uint32_t)starts_.size();
      starts_.emplace_back(p, o);
      is_start[p - begin_] = 1;
      p += (uint32_t)n;
    }
    // every branch must land on an instruction of this function
    target_.assign(end_ - begin_, 0);
    first_src_.assign(end_ - begin_, UINT32_MAX);
    last_src_.assign(end_ - begin_, 0);
    auto lands = [&](uint32_t pos, uint32_t off) {
      uint32_t t = (uint32_t)((int32_t)pos + (int32_t)off);
      if (t < begin_ || t >= end_ || !is_start[t - begin_]) return false;
      target_[t - begin_] = 1;
      first_src_[t - begin_] = std::min(first_src_[t - begin_], pos);
      last_src_[t - begin_] = std::max(last_src_[t - begin_], pos);
      return true;
    };
    for (auto [p, o] : starts_) {
      const uint32_t* ip = code_ + p;
      int k = -1;
      if (o == OP_br) k = 1;
      else if (o == OP_br_if || o == OP_br_unless) k = 2;
      else if (o >= OP_br_if_i32_eqz && o <= OP_br_unless_f64_ge) k = 3;
      if (k >= 0 && !lands(p, ip[k])) return false;
      if (o == OP_br_table)
        for (uint32_t i = 0; i <= ip[2]; ++i)
          if (!lands(p, ip[3 + i])) return false;
    }
    return true;
  }

  // The locals that may be read before they are written: those not written first in the run of
  // instructions from the entry up to its first branch (every way on passes that run). Only these
  // need their zero in a direct call's frame.
  std::vector<uint32_t> read_before_written(const CompiledFunc& c) const {
    std::vector<uint8_t> state(c.nlocals, 0);  // 1: written first, 2: read first
    for (auto [p, o] : starts_) {
      const uint32_t* ip = code_ + p;
      if (o == OP_br || o == OP_br_if || o == OP_br_unless || o == OP_br_table || o == OP_ret ||
          o == OP_unreachable || (o >= OP_br_if_i32_eqz && o <= OP_br_unless_f64_ge))
        break;
      if (call_touches(o, ip, UINT32_MAX) >= 0) {
        for (uint32_t k = c.nparams; k < c.nlocals; ++k)
          if (!state[k] && call_touches(o, ip, k) == 1) state[k] = 2;
        continue;  // a call writes its frame only, above the locals
      }
      uint32_t rd[4];
      int nr = exact_reads(o, ip, rd);
      if (nr < 0) break;
      for (int r = 0; r < nr; ++r)
        if (rd[r] < c.nlocals && !state[rd[r]]) state[rd[r]] = 2;
      int64_t w = slot_write(o, ip);
      if (w >= 0 && (uint64_t)w < c.nlocals && !state[(size_t)w]) state[(size_t)w] = 1;
    }
    std::vector<uint32_t> out;
    for (uint32_t k = c.nparams; k < c.nlocals; ++k)
      if (state[k] != 1) out.push_back(k);
    return out;
  }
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
    take(stubs_, done.stubs_);
    take(tables_, done.tables_);
    take(head_map_, done.head_map_);
    take(in_state_, done.in_state_);
    take(maps_, done.maps_);
    take(states_, done.states_);
    take(refunds_, done.refunds_);
    take(slow_calls_, done.slow_calls_);
    take(last_write_, done.last_write_);
    take(join_dirty_, done.join_dirty_);
    take(joined_, done.joined_);
  }
  bool starts_at(uint32_t pos) const {
    for (auto [p, o] : starts_)
      if (p == pos) return true;
    return false;
  }
  void emit(Label entry, Label fast, Label inner, uint32_t fast_pos, const ModuleFuncs* mod) {
    mod_ = mod;
    labels_.assign(end_ - begin_, Label());
    for (auto [p, o] : starts_)
      if (target_[p - begin_]) labels_[p - begin_] = a_.newLabel();
    trap_label_ = a_.newLabel();
    exit_label_ = a_.newLabel();
    clear_cache();
    head_map_.assign(end_ - begin_, -1);
    in_state_.assign(end_ - begin_, -1);
    // the last instruction writing each slot (a loop head's registers may come back dirty only
    // for slots written after it)
    for (auto [p, o] : starts_) {
      int64_t w = slot_write(o, code_ + p);
      if (w < 0) continue;
      if ((size_t)w >= last_write_.size()) last_write_.resize((size_t)w + 1, 0);
      last_write_[(size_t)w] = p;
    }
    plan_rotation(fast_pos);
    reachable_ = true;
    for (size_t n = 0; n < starts_.size(); ++n) {
      auto [p, o] = starts_[n];
      bool is_target = target_[p - begin_];
      bool head = is_target && first_src_[p - begin_] >= p;
      bool join = is_target && !head && last_src_[p - begin_] < p && (reachable_ || in_state_[p - begin_] >= 0);
      // a join takes over values still only in registers from every way in
      lazy_ = false;
      if ((is_target && !join) || p == fast_pos) flush(n);
      // the entries come in with nothing in registers, before a loop head's loads
      if (p == begin_) a_.bind(entry);
      if (p == begin_ || p == fast_pos || head) drop_all_facts();  // registers come in from elsewhere
      if (p == fast_pos) {
        // a compiled caller hands the first parameters in the first spares as well
        a_.bind(fast);
        uint32_t np = func_ ? std::min(func_->nparams, N_PARAM_REGS) : 0;
        for (uint32_t j = 0; j < np; ++j) a_.mov(spare_gp((int)j), slot(j));
        a_.bind(inner);
        // a compiled caller may have left their frame words unwritten (stored at once when a
        // label is right here: its ways in must agree on the frame)
        for (uint32_t j = 0; j < np; ++j) gp_slot_[j] = j, dirty_gp_ |= 1u << j, drop_facts(false, (int)j);
        if (is_target) flush(n);
      }
      if (head) {
        // a loop head, entered from above or by later branches only: its values stay in
        // registers, and every branch back brings the same registers up to date (written slots
        // may come back only there, not yet in the frame)
        preload(n, last_src_[p - begin_]);
        a_.bind(labels_[p - begin_]);
        head_map_[p - begin_] = (int32_t)maps_.size();
        maps_.push_back(snapshot());
        pin(maps_.back());
        loop_map_ = head_map_[p - begin_];
        for (int i = 0; i < N_GP; ++i)
          if (gp_slot_[i] >= 0 && written_from((uint32_t)gp_slot_[i], p)) dirty_gp_ |= 1u << i;
        for (int i = 0; i < N_XMM; ++i)
          if (xmm_slot_[i] >= 0 && written_from((uint32_t)xmm_slot_[i], p)) dirty_xmm_ |= 1u << i;
      } else if (join) {
        // a join of earlier branches (and the way from above): what every way in agrees on;
        // a kept value is unstored if it is on any way
        int32_t in = in_state_[p - begin_];
        if (in < 0) {
          in = in_state_[p - begin_] = (int32_t)states_.size();
          states_.push_back(snapshot());
          join_dirty_.emplace_back(0, 0);
        } else if (reachable_) {
          meet(states_[(size_t)in]);
        }
        Cache c = states_[(size_t)in];
        auto& jd = join_dirty_[(size_t)in];
        if (reachable_) {
          add_dirty(jd);
          store_unkept(c, n);
        }
        a_.bind(labels_[p - begin_]);
        restore(c);
        dirty_gp_ = dirty_xmm_ = 0;
        // a register every way agrees on held the same slot on each: its bit says unstored
        for (int i = 0; i < N_GP; ++i)
          if (c.gp[i] >= 0 && (jd.first >> i & 1)) dirty_gp_ |= 1u << i;
        for (int i = 0; i < N_XMM; ++i)
          if (c.xmm[i] >= 0 && (jd.second >> i & 1)) dirty_xmm_ |= 1u << i;
        joined_.resize(states_.size());
        joined_[(size_t)in] = c;
      } else if (is_target) {
        bind(labels_[p - begin_]);
      }
      if (is_target) reachable_ = true;
      if (rot_plan_.size() && rot_plan_[n].body) {
        // the original head of a loop whose back edges test its exit themselves: what they
        // start from, and where they go on
        if (is_target) nknown_ = 0;
        rot_plan_[n].state = save_state();
        rot_plan_[n].saved = true;
      }
      n = emit_body(n, is_target);
    }
    flush(starts_.size());
    flush(starts_.size());
    // every exit: eax holds the trap code (0: returned)
    bind(trap_label_);
    bind(exit_label_);
    a_.ret();
    for (size_t n = 0; n < stubs_.size(); ++n) {
      Stub st = stubs_[n];
      bind(st.at);
      switch (st.kind) {
        case Stub::Charge:
          if (st.pre_add) a_.add(FUEL, st.pre_add);
          restore(st.cache);
          dirty_gp_ = st.dgp, dirty_xmm_ = st.dxmm;
          edge_stores(st.target);
          charge(st.cost);
          if (st.map >= 0) fixup(maps_[(size_t)st.map]);
          dirty_gp_ = dirty_xmm_ = 0;
          break;
        case Stub::NanF64:
          a_.mov(x86::rax, 0x7ff8000000000000ull);
          a_.movq(x86::xmm(st.reg), x86::rax);
          break;
        case Stub::NanF32: a_.mov(x86::gpd(st.reg), 0x7fc00000u); break;
      }
      a_.jmp(st.back);
    }
    dirty_gp_ = dirty_xmm_ = 0;
    for (const SlowCall& sc : slow_calls_) {
      bind(sc.low);
      for (uint32_t j = 0; j < sc.nreg; ++j) {
        const RegArg& r = sc.reg[j];
        if (r.gp >= 0) {
          a_.mov(slot(r.to), spare_gp(r.gp));
        } else if (r.xmm >= 0) {
          a_.movsd(slot(r.to), spare_xmm(r.xmm));
        } else {
          a_.mov(x86::rax, slot(r.from));
          a_.mov(slot(r.to), x86::rax);
        }
      }
      invoke_call(sc.func, sc.frame);
      if (sc.one_result) a_.mov(spare_gp(0), slot(sc.frame));
      a_.jmp(sc.done);
    }
    for (auto& r : refunds_) {
      bind(r.second);
      a_.add(FUEL, r.first);
      a_.jmp(trap(TrapCode::OutOfFuel));
    }
    for (const JumpTable& jt : tables_) {
      a_.align(AlignMode::kData, 8);
      a_.bind(jt.at);
      for (const Label& l : jt.to) a_.embedLabel(l, 8);
    }
    for (auto& t : traps_) {
      bind(t.first);
      a_.mov(x86::eax, (uint32_t)t.second);
      a_.jmp(exit_label_);
    }
  }

 private:
  x86::Assembler& a_;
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
  static x86::Mem slot(uint32_t k) { return x86::qword_ptr(x86::rbx, (int32_t)(k * 8)); }
  // The next instruction is a guest memory access whose fault in the guard region is the
  // out-of-bounds trap: its offset goes to the chunk's table.
  void guard_here() {
    if (guarded_) guards_->push_back((uint32_t)a_.offset());
  }
  static x86::Mem slot32(uint32_t k) { return x86::dword_ptr(x86::rbx, (int32_t)(k * 8)); }

  // ---- values kept in registers: a result is copied into a spare register when a later read
  // will use it; reads in the same straight-line run take the register. Spares are written only
  // here, so an entry stays true until a join (bind), a call, or the next store to its slot.
  // Inside a run of simple operators (no trap, call, branch or direct frame access) a kept
  // result is not stored at once: its spare is dirty, and the store happens before the next
  // instruction that is not simple, when the spare is taken, or never when the slot is written
  // again first.
  static constexpr int N_GP = 8, N_XMM = 14;
  static constexpr uint32_t N_PARAM_REGS = 4;
  static x86::Gp spare_gp(int i) {
    // rsi and rdi carry arguments only into calls, which empty the registers
    static const x86::Gp r[N_GP] = {x86::r9, x86::r10, x86::r11, x86::r8, x86::rbp, x86::rsi, x86::rdi, x86::r15};
    return r[i];
  }
  // rbp and r15: the spares a call into C++ leaves alone (values of a loop with a host call)
  static constexpr int KEPT_GP[2] = {4, 7};
  static bool kept_gp(int i) { return i == KEPT_GP[0] || i == KEPT_GP[1]; }
  static x86::Xmm spare_xmm(int i) { return x86::xmm(2 + i); }
  int64_t gp_slot_[N_GP], xmm_slot_[N_XMM];
  int next_gp_ = 0, next_xmm_ = 0;
  uint32_t dirty_gp_ = 0, dirty_xmm_ = 0;
  // spares whose upper 32 bits are known zero (written by a 32-bit operation), and whether the
  // result about to be put is such a value
  uint32_t z32_ = 0;
  bool res_z32_ = false;
  // float spares whose value is no NaN but the canonical one (an arithmetic result), and whether
  // the result about to be put is such a value
  uint32_t cn_ = 0;
  bool res_cn_ = false;
  uint32_t fin_ = 0;  // of those: finite (a converted integer)
  bool res_fin_ = false;
  // Spare i (float when `xmm`) gets a value nothing is known of.
  void drop_facts(bool xmm, int i) {
    if (xmm) cn_ &= ~(1u << i), fin_ &= ~(1u << i);
    else z32_ &= ~(1u << i);
  }
  void drop_all_facts() { z32_ = cn_ = fin_ = 0; }
  // Spare i (float when `xmm`; -1: none, the result went to the frame only) now holds the
  // result just put, its facts dropped when its slot was forgotten: what is known of it.
  void take_result_facts(bool xmm, int i) {
    if (i >= 0) {
      if (xmm) cn_ |= (uint32_t)res_cn_ << i, fin_ |= (uint32_t)res_fin_ << i;
      else z32_ |= (uint32_t)res_z32_ << i;
    }
    if (xmm) res_cn_ = res_fin_ = false;
    else res_z32_ = false;
  }
  bool lazy_ = false;  // the instruction being emitted may leave its result in a spare only
  // The frame of the host call about to be emitted (0: none): a value rbp holds for a slot below
  // it may stay unstored across the call, which keeps rbp and never reads those slots.
  uint64_t host_frame_ = 0;
  void clean_gp(int i) {
    if (dirty_gp_ >> i & 1) a_.mov(slot((uint32_t)gp_slot_[i]), spare_gp(i));
    dirty_gp_ &= ~(1u << i);
  }
  void clean_xmm(int i) {
    if (dirty_xmm_ >> i & 1) a_.movsd(slot((uint32_t)xmm_slot_[i]), spare_xmm(i));
    dirty_xmm_ &= ~(1u << i);
  }
  // Every result still only in a spare goes to its frame slot, unless every way on from
  // instruction `next` writes the slot before anything could read it.
  // `args_at`: the call whose argument moves follow (see dead_at).
  void flush(size_t next, size_t args_at = SIZE_MAX) {
    for (int i = 0; i < N_GP; ++i) {
      if (kept_gp(i) && gp_slot_[i] >= 0 && (uint64_t)gp_slot_[i] < host_frame_) continue;  // stays there
      // a direct call gives rdi and rsi up before its callee's parameters are moved from there
      size_t at = spare_gp(i) == x86::rdi || spare_gp(i) == x86::rsi ? SIZE_MAX : args_at;
      if ((dirty_gp_ >> i & 1) && dead_at((uint32_t)gp_slot_[i], next, DEAD_SCAN, at)) dirty_gp_ &= ~(1u << i);
      else clean_gp(i);
    }
    for (int i = 0; i < N_XMM; ++i)
      if ((dirty_xmm_ >> i & 1) && dead_at((uint32_t)xmm_slot_[i], next, DEAD_SCAN, args_at)) dirty_xmm_ &= ~(1u << i);
      else clean_xmm(i);
  }
  // Whether slot k is written before it is read on every way from instruction `next`, looking
  // only through instructions whose operands are known exactly (anything else counts as a read).
  // When `args_at` is `next`, a call whose argument moves still take their sources from the
  // registers: its reads of them do not count.
  bool dead_at(uint32_t k, size_t next, size_t budget = DEAD_SCAN, size_t args_at = SIZE_MAX) const {
    size_t work[DEAD_SCAN_MAX];
    size_t nw = 0, steps = 0;
    budget = std::min(budget, DEAD_SCAN_MAX);
    if (visit_.size() != starts_.size()) visit_.assign(starts_.size(), 0);
    if (++stamp_ == 0) {
      std::fill(visit_.begin(), visit_.end(), 0);
      stamp_ = 1;
    }
    work[nw++] = next;
    while (nw > 0) {
      size_t n = work[--nw];
      for (;;) {
        if (n >= starts_.size() || ++steps > budget) return false;
        if (visit_[n] == stamp_) {
          if (n == args_at) return false;  // its argument moves would read the frame then
          break;  // that way is known
        }
        visit_[n] = stamp_;
        auto [p, o] = starts_[n];
        const uint32_t* ip = code_ + p;
        if (o == OP_ret) {
          if (k < nresults_) return false;
          break;  // the caller reads the results only
        }
        if (int c = call_touches(o, ip, k); c >= 0) {
          if (c == 1 && n == args_at && steps == 1 && k < ip[2]) {
            ++n;  // an argument taken from its register: only later reads count
            continue;
          }
          if (c == 1) return false;
          if (c == 2) break;  // written first on this way
          ++n;
          continue;
        }
        uint32_t rd[4];
        int nr = exact_reads(o, ip, rd);
        if (nr < 0) return false;
        for (int r = 0; r < nr; ++r)
          if (rd[r] == k) return false;
        int off = -1;
        if (o == OP_br) off = 1;
        else if (o == OP_br_if || o == OP_br_unless) off = 2;
        else if (o >= OP_br_if_i32_eqz && o <= OP_br_unless_f64_ge) off = 3;
        if (off >= 0) {
          uint32_t t = (uint32_t)((int32_t)p + (int32_t)ip[off]);
          if (t < begin_ || t >= end_ || index_of_[t - begin_] == UINT32_MAX) return false;
          if (o == OP_br) {
            n = index_of_[t - begin_];
            continue;
          }
          if (nw == DEAD_SCAN_MAX) return false;
          work[nw++] = index_of_[t - begin_];
        } else if (slot_write(o, ip) == (int64_t)k) {
          break;  // written first on this way
        }
        ++n;
      }
    }
    return true;
  }
  static constexpr size_t DEAD_SCAN = 16, DEAD_SCAN_MAX = 64;
  mutable std::vector<uint32_t> visit_;  // dead_at's marks: the instructions seen in this scan
  mutable uint32_t stamp_ = 0;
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
  // Slot k's frame word is current (before code reads it from memory).
  void in_memory(uint32_t k) {
    for (int i = 0; i < N_GP; ++i)
      if (gp_slot_[i] == (int64_t)k) clean_gp(i);
    for (int i = 0; i < N_XMM; ++i)
      if (xmm_slot_[i] == (int64_t)k) clean_xmm(i);
  }
  void clear_cache() {
    if (dirty_gp_ | dirty_xmm_) std::abort();  // a compiler fault: a result would be lost
    for (auto& g : gp_slot_) g = -1;
    for (auto& x : xmm_slot_) x = -1;
    drop_all_facts();
  }
  // Slot k gets a new value (its old one, even if never stored, is dead).
  void forget(uint32_t k) {
    for (int i = 0; i < N_GP; ++i)
      if (gp_slot_[i] == (int64_t)k) gp_slot_[i] = -1, dirty_gp_ &= ~(1u << i), drop_facts(false, i);
    for (int i = 0; i < N_XMM; ++i)
      if (xmm_slot_[i] == (int64_t)k) xmm_slot_[i] = -1, dirty_xmm_ &= ~(1u << i), drop_facts(true, i);
  }
  int gp_of(uint32_t k) const {
    for (int i = 0; i < N_GP; ++i)
      if (gp_slot_[i] == (int64_t)k) return i;
    return -1;
  }
  int xmm_of(uint32_t k) const {
    for (int i = 0; i < N_XMM; ++i)
      if (xmm_slot_[i] == (int64_t)k) return i;
    return -1;
  }
  // A join: what the registers hold depends on the way in.
  void bind(const Label& l) {
    a_.bind(l);
    clear_cache();
  }
  template <class T> void call_out(const T& target) {
    a_.call(target);
    clear_cache();
  }
  // Whether a copy of slot k in a register will be used: it is read before it is written again
  // in the next few instructions of this straight-line run, or the loop around keeps it.
  bool worth_keeping(uint32_t k) const {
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
          o == OP_call_indirect)
        return false;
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
  }
  void st_zero(uint32_t k) {
    a_.mov(slot(k), 0);
    forget(k);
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
  }
  // The register a result for slot k is computed in: a spare when a later read will take it
  // from there (never one holding a slot in `reads`), else rax / xmm0. put_gp / put_xmm then
  // make it slot k's value.
  // The first of `reads` is moved into the result register first, so its register may be the
  // result's when it is the slot written (x = x + 1). Slot k's old value is dropped then: a
  // trap before the write ends the frame, nothing reads it.
  int res_gp_ = -1, res_xmm_ = -1;
  uint32_t busy_mask(bool xmm, uint32_t k, std::initializer_list<uint32_t> reads) const {
    uint32_t busy = 0;
    const int64_t* slots = xmm ? xmm_slot_ : gp_slot_;
    int n = xmm ? N_XMM : N_GP;
    int64_t a = reads.size() ? (int64_t)*reads.begin() : -1;
    for (uint32_t r : reads) {
      if ((int64_t)r == a && a == (int64_t)k) continue;  // moved into itself first
      for (int i = 0; i < n; ++i)
        if (slots[i] == (int64_t)r) busy |= 1u << i;
    }
    return busy;
  }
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
  }
  // Slot k as a 32-bit source: its spare when it has one, else loaded into r.
  x86::Gp src32(uint32_t k, const x86::Gp& r) {
    if (int g = gp_of(k); g >= 0) return spare_gp(g).r32();
    ld32(r.r32(), k);
    return r.r32();
  }
  x86::Gp src64(uint32_t k, const x86::Gp& r) {
    if (int g = gp_of(k); g >= 0) return spare_gp(g);
    ld64(r.r64(), k);
    return r.r64();
  }
  void ld32(const x86::Gp& r, uint32_t k) {
    // moved onto itself too unless its upper half is known zero: the result must be
    // zero-extended (extend, wrap)
    if (int g = gp_of(k); g >= 0) {
      if (spare_gp(g).id() != r.id() || !(z32_ >> g & 1)) a_.mov(r.r32(), spare_gp(g).r32());
    }
    else if (int x = xmm_of(k); x >= 0) a_.movd(r.r32(), spare_xmm(x));
    else a_.mov(r.r32(), slot32(k));
  }
  void ld64(const x86::Gp& r, uint32_t k) {
    if (int g = gp_of(k); g >= 0) {
      if (spare_gp(g).id() != r.id()) a_.mov(r.r64(), spare_gp(g));
    }
    else if (int x = xmm_of(k); x >= 0) a_.movq(r.r64(), spare_xmm(x));
    else a_.mov(r.r64(), slot(k));
  }
  void ldsd(const x86::Xmm& d, uint32_t k) {
    if (int x = xmm_of(k); x >= 0) {
      if (spare_xmm(x).id() != d.id()) a_.movapd(d, spare_xmm(x));
    }
    else if (int g = gp_of(k); g >= 0) a_.movq(d, spare_gp(g));
    else a_.movsd(d, slot(k));
  }
  void ldss(const x86::Xmm& d, uint32_t k) {
    if (int x = xmm_of(k); x >= 0) a_.movapd(d, spare_xmm(x));
    else if (int g = gp_of(k); g >= 0) a_.movd(d, spare_gp(g).r32());
    else a_.movd(d, slot32(k));
  }
  // `id dst, slot k` with the slot's 32 or 64 bits as a general-purpose source
  void gop(InstId id, const Operand_& dst, uint32_t k, bool wide) {
    if (int g = gp_of(k); g >= 0) {
      a_.emit(id, dst, wide ? spare_gp(g) : spare_gp(g).r32());
    } else {
      in_memory(k);
      a_.emit(id, dst, wide ? slot(k) : slot32(k));
    }
  }
  // `id xmm, slot k` with the slot's low 64 (or 32) bits as a scalar SSE source
  void xop(InstId id, const x86::Xmm& dst, uint32_t k, bool wide) {
    if (int x = xmm_of(k); x >= 0) {
      a_.emit(id, dst, spare_xmm(x));
    } else if (int g = gp_of(k); g >= 0) {
      if (wide) a_.movq(x86::xmm1, spare_gp(g));
      else a_.movd(x86::xmm1, spare_gp(g).r32());
      a_.emit(id, dst, x86::xmm1);
    } else {
      in_memory(k);
      a_.emit(id, dst, wide ? slot(k) : slot32(k));
    }
  }
  // `cmp r, slot k`, with a known value as an immediate
  void cmp_op(const x86::Gp& r, uint32_t k, bool wide) {
    uint64_t v;
    if (known(k, v) && (!wide || (int64_t)v == (int64_t)(int32_t)v)) {
      a_.cmp(r, (int32_t)v);
      return;
    }
    gop(x86::Inst::kIdCmp, r, k, wide);
  }
  void cmp0(uint32_t k, bool wide) {
    if (int g = gp_of(k); g >= 0) {
      if (wide) a_.test(spare_gp(g), spare_gp(g));
      else a_.test(spare_gp(g).r32(), spare_gp(g).r32());
    } else {
      in_memory(k);  // a store leaves the flags alone
      a_.cmp(wide ? slot(k) : slot32(k), 0);
    }
  }
  // Code placed after the function: the rare side of a branch, which leaves the spare registers
  // and the frame alone, so the way back needs no join.
  struct Cache {
    int64_t gp[N_GP], xmm[N_XMM];
  };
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
  uint32_t pinned_gp_ = 0, pinned_xmm_ = 0;

  static Cache empty_cache() {
    Cache c;
    for (auto& g : c.gp) g = -1;
    for (auto& x : c.xmm) x = -1;
    return c;
  }
  Cache snapshot() const {
    Cache c;
    for (int i = 0; i < N_GP; ++i) c.gp[i] = gp_slot_[i];
    for (int i = 0; i < N_XMM; ++i) c.xmm[i] = xmm_slot_[i];
    return c;
  }
  void restore(const Cache& c) {
    for (int i = 0; i < N_GP; ++i) gp_slot_[i] = c.gp[i];
    for (int i = 0; i < N_XMM; ++i) xmm_slot_[i] = c.xmm[i];
    drop_all_facts();  // not tracked across ways
  }
  // a loop head's registers are given out last inside the loop
  void pin(const Cache& c) {
    pinned_gp_ = pinned_xmm_ = 0;
    for (int i = 0; i < N_GP; ++i)
      if (c.gp[i] >= 0) pinned_gp_ |= 1u << i;
    for (int i = 0; i < N_XMM; ++i)
      if (c.xmm[i] >= 0) pinned_xmm_ |= 1u << i;
  }
  // The spare to take for a new value: a free one outside the pinned set, else the next one
  // outside it, else the next one.
  // Never one in `busy` (-1 when every spare is).
  static int take(int64_t* slots, int n, int& next, uint32_t pinned, uint32_t busy = 0) {
    for (int i = 0; i < n; ++i)
      if (slots[i] < 0 && !((pinned | busy) >> i & 1)) return i;
    for (int k = 0; k < n; ++k) {
      int i = (next + k) % n;
      if (!((pinned | busy) >> i & 1)) {
        next = (i + 1) % n;
        return i;
      }
    }
    for (int k = 0; k < n; ++k) {
      int i = (next + k) % n;
      if (!(busy >> i & 1)) {
        next = (i + 1) % n;
        return i;
      }
    }
    return -1;
  }
  // Brings the spares named in `want` up to date from wherever the values are now (a spare, or
  // the frame, which is always current); a move never overwrites a spare another move still reads.
  void fixup(const Cache& want) {
    struct Move {
      bool xmm;
      int i;
      int64_t k;
    };
    Move pending[N_GP + N_XMM];
    int np = 0;
    for (int i = 0; i < N_GP; ++i)
      if (want.gp[i] >= 0 && gp_slot_[i] != want.gp[i]) pending[np++] = {false, i, want.gp[i]};
    for (int i = 0; i < N_XMM; ++i)
      if (want.xmm[i] >= 0 && xmm_slot_[i] != want.xmm[i]) pending[np++] = {true, i, want.xmm[i]};
    auto read_by_other = [&](const Move& m, int self) {
      int64_t held = m.xmm ? xmm_slot_[m.i] : gp_slot_[m.i];
      if (held < 0) return false;
      for (int j = 0; j < np; ++j)
        if (j != self && pending[j].k == held) {
          // the other move may take `held` from another spare as well
          int copies = 0;
          for (int g = 0; g < N_GP; ++g) copies += gp_slot_[g] == held;
          for (int x = 0; x < N_XMM; ++x) copies += xmm_slot_[x] == held;
          if (copies < 2) return true;
        }
      return false;
    };
    auto emit_move = [&](const Move& m, bool from_memory) {
      uint32_t k = (uint32_t)m.k;
      int g = from_memory ? -1 : gp_of(k), x = from_memory ? -1 : xmm_of(k);
      if (m.xmm) {
        x86::Xmm d = spare_xmm(m.i);
        if (x >= 0) {
          if (x != m.i) a_.movapd(d, spare_xmm(x));
        }
        else if (g >= 0) a_.movq(d, spare_gp(g));
        else a_.movsd(d, slot(k));
        xmm_slot_[m.i] = m.k;
        drop_facts(true, m.i);
      } else {
        x86::Gp d = spare_gp(m.i);
        if (g >= 0) {
          if (g != m.i) a_.mov(d, spare_gp(g));
        }
        else if (x >= 0) a_.movq(d, spare_xmm(x));
        else a_.mov(d, slot(k));
        gp_slot_[m.i] = m.k;
        drop_facts(false, m.i);
      }
    };
    while (np > 0) {
      int pick = -1;
      for (int j = 0; j < np && pick < 0; ++j)
        if (!read_by_other(pending[j], j)) pick = j;
      bool mem = pick < 0;
      if (mem) {
        pick = 0;
        Move& m = pending[0];
        int j = m.xmm ? -1 : gp_of((uint32_t)m.k);
        bool j_moves = false;  // j gets a new value too: nothing wanted is lost by the swap
        for (int q = 1; q < np && j >= 0; ++q) j_moves |= !pending[q].xmm && pending[q].i == j;
        if (j >= 0 && j != m.i && j_moves) {
          // a cycle of general registers: swap two, the other moves follow
          a_.xchg(spare_gp(m.i), spare_gp(j));
          std::swap(gp_slot_[m.i], gp_slot_[j]);
          drop_facts(false, m.i), drop_facts(false, j);
          uint32_t bi = dirty_gp_ >> m.i & 1, bj = dirty_gp_ >> j & 1;
          dirty_gp_ = (dirty_gp_ & ~((1u << m.i) | (1u << j))) | (bi << j) | (bj << m.i);
          pending[0] = pending[--np];
          continue;
        }
        in_memory((uint32_t)m.k);  // else this one comes from the frame, brought up to date first
      }
      emit_move(pending[pick], mem);
      pending[pick] = pending[--np];
    }
  }
  // Before a loop head: the values its body reads most, loaded into spares on the way in.
  void preload(size_t first, uint32_t last_pos) {
    struct Use {
      uint32_t k;
      bool xmm;
      uint32_t n;
    };
    std::vector<Use> uses;
    // a read counts until the slot is found written before any read (it carries nothing round)
    auto count_read = [](std::vector<Use>& list, uint32_t k, bool xmm) {
      auto it = std::find_if(list.begin(), list.end(), [&](const Use& u) { return u.k == k; });
      if (it == list.end()) list.push_back({k, xmm, 1});
      else if (it->n) it->n++;
    };
    auto note_write = [](std::vector<Use>& list, int64_t w) {
      if (w >= 0 && std::none_of(list.begin(), list.end(), [&](const Use& u) { return u.k == (uint64_t)w; }))
        list.push_back({(uint32_t)w, false, 0});
    };
    // with a host call inside, the integers read most in the whole loop take the spares that
    // survive it (slots below every host call's frame, which the call leaves alone)
    bool host_call_inside = false;
    uint32_t lowest_frame = UINT32_MAX;
    for (size_t n = first; n < starts_.size() && starts_[n].first <= last_pos; ++n) {
      Op o = starts_[n].second;
      if (o == OP_call_host || o == OP_call_host_args) host_call_inside = true, lowest_frame = std::min(lowest_frame, code_[starts_[n].first + 2]);
      else if (o == OP_call || o == OP_call_args || o == OP_call_indirect) lowest_frame = 0;  // compiled callees take them
    }
    if (host_call_inside && lowest_frame > 0) {
      std::vector<Use> whole;
      for (size_t n = first; n < starts_.size() && starts_[n].first <= last_pos; ++n) {
        auto [p, o] = starts_[n];
        uint32_t rd[4];
        bool xmm = false;
        int nr = o == OP_call_host || o == OP_call_host_args ? 0 : slot_reads(o, code_ + p, rd, xmm);
        if (xmm) continue;
        for (int r = 0; r < nr; ++r) {
          uint64_t v;
          if (rd[r] < lowest_frame && !known(rd[r], v)) count_read(whole, rd[r], false);  // constants are immediates
        }
        note_write(whole, slot_write(o, code_ + p));
      }
      std::stable_sort(whole.begin(), whole.end(), [](const Use& a, const Use& b) { return a.n > b.n; });
      size_t j = 0;
      for (int i : KEPT_GP) {
        if (gp_slot_[i] >= 0) continue;
        while (j < whole.size() && whole[j].n && gp_of(whole[j].k) >= 0) ++j;
        if (j == whole.size() || !whole[j].n) break;
        ld64(spare_gp(i), whole[j].k);
        gp_slot_[i] = whole[j].k;
        drop_facts(false, i);
      }
    }
    for (size_t n = first; n < starts_.size() && starts_[n].first <= last_pos; ++n) {
      auto [p, o] = starts_[n];
      if (o == OP_call || o == OP_call_args || o == OP_call_host || o == OP_call_host_args || o == OP_call_indirect) {
        // a call empties the registers: only the reads up to it count (its arguments too)
        if (o == OP_call_args || o == OP_call_host_args)
          for (uint32_t j = 0; j < code_[p + 3]; ++j) count_read(uses, code_[p + 5 + 2 * j], false);
        break;
      }
      uint32_t rd[4];
      bool xmm = false;
      int nr = slot_reads(o, code_ + p, rd, xmm);
      for (int r = 0; r < nr; ++r) count_read(uses, rd[r], xmm);
      note_write(uses, slot_write(o, code_ + p));
    }
    std::stable_sort(uses.begin(), uses.end(), [](const Use& a, const Use& b) { return a.n > b.n; });
    int gp_left = 4, xmm_left = 6;
    for (const Use& u : uses) {
      if (u.n == 0) break;
      if (u.xmm ? xmm_of(u.k) >= 0 : gp_of(u.k) >= 0) continue;
      int& left = u.xmm ? xmm_left : gp_left;
      if (left == 0) continue;
      --left;
      if (u.xmm) {
        int i = take(xmm_slot_, N_XMM, next_xmm_, 0);
        ldsd(spare_xmm(i), u.k);
        xmm_slot_[i] = u.k;
        drop_facts(true, i);
      } else {
        int i = take(gp_slot_, N_GP, next_gp_, 0);
        ld64(spare_gp(i), u.k);
        gp_slot_[i] = u.k;
        drop_facts(false, i);
      }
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
  };
  std::vector<SlowCall> slow_calls_;
  // A branch's target label; a join reached only by earlier branches (and maybe from above)
  // learns what the registers hold on this way in.
  Label target(uint32_t instr, uint32_t off_word) {
    uint32_t t = (uint32_t)((int32_t)instr + (int32_t)off_word);
    if (t > instr && t < end_ && last_src_[t - begin_] < t) {
      int32_t& in = in_state_[t - begin_];
      if (in < 0) {
        in = (int32_t)states_.size();
        states_.push_back(snapshot());
        join_dirty_.emplace_back(0, 0);
      } else {
        meet(states_[(size_t)in]);
      }
      add_dirty(join_dirty_[(size_t)in]);
    }
    return at(t);
  }
  // c keeps only what the registers hold now as well
  void meet(Cache& c) const {
    for (int i = 0; i < N_GP; ++i)
      if (c.gp[i] != gp_slot_[i]) c.gp[i] = -1;
    for (int i = 0; i < N_XMM; ++i)
      if (c.xmm[i] != xmm_slot_[i]) c.xmm[i] = -1;
  }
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
    uint32_t t = (uint32_t)((int32_t)pos + (int32_t)ip[k]);
    Label to = target(pos, ip[k]);
    if (rot_branch_) {
      // a rotated head's exit test at a back edge: the fall-through run is charged already
      Label st = branch_stub(ip[k + 1], to, map, t);
      stubs_.back().pre_add = rot_fall_;
      a_.j(cc, st);
      return;
    }
    if (ip[k + 1] == 0 && map < 0 && !(dirty_gp_ | dirty_xmm_)) a_.j(cc, to);
    else a_.j(cc, branch_stub(ip[k + 1], to, map, t));
    charge(ip[k + 2]);
  }
  // Instructions that keep values only in registers across them: charges and branches, whose
  // ways store what their target does not take over.
  static bool edge_aware(Op o) {
    return o == OP_fuel || o == OP_br || o == OP_br_if || o == OP_br_unless ||
           (o >= OP_br_if_i32_eqz && o <= OP_br_unless_f64_ge);
  }
  bool written_from(uint32_t k, uint32_t p) const { return k < last_write_.size() && last_write_[k] >= p; }
  bool slot_dirty(int64_t k) const {
    for (int i = 0; i < N_GP; ++i)
      if ((dirty_gp_ >> i & 1) && gp_slot_[i] == k) return true;
    for (int i = 0; i < N_XMM; ++i)
      if ((dirty_xmm_ >> i & 1) && xmm_slot_[i] == k) return true;
    return false;
  }
  // Marks in a join's masks the registers holding a slot whose value is only in registers now.
  void add_dirty(std::pair<uint32_t, uint32_t>& jd) const {
    if (!(dirty_gp_ | dirty_xmm_)) return;
    for (int i = 0; i < N_GP; ++i)
      if (gp_slot_[i] >= 0 && slot_dirty(gp_slot_[i])) jd.first |= 1u << i;
    for (int i = 0; i < N_XMM; ++i)
      if (xmm_slot_[i] >= 0 && slot_dirty(xmm_slot_[i])) jd.second |= 1u << i;
  }
  static bool holds(const Cache& c, int64_t k) {
    for (int i = 0; i < N_GP; ++i)
      if (c.gp[i] == k) return true;
    for (int i = 0; i < N_XMM; ++i)
      if (c.xmm[i] == k) return true;
    return false;
  }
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
  // The memory's current size (kept up to date in the state by every call that may change it).
  static x86::Mem mem_size() { return x86::qword_ptr(ST, offsetof(NativeState, mem_size)); }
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
  x86::Mem ea_checked(uint32_t addr_slot, uint32_t off, uint32_t n) {
    uint64_t c;
    if (known(addr_slot, c)) {
      uint64_t ea = (c & 0xffffffffu) + off;
      if (ea + n <= 0x7fffffffu) {
        if (!guarded_ && !inside_min_memory(ea, 0, n)) {
          a_.cmp(mem_size(), (int32_t)(ea + n));
          a_.jb(trap(TrapCode::MemoryOutOfBounds));
        }
        return x86::ptr(MB, (int32_t)ea);
      }
    }
    // an address in a register whose upper half is zero serves as the index itself
    int g = gp_of(addr_slot);
    bool z = g >= 0 && (z32_ >> g & 1);
    bool inside = false;
    if (uint64_t b; bound32(addr_slot, b) && off < DISP_LIMIT && inside_min_memory(b, off, n)) inside = true;
    if (z && off < DISP_LIMIT) {
      if (!inside && !guarded_) {
        a_.lea(x86::rcx, x86::qword_ptr(spare_gp(g), (int32_t)(off + n)));
        a_.cmp(x86::rcx, mem_size());
        a_.ja(trap(TrapCode::MemoryOutOfBounds));
      }
      return x86::ptr(MB, spare_gp(g), 0, (int32_t)off);
    }
    ld32(x86::eax, addr_slot);
    if (off < DISP_LIMIT) {
      if (!inside && !guarded_) {
        a_.lea(x86::rcx, x86::qword_ptr(x86::rax, (int32_t)(off + n)));
        a_.cmp(x86::rcx, mem_size());
        a_.ja(trap(TrapCode::MemoryOutOfBounds));
      }
      return x86::ptr(MB, x86::rax, 0, (int32_t)off);
    }
    ea_then_offset(off);
    check_ea(n);
    return x86::ptr(MB, x86::rax);
  }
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
  bool known(uint32_t k, uint64_t& v) const {
    if (func_ && func_->nconsts && k >= func_->const_base && k < func_->const_base + func_->nconsts) {
      v = m_.const_pool[func_->const_offset + (k - func_->const_base)];
      return true;
    }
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
  bool result_bound(Op o, const uint32_t* ip, uint64_t& b) const {
    uint64_t x = 0, y = 0;
    switch (o) {
      case OP_copy:
        return bound32(ip[2], b);
      case OP_i32_and_imm:
        b = bound32(ip[2], x) ? std::min<uint64_t>(x, ip[3]) : ip[3];
        return true;
      case OP_i32_and: {
        bool bx = bound32(ip[2], x), by = bound32(ip[3], y);
        if (!bx && !by) return false;
        b = std::min(bx ? x : 0xffffffffu, by ? y : 0xffffffffu);
        return true;
      }
      case OP_i32_shl_imm:
        if (!bound32(ip[2], x) || (x << (ip[3] & 31)) > 0xffffffffu) return false;
        b = x << (ip[3] & 31);
        return true;
      case OP_i32_shr_u_imm:
        b = (bound32(ip[2], x) ? x : 0xffffffffu) >> (ip[3] & 31);
        return true;
      case OP_i32_add_imm:
        if (!bound32(ip[2], x) || x + ip[3] > 0xffffffffu) return false;
        b = x + ip[3];
        return true;
      case OP_i32_add:
        if (!bound32(ip[2], x) || !bound32(ip[3], y) || x + y > 0xffffffffu) return false;
        b = x + y;
        return true;
      case OP_i32_rem_u:
        if (!known(ip[3], y) || (y & 0xffffffffu) == 0) return false;
        b = (y & 0xffffffffu) - 1;
        return true;
      case OP_i32_load8_u: b = 0xff; return true;
      case OP_i32_load16_u: b = 0xffff; return true;
      default:
        return false;
    }
  }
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
  x86::Mem fused_ea(uint32_t a, int64_t b, uint32_t s, uint32_t off, uint32_t n) {
    uint64_t bd = 0;
    bool bounded = b < 0 ? add_bound(a, s, bd) : add_bound(a, 0, bd) && add_bound((uint32_t)b, s, bd);
    bool inside = fused_inside(bounded, bd, off, n);
    s &= 31;  // the count masked as by shl cl
    int ga = gp_of(a), gb = b < 0 ? -1 : gp_of((uint32_t)b);
    if (inside && off < DISP_LIMIT && b < 0 && s <= 3 && ga >= 0 && (z32_ >> ga & 1))
      return x86::ptr(MB, spare_gp(ga), s, (int32_t)off);
    if (b >= 0 && s <= 3 && ga >= 0 && gb >= 0) {
      a_.lea(x86::eax, x86::ptr(spare_gp(ga), spare_gp(gb), s));  // the low 32 bits only
    } else if (b < 0) {
      ld32(x86::eax, a);
      a_.shl(x86::eax, s);
    } else if (s == 0) {
      ld32(x86::eax, a);
      gop(x86::Inst::kIdAdd, x86::eax, (uint32_t)b, false);
    } else {
      ld32(x86::edx, (uint32_t)b);
      a_.shl(x86::edx, s);
      ld32(x86::eax, a);
      a_.add(x86::eax, x86::edx);
    }
    if (guarded_ && off < DISP_LIMIT) return x86::ptr(MB, x86::rax, 0, (int32_t)off);
    ea_then_offset(off);
    if (!inside) check_ea(n);
    return x86::ptr(MB, x86::rax);
  }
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
  // Stores v's low `n` bytes at m (by default [mb + rax]).
  void store_n(uint32_t n, const x86::Gp& v, x86::Mem m = x86::ptr(MB, x86::rax)) {
    m.setSize(n);
    guard_here();
    switch (n) {
      case 1: a_.mov(m, v.r8()); break;
      case 2: a_.mov(m, v.r16()); break;
      case 4: a_.mov(m, v.r32()); break;
      default: a_.mov(m, v.r64()); break;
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
    forget(dst);  // its old value is dead as well
    cond_branch(when_zero ? x86::negateCond(cc) : cc, ip, p, k);
    skip_ = m;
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
  x86::CondCode f_compare(Op o, uint32_t sa, uint32_t sb, bool& parity_false, bool f32 = false) {
    parity_false = false;
    auto cmp = [&](uint32_t x, uint32_t y) {
      if (f32) {
        ldss(x86::xmm0, x);
        xop(x86::Inst::kIdUcomiss, x86::xmm0, y, false);
      } else if (int c = xmm_of(x); c >= 0) {
        xop(x86::Inst::kIdUcomisd, spare_xmm(c), y, true);
      } else {
        ldsd(x86::xmm0, x);
        xop(x86::Inst::kIdUcomisd, x86::xmm0, y, true);
      }
    };
    switch (o) {
      case OP_f64_lt: case OP_f64_le:
        cmp(sb, sa);
        return o == OP_f64_lt ? x86::CondCode::kA : x86::CondCode::kAE;
      case OP_f64_gt: case OP_f64_ge:
        cmp(sa, sb);
        return o == OP_f64_gt ? x86::CondCode::kA : x86::CondCode::kAE;
      default:
        cmp(sa, sb);
        parity_false = true;
        return o == OP_f64_eq ? x86::CondCode::kE : x86::CondCode::kNE;
    }
  }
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
  // rax = global g's cell
  void global_cell(uint32_t g) {
    if (g < NativeState::NEAR_GLOBALS) {
      a_.mov(x86::rax, x86::qword_ptr(ST, (int32_t)(offsetof(NativeState, near_globals) + g * 8)));
      return;
    }
    a_.mov(x86::rax, x86::qword_ptr(ST, offsetof(NativeState, globals)));
    a_.mov(x86::rax, x86::qword_ptr(x86::rax, (int32_t)(g * 8)));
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
  // Before a call into the run-time that may run guest code: the fuel, and the guest stack limit
  // of this depth (compiled code keeps it as an offset from its native stack pointer).
  void to_runtime() {
    a_.mov(x86::rax, x86::qword_ptr(ST, offsetof(NativeState, limit_base)));
    a_.add(x86::rax, x86::rsp);
    a_.mov(x86::qword_ptr(ST, offsetof(NativeState, limit)), x86::rax);
    a_.mov(x86::qword_ptr(ST, offsetof(NativeState, fuel)), FUEL);
  }
  // A direct call into compiled code, with the interpreter's checks in its order: stack limit,
  // then the callee's first run, then the frame (locals zeroed, loop constants copied).
  // Any call through the run-time (host, interpreted, or the native stack is low).
  void invoke_call(uint32_t func, uint32_t frame) {
    to_runtime();
    a_.mov(x86::rdi, ST);
    a_.mov(x86::rax, x86::qword_ptr(ST, offsetof(NativeState, funcs)));
    a_.mov(x86::rsi, x86::qword_ptr(x86::rax, (int32_t)(func * 8)));
    a_.lea(x86::rdx, slot(frame));
    a_.mov(x86::rax, (uint64_t)(uintptr_t)&native_invoke);
    call_out(x86::rax);
    after_call();
  }
  // `args`: the call's [callee slot][caller slot] pairs (null for a plain call).
  void direct_call(uint32_t func, uint32_t frame, const uint32_t* args = nullptr, uint32_t nreg = 0) {
    uint32_t d = func - m_.n_func_imports;
    if (!mod_->compiled[d]) {
      invoke_call(func, frame);
      return;
    }
    // deep native recursion continues in the interpreter (same depth limit, no native stack),
    // out of line after the function; that way writes the register arguments' frame words from
    // where they are now
    SlowCall sc{a_.newLabel(), a_.newLabel(), func, frame, m_.funcs[d].nresults == 1};
    if (args)
      for (uint32_t j = 0; j < args[3]; ++j) {
        const uint32_t* mv = args + 4 + 2 * j;
        if (!reg_arg(args, mv, nreg)) continue;
        sc.reg[sc.nreg++] = RegArg{mv[0], mv[1], (int8_t)gp_of(mv[1]), (int8_t)xmm_of(mv[1])};
      }
    a_.cmp(x86::rsp, x86::qword_ptr(ST, offsetof(NativeState, stack_floor)));
    a_.jb(sc.low);
    direct_native_call(d, frame, args);
    slow_calls_.push_back(sc);
    bind(sc.done);
    if (sc.one_result) gp_slot_[0] = frame;  // both ways leave the result in the first spare too
  }
  void direct_native_call(uint32_t d, uint32_t frame, const uint32_t* args) {
    const CompiledFunc& c = m_.funcs[d];
    // rdi takes the callee's frame: what a spare rdi or rsi held is dropped (the call flushed)
    for (int i = 0; i < N_GP; ++i)
      if (spare_gp(i) == x86::rdi || spare_gp(i) == x86::rsi) gp_slot_[i] = -1, drop_facts(false, i);
    const uint32_t* entry = code_ + c.code_offset;
    uint32_t entry_cost = entry[0] == code_word_fuel_ ? entry[1] : 0;
    // the callee's frame end past the limit (kept as an offset from the stack pointer)
    a_.lea(x86::rcx, slot(frame + c.frame_slots + 2));
    a_.sub(x86::rcx, x86::rsp);
    a_.cmp(x86::rcx, x86::qword_ptr(ST, offsetof(NativeState, limit_base)));
    a_.jg(trap(TrapCode::StackOverflow));
    a_.lea(x86::rdi, slot(frame));
    charge(entry_cost);
    const std::vector<uint32_t>& zero = mod_->zeroed[d];
    if (!zero.empty()) {
      uint32_t n = c.nlocals - c.nparams;
      if (zero.size() <= 16) {
        for (uint32_t k : zero) a_.mov(x86::qword_ptr(x86::rdi, (int32_t)(k * 8)), 0);
      } else {
        Label l = a_.newLabel();
        a_.lea(x86::rdx, x86::qword_ptr(x86::rdi, (int32_t)(c.nparams * 8)));
        a_.mov(x86::ecx, n);
        a_.bind(l);  // the loop leaves the spares alone: they keep the arguments for the callee
        a_.mov(x86::qword_ptr(x86::rdx), 0);
        a_.add(x86::rdx, 8);
        a_.dec(x86::ecx);
        a_.jnz(l);
      }
    }
    if (c.nconsts) {
      a_.mov(x86::rdx, (uint64_t)(uintptr_t)(m_.const_pool.data() + c.const_offset));
      for (uint32_t k = 0; k < c.nconsts; ++k) {
        a_.mov(x86::rax, x86::qword_ptr(x86::rdx, (int32_t)(k * 8)));
        a_.mov(x86::qword_ptr(x86::rdi, (int32_t)((c.const_base + k) * 8)), x86::rax);
      }
    }
    // the callee's first parameters also in the first spares, taken from wherever the caller
    // has the values (an argument's own source rather than the frame word just written)
    if (uint32_t np = std::min(c.nparams, N_PARAM_REGS)) {
      Cache want = empty_cache();
      for (uint32_t j = 0; j < np; ++j) want.gp[j] = frame + j;
      if (args)
        for (uint32_t j = 0; j < args[3]; ++j) {
          uint32_t to = args[4 + 2 * j], from = args[5 + 2 * j];
          if (to >= frame && to - frame < np) want.gp[to - frame] = from;
        }
      fixup(want);
    }
    // the callee keeps fuel and memory in the pinned registers (and reloads them after its own
    // calls into the run-time): nothing to hand over or read back
    a_.push(FP);
    a_.mov(FP, x86::rdi);
    // into the callee's body past its entry fuel check (maybe in another chunk)
    static constexpr uint8_t CALL_REL32[5] = {0xe8, 0, 0, 0, 0};
    calls_->push_back(CallSite{(uint32_t)a_.offset(), d});
    a_.embed(CALL_REL32, sizeof CALL_REL32);
    clear_cache();
    a_.pop(FP);
    a_.test(x86::eax, x86::eax);
    a_.jnz(exit_label_);
  }
  // An import, through the instance's entry for it: the stack limit of this depth and the fuel
  // go in registers, the fuel comes back in rdx; of the memory only the size can change.
  void host_call(uint32_t func, uint32_t frame) {
    a_.mov(x86::rcx, x86::qword_ptr(ST, offsetof(NativeState, limit_base)));
    a_.add(x86::rcx, x86::rsp);
    a_.mov(x86::r8, x86::qword_ptr(ST, offsetof(NativeState, hosts)));
    if (func) a_.add(x86::r8, (int32_t)(func * sizeof(NativeHost)));
    a_.mov(x86::rdi, ST);
    a_.lea(x86::rsi, slot(frame));
    a_.mov(x86::rdx, FUEL);
    // rbp and r15 are callee-saved and the host writes the frame only from `frame` on: what they
    // hold for a slot below that is still that slot's value afterwards
    int64_t kept[2];
    uint32_t kept_z = 0, kept_dirty = 0;
    for (int j = 0; j < 2; ++j) {
      int i = KEPT_GP[j];
      kept[j] = gp_slot_[i] >= 0 && (uint64_t)gp_slot_[i] < frame ? gp_slot_[i] : -1;
      if (kept[j] >= 0) kept_z |= z32_ & (1u << i), kept_dirty |= dirty_gp_ & (1u << i);
    }
    dirty_gp_ &= ~kept_dirty;
    call_out(x86::qword_ptr(x86::r8, offsetof(NativeHost, call)));
    for (int j = 0; j < 2; ++j)
      if (kept[j] >= 0) gp_slot_[KEPT_GP[j]] = kept[j];
    z32_ |= kept_z, dirty_gp_ |= kept_dirty;
    a_.mov(FUEL, x86::rdx);
    a_.test(x86::eax, x86::eax);
    a_.jnz(exit_label_);
  }

 public:
  uint32_t code_word_fuel_ = 0;
  uint32_t nresults_ = UINT32_MAX;  // a return reads the slots below
  const CompiledFunc* func_ = nullptr;
  std::vector<CallSite>* calls_ = nullptr;  // where the direct calls go
  // accesses beyond the memory's size fault in its guard region (no compare); their offsets
  bool guarded_ = false;
  std::vector<uint32_t>* guards_ = nullptr;

 private:
  void load_const(const x86::Xmm& x, double v, bool f32) {
    uint64_t b;
    if (f32) {
      float f = (float)v;
      uint32_t w;
      std::memcpy(&w, &f, 4);
      b = w;
    } else {
      std::memcpy(&b, &v, 8);
    }
    a_.mov(x86::rax, b);
    a_.movq(x, x86::rax);
  }
  void ucomi(bool f32, const x86::Xmm& a, const x86::Xmm& b) {
    if (f32) a_.ucomiss(a, b);
    else a_.ucomisd(a, b);
  }
  void trunc(Op o, uint32_t dst, uint32_t src) {
    bool f32 = o == OP_i32_trunc_f32_s || o == OP_i32_trunc_f32_u || o == OP_i64_trunc_f32_s || o == OP_i64_trunc_f32_u;
    bool is_signed = o == OP_i32_trunc_f32_s || o == OP_i32_trunc_f64_s || o == OP_i64_trunc_f32_s || o == OP_i64_trunc_f64_s;
    bool wide = o == OP_i64_trunc_f32_s || o == OP_i64_trunc_f32_u || o == OP_i64_trunc_f64_s || o == OP_i64_trunc_f64_u;
    // lower bound (exclusive unless lo_incl) and upper bound (exclusive)
    double lo, hi;
    bool lo_incl = false;
    if (!wide && is_signed) { lo = f32 ? -2147483648.0 : -2147483649.0; lo_incl = f32; hi = 2147483648.0; }
    else if (!wide) { lo = -1.0; hi = 4294967296.0; }
    else if (is_signed) { lo = -9223372036854775808.0; lo_incl = true; hi = 9223372036854775808.0; }
    else { lo = -1.0; hi = 18446744073709551616.0; }
    if (f32) ldss(x86::xmm0, src);
    else ldsd(x86::xmm0, src);
    ucomi(f32, x86::xmm0, x86::xmm0);
    a_.jp(trap(TrapCode::BadConversionToInteger));
    load_const(x86::xmm1, lo, f32);
    ucomi(f32, x86::xmm0, x86::xmm1);
    if (lo_incl) a_.jb(trap(TrapCode::IntegerOverflow));
    else a_.jbe(trap(TrapCode::IntegerOverflow));
    load_const(x86::xmm1, hi, f32);
    ucomi(f32, x86::xmm0, x86::xmm1);
    a_.jae(trap(TrapCode::IntegerOverflow));
    if (wide && !is_signed) {
      // above 2^63 the signed conversion of x - 2^63 gives the low bits
      Label small = a_.newLabel(), done = a_.newLabel();
      load_const(x86::xmm1, 9223372036854775808.0, f32);
      ucomi(f32, x86::xmm0, x86::xmm1);
      a_.jb(small);
      if (f32) a_.subss(x86::xmm0, x86::xmm1);
      else a_.subsd(x86::xmm0, x86::xmm1);
      if (f32) a_.cvttss2si(x86::rax, x86::xmm0);
      else a_.cvttsd2si(x86::rax, x86::xmm0);
      a_.btc(x86::rax, 63);
      a_.jmp(done);
      bind(small);
      if (f32) a_.cvttss2si(x86::rax, x86::xmm0);
      else a_.cvttsd2si(x86::rax, x86::xmm0);
      bind(done);
    } else if (wide || !is_signed) {
      if (f32) a_.cvttss2si(x86::rax, x86::xmm0);
      else a_.cvttsd2si(x86::rax, x86::xmm0);
      if (!wide) a_.mov(x86::eax, x86::eax);
    } else {
      if (f32) a_.cvttss2si(x86::eax, x86::xmm0);
      else a_.cvttsd2si(x86::eax, x86::xmm0);
    }
    st64(dst, x86::rax);
  }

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
  std::vector<size_t> rot_from_;   // per instruction: the loop head whose body starts here
  bool in_copy_ = false;           // emitting a head again at a back edge
  bool rot_branch_ = false;        // ... its exit test: the fall-through cost is charged already
  uint32_t rot_fall_ = 0;
  static constexpr size_t ROT_HEAD_MAX = 6;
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
  static bool cond_branch_op(Op o) {
    return o == OP_br_if || o == OP_br_unless || (o >= OP_br_if_i32_eqz && o <= OP_br_unless_f64_ge);
  }
  // Which loop heads are rotated: a few head operators, then a conditional branch forward past
  // every back edge, then a body instruction no branch lands on.
  void plan_rotation(uint32_t fast_pos) {
    rot_plan_.assign(starts_.size(), RotPlan());
    rot_from_.assign(starts_.size(), SIZE_MAX);
    if (!code_word_fuel_) return;
    for (size_t n = 0; n < starts_.size(); ++n) {
      uint32_t p = starts_[n].first;
      if (!target_[p - begin_] || first_src_[p - begin_] < p) continue;
      size_t m = n;
      while (m < starts_.size() && m - n < ROT_HEAD_MAX && head_op(starts_[m].second) &&
             (m == n || !target_[starts_[m].first - begin_]))
        ++m;
      if (m >= starts_.size() || m + 1 >= starts_.size() || !cond_branch_op(starts_[m].second)) continue;
      uint32_t bp = starts_[m].first, next = starts_[m + 1].first;
      if ((m > n && target_[bp - begin_]) || target_[next - begin_] || next == fast_pos) continue;
      const uint32_t* ip = code_ + bp;
      int k = starts_[m].second == OP_br_if || starts_[m].second == OP_br_unless ? 2 : 3;
      uint32_t t = (uint32_t)((int32_t)bp + (int32_t)ip[k]);
      if (t <= last_src_[p - begin_] || t >= end_ || last_src_[t - begin_] >= t) continue;
      // every back edge is a plain br (which charges the head's run)
      bool plain = true;
      for (auto [q, o] : starts_)
        if (q >= p && q <= last_src_[p - begin_] && o != OP_br && jumps_to(q, o, p)) plain = false;
      if (!plain) continue;
      RotPlan& rp = rot_plan_[n];
      rp.body = true, rp.branch = m, rp.fall = ip[k + 2], rp.body_label = a_.newLabel();
      rot_from_[m + 1] = n;
    }
  }
  bool jumps_to(uint32_t q, Op o, uint32_t t) const {
    const uint32_t* ip = code_ + q;
    auto hits = [&](uint32_t off) { return (uint32_t)((int32_t)q + (int32_t)off) == t; };
    if (o == OP_br) return hits(ip[1]);
    if (o == OP_br_if || o == OP_br_unless) return hits(ip[2]);
    if (o >= OP_br_if_i32_eqz && o <= OP_br_unless_f64_ge) return hits(ip[3]);
    if (o == OP_br_table)
      for (uint32_t i = 0; i <= ip[2]; ++i)
        if (hits(ip[3 + i])) return true;
    return false;
  }
  // A back edge (br at pos, its cost ip[2]) to rotated head h at t.
  void rotated_back_edge(const uint32_t* ip, uint32_t t, size_t h) {
    RotPlan& rp = rot_plan_[h];
    int32_t map = head_map_[t - begin_];
    edge_stores(t);
    fixup(maps_[(size_t)map]);
    uint32_t total = ip[2] + rp.fall;
    if (total) {
      Stub st{a_.newLabel(), labels_[t - begin_], Stub::Charge, ip[2], map, snapshot()};
      st.dgp = dirty_gp_, st.dxmm = dirty_xmm_, st.target = t, st.pre_add = total;
      stubs_.push_back(st);
      a_.sub(FUEL, total);
      a_.jl(st.at);
    }
    EmitState before = save_state();
    load_state(rp.state);
    in_copy_ = true;
    for (size_t k = h; k <= rp.branch; ++k) {
      rot_branch_ = k == rp.branch || skip_target(k) == rp.branch;
      rot_fall_ = rp.fall;
      k = emit_body(k, k == h);
    }
    in_copy_ = rot_branch_ = false;
    a_.jmp(rp.body_label);
    load_state(before);
  }
  // The branch a comparison at k may be fused with (the next instruction), for the copy.
  size_t skip_target(size_t k) const { return k + 1; }

  // One instruction from its first code on (its label, if any, placed): the registers flushed
  // where it needs the frame, the code, what is known of its result. The index of the last
  // instruction it took (fused ones).
  size_t emit_body(size_t n, bool is_target) {
    auto [p, o] = starts_[n];
    lazy_ = simple(o);
    // a call's argument moves read their sources from the registers
    if (o == OP_call_host || o == OP_call_host_args) host_frame_ = code_[p + 2];
    if (!lazy_ && !edge_aware(o)) flush(n, o == OP_call_args || o == OP_call_host_args ? n : SIZE_MAX);
    host_frame_ = 0;
    cur_ = n;
    if (is_target) nknown_ = 0;
    res_z32_ = res_cn_ = res_fin_ = false;
    one(o, code_ + p, p);
    lazy_ = false;
    if (!simple(o) && !edge_aware(o)) {
      nknown_ = 0;
    } else if (int64_t w = slot_write(o, code_ + p); w >= 0) {
      uint64_t b = 0;
      bool bounded = result_bound(o, code_ + p, b);  // before its operand may be forgotten
      unknown((uint32_t)w);
      if (o == OP_const32) note_known((uint32_t)w, code_[p + 2]);
      else if (o == OP_const64) note_known((uint32_t)w, (uint64_t)code_[p + 2] | ((uint64_t)code_[p + 3] << 32));
      else if (bounded) note_known((uint32_t)w, b, false);
    }
    if (skip_) {
      n = skip_;  // fused into this one
      skip_ = 0;
    }
    if (o == OP_br || o == OP_br_table || o == OP_ret || o == OP_unreachable) {
      reachable_ = false;
      dirty_gp_ = dirty_xmm_ = 0;  // nothing goes on from here
    }
    // the instruction after a rotated loop's exit test: where its back edges go on
    if (n + 1 < starts_.size() && rot_plan_.size() && rot_from_[n + 1] != SIZE_MAX && !in_copy_)
      a_.bind(rot_plan_[rot_from_[n + 1]].body_label);
    return n;
  }

  // i32.div_s / rem_s of slot n by a constant d that cannot trap (not 0, 1 or -1): a multiply
  // by d's reciprocal (Hacker's Delight, 10-1) instead of idiv. False for the other divisors.
  bool div_by_constant(bool div, uint32_t dst, uint32_t n, int32_t d) {
    if (d >= -1 && d <= 1) return false;
    if (d == INT32_MIN) return false;
    const uint32_t two31 = 0x80000000u;
    uint32_t ad = d < 0 ? (uint32_t)-(int64_t)d : (uint32_t)d;
    uint32_t t = two31 + ((uint32_t)d >> 31), anc = t - 1 - t % ad;
    uint32_t q1 = two31 / anc, r1 = two31 - q1 * anc, q2 = two31 / ad, r2 = two31 - q2 * ad, delta;
    int p = 31;
    do {
      ++p;
      q1 *= 2, r1 *= 2;
      if (r1 >= anc) ++q1, r1 -= anc;
      q2 *= 2, r2 *= 2;
      if (r2 >= ad) ++q2, r2 -= ad;
      delta = ad - r2;
    } while (q1 < delta || (q1 == delta && r1 == 0));
    int32_t m = (int32_t)(q2 + 1);
    if (d < 0) m = -m;
    int shift = p - 32;
    ld32(x86::ecx, n);
    a_.mov(x86::eax, (uint32_t)m);
    a_.imul(x86::ecx);  // edx: the high half of m * n
    if (d > 0 && m < 0) a_.add(x86::edx, x86::ecx);
    if (d < 0 && m > 0) a_.sub(x86::edx, x86::ecx);
    if (shift) a_.sar(x86::edx, shift);
    a_.mov(x86::eax, x86::edx);
    a_.shr(x86::eax, 31);
    a_.add(x86::edx, x86::eax);  // the quotient, rounded towards zero
    if (div) {
      st64(dst, x86::rdx);
      return true;
    }
    a_.imul(x86::edx, x86::edx, d);
    a_.mov(x86::eax, x86::ecx);
    a_.sub(x86::eax, x86::edx);
    st64(dst, x86::rax);
    return true;
  }

  void one(Op o, const uint32_t* ip, uint32_t pos) {
    using x86::eax, x86::ecx, x86::edx, x86::rax, x86::rcx, x86::rdx;
    using CC = x86::CondCode;
    switch (o) {
      case OP_memory_grow:
        ld32(x86::ecx, ip[2]);
        a_.mov(x86::qword_ptr(ST, offsetof(NativeState, fuel)), FUEL);
        a_.mov(x86::rdi, ST);
        a_.mov(x86::esi, x86::ecx);
        a_.lea(x86::rdx, slot(ip[1]));
        a_.mov(x86::rax, (uint64_t)(uintptr_t)&native_memory_grow);
        call_out(x86::rax);
        after_call();
        return;
      case OP_i32_clz: case OP_i64_clz: case OP_i32_ctz: case OP_i64_ctz: {
        // bsr/bsf leave the destination alone for 0: the width is the answer then
        bool wide = o == OP_i64_clz || o == OP_i64_ctz;
        bool clz = o == OP_i32_clz || o == OP_i64_clz;
        Label done = a_.newLabel();
        a_.mov(eax, wide ? 64 : 32);
        ld64(rdx, ip[2]);
        if (wide) a_.test(rdx, rdx);
        else a_.test(edx, edx);
        a_.jz(done);
        if (clz) {
          if (wide) a_.bsr(rcx, rdx);
          else a_.bsr(ecx, edx);
          a_.mov(eax, wide ? 63 : 31);
          a_.sub(eax, ecx);
        } else {
          if (wide) a_.bsf(rax, rdx);
          else a_.bsf(eax, edx);
        }
        a_.bind(done);  // only scratch registers differ between the ways
        st64(ip[1], rax);
        return;
      }
      case OP_i32_popcnt:
        gop(x86::Inst::kIdPopcnt, eax, ip[2], false);
        st64(ip[1], rax);
        return;
      case OP_i64_popcnt:
        gop(x86::Inst::kIdPopcnt, rax, ip[2], true);
        st64(ip[1], rax);
        return;
      case OP_call_indirect:
        // [type id][table][index slot][frame]
        ld32(x86::ecx, ip[3]);
        to_runtime();
        a_.mov(x86::rdi, ST);
        a_.mov(x86::esi, ip[1]);
        a_.mov(x86::edx, ip[2]);
        a_.lea(x86::r8, slot(ip[4]));
        a_.mov(rax, (uint64_t)(uintptr_t)&native_call_indirect);
        call_out(rax);
        after_call();
        return;
      case OP_memory_init: case OP_data_drop: case OP_memory_copy: case OP_memory_fill: case OP_table_get:
      case OP_table_set: case OP_table_size: case OP_table_grow: case OP_table_fill: case OP_table_copy:
      case OP_table_init: case OP_elem_drop: case OP_ref_func:
        a_.mov(x86::qword_ptr(ST, offsetof(NativeState, fuel)), FUEL);
        a_.mov(x86::rdi, ST);
        a_.mov(x86::esi, (uint32_t)o);
        a_.mov(rdx, (uint64_t)(uintptr_t)ip);
        a_.mov(rcx, FP);
        a_.mov(rax, (uint64_t)(uintptr_t)&native_bulk_op);
        call_out(rax);
        after_call();
        return;
      case OP_ref_null:
        st_zero(ip[1]);
        return;
      case OP_ref_is_null:
        cmp0(ip[2], true);
        set_cc32(CC::kE, ip[1]);
        return;
      case OP_call: direct_call(ip[1], ip[2]); return;
      case OP_call_args: {
        uint32_t nreg = reg_params(ip[1]);
        arg_moves(ip, nreg);
        direct_call(ip[1], ip[2], ip, nreg);
        return;
      }
      case OP_call_host: host_call(ip[1], ip[2]); return;
      case OP_call_host_args: arg_moves(ip); host_call(ip[1], ip[2]); return;
      case OP_unreachable: a_.jmp(trap(TrapCode::Unreachable)); return;
      case OP_fuel: charge(ip[1]); return;
      case OP_br: {
        uint32_t t = (uint32_t)((int32_t)pos + (int32_t)ip[1]);
        if (t <= pos && t >= begin_ && !in_copy_) {
          size_t h = index_of_[t - begin_];
          if (h != UINT32_MAX && rot_plan_.size() && rot_plan_[h].body && rot_plan_[h].saved && head_map_[t - begin_] >= 0) {
            rotated_back_edge(ip, t, h);
            return;
          }
        }
        charge(ip[2]);
        int32_t map = map_at(pos, ip[1]);
        Label to = target(pos, ip[1]);
        bool to_join = map < 0 && t > pos && t < end_ && last_src_[t - begin_] < t;
        if (to_join && (dirty_gp_ | dirty_xmm_)) {
          a_.jmp(branch_stub(0, to, -1, t));  // the join decides what it keeps
          return;
        }
        edge_stores(t);
        if (map >= 0) fixup(maps_[(size_t)map]);
        a_.jmp(to);
        return;
      }
      case OP_br_if:
      case OP_br_unless:
        cmp0(ip[1], false);
        cond_branch(o == OP_br_if ? CC::kNE : CC::kE, ip, pos, 2);
        return;
      case OP_br_table: {
        uint32_t n = ip[2];
        ld32(eax, ip[1]);
        if (n > BR_TABLE_CHAIN) {
          JumpTable jt{a_.newLabel(), {}};
          for (uint32_t i = 0; i < n; ++i) {
            int32_t map = map_at(pos, ip[3 + i]);
            jt.to.push_back(map < 0 ? target(pos, ip[3 + i]) : branch_stub(0, target(pos, ip[3 + i]), map, pos + ip[3 + i]));
          }
          Label dflt = a_.newLabel();
          a_.cmp(eax, n);
          a_.jae(dflt);  // eax is zero-extended: the index is unsigned
          a_.lea(rcx, x86::ptr(jt.at));
          a_.jmp(x86::qword_ptr(rcx, rax, 3));
          tables_.push_back(std::move(jt));
          a_.bind(dflt);  // reached only from the check above: the registers are as at the branch
          if (int32_t map = map_at(pos, ip[3 + n]); map >= 0) fixup(maps_[(size_t)map]);
          a_.jmp(target(pos, ip[3 + n]));
          return;
        }
        for (uint32_t i = 0; i < n; ++i) {
          a_.cmp(eax, i);
          int32_t map = map_at(pos, ip[3 + i]);
          a_.je(map < 0 ? target(pos, ip[3 + i]) : branch_stub(0, target(pos, ip[3 + i]), map, pos + ip[3 + i]));
        }
        if (int32_t map = map_at(pos, ip[3 + n]); map >= 0) fixup(maps_[(size_t)map]);
        a_.jmp(target(pos, ip[3 + n]));
        return;
      }
      case OP_ret:
        // a single result also in the first spare, for a compiled caller
        if (nresults_ == 1) ld64(spare_gp(0), 0);
        a_.xor_(eax, eax);
        a_.ret();
        return;
      case OP_copy: {
        x86::Gp d = dst_gp(ip[1], {ip[2]});
        ld64(d, ip[2]);
        put_gp(ip[1], d);
        return;
      }
      case OP_const32: {
        x86::Gp d = dst_gp(ip[1], {});
        a_.mov(d.r32(), ip[2]);
        res_z32_ = true;
        put_gp(ip[1], d);
        return;
      }
      case OP_const64: {
        x86::Gp d = dst_gp(ip[1], {});
        if (ip[3] == 0) a_.mov(d.r32(), ip[2]);  // zero-extends
        else a_.mov(d, (uint64_t)ip[2] | ((uint64_t)ip[3] << 32));
        put_gp(ip[1], d);
        return;
      }
      case OP_select: {
        ld64(rax, ip[3]);
        cmp0(ip[2], false);
        gop(x86::Inst::kIdCmove, rax, ip[4], true);
        st64(ip[1], rax);
        return;
      }
      case OP_global_get: {
        x86::Gp d = dst_gp(ip[1], {});
        global_cell(ip[2]);
        a_.mov(d, x86::qword_ptr(rax, offsetof(GlobalInst, value)));
        put_gp(ip[1], d);
        return;
      }
      case OP_global_set:
        global_cell(ip[1]);
        ld64(rcx, ip[2]);
        a_.mov(x86::qword_ptr(rax, offsetof(GlobalInst, value)), rcx);
        return;
      case OP_memory_size:
        a_.mov(rax, mem_size());
        a_.shr(rax, 16);
        a_.mov(eax, eax);
        st64(ip[1], rax);
        return;

      // ---- memory
      case OP_i32_load: case OP_i64_load: case OP_f32_load: case OP_f64_load: case OP_i32_load8_s:
      case OP_i32_load8_u: case OP_i32_load16_s: case OP_i32_load16_u: case OP_i64_load8_s:
      case OP_i64_load8_u: case OP_i64_load16_s: case OP_i64_load16_u: case OP_i64_load32_s:
      case OP_i64_load32_u:
      {
        if (o == OP_f64_load) {
          // kept where float operators take it
          x86::Xmm x = dst_xmm(ip[1], {});
          if (x != x86::xmm0) {
            x86::Mem m = ea_checked(ip[2], ip[3], 8);
            m.setSize(8);
            guard_here();
            a_.movsd(x, m);
            put_xmm(ip[1], x);
            return;
          }
        }
        x86::Gp d = dst_gp(ip[1], {ip[2]});
        if (d == rax) d = rdx;
        x86::Mem m = ea_checked(ip[2], ip[3], access_size(o));
        load_n(o, d, m);
        put_gp(ip[1], d);
        return;
      }
      case OP_i32_store: case OP_i64_store: case OP_i32_store8: case OP_i32_store16: case OP_i64_store8:
      case OP_i64_store16: case OP_i64_store32: {
        uint32_t n = o == OP_i64_store32 ? 4 : access_size(o);
        x86::Mem m = ea_checked(ip[1], ip[3], n);
        if (n == 8 && gp_of(ip[2]) < 0 && xmm_of(ip[2]) >= 0) {
          m.setSize(8);
          guard_here();
          a_.movsd(m, spare_xmm(xmm_of(ip[2])));
          return;
        }
        store_n(n, src64(ip[2], rdx), m);
        return;
      }
      case OP_i32_store_imm: case OP_i32_store8_imm: {
        uint32_t n = o == OP_i32_store_imm ? 4 : 1;
        x86::Mem m = ea_checked(ip[1], ip[3], n);
        m.setSize(n);
        guard_here();
        if (n == 4) a_.mov(m, ip[2]);
        else a_.mov(m, ip[2] & 0xff);
        return;
      }
      case OP_i64_store_imm: {
        x86::Mem m = ea_checked(ip[1], ip[4], 8);
        uint64_t v = (uint64_t)ip[2] | ((uint64_t)ip[3] << 32);
        m.setSize(8);
        if ((int64_t)v == (int64_t)(int32_t)v) {
          guard_here();
          a_.mov(m, (int32_t)v);  // sign-extended immediate
        } else {
          a_.mov(rdx, v);
          guard_here();
          a_.mov(m, rdx);
        }
        return;
      }
      case OP_load32_add: case OP_load64_add: {
        x86::Gp d = dst_gp(ip[1], {ip[2], ip[3]});
        if (d == rax) d = rdx;
        load_n(o, d, fused_ea(ip[2], ip[3], 0, ip[4], access_size(o)));
        put_gp(ip[1], d);
        return;
      }
      case OP_load32_idx: case OP_load64_idx: {
        x86::Gp d = dst_gp(ip[1], {ip[2], ip[3]});
        if (d == rax) d = rdx;
        load_n(o, d, fused_ea(ip[2], ip[3], ip[4], ip[5], access_size(o)));
        put_gp(ip[1], d);
        return;
      }
      case OP_load32_shl: case OP_load64_shl: {
        x86::Gp d = dst_gp(ip[1], {ip[2]});
        if (d == rax) d = rdx;
        load_n(o, d, fused_ea(ip[2], -1, ip[3], ip[4], access_size(o)));
        put_gp(ip[1], d);
        return;
      }
      case OP_store32_add: case OP_store64_add: {
        x86::Mem m = fused_ea(ip[1], ip[2], 0, ip[4], access_size(o));
        store_n(access_size(o), src64(ip[3], rdx), m);
        return;
      }
      case OP_store32_shl: case OP_store64_shl: {
        x86::Mem m = fused_ea(ip[1], -1, ip[2], ip[4], access_size(o));
        store_n(access_size(o), src64(ip[3], rdx), m);
        return;
      }
      case OP_store32_idx: case OP_store64_idx: {
        x86::Mem m = fused_ea(ip[1], ip[2], ip[3], ip[5], access_size(o));
        store_n(access_size(o), src64(ip[4], rdx), m);
        return;
      }

      // ---- i32
      case OP_i32_eqz:
        cmp0(ip[2], false);
        set_cc32(CC::kE, ip[1]);
        return;
      case OP_i64_eqz:
        cmp0(ip[2], true);
        set_cc32(CC::kE, ip[1]);
        return;
#define CMP32(OPN, cc)                \
  case OPN:                           \
    cmp_op(src32(ip[2], rax), ip[3], false);       \
    set_cc32(cc, ip[1]);              \
    return;
#define CMP64(OPN, cc)                \
  case OPN:                           \
    cmp_op(src64(ip[2], rax), ip[3], true);         \
    set_cc32(cc, ip[1]);              \
    return;
      CMP32(OP_i32_eq, CC::kE) CMP32(OP_i32_ne, CC::kNE) CMP32(OP_i32_lt_s, CC::kL) CMP32(OP_i32_lt_u, CC::kB)
      CMP32(OP_i32_gt_s, CC::kG) CMP32(OP_i32_gt_u, CC::kA) CMP32(OP_i32_le_s, CC::kLE)
      CMP32(OP_i32_le_u, CC::kBE) CMP32(OP_i32_ge_s, CC::kGE) CMP32(OP_i32_ge_u, CC::kAE)
      CMP64(OP_i64_eq, CC::kE) CMP64(OP_i64_ne, CC::kNE) CMP64(OP_i64_lt_s, CC::kL) CMP64(OP_i64_lt_u, CC::kB)
      CMP64(OP_i64_gt_s, CC::kG) CMP64(OP_i64_gt_u, CC::kA) CMP64(OP_i64_le_s, CC::kLE)
      CMP64(OP_i64_le_u, CC::kBE) CMP64(OP_i64_ge_s, CC::kGE) CMP64(OP_i64_ge_u, CC::kAE)
#undef CMP32
#undef CMP64
#define ALU32(OPN, ins)               \
  case OPN: {                         \
    x86::Gp d = dst_gp(ip[1], {ip[2], ip[3]}); \
    ld32(d.r32(), ip[2]);                 \
    gop(x86::Inst::kId##ins, d.r32(), ip[3], false); \
    res_z32_ = true;                  \
    put_gp(ip[1], d);         \
    return;                           \
  }
#define ALU64(OPN, ins)               \
  case OPN: {                         \
    x86::Gp d = dst_gp(ip[1], {ip[2], ip[3]}); \
    ld64(d, ip[2]);                 \
    gop(x86::Inst::kId##ins, d, ip[3], true); \
    put_gp(ip[1], d);         \
    return;                           \
  }
      case OP_i32_add: {
        // both operands in registers and the result in another: one lea, no copy
        x86::Gp d = dst_gp(ip[1], {ip[2], ip[3]});
        int g = gp_of(ip[2]), h = gp_of(ip[3]);
        if (g >= 0 && h >= 0 && d != spare_gp(g) && d != spare_gp(h)) {
          a_.lea(d.r32(), x86::ptr(spare_gp(g), spare_gp(h)));
        } else {
          ld32(d.r32(), ip[2]);
          gop(x86::Inst::kIdAdd, d.r32(), ip[3], false);
        }
        res_z32_ = true;
        put_gp(ip[1], d);
        return;
      }
      ALU32(OP_i32_sub, Sub) ALU32(OP_i32_mul, Imul) ALU32(OP_i32_and, And)
      ALU32(OP_i32_or, Or) ALU32(OP_i32_xor, Xor)
      case OP_i64_add: {
        x86::Gp d = dst_gp(ip[1], {ip[2], ip[3]});
        int g = gp_of(ip[2]), h = gp_of(ip[3]);
        if (g >= 0 && h >= 0 && d != spare_gp(g) && d != spare_gp(h)) {
          a_.lea(d, x86::ptr(spare_gp(g), spare_gp(h)));
        } else {
          ld64(d, ip[2]);
          gop(x86::Inst::kIdAdd, d, ip[3], true);
        }
        put_gp(ip[1], d);
        return;
      }
      ALU64(OP_i64_sub, Sub) ALU64(OP_i64_mul, Imul) ALU64(OP_i64_and, And)
      ALU64(OP_i64_or, Or) ALU64(OP_i64_xor, Xor)
#undef ALU32
#undef ALU64
#define SHIFT32(OPN, ins)             \
  case OPN: {                         \
    x86::Gp d = dst_gp(ip[1], {ip[2], ip[3]}); \
    ld32(ecx, ip[3]);       \
    ld32(d.r32(), ip[2]);       \
    a_.ins(d.r32(), x86::cl);             \
    res_z32_ = true;                  \
    put_gp(ip[1], d);         \
    return;                           \
  }
#define SHIFT64(OPN, ins)             \
  case OPN: {                         \
    x86::Gp d = dst_gp(ip[1], {ip[2], ip[3]}); \
    ld32(ecx, ip[3]);       \
    ld64(d, ip[2]);         \
    a_.ins(d, x86::cl);             \
    put_gp(ip[1], d);         \
    return;                           \
  }
      SHIFT32(OP_i32_shl, shl) SHIFT32(OP_i32_shr_s, sar) SHIFT32(OP_i32_shr_u, shr)
      SHIFT32(OP_i32_rotl, rol) SHIFT32(OP_i32_rotr, ror)
      SHIFT64(OP_i64_shl, shl) SHIFT64(OP_i64_shr_s, sar) SHIFT64(OP_i64_shr_u, shr)
      SHIFT64(OP_i64_rotl, rol) SHIFT64(OP_i64_rotr, ror)
#undef SHIFT32
#undef SHIFT64
      case OP_i32_div_s: case OP_i32_rem_s: {
        if (uint64_t v; known(ip[3], v) && div_by_constant(o == OP_i32_div_s, ip[1], ip[2], (int32_t)(uint32_t)v)) return;
        Label ok = a_.newLabel(), done = a_.newLabel();
        ld32(eax, ip[2]);
        ld32(ecx, ip[3]);
        a_.test(ecx, ecx);
        a_.jz(trap(TrapCode::IntegerDivideByZero));
        a_.cmp(ecx, -1);
        a_.jne(ok);
        if (o == OP_i32_div_s) {
          a_.cmp(eax, INT32_MIN);
          a_.je(trap(TrapCode::IntegerOverflow));
          a_.neg(eax);
        } else {
          a_.xor_(edx, edx);
        }
        a_.jmp(done);
        // both ways leave the registers alone but for the result: the cache holds on
        a_.bind(ok);
        a_.cdq();
        a_.idiv(ecx);
        a_.bind(done);
        st64(ip[1], o == OP_i32_div_s ? rax : rdx);
        return;
      }
      case OP_i32_div_u: case OP_i32_rem_u:
        ld32(eax, ip[2]);
        ld32(ecx, ip[3]);
        a_.test(ecx, ecx);
        a_.jz(trap(TrapCode::IntegerDivideByZero));
        a_.xor_(edx, edx);
        a_.div(ecx);
        st64(ip[1], o == OP_i32_div_u ? rax : rdx);
        return;
      case OP_i64_div_s: case OP_i64_rem_s: {
        Label ok = a_.newLabel(), done = a_.newLabel();
        ld64(rax, ip[2]);
        ld64(rcx, ip[3]);
        a_.test(rcx, rcx);
        a_.jz(trap(TrapCode::IntegerDivideByZero));
        a_.cmp(rcx, -1);
        a_.jne(ok);
        if (o == OP_i64_div_s) {
          a_.mov(rdx, (uint64_t)INT64_MIN);
          a_.cmp(rax, rdx);
          a_.je(trap(TrapCode::IntegerOverflow));
          a_.neg(rax);
        } else {
          a_.xor_(edx, edx);
        }
        a_.jmp(done);
        a_.bind(ok);
        a_.cqo();
        a_.idiv(rcx);
        a_.bind(done);
        st64(ip[1], o == OP_i64_div_s ? rax : rdx);
        return;
      }
      case OP_i64_div_u: case OP_i64_rem_u:
        ld64(rax, ip[2]);
        ld64(rcx, ip[3]);
        a_.test(rcx, rcx);
        a_.jz(trap(TrapCode::IntegerDivideByZero));
        a_.xor_(edx, edx);
        a_.div(rcx);
        st64(ip[1], o == OP_i64_div_u ? rax : rdx);
        return;
#define IMM32(OPN, body)              \
  case OPN: {                         \
    x86::Gp d = dst_gp(ip[1], {ip[2]}).r32(); \
    ld32(d, ip[2]);       \
    body;                             \
    res_z32_ = true;                  \
    put_gp(ip[1], d);         \
    return;                           \
  }
      case OP_i32_add_imm: {
        // lea gives the wrapped 32-bit sum, zero-extended
        x86::Gp d = dst_gp(ip[1], {ip[2]}).r32();
        if (int g = gp_of(ip[2]); g >= 0) {
          a_.lea(d, x86::ptr(spare_gp(g), (int32_t)ip[3]));
        } else {
          ld32(d, ip[2]);
          a_.add(d, ip[3]);
        }
        res_z32_ = true;
        put_gp(ip[1], d);
        return;
      }
      case OP_i32_sub_imm: {
        x86::Gp d = dst_gp(ip[1], {ip[2]}).r32();
        if (int g = gp_of(ip[2]); g >= 0) {
          a_.lea(d, x86::ptr(spare_gp(g), (int32_t)(0u - ip[3])));  // the 32-bit difference, wrapped
        } else {
          ld32(d, ip[2]);
          a_.sub(d, ip[3]);
        }
        res_z32_ = true;
        put_gp(ip[1], d);
        return;
      }
      IMM32(OP_i32_and_imm, a_.and_(d, ip[3]))
      IMM32(OP_i32_or_imm, a_.or_(d, ip[3]))
      IMM32(OP_i32_xor_imm, a_.xor_(d, ip[3]))
      case OP_i32_mul_imm: {
        // three operands: the source register stays as it is
        x86::Gp d = dst_gp(ip[1], {ip[2]}).r32();
        if (int g = gp_of(ip[2]); g >= 0) {
          a_.imul(d, spare_gp(g).r32(), ip[3]);
        } else {
          ld32(d, ip[2]);
          a_.imul(d, d, ip[3]);
        }
        res_z32_ = true;
        put_gp(ip[1], d);
        return;
      }
      IMM32(OP_i32_shl_imm, a_.shl(d, ip[3] & 31))
      IMM32(OP_i32_shr_u_imm, a_.shr(d, ip[3] & 31))
      IMM32(OP_i32_shr_s_imm, a_.sar(d, ip[3] & 31))
#undef IMM32
      case OP_i64_add_imm: {
        x86::Gp d = dst_gp(ip[1], {ip[2]});
        if (int g = gp_of(ip[2]); g >= 0 && d != spare_gp(g)) {
          a_.lea(d, x86::ptr(spare_gp(g), (int32_t)ip[3]));
        } else {
          ld64(d, ip[2]);
          a_.add(d, (int32_t)ip[3]);
        }
        put_gp(ip[1], d);
        return;
      }
      case OP_i32_add_shl: {
        x86::Gp d = dst_gp(ip[1], {ip[2], ip[3]}).r32();
        ld32(edx, ip[3]);
        a_.shl(edx, ip[4] & 31);  // the count masked as by shl cl
        ld32(d, ip[2]);
        a_.add(d, edx);
        res_z32_ = true;
        put_gp(ip[1], d);
        return;
      }

      // ---- conversions
      case OP_i32_wrap_i64: case OP_i64_extend_i32_u: {
        x86::Gp d = dst_gp(ip[1], {ip[2]});
        ld32(d.r32(), ip[2]);
        res_z32_ = true;
        put_gp(ip[1], d);
        return;
      }
      case OP_i64_extend_i32_s: {
        x86::Gp d = dst_gp(ip[1], {ip[2]});
        gop(x86::Inst::kIdMovsxd, d, ip[2], false);
        put_gp(ip[1], d);
        return;
      }
      case OP_i32_extend8_s: a_.movsx(eax, x86::byte_ptr(FP, (int32_t)(ip[2] * 8))); st64(ip[1], rax); return;
      case OP_i32_extend16_s: a_.movsx(eax, x86::word_ptr(FP, (int32_t)(ip[2] * 8))); st64(ip[1], rax); return;
      case OP_i64_extend8_s: a_.movsx(rax, x86::byte_ptr(FP, (int32_t)(ip[2] * 8))); st64(ip[1], rax); return;
      case OP_i64_extend16_s: a_.movsx(rax, x86::word_ptr(FP, (int32_t)(ip[2] * 8))); st64(ip[1], rax); return;
      case OP_i64_extend32_s: gop(x86::Inst::kIdMovsxd, rax, ip[2], false); st64(ip[1], rax); return;
      case OP_f64_convert_i32_s: {
        x86::Xmm d = dst_xmm(ip[1], {ip[2]});
        a_.xorps(d, d);
        gop(x86::Inst::kIdCvtsi2sd, d, ip[2], false);
        res_cn_ = res_fin_ = true;  // an integer converts to a finite number
        put_xmm(ip[1], d);
        return;
      }
      case OP_f64_convert_i32_u:
        ld32(eax, ip[2]);
        a_.xorps(x86::xmm0, x86::xmm0);
        a_.cvtsi2sd(x86::xmm0, rax);
        res_cn_ = res_fin_ = true;
        stsd(ip[1], x86::xmm0);
        return;
      case OP_f64_convert_i64_s:
        a_.xorps(x86::xmm0, x86::xmm0);
        gop(x86::Inst::kIdCvtsi2sd, x86::xmm0, ip[2], true);
        res_cn_ = res_fin_ = true;
        stsd(ip[1], x86::xmm0);
        return;

      // ---- trapping float-to-integer truncation, with the interpreter's range tests
      case OP_i32_trunc_f32_s: case OP_i32_trunc_f32_u: case OP_i32_trunc_f64_s: case OP_i32_trunc_f64_u:
      case OP_i64_trunc_f32_s: case OP_i64_trunc_f32_u: case OP_i64_trunc_f64_s: case OP_i64_trunc_f64_u:
        trunc(o, ip[1], ip[2]);
        return;

      // ---- f64 (arithmetic results canonicalised; abs, neg, copysign only touch the sign)
      case OP_f64_add: case OP_f64_sub: case OP_f64_mul: case OP_f64_div:
      case OP_f32_add: case OP_f32_sub: case OP_f32_mul: case OP_f32_div: {
        static const InstId SD[] = {x86::Inst::kIdAddsd, x86::Inst::kIdSubsd, x86::Inst::kIdMulsd, x86::Inst::kIdDivsd};
        static const InstId SS[] = {x86::Inst::kIdAddss, x86::Inst::kIdSubss, x86::Inst::kIdMulss, x86::Inst::kIdDivss};
        bool f32 = o >= OP_f32_add && o <= OP_f32_div;
        int k = f32 ? o - OP_f32_add : o - OP_f64_add;
        if (f32) {
          ldss(x86::xmm0, ip[2]);
          xop(SS[k], x86::xmm0, ip[3], false);
          store_f32_canon(ip[1]);
          return;
        }
        // with a finite constant (not zero for * and /) and a canonical-or-no NaN, no new NaN
        // can arise and a NaN operand comes through as it is: nothing to canonicalise
        bool as_is = no_new_nan(ip[2], ip[3], k >= 2);
        x86::Xmm d = dst_xmm(ip[1], {ip[2], ip[3]});
        ldsd(d, ip[2]);
        xop(SD[k], d, ip[3], true);
        if (!as_is) {
          store_f64_canon(ip[1], d);
          return;
        }
        res_cn_ = true;
        put_xmm(ip[1], d);
        return;
      }
      case OP_f64_sqrt:
        xop(x86::Inst::kIdSqrtsd, x86::xmm0, ip[2], true);
        store_f64_canon(ip[1]);
        return;
      case OP_f64_abs:
        ld64(rax, ip[2]);
        a_.btr(rax, 63);
        st64(ip[1], rax);
        return;
      case OP_f64_neg:
        ld64(rax, ip[2]);
        a_.btc(rax, 63);
        st64(ip[1], rax);
        return;
      case OP_f64_copysign:
        ld64(rax, ip[2]);
        a_.btr(rax, 63);
        ld64(rcx, ip[3]);
        a_.shr(rcx, 63);
        a_.shl(rcx, 63);
        a_.or_(rax, rcx);
        st64(ip[1], rax);
        return;
      case OP_f64_eq: case OP_f64_ne: case OP_f64_lt: case OP_f64_gt: case OP_f64_le: case OP_f64_ge:
        if (o != OP_f64_eq && o != OP_f64_ne) {
          bool pf;
          set_cc32(f_compare(o, ip[2], ip[3], pf), ip[1]);
          return;
        }
        f_truth(o, ip[2], ip[3]);
        a_.movzx(eax, x86::al);
        st64(ip[1], rax);
        return;

      // ---- fused branches: [a][b][off][taken][fall]
#define BRI(OPN, cc)                  \
  case OPN:                           \
    cmp_op(src32(ip[1], rax), ip[2], false);       \
    cond_branch(cc, ip, pos, 3);      \
    return;
      BRI(OP_br_if_i32_eq, CC::kE) BRI(OP_br_if_i32_ne, CC::kNE) BRI(OP_br_if_i32_lt_s, CC::kL)
      BRI(OP_br_if_i32_lt_u, CC::kB) BRI(OP_br_if_i32_gt_s, CC::kG) BRI(OP_br_if_i32_gt_u, CC::kA)
      BRI(OP_br_if_i32_le_s, CC::kLE) BRI(OP_br_if_i32_le_u, CC::kBE) BRI(OP_br_if_i32_ge_s, CC::kGE)
      BRI(OP_br_if_i32_ge_u, CC::kAE)
#undef BRI
      case OP_br_if_i32_eqz: case OP_br_if_i32_nez:
        cmp0(ip[1], false);
        cond_branch(o == OP_br_if_i32_eqz ? CC::kE : CC::kNE, ip, pos, 3);
        return;
      case OP_br_if_f64_eq: case OP_br_if_f64_ne: case OP_br_if_f64_lt: case OP_br_if_f64_gt:
      case OP_br_if_f64_le: case OP_br_if_f64_ge: case OP_br_unless_f64_eq: case OP_br_unless_f64_ne:
      case OP_br_unless_f64_lt: case OP_br_unless_f64_gt: case OP_br_unless_f64_le:
      case OP_br_unless_f64_ge: {
        static const Op base[] = {OP_f64_eq, OP_f64_ne, OP_f64_lt, OP_f64_gt, OP_f64_le, OP_f64_ge};
        bool unless = o >= OP_br_unless_f64_eq;
        Op cmp = base[unless ? o - OP_br_unless_f64_eq : o - OP_br_if_f64_eq];
        if (cmp != OP_f64_eq && cmp != OP_f64_ne) {
          // the ordered comparisons are false on NaN, their negations true: one flag test
          bool pf;
          CC cc = f_compare(cmp, ip[1], ip[2], pf);
          cond_branch(unless ? x86::negateCond(cc) : cc, ip, pos, 3);
          return;
        }
        f_truth(cmp, ip[1], ip[2]);
        a_.test(x86::al, x86::al);
        cond_branch(unless ? CC::kE : CC::kNE, ip, pos, 3);
        return;
      }
      // ---- f32 (arithmetic above with f64; sign operators on the bits)
      case OP_f32_sqrt:
        ldss(x86::xmm1, ip[2]);
        a_.xorps(x86::xmm0, x86::xmm0);
        a_.sqrtss(x86::xmm0, x86::xmm1);
        store_f32_canon(ip[1]);
        return;
      case OP_f32_abs:
        ld32(eax, ip[2]);
        a_.and_(eax, 0x7fffffff);
        st64(ip[1], rax);
        return;
      case OP_f32_neg:
        ld32(eax, ip[2]);
        a_.xor_(eax, 0x80000000u);
        st64(ip[1], rax);
        return;
      case OP_f32_copysign:
        ld32(eax, ip[2]);
        a_.and_(eax, 0x7fffffff);
        ld32(ecx, ip[3]);
        a_.and_(ecx, 0x80000000u);
        a_.or_(eax, ecx);
        st64(ip[1], rax);
        return;
      case OP_f32_eq: case OP_f32_ne: case OP_f32_lt: case OP_f32_gt: case OP_f32_le: case OP_f32_ge:
        f_truth((Op)(OP_f64_eq + (o - OP_f32_eq)), ip[2], ip[3], true);
        a_.movzx(eax, x86::al);
        st64(ip[1], rax);
        return;
      case OP_f64_min: case OP_f64_max: {
        // equal operands differ at most in the sign of zero: min takes -0 (or), max +0 (and)
        Label nan = a_.newLabel(), diff = a_.newLabel(), store = a_.newLabel(), done = a_.newLabel();
        ldsd(x86::xmm0, ip[2]);
        ldsd(x86::xmm1, ip[3]);
        a_.ucomisd(x86::xmm0, x86::xmm1);
        a_.jp(nan);
        a_.jne(diff);
        if (o == OP_f64_min) a_.orpd(x86::xmm0, x86::xmm1);
        else a_.andpd(x86::xmm0, x86::xmm1);
        a_.jmp(store);
        bind(diff);
        if (o == OP_f64_min) a_.minsd(x86::xmm0, x86::xmm1);
        else a_.maxsd(x86::xmm0, x86::xmm1);
        bind(store);
        stsd(ip[1], x86::xmm0);
        a_.jmp(done);
        bind(nan);
        a_.mov(rax, 0x7ff8000000000000ull);
        st64(ip[1], rax);
        bind(done);
        return;
      }
      default:
        if (round_imm(o) >= 0 && has_sse41()) {
          bool f32 = o == OP_f32_ceil || o == OP_f32_floor || o == OP_f32_trunc || o == OP_f32_nearest;
          if (f32) {
            ldss(x86::xmm1, ip[2]);
            a_.roundss(x86::xmm0, x86::xmm1, round_imm(o));
            store_f32_canon(ip[1]);
          } else {
            ldsd(x86::xmm1, ip[2]);
            a_.roundsd(x86::xmm0, x86::xmm1, round_imm(o));
            store_f64_canon(ip[1]);
          }
          return;
        }
        if (native_pure_fn(o)) {
          pure_call(o, ip);
          return;
        }
        throw Unsupported{};
    }
  }
};

}  // namespace qb::wasm::jit
