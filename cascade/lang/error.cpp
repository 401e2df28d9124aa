/*
 * Gives formula errors their deep copy, equality, cell tokens and two written forms, JSON and
 * debug text. The JSON form is driven by constexpr descriptions of each type, which the writers
 * index by the error's kind or by the source's variant position. The debug form is written by
 * hand: the error's writer calls the detail's, which calls the source's, all appending to one
 * string. Nothing here keeps state between calls, and the writers leave what is already in the
 * output string untouched.
 */
#include "cascade/lang/error.hpp"

#include "base/debug_text.hpp"
#include "base/bindings/describe.hpp"
#include "base/json/codec.hpp"

#include <fmt/format.h>

namespace qw::cascade::lang {

std::string_view ref_code_debug_name(RefCode c) {
  switch (c) {
    case RefCode::RefLostRow: return "RefLostRow";
    case RefCode::RefLostColumn: return "RefLostColumn";
    case RefCode::RefLostSheet: return "RefLostSheet";
    case RefCode::RefLostRange: return "RefLostRange";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler
  // with switch warnings on can point out an enumerator left without a case.
  return "RefLostRow";
}

// The detail is moved into its own allocation, which this error then owns alone; the message stays
// empty, because the text for the log lives inside the detail.
FormulaError FormulaError::ref(RefDetail detail) {
  FormulaError e(Kind::Ref);
  e.detail_ = std::make_unique<RefDetail>(std::move(detail));
  return e;
}

// Written out because a unique_ptr cannot be copied. The copy gets its own RefDetail, so neither
// error depends on the other's lifetime, and an error without a detail allocates none.
FormulaError::FormulaError(const FormulaError& o)
    : kind_(o.kind_),
      message_(o.message_),
      detail_(o.detail_ ? std::make_unique<RefDetail>(*o.detail_) : nullptr) {}

FormulaError& FormulaError::operator=(const FormulaError& o) {
  if (this != &o) {
    // Everything that can throw happens while the copy is built; the move that follows is
    // noexcept. If an allocation fails, this error therefore keeps its old kind, message and
    // detail together.
    FormulaError copy(o);
    *this = std::move(copy);
  }
  return *this;
}

FormulaError::~FormulaError() = default;

// Decides by kind, not by whether the text is empty, so value("") still counts as having a
// message. Both write_json and append_debug rely on this: a new kind with a message must be listed
// here, or the default drops its text from both forms.
bool FormulaError::has_message() const {
  switch (kind_) {
    case Kind::Name:
    case Kind::Value:
    case Kind::Num:
    case Kind::Duplicate:
    case Kind::Solver: return true;
    default: return false;
  }
}

// These are the tokens for the cell. The names that go into debug text come from kind_name, so a
// new kind needs an entry in both switches.
std::string_view FormulaError::display_text(Kind k) {
  switch (k) {
    case Kind::Ref: return "#REF!";
    case Kind::DivZero: return "#DIV/0!";
    case Kind::Name: return "#NAME?";
    case Kind::Value: return "#VALUE!";
    case Kind::NA: return "#N/A";
    case Kind::Num: return "#NUM!";
    case Kind::Cycle: return "#CYCLE!";
    case Kind::Duplicate: return "#DUPLICATE!";
    case Kind::Solver: return "#SOLVER!";
  }
  return "#REF!";
}

// The same spellings stand as tags in the FormulaError union description below, which does not
// call this function. Renaming a kind in one place alone would make the debug text and the JSON
// disagree.
std::string_view FormulaError::kind_name(Kind k) {
  switch (k) {
    case Kind::Ref: return "Ref";
    case Kind::DivZero: return "DivZero";
    case Kind::Name: return "Name";
    case Kind::Value: return "Value";
    case Kind::NA: return "NA";
    case Kind::Num: return "Num";
    case Kind::Cycle: return "Cycle";
    case Kind::Duplicate: return "Duplicate";
    case Kind::Solver: return "Solver";
  }
  return "Ref";
}

bool operator==(const FormulaError& a, const FormulaError& b) {
  if (a.kind_ != b.kind_ || a.message_ != b.message_) return false;
  // With at least one pointer null, comparing the pointers is true only when both are null. Past
  // this line both exist, so the details are compared by content and separate copies of one detail
  // are equal.
  if (!a.detail_ || !b.detail_) return a.detail_ == b.detail_;
  return *a.detail_ == *b.detail_;
}

// ------------------------------------------------------------------- JSON

namespace json = base::json;

// The wire spelling differs from the debug spelling: RefLostRow is written as "REF_LOST_ROW" in
// JSON but stays "RefLostRow" in ref_code_debug_name.
constexpr auto json_enum(json::tag_t<RefCode>) {
  return json::enumeration<RefCode>({"RefCode", "The category of a #REF! detail: which kind of entity a structural delete removed."},
                                    {{RefCode::RefLostRow, "REF_LOST_ROW"},
                                     {RefCode::RefLostColumn, "REF_LOST_COLUMN"},
                                     {RefCode::RefLostSheet, "REF_LOST_SHEET"},
                                     {RefCode::RefLostRange, "REF_LOST_RANGE"}});
}
constexpr auto json_record(json::tag_t<RefSource::Row>) {
  // The quoted names are the JSON member names, set apart from the C++ member names. Renaming a
  // struct member needs only the pointer changed here; changing the string alters the output.
  return json::variant_record("RefSource::Row", json::field("sheet", &RefSource::Row::sheet),
                              json::field("row_id", &RefSource::Row::row_id),
                              json::field("position_at_deletion", &RefSource::Row::position_at_deletion));
}
constexpr auto json_record(json::tag_t<RefSource::Column>) {
  return json::variant_record("RefSource::Column", json::field("sheet", &RefSource::Column::sheet),
                              json::field("column_id", &RefSource::Column::column_id),
                              json::field("position_at_deletion", &RefSource::Column::position_at_deletion));
}
constexpr auto json_record(json::tag_t<RefSource::Sheet>) {
  return json::variant_record("RefSource::Sheet", json::field("id", &RefSource::Sheet::id),
                              json::field("name_at_deletion", &RefSource::Sheet::name_at_deletion));
}
constexpr auto json_record(json::tag_t<RefSource::Range>) {
  return json::variant_record("RefSource::Range", json::field("sheet", &RefSource::Range::sheet),
                              json::field("start_row", &RefSource::Range::start_row),
                              json::field("start_col", &RefSource::Range::start_col),
                              json::field("end_row", &RefSource::Range::end_row),
                              json::field("end_col", &RefSource::Range::end_col));
}
// The content name is empty because a source's members sit beside "kind" in the same object,
// unlike FormulaError, which puts its payload under "detail". The alternatives must stay in the
// order of RefSource::Variant, since the writer passes the variant's index as the position in this
// list.
constexpr auto json_union(json::tag_t<RefSource>) {
  return json::tagged_union<RefSource>(
      {"RefSource",
       "The entity a structural delete removed, named by identity so the user interface can still jump to a\n"
       "sensible place after positions shifted. Positions are 1-based snapshots taken just before the deletion."},
      "kind", "", json::fields_variant<RefSource::Row>("Row", "A deleted row."),
      json::fields_variant<RefSource::Column>("Column", "A deleted column."),
      json::fields_variant<RefSource::Sheet>(
          "Sheet", "A deleted sheet: its id for restore paths, its name as the anchor the user still recognises."),
      json::fields_variant<RefSource::Range>("Range", "A deleted range, by its four 1-based corners."));
}
constexpr auto json_record(json::tag_t<RefDetail>) {
  return json::record({"RefDetail", "The structured detail of a #REF! left by a structural delete: a category, a "
                                    "message for the log and the deleted entity."},
                      json::field("code", &RefDetail::code), json::field("message", &RefDetail::message),
                      json::field("source", &RefDetail::source));
}
// Listed in the order of FormulaError::Kind, because the writer casts the kind to a position here:
// Cycle is 6 and must be the seventh entry. The entry's sort must also match the writer: a unit
// entry for kinds that write no detail, a string for those where has_message() is true.
constexpr auto json_union(json::tag_t<FormulaError>) {
  return json::tagged_union<FormulaError>(
      {"FormulaError",
       "The error a formula shows in its cell. Errors are values: they flow through evaluation, solving and\n"
       "snapshots like any other value, and each keeps its detail for inspectors."},
      "kind", "detail",
      json::content_variant<std::unique_ptr<RefDetail>>(
          "Ref", "#REF!: a reference that cannot be resolved; with a detail when a structural delete kept the lost "
                 "source."),
      json::unit_variant("DivZero", "#DIV/0!: division by zero."),
      json::content_variant<std::string>("Name", "#NAME?: the formula does not tokenize or parse; the detail keeps "
                                                 "the parser's text."),
      json::content_variant<std::string>("Value", "#VALUE!: a value of the wrong kind."),
      json::unit_variant("NA", "#N/A: value not available."),
      json::content_variant<std::string>("Num", "#NUM!: a numeric error."),
      json::unit_variant("Cycle", "#CYCLE!: a circular reference, told apart from #REF!."),
      json::content_variant<std::string>(
          "Duplicate", "#DUPLICATE!: a lookup into a promoted sheet found its key more than once; reported instead "
                       "of taking the first match."),
      json::content_variant<std::string>(
          "Solver", "#SOLVER!: a failure of the solver with no formula meaning, with its internal detail."));
}
// Catches an alternative added or removed on one side. It compares counts only, so swapping two
// entries still compiles and would give errors the wrong tag.
static_assert(json::union_of<FormulaError>.size == 9 && json::union_of<RefSource>.size == 4);

void write_json(std::string& out, RefCode c) { json::write_enum(out, c); }

void write_json(std::string& out, const RefSource& s) {
  // Writes the tag and leaves the object open; the comma, the members and the closing brace are
  // added below. A sheet comes out as {"kind":"Sheet","id":"s1","name_at_deletion":"Q1"}.
  json::write_union_tag(out, json::union_of<RefSource>, s.v.index());
  std::visit(
      [&](const auto& v) {
        out.push_back(',');
        json::write_record_members(out, v);
      },
      s.v);
  out.push_back('}');
}

void write_json(std::string& out, const RefDetail& d) { json::write_record(out, d); }

void write_json(std::string& out, const FormulaError& e) {
  constexpr auto& u = json::union_of<FormulaError>;
  json::write_union_tag(out, u, static_cast<std::size_t>(e.kind()));
  // Ref is handled apart from the message kinds because its "detail" member is present even when
  // there is nothing to tell, as null. Kinds that reach neither branch get only the tag.
  if (e.kind() == FormulaError::Kind::Ref) {
    out.push_back(',');
    json::write_key(out, u.content);
    if (const RefDetail* d = e.ref_detail()) write_json(out, *d);
    else json::write_null(out);
  } else if (e.has_message()) {
    out.push_back(',');
    json::write_key(out, u.content);
    json::write_string(out, e.message());
  }
  out.push_back('}');
}

namespace bindings = base::bindings;

// In these four overloads the tag argument carries no data and only selects the type by overload
// resolution.
bindings::TypeDesc bindings_type(json::tag_t<FormulaError>, bindings::TypeCollection& c) {
  return bindings::register_declared<FormulaError>(c);
}
bindings::TypeDesc bindings_type(json::tag_t<RefDetail>, bindings::TypeCollection& c) {
  return bindings::register_declared<RefDetail>(c);
}
bindings::TypeDesc bindings_type(json::tag_t<RefSource>, bindings::TypeCollection& c) {
  return bindings::register_declared<RefSource>(c);
}
bindings::TypeDesc bindings_type(json::tag_t<RefCode>, bindings::TypeCollection& c) {
  return bindings::register_declared<RefCode>(c);
}

// ------------------------------------------------------------- debug form

namespace {

// The flag says whether this field opens the braces, and so needs no separator before it. The
// value goes through the quoting helper, since sheet names and ids are free text.
void debug_field_str(std::string& out, std::string_view name, std::string_view value, bool first) {
  if (!first) out += ", ";
  out += name;
  out += ": ";
  base::append_debug_quoted(out, value);
}

// Takes no such flag and always starts with a comma: in every source that has numbers, a string
// field comes before them.
void debug_field_u32(std::string& out, std::string_view name, std::uint32_t value) {
  out += ", ";
  out += name;
  out += ": ";
  fmt::format_to(std::back_inserter(out), "{}", value);
}

}  // namespace

void append_debug(std::string& out, const RefSource& s) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The branches must be if constexpr: the lambda is compiled once for each alternative, and
        // a plain if would also compile v.row_id for a Sheet, which has no such member.
        if constexpr (std::is_same_v<T, RefSource::Row>) {
          out += "Row { ";
          debug_field_str(out, "sheet", v.sheet, true);
          debug_field_str(out, "row_id", v.row_id, false);
          debug_field_u32(out, "position_at_deletion", v.position_at_deletion);
        } else if constexpr (std::is_same_v<T, RefSource::Column>) {
          out += "Column { ";
          debug_field_str(out, "sheet", v.sheet, true);
          debug_field_str(out, "column_id", v.column_id, false);
          debug_field_u32(out, "position_at_deletion", v.position_at_deletion);
        } else if constexpr (std::is_same_v<T, RefSource::Sheet>) {
          out += "Sheet { ";
          debug_field_str(out, "id", v.id, true);
          debug_field_str(out, "name_at_deletion", v.name_at_deletion, false);
        } else {
          // Range is whatever remains. A fifth alternative would land here too, and fail to
          // compile unless it had these same members, so it needs its own branch above.
          out += "Range { ";
          debug_field_str(out, "sheet", v.sheet, true);
          debug_field_u32(out, "start_row", v.start_row);
          debug_field_u32(out, "start_col", v.start_col);
          debug_field_u32(out, "end_row", v.end_row);
          debug_field_u32(out, "end_col", v.end_col);
        }
        out += " }";
      },
      s.v);
}

void append_debug(std::string& out, const RefDetail& d) {
  out += "RefDetail { code: ";
  out += ref_code_debug_name(d.code);
  out += ", message: ";
  base::append_debug_quoted(out, d.message);
  out += ", source: ";
  append_debug(out, d.source);
  out += " }";
}

// Starts with the kind's name and adds parentheses only where there is a payload: cycle() gives
// Cycle, while name("") gives Name(""), with the empty text still shown in quotes.
void append_debug(std::string& out, const FormulaError& e) {
  out += FormulaError::kind_name(e.kind());
  if (e.kind() == FormulaError::Kind::Ref) {
    if (const RefDetail* d = e.ref_detail()) {
      out += "(Some(";
      append_debug(out, *d);
      // Closes both the Some and the Ref parentheses opened before the detail.
      out += "))";
    } else {
      out += "(None)";
    }
  } else if (e.has_message()) {
    out += '(';
    base::append_debug_quoted(out, e.message());
    out += ')';
  }
}

std::string debug_string(const FormulaError& e) {
  std::string out;
  append_debug(out, e);
  return out;
}

}  // namespace qw::cascade::lang
