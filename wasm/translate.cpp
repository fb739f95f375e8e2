// Function body translation: every body is validated with the standard operand- and
// control-stack algorithm while it is translated to the pre-decoded register code. Operand
// stack positions map to fixed frame slots (slot = locals + height), so most instructions read
// and write frame slots directly; local.get and constants stay virtual until a consumer needs
// them.
#include <algorithm>
#include <cstring>

#include "wasm/opcodes.h"
#include "wasm/translate.h"

namespace qb::wasm::decode {
namespace {

// ---- function body translation ---------------------------------------------------------------
struct VE {
  ValType t;
  uint8_t kind;  // 0 home, 1 local, 2 const
  uint32_t local;
  uint64_t bits;
  // a computed entry: its producer's position + 1 (0 unknown) and the translator's event count
  // then (see `events_`)
  uint32_t prod = 0;
  uint32_t ev = 0;
};
enum { K_HOME = 0, K_LOCAL = 1, K_CONST = 2 };

struct Patch {
  uint32_t word;   // position of the offset word
  uint32_t instr;  // position of the instruction's first word
  int64_t cost = -1;  // the branch's taken-cost word, if it has one
};

enum class Frame : uint8_t { FUNC, BLOCK, LOOP, IF, ELSE };

// One entry of the control stack: the frame's kind, start and end types, the operand stack
// height at its start, and whether the rest of it is unreachable (after br, br_table, return
// or unreachable: only then may values below its height be popped, as unknown values).
struct Ctrl {
  Frame kind;
  uint32_t height;
  std::vector<ValType> params, results;
  bool unreachable = false;
  // Nothing reaches this point at run time (the frame began in dead code, or a block ended
  // that nothing leaves): no code is emitted, but the stack is typed as usual.
  bool dead_code = false;
  bool alive_at_entry = true;
  uint32_t label_pos = 0;
  std::vector<Patch> patches;
  bool has_else_patch = false;
  Patch else_patch{};
  bool end_reached = false;
};

class FuncCompiler {
 public:
  FuncCompiler(const ModuleInfo& m, std::vector<uint32_t>& code, std::vector<uint64_t>& pool, const CompileOptions& opt,
               const std::unordered_set<uint32_t>& refs, std::optional<uint32_t> data_count)
      : m_(m), code_(code), pool_(pool), opt_(opt), refs_(refs), data_count_(data_count), h_(interp_handler_offsets()) {}

  void compile(Reader& r, uint32_t func_index, CompiledFunc& out);
  // Constants that loops read; a second translation gives them frame slots.
  size_t loop_constants() const { return consts_.size(); }
  void set_reserve(uint32_t n) { reserve_ = n; }

 private:
  const ModuleInfo& m_;
  std::vector<uint32_t>& code_;
  std::vector<uint64_t>& pool_;
  const CompileOptions& opt_;
  const std::unordered_set<uint32_t>& refs_;
  std::optional<uint32_t> data_count_;
  const int32_t* h_;

  std::vector<ValType> locals_;
  uint32_t nlocals_ = 0;
  std::vector<VE> vs_;
  uint32_t nlocal_refs_ = 0;
  uint32_t max_h_ = 0;
  std::vector<Ctrl> ctrls_;
  int64_t fuel_pos_ = -1;
  // further words charged with the current run: every edge into a forward label pays for the
  // run after it, which saves a fuel check there
  std::vector<uint32_t> fuel_more_;
  // scratch
  std::vector<std::pair<uint32_t, uint32_t>> moves_;
  std::vector<uint32_t> edges_;
  int64_t last_dst_ = -1;
  uint32_t last_dst_h_ = 0;
  // the last emitted instruction (for fusion)
  int64_t last_instr_ = -1;
  Op last_op_ = OP_halt;
  bool has_memory_ = false;
  uint32_t loop_depth_ = 0;
  // counts what may move code positions or change a slot behind the operand stack's back:
  // runs ending or starting, blocks, local writes
  uint32_t events_ = 0;
  uint32_t reserve_ = 0;  // constant slots between the locals and the operand stack
  std::vector<uint64_t> consts_;

  bool dead() const {
    const Ctrl& c = ctrls_.back();
    return c.unreachable || c.dead_code;
  }
  uint32_t slot(uint32_t h) const { return nlocals_ + reserve_ + h; }
  uint32_t pos() const { return (uint32_t)code_.size(); }

  // emission
  void op(Op o) {
    last_dst_ = -1;
    last_instr_ = pos();
    last_op_ = o;
    code_.push_back((uint32_t)h_[o]);
  }
  void w(uint32_t x) { code_.push_back(x); }
  // a read operand (possibly a constant slot)
  void ws(uint32_t x) { code_.push_back(x); }
  void mark_dst(uint32_t word, uint32_t h) {
    last_dst_ = word;
    last_dst_h_ = h;
  }
  void reset_last() {
    last_dst_ = -1;
    last_instr_ = -1;
  }
  void end_run() {
    events_++;
    fuel_pos_ = -1;
    fuel_more_.clear();
  }
  void set_run(uint32_t word) {
    events_++;
    fuel_pos_ = word;
    fuel_more_.clear();
  }
  void charge() {
    if (!opt_.fuel || dead()) return;
    if (fuel_pos_ < 0) {
      op(OP_fuel);
      set_run(pos());
      w(0);
      last_instr_ = -1;
    }
    code_[fuel_pos_]++;
    for (uint32_t x : fuel_more_) code_[x]++;
  }
  void label_here() {
    end_run();
    reset_last();
  }
  void patch(const Patch& p, uint32_t target) { code_[p.word] = (uint32_t)((int32_t)target - (int32_t)p.instr); }

  // virtual stack
  void push(ValType t) {
    VE e{t, K_HOME, 0, 0};
    if (last_instr_ >= 0 && last_dst_ >= 0 && last_dst_h_ == vs_.size()) {
      e.prod = (uint32_t)last_instr_ + 1;
      e.ev = events_;
    }
    push_e(e);
  }
  void push_e(const VE& e) {
    vs_.push_back(e);
    if (e.kind == K_LOCAL) nlocal_refs_++;
    if (vs_.size() > max_h_) max_h_ = (uint32_t)vs_.size();
  }
  VE pop_any() {
    Ctrl& c = ctrls_.back();
    if (vs_.size() == c.height) {
      if (c.unreachable) return VE{ValType::Unknown, K_HOME, 0, 0};
      fail("type mismatch");
    }
    VE e = vs_.back();
    vs_.pop_back();
    if (e.kind == K_LOCAL) nlocal_refs_--;
    return e;
  }
  VE pop(ValType t) {
    VE e = pop_any();
    if (e.t != t && e.t != ValType::Unknown && t != ValType::Unknown) fail("type mismatch");
    return e;
  }
  // Slot that holds the value of an entry at height h (materialising constants).
  uint32_t src(const VE& e, uint32_t h) {
    if (e.kind == K_LOCAL) return e.local;
    if (e.kind == K_CONST) {
      // inside loops constants live in frame slots filled at function entry
      if (loop_depth_ > 0 && !dead()) {
        uint32_t k = const_index(e.bits);
        if (k < reserve_) return nlocals_ + k;
      }
      emit_const(slot(h), e);
    }
    return slot(h);
  }
  uint32_t const_index(uint64_t bits) {
    for (size_t i = 0; i < consts_.size(); ++i)
      if (consts_[i] == bits) return (uint32_t)i;
    if (consts_.size() >= 64) return 0xffffffffu;  // keep frames small
    consts_.push_back(bits);
    return (uint32_t)(consts_.size() - 1);
  }
  void emit_const(uint32_t dst, const VE& e) {
    if (dead()) return;
    if (e.t == ValType::I32 || e.t == ValType::F32) {
      op(OP_const32);
      w(dst);
      w((uint32_t)e.bits);
      mark_dst(pos() - 2, 0xffffffffu);
    } else {
      op(OP_const64);
      w(dst);
      w((uint32_t)e.bits);
      w((uint32_t)(e.bits >> 32));
      mark_dst(pos() - 3, 0xffffffffu);
    }
  }
  // Put the entry at height h into its home slot.
  void materialize(uint32_t h) {
    VE& e = vs_[h];
    if (e.kind == K_HOME) return;
    if (!dead()) {
      if (e.kind == K_LOCAL) {
        op(OP_copy);
        w(slot(h));
        w(e.local);
      } else {
        emit_const(slot(h), e);
      }
    }
    if (e.kind == K_LOCAL) nlocal_refs_--;
    e.kind = K_HOME;
  }
  void flush_locals(uint32_t only = 0xffffffffu) {
    if (!nlocal_refs_) return;
    for (uint32_t h = 0; h < vs_.size(); ++h)
      if (vs_[h].kind == K_LOCAL && (only == 0xffffffffu || vs_[h].local == only)) materialize(h);
  }

  void set_unreachable() {
    Ctrl& c = ctrls_.back();
    while (vs_.size() > c.height) pop_any();
    c.unreachable = true;
    end_run();
    reset_last();
  }

  const std::vector<ValType>& label_types(const Ctrl& c) const { return c.kind == Frame::LOOP ? c.params : c.results; }
  Ctrl& label(uint32_t depth) {
    if (depth >= ctrls_.size()) fail("unknown label");
    return ctrls_[ctrls_.size() - 1 - depth];
  }
  // Type-check the top of the stack against `types` without consuming it. br_if leaves the
  // label's types on the stack; br_table checks every label against the same values, so
  // unknown values stay unknown (its labels may differ in dead code).
  void check_top(const std::vector<ValType>& types, bool keep_unknown = false) {
    std::vector<VE> tmp;
    for (size_t i = types.size(); i-- > 0;) tmp.push_back(pop(types[i]));
    for (size_t i = tmp.size(); i-- > 0;) {
      VE e = tmp[i];
      if (e.t == ValType::Unknown && !keep_unknown) e.t = types[types.size() - 1 - i];
      push_e(e);
    }
  }
  // Copies needed to move the top `n` values into the slots starting at `dst`.
  bool needs_copies(uint32_t n, uint32_t dst) const {
    uint32_t top = (uint32_t)vs_.size();
    for (uint32_t i = 0; i < n; ++i) {
      const VE& e = vs_[top - n + i];
      if (e.kind != K_HOME || slot(top - n + i) != dst + i) return true;
    }
    return false;
  }
  void emit_copies(uint32_t n, uint32_t dst) {
    uint32_t top = (uint32_t)vs_.size();
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t h = top - n + i;
      const VE& e = vs_[h];
      if (e.kind == K_CONST) {
        emit_const(dst + i, e);
      } else {
        uint32_t s = e.kind == K_LOCAL ? e.local : slot(h);
        if (s != dst + i) {
          op(OP_copy);
          w(dst + i);
          w(s);
        }
      }
    }
  }
  // Never changes the virtual stack: it is also emitted on side paths (br_if, br_table).
  void emit_return() {
    uint32_t n = (uint32_t)ctrls_[0].results.size();
    uint32_t top = (uint32_t)vs_.size();
    bool clobber = false;
    for (uint32_t i = 0; i < n; ++i)
      if (vs_[top - n + i].kind == K_LOCAL && vs_[top - n + i].local < n) clobber = true;
    if (clobber) {
      // local reads go to their home slots first; home slots never lie below their target
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t h = top - n + i;
        if (vs_[h].kind == K_LOCAL) {
          op(OP_copy);
          w(slot(h));
          w(vs_[h].local);
        }
      }
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t h = top - n + i;
        if (vs_[h].kind == K_CONST) {
          emit_const(i, vs_[h]);
        } else if (slot(h) != i) {
          op(OP_copy);
          w(i);
          w(slot(h));
        }
      }
    } else if (n == 1 && vs_[top - 1].kind == K_HOME && last_instr_ >= 0 && last_dst_ >= 0 &&
               last_dst_h_ == top - 1) {
      code_[last_dst_] = 0;  // the producer writes the result slot directly
    } else {
      emit_copies(n, 0);
    }
    op(OP_ret);
  }
  // Emits a jump (with the value moves) to label `depth`; values stay on the virtual stack.
  void emit_branch(uint32_t depth) {
    Ctrl& c = label(depth);
    if (&c == &ctrls_[0]) {
      emit_return();
      return;
    }
    uint32_t n = (uint32_t)label_types(c).size();
    emit_copies(n, slot(c.height));
    emit_jump(c);
  }
  void emit_jump(Ctrl& c) {
    uint32_t at = pos();
    op(OP_br);
    w(0);
    w(0);
    add_target(c, Patch{at + 1, at, at + 2}, at + 2);
  }
  // A backward branch to a loop whose first run starts with its fuel check charges that run
  // itself (word tc_word) and jumps past the check.
  void add_target(Ctrl& c, Patch p, int64_t tc_word = -1) {
    if (c.kind == Frame::LOOP) {
      uint32_t t = c.label_pos;
      if (tc_word >= 0 && opt_.fuel && c.label_pos + 1 < code_.size() && code_[c.label_pos] == (uint32_t)h_[OP_fuel]) {
        code_[tc_word] = code_[c.label_pos + 1];
        t = c.label_pos + 2;
      }
      patch(p, t);
    } else {
      c.patches.push_back(p);
    }
  }

  void read_blocktype(Reader& r, std::vector<ValType>& params, std::vector<ValType>& results) {
    if (r.eof()) fail("unexpected end");
    uint8_t b = *r.p;
    if (b == BLOCKTYPE_EMPTY) { r.p++; return; }
    ValType t = (ValType)b;
    if (t == ValType::I32 || t == ValType::I64 || t == ValType::F32 || t == ValType::F64 || is_ref(t) ||
        t == ValType::V128) {
      r.p++;
      results.push_back(read_valtype_byte(b));
      return;
    }
    int64_t idx = r.sleb(33);
    if (idx < 0 || (uint64_t)idx >= m_.types.size()) fail("unknown type");
    params = m_.types[idx].params;
    results = m_.types[idx].results;
  }

  void begin_block(Frame kind, std::vector<ValType> params, std::vector<ValType> results) {
    // Block entries below the new frame must not change while it runs: pending local reads
    // are materialised; the parameters go to their home slots.
    events_++;
    std::vector<VE> ps;
    for (size_t i = params.size(); i-- > 0;) ps.push_back(pop(params[i]));
    uint32_t h = (uint32_t)vs_.size();
    for (size_t i = ps.size(); i-- > 0;) push_e(ps[i]);
    flush_locals();
    for (uint32_t k = h; k < vs_.size(); ++k) materialize(k);
    for (uint32_t k = h; k < vs_.size(); ++k)
      if (vs_[k].t == ValType::Unknown) vs_[k].t = params[k - h];
    // a frame starts with a stack of its own, never polymorphic, even in dead code
    Ctrl c;
    c.kind = kind;
    c.height = h;
    c.params = std::move(params);
    c.results = std::move(results);
    c.dead_code = dead();
    c.alive_at_entry = !dead();
    ctrls_.push_back(std::move(c));
  }
  void end_results_check(Ctrl& c) {
    // exactly the results above the frame height
    std::vector<VE> tmp;
    for (size_t i = c.results.size(); i-- > 0;) tmp.push_back(pop(c.results[i]));
    if (vs_.size() != c.height) fail("type mismatch");
    for (size_t i = tmp.size(); i-- > 0;) push_e(tmp[i]);
    for (uint32_t k = c.height; k < vs_.size(); ++k) materialize(k);
  }

  void unop(Op o, ValType in, ValType out) {
    VE a = pop(in);
    uint32_t h = (uint32_t)vs_.size();
    charge();
    if (!dead()) {
      uint32_t sa = src(a, h);
      op(o);
      w(slot(h));
      ws(sa);
      mark_dst(pos() - 2, h);
    }
    push(out);
  }
  void binop(Op o, ValType in, ValType out) {
    VE b = pop(in);
    VE a = pop(in);
    uint32_t h = (uint32_t)vs_.size();
    charge();
    if (!dead()) {
      // constant right operands of common integer operators become immediates
      if (b.kind == K_CONST && a.t == ValType::I32) {
        Op io = OP_halt;
        uint32_t imm = (uint32_t)b.bits;
        switch (o) {
          case OP_i32_add: io = OP_i32_add_imm; break;
          case OP_i32_sub: io = OP_i32_add_imm; imm = 0u - imm; break;
          case OP_i32_and: io = OP_i32_and_imm; break;
          case OP_i32_mul: io = OP_i32_mul_imm; break;
          case OP_i32_or: io = OP_i32_or_imm; break;
          case OP_i32_xor: io = OP_i32_xor_imm; break;
          case OP_i32_shl: io = OP_i32_shl_imm; imm &= 31; break;
          case OP_i32_shr_u: io = OP_i32_shr_u_imm; imm &= 31; break;
          case OP_i32_shr_s: io = OP_i32_shr_s_imm; imm &= 31; break;
          default: break;
        }
        if (io != OP_halt) {
          uint32_t sa = src(a, h);
          op(io);
          w(slot(h));
          ws(sa);
          w(imm);
          mark_dst(pos() - 3, h);
          push(out);
          return;
        }
      }
      if (o == OP_i32_add && fuse_add_shl(a, b, h)) {
        push(out);
        return;
      }
      if (b.kind == K_CONST && a.t == ValType::I64 && (o == OP_i64_add || o == OP_i64_sub)) {
        int64_t v = (int64_t)b.bits;
        if (o == OP_i64_sub) v = (int64_t)(0ull - (uint64_t)v);
        if (v >= INT32_MIN && v <= INT32_MAX) {
          uint32_t sa = src(a, h);
          op(OP_i64_add_imm);
          w(slot(h));
          ws(sa);
          w((uint32_t)(int32_t)v);
          mark_dst(pos() - 3, h);
          push(out);
          return;
        }
      }
      uint32_t sa = src(a, h);
      uint32_t sb = src(b, h + 1);
      op(o);
      w(slot(h));
      ws(sa);
      ws(sb);
      mark_dst(pos() - 3, h);
    }
    push(out);
  }
  // The last instruction is `o` and produced the stack entry at height h (and nothing has been
  // emitted since): its operands are still unchanged, so a consumer may take its place.
  bool last_is(Op o, uint32_t h) const {
    return last_instr_ >= 0 && last_op_ == o && last_dst_ == last_instr_ + 1 && last_dst_h_ == h;
  }
  // base + (x << s) in one instruction, the usual array address.
  bool fuse_add_shl(const VE& a, const VE& b, uint32_t h) {
    uint32_t base;
    if (b.kind == K_HOME && a.kind != K_CONST && last_is(OP_i32_shl_imm, h + 1)) {
      base = a.kind == K_LOCAL ? a.local : slot(h);
    } else if (a.kind == K_HOME && b.kind == K_LOCAL && last_is(OP_i32_shl_imm, h)) {
      base = b.local;
    } else {
      return false;
    }
    uint32_t at = (uint32_t)last_instr_;
    uint32_t x = code_[at + 2], sh = code_[at + 3];
    code_.resize(at);
    op(OP_i32_add_shl);
    w(slot(h));
    ws(base);
    ws(x);
    w(sh);
    mark_dst(at + 1, h);
    return true;
  }
  // Folds the address computation that just produced the entry at height h into a plain 32- or
  // 64-bit access: the operand words (without the op and any destination) of the fused form.
  // Returns the fused op's family index: 0 add, 1 add_shl, 2 shl; -1 when nothing fits.
  int take_address(uint32_t h, uint32_t& x, uint32_t& y, uint32_t& sh) {
    int kind = -1;
    if (last_is(OP_i32_add, h)) kind = 0;
    else if (last_is(OP_i32_add_shl, h)) kind = 1;
    else if (last_is(OP_i32_shl_imm, h)) kind = 2;
    if (kind < 0) return -1;
    uint32_t at = (uint32_t)last_instr_;
    x = code_[at + 2];
    y = kind == 2 ? 0 : code_[at + 3];
    sh = kind == 1 ? code_[at + 4] : kind == 2 ? code_[at + 3] : 0;
    code_.resize(at);
    reset_last();
    return kind;
  }
  // The same for an address computed before a value that took instructions of its own: its
  // instruction leaves the code when nothing since can have changed its operands or moved a
  // recorded position (no run boundary, block or local write in between, see `events_`).
  int take_address_before(const VE& a, uint32_t h, uint32_t& x, uint32_t& y, uint32_t& sh) {
    if (a.kind != K_HOME || !a.prod || a.ev != events_) return -1;
    static const Op forms[3] = {OP_i32_add, OP_i32_add_shl, OP_i32_shl_imm};
    static const uint32_t len[3] = {4, 5, 4};
    uint32_t at = a.prod - 1;
    int kind = -1;
    for (int k = 0; k < 3; ++k)
      if (code_[at] == (uint32_t)h_[forms[k]]) kind = k;
    if (kind < 0 || at + len[kind] > pos() || code_[at + 1] != slot(h)) return -1;
    if (fuel_pos_ > (int64_t)at) return -1;
    for (uint32_t f : fuel_more_)
      if (f > at) return -1;
    // each operand a local or constant slot (no local written since) or the entry's own slot
    for (uint32_t i = 0; i < (kind == 2 ? 1u : 2u); ++i)
      if (uint32_t s = code_[at + 2 + i]; s >= nlocals_ + reserve_ && s != slot(h)) return -1;
    x = code_[at + 2];
    y = kind == 2 ? 0 : code_[at + 3];
    sh = kind == 1 ? code_[at + 4] : kind == 2 ? code_[at + 3] : 0;
    code_.erase(code_.begin() + at, code_.begin() + at + len[kind]);
    reset_last();
    return kind;
  }
  void memarg(Reader& r, uint32_t natural_log2, uint32_t& offset) {
    if (!has_memory_) fail("unknown memory 0");
    uint32_t align = r.u32();
    offset = r.u32();
    if (align > natural_log2) fail("alignment must not be larger than natural");
  }
  void load(Reader& r, Op o, uint32_t nat, ValType t) {
    uint32_t off;
    memarg(r, nat, off);
    VE a = pop(ValType::I32);
    uint32_t h = (uint32_t)vs_.size();
    charge();
    if (!dead()) {
      int wide = o == OP_i64_load || o == OP_f64_load ? 1 : o == OP_i32_load || o == OP_f32_load ? 0 : -1;
      uint32_t x, y, sh;
      int k = wide >= 0 && a.kind == K_HOME ? take_address(h, x, y, sh) : -1;
      if (k >= 0) {
        static const Op fused[3][2] = {{OP_load32_add, OP_load64_add},
                                       {OP_load32_idx, OP_load64_idx},
                                       {OP_load32_shl, OP_load64_shl}};
        uint32_t at = pos();
        op(fused[k][wide]);
        w(slot(h));
        ws(x);
        if (k != 2) ws(y);
        if (k != 0) w(sh);
        w(off);
        mark_dst(at + 1, h);
      } else {
        uint32_t sa = src(a, h);
        op(o);
        w(slot(h));
        ws(sa);
        w(off);
        mark_dst(pos() - 3, h);
      }
    }
    push(t);
  }
  void store(Reader& r, Op o, uint32_t nat, ValType t) {
    uint32_t off;
    memarg(r, nat, off);
    VE v = pop(t);
    VE a = pop(ValType::I32);
    uint32_t h = (uint32_t)vs_.size();
    charge();
    if (!dead()) {
      if (v.kind == K_CONST && (o == OP_i32_store || o == OP_i64_store || o == OP_i32_store8)) {
        // a constant value is an immediate of the store
        uint32_t sa = src(a, h);
        op(o == OP_i32_store ? OP_i32_store_imm : o == OP_i64_store ? OP_i64_store_imm : OP_i32_store8_imm);
        ws(sa);
        w((uint32_t)v.bits);
        if (o == OP_i64_store) w((uint32_t)(v.bits >> 32));
        w(off);
        return;
      }
      int wide = o == OP_i64_store ? 1 : o == OP_i32_store ? 0 : -1;
      uint32_t x, y, sh;
      int k = wide < 0 || a.kind != K_HOME ? -1
              : v.kind == K_LOCAL               ? take_address(h, x, y, sh)
              : v.kind == K_HOME                ? take_address_before(a, h, x, y, sh)
                                                : -1;
      if (k >= 0) {
        static const Op fused[3][2] = {{OP_store32_add, OP_store64_add},
                                       {OP_store32_idx, OP_store64_idx},
                                       {OP_store32_shl, OP_store64_shl}};
        op(fused[k][wide]);
        ws(x);
        if (k != 2) ws(y);
        if (k != 0) w(sh);
        ws(v.kind == K_LOCAL ? v.local : slot(h + 1));
        w(off);
      } else {
        uint32_t sa = src(a, h);
        uint32_t sv = src(v, h + 1);
        op(o);
        ws(sa);
        ws(sv);
        w(off);
      }
    }
  }
  void local_set(uint32_t x, bool tee) {
    if (x >= nlocals_) fail("unknown local");
    events_++;
    VE e = pop(locals_[x]);
    uint32_t h = (uint32_t)vs_.size();
    charge();
    if (!dead()) {
      bool pending = false;
      if (nlocal_refs_)
        for (auto& v : vs_)
          if (v.kind == K_LOCAL && v.local == x) pending = true;
      if (e.kind == K_HOME && last_dst_ >= 0 && last_dst_h_ == h && !pending) {
        code_[last_dst_] = x;  // the producer writes the local directly
      } else {
        if (pending) flush_locals(x);
        if (e.kind == K_CONST) {
          emit_const(x, e);
        } else {
          uint32_t s = e.kind == K_LOCAL ? e.local : slot(h);
          if (s != x) {
            op(OP_copy);
            w(x);
            w(s);
          }
        }
      }
      last_dst_ = -1;
    }
    if (tee) push_e(VE{locals_[x], K_LOCAL, x, 0});
  }

  void compile_body(Reader& r);
  void fc_op(Reader& r);
  void check_table(uint32_t t) {
    if (t >= m_.tables.size()) fail("unknown table " + std::to_string(t));
  }
  void check_elem(uint32_t e) {
    if (e >= m_.elems.size()) fail("unknown elem segment " + std::to_string(e));
  }
  void check_data(uint32_t d) {
    if (!data_count_) fail("data count section required");
    if (d >= *data_count_) fail("unknown data segment " + std::to_string(d));
  }
  void do_call(const FuncType& ft, Op o, uint32_t a, uint32_t b, uint32_t c, bool indirect);
  void emit_br_if(uint32_t depth, const VE& cond, uint32_t hc);
};

void FuncCompiler::do_call(const FuncType& ft, Op o, uint32_t a, uint32_t b, uint32_t c, bool indirect) {
  VE idx{};
  if (indirect) idx = pop(ValType::I32);
  uint32_t hidx = (uint32_t)vs_.size();
  (void)hidx;
  std::vector<VE> args;
  for (size_t i = ft.params.size(); i-- > 0;) args.push_back(pop(ft.params[i]));
  uint32_t base = (uint32_t)vs_.size();
  for (size_t i = args.size(); i-- > 0;) push_e(args[i]);
  charge();
  if (!dead()) {
    if (indirect) {
      for (uint32_t k = base; k < vs_.size(); ++k) materialize(k);
      // the index sits above the arguments
      uint32_t hi = base + (uint32_t)ft.params.size();
      uint32_t si = idx.kind == K_LOCAL ? idx.local : slot(hi);
      if (idx.kind == K_CONST) emit_const(slot(hi), idx);
      if (hi + 1 > max_h_) max_h_ = hi + 1;
      op(o);
      w(a);
      w(b);
      ws(si);
      w(slot(base));
    } else {
      // arguments that are plain local reads are moved by the call itself
      auto& moves = moves_;
      moves.clear();
      for (uint32_t k = base; k < vs_.size(); ++k) {
        VE& e = vs_[k];
        if (e.kind == K_LOCAL) {
          moves.emplace_back(slot(k), e.local);
          e.kind = K_HOME;
          nlocal_refs_--;
        } else {
          materialize(k);
        }
      }
      if (moves.empty()) {
        op(o);
        w(a);
        w(slot(base));
      } else {
        op(o == OP_call ? OP_call_args : OP_call_host_args);
        w(a);
        w(slot(base));
        w((uint32_t)moves.size());
        for (auto [d, sl] : moves) {
          w(d);
          ws(sl);
        }
      }
    }
    (void)c;
  }
  for (size_t i = 0; i < ft.params.size(); ++i) pop_any();
  for (auto t : ft.results) push(t);
  end_run();
  reset_last();
}

// The fused branch taken when the comparison just emitted is false (for `if`).
static Op negated_branch(Op cmp) {
  switch (cmp) {
    case OP_i32_eq: return OP_br_if_i32_ne;
    case OP_i32_ne: return OP_br_if_i32_eq;
    case OP_i32_lt_s: return OP_br_if_i32_ge_s;
    case OP_i32_lt_u: return OP_br_if_i32_ge_u;
    case OP_i32_gt_s: return OP_br_if_i32_le_s;
    case OP_i32_gt_u: return OP_br_if_i32_le_u;
    case OP_i32_le_s: return OP_br_if_i32_gt_s;
    case OP_i32_le_u: return OP_br_if_i32_gt_u;
    case OP_i32_ge_s: return OP_br_if_i32_lt_s;
    case OP_i32_ge_u: return OP_br_if_i32_lt_u;
    case OP_i32_eqz: return OP_br_if_i32_nez;
    case OP_f64_eq: return OP_br_unless_f64_eq;
    case OP_f64_ne: return OP_br_unless_f64_ne;
    case OP_f64_lt: return OP_br_unless_f64_lt;
    case OP_f64_gt: return OP_br_unless_f64_gt;
    case OP_f64_le: return OP_br_unless_f64_le;
    case OP_f64_ge: return OP_br_unless_f64_ge;
    default: return OP_halt;
  }
}

void FuncCompiler::emit_br_if(uint32_t depth, const VE& cond, uint32_t hc) {
  Ctrl& c = label(depth);
  bool is_ret = &c == &ctrls_[0];
  uint32_t n = (uint32_t)label_types(c).size();
  bool copies = is_ret ? true : needs_copies(n, slot(c.height));
  if (is_ret && n == 0) copies = true;
  // fuse a just-emitted i32 comparison that produced the condition
  if (!copies && cond.kind == K_HOME && last_instr_ >= 0 && last_dst_ >= 0 && last_dst_h_ == hc &&
      last_dst_ == last_instr_ + 1) {
    Op f = OP_halt;
    switch (last_op_) {
      case OP_i32_eq: f = OP_br_if_i32_eq; break;
      case OP_i32_ne: f = OP_br_if_i32_ne; break;
      case OP_i32_lt_s: f = OP_br_if_i32_lt_s; break;
      case OP_i32_lt_u: f = OP_br_if_i32_lt_u; break;
      case OP_i32_gt_s: f = OP_br_if_i32_gt_s; break;
      case OP_i32_gt_u: f = OP_br_if_i32_gt_u; break;
      case OP_i32_le_s: f = OP_br_if_i32_le_s; break;
      case OP_i32_le_u: f = OP_br_if_i32_le_u; break;
      case OP_i32_ge_s: f = OP_br_if_i32_ge_s; break;
      case OP_i32_ge_u: f = OP_br_if_i32_ge_u; break;
      case OP_i32_eqz: f = OP_br_if_i32_eqz; break;
      case OP_f64_eq: f = OP_br_if_f64_eq; break;
      case OP_f64_ne: f = OP_br_if_f64_ne; break;
      case OP_f64_lt: f = OP_br_if_f64_lt; break;
      case OP_f64_gt: f = OP_br_if_f64_gt; break;
      case OP_f64_le: f = OP_br_if_f64_le; break;
      case OP_f64_ge: f = OP_br_if_f64_ge; break;
      default: break;
    }
    if (f != OP_halt) {
      uint32_t at = (uint32_t)last_instr_;
      uint32_t a = code_[at + 2];
      uint32_t b = f == OP_br_if_i32_eqz ? 0 : code_[at + 3];
      code_.resize(at);
      op(f);
      ws(a);
      ws(b);
      w(0);
      w(0);
      w(0);
      add_target(c, Patch{at + 3, at, at + 4}, at + 4);
      reset_last();
      set_run(at + 5);  // the fall-through run is charged by the branch
      return;
    }
  }
  uint32_t sc = cond.kind == K_LOCAL ? cond.local : slot(hc);
  if (cond.kind == K_CONST) emit_const(slot(hc), cond);
  if (!copies) {
    uint32_t at = pos();
    op(OP_br_if);
    w(sc);
    w(0);
    w(0);
    w(0);
    add_target(c, Patch{at + 2, at, at + 3}, at + 3);
    reset_last();
    set_run(at + 4);
  } else {
    uint32_t at = pos();
    op(OP_br_unless);
    w(sc);
    w(0);
    w(0);
    w(0);
    Patch skip{at + 2, at};
    emit_branch(depth);
    patch(skip, pos());
    reset_last();
    set_run(at + 3);  // only this branch reaches the continuation: it charges it
  }
}

void FuncCompiler::compile(Reader& r, uint32_t func_index, CompiledFunc& out) {
  const FuncType& ft = m_.func_type(func_index);
  has_memory_ = !m_.memories.empty();
  locals_ = ft.params;
  uint32_t ngroups = r.u32();
  uint64_t total = ft.params.size();
  for (uint32_t i = 0; i < ngroups; ++i) {
    uint32_t n = r.u32();
    total += n;
    if (total > MAX_LOCALS) fail("too many locals");
    ValType t = read_valtype(r);
    locals_.insert(locals_.end(), n, t);
  }
  nlocals_ = (uint32_t)locals_.size();
  out.code_offset = pos();
  out.nparams = (uint32_t)ft.params.size();
  out.nresults = (uint32_t)ft.results.size();
  out.nlocals = nlocals_;
  Ctrl f;
  f.kind = Frame::FUNC;
  f.height = 0;
  f.results = ft.results;
  ctrls_.push_back(std::move(f));
  compile_body(r);
  if (!r.eof()) fail("section size mismatch");
  out.const_base = nlocals_;
  out.nconsts = reserve_;
  out.const_offset = (uint32_t)pool_.size();
  pool_.insert(pool_.end(), consts_.begin(), consts_.begin() + reserve_);
  out.frame_slots = nlocals_ + reserve_ + max_h_ + 1;
}

void FuncCompiler::compile_body(Reader& r) {
  while (!ctrls_.empty()) {
    if (r.eof()) fail("unexpected end of section or function");
    WasmOp b = (WasmOp)r.u8();
    switch (b) {
      case WasmOp::UNREACHABLE:
        if (!dead()) op(OP_unreachable);
        set_unreachable();
        break;
      case WasmOp::NOP: break;
      case WasmOp::BLOCK:
      case WasmOp::LOOP: {
        std::vector<ValType> ps, rs;
        read_blocktype(r, ps, rs);
        begin_block(b == WasmOp::LOOP ? Frame::LOOP : Frame::BLOCK, std::move(ps), std::move(rs));
        if (b == WasmOp::LOOP) {
          label_here();
          ctrls_.back().label_pos = pos();
          loop_depth_++;
        }
        break;
      }
      case WasmOp::IF: {
        std::vector<ValType> ps, rs;
        read_blocktype(r, ps, rs);
        VE cond = pop(ValType::I32);
        uint32_t hc = (uint32_t)vs_.size();
        charge();
        // the condition lies above the params: materialising them does not touch it
        uint32_t sc = 0;
        if (!dead()) {
          if (cond.kind == K_CONST) emit_const(slot(hc), cond);
          sc = cond.kind == K_LOCAL ? cond.local : slot(hc);
          if (hc + 1 > max_h_) max_h_ = hc + 1;
        }
        // a comparison right before the if (nothing emitted since) becomes the branch itself
        bool fusable = !dead() && cond.kind == K_HOME && last_instr_ >= 0 && last_dst_ >= 0 &&
                       last_dst_h_ == hc && last_dst_ == last_instr_ + 1 && negated_branch(last_op_) != OP_halt;
        int64_t cmp_at = fusable ? last_instr_ : -1;
        Op cmp_op = last_op_;
        begin_block(Frame::IF, std::move(ps), std::move(rs));
        Ctrl& c = ctrls_.back();
        if (!dead() && cmp_at >= 0 && last_instr_ == cmp_at && last_dst_ == cmp_at + 1) {
          uint32_t at = (uint32_t)cmp_at;
          uint32_t a = code_[at + 2];
          uint32_t b = cmp_op == OP_i32_eqz ? 0 : code_[at + 3];
          code_.resize(at);
          op(negated_branch(cmp_op));
          w(a);
          w(b);
          w(0);
          w(0);
          w(0);
          c.has_else_patch = true;
          c.else_patch = Patch{at + 3, at, at + 4};
          reset_last();
          set_run(at + 5);
        } else if (!dead()) {
          uint32_t at = pos();
          op(OP_br_unless);
          w(sc);
          w(0);
          w(0);
          w(0);
          c.has_else_patch = true;
          c.else_patch = Patch{at + 2, at, at + 3};
          reset_last();
          set_run(at + 4);  // the then-branch is charged on the fall-through
        } else {
          label_here();
        }
        break;
      }
      case WasmOp::ELSE: {
        Ctrl& c = ctrls_.back();
        if (c.kind != Frame::IF) fail("else without if");
        end_results_check(c);
        if (!dead()) {
          emit_jump(c);
          c.end_reached = true;
        }
        label_here();
        if (c.has_else_patch) {
          patch(c.else_patch, pos());
          set_run(c.else_patch.word + 1);  // only the if reaches the else branch: its taken cost
        }
        c.has_else_patch = false;
        while (vs_.size() > c.height) pop_any();
        for (auto t : c.params) push(t);
        c.unreachable = false;
        c.dead_code = !c.alive_at_entry;
        c.kind = Frame::ELSE;
        break;
      }
      case WasmOp::END: {
        Ctrl& c = ctrls_.back();
        if (c.kind == Frame::IF && c.params != c.results) fail("type mismatch");
        end_results_check(c);
        bool frame_dead = dead();
        if (c.kind == Frame::FUNC) {
          if (!frame_dead) emit_return();
          ctrls_.pop_back();
          break;
        }
        if (c.kind == Frame::LOOP) loop_depth_--;
        bool reach = !frame_dead || !c.patches.empty() || c.end_reached || c.has_else_patch;
        if (c.kind == Frame::LOOP) reach = !frame_dead;
        bool is_label = !c.patches.empty() || c.has_else_patch || c.end_reached;
        if (is_label && c.kind != Frame::LOOP) {
          // when every edge into the label can charge the run after it, no check is needed there
          auto& edges = edges_;
          edges.clear();
          bool merge = opt_.fuel && (frame_dead || fuel_pos_ >= 0);
          if (!frame_dead && fuel_pos_ >= 0) {
            edges.push_back((uint32_t)fuel_pos_);
            edges.insert(edges.end(), fuel_more_.begin(), fuel_more_.end());
          }
          for (auto& p : c.patches) {
            if (p.cost < 0) merge = false;
            else edges.push_back((uint32_t)p.cost);
          }
          if (c.has_else_patch) {
            if (c.else_patch.cost < 0) merge = false;
            else edges.push_back((uint32_t)c.else_patch.cost);
          }
          std::sort(edges.begin(), edges.end());
          edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
          if (edges.empty() || edges.size() > 8) merge = false;
          label_here();
          for (auto& p : c.patches) patch(p, pos());
          if (c.has_else_patch) patch(c.else_patch, pos());
          if (merge) {
            fuel_pos_ = edges[0];
            fuel_more_.assign(edges.begin() + 1, edges.end());
          }
        }
        std::vector<ValType> res = c.results;
        uint32_t h = c.height;
        ctrls_.pop_back();
        while (vs_.size() > h) {
          VE e = vs_.back();
          vs_.pop_back();
          if (e.kind == K_LOCAL) nlocal_refs_--;
        }
        // the frame's end types, whatever the values were (unknown ones included)
        for (auto t : res) push(t);
        if (!reach) {
          // nothing reaches the end: no code for the rest of the enclosing frame, which is
          // still type-checked as reachable
          ctrls_.back().dead_code = true;
          end_run();
          reset_last();
        }
        break;
      }
      case WasmOp::BR: {
        uint32_t d = r.u32();
        Ctrl& c = label(d);
        check_top(label_types(c));
        charge();
        if (!dead()) emit_branch(d);
        set_unreachable();
        break;
      }
      case WasmOp::BR_IF: {
        uint32_t d = r.u32();
        VE cond = pop(ValType::I32);
        uint32_t hc = (uint32_t)vs_.size();
        Ctrl& c = label(d);
        check_top(label_types(c));
        charge();
        if (!dead()) emit_br_if(d, cond, hc);
        else end_run();
        break;
      }
      case WasmOp::BR_TABLE: {
        uint32_t n = r.u32();
        if (n > r.left()) fail("unexpected end");
        std::vector<uint32_t> ds(n + 1);
        for (uint32_t i = 0; i <= n; ++i) ds[i] = r.u32();
        VE cond = pop(ValType::I32);
        uint32_t hc = (uint32_t)vs_.size();
        size_t arity = label_types(label(ds[n])).size();
        for (uint32_t i = 0; i <= n; ++i) {
          Ctrl& c = label(ds[i]);
          if (label_types(c).size() != arity) fail("type mismatch");
          check_top(label_types(c), true);
        }
        charge();
        if (!dead()) {
          uint32_t sc = cond.kind == K_LOCAL ? cond.local : slot(hc);
          if (cond.kind == K_CONST) emit_const(slot(hc), cond);
          uint32_t at = pos();
          op(OP_br_table);
          w(sc);
          w(n);
          uint32_t first = pos();
          for (uint32_t i = 0; i <= n; ++i) w(0);
          for (uint32_t i = 0; i <= n; ++i) {
            Ctrl& c = label(ds[i]);
            bool is_ret = &c == &ctrls_[0];
            if (!is_ret && !needs_copies((uint32_t)label_types(c).size(), slot(c.height))) {
              add_target(c, Patch{first + i, at});
            } else {
              code_[first + i] = pos() - at;
              emit_branch(ds[i]);
            }
          }
        }
        set_unreachable();
        break;
      }
      case WasmOp::RETURN:
        check_top(ctrls_[0].results);
        if (!dead()) emit_return();
        set_unreachable();
        break;
      case WasmOp::CALL: {
        uint32_t f = r.u32();
        if (f >= m_.func_types.size()) fail("unknown function " + std::to_string(f));
        const FuncType& ft = m_.func_type(f);
        if (f < m_.n_func_imports) do_call(ft, OP_call_host, f, 0, 0, false);
        else do_call(ft, OP_call, f, 0, 0, false);
        break;
      }
      case WasmOp::CALL_INDIRECT: {
        uint32_t ti = r.u32();
        uint32_t tab = r.u32();
        if (ti >= m_.types.size()) fail("unknown type");
        check_table(tab);
        if (m_.tables[tab].elem != ValType::FuncRef) fail("type mismatch: call_indirect needs a funcref table");
        do_call(m_.types[ti], OP_call_indirect, m_.type_ids[ti], tab, 0, true);
        break;
      }
      case WasmOp::DROP: pop_any(); break;
      case WasmOp::SELECT:
      case WasmOp::SELECT_T: {
        ValType t = ValType::Unknown;
        if (b == WasmOp::SELECT_T) {
          uint32_t n = r.u32();
          if (n != 1) fail("invalid result arity");
          t = read_valtype(r);
        }
        VE c = pop(ValType::I32);
        VE v2 = pop(t);
        VE v1 = pop(t);
        if (b == WasmOp::SELECT) {
          if (is_ref(v1.t) || is_ref(v2.t)) fail("type mismatch");
          if (v1.t != ValType::Unknown && v2.t != ValType::Unknown && v1.t != v2.t) fail("type mismatch");
          t = v1.t != ValType::Unknown ? v1.t : v2.t;
        }
        uint32_t h = (uint32_t)vs_.size();
        charge();
        if (!dead()) {
          uint32_t s1 = src(v1, h), s2 = src(v2, h + 1), sc = src(c, h + 2);
          op(OP_select);
          w(slot(h));
          ws(sc);
          ws(s1);
          ws(s2);
          mark_dst(pos() - 4, h);
        }
        push(t);
        break;
      }
      case WasmOp::LOCAL_GET: {
        uint32_t x = r.u32();
        if (x >= nlocals_) fail("unknown local");
        charge();
        push_e(VE{locals_[x], K_LOCAL, x, 0});
        break;
      }
      case WasmOp::LOCAL_SET: local_set(r.u32(), false); break;
      case WasmOp::LOCAL_TEE: local_set(r.u32(), true); break;
      case WasmOp::GLOBAL_GET: {
        uint32_t g = r.u32();
        if (g >= m_.global_types.size()) fail("unknown global");
        // An immutable global of this module with a constant initialiser (i32, i64, f32 or f64:
        // the only values a Const holds) is that constant: it folds into the operators that use
        // it like any other constant.
        if (const GlobalType& gt = m_.global_types[g]; !gt.mut && g >= m_.n_global_imports) {
          if (const ConstExpr& init = m_.globals[g - m_.n_global_imports].init; init.kind == ConstExpr::Const) {
            charge();
            push_e(VE{gt.type, K_CONST, 0, init.bits});
            break;
          }
        }
        uint32_t h = (uint32_t)vs_.size();
        charge();
        if (!dead()) {
          op(OP_global_get);
          w(slot(h));
          w(g);
          mark_dst(pos() - 2, h);
        }
        push(m_.global_types[g].type);
        break;
      }
      case WasmOp::GLOBAL_SET: {
        uint32_t g = r.u32();
        if (g >= m_.global_types.size()) fail("unknown global");
        if (!m_.global_types[g].mut) fail("global is immutable");
        VE v = pop(m_.global_types[g].type);
        uint32_t h = (uint32_t)vs_.size();
        charge();
        if (!dead()) {
          uint32_t s = src(v, h);
          op(OP_global_set);
          w(g);
          ws(s);
        }
        break;
      }
      case WasmOp::TABLE_GET: {
        uint32_t t = r.u32();
        check_table(t);
        VE i = pop(ValType::I32);
        uint32_t h = (uint32_t)vs_.size();
        charge();
        if (!dead()) {
          uint32_t si = src(i, h);
          op(OP_table_get);
          w(slot(h));
          w(t);
          ws(si);
        }
        push(m_.tables[t].elem);
        break;
      }
      case WasmOp::TABLE_SET: {
        uint32_t t = r.u32();
        check_table(t);
        VE v = pop(m_.tables[t].elem);
        VE i = pop(ValType::I32);
        uint32_t h = (uint32_t)vs_.size();
        charge();
        if (!dead()) {
          uint32_t si = src(i, h), sv = src(v, h + 1);
          op(OP_table_set);
          w(t);
          ws(si);
          ws(sv);
        }
        break;
      }
      case WasmOp::I32_LOAD: load(r, OP_i32_load, 2, ValType::I32); break;
      case WasmOp::I64_LOAD: load(r, OP_i64_load, 3, ValType::I64); break;
      case WasmOp::F32_LOAD: load(r, OP_f32_load, 2, ValType::F32); break;
      case WasmOp::F64_LOAD: load(r, OP_f64_load, 3, ValType::F64); break;
      case WasmOp::I32_LOAD8_S: load(r, OP_i32_load8_s, 0, ValType::I32); break;
      case WasmOp::I32_LOAD8_U: load(r, OP_i32_load8_u, 0, ValType::I32); break;
      case WasmOp::I32_LOAD16_S: load(r, OP_i32_load16_s, 1, ValType::I32); break;
      case WasmOp::I32_LOAD16_U: load(r, OP_i32_load16_u, 1, ValType::I32); break;
      case WasmOp::I64_LOAD8_S: load(r, OP_i64_load8_s, 0, ValType::I64); break;
      case WasmOp::I64_LOAD8_U: load(r, OP_i64_load8_u, 0, ValType::I64); break;
      case WasmOp::I64_LOAD16_S: load(r, OP_i64_load16_s, 1, ValType::I64); break;
      case WasmOp::I64_LOAD16_U: load(r, OP_i64_load16_u, 1, ValType::I64); break;
      case WasmOp::I64_LOAD32_S: load(r, OP_i64_load32_s, 2, ValType::I64); break;
      case WasmOp::I64_LOAD32_U: load(r, OP_i64_load32_u, 2, ValType::I64); break;
      case WasmOp::I32_STORE: store(r, OP_i32_store, 2, ValType::I32); break;
      case WasmOp::I64_STORE: store(r, OP_i64_store, 3, ValType::I64); break;
      case WasmOp::F32_STORE: store(r, OP_i32_store, 2, ValType::F32); break;
      case WasmOp::F64_STORE: store(r, OP_i64_store, 3, ValType::F64); break;
      case WasmOp::I32_STORE8: store(r, OP_i32_store8, 0, ValType::I32); break;
      case WasmOp::I32_STORE16: store(r, OP_i32_store16, 1, ValType::I32); break;
      case WasmOp::I64_STORE8: store(r, OP_i64_store8, 0, ValType::I64); break;
      case WasmOp::I64_STORE16: store(r, OP_i64_store16, 1, ValType::I64); break;
      case WasmOp::I64_STORE32: store(r, OP_i64_store32, 2, ValType::I64); break;
      case WasmOp::MEMORY_SIZE:
      case WasmOp::MEMORY_GROW: {
        if (r.u8() != 0) fail("zero byte expected");
        if (!has_memory_) fail("unknown memory 0");
        uint32_t h;
        if (b == WasmOp::MEMORY_SIZE) {
          h = (uint32_t)vs_.size();
          charge();
          if (!dead()) {
            op(OP_memory_size);
            w(slot(h));
          }
        } else {
          VE d = pop(ValType::I32);
          h = (uint32_t)vs_.size();
          charge();
          if (!dead()) {
            uint32_t sd = src(d, h);
            op(OP_memory_grow);
            w(slot(h));
            ws(sd);
          }
        }
        push(ValType::I32);
        break;
      }
      case WasmOp::I32_CONST: {
        int32_t v = (int32_t)r.sleb(32);
        charge();
        push_e(VE{ValType::I32, K_CONST, 0, (uint64_t)(uint32_t)v});
        break;
      }
      case WasmOp::I64_CONST: {
        int64_t v = r.sleb(64);
        charge();
        push_e(VE{ValType::I64, K_CONST, 0, (uint64_t)v});
        break;
      }
      case WasmOp::F32_CONST: {
        uint32_t v = r.f32bits();
        charge();
        push_e(VE{ValType::F32, K_CONST, 0, v});
        break;
      }
      case WasmOp::F64_CONST: {
        uint64_t v = r.f64bits();
        charge();
        push_e(VE{ValType::F64, K_CONST, 0, v});
        break;
      }
#define U(code, o, i, t) case WasmOp::code: unop(o, ValType::i, ValType::t); break;
#define B(code, o, i, t) case WasmOp::code: binop(o, ValType::i, ValType::t); break;
      U(I32_EQZ, OP_i32_eqz, I32, I32)
      B(I32_EQ, OP_i32_eq, I32, I32) B(I32_NE, OP_i32_ne, I32, I32) B(I32_LT_S, OP_i32_lt_s, I32, I32)
      B(I32_LT_U, OP_i32_lt_u, I32, I32) B(I32_GT_S, OP_i32_gt_s, I32, I32) B(I32_GT_U, OP_i32_gt_u, I32, I32)
      B(I32_LE_S, OP_i32_le_s, I32, I32) B(I32_LE_U, OP_i32_le_u, I32, I32) B(I32_GE_S, OP_i32_ge_s, I32, I32)
      B(I32_GE_U, OP_i32_ge_u, I32, I32)
      U(I64_EQZ, OP_i64_eqz, I64, I32)
      B(I64_EQ, OP_i64_eq, I64, I32) B(I64_NE, OP_i64_ne, I64, I32) B(I64_LT_S, OP_i64_lt_s, I64, I32)
      B(I64_LT_U, OP_i64_lt_u, I64, I32) B(I64_GT_S, OP_i64_gt_s, I64, I32) B(I64_GT_U, OP_i64_gt_u, I64, I32)
      B(I64_LE_S, OP_i64_le_s, I64, I32) B(I64_LE_U, OP_i64_le_u, I64, I32) B(I64_GE_S, OP_i64_ge_s, I64, I32)
      B(I64_GE_U, OP_i64_ge_u, I64, I32)
      B(F32_EQ, OP_f32_eq, F32, I32) B(F32_NE, OP_f32_ne, F32, I32) B(F32_LT, OP_f32_lt, F32, I32)
      B(F32_GT, OP_f32_gt, F32, I32) B(F32_LE, OP_f32_le, F32, I32) B(F32_GE, OP_f32_ge, F32, I32)
      B(F64_EQ, OP_f64_eq, F64, I32) B(F64_NE, OP_f64_ne, F64, I32) B(F64_LT, OP_f64_lt, F64, I32)
      B(F64_GT, OP_f64_gt, F64, I32) B(F64_LE, OP_f64_le, F64, I32) B(F64_GE, OP_f64_ge, F64, I32)
      U(I32_CLZ, OP_i32_clz, I32, I32) U(I32_CTZ, OP_i32_ctz, I32, I32) U(I32_POPCNT, OP_i32_popcnt, I32, I32)
      B(I32_ADD, OP_i32_add, I32, I32) B(I32_SUB, OP_i32_sub, I32, I32) B(I32_MUL, OP_i32_mul, I32, I32)
      B(I32_DIV_S, OP_i32_div_s, I32, I32) B(I32_DIV_U, OP_i32_div_u, I32, I32) B(I32_REM_S, OP_i32_rem_s, I32, I32)
      B(I32_REM_U, OP_i32_rem_u, I32, I32) B(I32_AND, OP_i32_and, I32, I32) B(I32_OR, OP_i32_or, I32, I32)
      B(I32_XOR, OP_i32_xor, I32, I32) B(I32_SHL, OP_i32_shl, I32, I32) B(I32_SHR_S, OP_i32_shr_s, I32, I32)
      B(I32_SHR_U, OP_i32_shr_u, I32, I32) B(I32_ROTL, OP_i32_rotl, I32, I32) B(I32_ROTR, OP_i32_rotr, I32, I32)
      U(I64_CLZ, OP_i64_clz, I64, I64) U(I64_CTZ, OP_i64_ctz, I64, I64) U(I64_POPCNT, OP_i64_popcnt, I64, I64)
      B(I64_ADD, OP_i64_add, I64, I64) B(I64_SUB, OP_i64_sub, I64, I64) B(I64_MUL, OP_i64_mul, I64, I64)
      B(I64_DIV_S, OP_i64_div_s, I64, I64) B(I64_DIV_U, OP_i64_div_u, I64, I64) B(I64_REM_S, OP_i64_rem_s, I64, I64)
      B(I64_REM_U, OP_i64_rem_u, I64, I64) B(I64_AND, OP_i64_and, I64, I64) B(I64_OR, OP_i64_or, I64, I64)
      B(I64_XOR, OP_i64_xor, I64, I64) B(I64_SHL, OP_i64_shl, I64, I64) B(I64_SHR_S, OP_i64_shr_s, I64, I64)
      B(I64_SHR_U, OP_i64_shr_u, I64, I64) B(I64_ROTL, OP_i64_rotl, I64, I64) B(I64_ROTR, OP_i64_rotr, I64, I64)
      U(F32_ABS, OP_f32_abs, F32, F32) U(F32_NEG, OP_f32_neg, F32, F32) U(F32_CEIL, OP_f32_ceil, F32, F32)
      U(F32_FLOOR, OP_f32_floor, F32, F32) U(F32_TRUNC, OP_f32_trunc, F32, F32) U(F32_NEAREST, OP_f32_nearest, F32, F32)
      U(F32_SQRT, OP_f32_sqrt, F32, F32)
      B(F32_ADD, OP_f32_add, F32, F32) B(F32_SUB, OP_f32_sub, F32, F32) B(F32_MUL, OP_f32_mul, F32, F32)
      B(F32_DIV, OP_f32_div, F32, F32) B(F32_MIN, OP_f32_min, F32, F32) B(F32_MAX, OP_f32_max, F32, F32)
      B(F32_COPYSIGN, OP_f32_copysign, F32, F32)
      U(F64_ABS, OP_f64_abs, F64, F64) U(F64_NEG, OP_f64_neg, F64, F64) U(F64_CEIL, OP_f64_ceil, F64, F64)
      U(F64_FLOOR, OP_f64_floor, F64, F64) U(F64_TRUNC, OP_f64_trunc, F64, F64) U(F64_NEAREST, OP_f64_nearest, F64, F64)
      U(F64_SQRT, OP_f64_sqrt, F64, F64)
      B(F64_ADD, OP_f64_add, F64, F64) B(F64_SUB, OP_f64_sub, F64, F64) B(F64_MUL, OP_f64_mul, F64, F64)
      B(F64_DIV, OP_f64_div, F64, F64) B(F64_MIN, OP_f64_min, F64, F64) B(F64_MAX, OP_f64_max, F64, F64)
      B(F64_COPYSIGN, OP_f64_copysign, F64, F64)
      U(I32_TRUNC_F32_S, OP_i32_trunc_f32_s, F32, I32) U(I32_TRUNC_F32_U, OP_i32_trunc_f32_u, F32, I32)
      U(I32_TRUNC_F64_S, OP_i32_trunc_f64_s, F64, I32) U(I32_TRUNC_F64_U, OP_i32_trunc_f64_u, F64, I32)
      U(I64_EXTEND_I32_S, OP_i64_extend_i32_s, I32, I64) U(I64_EXTEND_I32_U, OP_i64_extend_i32_u, I32, I64)
      U(I64_TRUNC_F32_S, OP_i64_trunc_f32_s, F32, I64) U(I64_TRUNC_F32_U, OP_i64_trunc_f32_u, F32, I64)
      U(I64_TRUNC_F64_S, OP_i64_trunc_f64_s, F64, I64) U(I64_TRUNC_F64_U, OP_i64_trunc_f64_u, F64, I64)
      U(F32_CONVERT_I32_S, OP_f32_convert_i32_s, I32, F32) U(F32_CONVERT_I32_U, OP_f32_convert_i32_u, I32, F32)
      U(F32_CONVERT_I64_S, OP_f32_convert_i64_s, I64, F32) U(F32_CONVERT_I64_U, OP_f32_convert_i64_u, I64, F32)
      U(F32_DEMOTE_F64, OP_f32_demote_f64, F64, F32)
      U(F64_CONVERT_I32_S, OP_f64_convert_i32_s, I32, F64) U(F64_CONVERT_I32_U, OP_f64_convert_i32_u, I32, F64)
      U(F64_CONVERT_I64_S, OP_f64_convert_i64_s, I64, F64) U(F64_CONVERT_I64_U, OP_f64_convert_i64_u, I64, F64)
      U(F64_PROMOTE_F32, OP_f64_promote_f32, F32, F64)
      U(I32_EXTEND8_S, OP_i32_extend8_s, I32, I32) U(I32_EXTEND16_S, OP_i32_extend16_s, I32, I32)
      U(I64_EXTEND8_S, OP_i64_extend8_s, I64, I64) U(I64_EXTEND16_S, OP_i64_extend16_s, I64, I64)
      U(I64_EXTEND32_S, OP_i64_extend32_s, I64, I64)
      case WasmOp::I32_WRAP_I64: unop(OP_i32_wrap_i64, ValType::I64, ValType::I32); break;
      case WasmOp::I32_REINTERPRET_F32:
      case WasmOp::I64_REINTERPRET_F64:
      case WasmOp::F32_REINTERPRET_I32:
      case WasmOp::F64_REINTERPRET_I64: {
        // reinterpretations keep the bits: only the type changes
        ValType in = b == WasmOp::I32_REINTERPRET_F32   ? ValType::F32
                     : b == WasmOp::I64_REINTERPRET_F64 ? ValType::F64
                     : b == WasmOp::F32_REINTERPRET_I32 ? ValType::I32
                                                        : ValType::I64;
        ValType out = b == WasmOp::I32_REINTERPRET_F32   ? ValType::I32
                      : b == WasmOp::I64_REINTERPRET_F64 ? ValType::I64
                      : b == WasmOp::F32_REINTERPRET_I32 ? ValType::F32
                                                         : ValType::F64;
        VE e = pop(in);
        charge();
        e.t = out;
        push_e(e);
        if (e.kind != K_HOME) last_dst_ = -1;
        break;
      }
#undef U
#undef B
      case WasmOp::REF_NULL: {
        ValType t = read_reftype(r);
        uint32_t h = (uint32_t)vs_.size();
        charge();
        if (!dead()) {
          op(OP_ref_null);
          w(slot(h));
          mark_dst(pos() - 1, h);
        }
        push(t);
        break;
      }
      case WasmOp::REF_IS_NULL: {
        VE e = pop_any();
        if (e.t != ValType::Unknown && !is_ref(e.t)) fail("type mismatch");
        uint32_t h = (uint32_t)vs_.size();
        charge();
        if (!dead()) {
          uint32_t s = src(e, h);
          op(OP_ref_is_null);
          w(slot(h));
          ws(s);
          mark_dst(pos() - 2, h);
        }
        push(ValType::I32);
        break;
      }
      case WasmOp::REF_FUNC: {
        uint32_t f = r.u32();
        if (f >= m_.func_types.size()) fail("unknown function " + std::to_string(f));
        if (!refs_.count(f)) fail("undeclared function reference");
        uint32_t h = (uint32_t)vs_.size();
        charge();
        if (!dead()) {
          op(OP_ref_func);
          w(slot(h));
          w(f);
          mark_dst(pos() - 2, h);
        }
        push(ValType::FuncRef);
        break;
      }
      case WasmOp::PREFIX_FC: fc_op(r); break;
      case WasmOp::PREFIX_SIMD: fail("SIMD instructions are not supported");
      default: fail("illegal opcode " + std::to_string((unsigned)b));
    }
  }
}

void FuncCompiler::fc_op(Reader& r) {
  WasmOpFC sub = (WasmOpFC)r.u32();
  auto emit_n = [&](Op o, std::initializer_list<uint32_t> imms, std::initializer_list<uint32_t> slots = {}) {
    if (dead()) return;
    op(o);
    for (auto x : imms) w(x);
    for (auto x : slots) ws(x);
  };
  switch (sub) {
    case WasmOpFC::I32_TRUNC_SAT_F32_S: unop(OP_i32_trunc_sat_f32_s, ValType::F32, ValType::I32); return;
    case WasmOpFC::I32_TRUNC_SAT_F32_U: unop(OP_i32_trunc_sat_f32_u, ValType::F32, ValType::I32); return;
    case WasmOpFC::I32_TRUNC_SAT_F64_S: unop(OP_i32_trunc_sat_f64_s, ValType::F64, ValType::I32); return;
    case WasmOpFC::I32_TRUNC_SAT_F64_U: unop(OP_i32_trunc_sat_f64_u, ValType::F64, ValType::I32); return;
    case WasmOpFC::I64_TRUNC_SAT_F32_S: unop(OP_i64_trunc_sat_f32_s, ValType::F32, ValType::I64); return;
    case WasmOpFC::I64_TRUNC_SAT_F32_U: unop(OP_i64_trunc_sat_f32_u, ValType::F32, ValType::I64); return;
    case WasmOpFC::I64_TRUNC_SAT_F64_S: unop(OP_i64_trunc_sat_f64_s, ValType::F64, ValType::I64); return;
    case WasmOpFC::I64_TRUNC_SAT_F64_U: unop(OP_i64_trunc_sat_f64_u, ValType::F64, ValType::I64); return;
    case WasmOpFC::MEMORY_INIT: {  // memory.init
      uint32_t d = r.u32();
      if (r.u8() != 0) fail("zero byte expected");
      if (!has_memory_) fail("unknown memory 0");
      check_data(d);
      VE n = pop(ValType::I32), s = pop(ValType::I32), dd = pop(ValType::I32);
      uint32_t h = (uint32_t)vs_.size();
      charge();
      if (!dead()) {
        uint32_t a = src(dd, h), b = src(s, h + 1), c = src(n, h + 2);
        emit_n(OP_memory_init, {d}, {a, b, c});
      }
      return;
    }
    case WasmOpFC::DATA_DROP: {
      uint32_t d = r.u32();
      check_data(d);
      charge();
      emit_n(OP_data_drop, {d});
      return;
    }
    case WasmOpFC::MEMORY_COPY: {
      if (r.u8() != 0 || r.u8() != 0) fail("zero byte expected");
      if (!has_memory_) fail("unknown memory 0");
      VE n = pop(ValType::I32), s = pop(ValType::I32), d = pop(ValType::I32);
      uint32_t h = (uint32_t)vs_.size();
      charge();
      if (!dead()) {
        uint32_t a = src(d, h), b = src(s, h + 1), c = src(n, h + 2);
        emit_n(OP_memory_copy, {}, {a, b, c});
      }
      return;
    }
    case WasmOpFC::MEMORY_FILL: {
      if (r.u8() != 0) fail("zero byte expected");
      if (!has_memory_) fail("unknown memory 0");
      VE n = pop(ValType::I32), v = pop(ValType::I32), d = pop(ValType::I32);
      uint32_t h = (uint32_t)vs_.size();
      charge();
      if (!dead()) {
        uint32_t a = src(d, h), b = src(v, h + 1), c = src(n, h + 2);
        emit_n(OP_memory_fill, {}, {a, b, c});
      }
      return;
    }
    case WasmOpFC::TABLE_INIT: {  // table.init elem table
      uint32_t e = r.u32();
      uint32_t t = r.u32();
      check_elem(e);
      check_table(t);
      if (m_.elems[e].type != m_.tables[t].elem) fail("type mismatch");
      VE n = pop(ValType::I32), s = pop(ValType::I32), d = pop(ValType::I32);
      uint32_t h = (uint32_t)vs_.size();
      charge();
      if (!dead()) {
        uint32_t a = src(d, h), b = src(s, h + 1), c = src(n, h + 2);
        emit_n(OP_table_init, {e, t}, {a, b, c});
      }
      return;
    }
    case WasmOpFC::ELEM_DROP: {
      uint32_t e = r.u32();
      check_elem(e);
      charge();
      emit_n(OP_elem_drop, {e});
      return;
    }
    case WasmOpFC::TABLE_COPY: {  // table.copy dst src
      uint32_t td = r.u32();
      uint32_t ts = r.u32();
      check_table(td);
      check_table(ts);
      if (m_.tables[td].elem != m_.tables[ts].elem) fail("type mismatch");
      VE n = pop(ValType::I32), s = pop(ValType::I32), d = pop(ValType::I32);
      uint32_t h = (uint32_t)vs_.size();
      charge();
      if (!dead()) {
        uint32_t a = src(d, h), b = src(s, h + 1), c = src(n, h + 2);
        emit_n(OP_table_copy, {td, ts}, {a, b, c});
      }
      return;
    }
    case WasmOpFC::TABLE_GROW: {  // table.grow
      uint32_t t = r.u32();
      check_table(t);
      VE n = pop(ValType::I32);
      VE v = pop(m_.tables[t].elem);
      uint32_t h = (uint32_t)vs_.size();
      charge();
      if (!dead()) {
        uint32_t a = src(v, h), b = src(n, h + 1);
        emit_n(OP_table_grow, {slot(h), t}, {a, b});
      }
      push(ValType::I32);
      return;
    }
    case WasmOpFC::TABLE_SIZE: {
      uint32_t t = r.u32();
      check_table(t);
      uint32_t h = (uint32_t)vs_.size();
      charge();
      emit_n(OP_table_size, {slot(h), t});
      push(ValType::I32);
      return;
    }
    case WasmOpFC::TABLE_FILL: {
      uint32_t t = r.u32();
      check_table(t);
      VE n = pop(ValType::I32);
      VE v = pop(m_.tables[t].elem);
      VE i = pop(ValType::I32);
      uint32_t h = (uint32_t)vs_.size();
      charge();
      if (!dead()) {
        uint32_t a = src(i, h), b = src(v, h + 1), c = src(n, h + 2);
        emit_n(OP_table_fill, {t}, {a, b, c});
      }
      return;
    }
    default: fail("illegal opcode 0xfc " + std::to_string((uint32_t)sub));
  }
}

}  // namespace

void translate_function(ModuleInfo& m, const CompileOptions& opt, const std::unordered_set<uint32_t>& refs,
                        std::optional<uint32_t> data_count, const Reader& body, uint32_t func_index,
                        CompiledFunc& out) {
  size_t code_start = m.code.size();
  FuncCompiler fc(m, m.code, m.const_pool, opt, refs, data_count);
  Reader br1 = body;
  fc.compile(br1, func_index, out);
  if (fc.loop_constants()) {
    // loops read constants from frame slots: translate again with room for them
    m.code.resize(code_start);
    FuncCompiler fc2(m, m.code, m.const_pool, opt, refs, data_count);
    fc2.set_reserve((uint32_t)fc.loop_constants());
    Reader br2 = body;
    fc2.compile(br2, func_index, out);
  }
}

}  // namespace qb::wasm::decode
