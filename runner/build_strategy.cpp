#include "runner/build_strategy.h"

#include "runner/build_module.h"

namespace qb {

Result<CompiledStrategy> build_strategy(const WasmRuntime& runtime, std::string_view src, std::string_view name) {
  QB_TRY(built, build_prelinked(runtime.engine, *runtime.linker, runtime.cache_dir, src, name));
  // The trial runs kzx_init once under the start-up fuel; its instance is dropped at once.
  QB_TRY(trial, instantiate_strategy(*built.pre, std::span<const NamedValue>{}));
  CompiledStrategy c;
  c.inputs = std::move(trial.inputs);
  c.pre = std::move(built.pre);
  return c;
}

}  // namespace qb
