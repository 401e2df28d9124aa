// The AST blob: the stored form of a parsed formula's tree, kept beside the
// raw text in worksheet_cells.ast_blob. Layout: the ASCII letters "QWA", one
// version byte (always 1), then the tree's compact JSON with no terminator.
//
// The reader is strict and bounded: calls nest no deeper than the parser
// lets them (kMaxNesting), operator chains of any length decode (they are
// read with a work list), and at most 127 JSON arrays and objects are open
// at once outside those nodes. So every tree the parser makes reads back,
// and no blob can drive the decoder (or anything after it) into deep
// recursion. A blob that fails any rule is invalid as a whole; callers fall
// back to parsing the raw text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/limits.hpp"
#include "cascade/lang/expr.hpp"

namespace qw::cascade::lang {

inline constexpr std::uint8_t kAstBlobVersion = 1;
// Maximum number of JSON arrays and objects open at once inside a blob,
// not counting those of operator and call nodes.
inline constexpr int kAstJsonMaxDepth = base::limits::kFormulaTreeJsonDepth;

// Why a blob or a tree text did not decode. The text is diagnostic only.
struct AstDecodeError {
  std::string message;
  friend bool operator==(const AstDecodeError&, const AstDecodeError&) = default;
};

// The blob bytes of `e`: header, then the JSON.
std::string encode_ast_blob(const Expr& e);

// Decodes a blob; fails for fewer than 4 bytes, another magic, a version byte
// other than 1, or JSON that is not exactly one tree (white space around it
// allowed).
[[nodiscard]] std::expected<Expr, AstDecodeError> decode_ast_blob(std::span<const std::uint8_t> blob);
[[nodiscard]] std::expected<Expr, AstDecodeError> decode_ast_blob(std::string_view blob);

// Reads one tree from JSON text that it must fill (white space around allowed).
[[nodiscard]] std::expected<Expr, AstDecodeError> expr_from_json(std::string_view json);

}  // namespace qw::cascade::lang
