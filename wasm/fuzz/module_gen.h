// Random and mutated modules for the engine's fuzzers: plausible instruction sequences (most
// fail validation somewhere, the rest run) and byte-level mutations of any module.
#pragma once
#include <cstdint>
#include <random>
#include <vector>

namespace qb::wasm::fuzz {

using Bytes = std::vector<uint8_t>;

inline std::mt19937_64 rng;
inline uint64_t rnd(uint64_t n) { return n ? rng() % n : 0; }

inline void leb(Bytes& b, uint64_t v) {
  do {
    uint8_t c = v & 0x7f;
    v >>= 7;
    if (v) c |= 0x80;
    b.push_back(c);
  } while (v);
}
inline void sleb(Bytes& b, int64_t v) {
  bool more = true;
  while (more) {
    uint8_t c = v & 0x7f;
    v >>= 7;
    if ((v == 0 && !(c & 0x40)) || (v == -1 && (c & 0x40))) more = false;
    else c |= 0x80;
    b.push_back(c);
  }
}
inline void section(Bytes& m, uint8_t id, const Bytes& body) {
  m.push_back(id);
  leb(m, body.size());
  m.insert(m.end(), body.begin(), body.end());
}

inline const uint8_t VALUE_TYPE_BYTES[] = {0x7f, 0x7e, 0x7d, 0x7c};

// One of the forms the native tier selects by operand: products with constants at and around
// each shift/lea form (i32, and i64 with its high half kept), either side; an f64 chain whose
// intermediate results may be new NaNs (inf - inf, 0 * inf) read by the next operator, a
// comparison or a sign operator. Into i32 local a (or f64 local 4/5) of a homed loop.
inline void edge_forms(Bytes& body, uint32_t first, uint32_t a, uint32_t b) {
  auto get = [&](uint32_t k) { body.push_back(0x20), leb(body, first + k); };
  auto set = [&](uint32_t k) { body.push_back(0x21), leb(body, first + k); };
  static const int64_t C32[] = {0, 1, -1, 2, 3, 5, 7, 9, 17, 24, 31, 33, -8, -9, 0x7fffffff, INT32_MIN, INT32_MIN + 1,
                                0x40000000, 1 << 20, 11};
  static const int64_t C64[] = {1ll << 32, (1ll << 32) + 1, (1ll << 32) - 1, INT64_MIN, INT64_MAX, -1, 3ll << 40, 31, 9,
                                -(1ll << 40), 5, 0};
  static const uint64_t F[] = {0x7ff0000000000000ull, 0xfff0000000000000ull, 0, 0x3ff8000000000000ull,
                               0x7ff4000000000001ull};  // inf, -inf, 0, 1.5, a signalling NaN
  auto f64c = [&]() { body.push_back(0x44); uint64_t v = F[rnd(5)]; for (int i = 0; i < 8; ++i) body.push_back((uint8_t)(v >> 8 * i)); };
  switch (rnd(4)) {
    case 0: {
      int64_t c = C32[rnd(20)];
      if (rnd(2)) get(b), body.push_back(0x41), sleb(body, c);
      else body.push_back(0x41), sleb(body, c), get(b);
      body.push_back(0x6c), set(a);  // i32.mul
      break;
    }
    case 1:
      // (i64.extend_i32_s b) * c, its high half: the i64 forms and their wrap-around
      get(b), body.push_back(0xac), body.push_back(0x42), sleb(body, C64[rnd(12)]), body.push_back(0x7e);
      if (rnd(2)) body.push_back(0x42), sleb(body, 32), body.push_back(0x88);  // i64.shr_u
      body.push_back(0xa7), set(a);  // i32.wrap_i64
      break;
    case 2: {
      // f = (f op g) op' const op'' h, maybe through neg or copysign at the end
      static const uint8_t OPS[] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5};  // add sub mul div min max
      uint32_t f = 4 + (uint32_t)rnd(2), g = 4 + (uint32_t)rnd(2);
      get(f);
      if (rnd(2)) f64c();
      else get(g);
      body.push_back(OPS[rnd(4)]);
      f64c(), body.push_back(OPS[rnd(6)]);
      if (rnd(2)) get(g), body.push_back(OPS[rnd(6)]);
      if (rnd(3) == 0) body.push_back(rnd(2) ? 0x9a : 0x99);  // neg, abs
      set(f);
      break;
    }
    default: {
      // a comparison of a fresh result
      static const uint8_t CMP[] = {0x61, 0x62, 0x63, 0x64, 0x65, 0x66};  // eq ne lt gt le ge
      get(4 + (uint32_t)rnd(2)), f64c(), body.push_back(rnd(2) ? 0xa1 : 0xa2);
      f64c(), body.push_back(CMP[rnd(6)]), set(a);
      break;
    }
  }
}

// A body of one loop over four i32 locals (first..first+3) and two f64 locals (first+4, +5),
// always valid: locals written on one arm of an if and read after it, values carried round
// the loop, the host import (`host`, i32 -> i32; -1: none), the leaf import (`leaf`, () -> i32;
// -1: none) and a small function (`callee`, five i32 -> i32, see small_callee; -1: none) called
// in it, ways out from the middle, stores of the locals, f64 NaN bits kept through a local. The
// native tier keeps such a loop's locals in registers across its joins and calls.
inline void homed_loop(Bytes& body, uint32_t first, int64_t host, int64_t callee = -1, int64_t leaf = -1) {
  auto get = [&](uint32_t k) { body.push_back(0x20), leb(body, first + k); };
  auto set = [&](uint32_t k) { body.push_back(0x21), leb(body, first + k); };
  auto i32c = [&](int64_t v) { body.push_back(0x41), sleb(body, v); };
  static const uint8_t BIN[] = {0x6a, 0x6b, 0x6c, 0x71, 0x72, 0x73, 0x77};  // add sub mul and or xor rotl
  static const uint8_t CMP[] = {0x46, 0x47, 0x49, 0x4b, 0x4d, 0x4f};        // eq ne lt_u gt_u le_u ge_u
  for (uint32_t k = 0; k < 4; ++k) i32c((int64_t)rnd(7)), set(k);
  body.insert(body.end(), {0x02, 0x40, 0x03, 0x40});  // block, loop
  int n = 2 + (int)rnd(7);
  for (int j = 0; j < n; ++j) {
    uint32_t a = (uint32_t)rnd(3), b = (uint32_t)rnd(4), c = (uint32_t)rnd(4);  // local 3 is the count
    if (rnd(5) == 0) {
      edge_forms(body, first, a, b);
      continue;
    }
    switch (rnd(15)) {  // 9 and 10 need the callee, 14 and up: the default
      case 0: get(b), get(c), body.push_back(BIN[rnd(7)]), set(a); break;
      case 1:
        get(b), i32c(1), body.push_back(0x71), body.insert(body.end(), {0x04, 0x40});
        get(a), i32c((int64_t)rnd(50)), body.push_back(BIN[rnd(7)]), set(a);
        body.push_back(0x05);
        get(c), get(b), body.push_back(BIN[rnd(7)]), set(c == 3 ? a : c);
        body.push_back(0x0b);
        break;
      case 2:
        if (leaf >= 0 && rnd(2)) {
          // its value into a local, or a way out when it is 0
          body.push_back(0x10), leb(body, (uint64_t)leaf);
          if (rnd(2)) set(a);
          else body.insert(body.end(), {0x45, 0x0d, 0x01});  // i32.eqz, br_if out
          break;
        }
        if (host < 0) break;
        get(b), body.push_back(0x10), leb(body, (uint64_t)host), set(a);
        break;
      case 3: get(a), get(b), body.push_back(CMP[rnd(6)]), body.insert(body.end(), {0x0d, 0x01}); break;  // br_if out
      case 4: {
        uint32_t f = 4 + (uint32_t)rnd(2);
        get(f), get(a), body.push_back(0xb7), body.push_back(0xa0), set(f);  // f64.add, convert_i32_s
        break;
      }
      case 5: get(a), i32c(0xffc), body.push_back(0x71), get(b), body.insert(body.end(), {0x36, 0x02, 0x00}); break;
      case 6: {
        uint32_t f = 4 + (uint32_t)rnd(2);
        i32c(0x100 + 8 * (int64_t)rnd(8)), get(f), body.insert(body.end(), {0x39, 0x03, 0x00});  // f64.store
        break;
      }
      case 7: {
        // a NaN (or other) bit pattern into a float local
        static const uint64_t BITS[] = {0x7ff4000000000001ull, 0xfff8000000000123ull, 0x7ff8000000000000ull,
                                        0x8000000000000000ull, 0x3ff0000000000000ull};
        body.push_back(0x42), sleb(body, (int64_t)BITS[rnd(5)]), body.push_back(0xbf), set(4 + (uint32_t)rnd(2));
        break;
      }
      case 9: case 10:
        // the loop's locals and a constant as the callee's parameters (the first four go in
        // registers), its result into a local read again
        if (callee < 0) break;
        for (int q = 0; q < 5; ++q)
          if (rnd(5)) get((uint32_t)rnd(4));
          else i32c((int64_t)rnd(80));
        body.push_back(0x10), leb(body, (uint64_t)callee), set(a);
        break;
      case 11: {
        // arithmetic that neither traps nor stores, then a way out of a block that costs less
        // than staying (its charge made together with the one before), a store on the longer way
        uint32_t f = 4 + (uint32_t)rnd(2);
        body.insert(body.end(), {0x02, 0x40});
        get(b), get(c), body.push_back(BIN[rnd(7)]), i32c((int64_t)rnd(9)), body.push_back(BIN[rnd(7)]), set(a);
        if (rnd(2)) get(f), get(f), body.push_back(0xa2), set(f);  // f64.mul
        if (rnd(2)) {
          // a division by a constant: quiet unless by 0 (or a signed quotient by -1)
          static const int64_t DIVISORS[] = {0, -1, 1, 7, 97};
          get(b), i32c(DIVISORS[rnd(5)]), body.push_back((uint8_t)(0x6d + rnd(4))), set(a);  // div_s div_u rem_s rem_u
        }
        get(a), i32c((int64_t)rnd(40)), body.push_back(CMP[rnd(6)]), body.insert(body.end(), {0x0d, 0x00});
        get(c), get(a), body.push_back(BIN[rnd(7)]), set(c == 3 ? a : c);
        get(a), i32c(0xffc), body.push_back(0x71), get(b), body.insert(body.end(), {0x36, 0x02, 0x00});
        body.push_back(0x0b);
        break;
      }
      case 12: {
        // a constant that only a branch's taken way keeps (the way on writes the local first)
        static const uint64_t BITS[] = {0x7ff4000000000001ull, 0x8000000000000000ull, 0, 0x3ff0000000000000ull};
        bool fl = rnd(2);
        uint32_t f = 4 + (uint32_t)rnd(2);
        body.insert(body.end(), {0x02, 0x40});
        if (fl) {
          uint64_t v = BITS[rnd(4)];
          body.push_back(0x44);
          for (int q = 0; q < 8; ++q) body.push_back((uint8_t)(v >> (8 * q)));
          set(f);
        } else {
          i32c((int64_t)rnd(100) - 20), set(a);
        }
        get(b), get(c), body.push_back(CMP[rnd(6)]), body.insert(body.end(), {0x0d, 0x00});
        if (fl) get(b), body.push_back(0xb7), set(f);  // f64.convert_i32_s
        else get(b), get(c), body.push_back(BIN[rnd(7)]), set(a);
        body.push_back(0x0b);
        break;
      }
      case 13: {
        // a value no way reads: a chain into a local written again before any read (maybe only
        // on the way on, the way out reading it), or dropped; a division in it that may trap
        get(b), get(c), body.push_back(BIN[rnd(7)]), i32c((int64_t)rnd(40)), body.push_back(BIN[rnd(7)]);
        if (rnd(3) == 0) {
          static const int64_t DIVISORS[] = {0, -1, 3};
          i32c(DIVISORS[rnd(3)]), body.push_back((uint8_t)(0x6d + rnd(4)));
        }
        if (rnd(4) == 0) {
          body.push_back(0x1a);  // drop
          break;
        }
        set(a);
        if (rnd(2)) get(b), get(c), body.push_back(CMP[rnd(6)]), body.insert(body.end(), {0x0d, 0x01});  // br_if out
        get(c), i32c((int64_t)rnd(9)), body.push_back(BIN[rnd(7)]), set(a);
        break;
      }
      case 8:  // through the mutable global
        if (rnd(2)) get(b), body.insert(body.end(), {0x24, 0x00});
        else body.insert(body.end(), {0x23, 0x00}), set(a);
        break;
      default: get(4 + (uint32_t)rnd(2)), get(4 + (uint32_t)rnd(2)), body.push_back(0x61), get(a), body.push_back(0x6a), set(a); break;
    }
  }
  // the count: round again while below a small bound
  get(3), i32c(1), body.push_back(0x6a), body.push_back(0x22), leb(body, first + 3);
  i32c(1 + (int64_t)rnd(30)), body.push_back(0x49), body.insert(body.end(), {0x0d, 0x00, 0x0b, 0x0b});
  // what the locals hold at the end goes to memory
  for (uint32_t k = 0; k < 4; ++k) i32c(0x200 + 4 * k), get(k), body.insert(body.end(), {0x36, 0x02, 0x00});
  for (uint32_t k = 4; k < 6; ++k) i32c(0x200 + 8 * k), get(k), body.insert(body.end(), {0x39, 0x03, 0x00});
}

// The body of a function without a loop, five i32 parameters -> i32, for homed loops to call:
// temporaries in many registers, an integer through a float, the host import (`host`; -1: none)
// called, a store, and a trap when its last parameter hits `trap_at` (modulo 64). Or, when
// `straight`, integer code without a branch or call that the native tier emits in its callers:
// a store, a load past the end of the memory when the last parameter is 16 or more.
inline void small_callee(Bytes& body, int64_t host, uint32_t trap_at, bool straight = false) {
  auto get = [&](uint32_t k) { body.push_back(0x20), leb(body, k); };
  auto set = [&](uint32_t k) { body.push_back(0x21), leb(body, k); };
  body.insert(body.end(), {2, 1, 0x7f, 1, 0x7c});  // locals 5 (i32) and 6 (f64)
  get(0), get(1), body.push_back(0x6a), get(2), body.push_back(0x6c), set(5);  // add, mul
  if (straight) {
    get(1), body.push_back(0x41), sleb(body, 0xffc), body.push_back(0x71), get(0);
    body.insert(body.end(), {0x36, 0x02, 0x04});  // i32.store offset=4
    get(4), body.insert(body.end(), {0x41, 0x0c, 0x74, 0x28, 0x02, 0x00});  // load at the last parameter << 12
    get(5), body.push_back(0x73), get(3), body.push_back(0x77);  // xor, rotl
    body.push_back(0x0b);
    return;
  }
  if (host >= 0) get(5), body.push_back(0x10), leb(body, (uint64_t)host), set(5);
  get(3), body.push_back(0xb8), get(4), body.push_back(0xb7), body.push_back(0xa2), set(6);  // convert_u, convert_s, f64.mul
  get(4), body.insert(body.end(), {0x41, 0x3f, 0x71, 0x41}), sleb(body, trap_at);
  body.insert(body.end(), {0x46, 0x04, 0x40, 0x00, 0x0b});  // and 63, eq: unreachable
  get(1), body.push_back(0x41), sleb(body, 0xffc), body.push_back(0x71), get(0);
  body.insert(body.end(), {0x36, 0x02, 0x00});  // i32.store
  get(5), get(6), body.insert(body.end(), {0xfc, 0x06, 0xa7, 0x73}), get(3), body.push_back(0x77);  // trunc_sat_s, wrap, xor, rotl
  body.push_back(0x0b);
}

// A random module whose bodies are plausible instruction sequences: most fail validation at
// some point, the rest run.
inline Bytes random_module() {
  Bytes m = {0, 'a', 's', 'm', 1, 0, 0, 0};
  int ntypes = 1 + (int)rnd(3);
  Bytes types;
  leb(types, ntypes);
  std::vector<int> result_of(ntypes, -1);  // per type: its result's type byte, or -1
  for (int i = 0; i < ntypes; ++i) {
    types.push_back(0x60);
    int np = (int)rnd(3), nr = (int)rnd(2);
    leb(types, np);
    for (int k = 0; k < np; ++k) types.push_back(VALUE_TYPE_BYTES[rnd(4)]);
    leb(types, nr);
    for (int k = 0; k < nr; ++k) types.push_back(VALUE_TYPE_BYTES[rnd(4)]), result_of[i] = types.back();
  }
  // half of the modules import a host function i32 -> i32 (function 0), half of those a leaf
  // () -> i32 as well (h.n, function 1)
  bool with_host = rnd(2), with_leaf = with_host && rnd(2);
  if (with_host) {
    types.insert(types.end(), {0x60, 1, 0x7f, 1, 0x7f});
    types[0]++;  // ntypes < 128: one byte
  }
  if (with_leaf) {
    types.insert(types.end(), {0x60, 0, 1, 0x7f});
    types[0]++;
  }
  // and the small function homed loops call (five i32 -> i32, the last function)
  const uint32_t callee_type = ntypes + (with_host ? 1 : 0) + (with_leaf ? 1 : 0);
  types.insert(types.end(), {0x60, 5, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 1, 0x7f});
  types[0]++;
  section(m, 1, types);
  const uint32_t nimp = (with_host ? 1 : 0) + (with_leaf ? 1 : 0);
  if (with_leaf)
    section(m, 2, Bytes{2, 1, 'h', 1, 'h', 0x00, (uint8_t)ntypes, 1, 'h', 1, 'n', 0x00, (uint8_t)(ntypes + 1)});
  else if (with_host)
    section(m, 2, Bytes{1, 1, 'h', 1, 'h', 0x00, (uint8_t)ntypes});
  int nf = 1 + (int)rnd(3);
  Bytes funcs;
  leb(funcs, nf + 1);
  std::vector<int> type_of(nf);
  for (int i = 0; i < nf; ++i) type_of[i] = (int)rnd(ntypes), leb(funcs, type_of[i]);
  leb(funcs, callee_type);
  section(m, 3, funcs);
  section(m, 4, Bytes{1, 0x70, 0x00, 4});
  section(m, 5, Bytes{1, 0x01, 1, 2});
  section(m, 6, Bytes{1, 0x7f, 1, 0x41, 0, 0x0b});
  Bytes ex;
  leb(ex, nf);
  for (int i = 0; i < nf; ++i) {
    ex.push_back(1);
    ex.push_back('a' + i);
    ex.push_back(0);
    leb(ex, i + nimp);
  }
  section(m, 7, ex);
  Bytes elem = {1, 0x00, 0x41, 0x00, 0x0b};
  leb(elem, nf);
  for (int i = 0; i < nf; ++i) leb(elem, i + nimp);
  section(m, 9, elem);
  section(m, 12, Bytes{1});
  Bytes code;
  leb(code, nf + 1);
  for (int i = 0; i < nf; ++i) {
    Bytes body;
    // a quarter of the bodies are only walking loops (always valid, so they run), some a loop
    // with locals in registers
    bool loops_only = rnd(4) == 0, homed = !loops_only && rnd(5) == 0;
    if (homed) {
      body.insert(body.end(), {2, 4, 0x7f, 2, 0x7c});
      // the type's parameters come first (at most 2)
      uint32_t np = 0;
      {
        size_t at = 1;  // past the count
        for (int t = 0; t < type_of[i]; ++t) {
          at += 1;
          at += 1 + types[at];
          at += 1 + types[at];
        }
        np = types[at + 1];
      }
      homed_loop(body, np, with_host ? 0 : -1, rnd(3) ? (int64_t)(nimp + nf) : -1, with_leaf ? 1 : -1);
    } else {
      body.push_back(1);
      body.push_back(2);
      body.push_back(VALUE_TYPE_BYTES[rnd(4)]);
      int n = loops_only ? 1 + (int)rnd(3) : (int)rnd(40);
      int depth = 0;
      for (int k = 0; k < n; ++k) {
        uint8_t op;
        switch (loops_only ? 13 + (int)rnd(2) : rnd(15)) {
          case 0: op = 0x41; body.push_back(op); sleb(body, (int64_t)rng() >> rnd(64)); continue;
          case 1: op = 0x20; body.push_back(op); leb(body, rnd(4)); continue;
          case 2: op = 0x21 + rnd(2); body.push_back(op); leb(body, rnd(4)); continue;
          case 3: body.push_back(0x02 + rnd(3)); body.push_back(rnd(2) ? 0x40 : VALUE_TYPE_BYTES[rnd(4)]); depth++; continue;
          case 4: if (depth) { body.push_back(0x0b); depth--; } continue;
          case 5: body.push_back(0x0c + rnd(2)); leb(body, rnd(depth + 1)); continue;
          case 6: body.push_back(0x28 + rnd(22)); body.push_back(rnd(4)); leb(body, rnd(70000)); continue;
          case 7: body.push_back(0x10); leb(body, rnd(nf + nimp)); continue;
          case 8: body.push_back(0x11); leb(body, rnd(ntypes)); body.push_back(0); continue;
          case 9: body.push_back(0x42); sleb(body, (int64_t)rng()); continue;
          case 10: body.push_back(0xfc); leb(body, rnd(18)); for (int q = 0; q < 2; ++q) body.push_back(0); continue;
          case 11: {
            // f32/f64 constants, NaN payloads and signed zeros among them
            static const uint64_t SPECIAL[] = {0, 0x8000000000000000ull, 0x7ff8000000000001ull, 0xfff0000000000000ull,
                                               0x7fc00001ull, 0x80000000ull, 0x3ff0000000000000ull};
            bool wide = rnd(2);
            uint64_t v = rnd(3) ? rng() : SPECIAL[rnd(7)];
            body.push_back(wide ? 0x44 : 0x43);
            for (int q = 0; q < (wide ? 8 : 4); ++q) body.push_back((uint8_t)(v >> (8 * q)));
            continue;
          }
          case 12: body.push_back(0x25 + rnd(2)); body.push_back(0); continue;  // table.get / table.set
          case 13: {
            // a loop testing its exit at the head (on the mutable global) whose body walks an
            // address over the end of memory, maybe after growing it: compiled, its back edge tests
            // the exit itself, and the access faults in the guard region part way through
            if (rnd(3) == 0) body.insert(body.end(), {0x41, 0x01, 0x40, 0x00, 0x1a});  // memory.grow 1, dropped
            body.insert(body.end(), {0x02, 0x40, 0x03, 0x40, 0x23, 0x00, 0x41});
            sleb(body, 1 + (int64_t)rnd(40));
            body.insert(body.end(), {0x4e, 0x0d, 0x01});
            if (rnd(2)) {
              // right after the exit test: arithmetic, then a branch charged together with it
              // (the back edges pay both), the longer way storing
              body.insert(body.end(), {0x02, 0x40, 0x23, 0x00, 0x41});
              sleb(body, 1 + (int64_t)rnd(7));
              body.insert(body.end(), {0x6c, 0x41});
              sleb(body, (int64_t)rnd(4));
              body.insert(body.end(), {0x71, 0x45, 0x0d, 0x00, 0x41});
              sleb(body, (int64_t)(8 * rnd(64)));
              body.insert(body.end(), {0x23, 0x00, 0x36, 0x02, 0x00, 0x0b});
            }
            body.insert(body.end(), {0x23, 0x00, 0x41});
            sleb(body, (int64_t)rnd(9));
            body.insert(body.end(), {0x6c, 0x41});
            sleb(body, (int64_t)(65536 * (1 + rnd(2))) - (int64_t)rnd(200));
            body.push_back(0x6a);
            static const uint8_t ACCESS[] = {0x28, 0x29, 0x2d, 0x2f, 0x35, 0x2b};  // loads of 4, 8, 1, 2, 4, 8 bytes
            if (rnd(2)) {
              body.push_back(ACCESS[rnd(6)]);
              body.push_back(0);
              leb(body, rnd(3) ? rnd(16) : rnd(70000));
              body.push_back(0x1a);
            } else {
              body.push_back(0x41);
              sleb(body, (int64_t)rng() >> 40);
              body.push_back(rnd(2) ? 0x36 : 0x3b);  // i32.store / i32.store16
              body.push_back(0);
              leb(body, rnd(16));
            }
            body.insert(body.end(), {0x23, 0x00, 0x41, 0x01, 0x6a, 0x24, 0x00, 0x0c, 0x00, 0x0b, 0x0b});
            continue;
          }
          case 14: {
            // a rotated loop on the mutable global: a store whose value is computed after its
            // shifted address (folded into the store), walking into the end of memory, then a
            // call of the small function and only quiet instructions up to the back edge
            body.insert(body.end(), {0x02, 0x40, 0x03, 0x40, 0x23, 0x00, 0x41});
            sleb(body, 1 + (int64_t)rnd(40));
            body.insert(body.end(), {0x4e, 0x0d, 0x01, 0x23, 0x00, 0x41, 0x01, 0x6a, 0x24, 0x00});
            uint32_t sh = (uint32_t)rnd(4);
            body.insert(body.end(), {0x23, 0x00, 0x41});
            sleb(body, (int64_t)(65536u >> sh) - (int64_t)rnd(24));
            body.insert(body.end(), {0x6a, 0x41, (uint8_t)sh, 0x74, 0x23, 0x00, 0x41});
            sleb(body, (int64_t)rnd(1000) - 500);
            body.push_back(0x6c);
            if (rnd(3) == 0) {
              // the value's own load may fault first
              body.insert(body.end(), {0x23, 0x00, 0x41, 0x0c, 0x6c, 0x28, 0x02});
              leb(body, 65536 - 48 - rnd(40));
              body.push_back(0x6a);
            }
            static const uint8_t STORE[] = {0x36, 0x37, 0x38, 0x39};  // i32, i64, f32, f64
            uint8_t so = STORE[rnd(4)];
            if (so == 0x37) body.push_back(0xac);                        // i64.extend_i32_s
            if (so == 0x38) body.push_back(0xbe);                        // f32.reinterpret_i32
            if (so == 0x39) body.insert(body.end(), {0xac, 0xbf});       // as i64, f64.reinterpret
            body.push_back(so);
            body.push_back(so == 0x37 || so == 0x39 ? 3 : 2);
            leb(body, rnd(3) ? rnd(16) : rnd(70000));
            for (int q = 0; q < 5; ++q) {
              if (rnd(2)) body.insert(body.end(), {0x23, 0x00});
              else body.push_back(0x41), sleb(body, (int64_t)rnd(80));
            }
            body.push_back(0x10), leb(body, (uint64_t)(nimp + nf));
            body.push_back(0x41), sleb(body, (int64_t)rnd(1 << 20));
            body.insert(body.end(), {0x73, 0x41, 0x03, 0x77, 0x1a, 0x0c, 0x00, 0x0b, 0x0b});
            continue;
          }
          default: body.push_back(0x45 + rnd(0xc5 - 0x45)); continue;
        }
      }
      while (depth--) body.push_back(0x0b);
    }
    if ((loops_only || homed) && result_of[type_of[i]] >= 0) {
      // the function's result: a zero of its type
      static const std::pair<uint8_t, int> ZERO[] = {{0x41, 1}, {0x42, 1}, {0x43, 4}, {0x44, 8}};
      auto [op, bytes] = ZERO[0x7f - result_of[type_of[i]]];
      body.push_back(op);
      body.insert(body.end(), (size_t)bytes, 0);
    }
    body.push_back(0x0b);
    leb(code, body.size());
    code.insert(code.end(), body.begin(), body.end());
  }
  {
    Bytes body;
    small_callee(body, with_host ? 0 : -1, (uint32_t)rnd(64), rnd(2));
    leb(code, body.size());
    code.insert(code.end(), body.begin(), body.end());
  }
  section(m, 10, code);
  section(m, 11, Bytes{1, 0x01, 3, 'a', 'b', 'c'});
  return m;
}

inline void mutate(Bytes& b) {
  int n = 1 + (int)rnd(4);
  for (int i = 0; i < n; ++i) {
    size_t sz = b.size();
    switch (rnd(6)) {
      case 0: if (sz) b[rnd(sz)] ^= (uint8_t)(1u << rnd(8)); break;
      case 1: if (sz) b[rnd(sz)] = (uint8_t)rng(); break;
      case 2: b.insert(b.begin() + rnd(sz + 1), (uint8_t)rng()); break;
      case 3: if (sz) b.erase(b.begin() + rnd(sz)); break;
      case 4: if (sz > 8) b.resize(8 + rnd(sz - 8)); break;
      case 5: if (sz) b[rnd(sz)] = (uint8_t[]){0x00, 0x7f, 0x80, 0xff, 0x0b, 0x40}[rnd(6)]; break;
    }
  }
}

}  // namespace qb::wasm::fuzz
