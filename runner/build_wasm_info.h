// A light reader of a WebAssembly module's framing: header, section boundaries, the types,
// imports and exports. Used to notice a damaged cached module before it is handed on, and to
// look at what a build produced.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace qb {

struct WasmFuncType {
  std::vector<uint8_t> params, results;  // value type codes (0x7F i32, 0x7E i64, ...)
};

struct WasmImport {
  std::string module, name;
  uint8_t kind = 0;  // 0 func, 1 table, 2 memory, 3 global
  WasmFuncType type;  // functions only
};

struct WasmExport {
  std::string name;
  uint8_t kind = 0;  // 0 func, 1 table, 2 memory, 3 global
  uint32_t index = 0;
  WasmFuncType type;  // functions only (when the function's type is known)
};

struct WasmInfo {
  std::vector<WasmImport> imports;
  std::vector<WasmExport> exports;
};

Result<WasmInfo> read_wasm_info(std::span<const uint8_t> bytes);

}  // namespace qb
