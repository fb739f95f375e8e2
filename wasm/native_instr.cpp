// The function compiler's code per instruction (FuncEmitter::one) and its larger emitters:
// guest addresses, float compares, truncations, division by a constant.
#if defined(__x86_64__)
#include "wasm/native_func.h"

namespace qb::wasm::jit {

// Builds the operand for an n-byte access at the slot's address plus off, with the cheapest check
// that still holds: none when guarded_ is set or the end is proved inside the minimum memory,
// otherwise one compare against the current size. The operand may use rax or the slot's own
// register, so neither may be overwritten before the access is emitted. rcx is scratch here.
x86::Mem FuncEmitter::ea_checked(uint32_t addr_slot, uint32_t off, uint32_t n) {
  uint64_t c;
  if (known(addr_slot, c)) {
    // The constant is cut to 32 bits and off is added in 64, so the sum cannot wrap: 0xfffffff0 +
    // 0x20 is 0x100000010, not 0x10. Such a sum is too large for a signed 32-bit displacement and
    // drops to the general path below.
    uint64_t ea = (c & 0xffffffffu) + off;
    if (ea + n <= 0x7fffffffu) {
      if (!guarded_ && !inside_min_memory(ea, 0, n)) {
        // Traps when the size is below the end of the access. Address 65532 with off 4 and n 4
        // ends at 65540, so a memory of 65536 bytes takes the trap, and one of 131072 does not.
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
  // When the slot has a known upper bound, testing the access at that bound covers any smaller
  // address too, so the compare can be dropped without knowing the value itself.
  if (uint64_t b; bound32(addr_slot, b) && off < DISP_LIMIT && inside_min_memory(b, off, n)) inside = true;
  if (z && off < DISP_LIMIT) {
    if (!inside && !guarded_) {
      // The end of the access is formed in the full 64-bit rcx. In 32 bits, index 0xffffffff with
      // off 0 and n 4 would wrap to 3 and pass the compare; here it is 0x100000003 and traps.
      a_.lea(x86::rcx, x86::qword_ptr(spare_gp(g), (int32_t)(off + n)));
      a_.cmp(x86::rcx, mem_size());
      a_.ja(trap(TrapCode::MemoryOutOfBounds));
    }
    return x86::ptr(MB, spare_gp(g), 0, (int32_t)off);
  }
  // The slot is not in a register with a clear upper half. The 32-bit load zero-extends into rax,
  // which makes rax usable as a 64-bit index whatever the slot's upper half held.
  ld32(x86::eax, addr_slot);
  if (off < DISP_LIMIT) {
    if (!inside && !guarded_) {
      a_.lea(x86::rcx, x86::qword_ptr(x86::rax, (int32_t)(off + n)));
      a_.cmp(x86::rcx, mem_size());
      a_.ja(trap(TrapCode::MemoryOutOfBounds));
    }
    return x86::ptr(MB, x86::rax, 0, (int32_t)off);
  }
  // An offset of DISP_LIMIT or more is not put in the displacement: it is added to the address in
  // rax first, and the finished address is then checked on its own.
  ea_then_offset(off);
  check_ea(n);
  return x86::ptr(MB, x86::rax);
}

// Address of the fused forms: a + (b << s), or a << s when b is negative. That part wraps at 32
// bits as the separate guest instructions would, and only then is off added without wrapping. The
// general path leaves the address in rax and may use edx on the way, so a caller must not keep a
// value in either across this call.
x86::Mem FuncEmitter::fused_ea(uint32_t a, int64_t b, uint32_t s, uint32_t off, uint32_t n) {
  // known operands: a known address (a + b wraps at 32 bits before the offset is added)
  if (uint64_t ka, kb = 0; known(a, ka) && (b < 0 || known((uint32_t)b, kb))) {
    // Worked in uint32_t so that it wraps as the emitted code does: ka 0xfffffff8 with kb 3 and s
    // 2 gives 0xfffffff8 + 12, which is 4. With off 16 the final address is 20.
    uint32_t e = b < 0 ? (uint32_t)ka << (s & 31) : (uint32_t)ka + ((uint32_t)kb << (s & 31));
    uint64_t ea = (uint64_t)e + off;
    if (ea + n <= 0x7fffffffu) {
      if (!guarded_ && !inside_min_memory(ea, 0, n)) {
        a_.cmp(mem_size(), (int32_t)(ea + n));
        a_.jb(trap(TrapCode::MemoryOutOfBounds));
      }
      return x86::ptr(MB, (int32_t)ea);
    }
  }
  uint64_t bd = 0;
  // The bound is built up in bd term by term: a unshifted plus b shifted, or a shifted alone. If
  // either term has no bound, the sum has none and the access cannot be proved inside.
  bool bounded = b < 0 ? add_bound(a, s, bd) : add_bound(a, 0, bd) && add_bound((uint32_t)b, s, bd);
  bool inside = fused_inside(bounded, bd, off, n);
  s &= 31;  // the count masked as by shl cl
  int ga = gp_of(a), gb = b < 0 ? -1 : gp_of((uint32_t)b);
  // The scaled index is a 64-bit sum that does not wrap, whereas the guest's shift does:
  // 0x40000001 << 2 is 4 in 32 bits but 0x100000004 here. The two agree only when no bits are
  // lost, so this form is limited to addresses already proved inside, with the register's upper
  // half clear and a scale of at most 8.
  if (inside && off < DISP_LIMIT && b < 0 && s <= 3 && ga >= 0 && (z32_ >> ga & 1))
    return x86::ptr(MB, spare_gp(ga), s, (int32_t)off);
  if (b >= 0 && s <= 3 && ga >= 0 && gb >= 0) {
    a_.lea(x86::eax, x86::ptr(spare_gp(ga), spare_gp(gb), s));  // the low 32 bits only
  } else if (b < 0) {
    // The shifted value is computed in eax rather than in the slot's own register, since the slot
    // keeps its value for later readers.
    ld32(x86::eax, a);
    a_.shl(x86::eax, s);
  } else if (s == 0) {
    ld32(x86::eax, a);
    gop(x86::Inst::kIdAdd, x86::eax, (uint32_t)b, false);
  } else {
    // b is shifted in edx before a is loaded, so that eax receives a only when nothing else needs
    // it. The 32-bit add drops the carry, which is the wrap the guest expects.
    ld32(x86::edx, (uint32_t)b);
    a_.shl(x86::edx, s);
    ld32(x86::eax, a);
    a_.add(x86::eax, x86::edx);
  }
  // Under the guard no compare is emitted: an address past the end faults at the access itself, so
  // off can stay in the displacement and the extra add is saved.
  if (guarded_ && off < DISP_LIMIT) return x86::ptr(MB, x86::rax, 0, (int32_t)off);
  ea_then_offset(off);
  if (!inside) check_ea(n);
  return x86::ptr(MB, x86::rax);
}

// Emits the compare and returns the condition that means true. parity_false is set when the
// condition alone is wrong for NaN and the caller must also look at the parity flag. A first
// operand that is not in a float register, or is f32, goes through xmm0, which is lost.
x86::CondCode FuncEmitter::f_compare(Op o, uint32_t sa, uint32_t sb, bool& parity_false, bool f32) {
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
      // An unordered ucomisd sets carry, zero and parity together. Testing a < b as "below" would
      // therefore be true for NaN; with the operands swapped it becomes b "above" a, which needs
      // carry clear and so is false for NaN.
      cmp(sb, sa);
      return o == OP_f64_lt ? x86::CondCode::kA : x86::CondCode::kAE;
    case OP_f64_gt: case OP_f64_ge:
      cmp(sa, sb);
      return o == OP_f64_gt ? x86::CondCode::kA : x86::CondCode::kAE;
    default:
      cmp(sa, sb);
      // For equality the zero flag is also set when an operand is NaN, so kE would say equal and
      // kNE would say not different. Swapping the operands does not help, hence the signal to the
      // caller.
      parity_false = true;
      return o == OP_f64_eq ? x86::CondCode::kE : x86::CondCode::kNE;
  }
}

// Converts with explicit range tests first, because cvttss2si and cvttsd2si do not trap here for a
// bad input but return a fixed value. NaN and out-of-range values get different trap codes, so the
// order of the tests matters.
void FuncEmitter::trunc(Op o, uint32_t dst, uint32_t src) {
  bool f32 = o == OP_i32_trunc_f32_s || o == OP_i32_trunc_f32_u || o == OP_i64_trunc_f32_s || o == OP_i64_trunc_f32_u;
  bool is_signed = o == OP_i32_trunc_f32_s || o == OP_i32_trunc_f64_s || o == OP_i64_trunc_f32_s || o == OP_i64_trunc_f64_s;
  bool wide = o == OP_i64_trunc_f32_s || o == OP_i64_trunc_f32_u || o == OP_i64_trunc_f64_s || o == OP_i64_trunc_f64_u;
  // lower bound (exclusive unless lo_incl) and upper bound (exclusive)
  double lo, hi;
  bool lo_incl = false;
  // The limits are on the value before truncation. An f64 of -2147483648.9 truncates to
  // -2147483648 and is valid, so the limit is -2147483649, exclusive. An f32 cannot represent that
  // number; its nearest usable limit is -2147483648 itself, inclusive. For unsigned targets -0.9
  // truncates to 0, hence -1, exclusive.
  if (!wide && is_signed) { lo = f32 ? -2147483648.0 : -2147483649.0; lo_incl = f32; hi = 2147483648.0; }
  else if (!wide) { lo = -1.0; hi = 4294967296.0; }
  else if (is_signed) { lo = -9223372036854775808.0; lo_incl = true; hi = 9223372036854775808.0; }
  else { lo = -1.0; hi = 18446744073709551616.0; }
  if (f32) ldss(x86::xmm0, src);
  else ldsd(x86::xmm0, src);
  // A value compared with itself is unordered only for NaN. This has to come before the range
  // tests: an unordered result also sets carry, so they would take NaN for a value that is too
  // small and report IntegerOverflow.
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
    // The conversion instruction is signed, so it covers only values below 2^63. For 2^63 + 2048
    // the subtraction leaves 2048, which converts exactly, and flipping the clear bit 63 yields
    // 0x8000000000000800.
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
    // The 64-bit conversion also serves the unsigned 32-bit target: 4294967295 would be out of
    // range for the signed 32-bit form.
    if (f32) a_.cvttss2si(x86::rax, x86::xmm0);
    else a_.cvttsd2si(x86::rax, x86::xmm0);
    if (!wide) a_.mov(x86::eax, x86::eax);
  } else {
    // Writing eax clears the upper half of rax, so the slot gets a zero-extended i32: -1.5 is
    // stored as 0x00000000ffffffff.
    if (f32) a_.cvttss2si(x86::eax, x86::xmm0);
    else a_.cvttsd2si(x86::eax, x86::xmm0);
  }
  st64(dst, x86::rax);
}

// Replaces a signed 32-bit division by a multiplication with a scaled reciprocal m, a shift and a
// correction for negative quotients. Returns false before emitting anything when d does not
// qualify, and the caller then emits the real division. For d = 7 the search ends with m =
// 0x92492493 and a shift of 2.
bool FuncEmitter::div_by_constant(bool div, uint32_t dst, uint32_t n, int32_t d) {
  // Zero has to trap and -1 can overflow, so both need the tests around the real division; the
  // method is not used for 1 either.
  if (d >= -1 && d <= 1) return false;
  if (d == INT32_MIN) return false;
  const uint32_t two31 = 0x80000000u;
  uint32_t ad = d < 0 ? (uint32_t)-(int64_t)d : (uint32_t)d;
  // anc is the largest dividend magnitude in range that leaves a remainder of ad - 1, the case in
  // which an error in the reciprocal would show first. For d = 7 it is 2147483645, which leaves 6.
  uint32_t t = two31 + ((uint32_t)d >> 31), anc = t - 1 - t % ad;
  uint32_t q1 = two31 / anc, r1 = two31 - q1 * anc, q2 = two31 / ad, r2 = two31 - q2 * ad, delta;
  int p = 31;
  // Each round doubles the power of two 2^p and updates its quotient and remainder by anc (q1, r1)
  // and by ad (q2, r2), which avoids a wider division. It stops at the first p where rounding the
  // reciprocal up can no longer change a quotient; p starts at 32, so the shift below is never
  // negative.
  do {
    ++p;
    q1 *= 2, r1 *= 2;
    if (r1 >= anc) ++q1, r1 -= anc;
    q2 *= 2, r2 *= 2;
    if (r2 >= ad) ++q2, r2 -= ad;
    delta = ad - r2;
  } while (q1 < delta || (q1 == delta && r1 == 0));
  // The multiplier may not fit a signed 32-bit number and then reads as negative: 0x92492493
  // becomes -1840700269, which is 2^32 too small. The high half of the product is then short by
  // exactly n, and the add or subtract after the multiplication makes up for it.
  int32_t m = (int32_t)(q2 + 1);
  if (d < 0) m = -m;
  int shift = p - 32;
  ld32(x86::ecx, n);
  // With d = 7 and n = 100 the high half is -43; adding n gives 57, and the shift by 2 gives 14.
  // With n = -100 it is 42, then -58, then -15, and the sign bit adds 1 to give -14.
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
  // The remainder is n - quotient * d, for which ecx still holds n: 100 - 14 * 7 is 2, and -100 +
  // 98 is -2, with the sign of the dividend as required.
  a_.imul(x86::edx, x86::edx, d);
  a_.mov(x86::eax, x86::ecx);
  a_.sub(x86::eax, x86::edx);
  st64(dst, x86::rax);
  return true;
}

// Tells whether the value now being written to slot k is read next by an operator that gives the
// same result for any NaN bits, and by nothing after it. If so, the caller may leave out the
// canonicalising code. Any doubt answers false, which costs only speed.
bool FuncEmitter::nan_bits_unread(uint32_t k) const {
  // past constants written to other slots in between (they neither trap nor branch)
  size_t m = cur_ + 1;
  // At most three constants are skipped. A branch target ends the search, since control can also
  // arrive there from somewhere else.
  for (; m < starts_.size() && m <= cur_ + 3; ++m) {
    auto [p, o] = starts_[m];
    if (target_[p - begin_]) return false;
    if ((o != OP_const32 && o != OP_const64) || slot_write(o, code_ + p) == (int64_t)k) break;
  }
  if (m >= starts_.size()) return false;
  auto [p, o] = starts_[m];
  if (target_[p - begin_]) return false;
  // arithmetic that gives the canonical NaN for any NaN operand, or a comparison
  const bool canon_or_compare = (o >= OP_f64_add && o <= OP_f64_max) || o == OP_f64_sqrt ||
                                (o >= OP_f64_eq && o <= OP_f64_ge) || (o >= OP_br_if_f64_eq && o <= OP_br_unless_f64_ge);
  if (!canon_or_compare) return false;
  uint32_t rd[4];
  bool xmm = false;
  const int nr = slot_reads(o, code_ + p, rd, xmm);
  bool reads = false;
  for (int r = 0; r < nr; ++r) reads |= rd[r] == k;
  // If the reader overwrites k, the old bits are gone and reading it is enough. If it writes
  // another slot, k must also be dead from the instruction after it. An f64_add into slot 5
  // followed by an f64_mul of 5 and 6 into 5 qualifies at once.
  return reads && slot_write(o, code_ + p) != (int64_t)k ? dead_at(k, m + 1) : reads;
}

// Emits shifts, adds and leas in place of a multiplication when c has a suitable shape. Returns
// false with nothing emitted when it has not, so the caller can go on to imul.
bool FuncEmitter::mul_by_constant(uint32_t dst, uint32_t src, uint64_t c, bool wide) {
  const uint64_t ones = wide ? ~0ull : 0xffffffffull;
  c &= ones;
  auto pow2 = [](uint64_t v) { return v && !(v & (v - 1)); };
  enum { Zero, Copy, Neg, Shl, NegShl, Lea, LeaShl, ShlAdd, ShlSub } form;
  int k = 0, m = 0;  // the shift; lea's scale as a shift (x + x << m: 3, 5, 9)
  auto lea_scale = [](uint64_t v) { return v == 3 ? 1 : v == 5 ? 2 : v == 9 ? 3 : 0; };
  const uint64_t neg = (0 - c) & ones;
  // The order of the tests matters. All ones is caught before pow2(c + 1), which in the 32-bit
  // case would see 2^32 and choose a shift by 32. Examples: 12 is 3 << 2 and becomes a lea and a
  // shift by 2, 17 is a shift by 4 plus x, 7 is x * 8 - x, and a 32-bit 0xfffffff8 is -(x << 3).
  if (c == 0) form = Zero;
  else if (c == 1) form = Copy;
  else if (c == ones) form = Neg;
  else if (pow2(c)) form = Shl, k = std::countr_zero(c);
  else if (pow2(neg)) form = NegShl, k = std::countr_zero(neg);
  else if ((m = lea_scale(c))) form = Lea;
  else if ((m = lea_scale(c >> std::countr_zero(c)))) form = LeaShl, k = std::countr_zero(c);
  else if (pow2(c - 1)) form = ShlAdd, k = std::countr_zero(c - 1);
  else if (pow2(c + 1)) form = ShlSub, k = std::countr_zero(c + 1);
  else return false;
  x86::Gp d = dst_gp(dst, {src});
  if (!wide) d = d.r32();
  // the operand: its spare, else loaded; the forms that read it after the shift keep it apart
  // from d (in rdx)
  const bool apart = form == ShlAdd || form == ShlSub;
  x86::Gp s;
  if (int g = gp_of(src); g >= 0) s = spare_gp(g);
  else {
    s = apart ? x86::rdx : d.r64();
    if (wide) ld64(s, src);
    else ld32(s.r32(), src);
  }
  // The destination can be the very register that holds the operand. These two forms shift d first
  // and need x again afterwards, so x is saved in rdx before it is destroyed.
  if (apart && s.id() == d.id()) {
    a_.mov(x86::rdx, s.r64());
    s = x86::rdx;
  }
  s = wide ? x86::Gp(s.r64()) : x86::Gp(s.r32());
  // a 32-bit operation on d zero-extends; a copy onto itself as well
  auto copy = [&] {
    if (s.id() != d.id() || !wide) a_.mov(d, s);
  };
  switch (form) {
    case Zero: a_.xor_(d.r32(), d.r32()); break;
    case Copy: copy(); break;
    case Neg: copy(); a_.neg(d); break;
    case Shl:
      // Doubling into another register takes a single lea, where copying and shifting would take
      // two instructions.
      if (k == 1 && s.id() != d.id()) a_.lea(d, x86::ptr(s.r64(), s.r64()));
      else copy(), a_.shl(d, k);
      break;
    case NegShl: copy(); a_.shl(d, k); a_.neg(d); break;
    case Lea: a_.lea(d, x86::ptr(s.r64(), s.r64(), (uint32_t)m)); break;
    case LeaShl: a_.lea(d, x86::ptr(s.r64(), s.r64(), (uint32_t)m)); a_.shl(d, k); break;
    case ShlAdd: a_.mov(d, s); a_.shl(d, k); a_.add(d, s); break;
    case ShlSub:
      // x * 7 and x * 3 (the latter never gets here): lea with a scaled index alone
      if (k <= 3) a_.lea(d, x86::ptr(0, s.r64(), (uint32_t)k));
      else a_.mov(d, s), a_.shl(d, k);
      a_.sub(d, s);
      break;
  }
  // Records for put_gp that the upper half of d is clear; a later address computation relies on
  // this to use the register directly as an index.
  res_z32_ = !wide;
  put_gp(dst, d);
  return true;
}

// Emits the machine code for one instruction, whose operand words start at ip[1]; pos is its word
// position, from which branch offsets count. The usual pattern is to choose the destination with
// dst_gp or dst_xmm, load and compute, set the res_ facts that hold for the result, and then hand
// the register over with put_gp or put_xmm. The facts must be set before the hand-over.
void FuncEmitter::one(Op o, const uint32_t* ip, uint32_t pos) {
  using x86::eax, x86::ecx, x86::edx, x86::rax, x86::rcx, x86::rdx;
  using CC = x86::CondCode;
  // slot 1 = slot 2 `id` slot 3, the plain two-operand form of an integer operator
  auto alu = [&](InstId id, bool wide) {
    if (in_dead_operand(o, ip, id, wide)) return;
    // Both operand slots are named when the destination is chosen: slot 2 is loaded into d first,
    // and if d were the register holding slot 3, that operand would be lost before it was used.
    x86::Gp d = dst_gp(ip[1], {ip[2], ip[3]});
    if (wide) ld64(d, ip[2]);
    else ld32(d.r32(), ip[2]);
    gop(id, wide ? d : d.r32(), ip[3], wide);
    res_z32_ = !wide;
    put_gp(ip[1], d);
  };
  switch (o) {
    case OP_memory_grow:
      ld32(x86::ecx, ip[2]);
      // The fuel lives in a register while compiled code runs, so it is written to the state
      // before the call for the runtime to see the current amount.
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
      // The width is put in eax before the operand is tested, since the jump for zero goes
      // straight to the end with it as the result.
      a_.mov(eax, wide ? 64 : 32);
      ld64(rdx, ip[2]);
      if (wide) a_.test(rdx, rdx);
      else a_.test(edx, edx);
      a_.jz(done);
      if (clz) {
        // bsr yields the index of the highest set bit, counted from the bottom, while clz counts
        // from the top: for the 32-bit value 0x00010000 the index is 16 and the answer 31 - 16 =
        // 15. It goes through rcx because eax is needed for the minuend.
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
      // The address of the instruction words themselves is built into the code and the runtime
      // reads the operands from there, so the words must stay in place, unchanged, for as long as
      // this code can run.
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
    case OP_call:
      // Inlining is tried first and reports whether it emitted the callee; the real call is made
      // only if it declined.
      if (!inline_call(ip, false)) direct_call(ip[1], ip[2]);
      return;
    case OP_call_args: {
      if (inline_call(ip, true)) return;
      // reg_params says how many parameters of this callee travel in registers. The same number
      // must go to arg_moves and direct_call, or caller and callee would look for an argument in
      // different places.
      uint32_t nreg = reg_params(ip[1]);
      arg_moves(ip, nreg);
      direct_call(ip[1], ip[2], ip, nreg);
      return;
    }
    case OP_call_host: host_call(ip[1], ip[2]); return;
    case OP_call_host_args: arg_moves(ip); host_call(ip[1], ip[2]); return;
    case OP_unreachable: a_.jmp(trap(TrapCode::Unreachable)); return;
    case OP_fuel:
      if (ip[1]) charge_merged(ip[1], ip[1], cur_);
      return;
    case OP_br: {
      // The offset is signed and relative to this instruction: at pos 100, an offset word of
      // 0xfffffff6 is -10 and leads to 90.
      uint32_t t = (uint32_t)((int32_t)pos + (int32_t)ip[1]);
      if (t <= pos && t >= begin_ && !in_copy_) {
        size_t h = index_of_[t - begin_];
        // A backward branch to a loop head with a rotation plan is emitted by rotated_back_edge
        // instead, which takes over the whole branch. It is not done while a copy of the body is
        // being emitted.
        if (h != UINT32_MAX && rot_plan_.size() && rot_plan_[h].body && rot_plan_[h].saved && head_map_[t - begin_] >= 0) {
          rotated_back_edge(ip, t, h);
          return;
        }
      }
      if (merged_pre_) {
        if (merged_pre_ != ip[2]) throw Unsupported{};  // a compiler fault: charged another amount
        merged_pre_ = 0;  // charged together with the run before
      } else {
        charge(ip[2]);
      }
      int32_t map = map_at(pos, ip[1]);
      // A join here means a forward target inside the function with no fixed register map and no
      // branch to it from its own position or later. With unsaved registers the jump goes through
      // a stub, as which of them need storing is not known until the join is reached.
      bool to_join = map < 0 && t > pos && t < end_ && last_src_[t - begin_] < t;
      if (to_join && (dirty_gp_ | dirty_xmm_)) {
        a_.jmp(branch_stub(0, target(pos, ip[1], true), -1, t));  // the join decides what it keeps
        return;
      }
      Label to = target(pos, ip[1]);
      // Stores and register moves for the target have to be emitted ahead of the jump, as nothing
      // after it runs on this path.
      edge_stores(t);
      if (map >= 0) fixup(maps_[(size_t)map]);
      a_.jmp(to);
      return;
    }
    case OP_br_if:
    case OP_br_unless:
      // The fuel is charged before the compare, because its arithmetic would overwrite the flags
      // that the conditional branch tests.
      pre_charge(ip, 2);
      cmp0(ip[1], false);
      cond_branch(o == OP_br_if ? CC::kNE : CC::kE, ip, pos, 2);
      return;
    case OP_br_table: {
      uint32_t n = ip[2];
      ld32(eax, ip[1]);
      // The words are the index slot, n, then n offsets and the default offset at ip[3 + n]. Long
      // tables jump through an array of addresses; short ones use a chain of compares, below.
      if (n > BR_TABLE_CHAIN) {
        JumpTable jt{a_.newLabel(), {}};
        for (uint32_t i = 0; i < n; ++i) {
          int32_t map = map_at(pos, ip[3 + i]);
          // An entry whose target expects a fixed register map points to a stub that brings the
          // registers into that state, as an indirect jump leaves no room for moves of its own.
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
        // Register moves for a case cannot stand inline in the chain, since they would also run
        // for the cases that follow; they go to a stub. Only the default, which is reached when no
        // compare matched, can have them inline.
        a_.je(map < 0 ? target(pos, ip[3 + i]) : branch_stub(0, target(pos, ip[3 + i]), map, pos + ip[3 + i]));
      }
      if (int32_t map = map_at(pos, ip[3 + n]); map >= 0) fixup(maps_[(size_t)map]);
      a_.jmp(target(pos, ip[3 + n]));
      return;
    }
    case OP_ret:
      // a single result also in the first spare, for a compiled caller
      if (nresults_ == 1) ld64(spare_gp(0), 0);
      // Zero in eax means no trap, and the xor also sets the zero flag, on which a compiled caller
      // branches. It must be the last instruction before ret that touches the flags.
      a_.xor_(eax, eax);
      a_.ret();
      return;
    case OP_copy: {
      if (int x = xmm_of(ip[2]); x >= 0 && gp_of(ip[2]) < 0) {
        // a float value stays in float registers (the bits as they are)
        x86::Xmm d = dst_xmm(ip[1], {ip[2]});
        // No register was given for the result, so the value goes directly from the source
        // register to the destination slot.
        if (res_xmm_ < 0) {
          stsd(ip[1], spare_xmm(x));
          return;
        }
        if (d.id() != spare_xmm(x).id()) a_.movapd(d, spare_xmm(x));
        put_xmm(ip[1], d);
        return;
      }
      // a value dead from here (a call's result set to a local) changes its name, not its register
      if (int g = gp_of(ip[2]); g >= 0 && ip[1] != ip[2] && !homed(ip[2]) && home_gp_[g] < 0 && !homed(ip[1]) &&
                                worth_keeping(ip[1]) && dead_at(ip[2], cur_ + 1)) {
        // The fact about the upper half is read before drop_facts clears it, then passed on to the
        // new owner of the register.
        const bool z = z32_ >> g & 1;
        // The old slot's claim is removed without storing it, even if the register was newer than
        // memory: the slot is dead, so nobody reads it again. A float register holding the same
        // slot is released as well, or it would later be written back for nothing.
        gp_slot_[g] = -1, dirty_gp_ &= ~(1u << g), drop_facts(false, g);
        for (int i = 0; i < N_XMM; ++i)
          if (xmm_slot_[i] == (int64_t)ip[2]) xmm_slot_[i] = -1, dirty_xmm_ &= ~(1u << i), drop_facts(true, i);
        res_z32_ = z;
        res_gp_ = g;
        put_gp(ip[1], spare_gp(g));
        return;
      }
      x86::Gp d = dst_gp(ip[1], {ip[2]});
      ld64(d, ip[2]);
      put_gp(ip[1], d);
      return;
    }
    case OP_const32: {
      // A constant takes a register only as a last resort. First it may be deferred, then left out
      // if its uses can take it as an immediate, then written to the frame. When it is left out,
      // forget drops what was cached for the slot, which would otherwise still show the previous
      // value.
      if (defer_const(ip[1], ip[2])) return;
      if (!homed(ip[1]) && const_only_immediate(ip[1], ip[2])) {
        forget(ip[1]);
        return;
      }
      if (const_to_frame(ip[1], ip[2])) return;
      x86::Gp d = dst_gp(ip[1], {});
      a_.mov(d.r32(), ip[2]);
      res_z32_ = true;
      put_gp(ip[1], d);
      return;
    }
    case OP_const64: {
      if (defer_const(ip[1], (uint64_t)ip[2] | ((uint64_t)ip[3] << 32))) return;
      if (!homed(ip[1]) && const_only_immediate(ip[1], (uint64_t)ip[2] | ((uint64_t)ip[3] << 32))) {
        forget(ip[1]);
        return;
      }
      if (const_to_frame(ip[1], (uint64_t)ip[2] | ((uint64_t)ip[3] << 32))) return;
      x86::Gp d = dst_gp(ip[1], {});
      if (ip[3] == 0) a_.mov(d.r32(), ip[2]);  // zero-extends
      else a_.mov(d, (uint64_t)ip[2] | ((uint64_t)ip[3] << 32));
      put_gp(ip[1], d);
      return;
    }
    case OP_select: {
      // The value for a nonzero condition is loaded before the compare, so that only the cmove
      // follows it and the flags arrive intact. ip[4] replaces it when the condition is zero.
      ld64(rax, ip[3]);
      cmp0(ip[2], false);
      gop(x86::Inst::kIdCmove, rax, ip[4], true);
      st64(ip[1], rax);
      return;
    }
    case OP_global_get: {
      int kept = invariant_get_.size() ? invariant_get_[cur_] : 0;
      // In the copy of the loop body a global that does not change is not loaded at all if its one
      // use is a compare. The fields note where the value lies and that the note is meant for the
      // next instruction only.
      if (kept && in_copy_ && red_compare_only(ip[1])) {
        forget(ip[1]);
        red_slot_ = ip[1], red_j_ = kept, red_for_ = cur_ + 1;
        return;
      }
      x86::Gp d = dst_gp(ip[1], {});
      if (kept && in_copy_) {
        a_.mov(d, red_zone(kept));
      } else {
        global_cell(ip[2]);
        a_.mov(d, x86::qword_ptr(rax, offsetof(GlobalInst, value)));
        // The first pass through the loop loads the global and leaves it in the red zone, where
        // the copy of the body then reads it without going through the cell.
        if (kept) a_.mov(red_zone(kept), d);
      }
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
      // The size is kept in bytes and the guest wants pages of 65536: 131072 >> 16 is 2.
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
        // xmm0 stands for no register available to keep the value; the load then takes the integer
        // path below.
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
      // The address may be built in rax, so the result is directed to rdx to keep the two apart.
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
      // A value held only in a float register is stored from there, which saves a trip through an
      // integer register; if an integer copy exists, the ordinary path uses it.
      if (n == 8 && gp_of(ip[2]) < 0 && xmm_of(ip[2]) >= 0) {
        m.setSize(8);
        guard_here();
        a_.movsd(m, spare_xmm(xmm_of(ip[2])));
        return;
      }
      store_slot(n, ip[2], m);
      return;
    }
    case OP_i32_store_imm: case OP_i32_store8_imm: {
      uint32_t n = o == OP_i32_store_imm ? 4 : 1;
      x86::Mem m = ea_checked(ip[1], ip[3], n);
      m.setSize(n);
      // The mark comes after all address code and directly before the access: the fault handler
      // looks for the first byte of the instruction that faulted, and anything emitted in between
      // would put the entry at the wrong place.
      guard_here();
      if (n == 4) a_.mov(m, ip[2]);
      else a_.mov(m, ip[2] & 0xff);
      return;
    }
    case OP_i64_store_imm: {
      x86::Mem m = ea_checked(ip[1], ip[4], 8);
      uint64_t v = (uint64_t)ip[2] | ((uint64_t)ip[3] << 32);
      m.setSize(8);
      // A 64-bit store takes only a 32-bit immediate, which is sign-extended. All ones fits as -1;
      // 0x80000000 does not, as it would become 0xffffffff80000000, and goes through rdx, since
      // rax may hold the address.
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
      // The address is passed as a function, not as a finished operand: if it were built here and
      // load_float then declined, the address code would be emitted a second time below.
      if (o == OP_load64_add && load_float(ip[1], [&] { return fused_ea(ip[2], ip[3], 0, ip[4], 8); })) return;
      x86::Gp d = dst_gp(ip[1], {ip[2], ip[3]});
      if (d == rax) d = rdx;
      load_n(o, d, fused_ea(ip[2], ip[3], 0, ip[4], access_size(o)));
      put_gp(ip[1], d);
      return;
    }
    case OP_load32_idx: case OP_load64_idx: {
      if (o == OP_load64_idx && load_float(ip[1], [&] { return fused_ea(ip[2], ip[3], ip[4], ip[5], 8); })) return;
      x86::Gp d = dst_gp(ip[1], {ip[2], ip[3]});
      if (d == rax) d = rdx;
      load_n(o, d, fused_ea(ip[2], ip[3], ip[4], ip[5], access_size(o)));
      put_gp(ip[1], d);
      return;
    }
    case OP_load32_shl: case OP_load64_shl: {
      if (o == OP_load64_shl && load_float(ip[1], [&] { return fused_ea(ip[2], -1, ip[3], ip[4], 8); })) return;
      x86::Gp d = dst_gp(ip[1], {ip[2]});
      if (d == rax) d = rdx;
      // The -1 tells fused_ea that there is no second operand, so the address is the one slot
      // shifted left by ip[3].
      load_n(o, d, fused_ea(ip[2], -1, ip[3], ip[4], access_size(o)));
      put_gp(ip[1], d);
      return;
    }
    case OP_store32_add: case OP_store64_add: {
      x86::Mem m = fused_ea(ip[1], ip[2], 0, ip[4], access_size(o));
      store_slot(access_size(o), ip[3], m);
      return;
    }
    case OP_store32_shl: case OP_store64_shl: {
      x86::Mem m = fused_ea(ip[1], -1, ip[2], ip[4], access_size(o));
      store_slot(access_size(o), ip[3], m);
      return;
    }
    case OP_store32_idx: case OP_store64_idx: {
      // The address is formed before the value is fetched, so it may be sitting in rax when
      // store_slot runs. The words are both address slots, the shift, the value slot and the
      // offset.
      x86::Mem m = fused_ea(ip[1], ip[2], ip[3], ip[5], access_size(o));
      store_slot(access_size(o), ip[4], m);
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
// The signed comparisons use less and greater, the unsigned ones below and above; 0xffffffff is
// less than 1 in the first group and above it in the second. rax is offered for a left operand
// that is not in a register.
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
#define ALU32(OPN, ins) \
  case OPN: alu(x86::Inst::kId##ins, false); return;
#define ALU64(OPN, ins) \
  case OPN: alu(x86::Inst::kId##ins, true); return;
    case OP_i32_add: {
      // both operands in registers and the result in another: one lea, no copy
      x86::Gp d = dst_gp(ip[1], {ip[2], ip[3]});
      int g = gp_of(ip[2]), h = gp_of(ip[3]);
      // If d is also an operand's register, the lea gains nothing, and the load and add below are
      // used. The upper halves of the operands do not matter, as the result is cut to 32 bits.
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
    case OP_i32_mul: case OP_i64_mul: {
      const bool wide = o == OP_i64_mul;
      // Multiplication commutes, so a constant on either side will do; the other slot is then the
      // one passed as the operand.
      if (uint64_t v; known(ip[3], v) && mul_by_constant(ip[1], ip[2], v, wide)) return;
      if (uint64_t v; known(ip[2], v) && mul_by_constant(ip[1], ip[3], v, wide)) return;
      alu(x86::Inst::kIdImul, wide);
      return;
    }
    ALU32(OP_i32_sub, Sub) ALU32(OP_i32_and, And)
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
    ALU64(OP_i64_sub, Sub) ALU64(OP_i64_and, And)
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
      // A constant divisor of 0 or -1 is declined by div_by_constant and arrives at the tests
      // below like an unknown one.
      if (uint64_t v; known(ip[3], v) && div_by_constant(o == OP_i32_div_s, ip[1], ip[2], (int32_t)(uint32_t)v)) return;
      Label ok = a_.newLabel(), done = a_.newLabel();
      ld32(eax, ip[2]);
      ld32(ecx, ip[3]);
      a_.test(ecx, ecx);
      a_.jz(trap(TrapCode::IntegerDivideByZero));
      // idiv raises a processor fault for INT32_MIN / -1, so -1 never gets to it. Division becomes
      // a negation after a test for the one quotient that does not fit, while the remainder is 0
      // for any dividend, INT32_MIN included.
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
      // div takes edx:eax as its dividend. Anything left in edx would count as the upper half,
      // giving a wrong quotient or a fault when it does not fit.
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
        // The compare instruction has no 64-bit immediate, so INT64_MIN is brought in through rdx,
        // which is free until the division.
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
      if (mul_by_constant(ip[1], ip[2], ip[3], false)) return;
      // three operands: the source register stays as it is
      x86::Gp d = dst_gp(ip[1], {ip[2]}).r32();
      if (int g = gp_of(ip[2]); g >= 0) {
        // The wrapped low 32 bits of the product are the same for signed and unsigned operands, so
        // the signed imul serves both.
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
      // The immediate is 32 bits wide and sign-extended: a word of 0xffffffff adds -1. The lea is
      // only worthwhile when the sum goes to another register.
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
      // The shifted operand is finished in edx before d is written, since d may be the register
      // that holds ip[3]. For 100 + (3 << 2) edx is 12 and the result 112.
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
      // Wrapping and unsigned extension are the same operation here: a 32-bit move keeps the low
      // half and clears the upper one.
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
    // The narrow sign extensions to eight and sixteen bits read the low bytes of the slot directly
    // from memory, so the slot's current value must have been stored there and not be held in a
    // register alone.
    case OP_i32_extend8_s: a_.movsx(eax, x86::byte_ptr(FP, (int32_t)(ip[2] * 8))); st64(ip[1], rax); return;
    case OP_i32_extend16_s: a_.movsx(eax, x86::word_ptr(FP, (int32_t)(ip[2] * 8))); st64(ip[1], rax); return;
    case OP_i64_extend8_s: a_.movsx(rax, x86::byte_ptr(FP, (int32_t)(ip[2] * 8))); st64(ip[1], rax); return;
    case OP_i64_extend16_s: a_.movsx(rax, x86::word_ptr(FP, (int32_t)(ip[2] * 8))); st64(ip[1], rax); return;
    case OP_i64_extend32_s: gop(x86::Inst::kIdMovsxd, rax, ip[2], false); st64(ip[1], rax); return;
    case OP_f64_convert_i32_s: {
      x86::Xmm d = dst_xmm(ip[1], {ip[2]});
      // cvtsi2sd writes only the low half of its register; clearing it first removes the
      // dependency on whatever the register held before.
      a_.xorps(d, d);
      gop(x86::Inst::kIdCvtsi2sd, d, ip[2], false);
      res_cn_ = res_fin_ = true;  // an integer converts to a finite number
      put_xmm(ip[1], d);
      return;
    }
    case OP_f64_convert_i32_u:
      ld32(eax, ip[2]);
      a_.xorps(x86::xmm0, x86::xmm0);
      // The zero-extended value is converted as a signed 64-bit number, so 4294967295 stays
      // positive. The 32-bit form would read it as -1.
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
      // k is the position in the two tables, so the operators must be numbered in the order add,
      // sub, mul, div; k >= 2 then selects multiplication and division.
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
      // A result is canonicalised unless no new NaN can arise or the next operator hides the bits.
      // In the second case res_cn_ is left false, so that nothing later takes the value for
      // canonical.
      if (!as_is && !nan_bits_unread(ip[1])) {
        store_f64_canon(ip[1], d);
        return;
      }
      res_cn_ = as_is;  // else a NaN keeps whatever bits the next operator then canonicalises
      put_xmm(ip[1], d);
      return;
    }
    case OP_f64_sqrt:
      xop(x86::Inst::kIdSqrtsd, x86::xmm0, ip[2], true);
      store_f64_canon(ip[1]);
      return;
    case OP_f64_abs:
      ld64(rax, ip[2]);
      // Clears the sign as an integer bit, so a NaN keeps its other bits, and no canonicalising
      // follows.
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
        // pf can be ignored here: f_compare sets it only for equality and inequality, which go
        // through f_truth below.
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
  pre_charge(ip, 3);                \
  cmp_op(src32(ip[1], rax), ip[2], false);       \
  cond_branch(cc, ip, pos, 3);      \
  return;
    BRI(OP_br_if_i32_eq, CC::kE) BRI(OP_br_if_i32_ne, CC::kNE) BRI(OP_br_if_i32_lt_s, CC::kL)
    BRI(OP_br_if_i32_lt_u, CC::kB) BRI(OP_br_if_i32_gt_s, CC::kG) BRI(OP_br_if_i32_gt_u, CC::kA)
    BRI(OP_br_if_i32_le_s, CC::kLE) BRI(OP_br_if_i32_le_u, CC::kBE) BRI(OP_br_if_i32_ge_s, CC::kGE)
    BRI(OP_br_if_i32_ge_u, CC::kAE)
#undef BRI
    case OP_br_if_i32_eqz: case OP_br_if_i32_nez:
      pre_charge(ip, 3);
      // The test against zero uses one slot only; word 2 is not read, and the offset stays at
      // index 3 as in the other fused branches.
      cmp0(ip[1], false);
      cond_branch(o == OP_br_if_i32_eqz ? CC::kE : CC::kNE, ip, pos, 3);
      return;
    case OP_br_if_f64_eq: case OP_br_if_f64_ne: case OP_br_if_f64_lt: case OP_br_if_f64_gt:
    case OP_br_if_f64_le: case OP_br_if_f64_ge: case OP_br_unless_f64_eq: case OP_br_unless_f64_ne:
    case OP_br_unless_f64_lt: case OP_br_unless_f64_gt: case OP_br_unless_f64_le:
    case OP_br_unless_f64_ge: {
      // The order must match the numbering of both groups of branch operators, since the index is
      // the distance from the first of its group; the unless group must also come after the if
      // group.
      static const Op base[] = {OP_f64_eq, OP_f64_ne, OP_f64_lt, OP_f64_gt, OP_f64_le, OP_f64_ge};
      pre_charge(ip, 3);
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
      // The f32 comparisons are turned into the f64 operator at the same distance from the first,
      // and the last argument selects the single-precision compare. Both groups must be numbered
      // alike.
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
      // Tested first because an unordered result also sets the zero flag: without this jump two
      // operands with a NaN would count as equal and be combined bit by bit.
      a_.jp(nan);
      a_.jne(diff);
      if (o == OP_f64_min) a_.orpd(x86::xmm0, x86::xmm1);
      else a_.andpd(x86::xmm0, x86::xmm1);
      a_.jmp(store);
      bind(diff);
      // minsd and maxsd simply return their second operand for equal values or a NaN. Both cases
      // have been dealt with by now, so only two different numbers get here.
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
      // Rounding is done in place only if the processor has SSE4.1, which the instructions
      // require; otherwise the operator goes on to the function call below, where there is one.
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
      // Thrown while compiling, not when the compiled code runs: an operator with neither code nor
      // a function ends the compilation here.
      throw Unsupported{};
  }
}

}  // namespace qb::wasm::jit

#endif
