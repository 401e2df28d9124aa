// Early return on an error value, for functions that return std::expected.
//
//   QW_TRY(expr);                    // returns expr's error, if it holds one
//   QW_ASSIGN_OR_RETURN(lhs, expr);  // or declares/assigns lhs from its value
//
// The error is handed on as std::unexpected of the same error type, so the
// enclosing function's error type must be constructible from it, as with a
// hand-written return. A named expected is left in place (its error is copied,
// never moved out of a variable the caller may still hold); a temporary's error
// is moved. Each is a statement that takes its own semicolon; QW_TRY cannot
// capture a following else.
#pragma once

#include <expected>
#include <utility>

#define QW_TRY_CONCAT_INNER_(a, b) a##b
#define QW_TRY_CONCAT_(a, b) QW_TRY_CONCAT_INNER_(a, b)

#define QW_TRY(...)                                            \
  if (auto&& qw_try_result_ = (__VA_ARGS__); qw_try_result_) { \
  } else                                                       \
    return std::unexpected(std::forward<decltype(qw_try_result_)>(qw_try_result_).error())

#define QW_ASSIGN_OR_RETURN(lhs, ...) \
  QW_ASSIGN_OR_RETURN_IMPL_(QW_TRY_CONCAT_(qw_assign_result_, __LINE__), lhs, __VA_ARGS__)

#define QW_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, ...)         \
  auto tmp = (__VA_ARGS__);                              \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = *std::move(tmp)
