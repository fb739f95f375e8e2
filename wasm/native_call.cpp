// The function compiler's calls: direct ones between compiled functions, through the run-time
// (interpreted callees, deep recursion) and into the host.
#if defined(__x86_64__)
#include "wasm/engine.h"
#include "wasm/native_func.h"

namespace qb::wasm::jit {

void FuncEmitter::invoke_call(uint32_t func, uint32_t frame) {
  to_runtime();
  a_.mov(x86::rdi, ST);
  a_.mov(x86::rax, x86::qword_ptr(ST, offsetof(NativeState, funcs)));
  a_.mov(x86::rsi, x86::qword_ptr(x86::rax, (int32_t)(func * 8)));
  a_.lea(x86::rdx, slot(frame));
  a_.mov(x86::rax, (uint64_t)(uintptr_t)&native_invoke);
  call_out(x86::rax);
  after_call();
}

void FuncEmitter::direct_call(uint32_t func, uint32_t frame, const uint32_t* args, uint32_t nreg) {
  uint32_t d = func - m_.n_func_imports;
  uint32_t kept_below = callee_keeps(func) ? frame : 0;
  if (!mod_->compiled[d]) {
    Kept k = keep_across(kept_below);
    invoke_call(func, frame);
    kept_back(k);
    return;
  }
  // deep native recursion continues in the interpreter (same depth limit, no native stack),
  // out of line after the function; that way writes the register arguments' frame words from
  // where they are now
  SlowCall sc{a_.newLabel(), a_.newLabel(), func, frame, m_.funcs[d].nresults == 1, 0, {}, a_.newLabel(), a_.newLabel()};
  if (args)
    for (uint32_t j = 0; j < args[3]; ++j) {
      const uint32_t* mv = args + 4 + 2 * j;
      if (!reg_arg(args, mv, nreg)) continue;
      sc.reg[sc.nreg++] = RegArg{mv[0], mv[1], (int8_t)gp_of(mv[1]), (int8_t)xmm_of(mv[1])};
    }
  Kept k = direct_native_call(d, frame, args, kept_below, sc);
  slow_calls_.push_back(sc);
  bind(sc.done);
  if (sc.one_result) gp_slot_[0] = frame;  // both ways leave the result in the first spare too
  kept_back(k);
}

void FuncEmitter::call_checks(const CompiledFunc& c, uint32_t frame, SlowCall& sc, bool charged) {
  // the callee's frame end past the limit (kept as an offset from the stack pointer); where the
  // native stack could run below its floor first, call_base fails every call and the checks
  // are made one by one out of line (stubs of the slow calls)
  a_.lea(x86::rcx, slot(frame + c.frame_slots + 2));
  a_.sub(x86::rcx, x86::rsp);
  a_.cmp(x86::rcx, x86::qword_ptr(ST, offsetof(NativeState, call_base)));
  a_.jg(sc.checks);
  a_.bind(sc.checked);
  const uint32_t entry_cost = code_[c.code_offset] == code_word_fuel_ ? code_[c.code_offset + 1] : 0;
  if (charged) sc.pre = entry_cost;
  else charge(entry_cost);
}

FuncEmitter::Kept FuncEmitter::direct_native_call(uint32_t d, uint32_t frame, const uint32_t* args, uint32_t kept_below,
                                                  SlowCall& sc) {
  const CompiledFunc& c = m_.funcs[d];
  call_checks(c, frame, sc);
  // the callee's frame words addressed from the caller's frame: rbx moves only around the call
  auto callee_slot = [&](uint32_t k) { return x86::qword_ptr(FP, (int32_t)((frame + k) * 8)); };
  const std::vector<uint32_t>& zero = mod_->zeroed[d];
  if (zero.size() > 32) {
    Label l = a_.newLabel();
    uint32_t n = c.nlocals - c.nparams;
    a_.lea(x86::rdx, callee_slot(c.nparams));
    a_.mov(x86::ecx, n);
    a_.bind(l);  // the loop leaves the spares alone: they keep the arguments for the callee
    a_.mov(x86::qword_ptr(x86::rdx), 0);
    a_.add(x86::rdx, 8);
    a_.dec(x86::ecx);
    a_.jnz(l);
  } else if (!zero.empty()) {
    // neighbours two at a time from a zeroed xmm0 (a scratch register)
    bool xz = false;
    for (size_t j = 0; j < zero.size(); ++j) {
      if (j + 1 < zero.size() && zero[j + 1] == zero[j] + 1) {
        if (!xz) a_.xorps(x86::xmm0, x86::xmm0), xz = true;
        a_.movups(x86::xmmword_ptr(FP, (int32_t)((frame + zero[j]) * 8)), x86::xmm0);
        ++j;
      } else {
        a_.mov(callee_slot(zero[j]), 0);
      }
    }
  }
  if (c.nconsts) {
    a_.mov(x86::rdx, (uint64_t)(uintptr_t)(m_.const_pool.data() + c.const_offset));
    for (uint32_t k = 0; k < c.nconsts; ++k) {
      a_.mov(x86::rax, x86::qword_ptr(x86::rdx, (int32_t)(k * 8)));
      a_.mov(callee_slot(c.const_base + k), x86::rax);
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
  // calls into the run-time): nothing to hand over or read back. It returns with rbx at its own
  // frame; the word pushed keeps 16 bytes of native stack per depth, which the limit counts on.
  const int32_t shift = (int32_t)(frame * 8);
  if (shift) a_.lea(FP, x86::qword_ptr(FP, shift));
  a_.push(x86::rax);
  // into the callee's body past its entry fuel check (maybe in another chunk)
  static constexpr uint8_t CALL_REL32[5] = {0xe8, 0, 0, 0, 0};
  calls_->push_back(CallSite{(uint32_t)a_.offset(), d});
  a_.embed(CALL_REL32, sizeof CALL_REL32);
  Kept k = keep_across(kept_below);
  clear_cache();
  // pop and lea leave the flags as the callee's way out set them (ZF: eax is 0)
  a_.pop(x86::rcx);
  if (shift) a_.lea(FP, x86::qword_ptr(FP, -shift));
  a_.jnz(exit_label_);
  return k;
}

namespace {

// The positions of the slot words of an operator a callee in line may hold (integer arithmetic
// that cannot trap, constants, copies, loads and stores); 0 for any other.
int inline_slots(Op o, int* at) {
  switch (o) {
    case OP_const32: case OP_const64: case OP_i32_store_imm: case OP_i32_store8_imm: case OP_i64_store_imm:
      at[0] = 1;
      return 1;
    case OP_copy: case OP_i32_wrap_i64: case OP_i64_extend_i32_s: case OP_i64_extend_i32_u: case OP_i64_extend32_s:
    case OP_i32_add_imm: case OP_i32_sub_imm: case OP_i32_and_imm: case OP_i32_or_imm: case OP_i32_xor_imm:
    case OP_i32_mul_imm: case OP_i32_shl_imm: case OP_i32_shr_u_imm: case OP_i32_shr_s_imm: case OP_i64_add_imm:
    case OP_i32_load: case OP_i64_load: case OP_f32_load: case OP_f64_load: case OP_i32_load8_s:
    case OP_i32_load8_u: case OP_i32_load16_s: case OP_i32_load16_u: case OP_i64_load8_s:
    case OP_i64_load8_u: case OP_i64_load16_s: case OP_i64_load16_u: case OP_i64_load32_s:
    case OP_i64_load32_u: case OP_i32_store: case OP_i64_store: case OP_i32_store8:
    case OP_i32_store16: case OP_i64_store8: case OP_i64_store16: case OP_i64_store32:
    case OP_load32_shl: case OP_load64_shl:
      at[0] = 1, at[1] = 2;
      return 2;
    case OP_i32_add: case OP_i32_sub: case OP_i32_mul: case OP_i32_and: case OP_i32_or: case OP_i32_xor:
    case OP_i32_shl: case OP_i32_shr_s: case OP_i32_shr_u: case OP_i32_rotl: case OP_i32_rotr:
    case OP_i64_add: case OP_i64_sub: case OP_i64_mul: case OP_i64_and: case OP_i64_or: case OP_i64_xor:
    case OP_i64_shl: case OP_i64_shr_s: case OP_i64_shr_u: case OP_i64_rotl: case OP_i64_rotr:
    case OP_i32_add_shl: case OP_load32_add: case OP_load64_add: case OP_load32_idx: case OP_load64_idx:
    case OP_store32_add: case OP_store64_add:
      at[0] = 1, at[1] = 2, at[2] = 3;
      return 3;
    case OP_store32_shl: case OP_store64_shl:
      at[0] = 1, at[1] = 3;
      return 2;
    case OP_store32_idx: case OP_store64_idx:
      at[0] = 1, at[1] = 2, at[2] = 4;
      return 3;
    default:
      return 0;
  }
}

}  // namespace

bool FuncEmitter::inline_words(uint32_t d, uint32_t frame, std::vector<uint32_t>& out) const {
  const CompiledFunc& c = m_.funcs[d];
  if (c.nresults > 1 || c.nconsts || !mod_->zeroed[d].empty()) return false;
  const uint32_t* ip = code_ + c.code_offset;
  if (ip[0] == code_word_fuel_) ip += 2;  // the entry's charge: the call makes it
  for (size_t n = 0;; ++n) {
    const Op o = ops_(ip[0]);
    if (o == OP_ret) return true;  // nothing after it runs: no branch leads past it
    int at[3];
    const int ns = n < INLINE_MAX ? inline_slots(o, at) : 0;
    if (!ns) return false;
    const int len = op_length(o, ip);
    const size_t first = out.size();
    out.insert(out.end(), ip, ip + len);
    for (int j = 0; j < ns; ++j) out[first + (size_t)at[j]] += frame;
    ip += len;
  }
}

bool FuncEmitter::inline_call(const uint32_t* ip, bool with_args) {
  const uint32_t func = ip[1], frame = ip[2];
  if (!inline_ok(func)) return false;
  const uint32_t d = func - m_.n_func_imports;
  const CompiledFunc& c = m_.funcs[d];
  // the register arguments' moves come first: a constant stays a known constant
  std::vector<uint32_t> words;
  const uint32_t nreg = with_args ? reg_params(func) : 0;
  SlowCall sc{a_.newLabel(), a_.newLabel(), func, frame, c.nresults == 1, 0, {}, a_.newLabel(), a_.newLabel()};
  if (with_args)
    for (uint32_t j = 0; j < ip[3]; ++j) {
      const uint32_t* mv = ip + 4 + 2 * j;
      if (!reg_arg(ip, mv, nreg)) continue;
      uint64_t v;
      if (known(mv[1], v))
        words.insert(words.end(), {(uint32_t)interp_handler_offsets()[OP_const64], mv[0], (uint32_t)v, (uint32_t)(v >> 32)});
      else
        words.insert(words.end(), {(uint32_t)interp_handler_offsets()[OP_copy], mv[0], mv[1]});
      sc.reg[sc.nreg++] = RegArg{mv[0], mv[1], (int8_t)gp_of(mv[1]), (int8_t)xmm_of(mv[1])};
    }
  else
    for (uint32_t j = 0; j < inl_params_; ++j)
      sc.reg[sc.nreg++] = RegArg{frame + j, frame + j, (int8_t)gp_of(frame + j), (int8_t)xmm_of(frame + j)};
  if (!inline_words(d, frame, words)) return false;
  if (with_args) arg_moves(ip, nreg);
  // the flush left an argument that nothing reads after the call only in its register (unstored):
  // stored should a copy before its own take that register, and left so again afterwards
  uint32_t held_gp = 0, held_xmm = 0;
  std::vector<int64_t> held_slot(N_GP + N_XMM, -1);
  for (uint32_t j = 0; j < sc.nreg; ++j) {
    const uint32_t k = sc.reg[j].from;
    if (int g = gp_of(k); g >= 0 && !(dirty_gp_ >> g & 1)) held_gp |= 1u << g, dirty_gp_ |= 1u << g, held_slot[g] = k;
    if (int x = xmm_of(k); x >= 0 && !(dirty_xmm_ >> x & 1))
      held_xmm |= 1u << x, dirty_xmm_ |= 1u << x, held_slot[N_GP + x] = k;
  }
  // as a compiled call has them (the slow way calls through the run-time); the callee's charge
  // may have been made together with the run before
  const bool charged = merged_pre_ && merged_idx_ == cur_;
  if (charged) {
    if (merged_pre_ != code_[c.code_offset + 1]) throw Unsupported{};  // a compiler fault: another amount
    merged_pre_ = 0;
  }
  call_checks(c, frame, sc, charged);
  // the callee's instructions as a run of this function's own: for the look-ahead its words are
  // all there is (what follows in the caller reads none of its slots but the result)
  inl_bufs_.push_back(std::move(words));
  const std::vector<uint32_t>& body = inl_bufs_.back();
  std::vector<std::pair<uint32_t, Op>> starts;
  for (uint32_t q = 0; q < body.size();) {
    const Op o = ops_(body[q]);
    starts.emplace_back(q, o);
    q += (uint32_t)op_length(o, body.data() + q);
  }
  std::vector<uint8_t> target(body.size(), 0), gone(starts.size(), 0);
  std::vector<uint32_t> index(body.size(), UINT32_MAX);
  const uint32_t* code = body.data();
  uint32_t begin = 0, end = (uint32_t)body.size();
  const size_t cur = cur_;
  const uint32_t banned = banned_gp_;
  auto swap_in = [&] {
    std::swap(code_, code), std::swap(begin_, begin), std::swap(end_, end);
    starts_.swap(starts), target_.swap(target), index_of_.swap(index), gone_.swap(gone);
  };
  swap_in();
  banned_gp_ |= 1u << KEPT_GP[0] | 1u << KEPT_GP[1];  // what the caller keeps there stays
  try {
    for (size_t n = 0; n < starts_.size(); ++n) {
      cur_ = n;
      emit_plain(starts_[n].second, code_ + starts_[n].first, starts_[n].first);
      if (skip_) throw Unsupported{};  // a compiler fault: none of these fuses the next one
    }
  } catch (...) {
    swap_in();
    cur_ = cur, banned_gp_ = banned;
    throw;
  }
  swap_in();
  cur_ = cur, banned_gp_ = banned;
  // the callee's frame is dead past its return, but for the result, which goes to its frame
  // word and the first spare, as the compiled callee and the slow way leave it
  for (int i = 0; i < N_GP; ++i)
    if ((gp_slot_[i] >= (int64_t)frame && !(sc.one_result && gp_slot_[i] == (int64_t)frame)) ||
        ((held_gp >> i & 1) && gp_slot_[i] == held_slot[i]))
      dirty_gp_ &= ~(1u << i);
  for (int i = 0; i < N_XMM; ++i)
    if ((xmm_slot_[i] >= (int64_t)frame && !(sc.one_result && xmm_slot_[i] == (int64_t)frame)) ||
        ((held_xmm >> i & 1) && xmm_slot_[i] == held_slot[N_GP + i]))
      dirty_xmm_ &= ~(1u << i);
  const uint32_t kept_below = callee_keeps(func) ? frame : 0;
  Kept k = keep_across(kept_below);
  for (int i = 0; i < N_GP; ++i) clean_gp(i);
  for (int i = 0; i < N_XMM; ++i) clean_xmm(i);
  if (sc.one_result) {
    x86::Gp r = src64(frame, x86::rax);
    if (r.id() != spare_gp(0).id()) a_.mov(spare_gp(0), r);
  }
  clear_cache();
  slow_calls_.push_back(sc);
  bind(sc.done);
  if (sc.one_result) gp_slot_[0] = frame;
  kept_back(k);
  return true;
}

void FuncEmitter::host_call(uint32_t func, uint32_t frame) {
  a_.mov(x86::r8, x86::qword_ptr(ST, offsetof(NativeState, hosts)));
  if (func) a_.add(x86::r8, (int32_t)(func * sizeof(NativeHost)));
  const FuncType& t = m_.func_type(func);
  if (t.params.empty() && t.results.size() == 1 && t.results[0] == ValType::I32) {
    // maybe a leaf (known only per instance): called straight with the user data and the fuel;
    // r13 keeps the fuel of the call for a failure's way out
    HostStub hs{a_.newLabel(), a_.newLabel(), a_.newLabel(), a_.newLabel(), trap((TrapCode)NATIVE_HOST_EXCEPTION), frame};
    a_.mov(x86::rax, x86::qword_ptr(x86::r8, offsetof(NativeHost, leaf_i32)));
    a_.test(x86::rax, x86::rax);
    a_.jz(hs.general);
    a_.mov(x86::rdi, x86::qword_ptr(x86::r8, offsetof(NativeHost, user_data)));
    a_.mov(x86::rdi, x86::qword_ptr(x86::rdi));
    a_.mov(x86::rsi, FUEL);
    Kept k = keep_across(frame);
    call_out(x86::rax);
    a_.test(x86::rax, x86::rax);
    a_.js(hs.odd);
    // the value stays in a spare the call left free (unstored: its readers take it from there),
    // which the way through the entry loads from the frame too; an i32 slot's upper half is
    // never read
    for (int i = 0; i < N_GP; ++i)
      if (!kept_gp(i) && !(home_mask_ >> i & 1) && !(banned_gp_ >> i & 1)) {
        hs.res = (int8_t)i;
        break;
      }
    a_.bind(hs.back);
    if (hs.res >= 0) a_.mov(spare_gp(hs.res).r32(), x86::eax);
    else a_.mov(slot(frame), x86::rax);
    a_.mov(FUEL, x86::rdx);
    a_.bind(hs.done);
    kept_back(k);
    if (hs.res >= 0) gp_slot_[hs.res] = frame, dirty_gp_ |= 1u << hs.res, z32_ |= 1u << hs.res;
    host_stubs_.push_back(hs);
    homes_after_call();
    return;
  }
  host_entry_call(frame);
  Kept k = keep_across(frame);
  call_out(x86::qword_ptr(x86::r8, offsetof(NativeHost, call)));
  kept_back(k);
  a_.mov(FUEL, x86::rdx);
  a_.test(x86::eax, x86::eax);
  a_.jnz(exit_label_);
  homes_after_call();
}

// The entry's own way (r8: the entry): state, frame, fuel, the stack limit of this depth.
void FuncEmitter::host_entry_call(uint32_t frame) {
  a_.mov(x86::rcx, x86::qword_ptr(ST, offsetof(NativeState, limit_base)));
  a_.add(x86::rcx, x86::rsp);
  a_.mov(x86::rdi, ST);
  a_.lea(x86::rsi, slot(frame));
  a_.mov(x86::rdx, FUEL);
}

void FuncEmitter::emit_host_stubs() {
  for (const HostStub& hs : host_stubs_) {
    // no leaf: the registers as the leaf's call leaves them (the frame holds the result)
    a_.bind(hs.general);
    host_entry_call(hs.frame);
    a_.call(x86::qword_ptr(x86::r8, offsetof(NativeHost, call)));
    a_.mov(FUEL, x86::rdx);
    a_.test(x86::eax, x86::eax);
    a_.jnz(exit_label_);
    if (hs.res >= 0) a_.mov(spare_gp(hs.res).r32(), slot32(hs.frame));
    a_.jmp(hs.done);
    a_.bind(hs.odd);
    a_.mov(x86::rcx, (uint64_t)LEAF_FAILED);
    a_.cmp(x86::rax, x86::rcx);
    a_.jne(hs.back);
    a_.jmp(hs.failed);
  }
}

}  // namespace qb::wasm::jit

#endif
