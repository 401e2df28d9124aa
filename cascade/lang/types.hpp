// The formula engine's value, address and change types: what a cell computes
// to (CellValue), where it lives (CellKey), where a column's and a row's cells
// come from (ColumnSource, RowSource), column wrapping (WrapMode), and the
// change records the engine reports (ChangeCause, ExportedChange, CellSnapshot).
//
// Guarantees:
// - The JSON writers append compact JSON with members in declaration order and
//   never fail; writing a CellValue or an ExportedChange allocates nothing
//   beyond the growth of the output string.
// - ColumnSource, RowSource and WrapMode have stored text forms (the column
//   source as its JSON text, the other two as bare names) and strict readers;
//   a failed read yields only a message, never a partial value.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/error.hpp"
#include "cascade/lang/error.hpp"

namespace qw::base::json {
class Cursor;
class Value;
template <class T>
struct tag_t;
}  // namespace qw::base::json
namespace qw::base::bindings {
struct TypeDesc;
class TypeCollection;
}  // namespace qw::base::bindings

namespace qw::cascade::lang {

// ---------------------------------------------------------------- CellValue

// A cell's value. Empty (a blank cell) and Text("") are different values.
class CellValue {
 public:
  enum class Kind : std::uint8_t { Number, Text, Bool, Error, Empty };
  struct EmptyTag {
    bool operator==(const EmptyTag&) const = default;
  };
  // Alternative order is Kind's order.
  using Storage = std::variant<double, std::string, bool, FormulaError, EmptyTag>;

  CellValue() : v_(EmptyTag{}) {}
  explicit CellValue(Storage s) : v_(std::move(s)) {}

  static CellValue number(double d) { return CellValue(Storage(std::in_place_index<0>, d)); }
  static CellValue text(std::string s) { return CellValue(Storage(std::in_place_index<1>, std::move(s))); }
  static CellValue boolean(bool b) { return CellValue(Storage(std::in_place_index<2>, b)); }
  static CellValue error(FormulaError e) { return CellValue(Storage(std::in_place_index<3>, std::move(e))); }
  static CellValue empty() { return CellValue(); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_text() const { return kind() == Kind::Text; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_error() const { return kind() == Kind::Error; }
  bool is_empty() const { return kind() == Kind::Empty; }

  // Accessors; calling the wrong one is a programming error (std::get throws).
  double as_number() const { return std::get<0>(v_); }
  const std::string& as_text() const { return std::get<1>(v_); }
  bool as_bool() const { return std::get<2>(v_); }
  const FormulaError& as_error() const { return std::get<3>(v_); }

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  // "Number", "Text", "Bool", "Error", "Empty".
  static std::string_view kind_name(Kind k);

  // Structural equality (a NaN number is not equal to itself).
  friend bool operator==(const CellValue&, const CellValue&) = default;

 private:
  Storage v_;
};

// ------------------------------------------------------------------ CellKey

// A cell addressed by identity (ids, never display positions).
struct CellKey {
  std::string sheet_id;
  std::string row_id;
  std::string col;

  CellKey() = default;
  CellKey(std::string_view sheet, std::string_view row, std::string_view column)
      : sheet_id(sheet), row_id(row), col(column) {}

  friend bool operator==(const CellKey&, const CellKey&) = default;
  friend std::strong_ordering operator<=>(const CellKey&, const CellKey&) = default;
};

// Hash over all three ids.
struct CellKeyHash {
  std::size_t operator()(const CellKey& k) const noexcept;
};

// ------------------------------------------------------------- ColumnSource

// Where a column's cells come from: a markup property projected by the engine,
// a markup tag projected by the engine, or the user's own cells.
struct ColumnSource {
  struct Engine {
    std::string var;
    bool operator==(const Engine&) const = default;
  };
  struct EngineTag {
    std::string name;
    bool operator==(const EngineTag&) const = default;
  };
  struct User {
    bool operator==(const User&) const = default;
  };
  // Alternative order: Engine, EngineTag, User.
  using Variant = std::variant<Engine, EngineTag, User>;
  Variant v = User{};

  static ColumnSource engine(std::string var) { return {Engine{std::move(var)}}; }
  static ColumnSource engine_tag(std::string name) { return {EngineTag{std::move(name)}}; }
  static ColumnSource user() { return {User{}}; }

  bool is_user() const { return v.index() == 2; }
  // "engine", "engine_tag", "user".
  std::string_view kind_name() const;

  bool operator==(const ColumnSource&) const = default;
};

// -------------------------------------------------- RowSource, WrapMode, ...

// Who owns a row. Stored and written as "user" / "engine.markup".
enum class RowSource : std::uint8_t { User, EngineMarkup };
// Whether a column wraps its text. Stored and written as "nowrap" / "wrap".
enum class WrapMode : std::uint8_t { NoWrap, Wrap };
// Why a reported cell changed. Written as "UserEdit" / "Propagation".
enum class ChangeCause : std::uint8_t { UserEdit, Propagation };

std::string_view row_source_name(RowSource s);
std::string_view wrap_mode_name(WrapMode m);

// One changed cell as the engine reports it. `raw` is set only when the
// change rewrote the cell's formula text.
struct ExportedChange {
  CellKey key;
  CellValue value;
  ChangeCause cause = ChangeCause::Propagation;
  std::optional<std::string> raw;

  friend bool operator==(const ExportedChange&, const ExportedChange&) = default;
};

// One cell read for display and editing: value for the grid, raw text for the
// formula bar.
struct CellSnapshot {
  CellKey key;
  CellValue value;
  std::string raw;

  friend bool operator==(const CellSnapshot&, const CellSnapshot&) = default;
};

// ------------------------------------------------------------- JSON writers

// Each appends the compact JSON form to `out`; none can fail. These are also
// the hooks through which the JSON layer writes records that hold these types.
void write_json(std::string& out, const CellValue& v);
void write_json(std::string& out, const CellKey& k);
void write_json(std::string& out, const ColumnSource& s);
void write_json(std::string& out, RowSource s);
void write_json(std::string& out, WrapMode m);
void write_json(std::string& out, ChangeCause c);
void write_json(std::string& out, const ExportedChange& c);
void write_json(std::string& out, const CellSnapshot& s);

// ------------------------------------------------------------- JSON readers

// Hooks through which the JSON layer reads these types inside larger records
// (false with the cursor failed). CellValue, ChangeCause, ExportedChange and
// CellSnapshot are written only.
bool read_json(base::json::Cursor& cur, ColumnSource& out);
bool read_json(base::json::Cursor& cur, CellKey& out);
bool read_json(base::json::Cursor& cur, RowSource& out);
bool read_json(base::json::Cursor& cur, WrapMode& out);

// ------------------------------------------------------- typed bindings

// Entries of the typed-bindings catalogue, declared beside the JSON forms.
base::bindings::TypeDesc bindings_type(base::json::tag_t<CellValue>, base::bindings::TypeCollection& c);
base::bindings::TypeDesc bindings_type(base::json::tag_t<CellKey>, base::bindings::TypeCollection& c);
base::bindings::TypeDesc bindings_type(base::json::tag_t<ColumnSource>, base::bindings::TypeCollection& c);
base::bindings::TypeDesc bindings_type(base::json::tag_t<RowSource>, base::bindings::TypeCollection& c);
base::bindings::TypeDesc bindings_type(base::json::tag_t<WrapMode>, base::bindings::TypeCollection& c);
base::bindings::TypeDesc bindings_type(base::json::tag_t<ChangeCause>, base::bindings::TypeCollection& c);
base::bindings::TypeDesc bindings_type(base::json::tag_t<ExportedChange>, base::bindings::TypeCollection& c);
base::bindings::TypeDesc bindings_type(base::json::tag_t<CellSnapshot>, base::bindings::TypeCollection& c);

// ------------------------------------------------------ stored texts, readers

// The text stored in worksheet_columns.source: {"kind":"user"},
// {"kind":"engine","var":"Length"}, {"kind":"engine_tag","name":"Wall"}.
std::string column_source_to_text(const ColumnSource& s);

// Reads a stored column source: the object form (kind anywhere among the
// members, unknown members ignored) or the array form (kind, then the
// variant's field). Only white space may follow. The error is the JSON
// reader's message.
[[nodiscard]] std::expected<ColumnSource, base::json::Error> column_source_from_text(std::string_view text);
// The same forms from an already parsed value (messages without positions).
[[nodiscard]] std::expected<ColumnSource, base::json::Error> column_source_from_value(const base::json::Value& value);

// Stored plain texts of worksheet_rows.source and worksheet_columns.wrap_mode;
// exact, case-sensitive comparison.
std::optional<RowSource> row_source_from_stored(std::string_view text);
std::optional<WrapMode> wrap_mode_from_stored(std::string_view text);

// JSON text readers (whole text, only white space after the value).
[[nodiscard]] std::expected<CellKey, base::json::Error> cell_key_from_json(std::string_view text);
[[nodiscard]] std::expected<RowSource, base::json::Error> row_source_from_json(std::string_view text);
[[nodiscard]] std::expected<WrapMode, base::json::Error> wrap_mode_from_json(std::string_view text);

}  // namespace qw::cascade::lang
