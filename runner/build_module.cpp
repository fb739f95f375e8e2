/*
 * Turns strategy source into a pre-linked module from the most finished form in the cache folder.
 * The precompiled file is tried first, then the wasm file, then a compiler run that creates the
 * wasm file. Whatever had to be compiled is stored in precompiled form for the next call, and both
 * ways end in the same pre-link step.
 */
#include "runner/build_module.h"

#include <unistd.h>

#include <fmt/format.h>

#include "common/file_env.h"
#include "runner/build.h"
#include "runner/build_internal.h"

namespace qb {

namespace fs = std::filesystem;
using namespace build_detail;

namespace {

// Stores the precompiled form; a failure only costs the next start its compile.
void store_cwasm(const wasm::Module& m, const fs::path& cache_dir, const std::string& key) {
  std::vector<uint8_t> bytes = m.serialize();
  if (bytes.empty()) return;
  // Process id plus build number keep two writers of the same key from sharing a temporary file.
  fs::path tmp = cache_dir / fmt::format("{}.{}-{}.tmp", key, int(::getpid()), next_build_number());
  (void)replace_file(file_env(), cache_dir / fmt::format("{}.cwasm", key), tmp,
                     std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

Result<PrelinkedBuild> build_prelinked(const wasm::EnginePtr& engine, const wasm::Linker& linker,
                                       const fs::path& cache_dir, std::string_view src, std::string_view name) {
  QB_TRY(prep, prepare(cache_dir, src, name));
  PrelinkedBuild out;
  out.key = prep.key;
  std::optional<wasm::Module> module;

  fs::path cwasm = cache_dir / fmt::format("{}.cwasm", prep.key);
  std::error_code ec;
  // A precompiled file that is missing, unreadable or refused leaves `module` empty, so the wasm
  // path below takes over and overwrites it.
  if (fs::exists(cwasm, ec)) {
    if (auto bytes = read_bytes(cwasm)) {
      if (auto m = wasm::Module::deserialize(engine, bytes->data(), bytes->size())) {
        module = std::move(*m);
        out.from_cwasm = true;
      }
    }
  }
  if (!module) {
    if (!fs::exists(prep.wasm_path, ec)) {
      if (auto s = compile_with_rustc(cache_dir, prep.key, src, name); !s) return std::move(s).take_error();
      out.compiled_now = true;
    }
    // Runs at most twice, since `compiled_now` is set before any second pass.
    for (;;) {
      auto bytes = read_bytes(prep.wasm_path);
      if (!bytes) return std::move(bytes).take_error();
      auto m = wasm::Module::compile(engine, bytes->data(), bytes->size());
      if (m) {
        module = std::move(*m);
        break;
      }
      // A damaged cache entry is built again once; a fresh build that is still refused fails.
      if (out.compiled_now) return err(fmt::format("WASM ungültig: {}", m.error()));
      // Without `replace` the damaged K.wasm would be taken as it is.
      if (auto s = compile_with_rustc(cache_dir, prep.key, src, name, true); !s) return std::move(s).take_error();
      out.compiled_now = true;
    }
    store_cwasm(*module, cache_dir, prep.key);
  }
  auto pre = linker.prelink(*module);
  if (!pre) return err(fmt::format("Modul abgelehnt (nur `kzx.next` darf importiert werden): {}", pre.error()));
  out.pre = std::make_shared<const wasm::PreModule>(std::move(*pre));
  return out;
}

}  // namespace qb
