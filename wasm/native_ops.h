// The native tier's view of the pre-decoded code: each instruction's length, the frame slots
// it reads and writes, which operators the function compiler may keep results of in registers,
// and the operator named by a code word.
#pragma once
#include <cstdint>
#include <vector>

#include "wasm/internal.h"

namespace qb::wasm::jit {

bool has_sse41();
// Rounding of ceil/floor/trunc/nearest: roundsd/roundss immediates (precision exception off),
// -1 for other operators.
int round_imm(Op o);
// Instruction length in words, or 0 when the compiler does not handle the op.
int op_length(Op o, const uint32_t* ip);
// The frame slots an instruction reads (at most 4) and whether it reads them as floats: only a
// guide for which values a loop keeps in registers.
int slot_reads(Op o, const uint32_t* ip, uint32_t* out, bool& xmm);
// The slots an instruction reads, exactly, for the simple operators, branches and fuel charges;
// -1 for any other.
int exact_reads(Op o, const uint32_t* ip, uint32_t* out);
// The slot an instruction writes its result to, or -1 (stores, branches, calls and the like).
int64_t slot_write(Op o, const uint32_t* ip);
// Operators that only read slots through the register cache and write their result through it,
// with no trap, call, branch or label inside: their results may stay in registers for a while.
bool simple(Op o);
// The simple operators that neither trap nor touch memory nor read a global or the memory's
// size: computations on slots alone.
bool trap_free(Op o);
// Pure operators with two operands (the others have one).
bool pure_binary(Op o);
// The word of a br, br_if/br_unless or fused compare-and-branch that holds its offset; -1 for
// any other operator (br_table holds several).
inline int branch_offset_word(Op o) {
  if (o == OP_br) return 1;
  if (o == OP_br_if || o == OP_br_unless) return 2;
  if (o >= OP_br_if_i32_eqz && o <= OP_br_unless_f64_ge) return 3;
  return -1;
}

// The interpreter's handler words back to their operators: a flat table over the span of the
// handler offsets (made once).
class OpTable {
 public:
  OpTable() {
    const int32_t* h = interp_handler_offsets();
    lo_ = hi_ = h[0];
    for (int i = 0; i < OP_COUNT; ++i) {
      lo_ = std::min(lo_, h[i]);
      hi_ = std::max(hi_, h[i]);
    }
    ops_.assign((size_t)(hi_ - lo_) + 1, (uint16_t)OP_COUNT);
    for (int i = 0; i < OP_COUNT; ++i) ops_[(size_t)(h[i] - lo_)] = (uint16_t)i;
  }
  // OP_COUNT for a word that names no handler
  Op operator()(uint32_t word) const {
    int32_t w = (int32_t)word;
    if (w < lo_ || w > hi_) return OP_COUNT;
    return (Op)ops_[(size_t)(w - lo_)];
  }

 private:
  int32_t lo_ = 0, hi_ = 0;
  std::vector<uint16_t> ops_;
};

// made on first use
const OpTable& op_table();

}  // namespace qb::wasm::jit
