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

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
//
// Sixteen bytes. A solve keeps one value per cell of every sheet it reads,
// most of them numbers or short texts: a number, a flag or a text of up to
// 14 bytes is kept in place. A longer text or an error lives on the heap,
// shared by the copies of the value (it never changes once made), so that a
// copy costs a count rather than an allocation.
class CellValue {
 public:
  enum class Kind : std::uint8_t { Number, Text, Bool, Error, Empty };
  static constexpr std::size_t kKinds = 5;

  CellValue() noexcept { tag() = static_cast<unsigned char>(Kind::Empty); }
  CellValue(const CellValue& o) noexcept {
    std::memcpy(bytes_, o.bytes_, sizeof bytes_);
    hold();
  }
  CellValue(CellValue&& o) noexcept {
    std::memcpy(bytes_, o.bytes_, sizeof bytes_);
    o.tag() = static_cast<unsigned char>(Kind::Empty);
  }
  CellValue& operator=(const CellValue& o) noexcept {
    if (this != &o) {
      o.hold();
      release();
      std::memcpy(bytes_, o.bytes_, sizeof bytes_);
    }
    return *this;
  }
  CellValue& operator=(CellValue&& o) noexcept {
    if (this != &o) {
      release();
      std::memcpy(bytes_, o.bytes_, sizeof bytes_);
      o.tag() = static_cast<unsigned char>(Kind::Empty);
    }
    return *this;
  }
  ~CellValue() { release(); }

  static CellValue number(double d) noexcept {
    CellValue v;
    v.store(d);
    v.tag() = static_cast<unsigned char>(Kind::Number);
    return v;
  }
  static CellValue text(std::string s) {
    CellValue v;
    if (s.size() <= kInline) {
      std::memcpy(v.bytes_, s.data(), s.size());
      v.bytes_[kLengthAt] = static_cast<unsigned char>(s.size());
      v.tag() = static_cast<unsigned char>(Kind::Text) | kInPlace;
    } else {
      v.store<Counted*>(new Shared<std::string>(std::move(s)));
      v.tag() = static_cast<unsigned char>(Kind::Text);
    }
    return v;
  }
  static CellValue boolean(bool b) noexcept {
    CellValue v;
    v.bytes_[0] = b ? 1 : 0;
    v.tag() = static_cast<unsigned char>(Kind::Bool);
    return v;
  }
  static CellValue error(FormulaError e) {
    CellValue v;
    v.store<Counted*>(new Shared<FormulaError>(std::move(e)));
    v.tag() = static_cast<unsigned char>(Kind::Error);
    return v;
  }
  static CellValue empty() noexcept { return CellValue(); }

  Kind kind() const noexcept { return static_cast<Kind>(tag() & ~kInPlace); }
  bool is_number() const noexcept { return kind() == Kind::Number; }
  bool is_text() const noexcept { return kind() == Kind::Text; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_error() const noexcept { return kind() == Kind::Error; }
  bool is_empty() const noexcept { return kind() == Kind::Empty; }

  // Accessors; calling the wrong one is a programming error (it throws
  // std::bad_variant_access). A text is seen where the value keeps it: the
  // view lasts as long as the value (or, for a long text, any copy of it).
  double as_number() const {
    expect(Kind::Number);
    return load<double>();
  }
  std::string_view as_text() const {
    expect(Kind::Text);
    if ((tag() & kInPlace) != 0) return {reinterpret_cast<const char*>(bytes_), bytes_[kLengthAt]};
    return static_cast<const Shared<std::string>*>(load<Counted*>())->value;
  }
  bool as_bool() const {
    expect(Kind::Bool);
    return bytes_[0] != 0;
  }
  const FormulaError& as_error() const {
    expect(Kind::Error);
    return static_cast<const Shared<FormulaError>*>(load<Counted*>())->value;
  }

  // "Number", "Text", "Bool", "Error", "Empty".
  static std::string_view kind_name(Kind k);

  // Structural equality (a NaN number is not equal to itself).
  friend bool operator==(const CellValue& a, const CellValue& b);

 private:
  struct Counted {
    std::atomic<std::uint32_t> holders{1};
  };
  template <typename T>
  struct Shared : Counted {
    explicit Shared(T v) : value(std::move(v)) {}
    const T value;
  };
  static constexpr std::size_t kInline = 14;
  static constexpr std::size_t kLengthAt = 14;  // an in-place text's length
  static constexpr unsigned char kInPlace = 0x80;  // in the tag: a text kept in place

  unsigned char& tag() noexcept { return bytes_[15]; }
  unsigned char tag() const noexcept { return bytes_[15]; }
  // On the heap: a long text or an error.
  bool shared() const noexcept {
    return tag() == static_cast<unsigned char>(Kind::Text) || tag() == static_cast<unsigned char>(Kind::Error);
  }
  template <typename T>
  T load() const noexcept {
    T t;
    std::memcpy(&t, bytes_, sizeof t);
    return t;
  }
  template <typename T>
  void store(T t) noexcept {
    std::memcpy(bytes_, &t, sizeof t);
  }
  void expect(Kind k) const {
    if (kind() != k) throw std::bad_variant_access();
  }
  void hold() const noexcept {
    if (shared()) load<Counted*>()->holders.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (shared()) drop();
    tag() = static_cast<unsigned char>(Kind::Empty);
  }
  // Out of line: most values are numbers or short texts, which never get here.
  void drop() noexcept;

  alignas(8) unsigned char bytes_[16] = {};
};
static_assert(sizeof(CellValue) == 16);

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
