// The register cache's moves of many spares at once (the way into a loop head or a callee).
#if defined(__x86_64__)
#include "wasm/native_regs.h"

namespace qb::wasm::jit {

void RegCache::fixup(const Cache& want) {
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

}  // namespace qb::wasm::jit

#endif
