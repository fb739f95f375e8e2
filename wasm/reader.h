// The byte reader of the binary format (LEB128 numbers, floats, names) and the readers of
// value types and limits. A malformed input throws DecodeError, which compile_module turns
// into its error text.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>

#include "wasm/internal.h"

namespace qb::wasm::decode {

struct DecodeError {
  std::string msg;
};
[[noreturn]] inline void fail(std::string m) { throw DecodeError{std::move(m)}; }

constexpr uint32_t MAX_PAGES = 65536;
constexpr uint32_t MAX_LOCALS = 50000;
constexpr uint32_t MAX_FUNCS = 1000000;

struct Reader {
  const uint8_t* p;
  const uint8_t* end;

  bool eof() const { return p >= end; }
  size_t left() const { return (size_t)(end - p); }
  uint8_t u8() {
    if (p >= end) fail("unexpected end");
    return *p++;
  }
  uint32_t u32() {
    uint32_t r = 0;
    for (int i = 0;; ++i) {
      uint8_t b = u8();
      if (i == 4) {
        if (b & 0x80) fail("integer representation too long");
        if (b & 0x70) fail("integer too large");
      }
      r |= (uint32_t)(b & 0x7f) << (7 * i);
      if (!(b & 0x80)) return r;
    }
  }
  int64_t sleb(int bits) {
    uint64_t r = 0;
    int shift = 0;
    int maxb = (bits + 6) / 7;
    uint8_t b = 0;
    for (int i = 0;; ++i) {
      b = u8();
      if (i == maxb - 1) {
        if (b & 0x80) fail("integer representation too long");
        int used = bits - 7 * i;
        uint8_t mask = (uint8_t)((0x7f >> (used - 1)) << (used - 1)) & 0x7f;
        uint8_t v = b & 0x7f;
        if ((v & mask) != 0 && (v & mask) != mask) fail("integer too large");
      }
      r |= (uint64_t)(b & 0x7f) << shift;
      shift += 7;
      if (!(b & 0x80)) break;
    }
    if (shift < 64 && (b & 0x40)) r |= ~0ull << shift;
    return (int64_t)r;
  }
  uint32_t f32bits() {
    if (left() < 4) fail("unexpected end");
    uint32_t v;
    std::memcpy(&v, p, 4);
    p += 4;
    return v;
  }
  uint64_t f64bits() {
    if (left() < 8) fail("unexpected end");
    uint64_t v;
    std::memcpy(&v, p, 8);
    p += 8;
    return v;
  }
  const uint8_t* bytes(size_t n) {
    if (left() < n) fail("unexpected end");
    const uint8_t* q = p;
    p += n;
    return q;
  }
  std::string name();  // checked UTF-8

};

ValType read_valtype_byte(uint8_t b);
inline ValType read_valtype(Reader& r) { return read_valtype_byte(r.u8()); }
ValType read_reftype(Reader& r);
Limits read_limits(Reader& r, bool memory);
void check_limits(const Limits& l, uint64_t range, const char* what);

}  // namespace qb::wasm::decode
