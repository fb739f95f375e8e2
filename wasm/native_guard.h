// Bounds checks by fault: compiled code accesses guest memory without comparing the address
// with the memory's size. Every memory is reserved far beyond what a 32-bit address plus a 32-bit
// offset can reach, and only its current size is accessible, so an access past the end faults.
// A signal handler finds the faulting instruction in the table of the code it belongs to and
// resumes at a stub that returns the out-of-bounds trap, exactly as the compare would have.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qb::wasm {

// One module's code: the first byte of every guest memory access in [begin, end), as sorted
// offsets from begin. Owned by the code; it must not change while published.
struct GuardTable {
  uintptr_t begin = 0, end = 0;
  const uint32_t* offsets = nullptr;
  size_t n = 0;
};

// A place in the list of compiled code (-1: none, the code must compare every access).
// Taken before the code is compiled, given its table once the code is executable.
int guard_claim();
void guard_publish(int slot, const GuardTable* t);
// The code is about to go away (or was never published): no fault is looked up in it any more
// when this returns.
void guard_release(int slot);

}  // namespace qb::wasm
