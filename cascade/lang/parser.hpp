// The formula parser: recursive descent over the lexer's tokens, one function
// per precedence level, binding references while it parses (through a
// ParseContext) so the tree names rows, columns and sheets by id.
//
// Precedence, lowest first: comparison, "&", "+ -", "* /", "^" (right
// associative), prefix signs, primaries. Every failure is a #NAME?
// FormulaError carrying a message; nothing of a partial tree survives.
//
// Depth guarantees: parenthesised sub-expressions and arguments may nest 64
// levels. Runs of prefix signs, "^" chains and operator chains of any length
// are parsed with loops; the trees they give are walked without recursion
// everywhere (see expr.hpp), so only the nesting is limited.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "base/limits.hpp"
#include "cascade/lang/error.hpp"
#include "cascade/lang/expr.hpp"
#include "cascade/lang/parse_context.hpp"
#include "cascade/lang/token.hpp"

namespace qw::cascade::lang {

// Parenthesised sub-expressions and arguments: at most this many levels.
inline constexpr int kMaxNesting = base::limits::kFormulaNesting;

// Parses a token list that ends in Eof.
[[nodiscard]] std::expected<Expr, FormulaError> parse(std::span<const Token> tokens, const ParseContext& ctx);

// Tokenizes and parses `text`, the formula without its leading "=".
[[nodiscard]] std::expected<Expr, FormulaError> parse_formula(std::string_view text, const ParseContext& ctx);

}  // namespace qw::cascade::lang
