#pragma once

// Propagating the error of a std::expected to the caller. C++ has no `?` operator, so these are
// the one small set of macros every module uses instead of writing the check by hand.
//
//   CALDERMOSS_TRY(file, open_file(path));          // declares `file` as the value
//   CALDERMOSS_TRY_ASSIGN(record.name, read_name());  // assigns the value to an lvalue
//   CALDERMOSS_CHECK(sync(directory));               // std::expected<void, E>, or any result
//   CALDERMOSS_TRY_MAP(file, open_file(path), to_fault);  // the error through `to_fault` first
//   CALDERMOSS_CHECK_MAP(sync(directory), to_fault);
//
// The enclosing function returns std::expected<U, E2> where E2 is constructible from the
// (mapped) error.

#include <expected>
#include <utility>

#define CALDERMOSS_RESULT_CONCAT_(a, b) a##b
#define CALDERMOSS_RESULT_CONCAT(a, b) CALDERMOSS_RESULT_CONCAT_(a, b)
#define CALDERMOSS_RESULT_TMP CALDERMOSS_RESULT_CONCAT(caldermoss_result_, __LINE__)

#define CALDERMOSS_TRY_IMPL_(tmp, var, expr, map)        \
  auto tmp = (expr);                                     \
  if (!tmp)                                              \
    return std::unexpected(map(std::move(tmp).error())); \
  auto var = std::move(*tmp)

#define CALDERMOSS_TRY(var, expr) \
  CALDERMOSS_TRY_IMPL_(CALDERMOSS_RESULT_TMP, var, expr, ::caldermoss::result::detail::same)
#define CALDERMOSS_TRY_MAP(var, expr, map) \
  CALDERMOSS_TRY_IMPL_(CALDERMOSS_RESULT_TMP, var, expr, map)

#define CALDERMOSS_TRY_ASSIGN(lhs, expr)                             \
  do {                                                               \
    auto caldermoss_result_ = (expr);                                \
    if (!caldermoss_result_)                                         \
      return std::unexpected(std::move(caldermoss_result_).error()); \
    lhs = std::move(*caldermoss_result_);                            \
  } while (0)

#define CALDERMOSS_CHECK_MAP(expr, map)                                   \
  do {                                                                    \
    auto caldermoss_result_ = (expr);                                     \
    if (!caldermoss_result_)                                              \
      return std::unexpected(map(std::move(caldermoss_result_).error())); \
  } while (0)
#define CALDERMOSS_CHECK(expr) CALDERMOSS_CHECK_MAP(expr, ::caldermoss::result::detail::same)

namespace caldermoss::result::detail {
template <class E>
constexpr E&& same(E&& error) noexcept {
  return std::forward<E>(error);
}
}  // namespace caldermoss::result::detail
