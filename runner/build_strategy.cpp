#include "runner/build_strategy.h"

#include <algorithm>

#include "runner/build_internal.h"
#include "runner/build_module.h"

namespace qb {

Result<CompiledStrategy> build_strategy(const WasmRuntime& runtime, std::string_view src, std::string_view name) {
  // The gate first, as for every build. A source this runtime built last with the same compiler
  // is taken as it was: every run of an unchanged strategy would otherwise hash the source, read
  // and decode its precompiled file and run kzx_init again, a third of a millisecond.
  QB_TRY(version, build_detail::gate_and_version(src, name));
  KeptStrategies* kept = runtime.kept.get();
  if (kept) {
    std::lock_guard l(kept->m);
    auto& e = kept->entries;
    for (auto it = e.begin(); it != e.end(); ++it)
      if (it->version == version && it->src == src) {
        std::rotate(e.begin(), it, it + 1);
        return e.front().compiled;
      }
  }
  QB_TRY(built, build_prelinked(runtime.engine, *runtime.linker, runtime.cache_dir, src, name));
  // The trial runs kzx_init once under the start-up fuel; its instance is dropped at once.
  QB_TRY(trial, instantiate_strategy(*built.pre, std::span<const NamedValue>{}));
  CompiledStrategy c;
  c.inputs = std::move(trial.inputs);
  c.pre = std::move(built.pre);
  if (kept) {
    std::lock_guard l(kept->m);
    auto& e = kept->entries;
    // Another caller may have built the same source meanwhile.
    std::erase_if(e, [&](const KeptStrategies::Entry& k) { return k.version == version && k.src == src; });
    e.push_front({version, std::string(src), c});
    if (e.size() > KeptStrategies::KEPT) e.pop_back();
  }
  return c;
}

}  // namespace qb
