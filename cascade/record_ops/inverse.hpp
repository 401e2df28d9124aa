// Inverse records: what a verb records in its bracket so that its change can
// be undone, and the snapshots of deleted sheets, columns and rows that let
// the replay recreate them with the same ids. Plain values; the agent server
// stores lists of them as JSON (snake_case keys, externally tagged variants)
// and the revert reads them back with the strict stored-text reader.
//
// Positions in InverseOp are 1-based layout positions; `position` in the sheet
// snapshot records is the stored 0-based position. One pair names the revert
// rather than the change: demoting records `Promote`, promoting records `Demote`.
//
// JSON: every record below declares its fields once (json_record), which gives
// its writer (every field in declaration order, absent optionals as null) and
// its reader (object form in any key order with unknown keys skipped, or array
// form by position). InverseOp is written as {"<Variant>":{...}}; the absent
// two-level fields of UpdateColumnMetadata are left out.
//
// Snapshot members that older stored entries lack (widths, wraps, heights, a
// row's link mode and cell format, AST blobs) come last in each declaration
// and are defaulted: a missing key or a shorter array reads as absent/empty,
// so an entry written before they existed still reads. The length error of a
// too short array names the count of the members the stored form always had.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/declare.hpp"
#include "base/json/error.hpp"
#include "base/json/two_level.hpp"
#include "cascade/lang/types.hpp"

namespace qw::cascade::record_ops {

namespace json = base::json;

// Column id -> raw (one row) or row id -> raw (one column).
using CellMap = std::unordered_map<std::string, std::string>;
// The same keys -> the cell's stored AST blob, for the cells that have one.
using AstBlobMap = std::unordered_map<std::string, std::vector<std::uint8_t>>;

// What every column record holds: identity and settings of one
// worksheet_columns row. `label` is the stored label (ColumnSnapshot's JSON
// calls it "name").
struct ColumnDefinition {
  std::string id;
  lang::ColumnSource source;
  std::optional<std::string> label;
  std::optional<std::string> default_formula;
  bool is_key = false;
  std::optional<std::string> format;
  // Signed, as the column record keeps it: presets and metadata updates can
  // store a negative count, and a snapshot must carry it back unchanged.
  std::optional<std::int32_t> decimals;
  bool operator==(const ColumnDefinition&) const = default;
};

struct RowSnapshot {
  std::string id;
  lang::RowSource source = lang::RowSource::User;
  std::optional<std::string> markup_id;
  std::optional<std::string> session_id;
  CellMap cells;
  // Absent when the row had no stored entry (an engine-projected row).
  std::optional<std::string> link_mode;
  std::optional<std::string> cell_format;
  std::optional<std::uint32_t> height_px;  // none: automatic
  AstBlobMap ast_blobs;                    // column id -> blob
  bool operator==(const RowSnapshot&) const = default;
};

struct ColumnSnapshot : ColumnDefinition {
  CellMap cells;
  std::optional<std::uint32_t> width_px;  // none: automatic
  std::optional<lang::WrapMode> wrap_mode;
  AstBlobMap ast_blobs;  // row id -> blob
  // What the default formula named when the column went, bound by id; a
  // restore prints it at the positions and names of the moment it runs.
  // Kept by the desktop's undo entries only: a change set's stored form
  // leaves it out, and its revert restores the text as it was.
  json::TwoLevel<std::vector<std::uint8_t>> default_tree;
  // The kept tree, or null.
  const std::vector<std::uint8_t>* kept_default_tree() const {
    return default_tree && *default_tree ? &**default_tree : nullptr;
  }
  bool operator==(const ColumnSnapshot&) const = default;
};

struct SheetSnapshotColumn : ColumnDefinition {
  std::uint32_t position = 0;
  std::optional<std::uint32_t> width_px;  // none: automatic
  std::optional<lang::WrapMode> wrap_mode;
  bool operator==(const SheetSnapshotColumn&) const = default;
};

struct SheetSnapshotRow {
  std::string id;
  std::uint32_t position = 0;
  lang::RowSource source = lang::RowSource::User;
  std::optional<std::string> markup_id;
  std::optional<std::string> session_id;
  std::optional<std::string> link_mode;
  std::optional<std::string> cell_format;
  CellMap cells;
  std::optional<std::uint32_t> height_px;  // none: automatic
  AstBlobMap ast_blobs;                    // column id -> blob
  bool operator==(const SheetSnapshotRow&) const = default;
};

struct SheetSnapshot {
  std::string name;
  std::string kind;
  std::optional<std::string> content_hash;
  bool is_lookup_table = false;
  std::vector<SheetSnapshotColumn> columns;  // ascending position
  std::vector<SheetSnapshotRow> rows;        // ascending position, each keeping its id
  // When the sheet was first made: a restored sheet keeps it. None in
  // snapshots stored before it was kept.
  std::optional<std::string> created_at;
  bool operator==(const SheetSnapshot&) const = default;
};

namespace inverse {
// `no_stored_raw`: the cell had no stored raw, so restoring it deletes the
// cell's row (a column's default formula then shows there again) and
// `old_raw` is unused. Stored only when set, so entries of cells that held a
// raw keep their stored form.
// `old_ast_blob`: the formula tree stored beside `old_raw`, when it had one.
// The tree names the cells the formula computed; the raw keeps the positions
// it was typed at, which rows and columns moved since may have shifted, so a
// restore writes the tree's text at the positions of the moment it runs.
// Absent (the key left out) where the cell held no tree, so entries without
// one keep their stored form.
struct SetCellRaw {
  lang::CellKey cell;
  std::string old_raw;
  bool no_stored_raw = false;
  json::TwoLevel<std::vector<std::uint8_t>> old_ast_blob;
  // The stored tree, or null.
  const std::vector<std::uint8_t>* tree() const { return old_ast_blob && *old_ast_blob ? &**old_ast_blob : nullptr; }
  bool operator==(const SetCellRaw&) const = default;
};
// The restore of `cell` to `raw`, with the tree stored beside it (none: no tree).
inline SetCellRaw restore_cell(lang::CellKey cell, std::string raw, std::optional<std::vector<std::uint8_t>> tree,
                               bool no_stored_raw = false) {
  SetCellRaw op{std::move(cell), std::move(raw), no_stored_raw, {}};
  if (tree) op.old_ast_blob.emplace(std::move(*tree));
  return op;
}
struct InsertRow {
  std::string sheet;
  std::uint32_t position = 0;
  std::string row_id;
  bool operator==(const InsertRow&) const = default;
};
struct DeleteRow {
  std::string sheet;
  std::uint32_t position = 0;
  RowSnapshot snapshot;
  bool operator==(const DeleteRow&) const = default;
};
struct InsertRows {
  std::string sheet;
  std::vector<std::string> row_ids;
  bool operator==(const InsertRows&) const = default;
};
struct DeleteRows {
  std::string sheet;
  std::vector<std::pair<std::uint32_t, RowSnapshot>> snapshots;  // each row's own position
  bool operator==(const DeleteRows&) const = default;
};
struct InsertColumn {
  std::string sheet;
  std::uint32_t position = 0;
  std::string col_id;
  bool operator==(const InsertColumn&) const = default;
};
struct DeleteColumn {
  std::string sheet;
  std::uint32_t position = 0;
  ColumnSnapshot snapshot;
  bool operator==(const DeleteColumn&) const = default;
};
struct RenameColumn {
  std::string sheet, col_id, old_name;
  bool operator==(const RenameColumn&) const = default;
};
struct RenameSheet {
  std::string sheet, old_name;
  bool operator==(const RenameSheet&) const = default;
};
struct Promote {
  std::string sheet, key_col;
  bool operator==(const Promote&) const = default;
};
struct Demote { std::string sheet; bool operator==(const Demote&) const = default; };
struct ChangeKeyColumn {
  std::string sheet, old_key_col;
  bool operator==(const ChangeKeyColumn&) const = default;
};
struct SetColumnWidth {
  std::string col_id;
  std::optional<std::uint32_t> old_width;
  bool operator==(const SetColumnWidth&) const = default;
};
struct SetColumnWrap {
  std::string col_id;
  lang::WrapMode old_wrap = lang::WrapMode::NoWrap;
  bool operator==(const SetColumnWrap&) const = default;
};
struct SetRowHeight {
  std::string row_id;
  std::optional<std::uint32_t> old_height;
  bool operator==(const SetRowHeight&) const = default;
};
struct CreateSheet { std::string sheet_id; bool operator==(const CreateSheet&) const = default; };
struct DeleteSheet {
  std::string sheet_id;
  SheetSnapshot snapshot;
  bool operator==(const DeleteSheet&) const = default;
};
// Absent: untouched by the update. Present without a value: was NULL.
// `old_is_key` is set exactly when the key flag was part of the update.
// `old_default_tree`: what the old default formula named, bound by id when
// the entry was made; a restore writes its text at the positions and names
// of the moment it runs. Absent in entries made before it was kept.
struct UpdateColumnMetadata {
  std::string col_id;
  json::TwoLevel<std::string> old_default_formula;
  std::optional<bool> old_is_key;
  json::TwoLevel<std::string> old_format;
  json::TwoLevel<std::int32_t> old_decimals;
  json::TwoLevel<std::vector<std::uint8_t>> old_default_tree;
  // The kept tree, or null.
  const std::vector<std::uint8_t>* default_tree() const {
    return old_default_tree && *old_default_tree ? &**old_default_tree : nullptr;
  }
  bool operator==(const UpdateColumnMetadata&) const = default;
};
struct MoveColumn {
  std::string sheet, col_id;
  std::uint32_t old_position = 0;
  bool operator==(const MoveColumn&) const = default;
};
struct SetMarkupExtrusion {
  std::string markup_id;
  std::optional<double> old_height;          // metres
  std::optional<double> old_wall_thickness;  // metres
  bool operator==(const SetMarkupExtrusion&) const = default;
};
}  // namespace inverse

// Alternatives in declaration order (0 SetCellRaw ... 19 SetMarkupExtrusion);
// the order is also the order of the names in the unknown-variant message.
using InverseOp =
    std::variant<inverse::SetCellRaw, inverse::InsertRow, inverse::DeleteRow, inverse::InsertRows,
                 inverse::DeleteRows, inverse::InsertColumn, inverse::DeleteColumn, inverse::RenameColumn,
                 inverse::RenameSheet, inverse::Promote, inverse::Demote, inverse::ChangeKeyColumn,
                 inverse::SetColumnWidth, inverse::SetColumnWrap, inverse::SetRowHeight, inverse::CreateSheet,
                 inverse::DeleteSheet, inverse::UpdateColumnMetadata, inverse::MoveColumn,
                 inverse::SetMarkupExtrusion>;

// ------------------------------------------------------------------- JSON

namespace detail {
// A field of a record declared through a member of its base (ColumnDefinition).
template <class C, class B, class M>
constexpr json::Field<C, M> inherited(std::string_view name, M B::*member) {
  return json::field<C, M>(name, static_cast<M C::*>(member));
}
template <class C, class B, class M>
constexpr json::Field<C, M> inherited(std::string_view name, M B::*member, json::defaulted_t) {
  return json::field<C, M>(name, static_cast<M C::*>(member), json::defaulted);
}
}  // namespace detail

constexpr auto json_record(json::tag_t<RowSnapshot>) {
  using R = RowSnapshot;
  return json::counted_as(
      json::record("RowSnapshot", json::field("id", &R::id), json::field("source", &R::source),
                   json::field("markup_id", &R::markup_id), json::field("session_id", &R::session_id),
                   json::field("cells", &R::cells), json::field("link_mode", &R::link_mode, json::defaulted),
                   json::field("cell_format", &R::cell_format, json::defaulted),
                   json::field("height_px", &R::height_px, json::defaulted),
                   json::field("ast_blobs", &R::ast_blobs, json::defaulted)),
      5);
}

constexpr auto json_record(json::tag_t<ColumnSnapshot>) {
  using C = ColumnSnapshot;
  using detail::inherited;
  return json::counted_as(
      json::record("ColumnSnapshot", inherited<C>("id", &C::id), inherited<C>("source", &C::source),
                   inherited<C>("name", &C::label), inherited<C>("default_formula", &C::default_formula),
                   inherited<C>("is_key", &C::is_key), inherited<C>("format", &C::format),
                   inherited<C>("decimals", &C::decimals), json::field("cells", &C::cells),
                   json::field("width_px", &C::width_px, json::defaulted),
                   json::field("wrap_mode", &C::wrap_mode, json::defaulted),
                   json::field("ast_blobs", &C::ast_blobs, json::defaulted),
                   json::untyped("default_tree", &C::default_tree)),
      8);
}

constexpr auto json_record(json::tag_t<SheetSnapshotColumn>) {
  using C = SheetSnapshotColumn;
  using detail::inherited;
  return json::counted_as(
      json::record("SheetSnapshotColumn", inherited<C>("id", &C::id), json::field("position", &C::position),
                   inherited<C>("source", &C::source), inherited<C>("label", &C::label),
                   inherited<C>("default_formula", &C::default_formula), inherited<C>("is_key", &C::is_key),
                   inherited<C>("format", &C::format), inherited<C>("decimals", &C::decimals),
                   json::field("width_px", &C::width_px, json::defaulted),
                   json::field("wrap_mode", &C::wrap_mode, json::defaulted)),
      8);
}

constexpr auto json_record(json::tag_t<SheetSnapshotRow>) {
  using R = SheetSnapshotRow;
  return json::counted_as(
      json::record("SheetSnapshotRow", json::field("id", &R::id), json::field("position", &R::position),
                   json::field("source", &R::source), json::field("markup_id", &R::markup_id),
                   json::field("session_id", &R::session_id), json::field("link_mode", &R::link_mode),
                   json::field("cell_format", &R::cell_format), json::field("cells", &R::cells),
                   json::field("height_px", &R::height_px, json::defaulted),
                   json::field("ast_blobs", &R::ast_blobs, json::defaulted)),
      8);
}

constexpr auto json_record(json::tag_t<SheetSnapshot>) {
  using S = SheetSnapshot;
  return json::counted_as(
      json::record("SheetSnapshot", json::field("name", &S::name), json::field("kind", &S::kind),
                   json::field("content_hash", &S::content_hash),
                   json::field("is_lookup_table", &S::is_lookup_table), json::field("columns", &S::columns),
                   json::field("rows", &S::rows), json::field("created_at", &S::created_at, json::defaulted)),
      6);
}

namespace inverse {

using json::field;
using json::variant_record;

constexpr auto json_record(json::tag_t<SetCellRaw>) {
  return json::counted_as(variant_record("InverseOp::SetCellRaw", field("cell", &SetCellRaw::cell),
                                        field("old_raw", &SetCellRaw::old_raw),
                                        field("old_ast_blob", &SetCellRaw::old_ast_blob, json::defaulted),
                                        field("no_stored_raw", &SetCellRaw::no_stored_raw, json::defaulted)),
                         3);
}
constexpr auto json_record(json::tag_t<InsertRow>) {
  return variant_record("InverseOp::InsertRow", field("sheet", &InsertRow::sheet),
                        field("position", &InsertRow::position), field("row_id", &InsertRow::row_id));
}
constexpr auto json_record(json::tag_t<DeleteRow>) {
  return variant_record("InverseOp::DeleteRow", field("sheet", &DeleteRow::sheet),
                        field("position", &DeleteRow::position), field("snapshot", &DeleteRow::snapshot));
}
constexpr auto json_record(json::tag_t<InsertRows>) {
  return variant_record("InverseOp::InsertRows", field("sheet", &InsertRows::sheet),
                        field("row_ids", &InsertRows::row_ids));
}
constexpr auto json_record(json::tag_t<DeleteRows>) {
  return variant_record("InverseOp::DeleteRows", field("sheet", &DeleteRows::sheet),
                        field("snapshots", &DeleteRows::snapshots));
}
constexpr auto json_record(json::tag_t<InsertColumn>) {
  return variant_record("InverseOp::InsertColumn", field("sheet", &InsertColumn::sheet),
                        field("position", &InsertColumn::position), field("col_id", &InsertColumn::col_id));
}
constexpr auto json_record(json::tag_t<DeleteColumn>) {
  return variant_record("InverseOp::DeleteColumn", field("sheet", &DeleteColumn::sheet),
                        field("position", &DeleteColumn::position), field("snapshot", &DeleteColumn::snapshot));
}
constexpr auto json_record(json::tag_t<RenameColumn>) {
  return variant_record("InverseOp::RenameColumn", field("sheet", &RenameColumn::sheet),
                        field("col_id", &RenameColumn::col_id), field("old_name", &RenameColumn::old_name));
}
constexpr auto json_record(json::tag_t<RenameSheet>) {
  return variant_record("InverseOp::RenameSheet", field("sheet", &RenameSheet::sheet),
                        field("old_name", &RenameSheet::old_name));
}
constexpr auto json_record(json::tag_t<Promote>) {
  return variant_record("InverseOp::Promote", field("sheet", &Promote::sheet), field("key_col", &Promote::key_col));
}
constexpr auto json_record(json::tag_t<Demote>) {
  return variant_record("InverseOp::Demote", field("sheet", &Demote::sheet));
}
constexpr auto json_record(json::tag_t<ChangeKeyColumn>) {
  return variant_record("InverseOp::ChangeKeyColumn", field("sheet", &ChangeKeyColumn::sheet),
                        field("old_key_col", &ChangeKeyColumn::old_key_col));
}
constexpr auto json_record(json::tag_t<SetColumnWidth>) {
  return variant_record("InverseOp::SetColumnWidth", field("col_id", &SetColumnWidth::col_id),
                        field("old_width", &SetColumnWidth::old_width));
}
constexpr auto json_record(json::tag_t<SetColumnWrap>) {
  return variant_record("InverseOp::SetColumnWrap", field("col_id", &SetColumnWrap::col_id),
                        field("old_wrap", &SetColumnWrap::old_wrap));
}
constexpr auto json_record(json::tag_t<SetRowHeight>) {
  return variant_record("InverseOp::SetRowHeight", field("row_id", &SetRowHeight::row_id),
                        field("old_height", &SetRowHeight::old_height));
}
constexpr auto json_record(json::tag_t<CreateSheet>) {
  return variant_record("InverseOp::CreateSheet", field("sheet_id", &CreateSheet::sheet_id));
}
constexpr auto json_record(json::tag_t<DeleteSheet>) {
  return variant_record("InverseOp::DeleteSheet", field("sheet_id", &DeleteSheet::sheet_id),
                        field("snapshot", &DeleteSheet::snapshot));
}
// The two-level fields may be missing from the object and left off the end
// of the array; `old_is_key` keeps its place in the array.
constexpr auto json_record(json::tag_t<UpdateColumnMetadata>) {
  using U = UpdateColumnMetadata;
  return variant_record("InverseOp::UpdateColumnMetadata", field("col_id", &U::col_id),
                        field("old_default_formula", &U::old_default_formula, json::defaulted),
                        field("old_is_key", &U::old_is_key), field("old_format", &U::old_format, json::defaulted),
                        field("old_decimals", &U::old_decimals, json::defaulted),
                        field("old_default_tree", &U::old_default_tree, json::defaulted));
}
constexpr auto json_record(json::tag_t<MoveColumn>) {
  return variant_record("InverseOp::MoveColumn", field("sheet", &MoveColumn::sheet),
                        field("col_id", &MoveColumn::col_id), field("old_position", &MoveColumn::old_position));
}
constexpr auto json_record(json::tag_t<SetMarkupExtrusion>) {
  return variant_record("InverseOp::SetMarkupExtrusion", field("markup_id", &SetMarkupExtrusion::markup_id),
                        field("old_height", &SetMarkupExtrusion::old_height),
                        field("old_wall_thickness", &SetMarkupExtrusion::old_wall_thickness));
}

// The JSON hooks of InverseOp (found through its alternatives' namespace).
void write_json(std::string& out, const InverseOp& op);
bool read_json(json::Cursor& cur, InverseOp& out);

}  // namespace inverse

// One step, or a list of steps (a JSON array), from stored text; the whole
// value or the reader's message with its line and column.
[[nodiscard]] std::expected<InverseOp, json::Error> inverse_op_from_json(std::string_view text);
[[nodiscard]] std::expected<std::vector<InverseOp>, json::Error> inverse_ops_from_json(std::string_view text);
// The stored form: compact, fields in declaration order.
std::string inverse_op_to_json(const InverseOp& op);

}  // namespace qw::cascade::record_ops
