// The native tier's register cache: which frame slot each spare register holds, whether it is
// stored yet, what is known of its value (upper half zero, canonical NaN, finite), and the
// moves between slots and spares. The function compiler (native_func.h) decides when values
// go where; this class only keeps the books and emits the moves.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <utility>

#include "wasm/native_emit.h"

namespace qb::wasm::jit {

class RegCache : public Encoder {
 public:
  explicit RegCache(x86::Assembler& a) : Encoder(a) {}

 protected:
  // ---- values kept in registers: a result is copied into a spare register when a later read
  // will use it; reads in the same straight-line run take the register. Spares are written only
  // by this cache and the function compiler's put/st helpers, so an entry stays true until a
  // join (bind), a call, or the next store to its slot.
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
  void clean_gp(int i) {
    if (dirty_gp_ >> i & 1) a_.mov(slot((uint32_t)gp_slot_[i]), spare_gp(i));
    dirty_gp_ &= ~(1u << i);
  }
  void clean_xmm(int i) {
    if (dirty_xmm_ >> i & 1) a_.movsd(slot((uint32_t)xmm_slot_[i]), spare_xmm(i));
    dirty_xmm_ &= ~(1u << i);
  }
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
  // ---- homes: while the innermost loop being emitted runs, a few of its busiest locals each
  // live in one spare for the whole loop (no other value takes it). Every way inside the loop
  // has the value there, so joins and labels keep it; the frame word is written only where a
  // way out or a call needs it (the dirty bit), and a call that spends the register reloads it.
  int64_t home_gp_[N_GP] = {-1, -1, -1, -1, -1, -1, -1, -1};
  int64_t home_xmm_[N_XMM] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  uint32_t home_mask_ = 0, home_xmm_mask_ = 0;
  bool homes_active() const { return home_mask_ | home_xmm_mask_; }
  int home_of(uint32_t k) const {
    if (!home_mask_) return -1;
    for (int i = 0; i < N_GP; ++i)
      if (home_gp_[i] == (int64_t)k) return i;
    return -1;
  }
  int home_xmm_of(uint32_t k) const {
    if (!home_xmm_mask_) return -1;
    for (int i = 0; i < N_XMM; ++i)
      if (home_xmm_[i] == (int64_t)k) return i;
    return -1;
  }
  bool homed(uint32_t k) const { return home_of(k) >= 0 || home_xmm_of(k) >= 0; }
  // after the cache was emptied at a label inside the loop: every way in has them there
  void claim_homes() {
    for (int i = 0; i < N_GP; ++i)
      if (home_gp_[i] >= 0) gp_slot_[i] = home_gp_[i], drop_facts(false, i);
    for (int i = 0; i < N_XMM; ++i)
      if (home_xmm_[i] >= 0) xmm_slot_[i] = home_xmm_[i], drop_facts(true, i);
  }
  void end_homes() {
    for (auto& h : home_gp_) h = -1;
    for (auto& h : home_xmm_) h = -1;
    home_mask_ = home_xmm_mask_ = 0;
  }
  // Slot k was just given a new value somewhere: its home (if any) holds it from here on.
  void rehome(uint32_t k) {
    if (int h = home_xmm_of(k); h >= 0) {
      if (xmm_slot_[h] == (int64_t)k) return;
      x86::Xmm d = spare_xmm(h);
      uint32_t dirty = 0, cn = 0, fin = 0;
      if (int x = xmm_of(k); x >= 0) {
        a_.movapd(d, spare_xmm(x));
        dirty = dirty_xmm_ >> x & 1, cn = cn_ >> x & 1, fin = fin_ >> x & 1;
        xmm_slot_[x] = -1, dirty_xmm_ &= ~(1u << x), drop_facts(true, x);
      } else if (int g = gp_of(k); g >= 0) {
        a_.movq(d, spare_gp(g));
        dirty = dirty_gp_ >> g & 1;
        gp_slot_[g] = -1, dirty_gp_ &= ~(1u << g), drop_facts(false, g);
      } else {
        a_.movsd(d, slot(k));
      }
      xmm_slot_[h] = k;
      drop_facts(true, h);
      dirty_xmm_ = (dirty_xmm_ & ~(1u << h)) | (dirty << h);
      cn_ |= cn << h, fin_ |= fin << h;
      return;
    }
    int h = home_of(k);
    if (h < 0 || gp_slot_[h] == (int64_t)k) return;
    x86::Gp d = spare_gp(h);
    uint32_t dirty = 0, z = 0;
    if (int g = gp_of(k); g >= 0) {
      a_.mov(d, spare_gp(g));
      dirty = dirty_gp_ >> g & 1, z = z32_ >> g & 1;
      gp_slot_[g] = -1, dirty_gp_ &= ~(1u << g), drop_facts(false, g);
    } else if (int x = xmm_of(k); x >= 0) {
      a_.movq(d, spare_xmm(x));
      dirty = dirty_xmm_ >> x & 1;
      xmm_slot_[x] = -1, dirty_xmm_ &= ~(1u << x), drop_facts(true, x);
    } else {
      a_.mov(d, slot(k));
    }
    gp_slot_[h] = k;
    drop_facts(false, h);
    dirty_gp_ = (dirty_gp_ & ~(1u << h)) | (dirty << h);
    z32_ |= z << h;
  }
  // A join: what the registers hold depends on the way in.
  void bind(const Label& l) {
    a_.bind(l);
    clear_cache();
    claim_homes();
  }
  template <class T> void call_out(const T& target) {
    a_.call(target);
    clear_cache();
  }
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
  void cmp0(uint32_t k, bool wide) {
    if (int g = gp_of(k); g >= 0) {
      if (wide) a_.test(spare_gp(g), spare_gp(g));
      else a_.test(spare_gp(g).r32(), spare_gp(g).r32());
    } else {
      in_memory(k);  // a store leaves the flags alone
      a_.cmp(wide ? slot(k) : slot32(k), 0);
    }
  }
  struct Cache {
    int64_t gp[N_GP], xmm[N_XMM];
  };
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
  void fixup(const Cache& want);
  // c keeps only what the registers hold now as well
  void meet(Cache& c) const {
    for (int i = 0; i < N_GP; ++i)
      if (c.gp[i] != gp_slot_[i]) c.gp[i] = -1;
    for (int i = 0; i < N_XMM; ++i)
      if (c.xmm[i] != xmm_slot_[i]) c.xmm[i] = -1;
  }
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
};

}  // namespace qb::wasm::jit
