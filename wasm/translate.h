// The function translator's entry point, used by the section decoder.
#pragma once
#include <optional>
#include <unordered_set>

#include "wasm/reader.h"

namespace qb::wasm::decode {

// Validates one function body and appends its translation to m.code (constants to
// m.const_pool). `refs` are the functions a ref.func may name.
void translate_function(ModuleInfo& m, const CompileOptions& opt, const std::unordered_set<uint32_t>& refs,
                        std::optional<uint32_t> data_count, const Reader& body, uint32_t func_index,
                        CompiledFunc& out);

}  // namespace qb::wasm::decode
