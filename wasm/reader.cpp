// The readers of names, value types and limits.
#include "wasm/reader.h"

namespace qb::wasm::decode {

std::string Reader::name() {
  uint32_t n = u32();
  const uint8_t* s = bytes(n);
  // UTF-8 check
  for (uint32_t i = 0; i < n;) {
    uint8_t c = s[i];
    uint32_t len, cp;
    if (c < 0x80) { i++; continue; }
    if ((c & 0xe0) == 0xc0) { len = 2; cp = c & 0x1f; }
    else if ((c & 0xf0) == 0xe0) { len = 3; cp = c & 0x0f; }
    else if ((c & 0xf8) == 0xf0) { len = 4; cp = c & 0x07; }
    else fail("malformed UTF-8 encoding");
    if (i + len > n) fail("malformed UTF-8 encoding");
    for (uint32_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) fail("malformed UTF-8 encoding");
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp < 0xe000))
      fail("malformed UTF-8 encoding");
    i += len;
  }
  return std::string((const char*)s, n);
}

ValType read_valtype_byte(uint8_t b) {
  switch (b) {
    case (uint8_t)ValType::I32: return ValType::I32;
    case (uint8_t)ValType::I64: return ValType::I64;
    case (uint8_t)ValType::F32: return ValType::F32;
    case (uint8_t)ValType::F64: return ValType::F64;
    case (uint8_t)ValType::FuncRef: return ValType::FuncRef;
    case (uint8_t)ValType::ExternRef: return ValType::ExternRef;
    case (uint8_t)ValType::V128: fail("SIMD (v128) is not supported");
    default: fail("malformed value type");
  }
}
ValType read_reftype(Reader& r) {
  uint8_t b = r.u8();
  if (b == (uint8_t)ValType::FuncRef) return ValType::FuncRef;
  if (b == (uint8_t)ValType::ExternRef) return ValType::ExternRef;
  fail("malformed reference type");
}

Limits read_limits(Reader& r, bool memory) {
  uint8_t flag = r.u8();
  if (flag == 0x02 || flag == 0x03) fail(memory ? "shared memories are not supported" : "malformed limits flags");
  if (flag > 0x01) fail(memory ? "memory64 and other memory flags are not supported" : "malformed limits flags");
  Limits l;
  l.min = r.u32();
  if (flag & 1) l.max = r.u32();
  return l;
}

void check_limits(const Limits& l, uint64_t range, const char* what) {
  if (l.min > range) fail(std::string(what) + " size must be at most " + std::to_string(range) + (std::string(what) == "memory" ? " pages (4GiB)" : ""));
  if (l.max) {
    if (*l.max > range) fail(std::string(what) + " size must be at most " + std::to_string(range) + (std::string(what) == "memory" ? " pages (4GiB)" : ""));
    if (l.min > *l.max) fail("size minimum must not be greater than maximum");
  }
}

}  // namespace qb::wasm::decode
