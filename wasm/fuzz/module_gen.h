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
  section(m, 1, types);
  int nf = 1 + (int)rnd(3);
  Bytes funcs;
  leb(funcs, nf);
  std::vector<int> type_of(nf);
  for (int i = 0; i < nf; ++i) type_of[i] = (int)rnd(ntypes), leb(funcs, type_of[i]);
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
    leb(ex, i);
  }
  section(m, 7, ex);
  Bytes elem = {1, 0x00, 0x41, 0x00, 0x0b};
  leb(elem, nf);
  for (int i = 0; i < nf; ++i) leb(elem, i);
  section(m, 9, elem);
  section(m, 12, Bytes{1});
  Bytes code;
  leb(code, nf);
  for (int i = 0; i < nf; ++i) {
    Bytes body;
    body.push_back(1);
    body.push_back(2);
    body.push_back(VALUE_TYPE_BYTES[rnd(4)]);
    // a quarter of the bodies are only walking loops (always valid, so they run)
    bool loops_only = rnd(4) == 0;
    int n = loops_only ? 1 + (int)rnd(3) : (int)rnd(40);
    int depth = 0;
    for (int k = 0; k < n; ++k) {
      uint8_t op;
      switch (loops_only ? 13 : rnd(15)) {
        case 0: op = 0x41; body.push_back(op); sleb(body, (int64_t)rng() >> rnd(64)); continue;
        case 1: op = 0x20; body.push_back(op); leb(body, rnd(4)); continue;
        case 2: op = 0x21 + rnd(2); body.push_back(op); leb(body, rnd(4)); continue;
        case 3: body.push_back(0x02 + rnd(3)); body.push_back(rnd(2) ? 0x40 : VALUE_TYPE_BYTES[rnd(4)]); depth++; continue;
        case 4: if (depth) { body.push_back(0x0b); depth--; } continue;
        case 5: body.push_back(0x0c + rnd(2)); leb(body, rnd(depth + 1)); continue;
        case 6: body.push_back(0x28 + rnd(22)); body.push_back(rnd(4)); leb(body, rnd(70000)); continue;
        case 7: body.push_back(0x10); leb(body, rnd(nf)); continue;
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
          body.insert(body.end(), {0x4e, 0x0d, 0x01, 0x23, 0x00, 0x41});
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
        default: body.push_back(0x45 + rnd(0xc5 - 0x45)); continue;
      }
    }
    while (depth--) body.push_back(0x0b);
    if (loops_only && result_of[type_of[i]] >= 0) {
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
