// Tokens of the formula language.
//
// The lexer turns formula text (without its leading "=") into a flat list of
// these tokens, always ending in Eof. A token carries no position: positions
// only appear in the lexer's own messages. Every token owns its strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qw::cascade::lang {

// The 31 token kinds, in their fixed order.
enum class TokenKind : std::uint8_t {
  Number,      // 64-bit float literal, never negative
  Text,        // string literal, "" collapsed to "
  Bool,        // TRUE / FALSE in any letter case
  Ident,       // a name: canonical (ASCII upper) + display
  ColName,     // the column name inside [...]
  QuotedName,  // a sheet name in single quotes
  Ref,         // an A1 cell reference
  ColRef,      // one side of a whole-column range A:B
  LParen,
  RParen,
  LBracket,
  RBracket,
  At,
  Comma,
  Colon,
  Dot,
  Bang,
  Plus,
  Minus,
  Star,
  Slash,
  Caret,
  Percent,
  Eq,
  Neq,
  Lt,
  Gt,
  Lte,
  Gte,
  Amp,
  Eof,
};

inline constexpr int kTokenKindCount = 31;

// The kind's name as the parser's messages show it ("RParen", "Eof").
std::string_view token_kind_name(TokenKind kind) noexcept;

// One token. A flat value rather than a variant: only the fields of the
// token's kind are meaningful, the rest keep their defaults.
struct Token {
  TokenKind kind = TokenKind::Eof;
  bool boolean = false;  // Bool
  bool row_abs = false;  // Ref
  bool col_abs = false;  // Ref, ColRef
  // Ref written as a "#REF!" form: its row (B#REF!) or its whole place
  // (#REF!, $#REF!) is gone; `row` and, for a gone place, `col` are then 0.
  bool row_gone = false;
  bool col_gone = false;
  std::uint32_t row = 0; // Ref, 0-based
  std::uint32_t col = 0; // Ref, ColRef, 0-based
  double number = 0.0;   // Number
  std::string text;      // Text: content; Ident/ColName/QuotedName: canonical form
  std::string display;   // Ident/ColName/QuotedName: the form as written

  static Token simple(TokenKind k) {
    Token t;
    t.kind = k;
    return t;
  }
  static Token make_number(double v) {
    Token t;
    t.kind = TokenKind::Number;
    t.number = v;
    return t;
  }
  static Token make_text(std::string s) {
    Token t;
    t.kind = TokenKind::Text;
    t.text = std::move(s);
    return t;
  }
  static Token make_bool(bool b) {
    Token t;
    t.kind = TokenKind::Bool;
    t.boolean = b;
    return t;
  }
  static Token make_name(TokenKind k, std::string canonical, std::string display) {
    Token t;
    t.kind = k;
    t.text = std::move(canonical);
    t.display = std::move(display);
    return t;
  }
  static Token make_ref(std::uint32_t row, std::uint32_t col, bool row_abs, bool col_abs) {
    Token t;
    t.kind = TokenKind::Ref;
    t.row = row;
    t.col = col;
    t.row_abs = row_abs;
    t.col_abs = col_abs;
    return t;
  }
  static Token make_col_ref(std::uint32_t col, bool col_abs) {
    Token t;
    t.kind = TokenKind::ColRef;
    t.col = col;
    t.col_abs = col_abs;
    return t;
  }

  // The canonical form of an Ident, ColName or QuotedName.
  const std::string& canonical() const noexcept { return text; }
};

// The token as the parser's messages show it: `RParen`, `Number(2.0)`,
// `Text("a")`, `Ref { row: 0, col: 2, row_abs: false, col_abs: true }`,
// `Ident { canonical: "SUM", display: "sum" }`.
std::string render_token(const Token& token);

// A number as token rendering writes it: shortest round-trip digits, plain
// decimal with at least one fractional digit for zero and magnitudes in
// [1e-4, 1e16), scientific otherwise ("1e16", "1.5e-5"); infinity is "inf".
std::string render_token_number(double value);

}  // namespace qw::cascade::lang
