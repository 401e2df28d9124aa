// The inverse records of an agent's change set, as stored in
// `mcp_changeset_log.inverse_json`: one OpInverse per element of a JSON
// array, each holding the cell-level inverse steps of its brackets, at most
// one side inverse for what it changed outside the worksheet cells, and what
// the change set left in the cells those steps restore.
// The agent server writes them (one OpInverse per applied step); the revert
// reads them with parse_changeset_inverses, which accepts any number of
// brackets per element, so a list written per command reads the same way.
//
// The stored text is compact, since a change set of a million rows must fit
// in one row of the file:
// - a record's `raws_left` lists what the change set left in each cell its
//   cell inverse restores (each cell once, in the order first met), as the
//   raw text or null, aligned with those cells rather than naming them again;
//   `cells_left` (each cell named beside its raw) is written only for a list
//   that does not follow the cells so, and both keys are left out when empty;
// - consecutive records that each restore one cell of one sheet and nothing
//   else stand as one element {"cell_writes":{"sheet_id":S,"rows":[[R,[C,O],
//   ...],...],"cols":[...],"raws_left":[...]}}: per row its id, then per cell
//   its column's index in `cols` and the raw to restore (null: the cell had
//   no stored raw), with one raw left per cell, in order;
// - consecutive records that each take back one row insert of one sheet and
//   nothing else stand as {"row_inserts":{"sheet":S,"rows":[[P,R],...]}}.
// Each such element reads back as the records it stands for, in order.
//
// Reading is strict about JSON types and lenient about shape (keys in any
// order, unknown keys skipped, each record's array form accepted); any error
// ends the read with the message and its line and column, and no partial list.
// Lists stored before the compact form (every record with its `cells_left`,
// or none) read as they always did.
// Range and existence checks (a scope other than "document"/"version", ids
// that name nothing) are left to the revert.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/declare.hpp"
#include "base/json/error.hpp"
#include "base/json/two_level.hpp"
#include "base/json/value.hpp"
#include "cascade/record_ops/inverse.hpp"
#include "quarrow/types/linked_cascade.hpp"
#include "quarrow/types/markup_row.hpp"

namespace qw::app {

namespace json = base::json;

namespace side {
// Put a changed or deleted markup back (and, for a delete, its linked rows).
struct RestoreMarkup {
  MarkupRow row;
  LinkedCascadeSnapshot linked_cascade;  // missing: empty
  bool operator==(const RestoreMarkup&) const = default;
};
// Delete a markup the command created.
struct DeleteMarkup {
  std::string content_hash;
  std::string markup_id;
  bool operator==(const DeleteMarkup&) const = default;
};
// Put a document's or version's field value back; none removes the key.
struct RestoreField {
  std::string scope;      // "document" or "version"
  std::string target_id;  // document id or content hash
  std::string key;
  std::optional<json::Value> old_value;  // null or missing: none
  bool operator==(const RestoreField&) const = default;
};
// Delete a property schema the command created.
struct DeletePropertySchema {
  std::string schema_id;
  bool operator==(const DeletePropertySchema&) const = default;
};
// Put a changed or deleted property schema back.
struct RestorePropertySchema {
  std::string id;
  std::string label;
  std::string schema_type;
  std::vector<std::string> options;
  std::int32_t position = 0;
  bool operator==(const RestorePropertySchema&) const = default;
};
// Put a page's scale back as it was before the command set it; no ratio:
// the page had none, and its scale is removed.
struct RestorePageScale {
  std::string content_hash;
  std::int32_t page = 0;
  std::optional<double> old_ratio;
  std::optional<std::string> old_unit;
  bool operator==(const RestorePageScale&) const = default;
};
// A step no record can take back (linking versions merges one document
// into another): a revert of its change set is refused, naming it.
struct Irreversible {
  std::string step;  // the command's kind, as the agent sent it
  bool operator==(const Irreversible&) const = default;
};
}  // namespace side

// Variants in declaration order; the order of the unknown-variant message.
using SideInverse =
    std::variant<side::RestoreMarkup, side::DeleteMarkup, side::RestoreField, side::DeletePropertySchema,
                 side::RestorePropertySchema, side::RestorePageScale, side::Irreversible>;

// What the change set left in one cell its inverse restores: the stored raw
// once the whole change set had run, none when the cell had no stored raw.
struct CellLeft {
  cascade::lang::CellKey cell;
  std::optional<std::string> raw;
  bool operator==(const CellLeft&) const = default;
};

// What the change set left in a sheet's name, a column's settings and a
// markup that its revert would take back: the sheets it made or renamed, the
// columns it made, renamed or whose metadata it changed, and the markups it
// made or changed, as they stood once the whole change set had run.
struct SheetLeft {
  std::string id;
  std::string name;
  bool operator==(const SheetLeft&) const = default;
};
struct ColumnLeft {
  std::string id;
  std::string sheet_id;
  std::optional<std::string> label;
  std::optional<std::string> default_formula;
  std::optional<std::string> format;
  std::optional<std::int32_t> decimals;
  // What the default formula named, bound by id: a rename of what it names
  // rewrites its text, not what it names. Absent in records made before it
  // was kept, and for a default that is no formula.
  json::TwoLevel<std::vector<std::uint8_t>> default_tree;
  bool operator==(const ColumnLeft&) const = default;
};
struct ArtifactsLeft {
  std::vector<SheetLeft> sheets;
  std::vector<ColumnLeft> columns;
  std::vector<MarkupRow> markups;
  bool operator==(const ArtifactsLeft&) const = default;
};

// The inverse of one step of a change set.
struct OpInverse {
  // One list per bracket, newest bracket first; each list in recording order.
  std::vector<std::vector<cascade::record_ops::InverseOp>> cell_inverse;
  std::optional<SideInverse> side_inverse;
  // Each cell the cell inverse restores, with what the change set left in it,
  // so a revert can tell a cell edited since. Records written before it
  // existed have none; their cells go unchecked.
  std::vector<CellLeft> cells_left;
  // Held by the change set's last record only; absent (its key left out) on
  // every other record and on records written before it existed.
  json::TwoLevel<ArtifactsLeft> left;
  bool operator==(const OpInverse&) const = default;
};

// ------------------------------------------------------------------- JSON

namespace side {
constexpr auto json_record(json::tag_t<RestoreMarkup>) {
  return json::variant_record("SideInverse::RestoreMarkup", json::field("row", &RestoreMarkup::row),
                              json::field("linked_cascade", &RestoreMarkup::linked_cascade, json::defaulted));
}
constexpr auto json_record(json::tag_t<DeleteMarkup>) {
  return json::variant_record("SideInverse::DeleteMarkup", json::field("content_hash", &DeleteMarkup::content_hash),
                              json::field("markup_id", &DeleteMarkup::markup_id));
}
constexpr auto json_record(json::tag_t<RestoreField>) {
  return json::variant_record("SideInverse::RestoreField", json::field("scope", &RestoreField::scope),
                              json::field("target_id", &RestoreField::target_id),
                              json::field("key", &RestoreField::key),
                              json::field("old_value", &RestoreField::old_value));
}
constexpr auto json_record(json::tag_t<DeletePropertySchema>) {
  return json::variant_record("SideInverse::DeletePropertySchema",
                              json::field("schema_id", &DeletePropertySchema::schema_id));
}
constexpr auto json_record(json::tag_t<RestorePropertySchema>) {
  using R = RestorePropertySchema;
  return json::variant_record("SideInverse::RestorePropertySchema", json::field("id", &R::id),
                              json::field("label", &R::label), json::field("schema_type", &R::schema_type),
                              json::field("options", &R::options), json::field("position", &R::position));
}
constexpr auto json_record(json::tag_t<RestorePageScale>) {
  using R = RestorePageScale;
  return json::variant_record("SideInverse::RestorePageScale", json::field("content_hash", &R::content_hash),
                              json::field("page", &R::page), json::field("old_ratio", &R::old_ratio),
                              json::field("old_unit", &R::old_unit));
}
constexpr auto json_record(json::tag_t<Irreversible>) {
  return json::variant_record("SideInverse::Irreversible", json::field("step", &Irreversible::step));
}

// The JSON hooks of SideInverse (found through its alternatives' namespace).
void write_json(std::string& out, const SideInverse& v);
bool read_json(json::Cursor& cur, SideInverse& out);
}  // namespace side

constexpr auto json_record(json::tag_t<CellLeft>) {
  return json::record("CellLeft", json::field("cell", &CellLeft::cell), json::field("raw", &CellLeft::raw));
}

constexpr auto json_record(json::tag_t<SheetLeft>) {
  return json::record("SheetLeft", json::field("id", &SheetLeft::id), json::field("name", &SheetLeft::name));
}
constexpr auto json_record(json::tag_t<ColumnLeft>) {
  using C = ColumnLeft;
  return json::record("ColumnLeft", json::field("id", &C::id), json::field("sheet_id", &C::sheet_id),
                      json::field("label", &C::label), json::field("default_formula", &C::default_formula),
                      json::field("format", &C::format), json::field("decimals", &C::decimals),
                      json::field("default_tree", &C::default_tree, json::defaulted));
}
constexpr auto json_record(json::tag_t<ArtifactsLeft>) {
  using A = ArtifactsLeft;
  return json::record("ArtifactsLeft", json::field("sheets", &A::sheets, json::defaulted),
                      json::field("columns", &A::columns, json::defaulted),
                      json::field("markups", &A::markups, json::defaulted));
}

// The cells a record's cell inverse restores, each once, in the order first met.
std::vector<const cascade::lang::CellKey*> restored_cells(const OpInverse& op);

// Writes the stored text one record at a time, keeping a run of records that
// share one compact element open until a record that does not belong to it.
// What the change set left in a record's cells goes where `raws_left` says:
// the agent server learns it only once the change set has run, and fills in
// the places then.
class InverseTextWriter {
 public:
  // Receives each cell whose raw left the text holds, in the order of the
  // text, as its record is added; may take the cell's key.
  using KeepCell = std::function<void(CellLeft& cell)>;
  // Writes the raws left of the next `count` cells kept (JSON strings or
  // null, separated by commas) at the end of `out`, or keeps that place to
  // fill in later.
  using RawsLeft = std::function<void(std::string& out, std::size_t count)>;
  InverseTextWriter(KeepCell keep, RawsLeft raws_left) : keep_(std::move(keep)), raws_left_(std::move(raws_left)) {}

  // Appends the record (or, for a run, what of it can be written yet) to `out`.
  void add(std::string& out, OpInverse op);
  // Closes an open run and the array ("[]" for no record).
  void finish(std::string& out);

 private:
  enum class Run : std::uint8_t { None, Cells, Rows };
  void close_run(std::string& out);
  void write_record(std::string& out, OpInverse& op);

  KeepCell keep_;
  RawsLeft raws_left_;
  bool started_ = false;
  Run run_ = Run::None;
  std::string run_sheet_;
  std::string run_row_;  // the row whose entry is open in a cell run
  std::vector<std::string> run_cols_;
  std::size_t run_cells_ = 0;
};

// The `inverse_json` text of one change-set row: a JSON array of OpInverse
// and compact elements, white space allowed around every token and after the
// closing bracket.
[[nodiscard]] std::expected<std::vector<OpInverse>, json::Error> parse_changeset_inverses(std::string_view text);
// The stored form the agent server writes (above): every key in declaration
// order, absent optional values as null.
std::string changeset_inverses_to_json(const std::vector<OpInverse>& inverses);

}  // namespace qw::app
