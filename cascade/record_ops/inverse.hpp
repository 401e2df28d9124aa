// Inverse records: what a verb records in its bracket so that its change can
// be undone, and the snapshots of deleted sheets, columns and rows that let
// the revert recreate them with the same ids. Plain values; the undo journal
// stores them as JSON and the replay interprets them.
//
// Positions in InverseOp are 1-based layout positions; `position` in the sheet
// snapshot records is the stored 0-based position. One pair names the revert
// rather than the change: demoting records `Promote`, promoting records `Demote`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "cascade/lang/types.hpp"

namespace qw::cascade::record_ops {

// Column id -> raw (one row) or row id -> raw (one column).
using CellMap = std::unordered_map<std::string, std::string>;

struct RowSnapshot {
  std::string id;
  lang::RowSource source = lang::RowSource::User;
  std::optional<std::string> markup_id;
  std::optional<std::string> session_id;
  CellMap cells;
  bool operator==(const RowSnapshot&) const = default;
};

struct ColumnSnapshot {
  std::string id;
  lang::ColumnSource source;
  std::optional<std::string> name;
  std::optional<std::string> default_formula;
  bool is_key = false;
  std::optional<std::string> format;
  std::optional<std::int32_t> decimals;
  CellMap cells;
  bool operator==(const ColumnSnapshot&) const = default;
};

struct SheetSnapshotColumn {
  std::string id;
  std::int32_t position = 0;
  lang::ColumnSource source;
  std::optional<std::string> label;
  std::optional<std::string> default_formula;
  bool is_key = false;
  std::optional<std::string> format;
  std::optional<std::int32_t> decimals;
  bool operator==(const SheetSnapshotColumn&) const = default;
};

struct SheetSnapshotRow {
  std::string id;
  std::int32_t position = 0;
  lang::RowSource source = lang::RowSource::User;
  std::optional<std::string> markup_id;
  std::optional<std::string> session_id;
  std::optional<std::string> link_mode;
  std::optional<std::string> cell_format;
  CellMap cells;
  bool operator==(const SheetSnapshotRow&) const = default;
};

struct SheetSnapshot {
  std::string name;
  std::string kind;
  std::optional<std::string> content_hash;
  bool is_lookup_table = false;
  std::vector<SheetSnapshotColumn> columns;  // ascending position
  std::vector<SheetSnapshotRow> rows;        // ascending position
  bool operator==(const SheetSnapshot&) const = default;
};

namespace inverse {
struct SetCellRaw { lang::CellKey cell; std::string old_raw; bool operator==(const SetCellRaw&) const = default; };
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
struct UpdateColumnMetadata {
  std::string col_id;
  std::optional<std::optional<std::string>> old_default_formula;
  std::optional<bool> old_is_key;
  std::optional<std::optional<std::string>> old_format;
  std::optional<std::optional<std::int32_t>> old_decimals;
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

// Alternatives in declaration order (0 SetCellRaw ... 19 SetMarkupExtrusion).
using InverseOp =
    std::variant<inverse::SetCellRaw, inverse::InsertRow, inverse::DeleteRow, inverse::InsertRows,
                 inverse::DeleteRows, inverse::InsertColumn, inverse::DeleteColumn, inverse::RenameColumn,
                 inverse::RenameSheet, inverse::Promote, inverse::Demote, inverse::ChangeKeyColumn,
                 inverse::SetColumnWidth, inverse::SetColumnWrap, inverse::SetRowHeight, inverse::CreateSheet,
                 inverse::DeleteSheet, inverse::UpdateColumnMetadata, inverse::MoveColumn,
                 inverse::SetMarkupExtrusion>;

}  // namespace qw::cascade::record_ops
