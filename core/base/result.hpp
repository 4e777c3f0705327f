// Result<T, E>: the value of an operation that can fail.
//
// Every module returns Result for operations that can fail; no exception
// crosses a module boundary. A Result holds either a T or an E, never both.
// Build an error with `Err(e)` (or `core::err(e)`); a value converts
// implicitly. Result<void, E> carries only the error.
//
// Thread safety: a Result is a plain value; const methods may be called from
// several threads at once, mutation needs external synchronisation.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvo::core {

template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::decay_t<U>, Result>,
                             int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
  Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
  Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<std::monostate, E> v_;
};

}  // namespace orvo::core

// Propagates the error of an expression whose Result the caller returns too.
#define ORVO_TRY(expr)                                      \
  do {                                                      \
    auto orvo_try_result_ = (expr);                         \
    if (!orvo_try_result_.ok())                             \
      return ::orvo::core::Err{std::move(orvo_try_result_).error()}; \
  } while (0)

// Binds the value of a Result to `lhs`, or returns its error.
#define ORVO_CONCAT_INNER_(a, b) a##b
#define ORVO_CONCAT_(a, b) ORVO_CONCAT_INNER_(a, b)
#define ORVO_ASSIGN_OR_RETURN(lhs, expr) \
  ORVO_ASSIGN_OR_RETURN_IMPL_(ORVO_CONCAT_(orvo_result_, __LINE__), lhs, expr)
#define ORVO_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)          \
  auto tmp = (expr);                                         \
  if (!tmp.ok()) return ::orvo::core::Err{std::move(tmp).error()}; \
  lhs = std::move(tmp).value()
