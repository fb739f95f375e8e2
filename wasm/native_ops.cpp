// The native tier's instruction tables (see native_ops.h).
#include "wasm/native_ops.h"

#include <algorithm>

#include "wasm/native.h"

#if defined(__x86_64__)
#include <asmjit/x86.h>

namespace qb::wasm::jit {

using namespace asmjit;

// Answers questions about one encoded instruction at a time: how many 32-bit words it takes, which
// slots it reads and writes, and whether it can trap. An instruction starts with its opcode at
// ip[0], and its operands follow from ip[1]. slot_reads first asks exact_reads, which relies on
// simple for the plain two-operand layout, and simple in turn extends trap_free; when exact_reads
// has no answer, slot_reads mostly infers the operands from op_length. These lists depend on each
// other, so an opcode added to one usually needs checking in the others. Nothing here changes the
// instruction words.
bool has_sse41() { return CpuInfo::host().hasFeature(CpuFeatures::X86::kSSE4_1); }
// Gives the immediate for the SSE4.1 scalar rounding instructions. The low two bits choose the
// mode (0 nearest with ties to even, 1 down, 2 up, 3 toward zero) and bit 3 suppresses the inexact
// exception, so floor is 8 + 1 = 9. Any operator that is not a rounding returns -1, which cannot
// be mistaken for a mode.
int round_imm(Op o) {
  switch (o) {
    case OP_f32_nearest: case OP_f64_nearest: return 8;
    case OP_f32_floor: case OP_f64_floor: return 9;
    case OP_f32_ceil: case OP_f64_ceil: return 10;
    case OP_f32_trunc: case OP_f64_trunc: return 11;
    default: return -1;
  }
}

// Returns the length in words with the opcode included, so ip plus the result is the next
// instruction. Zero means that no length is given for the operator, and must not be used as a step
// because a walk would never advance. The words behind ip are read just for the variable-length
// forms.
int op_length(Op o, const uint32_t* ip) {
  switch (o) {
    case OP_unreachable: case OP_ret: return 1;
    case OP_fuel: case OP_memory_size: return 2;
    case OP_memory_grow: return 3;
    case OP_i32_clz: case OP_i32_ctz: case OP_i64_clz: case OP_i64_ctz: return 3;
    case OP_i32_popcnt: case OP_i64_popcnt:
      // The answer depends on the host CPU: without the POPCNT feature these two operators have no
      // length here, even though their encoding is the same.
      return CpuInfo::host().hasFeature(CpuFeatures::X86::kPOPCNT) ? 3 : 0;
    case OP_br: case OP_copy: case OP_const32: case OP_global_get: case OP_global_set: return 3;
    // A 64-bit constant takes two words, one more than const32: opcode, destination, and two for
    // the value make 4.
    case OP_const64: return 4;
    case OP_br_if: case OP_br_unless: case OP_select: return 5;
    case OP_call: case OP_call_host: return 3;
    // ip[3] holds a count and two words follow for each unit of it, after a fixed part of four.
    // With ip[3] = 2 the length is 4 + 2 * 2 = 8.
    case OP_call_args: case OP_call_host_args: return 4 + 2 * (int)ip[3];
    // The length grows by one word per unit of ip[2], so ip[2] = 3 gives 7. Both variable forms
    // need their count word to be readable before the length is known.
    case OP_br_table: return 4 + (int)ip[2];
    case OP_i32_load: case OP_i64_load: case OP_f32_load: case OP_f64_load: case OP_i32_load8_s:
    case OP_i32_load8_u: case OP_i32_load16_s: case OP_i32_load16_u: case OP_i64_load8_s:
    case OP_i64_load8_u: case OP_i64_load16_s: case OP_i64_load16_u: case OP_i64_load32_s:
    case OP_i64_load32_u: case OP_i32_store: case OP_i64_store: case OP_i32_store8:
    case OP_i32_store16: case OP_i64_store8: case OP_i64_store16: case OP_i64_store32:
    case OP_i32_store_imm: case OP_i32_store8_imm:
      return 4;
    // One word longer than the 32-bit immediate stores, since the value itself fills two words.
    case OP_i64_store_imm: return 5;
    case OP_load32_add: case OP_load64_add: case OP_load32_shl: case OP_load64_shl:
    case OP_store32_add: case OP_store64_add: case OP_store32_shl: case OP_store64_shl:
      return 5;
    case OP_load32_idx: case OP_load64_idx: case OP_store32_idx: case OP_store64_idx: return 6;
    case OP_i32_eqz: case OP_i64_eqz: case OP_f64_abs: case OP_f64_neg: case OP_f64_sqrt:
    case OP_i32_wrap_i64: case OP_i64_extend_i32_s: case OP_i64_extend_i32_u: case OP_i32_extend8_s:
    case OP_i32_extend16_s: case OP_i64_extend8_s: case OP_i64_extend16_s: case OP_i64_extend32_s:
    case OP_f64_convert_i32_s: case OP_f64_convert_i32_u: case OP_f64_convert_i64_s:
    case OP_i32_trunc_f32_s: case OP_i32_trunc_f32_u: case OP_i32_trunc_f64_s: case OP_i32_trunc_f64_u:
    case OP_i64_trunc_f32_s: case OP_i64_trunc_f32_u: case OP_i64_trunc_f64_s: case OP_i64_trunc_f64_u:
      return 3;
    case OP_i32_eq: case OP_i32_ne: case OP_i32_lt_s: case OP_i32_lt_u: case OP_i32_gt_s:
    case OP_i32_gt_u: case OP_i32_le_s: case OP_i32_le_u: case OP_i32_ge_s: case OP_i32_ge_u:
    case OP_i64_eq: case OP_i64_ne: case OP_i64_lt_s: case OP_i64_lt_u: case OP_i64_gt_s:
    case OP_i64_gt_u: case OP_i64_le_s: case OP_i64_le_u: case OP_i64_ge_s: case OP_i64_ge_u:
    case OP_f64_eq: case OP_f64_ne: case OP_f64_lt: case OP_f64_gt: case OP_f64_le: case OP_f64_ge:
    case OP_i32_add: case OP_i32_sub: case OP_i32_mul: case OP_i32_div_s: case OP_i32_div_u:
    case OP_i32_rem_s: case OP_i32_rem_u: case OP_i32_and: case OP_i32_or: case OP_i32_xor:
    case OP_i32_shl: case OP_i32_shr_s: case OP_i32_shr_u: case OP_i32_rotl: case OP_i32_rotr:
    case OP_i64_add: case OP_i64_sub: case OP_i64_mul: case OP_i64_div_s: case OP_i64_div_u:
    case OP_i64_rem_s: case OP_i64_rem_u: case OP_i64_and: case OP_i64_or: case OP_i64_xor:
    case OP_i64_shl: case OP_i64_shr_s: case OP_i64_shr_u: case OP_i64_rotl: case OP_i64_rotr:
    case OP_f64_add: case OP_f64_sub: case OP_f64_mul: case OP_f64_div: case OP_f64_copysign:
    case OP_i32_add_imm: case OP_i32_sub_imm: case OP_i32_and_imm: case OP_i32_shl_imm:
    case OP_i32_shr_u_imm: case OP_i32_shr_s_imm: case OP_i64_add_imm: case OP_i32_mul_imm:
    case OP_i32_or_imm: case OP_i32_xor_imm:
      return 4;
    case OP_i32_add_shl: return 5;
    case OP_br_if_i32_eq: case OP_br_if_i32_ne: case OP_br_if_i32_lt_s: case OP_br_if_i32_lt_u:
    case OP_br_if_i32_gt_s: case OP_br_if_i32_gt_u: case OP_br_if_i32_le_s: case OP_br_if_i32_le_u:
    // The eqz and nez branches take six words like the two-operand compares, though exact_reads
    // reports a single slot for them. Length alone therefore does not tell how many slots a branch
    // reads.
    case OP_br_if_i32_ge_s: case OP_br_if_i32_ge_u: case OP_br_if_i32_eqz: case OP_br_if_i32_nez:
    case OP_br_if_f64_eq: case OP_br_if_f64_ne: case OP_br_if_f64_lt: case OP_br_if_f64_gt:
    case OP_br_if_f64_le: case OP_br_if_f64_ge: case OP_br_unless_f64_eq: case OP_br_unless_f64_ne:
    case OP_br_unless_f64_lt: case OP_br_unless_f64_gt: case OP_br_unless_f64_le:
    case OP_br_unless_f64_ge:
      return 6;
    case OP_call_indirect: case OP_memory_init: case OP_table_grow: case OP_table_fill: return 5;
    case OP_data_drop: case OP_elem_drop: case OP_ref_null: return 2;
    case OP_memory_copy: case OP_memory_fill: case OP_table_get: case OP_table_set: return 4;
    case OP_table_size: case OP_ref_func: case OP_ref_is_null: return 3;
    case OP_table_copy: case OP_table_init: return 6;
    case OP_f32_abs: case OP_f32_neg: case OP_f32_sqrt: return 3;
    case OP_f32_add: case OP_f32_sub: case OP_f32_mul: case OP_f32_div: case OP_f32_copysign:
    case OP_f32_eq: case OP_f32_ne: case OP_f32_lt: case OP_f32_gt: case OP_f32_le: case OP_f32_ge:
    case OP_f64_min: case OP_f64_max:
      return 4;
    // An operator with a helper function has the plain layout: opcode, destination, then one
    // source (3 words) or two (4 words), as pure_binary decides.
    default:
      // the rare value operators: the interpreter's own arithmetic, called
      if (native_pure_fn(o)) return pure_binary(o) ? 4 : 3;
      return 0;
  }
}

// Stores the slots read into out and returns how many there are. The out array needs room for
// three entries, as select and some stores fill that many. xmm is set to true for the listed f64
// operators and otherwise left alone, so the caller must initialise it to false.
int slot_reads(Op o, const uint32_t* ip, uint32_t* out, bool& xmm) {
  switch (o) {
    case OP_f64_add: case OP_f64_sub: case OP_f64_mul: case OP_f64_div: case OP_f64_min: case OP_f64_max:
    case OP_f64_eq: case OP_f64_ne: case OP_f64_lt: case OP_f64_gt: case OP_f64_le: case OP_f64_ge:
    case OP_f64_sqrt: case OP_f64_ceil: case OP_f64_floor: case OP_f64_trunc: case OP_f64_nearest:
    case OP_i32_trunc_f64_s: case OP_i32_trunc_f64_u: case OP_i64_trunc_f64_s: case OP_i64_trunc_f64_u:
    case OP_br_if_f64_eq: case OP_br_if_f64_ne: case OP_br_if_f64_lt: case OP_br_if_f64_gt:
    case OP_br_if_f64_le: case OP_br_if_f64_ge: case OP_br_unless_f64_eq: case OP_br_unless_f64_ne:
    case OP_br_unless_f64_lt: case OP_br_unless_f64_gt: case OP_br_unless_f64_le: case OP_br_unless_f64_ge:
      xmm = true;
      break;
    default:
      break;
  }
  // The exact answer wins, and zero counts as an answer. OP_br shows why: it reads no slot, but
  // its length of 3 would make the fallback below report ip[2] as one. Only -1 goes on to the
  // fallback.
  if (int n = exact_reads(o, ip, out); n >= 0) return n;
  switch (o) {
    case OP_f64_min: case OP_f64_max:
      out[0] = ip[2], out[1] = ip[3];
      return 2;
    // Just the selector in ip[1] is a slot; ip[2] is the count that op_length uses, so the
    // length-based rule would pick the wrong word.
    case OP_br_table:
      out[0] = ip[1];
      return 1;
    case OP_global_set:
      out[0] = ip[2];
      return 1;
    case OP_ret: case OP_unreachable: case OP_ref_null: case OP_ref_func: case OP_table_size:
      return 0;
    default: {
      // the common forms: [dst][a] and [dst][a][b]; immediates and offsets are not slots
      int n = op_length(o, ip);
      // Three words leave room for one source after the opcode and destination, as with
      // OP_memory_grow, where ip[2] is reported.
      if (n == 3) {
        out[0] = ip[2];
        return 1;
      }
      if (n == 4) {
        out[0] = ip[2], out[1] = ip[3];
        return 2;
      }
      if (n >= 3) {
        out[0] = ip[2];
        return 1;
      }
      return 0;
    }
  }
}

// Returns the destination slot, or -1 when no destination is reported. The 64-bit result keeps -1
// apart from every possible 32-bit slot number. Operators not listed are taken to have their
// destination in ip[1], so a new operator without one must be added to the list, or its first
// operand will be reported as written.
int64_t slot_write(Op o, const uint32_t* ip) {
  switch (o) {
    case OP_i32_store: case OP_i64_store: case OP_i32_store8: case OP_i32_store16: case OP_i64_store8:
    case OP_i64_store16: case OP_i64_store32: case OP_i32_store_imm: case OP_i64_store_imm: case OP_i32_store8_imm:
    case OP_store32_add: case OP_store64_add: case OP_store32_shl: case OP_store64_shl: case OP_store32_idx:
    case OP_store64_idx: case OP_global_set: case OP_fuel: case OP_br: case OP_br_if: case OP_br_unless:
    case OP_br_table: case OP_ret: case OP_unreachable: case OP_table_set: case OP_table_fill: case OP_table_copy:
    case OP_table_init: case OP_memory_copy: case OP_memory_fill: case OP_memory_init: case OP_data_drop:
    case OP_elem_drop: case OP_call: case OP_call_args: case OP_call_host: case OP_call_host_args:
    case OP_call_indirect:
      return -1;
    default:
      // Covers the fused compare-and-branch operators by enum range, so they must stay contiguous
      // from OP_br_if_i32_eqz to OP_br_unless_f64_ge. Their ip[1] is a source, not a destination.
      if (o >= OP_br_if_i32_eqz && o <= OP_br_unless_f64_ge) return -1;
      return ip[1];
  }
}

// True for operators that cannot trap whatever their operands hold. Integer add, sub and mul wrap,
// shift counts are taken modulo the width, and float division by zero gives an infinity or NaN.
// Integer division is left out because it traps on a zero divisor, and loads because they can go
// out of bounds. False is the cautious default and does not prove that an operator traps.
bool trap_free(Op o) {
  switch (o) {
    case OP_copy: case OP_const32: case OP_const64: case OP_select: case OP_i32_eqz: case OP_i64_eqz:
    case OP_i32_eq: case OP_i32_ne: case OP_i32_lt_s: case OP_i32_lt_u: case OP_i32_gt_s:
    case OP_i32_gt_u: case OP_i32_le_s: case OP_i32_le_u: case OP_i32_ge_s: case OP_i32_ge_u:
    case OP_i64_eq: case OP_i64_ne: case OP_i64_lt_s: case OP_i64_lt_u: case OP_i64_gt_s:
    case OP_i64_gt_u: case OP_i64_le_s: case OP_i64_le_u: case OP_i64_ge_s: case OP_i64_ge_u:
    case OP_i32_add: case OP_i32_sub: case OP_i32_mul: case OP_i32_and: case OP_i32_or: case OP_i32_xor:
    case OP_i64_add: case OP_i64_sub: case OP_i64_mul: case OP_i64_and: case OP_i64_or: case OP_i64_xor:
    case OP_i32_shl: case OP_i32_shr_s: case OP_i32_shr_u: case OP_i32_rotl: case OP_i32_rotr:
    case OP_i64_shl: case OP_i64_shr_s: case OP_i64_shr_u: case OP_i64_rotl: case OP_i64_rotr:
    case OP_i32_add_imm: case OP_i32_sub_imm: case OP_i32_and_imm: case OP_i32_or_imm: case OP_i32_xor_imm:
    case OP_i32_mul_imm: case OP_i32_shl_imm: case OP_i32_shr_u_imm: case OP_i32_shr_s_imm:
    case OP_i64_add_imm: case OP_i32_add_shl:
    case OP_i32_wrap_i64: case OP_i64_extend_i32_s: case OP_i64_extend_i32_u: case OP_i64_extend32_s:
    case OP_f64_convert_i32_s: case OP_f64_convert_i32_u: case OP_f64_convert_i64_s:
    case OP_f64_add: case OP_f64_sub: case OP_f64_mul: case OP_f64_div:
    case OP_f32_add: case OP_f32_sub: case OP_f32_mul: case OP_f32_div: case OP_f64_sqrt: case OP_f32_sqrt:
    case OP_f64_abs: case OP_f64_neg: case OP_f64_copysign: case OP_f32_abs: case OP_f32_neg: case OP_f32_copysign:
    case OP_f64_eq: case OP_f64_ne: case OP_f64_lt: case OP_f64_gt: case OP_f64_le: case OP_f64_ge:
    case OP_f32_eq: case OP_f32_ne: case OP_f32_lt: case OP_f32_gt: case OP_f32_le: case OP_f32_ge:
      return true;
    default:
      return false;
  }
}

// Widens trap_free with operators that may trap, such as division, loads and stores. Adding an
// operator here also affects exact_reads, which assumes that a simple operator without its own
// case reads ip[2] and ip[3]; any other layout needs a case there as well.
bool simple(Op o) {
  if (trap_free(o)) return true;
  switch (o) {
    case OP_global_get: case OP_memory_size:
    case OP_i32_popcnt: case OP_i64_popcnt: case OP_ref_is_null:
    // with a trap (which ends the frame: what is only in registers may stay there)
    case OP_i32_div_u: case OP_i32_rem_u: case OP_i64_div_u: case OP_i64_rem_u:
    case OP_i32_div_s: case OP_i32_rem_s: case OP_i64_div_s: case OP_i64_rem_s:
    case OP_i32_load: case OP_i64_load: case OP_f32_load: case OP_f64_load: case OP_i32_load8_s:
    case OP_i32_load8_u: case OP_i32_load16_s: case OP_i32_load16_u: case OP_i64_load8_s:
    case OP_i64_load8_u: case OP_i64_load16_s: case OP_i64_load16_u: case OP_i64_load32_s:
    case OP_i64_load32_u: case OP_i32_store: case OP_i64_store: case OP_i32_store8:
    case OP_i32_store16: case OP_i64_store8: case OP_i64_store16: case OP_i64_store32:
    case OP_i32_store_imm: case OP_i32_store8_imm: case OP_i64_store_imm:
    case OP_load32_add: case OP_load64_add: case OP_load32_shl: case OP_load64_shl:
    case OP_store32_add: case OP_store64_add: case OP_store32_shl: case OP_store64_shl:
    case OP_load32_idx: case OP_load64_idx: case OP_store32_idx: case OP_store64_idx:
      return true;
    default:
      return false;
  }
}

// Lists the slots read when the layout is known for certain. Zero means that nothing is read,
// while -1 means no exact answer, in which case out is untouched.
int exact_reads(Op o, const uint32_t* ip, uint32_t* out) {
  switch (o) {
    case OP_fuel: case OP_br: case OP_const32: case OP_const64: case OP_global_get: case OP_memory_size:
      return 0;
    // The eqz and nez branches test one slot against zero. They lie inside the enum range checked
    // in the default case, so they must be caught here, or ip[2] would be reported as a second
    // slot.
    case OP_br_if: case OP_br_unless: case OP_br_if_i32_eqz: case OP_br_if_i32_nez:
      out[0] = ip[1];
      return 1;
    case OP_select:
      out[0] = ip[2], out[1] = ip[3], out[2] = ip[4];
      return 3;
    // A store has no destination slot, so its address comes first, in ip[1]; the value is an
    // immediate and is not reported.
    case OP_i32_store_imm: case OP_i32_store8_imm: case OP_i64_store_imm:
      out[0] = ip[1];
      return 1;
    case OP_global_set:
      out[0] = ip[2];
      return 1;
    case OP_i32_store: case OP_i64_store: case OP_i32_store8: case OP_i32_store16: case OP_i64_store8:
    case OP_i64_store16: case OP_i64_store32:
      out[0] = ip[1], out[1] = ip[2];
      return 2;
    case OP_store32_add: case OP_store64_add:
      out[0] = ip[1], out[1] = ip[2], out[2] = ip[3];
      return 3;
    case OP_store32_shl: case OP_store64_shl:
      // ip[2] is skipped because it is not a slot, unlike in the add form above, where all three
      // words are.
      out[0] = ip[1], out[1] = ip[3];
      return 2;
    case OP_store32_idx: case OP_store64_idx:
      // ip[3] is not a slot here, so the third slot read comes from ip[4].
      out[0] = ip[1], out[1] = ip[2], out[2] = ip[4];
      return 3;
    case OP_load32_add: case OP_load64_add: case OP_load32_idx: case OP_load64_idx: case OP_i32_add_shl:
      out[0] = ip[2], out[1] = ip[3];
      return 2;
    case OP_load32_shl: case OP_load64_shl:
      out[0] = ip[2];
      return 1;
    case OP_i32_load: case OP_i64_load: case OP_f32_load: case OP_f64_load: case OP_i32_load8_s:
    case OP_i32_load8_u: case OP_i32_load16_s: case OP_i32_load16_u: case OP_i64_load8_s:
    case OP_i64_load8_u: case OP_i64_load16_s: case OP_i64_load16_u: case OP_i64_load32_s:
    case OP_i64_load32_u:
    // The immediate forms are four words long like their two-slot versions, but ip[3] is a
    // constant. They are simple too, so without this case the default would report that constant
    // as a slot number: adding 7 to a slot would look like a read of slot 7.
    case OP_i32_add_imm: case OP_i32_sub_imm: case OP_i32_and_imm: case OP_i32_or_imm: case OP_i32_xor_imm:
    case OP_i32_mul_imm: case OP_i32_shl_imm: case OP_i32_shr_u_imm: case OP_i32_shr_s_imm: case OP_i64_add_imm:
    case OP_copy: case OP_i32_eqz: case OP_i64_eqz: case OP_ref_is_null: case OP_i32_popcnt: case OP_i64_popcnt:
    case OP_i32_wrap_i64: case OP_i64_extend_i32_s: case OP_i64_extend_i32_u: case OP_i64_extend32_s:
    case OP_f64_convert_i32_s: case OP_f64_convert_i32_u: case OP_f64_convert_i64_s:
    case OP_f64_sqrt: case OP_f32_sqrt: case OP_f64_abs: case OP_f64_neg: case OP_f32_abs: case OP_f32_neg:
    // not simple (a trap, or labels inside), but their operands are as plain
    case OP_i32_trunc_f32_s: case OP_i32_trunc_f32_u: case OP_i32_trunc_f64_s: case OP_i32_trunc_f64_u:
    case OP_i64_trunc_f32_s: case OP_i64_trunc_f32_u: case OP_i64_trunc_f64_s: case OP_i64_trunc_f64_u:
      out[0] = ip[2];
      return 1;
    // Listed by name because min and max are not simple and would otherwise end at -1.
    case OP_f64_min: case OP_f64_max:
      out[0] = ip[2], out[1] = ip[3];
      return 2;
    default:
      // The remaining compare-and-branch operators hold both compared slots first, in ip[1] and
      // ip[2], since there is no destination ahead of them.
      if (o >= OP_br_if_i32_eqz && o <= OP_br_unless_f64_ge) {
        out[0] = ip[1], out[1] = ip[2];
        return 2;
      }
      if (simple(o)) {
        // the rest of the simple operators: [dst][a][b]
        out[0] = ip[2], out[1] = ip[3];
        return 2;
      }
      return -1;
  }
}

// Tells op_length which helper-backed operators take two sources, and so 4 words rather than 3. A
// new two-operand helper must be added here; f64 min and max are absent because op_length lists
// them directly.
bool pure_binary(Op o) { return o == OP_f32_min || o == OP_f32_max; }

// The table is built on the first call and then shared. C++ guarantees that a local static is
// initialised once even with concurrent callers, and the reference stays valid until static
// objects are destroyed at exit.
const OpTable& op_table() {
  static const OpTable t;
  return t;
}

}  // namespace qb::wasm::jit
#endif
