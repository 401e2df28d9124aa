// Errors of the structural verbs.
//
// `VerbError` names why a structural verb refused or failed, one alternative per
// reason, carrying the ids and names its message needs. Its display text starts
// with an upper-case code naming the reason; its debug text (for logs and for
// other errors' details) prints the alternative's name and fields by name.
//
// `CascadeError` is the smaller error of the verbs' own reads and of the
// project-wide formula rewrite; a verb hands it on inside `VerbError::Cascade`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qw::cascade {

struct CascadeError {
  // Database: a statement of the engine's own writes failed; the text names
  // the step and carries the database's message.
  enum class Kind : std::uint8_t { ParseInternal, ColdWalk, Database };

  Kind kind = Kind::ParseInternal;
  std::string text;

  static CascadeError parse_internal(std::string text) { return {Kind::ParseInternal, std::move(text)}; }
  static CascadeError cold_walk(std::string text) { return {Kind::ColdWalk, std::move(text)}; }
  static CascadeError database(std::string text) { return {Kind::Database, std::move(text)}; }

  std::string_view name() const;   // "ParseInternal", "ColdWalk" or "Database"
  std::string display() const;     // "parser internal error: " / "cold-walk failed: " / "database error: " + text
  std::string debug() const;       // ParseInternal("...")
  bool operator==(const CascadeError&) const = default;
};

class VerbError {
 public:
  // Alternatives in declaration order; the index of each is its variant number.
  struct InsertIntoEngineRegion { bool operator==(const InsertIntoEngineRegion&) const = default; };
  struct DeleteFromEngineRegion { bool operator==(const DeleteFromEngineRegion&) const = default; };
  struct SourceMismatch { bool operator==(const SourceMismatch&) const = default; };
  struct PositionOutOfRange {
    std::string axis;  // "row" or "column"
    std::uint32_t position = 0;
    std::uint32_t max = 0;
    bool operator==(const PositionOutOfRange&) const = default;
  };
  struct NameCollision { std::string name; bool operator==(const NameCollision&) const = default; };
  struct NameCollidesFunction { std::string name; bool operator==(const NameCollidesFunction&) const = default; };
  struct AlreadyPromoted { bool operator==(const AlreadyPromoted&) const = default; };
  struct NotPromoted { bool operator==(const NotPromoted&) const = default; };
  struct PromoteRequiresCustom { std::string kind; bool operator==(const PromoteRequiresCustom&) const = default; };
  struct KeyColumnNotOnSheet {
    std::string sheet, col_id;
    bool operator==(const KeyColumnNotOnSheet&) const = default;
  };
  struct ColumnNotOnSheet {
    std::string sheet, col_id;
    bool operator==(const ColumnNotOnSheet&) const = default;
  };
  struct RowAlreadyRegistered {
    std::string sheet, row_id;
    bool operator==(const RowAlreadyRegistered&) const = default;
  };
  struct ColumnAlreadyRegistered {
    std::string sheet, col_id;
    bool operator==(const ColumnAlreadyRegistered&) const = default;
  };
  struct ColumnAlreadyExists { std::string col_id; bool operator==(const ColumnAlreadyExists&) const = default; };
  struct IsKeyChangeNotSupported { std::string col_id; bool operator==(const IsKeyChangeNotSupported&) const = default; };
  struct CellNotInLayout {
    std::string sheet, row_id, col;
    bool operator==(const CellNotInLayout&) const = default;
  };
  struct Cascade { CascadeError error; bool operator==(const Cascade&) const = default; };
  struct ColumnIdNotFound { std::string col_id; bool operator==(const ColumnIdNotFound&) const = default; };
  struct RowIdNotFound { std::string row_id; bool operator==(const RowIdNotFound&) const = default; };
  struct DuplicateIdInBatch { std::string id; bool operator==(const DuplicateIdInBatch&) const = default; };
  struct InvalidWrapMode { std::string raw; bool operator==(const InvalidWrapMode&) const = default; };
  struct SheetNotFound { std::string sheet_id; bool operator==(const SheetNotFound&) const = default; };
  struct LiveSheetNotDeletable { std::string sheet_id; bool operator==(const LiveSheetNotDeletable&) const = default; };
  struct SheetNameTaken { std::string name; bool operator==(const SheetNameTaken&) const = default; };
  struct SheetNameEmpty { bool operator==(const SheetNameEmpty&) const = default; };
  struct SheetAlreadyExists { std::string sheet_id; bool operator==(const SheetAlreadyExists&) const = default; };
  struct InvalidSheetKind { std::string kind; bool operator==(const InvalidSheetKind&) const = default; };
  // A label formulas could not write back between "[" and "]".
  struct ColumnLabelUnwritable {
    std::string label;
    // "column label 'a]b' cannot hold '[' or ']': formulas name a column as [label]",
    // or for a label that reads as an error value: "column label '#REF!' reads
    // as the error #REF!: a formula naming the column would read as one naming
    // a deleted column"
    std::string why() const;
    // The label, trimmed, is the text of an error value in any letter case.
    static bool reads_as_error(std::string_view label);
    bool operator==(const ColumnLabelUnwritable&) const = default;
  };

  using Variant = std::variant<InsertIntoEngineRegion, DeleteFromEngineRegion, SourceMismatch, PositionOutOfRange,
                               NameCollision, NameCollidesFunction, AlreadyPromoted, NotPromoted,
                               PromoteRequiresCustom, KeyColumnNotOnSheet, ColumnNotOnSheet, RowAlreadyRegistered,
                               ColumnAlreadyRegistered, ColumnAlreadyExists, IsKeyChangeNotSupported,
                               CellNotInLayout, Cascade, ColumnIdNotFound, RowIdNotFound, DuplicateIdInBatch,
                               InvalidWrapMode, SheetNotFound, LiveSheetNotDeletable, SheetNameTaken,
                               SheetNameEmpty, SheetAlreadyExists, InvalidSheetKind, ColumnLabelUnwritable>;
  static constexpr std::size_t kVariantCount = std::variant_size_v<Variant>;

  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  VerbError(T&& alt) : value_(std::forward<T>(alt)) {}  // NOLINT: implicit by design
  VerbError(CascadeError e) : value_(Cascade{std::move(e)}) {}  // NOLINT

  std::size_t index() const { return value_.index(); }
  template <typename T>
  bool is() const { return std::holds_alternative<T>(value_); }
  template <typename T>
  const T* get_if() const { return std::get_if<T>(&value_); }
  const Variant& value() const { return value_; }

  std::string_view name() const;  // the alternative's name, e.g. "PositionOutOfRange"
  std::string display() const;    // "POSITION_OUT_OF_RANGE: position 3, max 2, axis row"
  std::string debug() const;      // PositionOutOfRange { axis: "row", position: 3, max: 2 }

  bool operator==(const VerbError&) const = default;

 private:
  Variant value_;
};

}  // namespace qw::cascade
