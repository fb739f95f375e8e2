// The function compiler's pass: the scan of a function's instructions and branch targets, the
// emit loop with its joins, loop heads and out-of-line stubs, rotated loops, and the look-ahead
// that finds slots written before they are read.
#if defined(__x86_64__)
#include "wasm/native_func.h"

namespace qb::wasm::jit {

bool FuncEmitter::scan() {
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
    const int k = branch_offset_word(o);
    if (k >= 0 && !lands(p, ip[k])) return false;
    if (o == OP_br_table)
      for (uint32_t i = 0; i <= ip[2]; ++i)
        if (!lands(p, ip[3 + i])) return false;
  }
  return true;
}

bool FuncEmitter::call_facts(std::vector<uint32_t>& callees) const {
  bool loop = false;
  for (auto [p, o] : starts_) {
    if (target_[p - begin_] && last_src_[p - begin_] >= p) loop = true;
    if ((o == OP_call || o == OP_call_args) && code_[p + 1] >= m_.n_func_imports)
      callees.push_back(code_[p + 1] - m_.n_func_imports);
  }
  return loop;
}

std::vector<uint32_t> FuncEmitter::read_before_written(const CompiledFunc& c) const {
  // Which locals are written on every way to each instruction: one bit set per branch target
  // (all ones while no way in is known), met over the ways in, passes repeated until no set
  // shrinks (a loop's back edges can only confirm what its entry had).
  const uint32_t nl = c.nlocals;
  const size_t w = (nl + 63) / 64;
  std::vector<uint32_t> tid(starts_.size(), UINT32_MAX);
  uint32_t nt = 0;
  for (size_t n = 0; n < starts_.size(); ++n)
    if (target_[starts_[n].first - begin_]) tid[n] = nt++;
  std::vector<uint64_t> in((size_t)nt * w, ~0ull), cur(w);
  std::vector<uint8_t> need(nl, 0);
  auto written = [&](uint32_t k) { return k >= nl || (cur[k / 64] >> (k % 64) & 1); };
  auto read = [&](uint32_t k) {
    if (!written(k)) need[k] = 1;
  };
  bool changed = false;
  // the target id's set narrowed to what the current way has written
  auto meet = [&](uint32_t id) {
    for (size_t j = 0; j < w; ++j) {
      uint64_t m = in[id * w + j] & cur[j];
      if (m != in[id * w + j]) in[id * w + j] = m, changed = true;
    }
  };
  auto meet_into = [&](uint32_t pos, uint32_t off) {
    uint32_t t = (uint32_t)((int32_t)pos + (int32_t)off);
    uint32_t id = t >= begin_ && t < end_ && index_of_[t - begin_] != UINT32_MAX ? tid[index_of_[t - begin_]] : UINT32_MAX;
    if (id == UINT32_MAX) {  // not a known target: everything counts as read
      for (uint32_t k = c.nparams; k < nl; ++k) read(k);
      return;
    }
    meet(id);
  };
  do {
    changed = false;
    std::fill(cur.begin(), cur.end(), 0);
    for (uint32_t k = 0; k < c.nparams && k < nl; ++k) cur[k / 64] |= 1ull << (k % 64);
    bool reachable = true;
    for (size_t n = 0; n < starts_.size(); ++n) {
      auto [p, o] = starts_[n];
      const uint32_t* ip = code_ + p;
      if (uint32_t id = tid[n]; id != UINT32_MAX) {
        if (reachable) meet(id);
        std::copy(in.begin() + (ptrdiff_t)(id * w), in.begin() + (ptrdiff_t)((id + 1) * w), cur.begin());
        reachable = true;
      }
      if (!reachable) continue;  // no way in: never runs
      if (call_touches(o, ip, UINT32_MAX) >= 0) {
        for (uint32_t k = c.nparams; k < nl; ++k)
          if (call_touches(o, ip, k) == 1) read(k);
        continue;  // a call writes its frame only, above the locals
      }
      const int off = branch_offset_word(o);
      if (o == OP_br_table) {
        read(ip[1]);
        for (uint32_t i = 0; i <= ip[2]; ++i) meet_into(p, ip[3 + i]);
        reachable = false;
        continue;
      }
      if (o == OP_ret) {
        for (uint32_t k = 0; k < c.nresults && k < nl; ++k) read(k);
        reachable = false;
        continue;
      }
      if (o == OP_unreachable) {
        reachable = false;
        continue;
      }
      uint32_t rd[4];
      int nr = exact_reads(o, ip, rd);
      if (nr < 0)
        for (uint32_t k = c.nparams; k < nl; ++k) read(k);  // reads not known exactly: any
      for (int r = 0; r < nr; ++r) read(rd[r]);
      if (off >= 0) {
        meet_into(p, ip[off]);
        if (o == OP_br) reachable = false;
        continue;
      }
      int64_t wr = slot_write(o, ip);
      if (wr >= 0 && (uint64_t)wr < nl) cur[(size_t)wr / 64] |= 1ull << (wr % 64);
    }
  } while (changed);
  std::vector<uint32_t> out;
  for (uint32_t k = c.nparams; k < nl; ++k)
    if (need[k]) out.push_back(k);
  return out;
}

void FuncEmitter::emit(Label entry, Label fast, Label inner, uint32_t fast_pos, const ModuleFuncs* mod) {
  mod_ = mod;
  fast_pos_ = fast_pos;
  merged_pre_ = 0, merged_idx_ = SIZE_MAX;
  deferred_ = Deferred();
  live_done_ = false;
  red_slot_ = -1, red_for_ = SIZE_MAX;
  end_homes();
  // a function its callers count on to leave rbp and r15 alone
  banned_gp_ = 0;
  if (func_ && mod_->keeps[(size_t)(func_ - m_.funcs.data())])
    for (int i : KEPT_GP) banned_gp_ |= 1u << i;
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
  find_gone();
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
    if (homes_active() && p > home_end_) end_homes();  // past the loop: ordinary cached values
    if (head) {
      // a loop head, entered from above or by later branches only: its values stay in
      // registers, and every branch back brings the same registers up to date (written slots
      // may come back only there, not yet in the frame)
      if (!homes_active()) choose_homes(n, last_src_[p - begin_]);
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
      bool fresh = in < 0;
      if (fresh) {
        in = in_state_[p - begin_] = (int32_t)states_.size();
        states_.push_back(snapshot());
        join_dirty_.emplace_back(0, 0);
        join_direct_.push_back(1);
      }
      Cache c = states_[(size_t)in];
      auto& jd = join_dirty_[(size_t)in];
      if (fresh) {
        if (reachable_) add_dirty(jd);
      } else {
        // what the ways jumping straight here agree on; the way from above and the stubs bring
        // their registers to it, so a value they lack stays only when it is read soon
        conform_join(c, jd, p, n);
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
  end_homes();
  flush(starts_.size());
  flush(starts_.size());
  // every exit: eax holds the trap code (0: returned)
  bind(trap_label_);
  bind(exit_label_);
  a_.ret();
  for (size_t n = 0; n < stubs_.size(); ++n) {
    Stub st = stubs_[n];
    if (st.kind == Stub::Charge) {
      // placed where its code begins; a way with nothing to do goes straight to its target
      size_t at = a_.offset();
      clear_cache();
      if (st.pre_add) a_.add(FUEL, st.pre_add);
      restore(st.cache);
      dirty_gp_ = st.dgp, dirty_xmm_ = st.dxmm;
      if (st.ck >= 0) make_deferred(st);
      edge_stores(st.target);
      if (st.full) charge_rest(st.cost, st.full, false);  // a way of its own: nothing follows at once
      else charge(st.cost);
      if (st.map >= 0) fixup(maps_[(size_t)st.map]);
      else if (int32_t in = join_at(st.target); in >= 0) fixup(joined_[(size_t)in]);
      dirty_gp_ = dirty_xmm_ = 0;
      bool empty = a_.offset() == at;
      if (a_.code()->bindLabel(st.at, a_.currentSection()->id(), empty ? a_.code()->labelOffset(st.back) : at) != kErrorOk)
        throw Unsupported{};
      clear_cache();
      if (!empty) a_.jmp(st.back);
      continue;
    }
    bind(st.at);
    switch (st.kind) {
      case Stub::Charge:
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
    // rcx: the callee's frame end past the limit, as the call computed it
    bind(sc.checks);
    if (sc.pre) a_.add(FUEL, sc.pre);  // the callee's charge, made ahead, is not due yet
    a_.cmp(x86::rcx, x86::qword_ptr(ST, offsetof(NativeState, limit_base)));
    a_.jg(trap(TrapCode::StackOverflow));
    a_.cmp(x86::rsp, x86::qword_ptr(ST, offsetof(NativeState, stack_floor)));
    if (sc.pre) {
      a_.jb(sc.low);
      a_.sub(FUEL, sc.pre);  // there was enough for it
      a_.jmp(sc.checked);
    } else {
      a_.jae(sc.checked);
    }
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
  emit_host_stubs();
  for (const MergedCharge& mc : merged_) {
    // the merged charge failed: the first part alone, then the trap at the second
    bind(mc.at);
    a_.add(FUEL, mc.total);
    a_.sub(FUEL, mc.first);
    a_.jl(refund(mc.first_refund));
    if (mc.call_end >= 0) {
      // a call in line checks the stack limit before its callee's charge
      a_.lea(x86::rcx, slot((uint32_t)mc.call_end));
      a_.sub(x86::rcx, x86::rsp);
      a_.cmp(x86::rcx, x86::qword_ptr(ST, offsetof(NativeState, limit_base)));
      a_.jg(trap(TrapCode::StackOverflow));
    }
    a_.jmp(trap(TrapCode::OutOfFuel));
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
  // every way out leaves ZF set exactly when eax is 0: a compiled caller branches on it as is
  for (auto& t : traps_) {
    bind(t.first);
    a_.mov(x86::eax, (uint32_t)t.second);
    a_.test(x86::eax, x86::eax);
    a_.jmp(exit_label_);
  }
}

void FuncEmitter::conform_join(Cache& c, std::pair<uint32_t, uint32_t>& jd, uint32_t p, size_t n) {
  auto agreed = [&](bool xmm, int j) {
    int64_t k = xmm ? c.xmm[j] : c.gp[j];
    if (reachable_ && (xmm ? xmm_slot_[j] : gp_slot_[j]) != k) return false;
    for (const Stub& st : stubs_)
      if (st.kind == Stub::Charge && st.map < 0 && st.target == p && (xmm ? st.cache.xmm[j] : st.cache.gp[j]) != k)
        return false;
    return true;
  };
  size_t was = cur_;
  cur_ = n - 1;  // look on from the join
  for (int j = 0; j < N_GP; ++j)
    if (c.gp[j] >= 0 && !agreed(false, j) && !worth_keeping((uint32_t)c.gp[j])) c.gp[j] = -1;
  for (int j = 0; j < N_XMM; ++j)
    if (c.xmm[j] >= 0 && !agreed(true, j) && !worth_keeping((uint32_t)c.xmm[j])) c.xmm[j] = -1;
  cur_ = was;
  // a value a way leaves unstored in a register the join keeps stays unstored there
  auto mark = [&](int64_t k) {
    for (int j = 0; j < N_GP; ++j)
      if (c.gp[j] == k) jd.first |= 1u << j;
    for (int j = 0; j < N_XMM; ++j)
      if (c.xmm[j] == k) jd.second |= 1u << j;
  };
  for (const Stub& st : stubs_) {
    if (st.kind != Stub::Charge || st.map >= 0 || st.target != p) continue;
    for (int i = 0; i < N_GP; ++i)
      if ((st.dgp >> i & 1) && st.cache.gp[i] >= 0) mark(st.cache.gp[i]);
    for (int i = 0; i < N_XMM; ++i)
      if ((st.dxmm >> i & 1) && st.cache.xmm[i] >= 0) mark(st.cache.xmm[i]);
  }
  if (!reachable_) return;
  store_unkept(c, n);
  for (int i = 0; i < N_GP; ++i)
    if ((dirty_gp_ >> i & 1) && gp_slot_[i] >= 0) mark(gp_slot_[i]);
  for (int i = 0; i < N_XMM; ++i)
    if ((dirty_xmm_ >> i & 1) && xmm_slot_[i] >= 0) mark(xmm_slot_[i]);
  fixup(c);
}

bool FuncEmitter::const_only_immediate(uint32_t k, uint64_t v) const {
  // an access at a known address takes it as a displacement (see ea_checked)
  auto disp = [&](uint32_t off, uint32_t n) { return (v & 0xffffffffu) + off + n <= 0x7fffffffu; };
  size_t last = SIZE_MAX;
  for (size_t m = cur_ + 1; m < starts_.size() && m <= cur_ + LOOKAHEAD; ++m) {
    auto [p, o] = starts_[m];
    const uint32_t* ip = code_ + p;
    // the known value must still be there when it is read: no label, nothing that forgets
    // what is known, and no result before (a new known value may push it out)
    if (target_[p - begin_] || !simple(o)) break;
    uint32_t rd[4];
    int nr = exact_reads(o, ip, rd);
    if (nr < 0) return false;
    int uses = 0;
    for (int r = 0; r < nr; ++r) uses += rd[r] == k;
    if (uses) {
      bool imm = false;
      switch (o) {
        case OP_i32_load: case OP_i64_load: case OP_f32_load: case OP_f64_load: case OP_i32_load8_s:
        case OP_i32_load8_u: case OP_i32_load16_s: case OP_i32_load16_u: case OP_i64_load8_s:
        case OP_i64_load8_u: case OP_i64_load16_s: case OP_i64_load16_u: case OP_i64_load32_s:
        case OP_i64_load32_u:
          imm = uses == 1 && ip[2] == k && disp(ip[3], access_size(o));
          break;
        case OP_i32_store: case OP_i64_store: case OP_i32_store8: case OP_i32_store16: case OP_i64_store8:
        case OP_i64_store16: case OP_i64_store32:
          imm = uses == 1 && ip[1] == k && disp(ip[3], o == OP_i64_store32 ? 4 : access_size(o));
          break;
        case OP_i32_store_imm: case OP_i32_store8_imm:
          imm = ip[1] == k && disp(ip[3], o == OP_i32_store_imm ? 4 : 1);
          break;
        case OP_i64_store_imm:
          imm = ip[1] == k && disp(ip[4], 8);
          break;
        default:
          if (o >= OP_i32_eq && o <= OP_i32_ge_u) imm = uses == 1 && ip[3] == k;
          else if (o >= OP_i64_eq && o <= OP_i64_ge_u) imm = uses == 1 && ip[3] == k && (int64_t)v == (int64_t)(int32_t)v;
          break;
      }
      if (!imm) return false;
      last = m;
    }
    if (slot_write(o, ip) == (int64_t)k) return true;  // its constant is dead from here
    if (slot_write(o, ip) >= 0) break;
  }
  return last != SIZE_MAX && dead_at(k, last + 1, DEAD_SCAN_MAX);
}

bool FuncEmitter::dead_at(uint32_t k, size_t next, size_t budget, size_t args_at) const {
  size_t work[DEAD_SCAN_MAX];
  size_t nw = 0, steps = 0;
  budget = std::min(budget, DEAD_SCAN_MAX);
  if (visit_.size() != starts_.size()) visit_.assign(starts_.size(), 0);
  if (++stamp_ == 0) {
    std::fill(visit_.begin(), visit_.end(), 0);
    stamp_ = 1;
  }
  // out of steps: the whole function's answer, where there is one
  auto long_way = [&] { return args_at == SIZE_MAX && !live_in(k, next); };
  work[nw++] = next;
  while (nw > 0) {
    size_t n = work[--nw];
    for (;;) {
      if (n >= starts_.size()) return false;
      if (++steps > budget) return long_way();
      if (visit_[n] == stamp_) {
        if (n == args_at) return false;  // its argument moves would read the frame then
        break;  // that way is known
      }
      visit_[n] = stamp_;
      if (n < gone_.size() && gone_[n]) {
        ++n;
        continue;
      }
      auto [p, o] = starts_[n];
      const uint32_t* ip = code_ + p;
      if (o == OP_ret) {
        if (k < nresults_) return false;
        break;  // the caller reads the results only
      }
      if (int c = call_touches(o, ip, k); c >= 0) {
        if (c == 1 && n == args_at && steps == 1 && (k < ip[2] || (o == OP_call && k - ip[2] < inl_params_))) {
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
      const int off = branch_offset_word(o);
      if (off >= 0) {
        uint32_t t = (uint32_t)((int32_t)p + (int32_t)ip[off]);
        if (t < begin_ || t >= end_ || index_of_[t - begin_] == UINT32_MAX) return false;
        if (o == OP_br) {
          n = index_of_[t - begin_];
          continue;
        }
        if (nw == DEAD_SCAN_MAX) return long_way();
        work[nw++] = index_of_[t - begin_];
      } else if (slot_write(o, ip) == (int64_t)k) {
        break;  // written first on this way
      }
      ++n;
    }
  }
  return true;
}

void FuncEmitter::find_gone() {
  gone_.assign(starts_.size(), 0);
  // from the end, so that a chain feeding only a dead result goes as a whole
  bool any = false;
  for (size_t n = starts_.size(); n-- > 0;) {
    auto [p, o] = starts_[n];
    if (!removable(o)) continue;
    int64_t w = slot_write(o, code_ + p);
    if (w >= 0 && dead_at((uint32_t)w, n + 1, DEAD_SCAN_MAX)) gone_[n] = 1, any = true;
  }
  if (any) live_done_ = false;  // made again without the reads of what went
}

bool FuncEmitter::live_in(uint32_t k, size_t n) const {
  if (!func_ || k >= func_->nlocals || n >= starts_.size()) return true;
  if (!live_done_) compute_liveness();
  if (!live_words_) return true;
  return live_[n * live_words_ + k / 64] >> (k % 64) & 1;
}

void FuncEmitter::compute_liveness() const {
  // the same rules as dead_at's scan, for the locals: an instruction whose reads are not known
  // exactly reads all of them, a way out of the function's code reads all of them, a return
  // its results only, a trap none
  live_done_ = true;
  const size_t n = starts_.size(), L = func_->nlocals, W = (L + 63) / 64;
  live_words_ = 0;
  if (!W || n * W * 64 > LIVE_BITS_MAX) return;
  std::vector<uint64_t> gen(n * W, 0), kill(n * W, 0), all(W, ~0ull);
  std::vector<uint8_t> falls(n, 1);
  std::vector<std::vector<size_t>> to(n);
  auto index = [&](uint32_t p, uint32_t off) -> size_t {
    uint32_t t = (uint32_t)((int32_t)p + (int32_t)off);
    if (t < begin_ || t >= end_ || index_of_[t - begin_] == UINT32_MAX) return SIZE_MAX;
    return index_of_[t - begin_];
  };
  for (size_t i = 0; i < n; ++i) {
    auto [p, o] = starts_[i];
    const uint32_t* ip = code_ + p;
    uint64_t* g = &gen[i * W];
    uint64_t* kl = &kill[i * W];
    auto set = [&](uint64_t* v, uint32_t k) {
      if (k < L) v[k / 64] |= 1ull << (k % 64);
    };
    if (o == OP_ret) {
      for (uint32_t k = 0; k < nresults_; ++k) set(g, k);
      falls[i] = 0;
      continue;
    }
    if (o == OP_unreachable) {
      falls[i] = 0;
      continue;
    }
    if (i < gone_.size() && gone_[i]) continue;
    if (call_touches(o, ip, 0) >= 0) {
      for (uint32_t k = 0; k < L; ++k) {
        int c = call_touches(o, ip, k);
        if (c == 1) set(g, k);
        else if (c == 2) set(kl, k);
      }
      continue;
    }
    uint32_t rd[4];
    int nr = exact_reads(o, ip, rd);
    if (nr < 0) {
      std::copy(all.begin(), all.end(), g);
      if (o == OP_br_table) {
        for (uint32_t j = 0; j <= ip[2]; ++j) to[i].push_back(index(p, ip[3 + j]));
        falls[i] = 0;
      }
      continue;
    }
    for (int r = 0; r < nr; ++r) set(g, rd[r]);
    if (const int off = branch_offset_word(o); off >= 0) {
      to[i].push_back(index(p, ip[off]));
      if (o == OP_br) falls[i] = 0;
    } else if (int64_t w = slot_write(o, ip); w >= 0) {
      set(kl, (uint32_t)w);
    }
  }
  live_.assign(n * W, 0);
  std::vector<uint64_t> out(W);
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = n; i-- > 0;) {
      std::fill(out.begin(), out.end(), 0);
      auto join = [&](size_t s) {
        const uint64_t* v = s < n ? &live_[s * W] : all.data();  // off the code: everything
        for (size_t w = 0; w < W; ++w) out[w] |= v[w];
      };
      if (falls[i]) join(i + 1);
      for (size_t s : to[i]) join(s);
      for (size_t w = 0; w < W; ++w) {
        uint64_t v = gen[i * W + w] | (out[w] & ~kill[i * W + w]);
        if (v != live_[i * W + w]) live_[i * W + w] = v, changed = true;
      }
    }
  }
  live_words_ = W;
}

void FuncEmitter::preload(size_t first, uint32_t last_pos) {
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
  // with a host call (or a call that leaves rbp and r15 alone) inside, the integers read most in
  // the whole loop take the spares that survive it (slots below every such call's frame, which
  // the call leaves alone)
  bool host_call_inside = false;
  uint32_t lowest_frame = UINT32_MAX;
  for (size_t n = first; n < starts_.size() && starts_[n].first <= last_pos; ++n) {
    Op o = starts_[n].second;
    uint32_t p = starts_[n].first;
    bool keeps = o == OP_call_host || o == OP_call_host_args || ((o == OP_call || o == OP_call_args) && callee_keeps(code_[p + 1]));
    if (keeps) host_call_inside = true, lowest_frame = std::min(lowest_frame, code_[p + 2]);
    else if (o == OP_call || o == OP_call_args || o == OP_call_indirect) lowest_frame = 0;  // compiled callees take them
  }
  if (host_call_inside && lowest_frame > 0 && !homes_active()) {
    std::vector<Use> whole;
    for (size_t n = first; n < starts_.size() && starts_[n].first <= last_pos; ++n) {
      auto [p, o] = starts_[n];
      uint32_t rd[4];
      bool xmm = false;
      int nr = o == OP_call_host || o == OP_call_host_args || gone_[n] ? 0 : slot_reads(o, code_ + p, rd, xmm);
      if (xmm) continue;
      // the function's loop constants are immediates (a constant known only on the way in is not)
      for (int r = 0; r < nr; ++r)
        if (rd[r] < lowest_frame && !(func_ && rd[r] - func_->const_base < func_->nconsts)) count_read(whole, rd[r], false);
      note_write(whole, slot_write(o, code_ + p));
    }
    std::stable_sort(whole.begin(), whole.end(), [](const Use& a, const Use& b) { return a.n > b.n; });
    size_t j = 0;
    auto kept_holds = [&](uint32_t k) { return gp_slot_[KEPT_GP[0]] == (int64_t)k || gp_slot_[KEPT_GP[1]] == (int64_t)k; };
    for (int i : KEPT_GP) {
      if (gp_slot_[i] >= 0 || (banned_gp_ >> i & 1)) continue;
      while (j < whole.size() && whole[j].n && kept_holds(whole[j].k)) ++j;
      if (j == whole.size() || !whole[j].n) break;
      // a value already in another spare moves over (that one would not survive the calls)
      if (int g = gp_of(whole[j].k); g >= 0) {
        a_.mov(spare_gp(i), spare_gp(g));
        gp_slot_[i] = whole[j].k, gp_slot_[g] = -1;
        dirty_gp_ = (dirty_gp_ & ~(1u << g)) | ((dirty_gp_ >> g & 1) << i);
        z32_ = (z32_ & ~(1u << g)) | ((z32_ >> g & 1) << i);
      } else {
        ld64(spare_gp(i), whole[j].k);
        gp_slot_[i] = whole[j].k;
        drop_facts(false, i);
      }
    }
  }
  // a loop with homes keeps nothing else across its rounds (the spares left are its temporaries')
  for (size_t n = first; !homes_active() && n < starts_.size() && starts_[n].first <= last_pos; ++n) {
    auto [p, o] = starts_[n];
    if (o == OP_call || o == OP_call_args || o == OP_call_host || o == OP_call_host_args || o == OP_call_indirect) {
      // a call empties the registers: only the reads up to it count (its arguments too)
      if (o == OP_call_args || o == OP_call_host_args)
        for (uint32_t j = 0; j < code_[p + 3]; ++j) count_read(uses, code_[p + 5 + 2 * j], false);
      break;
    }
    if (gone_[n]) continue;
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
      int i = take(gp_slot_, N_GP, next_gp_, 0, banned_gp_ | home_mask_);
      ld64(spare_gp(i), u.k);
      gp_slot_[i] = u.k;
      drop_facts(false, i);
    }
  }
}

void FuncEmitter::choose_homes(size_t first, uint32_t last_pos) {
  if (!func_ || !code_word_fuel_) return;
  uint32_t lowest_frame = UINT32_MAX;
  bool host_call = false;
  struct Use {
    uint32_t k, reads = 0, xreads = 0;  // all reads, and those as floats
    bool carried = false, written = false;
  };
  std::vector<Use> uses;
  auto use = [&](uint32_t k) -> Use& {
    for (Use& u : uses)
      if (u.k == k) return u;
    uses.push_back({k});
    return uses.back();
  };
  for (size_t n = first; n < starts_.size() && starts_[n].first <= last_pos; ++n) {
    auto [p, o] = starts_[n];
    if (p == fast_pos_ && n != first) return;  // a second way in, in the middle
    if (n > first && target_[p - begin_] && first_src_[p - begin_] >= p) return;  // not innermost
    if (o == OP_call_host || o == OP_call_host_args) {
      host_call = true, lowest_frame = std::min(lowest_frame, code_[p + 2]);
      if (o == OP_call_host_args)
        for (uint32_t j = 0; j < code_[p + 3]; ++j) {
          Use& u = use(code_[p + 5 + 2 * j]);
          u.carried |= !u.written, ++u.reads;
        }
      continue;
    }
    // what else may run in it: code that calls nothing (traps and labels of its own are fine)
    bool ok = leaf_op(o) || o == OP_global_set || (o >= OP_i32_trunc_f32_s && o <= OP_i64_trunc_f64_u) || o == OP_f64_min ||
              o == OP_f64_max || o == OP_i32_clz || o == OP_i64_clz || o == OP_i32_ctz || o == OP_i64_ctz ||
              o == OP_i32_extend8_s || o == OP_i32_extend16_s || o == OP_i64_extend8_s || o == OP_i64_extend16_s;
    if (!ok || o == OP_br_table) return;
    if (gone_[n]) continue;
    uint32_t rd[4];
    bool xmm = false;
    int nr = slot_reads(o, code_ + p, rd, xmm);
    for (int r = 0; r < nr; ++r) {
      Use& u = use(rd[r]);
      u.carried |= !u.written, ++u.reads, u.xreads += xmm;
    }
    if (int64_t w = slot_write(o, code_ + p); w >= 0) use((uint32_t)w).written = true;
  }
  // locals only (temporaries live in straight-line runs), not the loop constants, below every
  // call's frame, read more than once a round or carried round it; as floats or integers as
  // they are read most
  std::vector<Use> cand;
  for (const Use& u : uses)
    if (u.k < func_->nlocals && !(u.k >= func_->const_base && u.k - func_->const_base < func_->nconsts) &&
        u.k < lowest_frame && (u.reads >= 2 || (u.reads && u.carried && u.written)))
      cand.push_back(u);
  std::stable_sort(cand.begin(), cand.end(), [](const Use& a, const Use& b) { return a.reads > b.reads; });
  // a value the host call must not lose takes a spare it leaves alone first; the rest take any
  // (one the call spends is reloaded after it only while still needed)
  static constexpr int ORDER[] = {4, 7, 6, 5, 3, 2, 1, 0};
  uint32_t taken = 0, xtaken = 0;
  int homes = 0, xhomes = 0;
  std::vector<uint8_t> done(cand.size(), 0);
  for (int pass = 0; pass < 2; ++pass)
    for (size_t c = 0; c < cand.size(); ++c) {
      const Use& u = cand[c];
      bool live = host_call && u.carried, xmm = 2 * u.xreads > u.reads;
      if (done[c] || (pass == 0 && (!live || xmm))) continue;
      if (live && u.reads < 3 && (xmm || pass == 1)) continue;  // a reload after every call costs about as much
      if (xmm) {
        if (xhomes == MAX_XMM_HOMES) continue;
        int reg = N_XMM - 1 - xhomes++;
        xtaken |= 1u << reg;
        home_xmm_[reg] = u.k;
        done[c] = 1;
        continue;
      }
      if (homes == MAX_HOMES) continue;
      int reg = -1;
      for (int i : ORDER) {
        if ((banned_gp_ | taken) >> i & 1) continue;
        if (pass == 0 && !kept_gp(i)) break;
        reg = i;
        break;
      }
      if (reg < 0) continue;
      done[c] = 1;
      taken |= 1u << reg;
      home_gp_[reg] = u.k;
      ++homes;
    }
  if (!taken && !xtaken) return;
  home_mask_ = taken, home_xmm_mask_ = xtaken;
  home_end_ = last_pos;
  // into place: what the home spares hold now goes to the frame (stored already at a loop
  // head); values in another spare move over, the others load unless dead at the head
  for (int i = 0; i < N_GP; ++i) {
    if (home_gp_[i] < 0 || gp_slot_[i] < 0 || gp_slot_[i] == home_gp_[i]) continue;
    clean_gp(i);
    gp_slot_[i] = -1;
    drop_facts(false, i);
  }
  for (int i = 0; i < N_XMM; ++i) {
    if (home_xmm_[i] < 0 || xmm_slot_[i] < 0 || xmm_slot_[i] == home_xmm_[i]) continue;
    clean_xmm(i);
    xmm_slot_[i] = -1;
    drop_facts(true, i);
  }
  auto place = [&](uint32_t k, int64_t& held) {
    if (gp_of(k) >= 0 || xmm_of(k) >= 0 || !dead_at(k, first, DEAD_SCAN_MAX)) rehome(k);
    else held = k;
  };
  for (int i = 0; i < N_GP; ++i)
    if (home_gp_[i] >= 0 && gp_slot_[i] != home_gp_[i]) {
      place((uint32_t)home_gp_[i], gp_slot_[i]);
      drop_facts(false, i);
    }
  for (int i = 0; i < N_XMM; ++i)
    if (home_xmm_[i] >= 0 && xmm_slot_[i] != home_xmm_[i]) {
      place((uint32_t)home_xmm_[i], xmm_slot_[i]);
      drop_facts(true, i);
    }
}

bool FuncEmitter::defer_const(uint32_t k, uint64_t v) {
  if (in_copy_ || rot_branch_ || deferred_.k >= 0 || !homed(k)) return false;
  for (size_t m = cur_ + 1; m < starts_.size() && m <= cur_ + DEFER_SCAN; ++m) {
    auto [p, o] = starts_[m];
    if (target_[p - begin_] || p == fast_pos_ || (rot_from_.size() && rot_from_[m] != SIZE_MAX)) return false;
    // only operators whose reads are known exactly, none of them of k, and no other way out
    uint32_t rd[4];
    int nr = exact_reads(o, code_ + p, rd);
    if (nr < 0 || o == OP_br || o == OP_br_table || slot_write(o, code_ + p) == (int64_t)k) return false;
    for (int r = 0; r < nr; ++r)
      if (rd[r] == k) return false;
    if (!cond_branch_op(o)) continue;
    // not a rotated loop's exit test (its copies at the back edges make the constant themselves)
    if (m + 1 < starts_.size() && rot_from_.size() && rot_from_[m + 1] != SIZE_MAX) return false;
    if (!dead_at(k, m + 1, DEAD_SCAN_MAX)) return false;
    forget(k);  // the old value is dead; the home keeps the claim
    if (int h = home_of(k); h >= 0) gp_slot_[h] = k;
    else xmm_slot_[home_xmm_of(k)] = k;
    deferred_ = {k, v, p};
    return true;
  }
  return false;
}

bool FuncEmitter::result_bound(Op o, const uint32_t* ip, uint64_t& b) const {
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

void FuncEmitter::plan_rotation(uint32_t fast_pos) {
  rot_plan_.assign(starts_.size(), RotPlan());
  rot_from_.assign(starts_.size(), SIZE_MAX);
  invariant_get_.assign(starts_.size(), 0);
  int kept_globals = 0;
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
    for (size_t h = n; h < m && kept_globals < RED_ZONE_GLOBALS; ++h) {
      if (starts_[h].second != OP_global_get) continue;
      uint32_t g = code_[starts_[h].first + 2];
      bool invariant = true;
      for (size_t q = n; q < starts_.size() && starts_[q].first <= last_src_[p - begin_] && invariant; ++q) {
        auto [qp, qo] = starts_[q];
        if (qo == OP_global_set) invariant = code_[qp + 1] != g;
        else if (!leaf_op(qo)) invariant = false;
      }
      if (invariant) invariant_get_[h] = (uint8_t)++kept_globals;
    }
  }
}

bool FuncEmitter::jumps_to(uint32_t q, Op o, uint32_t t) const {
  const uint32_t* ip = code_ + q;
  auto hits = [&](uint32_t off) { return (uint32_t)((int32_t)q + (int32_t)off) == t; };
  if (const int w = branch_offset_word(o); w >= 0) return hits(ip[w]);
  if (o == OP_br_table)
    for (uint32_t i = 0; i <= ip[2]; ++i)
      if (hits(ip[3 + i])) return true;
  return false;
}

void FuncEmitter::rotated_back_edge(const uint32_t* ip, uint32_t t, size_t h) {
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
  rot_jumped_ = false;
  rot_body_ = rp.body_label;
  for (size_t k = h; k <= rp.branch; ++k) {
    rot_branch_ = k == rp.branch || skip_target(k) == rp.branch;
    rot_fall_ = rp.fall;
    k = emit_body(k, k == h);
  }
  in_copy_ = rot_branch_ = false;
  if (!rot_jumped_) a_.jmp(rp.body_label);
  rot_jumped_ = false;
  load_state(before);
}

size_t FuncEmitter::emit_body(size_t n, bool is_target) {
  auto [p, o] = starts_[n];
  if (pre_charged_ && !cond_branch_op(o)) throw Unsupported{};  // a charge its branch never took
  if (merged_pre_ && n > merged_idx_) throw Unsupported{};   // ... or a merged one
  lazy_ = simple(o);
  // a call's argument moves read their sources from the registers
  if (o == OP_call_host || o == OP_call_host_args || ((o == OP_call || o == OP_call_args) && callee_keeps(code_[p + 1])))
    host_frame_ = code_[p + 2];
  // a callee in line takes its parameters computed in place from the registers too (the slow
  // way stores them), so the flush leaves them there, unstored
  inl_params_ = o == OP_call && inline_ok(code_[p + 1]) ? std::min(m_.funcs[code_[p + 1] - m_.n_func_imports].nparams, N_PARAM_REGS) : 0;
  if (!lazy_ && !edge_aware(o)) flush(n, o == OP_call_args || o == OP_call_host_args || inl_params_ ? n : SIZE_MAX);
  for (uint32_t j = 0; j < inl_params_; ++j)
    if (int g = gp_of(code_[p + 2] + j); g >= 0) dirty_gp_ |= 1u << g;
    else if (int x = xmm_of(code_[p + 2] + j); x >= 0) dirty_xmm_ |= 1u << x;
  host_frame_ = 0;
  cur_ = n;
  if (is_target) nknown_ = 0;
  res_z32_ = res_cn_ = res_fin_ = false;
  if (compare_op(o)) pre_charge_next(n);
  if (!gone_[n]) one(o, code_ + p, p);
  if (merged_pre_ && n >= merged_idx_) throw Unsupported{};
  if (deferred_.k >= 0 && p >= deferred_.at) throw Unsupported{};  // ... or a deferred constant
  if (red_slot_ >= 0 && n >= red_for_) throw Unsupported{};  // the compare did not take it
  lazy_ = false;
  if (gone_[n]) unknown((uint32_t)slot_write(o, code_ + p));
  else if (!simple(o) && !edge_aware(o)) nknown_ = 0;
  else note_result(o, code_ + p);
  if (skip_) {
    n = skip_;  // fused into this one
    skip_ = 0;
  }
  if (o == OP_br || o == OP_br_table || o == OP_ret || o == OP_unreachable) {
    reachable_ = false;
    dirty_gp_ = dirty_xmm_ = 0;  // nothing goes on from here
  }
  // the instruction after a rotated loop's exit test: where its back edges go on; a round
  // that starts on a 32-byte boundary is fetched in fewer windows (the nops run once)
  if (n + 1 < starts_.size() && rot_plan_.size() && rot_from_[n + 1] != SIZE_MAX && !in_copy_) {
    if (reachable_) a_.align(AlignMode::kCode, LOOP_ALIGN);
    a_.bind(rot_plan_[rot_from_[n + 1]].body_label);
  }
  return n;
}

}  // namespace qb::wasm::jit

#endif
