// Basic WebAssembly types shared by the public API and the engine internals.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qb::wasm {

enum class ValType : uint8_t {
  Unknown = 0,  // only inside the validator (polymorphic stack)
  I32 = 0x7f,
  I64 = 0x7e,
  F32 = 0x7d,
  F64 = 0x7c,
  V128 = 0x7b,
  FuncRef = 0x70,
  ExternRef = 0x6f,
};

const char* valtype_name(ValType t);
inline bool is_ref(ValType t) { return t == ValType::FuncRef || t == ValType::ExternRef; }

struct FuncType {
  std::vector<ValType> params;
  std::vector<ValType> results;
  bool operator==(const FuncType& o) const { return params == o.params && results == o.results; }
  std::string str() const;  // "(i32, f64) -> (i32)"
};

// A value crossing the host boundary. i32/f32 live in the low 32 bits; a funcref is an opaque
// non-zero word, 0 is null for both reference types.
struct Value {
  ValType type = ValType::I32;
  uint64_t bits = 0;

  static Value i32(int32_t v) { return {ValType::I32, (uint64_t)(uint32_t)v}; }
  static Value i64(int64_t v) { return {ValType::I64, (uint64_t)v}; }
  static Value f32(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return {ValType::F32, b};
  }
  static Value f64(double v) {
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return {ValType::F64, b};
  }
  static Value f32_bits(uint32_t b) { return {ValType::F32, b}; }
  static Value f64_bits(uint64_t b) { return {ValType::F64, b}; }
  static Value null(ValType t) { return {t, 0}; }

  int32_t as_i32() const { return (int32_t)(uint32_t)bits; }
  int64_t as_i64() const { return (int64_t)bits; }
  float as_f32() const {
    uint32_t b = (uint32_t)bits;
    float f;
    std::memcpy(&f, &b, 4);
    return f;
  }
  double as_f64() const {
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  }
};

// Why a guest call stopped. Every code has its own fixed text (trap_text).
enum class TrapCode : uint8_t {
  None = 0,
  OutOfFuel,
  StackOverflow,
  MemoryOutOfBounds,
  TableOutOfBounds,
  IndirectCallToNull,
  BadSignature,
  IntegerDivideByZero,
  IntegerOverflow,
  BadConversionToInteger,
  Unreachable,
};

const char* trap_text(TrapCode c);

}  // namespace qb::wasm
