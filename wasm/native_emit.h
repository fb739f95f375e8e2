// The native tier's encoder helpers: the pinned registers, the operands of frame slots and of
// the state, guest memory stores with their guard marks, float constants and compares. Below
// the register cache (native_regs.h) and the function compiler (native_func.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <asmjit/x86.h>

#include "wasm/native.h"

namespace qb::wasm::jit {

using namespace asmjit;
using x86::Gp;

// Pinned registers: frame, state, fuel, memory base (the size is read from the state).
const Gp FP = x86::rbx, ST = x86::r12, FUEL = x86::r13, MB = x86::r14;

// The assembler of one chunk and the chunk's table of guest memory accesses.
class Encoder {
 public:
  explicit Encoder(x86::Assembler& a) : a_(a) {}

  // accesses beyond the memory's size fault in its guard region (no compare); their offsets
  // go to the chunk's table
  bool guarded_ = false;
  std::vector<uint32_t>* guards_ = nullptr;

 protected:
  x86::Assembler& a_;

  static x86::Mem slot(uint32_t k) { return x86::qword_ptr(x86::rbx, (int32_t)(k * 8)); }
  // The next instruction is a guest memory access whose fault in the guard region is the
  // out-of-bounds trap: its offset goes to the chunk's table.
  void guard_here() {
    if (guarded_) guards_->push_back((uint32_t)a_.offset());
  }
  static x86::Mem slot32(uint32_t k) { return x86::dword_ptr(x86::rbx, (int32_t)(k * 8)); }
  // The memory's current size (kept up to date in the state by every call that may change it).
  static x86::Mem mem_size() { return x86::qword_ptr(ST, offsetof(NativeState, mem_size)); }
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
  // rax = global g's cell
  void global_cell(uint32_t g) {
    if (g < NativeState::NEAR_GLOBALS) {
      a_.mov(x86::rax, x86::qword_ptr(ST, (int32_t)(offsetof(NativeState, near_globals) + g * 8)));
      return;
    }
    a_.mov(x86::rax, x86::qword_ptr(ST, offsetof(NativeState, globals)));
    a_.mov(x86::rax, x86::qword_ptr(x86::rax, (int32_t)(g * 8)));
  }
  // Before a call into the run-time that may run guest code: the fuel, and the guest stack limit
  // of this depth (compiled code keeps it as an offset from its native stack pointer).
  void to_runtime() {
    a_.mov(x86::rax, x86::qword_ptr(ST, offsetof(NativeState, limit_base)));
    a_.add(x86::rax, x86::rsp);
    a_.mov(x86::qword_ptr(ST, offsetof(NativeState, limit)), x86::rax);
    a_.mov(x86::qword_ptr(ST, offsetof(NativeState, fuel)), FUEL);
  }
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
};

}  // namespace qb::wasm::jit
