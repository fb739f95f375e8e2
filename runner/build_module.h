// The module cache with the WebAssembly runtime: the precompiled `.cwasm` beside the compiler's
// `.wasm`, and the module pre-linked against the one host import.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "wasm/engine.h"

namespace qb {

struct PrelinkedBuild {
  std::string key;
  std::shared_ptr<const wasm::PreModule> pre;
  bool from_cwasm = false;    // loaded from K.cwasm without compiling
  bool compiled_now = false;  // the external compiler ran in this call
};

// build_strategy(runtime, src, name) is this call with the runtime's engine, linker and cache
// folder, followed by the trial instantiation that reads the declared inputs.
//
// Gate, key, then K.cwasm, else K.wasm (built by rustc when missing), compiled and stored as
// K.cwasm, then pre-linked with `linker`. A cached K.wasm the runtime cannot compile is built
// again once.
Result<PrelinkedBuild> build_prelinked(const wasm::EnginePtr& engine, const wasm::Linker& linker,
                                       const std::filesystem::path& cache_dir, std::string_view src,
                                       std::string_view name);

}  // namespace qb
