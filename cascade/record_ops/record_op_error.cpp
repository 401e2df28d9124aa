/*
 * Renders a RecordOpError as text, by visiting the one alternative its variant holds. The message
 * form words each alternative as a sentence, while the debug form starts from the variant name and
 * appends the fields with their texts quoted. Both visits branch on the alternative's type and
 * refuse to compile when one has no branch, so a new alternative needs a name, a message and a
 * debug shape.
 */
#include "cascade/record_ops/record_op_error.hpp"

#include <fmt/format.h>

#include "base/debug_text.hpp"

namespace qw::cascade::record_ops {

namespace {
// Depends on T so that the assertion is judged only when a final else is instantiated; a plain
// false could be rejected even with every alternative handled.
template <typename>
inline constexpr bool kAlwaysFalse = false;
}  // namespace

// Looks the name up by variant index, so the table must follow the order of Variant: index 9 gives
// "Database". The assertion below compares only the counts, and swapping two alternatives would
// still compile with wrong names.
std::string_view RecordOpError::name() const {
  static constexpr std::string_view kNames[] = {
      "PositionOutOfRange", "SheetNotFound",        "RowNotFound",        "ColumnIdNotFound",
      "RowIdNotFound",      "InvalidWrapMode",      "InvalidRowMarkupPair", "RowAlreadyInLayout",
      "ColumnAlreadyInLayout", "Database",          "Json",                 "Unusable"};
  static_assert(std::size(kNames) == kVariantCount);
  return kNames[value_.index()];
}

// Tell errors apart by type, not by this text: RowNotFound and RowIdNotFound both begin "row not
// found: ". A Database error shows its message but not its code, although equality compares both.
std::string RecordOpError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        // T is the bare alternative, without const and reference, or no comparison would match.
        // The constexpr branches let each instantiation use fields that the other alternatives
        // lack.
        if constexpr (std::is_same_v<T, PositionOutOfRange>)
          return fmt::format("position {} out of range (len {}) for {} on sheet {}", e.position, e.len, e.axis,
                             e.sheet);
        else if constexpr (std::is_same_v<T, SheetNotFound>) return "sheet not found: " + e.id;
        else if constexpr (std::is_same_v<T, RowNotFound>)
          return fmt::format("row not found: sheet {}, position {}", e.sheet, e.position);
        else if constexpr (std::is_same_v<T, ColumnIdNotFound>) return "column not found: id " + e.id;
        else if constexpr (std::is_same_v<T, RowIdNotFound>) return "row not found: id " + e.id;
        else if constexpr (std::is_same_v<T, InvalidWrapMode>) return "invalid wrap_mode value in DB: " + e.text;
        else if constexpr (std::is_same_v<T, InvalidRowMarkupPair>)
          return "invalid row source / markup_id pair: " + e.text;
        else if constexpr (std::is_same_v<T, RowAlreadyInLayout>)
          return "row already in layout: sheet " + e.sheet + ", row_id " + e.row_id;
        else if constexpr (std::is_same_v<T, ColumnAlreadyInLayout>)
          return "column already in layout: sheet " + e.sheet + ", col_id " + e.col_id;
        else if constexpr (std::is_same_v<T, Database>) return "SQL error: " + e.error.message;
        else if constexpr (std::is_same_v<T, Json>)
          return "JSON encode/decode error: " + e.text;
        else if constexpr (std::is_same_v<T, Unusable>) return e.text;
        else
          static_assert(kAlwaysFalse<T>);
      },
      value_);
}

// RowNotFound for sheet s1 at position 4 gives RowNotFound { sheet: "s1", position: 4 }, and
// SheetNotFound gives SheetNotFound("s1"). Doubled braces in the formats print as single ones.
std::string RecordOpError::debug() const {
  std::string out(name());
  auto q = [](std::string_view s) { return base::debug_quote(s); };
  auto in_parens = [&](std::string_view s) {
    out += '(';
    base::append_debug_quoted(out, s);
    out += ')';
  };
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, PositionOutOfRange>)
          out += fmt::format(" {{ sheet: {}, axis: {}, position: {}, len: {} }}", q(e.sheet), q(e.axis), e.position,
                             e.len);
        else if constexpr (std::is_same_v<T, RowNotFound>)
          out += fmt::format(" {{ sheet: {}, position: {} }}", q(e.sheet), e.position);
        else if constexpr (std::is_same_v<T, RowAlreadyInLayout>)
          out += fmt::format(" {{ sheet: {}, row_id: {} }}", q(e.sheet), q(e.row_id));
        else if constexpr (std::is_same_v<T, ColumnAlreadyInLayout>)
          out += fmt::format(" {{ sheet: {}, col_id: {} }}", q(e.sheet), q(e.col_id));
        else if constexpr (std::is_same_v<T, Database>) in_parens(e.error.message);
        else if constexpr (std::is_same_v<T, SheetNotFound> || std::is_same_v<T, ColumnIdNotFound> ||
                           std::is_same_v<T, RowIdNotFound>)
          in_parens(e.id);
        else if constexpr (std::is_same_v<T, InvalidWrapMode> || std::is_same_v<T, InvalidRowMarkupPair> ||
                           std::is_same_v<T, Json> || std::is_same_v<T, Unusable>)
          in_parens(e.text);
        else
          static_assert(kAlwaysFalse<T>);
      },
      value_);
  return out;
}

}  // namespace qw::cascade::record_ops
