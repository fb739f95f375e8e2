// Names and texts of the basic types, and the engine-wide function type ids.
#include "wasm/internal.h"

namespace qb::wasm {

const char* valtype_name(ValType t) {
  switch (t) {
    case ValType::I32: return "i32";
    case ValType::I64: return "i64";
    case ValType::F32: return "f32";
    case ValType::F64: return "f64";
    case ValType::V128: return "v128";
    case ValType::FuncRef: return "funcref";
    case ValType::ExternRef: return "externref";
    default: return "?";
  }
}

std::string FuncType::str() const {
  std::string s = "(";
  for (size_t i = 0; i < params.size(); ++i) s += (i ? ", " : "") + std::string(valtype_name(params[i]));
  s += ") -> (";
  for (size_t i = 0; i < results.size(); ++i) s += (i ? ", " : "") + std::string(valtype_name(results[i]));
  return s + ")";
}

const char* trap_text(TrapCode c) {
  switch (c) {
    case TrapCode::None: return "no trap";
    case TrapCode::OutOfFuel: return "all fuel consumed by WebAssembly";
    case TrapCode::StackOverflow: return "call stack exhausted";
    case TrapCode::MemoryOutOfBounds: return "out of bounds memory access";
    case TrapCode::TableOutOfBounds: return "undefined element: out of bounds table access";
    case TrapCode::IndirectCallToNull: return "uninitialized element";
    case TrapCode::BadSignature: return "indirect call type mismatch";
    case TrapCode::IntegerDivideByZero: return "integer divide by zero";
    case TrapCode::IntegerOverflow: return "integer overflow";
    case TrapCode::BadConversionToInteger: return "invalid conversion to integer";
    case TrapCode::Unreachable: return "wasm `unreachable` instruction executed";
  }
  return "unknown trap";
}

uint32_t TypeRegistry::intern(const FuncType& t) {
  std::lock_guard<std::mutex> g(mu_);
  for (size_t i = 0; i < types_.size(); ++i)
    if (types_[i] == t) return (uint32_t)i + 1;
  types_.push_back(t);
  return (uint32_t)types_.size();
}

}  // namespace qb::wasm
