// The formula lexer: one left-to-right pass over the UTF-8 bytes of a formula
// (the text after its leading "="), with at most a few bytes of look-ahead.
//
// It either returns the whole token list, always ending in Eof, or stops at
// the first problem. Every failure is a #NAME? FormulaError whose message
// gives 0-based byte positions into the text handed in; the one exception is
// a column-letter run whose value overflows 32 bits, which is #REF! without
// detail. Spacing-sensitive decisions are taken here: whether `Q1` is a cell
// reference or a sheet name, whether `A:B` is a whole-column range, and where
// a bracketed column name ends. A "#REF!" form (B#REF!, #REF!, $#REF!), the
// printer's text for a reference whose row or column is gone, is a Ref token
// marked gone.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "cascade/lang/error.hpp"
#include "cascade/lang/token.hpp"

namespace qw::cascade::lang {

using TokenList = std::vector<Token>;

// Tokenizes `text` (the formula without its leading "=").
[[nodiscard]] std::expected<TokenList, FormulaError> tokenize(std::string_view text);

// The same, written over the tokens already in `buffer` (reusing their
// string capacity); the result views the first tokens of `buffer` and stays
// valid until the buffer is next changed. For callers that lex many formulas
// in a row.
[[nodiscard]] std::expected<std::span<const Token>, FormulaError> tokenize_into(std::string_view text, TokenList& buffer);

// Reads a non-empty run of ASCII letters (any case) as a bijective base-26
// number minus one: A=0, Z=25, AA=26. Overflow of 32 bits is #REF! without
// detail; an empty run or a non-letter is #NAME? with a message.
[[nodiscard]] std::expected<std::uint32_t, FormulaError> column_letters_to_index(std::string_view letters);

}  // namespace qw::cascade::lang
