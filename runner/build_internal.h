// Steps of the strategy build shared by the plain `.wasm` build and the runtime's module cache.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qb::build_detail {

struct Prepared {
  std::string key;
  std::filesystem::path wasm_path;  // cache_dir/K.wasm
};

// The gate and the compiler's version: what a build of `src` needs before its key.
Result<std::string> gate_and_version(std::string_view src, std::string_view name);

// Gate, compiler version, key and the cache folder.
Result<Prepared> prepare(const std::filesystem::path& cache_dir, std::string_view src, std::string_view name);

// One compiler run in its own build folder, its result renamed to cache_dir/K.wasm. Callers of
// the same key share one run; unless `replace` (a damaged K.wasm), a K.wasm that appeared
// meanwhile is taken as it is.
Status compile_with_rustc(const std::filesystem::path& cache_dir, const std::string& key, std::string_view src,
                          std::string_view name, bool replace = false);

Result<std::vector<uint8_t>> read_bytes(const std::filesystem::path& p);
Status write_file(const std::filesystem::path& p, std::string_view data);

}  // namespace qb::build_detail
