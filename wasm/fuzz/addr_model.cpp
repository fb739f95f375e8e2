// Address arithmetic against a plain model. Random address expressions (masks, shifts, sums,
// remainders, 8- and 16-bit loads, selects and if-joins, loop induction variables) feed loads and
// stores of every width; the value or trap of every access and the memory afterwards are checked
// against the same program evaluated here, in both tiers. The tier fuzzer compares the tiers with
// each other, so a fault in the translation they share (a bound the range analysis got wrong, a
// check it dropped) can only show against an independent model.
//
//   wasm-addr-fuzz [--seconds N] [--seed S]
#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "wasm/engine.h"
#include "wasm/internal.h"
#include "wasm/fuzz/module_gen.h"

using namespace qb::wasm;
using namespace qb::wasm::fuzz;

namespace {

// PAGE is the WebAssembly page size. MAX_PAGES is used three times: as the maximum declared in the
// module, as the engine's memory cap in main, and as the size of the model's buffer. They must
// agree, or a grow could succeed on one side and fail on the other.
constexpr uint64_t PAGE = 65536;
constexpr uint32_t MAX_PAGES = 4;
constexpr uint32_t N_LOCALS = 4;  // i32 locals an expression may read and a statement may set
// local indices: 0, 1 parameters; 2..5 locals; 6 induction variable; 7 counter; 8 accumulator
constexpr uint32_t L_FIRST = 2, L_IND = 6, L_COUNT = 7, L_ACC = 8;

// The order matters: Emit::node finds opcodes by subtracting K::Add or K::Load8U from the kind. A
// new kind inside either run, or a reordering, needs the same change in the opcode tables there.
enum class K : uint8_t {
  Param, Local, Ind, Const, MemBytes,
  Add, Sub, Mul, And, Or, Xor, Shl, ShrU, ShrS, RemU,
  Load8U, Load8S, Load16U, Load16S, Select, If,
};

// Operands are indices into Program::nodes, with -1 for none. Children are added before their
// parent, so there are no cycles, but a node may have two parents: it is then emitted and
// evaluated once for each use. For Select and If, c is the condition, a the value when it is
// nonzero and b the value otherwise.
struct Node {
  K k;
  int a = -1, b = -1, c = -1;
  uint32_t imm = 0;  // constant, parameter or local index, load offset
};

// Loads and stores at the end of an address: opcode, width in bytes, natural alignment (log2).
struct Access {
  uint8_t op, bytes, align;
  bool store, sign, wide;  // wide: an i64 (or f64) value
};
// Floating-point rows carry the same flags as integer rows of their width, because values are
// compared as raw bits. The model therefore treats both alike, while Emit picks them out by opcode
// to add the reinterpret instructions.
const Access ACCESSES[] = {
    {0x28, 4, 2, false, false, false}, {0x29, 8, 3, false, false, true},  {0x2a, 4, 2, false, false, false},
    {0x2b, 8, 3, false, false, true},  {0x2c, 1, 0, false, true, false},  {0x2d, 1, 0, false, false, false},
    {0x2e, 2, 1, false, true, false},  {0x2f, 2, 1, false, false, false}, {0x30, 1, 0, false, true, true},
    {0x31, 1, 0, false, false, true},  {0x32, 2, 1, false, true, true},   {0x33, 2, 1, false, false, true},
    {0x34, 4, 2, false, true, true},   {0x35, 4, 2, false, false, true},  {0x36, 4, 2, true, false, false},
    {0x37, 8, 3, true, false, true},   {0x38, 4, 2, true, false, false},  {0x39, 8, 3, true, false, true},
    {0x3a, 1, 0, true, false, false},  {0x3b, 2, 1, true, false, false},  {0x3c, 1, 0, true, false, true},
    {0x3d, 2, 1, true, false, true},   {0x3e, 4, 2, true, false, true},
};

// One struct for the four kinds; the fields a kind does not use keep their defaults. `access` is
// an index into ACCESSES, and `addr`, `value` and `init` are indices into Program::nodes.
struct Stmt {
  enum Kind : uint8_t { Mem, SetLocal, Grow, Loop } kind = Mem;
  int addr = -1, value = -1;  // Mem: address and (stores) value nodes; SetLocal: value
  uint32_t access = 0, offset = 0, align = 0;
  uint64_t mix = 0;        // Mem, wide stores: xored into the value
  uint32_t local = 0;      // SetLocal
  uint32_t delta = 0;      // Grow
  int init = -1;           // Loop: the induction variable's start
  uint32_t step = 0, count = 0, limit = 0;  // Loop: added per round, rounds at most, unsigned bound
  bool bounded = false;    // Loop: also ends once the variable is not below `limit`
  std::vector<Stmt> body;  // Loop
};

// The one description that both Emit and Model read, so neither depends on the other's output.
// `data` pairs a memory offset with the bytes placed there before the first call.
struct Program {
  std::vector<Node> nodes;
  std::vector<Stmt> stmts;
  uint32_t min_pages = 1;
  std::vector<std::pair<uint32_t, Bytes>> data;
};

// ---- generation -------------------------------------------------------------------------------
// A value near the edges that matter: zero, the memory's end, the pages, the sign bit, wrap-around.
uint32_t interesting(uint32_t min_pages) {
  // Arithmetic here wraps at 32 bits on purpose. With one page, case 2 gives 65527 to 65535 and
  // case 3 gives 65536 to 65544; with no pages, case 2 wraps to the top of the address space.
  uint32_t size = min_pages * (uint32_t)PAGE;
  switch (rnd(12)) {
    case 0: return 0;
    case 1: return (uint32_t)rnd(16);
    case 2: return size - 1 - (uint32_t)rnd(9);
    case 3: return size + (uint32_t)rnd(9);
    case 4: return 0xffffffffu - (uint32_t)rnd(9);
    case 5: return 0x80000000u - (uint32_t)rnd(9);
    case 6: return (uint32_t)PAGE * (uint32_t)rnd(MAX_PAGES + 1) - (uint32_t)rnd(9);
    case 7: return (uint32_t)(1u << rnd(32));
    case 8: return (uint32_t)(1u << rnd(32)) - 1;
    case 9: return (uint32_t)rnd(70000);
    default: return (uint32_t)rng();
  }
}

class Gen {
 public:
  explicit Gen(Program& p) : p_(p) {}

  uint32_t interesting() { return ::interesting(p_.min_pages); }
  // The table mixes low-bit masks with ones that also clear the alignment bits, such as 0xfffc.
  // The other branch shifts a random word right by 0 to 31, for masks with irregular bits.
  uint32_t mask() {
    static const uint32_t M[] = {0xff, 0xfff, 0xfffc, 0xfff8, 0xffff, 0x1ffff, 0x3fffc, 0x3fff, 0xfffffffc, 0x7fffffff};
    return rnd(4) ? M[rnd(sizeof M / sizeof *M)] : (uint32_t)rng() >> rnd(32);
  }
  // Returns an index because push_back may move the nodes; a reference kept across another add
  // would dangle.
  int add(Node n) {
    p_.nodes.push_back(n);
    return (int)p_.nodes.size() - 1;
  }
  int konst(uint32_t v) { return add({K::Const, -1, -1, -1, v}); }
  // The induction variable is offered only while a loop body is being built. Cases 0 and 3 are the
  // same, which makes parameters, the values that change between calls, more frequent.
  int leaf() {
    switch (rnd(in_loop_ ? 5 : 4)) {
      case 0: return add({K::Param, -1, -1, -1, (uint32_t)rnd(2)});
      case 1: return add({K::Local, -1, -1, -1, (uint32_t)rnd(N_LOCALS)});
      case 2: return rnd(6) ? konst(interesting()) : add({K::MemBytes});
      case 3: return add({K::Param, -1, -1, -1, (uint32_t)rnd(2)});
      default: return add({K::Ind});
    }
  }
  // An i32 expression; at depth 0 a leaf.
  int expr(int depth) {
    // Operands are built inside braces, which C++ evaluates from left to right. A plain call's
    // arguments have no fixed order, and then one seed could give different programs with
    // different compilers.
    if (depth <= 0 || rnd(5) == 0) return leaf();
    switch (rnd(16)) {
      case 0: case 1: return add({K::Add, expr(depth - 1), rnd(2) ? konst(interesting()) : expr(depth - 1)});
      case 2: return add({K::Sub, expr(depth - 1), rnd(2) ? konst(interesting()) : expr(depth - 1)});
      case 3: return add({K::Mul, expr(depth - 1), konst(rnd(2) ? (uint32_t)rnd(17) : interesting())});
      case 4: case 5: return add({K::And, expr(depth - 1), rnd(4) ? konst(mask()) : expr(depth - 1)});
      case 6: return add({K::Or, expr(depth - 1), rnd(2) ? konst(interesting()) : expr(depth - 1)});
      case 7: return add({K::Xor, expr(depth - 1), expr(depth - 1)});
      // Counts up to 39 are included to exercise the rule that a shift uses its count modulo 32: a
      // count of 33 shifts by 1.
      case 8: case 9: return add({K::Shl, expr(depth - 1), rnd(4) ? konst((uint32_t)rnd(rnd(4) ? 5 : 40)) : expr(depth - 1)});
      case 10: return add({rnd(2) ? K::ShrU : K::ShrS, expr(depth - 1), rnd(4) ? konst((uint32_t)rnd(40)) : expr(depth - 1)});
      case 11: return add({K::RemU, expr(depth - 1), rnd(3) ? konst(interesting()) : expr(depth - 1)});
      case 12: {
        static const K L[] = {K::Load8U, K::Load8S, K::Load16U, K::Load16S};
        // The inner address mostly comes from near, so that a load buried in an expression does
        // not end most programs with a trap before the statement's own access runs.
        int at = rnd(3) && depth > 1 ? near(depth - 1) : expr(depth - 1);
        return add({L[rnd(4)], at, -1, -1, rnd(3) ? (uint32_t)rnd(8) : interesting()});
      }
      case 13: return add({K::Select, expr(depth - 1), expr(depth - 1), expr(depth - 1)});
      case 14: return add({K::If, expr(depth - 1), expr(depth - 1), expr(depth - 1)});
      default: {
        // the fused shapes: base + (x & mask) << k, and (x & mask) << k
        int scaled = add({K::Shl, add({K::And, expr(depth - 1), konst(mask())}), konst((uint32_t)rnd(4))});
        return rnd(2) ? add({K::Add, expr(depth - 1), scaled}) : scaled;
      }
    }
  }
  // An address mostly within the first pages: a masked value, maybe plus a small constant or
  // scaled (most accesses of a program then do not trap and the later ones run too).
  int near(int depth) {
    static const uint32_t M[] = {0xff, 0xfff, 0x3ffc, 0xfff8, 0xfffc, 0xffff, 0x1fff8, 0x7f, 0x3ff};
    int masked = add({K::And, expr(depth), konst(M[rnd(sizeof M / sizeof *M)])});
    switch (rnd(7)) {
      case 0: return masked;
      case 1: return add({K::Add, masked, rnd(2) ? konst((uint32_t)rnd(64)) : near(depth - 1)});
      case 2: return add({K::Shl, masked, konst((uint32_t)rnd(4))});
      case 3: {
        static const K L[] = {K::Load8U, K::Load16U, K::Load8S, K::Load16S};
        return add({L[rnd(4)], depth > 1 ? near(depth - 1) : masked, -1, -1, (uint32_t)rnd(8)});
      }
      // A remainder bounds the value by its divisor, and the next case does so by shifting out at
      // least 16 bits, which leaves at most 0xffff. Both give the range analysis a bound that does
      // not come from a mask.
      case 4: return add({K::RemU, expr(depth), konst(rnd(2) ? (uint32_t)rnd(70000) : M[rnd(sizeof M / sizeof *M)])});
      case 5: return add({K::ShrU, expr(depth), konst(16 + (uint32_t)rnd(16))});
      // The masked value is one arm, so the join of two bounded arms has to be bounded by the
      // larger. The condition comes last, in field c.
      default: return add({rnd(2) ? K::Select : K::If, masked, depth > 1 ? near(depth - 1) : masked, expr(depth - 1)});
    }
  }
  // A rough upper bound of a node's value.
  uint64_t ub(int i) const {
    const Node& n = p_.nodes[(size_t)i];
    // ANY stands for no useful bound. Sums and shifts are done in 64 bits and fall back to it when
    // they exceed 32 bits, since the real value would wrap. For example, (x & 0xff) << 3 gives
    // 0x7f8, and a remainder by constant 100 gives 100, because the divisor used is 101.
    constexpr uint64_t ANY = 0xffffffffu;
    const Node* b = n.b >= 0 ? &p_.nodes[(size_t)n.b] : nullptr;
    switch (n.k) {
      case K::Const: return n.imm;
      case K::And: return std::min(ub(n.a), ub(n.b));
      case K::Add: return std::min(ANY, ub(n.a) + ub(n.b));
      case K::Shl: return b && b->k == K::Const && (ub(n.a) << (b->imm & 31)) <= ANY ? ub(n.a) << (b->imm & 31) : ANY;
      case K::ShrU: return b && b->k == K::Const ? ub(n.a) >> (b->imm & 31) : ANY;
      case K::RemU: return b && b->k == K::Const ? (b->imm | 1) - 1 : ANY;
      case K::Load8U: return 0xff;
      case K::Load16U: return 0xffff;
      case K::Select: case K::If: return std::max(ub(n.a), ub(n.b));
      default: return ANY;
    }
  }
  Stmt mem() {
    Stmt s;
    s.kind = Stmt::Mem;
    s.access = (uint32_t)rnd(sizeof ACCESSES / sizeof *ACCESSES);
    const Access& a = ACCESSES[s.access];
    // One address in four is unrestricted and likely to trap; the others come from near.
    s.addr = rnd(4) == 0 ? expr(1 + (int)rnd(4)) : near(1 + (int)rnd(3));
    switch (rnd(4)) {
      case 0: s.offset = interesting(); break;
      case 1: case 2: {
        // just inside or just past the end when the address reaches its largest value (a rough
        // bound found here: it only aims the offsets, the model judges)
        uint64_t end = (uint64_t)p_.min_pages * PAGE, top = ub(s.addr);
        // Puts the end of the access at the largest address within two bytes of the memory's end.
        // With one page, a bound of 0xff and 4 bytes, the offset is 65275 to 65279, so that access
        // ends at 65534 to 65538 and the last two choices trap. If the bound is already too close
        // to the end, the subtraction wraps to an offset just under 2^32, which is out of bounds
        // at any address.
        s.offset = top < end ? (uint32_t)(end - top - a.bytes + rnd(5) - 2) : interesting();
        break;
      }
      default: s.offset = (uint32_t)rnd(16);
    }
    // From 0 up to the natural alignment, as validation refuses a larger value. The alignment is
    // only a hint, so the model ignores it.
    s.align = (uint32_t)rnd(a.align + 1u);
    if (a.store) {
      s.value = expr((int)rnd(3));
      s.mix = rng();
    }
    return s;
  }
  // Grow and Loop are drawn only at the top level. Loops must not nest, because they share one
  // induction variable and one counter local, and an inner loop would overwrite the outer one's.
  Stmt stmt(bool top) {
    uint64_t r = rnd(top ? 10 : 7);
    if (r < 5) return mem();
    if (r < 7) {
      Stmt s;
      s.kind = Stmt::SetLocal;
      s.local = (uint32_t)rnd(N_LOCALS);
      s.value = expr((int)rnd(4));
      return s;
    }
    if (r == 7) {
      Stmt s;
      s.kind = Stmt::Grow;
      // A delta of 0 is a valid grow that just reports the current size.
      s.delta = (uint32_t)rnd(3);
      return s;
    }
    Stmt s;
    s.kind = Stmt::Loop;
    s.init = rnd(2) ? expr((int)rnd(3)) : konst((uint32_t)rnd(PAGE));
    // The step may be zero or close to 2^32, which acts as a negative step. The loop still ends,
    // because the round count does not depend on the variable.
    s.step = rnd(3) ? (uint32_t)(1u << rnd(5)) : interesting();
    // At least 1, because the counter is decremented before it is tested: 0 would wrap to
    // 0xffffffff and run on for about four billion rounds.
    s.count = 1 + (uint32_t)rnd(24);
    s.bounded = rnd(2);
    s.limit = interesting();
    // Set after `init` is built, so the start value cannot read the induction variable it is about
    // to set.
    in_loop_ = true;
    for (int i = 0, n = 1 + (int)rnd(3); i < n; ++i) s.body.push_back(stmt(false));
    in_loop_ = false;
    return s;
  }

 private:
  Program& p_;
  bool in_loop_ = false;
};

Program random_program() {
  Program p;
  // Must be set before Gen draws anything, since interesting() and the offsets in mem() read it.
  // About one program in eight starts with an empty memory, where accesses trap until a grow
  // succeeds.
  p.min_pages = rnd(8) ? 1 + (uint32_t)rnd(2) : 0;
  // Without pages there is no room for a data segment, and one of 64 bytes would make
  // instantiation fail.
  if (p.min_pages) {
    for (int i = 0; i < 2; ++i) {
      Bytes b(64);
      // Bytes around the sign bit make the signed and unsigned narrow loads give different
      // results, so a mix-up between them shows.
      static const uint8_t EDGE[] = {0x00, 0xff, 0x7f, 0x80, 0xfe};
      for (auto& c : b) c = rnd(2) ? EDGE[rnd(5)] : (uint8_t)rng();
      // One segment covers the first 64 bytes and the other the last 64 of the initial memory,
      // where the aimed accesses land; the rest starts as zero.
      p.data.emplace_back(i ? p.min_pages * (uint32_t)PAGE - 64 : 0, b);
    }
  }
  Gen g(p);
  for (int i = 0, n = 1 + (int)rnd(8); i < n; ++i) p.stmts.push_back(g.stmt(true));
  return p;
}

// ---- the module ---------------------------------------------------------------------------------
class Emit {
 public:
  Emit(const Program& p, Bytes& out) : p_(p), b_(out) {}
  void i32c(uint32_t v) {
    b_.push_back(0x41);
    // i32.const takes a signed number, so 0xffffffff has to be written as -1; as an unsigned value
    // it would be out of range.
    sleb(b_, (int32_t)v);
  }
  void get(uint32_t l) { b_.push_back(0x20), leb(b_, l); }
  void set(uint32_t l) { b_.push_back(0x21), leb(b_, l); }
  void node(int i) {
    const Node& n = p_.nodes[(size_t)i];
    switch (n.k) {
      case K::Param: get(n.imm); return;
      case K::Local: get(L_FIRST + n.imm); return;
      case K::Ind: get(L_IND); return;
      case K::Const: i32c(n.imm); return;
      // memory.size counts pages, so it is shifted left by 16 to give bytes.
      case K::MemBytes: b_.insert(b_.end(), {0x3f, 0x00}), i32c(16), b_.push_back(0x74); return;
      // Both values are computed before the condition, so a load in the arm that is not chosen can
      // still trap. Model::eval has to do the same.
      case K::Select: node(n.a), node(n.b), node(n.c), b_.push_back(0x1b); return;
      case K::If:
        // Unlike select, the condition comes first and just one arm runs, so an out-of-bounds load
        // in the other arm has no effect.
        node(n.c);
        b_.insert(b_.end(), {0x04, 0x7f});
        node(n.a);
        b_.push_back(0x05);
        node(n.b);
        b_.push_back(0x0b);
        return;
      case K::Load8U: case K::Load8S: case K::Load16U: case K::Load16S: {
        static const uint8_t OP[] = {0x2d, 0x2c, 0x2f, 0x2e};
        node(n.a);
        b_.push_back(OP[(int)n.k - (int)K::Load8U]);
        b_.push_back(n.k == K::Load16U || n.k == K::Load16S ? 1 : 0);
        leb(b_, n.imm);
        return;
      }
      // A divisor of 8 becomes 9 and 0 becomes 1. This rules out the divide-by-zero trap, so out
      // of bounds stays the single trap to expect; the model applies the same change.
      case K::RemU:
        // never zero: the divisor with its low bit set
        node(n.a), node(n.b), i32c(1), b_.push_back(0x72), b_.push_back(0x70);
        return;
      // The binary operators from Add to ShrS, in the enum's order. The last two opcodes are
      // swapped in value because ShrU comes before ShrS there.
      default: {
        static const uint8_t OP[] = {0x6a, 0x6b, 0x6c, 0x71, 0x72, 0x73, 0x74, 0x76, 0x75};
        node(n.a), node(n.b);
        b_.push_back(OP[(int)n.k - (int)K::Add]);
        return;
      }
    }
  }
  // acc = acc * 31 + (the i64 on the stack after `value`)
  template <class F> void mix_into_acc(F value) {
    get(L_ACC);
    // i64.const 31 and i64.mul. The constant fits in one byte because it is below 64; a larger one
    // would need sleb.
    b_.insert(b_.end(), {0x42, 31, 0x7e});
    value();
    b_.push_back(0x7c);
    set(L_ACC);
  }
  void stmt(const Stmt& s) {
    switch (s.kind) {
      case Stmt::Mem: {
        const Access& a = ACCESSES[s.access];
        auto access = [&] {
          node(s.addr);
          if (a.store) {
            node(s.value);
            // Expressions are i32, so a wide value is sign-extended and xored with `mix`. Without
            // that, the upper half would be a mere copy of the sign bit, and a store that got it
            // wrong might go unnoticed.
            if (a.wide) {
              b_.push_back(0xac);  // i64.extend_i32_s
              b_.push_back(0x42);
              sleb(b_, (int64_t)s.mix);
              b_.push_back(0x85);  // i64.xor
              if (a.op == 0x39) b_.push_back(0xbf);  // f64.reinterpret_i64
            } else if (a.op == 0x38) {
              b_.push_back(0xbe);  // f32.reinterpret_i32
            }
          }
          b_.push_back(a.op);
          leb(b_, s.align);
          leb(b_, s.offset);
        };
        if (a.store) {
          access();
          return;
        }
        mix_into_acc([&] {
          access();
          if (a.op == 0x2a) b_.push_back(0xbc);       // i32.reinterpret_f32
          // This `else` belongs to the second test only. An f32 load thus gets two conversions,
          // first to i32 bits and then to i64, while an f64 load gets one and an i64 load none.
          if (a.op == 0x2b) b_.push_back(0xbd);       // i64.reinterpret_f64
          else if (!a.wide) b_.push_back(0xad);       // i64.extend_i32_u
        });
        return;
      }
      case Stmt::SetLocal: node(s.value), set(L_FIRST + s.local); return;
      case Stmt::Grow:
        mix_into_acc([&] {
          i32c(s.delta);
          // memory.grow gives the old page count, or -1 on failure. The signed extension (0xac)
          // keeps the failure at 64-bit -1, the value the model mixes in.
          b_.insert(b_.end(), {0x40, 0x00, 0xac});
        });
        return;
      case Stmt::Loop:
        // The start value is stored before the counter is set, then the body runs before the first
        // test, so a loop does at least one round even if the variable begins at or above its
        // limit.
        node(s.init), set(L_IND);
        i32c(s.count), set(L_COUNT);
        b_.insert(b_.end(), {0x03, 0x40});
        for (auto& t : s.body) stmt(t);
        get(L_IND), i32c(s.step), b_.push_back(0x6a), set(L_IND);
        // count down; a bounded loop also ends once the variable reaches its limit
        get(L_COUNT), i32c(1), b_.push_back(0x6b), b_.insert(b_.end(), {0x22, (uint8_t)L_COUNT});
        if (s.bounded) {
          // The counter has to become 0 or 1 before the bitwise and. With a counter of 2 and a
          // true comparison, 2 & 1 would be 0 and the loop would end too early.
          i32c(0), b_.push_back(0x47);                                    // i32.ne
          get(L_IND), i32c(s.limit), b_.push_back(0x49), b_.push_back(0x71);  // i32.lt_u, i32.and
        }
        b_.insert(b_.end(), {0x0d, 0x00, 0x0b});
        return;
    }
  }

 private:
  const Program& p_;
  Bytes& b_;
};

// Sections must appear in ascending order of id, so the data section (11) follows the code (10).
// The result is one function of two i32 returning i64, exported as "f", and one memory.
Bytes module_of(const Program& p) {
  Bytes m = {0, 'a', 's', 'm', 1, 0, 0, 0};
  section(m, 1, Bytes{1, 0x60, 2, 0x7f, 0x7f, 1, 0x7e});
  section(m, 3, Bytes{1, 0});
  // The flag 1 says that a maximum follows the minimum.
  Bytes mem = {1, 0x01};
  leb(mem, p.min_pages);
  leb(mem, MAX_PAGES);
  section(m, 5, mem);
  section(m, 7, Bytes{1, 1, 'f', 0x00, 0});
  Bytes body = {2, 6, 0x7f, 1, 0x7e};  // 6 i32 locals, 1 i64
  Emit e(p, body);
  for (auto& s : p.stmts) e.stmt(s);
  body.insert(body.end(), {0x20, (uint8_t)L_ACC, 0x0b});
  Bytes code = {1};
  // The size comes before the body, which is why the body is built in a buffer of its own.
  leb(code, body.size());
  code.insert(code.end(), body.begin(), body.end());
  section(m, 10, code);
  if (!p.data.empty()) {
    Bytes d;
    leb(d, p.data.size());
    for (auto& [at, bytes] : p.data) {
      // An active segment for memory 0: its offset is a constant expression, closed by 0x0b.
      d.push_back(0);
      d.push_back(0x41);
      sleb(d, (int32_t)at);
      d.push_back(0x0b);
      leb(d, bytes.size());
      d.insert(d.end(), bytes.begin(), bytes.end());
    }
    section(m, 11, d);
  }
  return m;
}

// ---- the model ----------------------------------------------------------------------------------
struct Trap {};

class Model {
 public:
  // The buffer has its full size from the start and size_ alone sets what is accessible. As write
  // refuses anything beyond size_, pages added by a grow are still zero, as WebAssembly requires.
  explicit Model(const Program& p) : p_(p), mem_(MAX_PAGES * PAGE, 0), size_(p.min_pages * PAGE) {
    for (auto& [at, bytes] : p.data) std::memcpy(mem_.data() + at, bytes.data(), bytes.size());
  }
  uint64_t accesses = 0;

  // The call's result, or nullopt when it traps (out of bounds: the only trap the program has).
  std::optional<uint64_t> call(uint32_t p0, uint32_t p1) {
    // The remaining slots are zero, like fresh WebAssembly locals. Locals and the accumulator
    // start anew in each call, but memory and its size carry over, including what a call stored
    // before it trapped.
    uint32_t l[9] = {p0, p1};
    // l_ points into this call's frame, so eval and stmt may run only from within call.
    l_ = l;
    acc_ = 0;
    try {
      for (auto& s : p_.stmts) stmt(s);
    } catch (Trap&) {
      return std::nullopt;
    }
    return acc_;
  }
  const uint8_t* bytes() const { return mem_.data(); }
  uint64_t size() const { return size_; }

 private:
  const Program& p_;
  std::vector<uint8_t> mem_;
  uint64_t size_;
  uint32_t* l_ = nullptr;
  uint64_t acc_ = 0;

  uint64_t read(uint32_t addr, uint32_t off, uint32_t n) {
    ++accesses;
    // The sum needs 64 bits: address 0xfffffffc with offset 8 is 0x100000004 and traps, while a
    // 32-bit sum would wrap to 4 and look in bounds.
    uint64_t ea = (uint64_t)addr + off;
    if (ea + n > size_) throw Trap{};
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; ++i) v |= (uint64_t)mem_[ea + i] << (8 * i);
    return v;
  }
  void write(uint32_t addr, uint32_t off, uint32_t n, uint64_t v) {
    ++accesses;
    uint64_t ea = (uint64_t)addr + off;
    // The whole range is checked before the first byte is written, so a store that crosses the end
    // leaves memory unchanged.
    if (ea + n > size_) throw Trap{};
    for (uint32_t i = 0; i < n; ++i) mem_[ea + i] = (uint8_t)(v >> (8 * i));
  }
  uint32_t eval(int i) {
    const Node& n = p_.nodes[(size_t)i];
    switch (n.k) {
      case K::Param: return l_[n.imm];
      case K::Local: return l_[L_FIRST + n.imm];
      case K::Ind: return l_[L_IND];
      case K::Const: return n.imm;
      case K::MemBytes: return (uint32_t)size_;  // (pages << 16) wraps to 0 at 65536 pages only
      // The left operand gets its own statement because C++ does not fix the order of operands.
      // The emitted code goes left to right, and the order decides which load traps first and how
      // many accesses are counted.
      case K::Add: { uint32_t a = eval(n.a); return a + eval(n.b); }
      case K::Sub: { uint32_t a = eval(n.a); return a - eval(n.b); }
      case K::Mul: { uint32_t a = eval(n.a); return a * eval(n.b); }
      case K::And: { uint32_t a = eval(n.a); return a & eval(n.b); }
      case K::Or: { uint32_t a = eval(n.a); return a | eval(n.b); }
      case K::Xor: { uint32_t a = eval(n.a); return a ^ eval(n.b); }
      // The count is masked because C++ leaves a shift by 32 or more undefined, while WebAssembly
      // takes it modulo 32.
      case K::Shl: { uint32_t a = eval(n.a); return a << (eval(n.b) & 31); }
      case K::ShrU: { uint32_t a = eval(n.a); return a >> (eval(n.b) & 31); }
      case K::ShrS: { uint32_t a = eval(n.a); return (uint32_t)((int32_t)a >> (eval(n.b) & 31)); }
      case K::RemU: { uint32_t a = eval(n.a); return a % (eval(n.b) | 1); }
      case K::Load8U: return (uint32_t)read(eval(n.a), n.imm, 1);
      // The casts extend the sign step by step: byte 0x80 becomes -128 and then 0xffffff80.
      case K::Load8S: return (uint32_t)(int32_t)(int8_t)read(eval(n.a), n.imm, 1);
      case K::Load16U: return (uint32_t)read(eval(n.a), n.imm, 2);
      case K::Load16S: return (uint32_t)(int32_t)(int16_t)read(eval(n.a), n.imm, 2);
      case K::Select: {
        uint32_t a = eval(n.a), b = eval(n.b);
        return eval(n.c) ? a : b;
      }
      case K::If: return eval(n.c) ? eval(n.a) : eval(n.b);
    }
    return 0;
  }
  void mix(uint64_t v) { acc_ = acc_ * 31 + v; }
  void stmt(const Stmt& s) {
    switch (s.kind) {
      case Stmt::Mem: {
        const Access& a = ACCESSES[s.access];
        uint32_t addr = eval(s.addr);
        if (a.store) {
          uint32_t v = eval(s.value);
          // The same extension and xor as in Emit::stmt. Narrow stores need no mask here, as write
          // takes just the low bytes.
          uint64_t bits = a.wide ? (uint64_t)(int64_t)(int32_t)v ^ s.mix : v;
          write(addr, s.offset, a.bytes, bits);
          return;
        }
        uint64_t raw = read(addr, s.offset, a.bytes);
        uint64_t v = raw;
        // A signed load extends to its own result type first. Byte 0x80 gives 0xffffff80 for an
        // i32 load, whose upper half is then zero as in the emitted code, but 0xffffffffffffff80
        // for an i64 load.
        if (a.sign) {
          int64_t sx = a.bytes == 1 ? (int8_t)raw : a.bytes == 2 ? (int16_t)raw : (int32_t)raw;
          v = a.wide ? (uint64_t)sx : (uint64_t)(uint32_t)sx;
        }
        mix(v);
        return;
      }
      case Stmt::SetLocal: l_[L_FIRST + s.local] = eval(s.value); return;
      case Stmt::Grow: {
        uint64_t pages = size_ / PAGE;
        // From 3 pages, a delta of 1 succeeds and mixes in 3; a delta of 2 would make 5, so it
        // fails, mixes in -1 and leaves the size as it was.
        if (pages + s.delta <= MAX_PAGES) {
          mix((uint64_t)pages);
          size_ += s.delta * PAGE;
        } else {
          mix((uint64_t)-1);
        }
        return;
      }
      case Stmt::Loop:
        l_[L_IND] = eval(s.init);
        l_[L_COUNT] = s.count;
        for (;;) {
          for (auto& t : s.body) stmt(t);
          // The step is added before the limit is tested, so the test sees the next round's value.
          // The addition wraps at 32 bits, as i32.add does.
          l_[L_IND] += s.step;
          l_[L_COUNT] -= 1;
          bool again = l_[L_COUNT] != 0;
          if (s.bounded) again = (uint32_t)again & (uint32_t)(l_[L_IND] < s.limit);
          if (!again) break;
        }
        return;
    }
  }
};

// ---- the check ----------------------------------------------------------------------------------
struct Stats {
  // Totals over both tiers: a program that passes counts once in `programs` but adds eight calls,
  // four for each tier.
  uint64_t programs = 0, calls = 0, traps = 0, accesses = 0, compiled = 0;
};

// Runs the module on one engine beside a fresh model and returns false at the first difference.
// The arguments come from the shared generator, so the caller must seed it alike for both tiers.
bool check(const EnginePtr& engine, const Program& p, const Bytes& wasm, Stats& st, const char* tier) {
  auto m = Module::compile(engine, wasm.data(), wasm.size());
  if (!m.ok()) {
    std::fprintf(stderr, "%s: generated module refused: %s\n", tier, m.error().c_str());
    return false;
  }
  if (m->info()->native) st.compiled += m->info()->native->compiled;
  Store store(engine);
  store.set_fuel(100'000'000);
  auto inst = instantiate_with(store, *m, {});
  if (!inst.ok()) {
    std::fprintf(stderr, "%s: instantiation failed: %s\n", tier, inst.error().message.c_str());
    return false;
  }
  auto f = inst->typed_func<int64_t(int32_t, int32_t)>("f");
  if (!f.ok()) return false;
  Model model(p);
  // The calls share one instance and one model, so later calls start from the memory that earlier
  // ones left, and stores made before a trap are compared too.
  for (int call = 0; call < 4; ++call) {
    uint32_t a0 = interesting(p.min_pages), a1 = interesting(p.min_pages);
    auto want = model.call(a0, a1);
    auto got = f->call((int32_t)a0, (int32_t)a1);
    st.calls++;
    // When the model traps, the engine must fail with exactly the out-of-bounds code and its
    // standard text. Any other failure counts as a mismatch.
    bool same = want ? got.ok() && (uint64_t)*got == *want
                     : !got.ok() && got.error().trap == TrapCode::MemoryOutOfBounds &&
                           got.error().message == trap_text(TrapCode::MemoryOutOfBounds);
    const MemInst* mem = inst->raw()->mem0;
    // The sizes are compared first, so that memcmp runs only when both sides hold that many bytes.
    bool mem_same = mem->size == model.size() && std::memcmp(mem->base, model.bytes(), model.size()) == 0;
    if (!same || !mem_same) {
      std::fprintf(stderr, "%s: call %d (%u, %u): model %s %llx, engine %s %llx, memory %s\n", tier, call, a0, a1,
                   want ? "returns" : "traps", want ? (unsigned long long)*want : 0ull, got.ok() ? "returns" : "fails",
                   got.ok() ? (unsigned long long)*got : 0ull, mem_same ? "agrees" : "differs");
      if (!got.ok()) std::fprintf(stderr, "  %s\n", got.error().message.c_str());
      return false;
    }
    if (!want) st.traps++;
  }
  st.accesses += model.accesses;
  return true;
}

// A guest access that escaped its check faults on the memory's inaccessible part: say which
// program it was before the crash.
char g_current[96];
// Uses write on a message prepared beforehand, because stdio is not safe inside a signal handler.
// Restoring the default action and raising the signal again lets the process still die from it,
// with the usual exit status.
void on_fault(int sig) {
  ssize_t w = write(2, g_current, strlen(g_current));
  (void)w;
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  uint64_t seed = (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (a == "--seed" && i + 1 < argc) seed = std::strtoull(argv[++i], nullptr, 10);
  }
  // Printed first, so that a run with a clock-based seed can be repeated.
  std::printf("seed %llu\n", (unsigned long long)seed);
  EngineSettings s;
  // The same limit as the module's maximum, so the engine's own cap does not refuse a grow that
  // the model allows.
  s.max_memory_bytes = MAX_PAGES * PAGE;
  s.tier = EngineSettings::Tier::Interpreter;
  EnginePtr interp = *Engine::create(s);
  s.tier = EngineSettings::Tier::Native;
  EnginePtr native = *Engine::create(s);
  std::signal(SIGSEGV, on_fault);
  std::signal(SIGBUS, on_fault);
  Stats st;
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t round = 0;
  while (std::chrono::steady_clock::now() < end) {
    // The clock is read once per 20 programs, so a run may go a little past its time. `round`
    // keeps counting across batches, which gives successive programs different seeds.
    for (int k = 0; k < 20; ++k, ++round) {
      // each program from its own seed, so that a failure can be replayed alone
      rng.seed(seed + round);
      // Filled in before the program is built and run, so the handler has the right seed ready.
      // Passing that seed as --seed makes it round 0 of a new run.
      std::snprintf(g_current, sizeof g_current, "fault in the program of --seed %llu\n", (unsigned long long)(seed + round));
      Program p = random_program();
      Bytes wasm = module_of(p);
      // Drawn once after generation and used to reseed before each tier, so both tiers get the
      // same call arguments however many numbers the first check used up.
      uint64_t arg_state = rng();
      for (const auto& [engine, tier] : {std::pair{interp, "interpreter"}, std::pair{native, "native tier"}}) {
        rng.seed(arg_state);
        if (!check(engine, p, wasm, st, tier)) {
          // Saves the exact bytes that failed, so the module can be examined without generating it
          // again.
          std::ofstream("wasm-addr-fuzz.wasm", std::ios::binary).write((const char*)wasm.data(), (std::streamsize)wasm.size());
          std::fprintf(stderr, "the program of --seed %llu (written to wasm-addr-fuzz.wasm)\n",
                       (unsigned long long)(seed + round));
          return 1;
        }
      }
      st.programs++;
    }
  }
  std::printf("%llu programs, %llu calls, %llu trapped, %llu accesses checked against the model, %llu functions compiled\n",
              (unsigned long long)st.programs, (unsigned long long)st.calls, (unsigned long long)st.traps,
              (unsigned long long)st.accesses, (unsigned long long)st.compiled);
  return 0;
}
