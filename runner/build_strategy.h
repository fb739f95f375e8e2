// A strategy source to a CompiledStrategy: gate, module cache and compiler, pre-linking against
// the runtime's one host import, and one trial instantiation that reads the declared inputs.
#pragma once
#include <string_view>

#include "common/result.h"
#include "runner/host.h"

namespace qb {

// `name` is the strategy's display name (its file name); gate and compiler messages carry it.
// After the gate, a source among the last the runtime built with the same compiler is answered
// with what that build gave (WasmRuntime::kept).
Result<CompiledStrategy> build_strategy(const WasmRuntime& runtime, std::string_view src, std::string_view name);

}  // namespace qb
