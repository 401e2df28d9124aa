// Formula errors: the spreadsheet-visible errors a cell can compute to
// (#REF!, #DIV/0!, #NAME? ...). A FormulaError is a first-class value: it is
// one variant of CellValue and flows through evaluation, solving and the IPC
// bridge like a number or a text.
//
// Guarantees:
// - display() is the fixed token of the variant, whatever its payload.
// - The optional #REF! detail is held through an owned pointer so the error
//   (and every CellValue) stays small; copying an error copies it deeply.
// - The JSON form is written only; nothing in the system reads it back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace qw::base::json {
template <class T>
struct tag_t;
}
namespace qw::base::bindings {
struct TypeDesc;
class TypeCollection;
}  // namespace qw::base::bindings

namespace qw::cascade::lang {

// Category of a structural-delete #REF! detail.
enum class RefCode : std::uint8_t { RefLostRow, RefLostColumn, RefLostSheet, RefLostRange };

// "RefLostRow" ... (the debug name).
std::string_view ref_code_debug_name(RefCode c);

// The entity a structural delete removed, named by identity. Positions are
// 1-based snapshots taken just before the deletion.
struct RefSource {
  struct Row {
    std::string sheet;
    std::string row_id;
    std::uint32_t position_at_deletion = 0;
    bool operator==(const Row&) const = default;
  };
  struct Column {
    std::string sheet;
    std::string column_id;
    std::uint32_t position_at_deletion = 0;
    bool operator==(const Column&) const = default;
  };
  struct Sheet {
    std::string id;
    std::string name_at_deletion;
    bool operator==(const Sheet&) const = default;
  };
  struct Range {
    std::string sheet;
    std::uint32_t start_row = 0;
    std::uint32_t start_col = 0;
    std::uint32_t end_row = 0;
    std::uint32_t end_col = 0;
    bool operator==(const Range&) const = default;
  };
  // Variant order is the wire order: Row, Column, Sheet, Range.
  using Variant = std::variant<Row, Column, Sheet, Range>;
  Variant v = Row{};

  bool operator==(const RefSource&) const = default;
};

struct RefDetail {
  RefCode code = RefCode::RefLostRow;
  std::string message;
  RefSource source;

  bool operator==(const RefDetail&) const = default;
};

class FormulaError {
 public:
  // Variant order is fixed (it is the order of the typed bindings).
  enum class Kind : std::uint8_t { Ref, DivZero, Name, Value, NA, Num, Cycle, Duplicate, Solver };

  // #REF! without a detail.
  FormulaError() = default;

  static FormulaError ref() { return FormulaError(Kind::Ref); }
  static FormulaError ref(RefDetail detail);
  static FormulaError div_zero() { return FormulaError(Kind::DivZero); }
  static FormulaError name(std::string message) { return FormulaError(Kind::Name, std::move(message)); }
  static FormulaError value(std::string message) { return FormulaError(Kind::Value, std::move(message)); }
  static FormulaError na() { return FormulaError(Kind::NA); }
  static FormulaError num(std::string message) { return FormulaError(Kind::Num, std::move(message)); }
  static FormulaError cycle() { return FormulaError(Kind::Cycle); }
  static FormulaError duplicate(std::string message) {
    return FormulaError(Kind::Duplicate, std::move(message));
  }
  static FormulaError solver(std::string message) { return FormulaError(Kind::Solver, std::move(message)); }

  FormulaError(const FormulaError& o);
  FormulaError& operator=(const FormulaError& o);
  FormulaError(FormulaError&&) noexcept = default;
  FormulaError& operator=(FormulaError&&) noexcept = default;
  ~FormulaError();

  Kind kind() const { return kind_; }
  // True for the variants that carry a message (Name, Value, Num, Duplicate, Solver).
  bool has_message() const;
  // The message of Name, Value, Num, Duplicate and Solver; empty for the others.
  const std::string& message() const { return message_; }
  // The #REF! detail, or nullptr (always nullptr for the other variants).
  const RefDetail* ref_detail() const { return detail_.get(); }

  // "#REF!", "#DIV/0!", "#NAME?", "#VALUE!", "#N/A", "#NUM!", "#CYCLE!",
  // "#DUPLICATE!", "#SOLVER!".
  std::string_view display() const { return display_text(kind_); }
  static std::string_view display_text(Kind k);
  // "Ref", "DivZero", ... (the JSON `kind` and the debug name).
  static std::string_view kind_name(Kind k);

  friend bool operator==(const FormulaError& a, const FormulaError& b);

 private:
  explicit FormulaError(Kind k) : kind_(k) {}
  FormulaError(Kind k, std::string message) : kind_(k), message_(std::move(message)) {}

  Kind kind_ = Kind::Ref;
  std::string message_;
  std::unique_ptr<RefDetail> detail_;
};

// JSON writers: compact, members in declaration order, appended to `out`.
// {"kind":"Ref","detail":null}, {"kind":"Cycle"}, {"kind":"Name","detail":"..."}.
void write_json(std::string& out, const FormulaError& e);
void write_json(std::string& out, const RefDetail& d);
void write_json(std::string& out, const RefSource& s);
void write_json(std::string& out, RefCode c);

// Typed-bindings entries (declared beside the JSON forms).
base::bindings::TypeDesc bindings_type(base::json::tag_t<FormulaError>, base::bindings::TypeCollection& c);
base::bindings::TypeDesc bindings_type(base::json::tag_t<RefDetail>, base::bindings::TypeCollection& c);
base::bindings::TypeDesc bindings_type(base::json::tag_t<RefSource>, base::bindings::TypeCollection& c);
base::bindings::TypeDesc bindings_type(base::json::tag_t<RefCode>, base::bindings::TypeCollection& c);

// Debug forms for logs and key texts: DivZero, Value("msg"),
// Ref(None), Ref(Some(RefDetail { code: RefLostRow, message: "...", source: Row { ... } })).
void append_debug(std::string& out, const FormulaError& e);
void append_debug(std::string& out, const RefDetail& d);
void append_debug(std::string& out, const RefSource& s);
std::string debug_string(const FormulaError& e);

}  // namespace qw::cascade::lang
