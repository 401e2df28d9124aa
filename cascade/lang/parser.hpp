// The formula parser: recursive descent over the lexer's tokens, one function
// per precedence level, binding references while it parses (through a
// ParseContext) so the tree names rows, columns and sheets by id.
//
// Precedence, lowest first: comparison, "&", "+ -", "* /", "^" (right
// associative), prefix signs, primaries. Every failure is a #NAME?
// FormulaError carrying a message; nothing of a partial tree survives.
//
// Depth guarantees: parenthesised sub-expressions and arguments may nest 64
// levels. Runs of prefix signs, "^" chains and operator chains are parsed
// with loops, and the finished tree is at most kMaxExprDepth nodes deep, so
// that every recursive walk over a parsed tree (printer, evaluator, rewrites)
// has a known bound; a deeper formula is refused with a #NAME? message.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "cascade/lang/error.hpp"
#include "cascade/lang/expr.hpp"
#include "cascade/lang/parse_context.hpp"
#include "cascade/lang/token.hpp"

namespace qw::cascade::lang {

// Parenthesised sub-expressions and arguments: at most this many levels.
inline constexpr int kMaxNesting = 64;

// The deepest tree the parser builds (nodes on the longest root-to-leaf path).
inline constexpr std::uint32_t kMaxExprDepth = 1024;

// Parses a token list that ends in Eof.
std::expected<Expr, FormulaError> parse(std::span<const Token> tokens, const ParseContext& ctx);

// Tokenizes and parses `text`, the formula without its leading "=".
std::expected<Expr, FormulaError> parse_formula(std::string_view text, const ParseContext& ctx);

}  // namespace qw::cascade::lang
