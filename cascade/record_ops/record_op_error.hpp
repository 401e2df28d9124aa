// RecordOpError: the one error of the record operations, the lowest writers
// of the worksheet tables, and of the reads and snapshot captures beside them.
// A failed statement is always `Database`; a read puts its own name in front
// of the database's text ("count_columns: no such table"), so the verbs can
// hand the same words on. `message()` is the text callers show; `debug()` the
// diagnostic form (variant name, then the single value in parentheses or the
// named fields in braces, texts quoted).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "base/sqlite.hpp"

namespace qw::cascade::record_ops {

class RecordOpError {
 public:
  struct PositionOutOfRange {
    std::string sheet;
    std::string axis;  // "row" or "column"
    std::uint32_t position = 0;  // the 1-based position passed in
    std::uint32_t len = 0;       // the count it was tested against
    bool operator==(const PositionOutOfRange&) const = default;
  };
  struct SheetNotFound { std::string id; bool operator==(const SheetNotFound&) const = default; };
  struct RowNotFound {
    std::string sheet;
    std::uint32_t position = 0;
    bool operator==(const RowNotFound&) const = default;
  };
  struct ColumnIdNotFound { std::string id; bool operator==(const ColumnIdNotFound&) const = default; };
  struct RowIdNotFound { std::string id; bool operator==(const RowIdNotFound&) const = default; };
  struct InvalidWrapMode { std::string text; bool operator==(const InvalidWrapMode&) const = default; };
  struct InvalidRowMarkupPair { std::string text; bool operator==(const InvalidRowMarkupPair&) const = default; };
  struct RowAlreadyInLayout {
    std::string sheet, row_id;
    bool operator==(const RowAlreadyInLayout&) const = default;
  };
  struct ColumnAlreadyInLayout {
    std::string sheet, col_id;
    bool operator==(const ColumnAlreadyInLayout&) const = default;
  };
  struct Database {
    base::sql::Error error;
    bool operator==(const Database& o) const {
      return error.code == o.error.code && error.message == o.error.message;
    }
  };
  struct Json { std::string text; bool operator==(const Json&) const = default; };
  // A read met a stored value or an engine layout it cannot use (a row source
  // that names no source, a position outside the layout); the text says which.
  struct Unusable { std::string text; bool operator==(const Unusable&) const = default; };

  using Variant = std::variant<PositionOutOfRange, SheetNotFound, RowNotFound, ColumnIdNotFound, RowIdNotFound,
                               InvalidWrapMode, InvalidRowMarkupPair, RowAlreadyInLayout, ColumnAlreadyInLayout,
                               Database, Json, Unusable>;
  static constexpr std::size_t kVariantCount = std::variant_size_v<Variant>;

  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  RecordOpError(T&& alt) : value_(std::forward<T>(alt)) {}  // NOLINT: implicit by design
  RecordOpError(base::sql::Error e) : value_(Database{std::move(e)}) {}  // NOLINT

  std::size_t index() const { return value_.index(); }
  template <typename T>
  bool is() const { return std::holds_alternative<T>(value_); }
  template <typename T>
  const T* get_if() const { return std::get_if<T>(&value_); }
  const Variant& value() const { return value_; }

  std::string_view name() const;
  std::string message() const;
  std::string debug() const;
  bool operator==(const RecordOpError&) const = default;

 private:
  Variant value_;
};

template <typename T>
using RecordOpResult = std::expected<T, RecordOpError>;

}  // namespace qw::cascade::record_ops
