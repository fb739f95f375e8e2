// Results instead of exceptions: an operation returns its value or one message text.
#pragma once
#include <string>
#include <utility>
#include <variant>

namespace qb {

struct Err {
  std::string msg;
};

inline Err err(std::string m) { return Err{std::move(m)}; }

struct Unit {};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  Result(Err e) : v_(std::in_place_index<1>, std::move(e)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Err> &&
                                              !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(v_).msg; }
  Err take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Err> v_;
};

using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace qb

// Propagate a failed Result from the enclosing function.
#define QB_TRY(var, expr)                                   \
  auto var##_res_ = (expr);                                 \
  if (!var##_res_.ok()) return std::move(var##_res_).take_error(); \
  auto var = std::move(var##_res_).value()

// Return a failed Status or Result from the enclosing function; the value is not needed.
#define QB_CHECK(expr)                                              \
  do {                                                              \
    auto qb_check_res_ = (expr);                                    \
    if (!qb_check_res_.ok()) return std::move(qb_check_res_).take_error(); \
  } while (0)
