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
//
// With an error expression, the error returned is that expression's value
// instead, worked out only on failure with `_` naming the error:
//
//   QW_TRY(expr, error_expression);
//   QW_ASSIGN_OR_RETURN(lhs, expr, error_expression);
//
// e.g. QW_TRY(conn.execute(sql), QwError::Database("saving the sheet: " + _.message)).
// The arguments are told apart by their commas, so an expression with a comma
// outside parentheses (a template argument list) goes in parentheses.
#pragma once

#include <expected>
#include <utility>

#define QW_TRY_CONCAT_INNER_(a, b) a##b
#define QW_TRY_CONCAT_(a, b) QW_TRY_CONCAT_INNER_(a, b)

#define QW_TRY_PICK_(_1, _2, name, ...) name
#define QW_TRY(...) QW_TRY_PICK_(__VA_ARGS__, QW_TRY_ELSE_, QW_TRY_PLAIN_, )(__VA_ARGS__)

#define QW_TRY_PLAIN_(expr)                             \
  if (auto&& qw_try_result_ = (expr); qw_try_result_) { \
  } else                                                \
    return std::unexpected(std::forward<decltype(qw_try_result_)>(qw_try_result_).error())

// The error expression sits in a lambda so that the whole stays one statement.
#define QW_TRY_ELSE_(expr, error_expression)                                                    \
  if (auto&& qw_try_result_ = (expr); qw_try_result_) {                                         \
  } else                                                                                        \
    return [&]([[maybe_unused]] auto&& _) { return std::unexpected(error_expression); }(        \
        std::forward<decltype(qw_try_result_)>(qw_try_result_).error())

#define QW_ASSIGN_OR_RETURN_PICK_(_1, _2, _3, name, ...) name
#define QW_ASSIGN_OR_RETURN(...) \
  QW_ASSIGN_OR_RETURN_PICK_(__VA_ARGS__, QW_ASSIGN_OR_RETURN_ELSE_, QW_ASSIGN_OR_RETURN_PLAIN_, )(__VA_ARGS__)

#define QW_ASSIGN_OR_RETURN_PLAIN_(lhs, expr) \
  QW_ASSIGN_OR_RETURN_IMPL_(QW_TRY_CONCAT_(qw_assign_result_, __LINE__), lhs, expr)

#define QW_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)           \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = *std::move(tmp)

#define QW_ASSIGN_OR_RETURN_ELSE_(lhs, expr, error_expression) \
  QW_ASSIGN_OR_RETURN_ELSE_IMPL_(QW_TRY_CONCAT_(qw_assign_result_, __LINE__), lhs, expr, error_expression)

#define QW_ASSIGN_OR_RETURN_ELSE_IMPL_(tmp, lhs, expr, error_expression)                                      \
  auto tmp = (expr);                                                                                          \
  if (!tmp)                                                                                                   \
    return [&]([[maybe_unused]] auto&& _) { return std::unexpected(error_expression); }(std::move(tmp).error()); \
  lhs = *std::move(tmp)
