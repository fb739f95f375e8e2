// For host functions in tests and fuzzers: leaves junk in every register a call may change, as a
// real host would (and as a compiled callee may: every spare but rbp and r15), so compiled code
// that keeps a value there across the call shows up.
#pragma once

namespace qb::wasm::testing {

inline void clobber_call_registers() {
#if defined(__x86_64__)
  asm volatile(
      "mov $0x5a5a5a5a5a5a5a5a, %%rax\n"
      "mov %%rax, %%rsi\n mov %%rax, %%rdi\n mov %%rax, %%r8\n mov %%rax, %%r9\n"
      "mov %%rax, %%r10\n mov %%rax, %%r11\n mov %%rax, %%rcx\n mov %%rax, %%rdx\n"
      "movq %%rax, %%xmm0\n movddup %%xmm0, %%xmm0\n"
      "movapd %%xmm0, %%xmm1\n movapd %%xmm0, %%xmm2\n movapd %%xmm0, %%xmm3\n movapd %%xmm0, %%xmm4\n"
      "movapd %%xmm0, %%xmm5\n movapd %%xmm0, %%xmm6\n movapd %%xmm0, %%xmm7\n movapd %%xmm0, %%xmm8\n"
      "movapd %%xmm0, %%xmm9\n movapd %%xmm0, %%xmm10\n movapd %%xmm0, %%xmm11\n movapd %%xmm0, %%xmm12\n"
      "movapd %%xmm0, %%xmm13\n movapd %%xmm0, %%xmm14\n movapd %%xmm0, %%xmm15\n"
      :
      :
      : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5",
        "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "memory");
#endif
}

}  // namespace qb::wasm::testing
