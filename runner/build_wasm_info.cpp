/*
 * Walks a module's sections in file order and collects function types, imports and exports. One
 * Reader steps over the section headers and a second one, cut to the section's size, decodes the
 * contents. A read that fails sets `bad` in its Reader instead of throwing, and the loops stop on
 * it, so the caller turns it into one error per section. Types must come before the imports and
 * exports that refer to them, because the lookups use what has been gathered so far.
 */
#include "runner/build_wasm_info.h"

#include <fmt/format.h>

namespace qb {
namespace {

// `p` never passes `b.size()`, since each step checks the rest first; the subtraction in name()
// relies on that to not wrap. Once `bad` is set it stays set.
struct Reader {
  std::span<const uint8_t> b;
  size_t p = 0;
  bool bad = false;

  bool more() const { return p < b.size(); }
  uint8_t byte() {
    if (p >= b.size()) {
      bad = true;
      return 0;
    }
    return b[p++];
  }
  // LEB128: seven bits per byte, lowest group first, the high bit meaning that more follow. 0x80
  // 0x01 gives 0 + (1 << 7) = 128. Five bytes can carry 35 bits, hence the 64-bit sum and the
  // range check at the end.
  uint32_t u32() {
    uint64_t v = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      uint8_t x = byte();
      if (bad) return 0;
      v |= uint64_t(x & 0x7F) << shift;
      if (!(x & 0x80)) {
        if (v > 0xFFFFFFFFu) bad = true;
        return uint32_t(v);
      }
    }
    bad = true;
    return 0;
  }
  std::string name() {
    uint32_t n = u32();
    if (bad || n > b.size() - p) {
      bad = true;
      return {};
    }
    std::string s(reinterpret_cast<const char*>(b.data() + p), n);
    p += n;
    return s;
  }
  void limits() {
    uint8_t flag = byte();
    u32();
    // Bit 0 of the flag says that a maximum follows the minimum.
    if (flag & 1) u32();
  }
};

}  // namespace

Result<WasmInfo> read_wasm_info(std::span<const uint8_t> bytes) {
  static const uint8_t head[8] = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
  if (bytes.size() < 8 || !std::equal(head, head + 8, bytes.begin()))
    return err("kein WebAssembly-Modul (Kopf fehlt)");
  WasmInfo info;
  std::vector<WasmFuncType> types;
  std::vector<uint32_t> func_types;  // type index per function (imports first)
  Reader r{bytes, 8};
  while (r.more()) {
    size_t at = r.p;
    uint8_t id = r.byte();
    uint32_t size = r.u32();
    if (r.bad || size > bytes.size() - r.p)
      return err(fmt::format("Abschnitt bei Byte {} abgeschnitten", at));
    Reader s{bytes.subspan(r.p, size)};
    // The outer reader moves by the declared size, whatever the inner one consumes, so sections
    // without a branch below are simply skipped.
    r.p += size;
    if (id == 1) {
      uint32_t n = s.u32();
      // Testing `bad` here ends a damaged section at its first failed read, even when the count
      // claims billions of entries.
      for (uint32_t i = 0; i < n && !s.bad; ++i) {
        if (s.byte() != 0x60) s.bad = true;
        WasmFuncType t;
        uint32_t np = s.u32();
        for (uint32_t k = 0; k < np && !s.bad; ++k) t.params.push_back(s.byte());
        uint32_t nr = s.u32();
        for (uint32_t k = 0; k < nr && !s.bad; ++k) t.results.push_back(s.byte());
        types.push_back(std::move(t));
      }
    } else if (id == 2) {
      uint32_t n = s.u32();
      for (uint32_t i = 0; i < n && !s.bad; ++i) {
        WasmImport im;
        im.module = s.name();
        im.name = s.name();
        im.kind = s.byte();
        if (im.kind == 0) {
          uint32_t ti = s.u32();
          if (ti >= types.size()) s.bad = true;
          else im.type = types[ti];
          // Imported functions take the first function indices. With two of them, the module's own
          // first function has index 2, which the export lookup depends on.
          func_types.push_back(ti);
        } else if (im.kind == 1) {
          s.byte();
          s.limits();
        } else if (im.kind == 2) {
          s.limits();
        } else if (im.kind == 3) {
          s.byte();
          s.byte();
        } else {
          s.bad = true;
        }
        info.imports.push_back(std::move(im));
      }
    } else if (id == 3) {
      uint32_t n = s.u32();
      for (uint32_t i = 0; i < n && !s.bad; ++i) func_types.push_back(s.u32());
    } else if (id == 7) {
      uint32_t n = s.u32();
      for (uint32_t i = 0; i < n && !s.bad; ++i) {
        WasmExport ex;
        ex.name = s.name();
        ex.kind = s.byte();
        ex.index = s.u32();
        // An index that cannot be resolved leaves the type empty; it is not an error.
        if (ex.kind == 0 && ex.index < func_types.size() && func_types[ex.index] < types.size())
          ex.type = types[func_types[ex.index]];
        info.exports.push_back(std::move(ex));
      }
    } else if (id > 12) {
      return err(fmt::format("unbekannter Abschnitt {} bei Byte {}", id, at));
    }
    if (s.bad) return err(fmt::format("Abschnitt {} bei Byte {} beschädigt", id, at));
  }
  return info;
}

}  // namespace qb
