/*
 * Renders the two error types as text and decides which column labels read as error values.
 * VerbError works from its variant: name() looks the held index up in a table, while display() and
 * debug() visit the alternative through a compile-time chain of type tests. A new alternative
 * therefore needs a table entry and a display() branch, and the build stops without either; in
 * debug() one without a branch prints as its bare name, as those without fields do. A held Cascade
 * leaves its wording to the CascadeError inside.
 */
#include "cascade/verbs/verb_error.hpp"

#include <optional>

#include <fmt/format.h>

#include "base/debug_text.hpp"
#include "base/unicode.hpp"
#include "cascade/lang/error.hpp"
#include "cascade/lang/names.hpp"

namespace qw::cascade {
namespace {

// Depends on a type so that the static_assert using it fires only when display() is instantiated
// for an alternative with no branch; a plain false there may be rejected before any type is
// chosen.
template <typename>
inline constexpr bool kAlwaysFalse = false;

// Field writer for the debug form: `Name { a: "x", b: 3 }`.
class DebugFields {
 public:
  explicit DebugFields(std::string_view name) : out_(name) {}
  DebugFields& text(std::string_view field, std::string_view v) {
    open(field);
    base::append_debug_quoted(out_, v);
    return *this;
  }
  DebugFields& count(std::string_view field, std::uint32_t v) {
    open(field);
    out_ += fmt::format("{}", v);
    return *this;
  }
  // Callable only on an rvalue because it moves the text out, leaving the writer spent. The
  // closing brace is added only if a field opened one, so NotPromoted prints as just its name.
  std::string finish() && {
    if (any_) out_ += " }";
    return std::move(out_);
  }

 private:
  // The first field opens the brace and later ones are set off by a comma: after the name, sheet
  // "s" and row_id "r" give { sheet: "s", row_id: "r", with the brace left for finish() to close.
  void open(std::string_view field) {
    out_ += any_ ? ", " : " { ";
    any_ = true;
    out_ += field;
    out_ += ": ";
  }
  std::string out_;
  bool any_ = false;
};

}  // namespace

std::string_view CascadeError::name() const {
  switch (kind) {
    case Kind::ParseInternal:
      return "ParseInternal";
    case Kind::ColdWalk:
      return "ColdWalk";
    case Kind::Database:
      return "Database";
  }
  // Reached only when kind holds a value outside the enumeration. Leaving default out of the
  // switch lets compilers warn about an enumerator that has no case.
  return "ParseInternal";
}

std::string CascadeError::display() const {
  switch (kind) {
    case Kind::ParseInternal:
      return "parser internal error: " + text;
    case Kind::ColdWalk:
      return "cold-walk failed: " + text;
    case Kind::Database:
      return "database error: " + text;
  }
  return text;
}

std::string CascadeError::debug() const {
  std::string out(name());
  out += '(';
  base::append_debug_quoted(out, text);
  out += ')';
  return out;
}

// Compares the label in its display form, upper-cased, with the text of each listed error kind, so
// "#ref!" matches "#REF!".
bool VerbError::ColumnLabelUnwritable::reads_as_error(std::string_view label) {
  const std::optional<std::string> shown = lang::display_label(label);
  // A label without a display form is no error text. front() needs a non-empty string, so this
  // relies on display_label giving nothing rather than an empty text. The '#' test also spares
  // ordinary labels the upper-casing and the loop.
  if (!shown || shown->front() != '#') return false;
  const std::string upper = base::unicode::to_upper(*shown);
  using K = lang::FormulaError::Kind;
  // The kinds are listed by hand: a kind added to FormulaError is recognised in labels only once
  // it is added here too.
  for (K k : {K::Ref, K::DivZero, K::Name, K::Value, K::NA, K::Num, K::Cycle, K::Duplicate, K::Solver}) {
    if (upper == lang::FormulaError::display_text(k)) return true;
  }
  return false;
}

std::string VerbError::ColumnLabelUnwritable::why() const {
  // A bracket in the label takes precedence over the error reading. The bracket message is also
  // what any other label falls through to, so why() makes sense only for a label already found
  // unwritable.
  if (label.find_first_of("[]") == std::string::npos && reads_as_error(label)) {
    // Dereferencing display_label is sound here because reads_as_error has just returned true for
    // the same label, which it does only when a display form exists. For '#ref!' the message
    // quotes the label as typed but names the error as #REF!.
    return fmt::format(
        "column label '{}' reads as the error {}: a formula naming the column would read as one naming a deleted "
        "column",
        label, base::unicode::to_upper(*lang::display_label(label)));
  }
  return fmt::format("column label '{}' cannot hold '[' or ']': formulas name a column as [label]", label);
}

std::string_view VerbError::name() const {
  // The entries must stand in the order of Variant, since the held index selects one: index 3 is
  // PositionOutOfRange and 16 is Cascade.
  static constexpr std::string_view kNames[] = {
      "InsertIntoEngineRegion", "DeleteFromEngineRegion", "SourceMismatch",        "PositionOutOfRange",
      "NameCollision",          "NameCollidesFunction",   "AlreadyPromoted",       "NotPromoted",
      "PromoteRequiresCustom",  "KeyColumnNotOnSheet",    "ColumnNotOnSheet",      "RowAlreadyRegistered",
      "ColumnAlreadyRegistered", "ColumnAlreadyExists",   "IsKeyChangeNotSupported", "CellNotInLayout",
      "Cascade",                "ColumnIdNotFound",       "RowIdNotFound",         "DuplicateIdInBatch",
      "InvalidWrapMode",        "SheetNotFound",          "LiveSheetNotDeletable", "SheetNameTaken",
      "SheetNameEmpty",         "SheetAlreadyExists",     "InvalidSheetKind",
      "ColumnLabelUnwritable"};
  // Checks the number of entries, not their order: two swapped names would still compile and
  // mislabel both errors.
  static_assert(std::size(kNames) == kVariantCount);
  return kNames[value_.index()];
}

// Cascade is the one alternative whose text has no upper-case code in front: it shows the inner
// error's own words, such as "parser internal error: " and its text. Code that picks out the
// leading code has to allow for that.
std::string VerbError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        // if constexpr discards the branches of other types within each instantiation, so a branch
        // may use fields such as e.position that most alternatives lack.
        if constexpr (std::is_same_v<T, InsertIntoEngineRegion>) return "INSERT_INTO_ENGINE_REGION";
        else if constexpr (std::is_same_v<T, DeleteFromEngineRegion>) return "DELETE_FROM_ENGINE_REGION";
        else if constexpr (std::is_same_v<T, SourceMismatch>) return "SOURCE_MISMATCH";
        else if constexpr (std::is_same_v<T, PositionOutOfRange>)
          return fmt::format("POSITION_OUT_OF_RANGE: position {}, max {}, axis {}", e.position, e.max, e.axis);
        else if constexpr (std::is_same_v<T, NameCollision>) return "NAME_COLLISION: " + e.name;
        else if constexpr (std::is_same_v<T, NameCollidesFunction>) return "NAME_COLLIDES_FUNCTION: " + e.name;
        else if constexpr (std::is_same_v<T, AlreadyPromoted>) return "ALREADY_PROMOTED";
        else if constexpr (std::is_same_v<T, NotPromoted>) return "NOT_PROMOTED";
        else if constexpr (std::is_same_v<T, PromoteRequiresCustom>) return "PROMOTE_REQUIRES_CUSTOM: kind " + e.kind;
        else if constexpr (std::is_same_v<T, KeyColumnNotOnSheet>)
          return "KEY_COLUMN_NOT_ON_SHEET: sheet " + e.sheet + ", col_id " + e.col_id;
        else if constexpr (std::is_same_v<T, ColumnNotOnSheet>)
          return "COLUMN_NOT_ON_SHEET: sheet " + e.sheet + ", col_id " + e.col_id;
        else if constexpr (std::is_same_v<T, RowAlreadyRegistered>)
          return "ROW_ALREADY_REGISTERED: sheet " + e.sheet + ", row_id " + e.row_id;
        else if constexpr (std::is_same_v<T, ColumnAlreadyRegistered>)
          return "COLUMN_ALREADY_REGISTERED: sheet " + e.sheet + ", col_id " + e.col_id;
        else if constexpr (std::is_same_v<T, ColumnAlreadyExists>) return "COLUMN_ALREADY_EXISTS: " + e.col_id;
        else if constexpr (std::is_same_v<T, IsKeyChangeNotSupported>) return "IS_KEY_CHANGE_NOT_SUPPORTED: " + e.col_id;
        else if constexpr (std::is_same_v<T, CellNotInLayout>)
          return "CELL_NOT_IN_LAYOUT: sheet " + e.sheet + ", row " + e.row_id + ", col " + e.col;
        else if constexpr (std::is_same_v<T, Cascade>) return e.error.display();
        else if constexpr (std::is_same_v<T, ColumnIdNotFound>) return "COLUMN_ID_NOT_FOUND: " + e.col_id;
        else if constexpr (std::is_same_v<T, RowIdNotFound>) return "ROW_ID_NOT_FOUND: " + e.row_id;
        else if constexpr (std::is_same_v<T, DuplicateIdInBatch>) return "DUPLICATE_ID_IN_BATCH: " + e.id;
        else if constexpr (std::is_same_v<T, InvalidWrapMode>) return "INVALID_WRAP_MODE: " + e.raw;
        else if constexpr (std::is_same_v<T, SheetNotFound>) return "SHEET_NOT_FOUND: " + e.sheet_id;
        else if constexpr (std::is_same_v<T, LiveSheetNotDeletable>) return "LIVE_SHEET_NOT_DELETABLE: " + e.sheet_id;
        else if constexpr (std::is_same_v<T, SheetNameTaken>) return "SHEET_NAME_TAKEN: " + e.name;
        else if constexpr (std::is_same_v<T, SheetNameEmpty>) return "SHEET_NAME_EMPTY";
        else if constexpr (std::is_same_v<T, SheetAlreadyExists>) return "SHEET_ALREADY_EXISTS: " + e.sheet_id;
        else if constexpr (std::is_same_v<T, InvalidSheetKind>) return "INVALID_SHEET_KIND: " + e.kind;
        else if constexpr (std::is_same_v<T, ColumnLabelUnwritable>) return "COLUMN_LABEL_UNWRITABLE: " + e.why();
        else static_assert(kAlwaysFalse<T>);
      },
      value_);
}

std::string VerbError::debug() const {
  DebugFields d(name());
  std::visit(
      [&d](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        // Branches are grouped by the fields they print, not by meaning. An alternative with
        // fields needs a place in one of them for its values to show, since the chain has no final
        // else to stop the build.
        if constexpr (std::is_same_v<T, PositionOutOfRange>) {
          d.text("axis", e.axis).count("position", e.position).count("max", e.max);
        } else if constexpr (std::is_same_v<T, NameCollision> || std::is_same_v<T, NameCollidesFunction> ||
                             std::is_same_v<T, SheetNameTaken>) {
          d.text("name", e.name);
        } else if constexpr (std::is_same_v<T, PromoteRequiresCustom> || std::is_same_v<T, InvalidSheetKind>) {
          d.text("kind", e.kind);
        } else if constexpr (std::is_same_v<T, KeyColumnNotOnSheet> || std::is_same_v<T, ColumnNotOnSheet> ||
                             std::is_same_v<T, ColumnAlreadyRegistered>) {
          d.text("sheet", e.sheet).text("col_id", e.col_id);
        } else if constexpr (std::is_same_v<T, RowAlreadyRegistered>) {
          d.text("sheet", e.sheet).text("row_id", e.row_id);
        } else if constexpr (std::is_same_v<T, ColumnAlreadyExists> || std::is_same_v<T, IsKeyChangeNotSupported> ||
                             std::is_same_v<T, ColumnIdNotFound>) {
          d.text("col_id", e.col_id);
        } else if constexpr (std::is_same_v<T, CellNotInLayout>) {
          // The keys follow the struct's member names, so the row is row_id here although
          // display() writes it as "row".
          d.text("sheet", e.sheet).text("row_id", e.row_id).text("col", e.col);
        } else if constexpr (std::is_same_v<T, RowIdNotFound>) {
          d.text("row_id", e.row_id);
        } else if constexpr (std::is_same_v<T, DuplicateIdInBatch>) {
          d.text("id", e.id);
        } else if constexpr (std::is_same_v<T, InvalidWrapMode>) {
          d.text("raw", e.raw);
        } else if constexpr (std::is_same_v<T, ColumnLabelUnwritable>) {
          // Prints the label alone; the reason it was refused appears only in display(), through
          // why().
          d.text("label", e.label);
        } else if constexpr (std::is_same_v<T, SheetNotFound> || std::is_same_v<T, LiveSheetNotDeletable> ||
                             std::is_same_v<T, SheetAlreadyExists>) {
          d.text("sheet_id", e.sheet_id);
        }
      },
      value_);
  // The visit adds no field for Cascade, so the writer is dropped and the inner error goes in
  // parentheses instead of braces: a cold-walk error with text x prints as Cascade(ColdWalk("x")).
  if (const auto* c = get_if<Cascade>()) return std::string(name()) + "(" + c->error.debug() + ")";
  return std::move(d).finish();
}

}  // namespace qw::cascade
