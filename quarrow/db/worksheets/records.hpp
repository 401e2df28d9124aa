// Worksheet records: one in-memory record per row of `worksheets`,
// `worksheet_columns`, `worksheet_rows` and `column_presets`, the sizing
// records read apart from the columns and rows, and the one place where the
// stored enum texts of these tables are parsed.
//
// Leniency of the stored texts, decided here once:
// - a column `source` that is not a valid ColumnSource reads as a user column
//   (`parse_column_source`); only the wide column read refuses it;
// - a row `source` other than "user" / "engine.markup" is an error
//   (`parse_row_source`);
// - a `wrap_mode` other than "wrap" reads as nowrap (`parse_wrap_mode`).
//
// The sheet `kind` stays text ("live" / "custom"): callers compare it with
// `kLiveKind`, and a stored value outside the two passes through unchanged.
//
// The records cross the IPC bridge as JSON objects with camelCase fields in
// declaration order, absent values as null (the `json_record` declarations).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/declare.hpp"
#include "cascade/lang/types.hpp"
#include "quarrow/error.hpp"

namespace qw::app::db {

using cascade::lang::ColumnSource;
using cascade::lang::RowSource;
using cascade::lang::WrapMode;

inline constexpr std::string_view kLiveKind = "live";

// One row of `worksheets` (the `generation` column is not part of it).
struct Worksheet {
  std::string id;
  std::string name;
  std::string kind;  // "live" or "custom", as stored
  std::optional<std::string> content_hash;
  std::string created_at;
  std::string updated_at;
  bool is_lookup_table = false;
  std::optional<std::int32_t> tree_order;

  bool is_live() const { return kind == kLiveKind; }
  friend bool operator==(const Worksheet&, const Worksheet&) = default;
};

// One row of `worksheet_columns` without its sizing (see WorksheetColumnSizing).
struct WorksheetColumn {
  std::string id;
  std::string worksheet_id;
  std::optional<std::string> label;
  ColumnSource source;
  std::optional<std::string> default_formula;
  bool is_key = false;
  std::optional<std::string> format;
  std::optional<std::int32_t> decimals;
  std::int32_t position = 0;
  friend bool operator==(const WorksheetColumn&, const WorksheetColumn&) = default;
};

// One row of `worksheet_rows` without its pinned height.
struct WorksheetRow {
  std::string id;
  std::string worksheet_id;
  std::optional<std::string> markup_id;
  std::optional<std::string> session_id;
  std::optional<std::string> link_mode;  // "linked" or absent
  RowSource source = RowSource::User;
  std::int32_t position = 0;
  std::optional<std::string> cell_format;  // JSON object keyed by column id, unparsed
  friend bool operator==(const WorksheetRow&, const WorksheetRow&) = default;
};

struct WorksheetColumnSizing {
  std::string column_id;
  std::optional<std::int32_t> width_px;  // absent: automatic width
  WrapMode wrap_mode = WrapMode::NoWrap;
  friend bool operator==(const WorksheetColumnSizing&, const WorksheetColumnSizing&) = default;
};

struct WorksheetRowSizing {
  std::string row_id;
  std::optional<std::int32_t> height_px;  // absent: automatic height
  friend bool operator==(const WorksheetRowSizing&, const WorksheetRowSizing&) = default;
};

// One row of `column_presets`; `columns` is the stored JSON text, unparsed.
struct ColumnPreset {
  std::string id;
  std::string name;
  std::string columns;
  std::string created_at;
  friend bool operator==(const ColumnPreset&, const ColumnPreset&) = default;
};

namespace json = base::json;

// The field texts below are the typed bindings' documentation.
constexpr auto json_record(json::tag_t<Worksheet>) {
  using W = Worksheet;
  return json::record(
      "Worksheet", json::field("id", &W::id, "The sheet's id (the id column of worksheets)."),
      json::field("name", &W::name, "The sheet's display name."),
      json::field("kind", &W::kind,
                  "\"live\" or \"custom\". A live sheet is fed by the markups of one drawing; a custom sheet is "
                  "the user's. The project database accepts no other value."),
      json::field("contentHash", &W::content_hash,
                  "For a live sheet, the drawing it is tied to: the content_hash of a document version. The "
                  "database requires it when kind is \"live\". Custom sheets hold null."),
      json::field("createdAt", &W::created_at, "Creation time stamp."),
      json::field("updatedAt", &W::updated_at,
                  "The time stamp stored in updated_at: the creation time, refreshed by those updates of the "
                  "sheet's row that stamp it."),
      json::field("isLookupTable", &W::is_lookup_table,
                  "The sheet is promoted to a lookup table: its key column can be looked up from other sheets' "
                  "formulas. Only custom sheets are promoted."),
      json::field("treeOrder", &W::tree_order,
                  "The sheet's explicit position within its folder of the sheet tree. Null means the sheet falls "
                  "back to insertion order (createdAt). worksheets_reorder sets or clears it."));
}

constexpr auto json_record(json::tag_t<WorksheetColumn>) {
  using C = WorksheetColumn;
  return json::record(
      "WorksheetColumn", json::field("id", &C::id, "The column's id (the id column of worksheet_columns)."),
      json::field("worksheetId", &C::worksheet_id, "The sheet that the column belongs to."),
      json::field("label", &C::label,
                  "The column's header text. Structured references in formulas address the column by this "
                  "label. Null for a column without a label."),
      json::field("source", &C::source,
                  "Where the column's cells come from. In \"user\" columns the user types the values, "
                  "everywhere. In \"engine\" and \"engine_tag\" columns the cells on the markup rows of a live "
                  "sheet are computed from the markups and cannot be edited. The value is stored as JSON text in "
                  "the source column of worksheet_columns."),
      json::field("defaultFormula", &C::default_formula,
                  "Formula text that every cell of the column without a raw of its own inherits. A cell's own "
                  "raw overrides it on that row only. Null means no default."),
      json::field("isKey", &C::is_key, "Marks the lookup-key column of a promoted sheet."),
      json::field("format", &C::format,
                  "Name of the column's display format as the user interface sets it, stored in the format "
                  "column of worksheet_columns and returned unchanged. Null means the default display."),
      json::field("decimals", &C::decimals, "Number of decimal places for display. Null means the default."),
      json::field("position", &C::position,
                  "The column's place in the sheet's layout. A sheet's columns are listed in ascending "
                  "position."));
}

constexpr auto json_record(json::tag_t<WorksheetRow>) {
  using R = WorksheetRow;
  return json::record(
      "WorksheetRow",
      json::field("id", &R::id,
                  "The row's id (the id column of worksheet_rows). For a row that a live sheet projects from a "
                  "markup, the id is derived and is not the markup's id."),
      json::field("worksheetId", &R::worksheet_id, "The sheet."),
      json::field("markupId", &R::markup_id,
                  "The markup that a regular projected row shows, one markup to one row. It is a reference, not "
                  "the row's identity. Null on count-series rows and on unbound user rows."),
      json::field("sessionId", &R::session_id,
                  "The count session that a count-series row shows: one row per session, keyed by the sessionId "
                  "inside the markup's data. Null on regular markup rows and on user rows."),
      json::field("linkMode", &R::link_mode,
                  "\"linked\" when the row is bound to a markup or a count session, which every row that a live "
                  "sheet projects from its markups is; it marks engine-tracked row identity. Null on unbound "
                  "rows."),
      json::field("source", &R::source,
                  "Whether the user owns the row's cells (\"user\") or the engine projects them from markups "
                  "(\"engine.markup\")."),
      json::field("position", &R::position,
                  "The row's place in the sheet's layout. Rows are listed in ascending position."),
      json::field("cellFormat", &R::cell_format,
                  "The row's per-cell formatting overrides, as JSON text whose object is keyed by column id. Null "
                  "when the row has none."));
}

constexpr auto json_record(json::tag_t<WorksheetColumnSizing>) {
  using Z = WorksheetColumnSizing;
  return json::record(
      {"WorksheetColumnSizing",
       "DEPENDENCY: Per-column sizing and wrap metadata. A command of its own\n"
       "(`worksheet_column_sizing_list`) loads it, so presentation-only sizing does not ripple through every\n"
       "place that builds a `WorksheetColumn`; the interface reads sizing as a signal of its own beside\n"
       "columns and rows."},
      json::field("columnId", &Z::column_id, "The column."),
      json::field(
          "widthPx", &Z::width_px,
          "NARRATIVE: a width in pixels that the user pinned. Null means automatic width. An auto-fit stores the "
          "measured width as an explicit value."),
      json::field(
          "wrapMode", &Z::wrap_mode,
          "DEPENDENCY: \"nowrap\" keeps each cell on one line and clips it; \"wrap\" lets a row's automatic height "
          "grow to fit the wrapped text, unless the row's height is pinned."));
}

constexpr auto json_record(json::tag_t<WorksheetRowSizing>) {
  using Z = WorksheetRowSizing;
  return json::record(
      {"WorksheetRowSizing",
       "NARRATIVE: Per-row sizing metadata, the companion of `WorksheetColumnSizing`; the interface loads it\n"
       "through `worksheet_row_sizing_list` when a worksheet is hydrated."},
      json::field("rowId", &Z::row_id, "The row."),
      json::field("heightPx", &Z::height_px,
                  "NARRATIVE: a height in pixels that the user pinned. Null means automatic height."));
}

constexpr auto json_record(json::tag_t<ColumnPreset>) {
  using P = ColumnPreset;
  return json::record(
      "ColumnPreset",
      json::field("id", &P::id,
                  "The preset's id. The preset that every new project is seeded with has the id \"default\" and "
                  "the name \"Default\"."),
      json::field("name", &P::name, "The display name."),
      json::field("columns", &P::columns,
                  "The preset's column definitions as JSON text, exactly as stored: a JSON array of preset column "
                  "objects, passed through unparsed and parsed when the preset is applied or previewed."),
      json::field("createdAt", &P::created_at, "Creation time stamp."));
}

// The stored column source, or the user source for any text that is not one.
ColumnSource parse_column_source(std::string_view text);

// "user" / "engine.markup", byte for byte; anything else is Database
// "worksheet_rows.source has invalid value \"<text, JSON-escaped>\" for row <row id>".
[[nodiscard]] QwResult<RowSource> parse_row_source(std::string_view text, std::string_view row_id);

// "wrap" is wrap; every other text is nowrap.
WrapMode parse_wrap_mode(std::string_view text);

// The compact JSON text stored in `worksheet_columns.source`.
std::string column_source_json(const ColumnSource& source);

}  // namespace qw::app::db

// The writers are built once, in records.cpp.
namespace qw::base::json {
extern template void write(std::string&, const app::db::ColumnPreset&);
extern template void write(std::string&, const app::db::Worksheet&);
extern template void write(std::string&, const app::db::WorksheetColumn&);
extern template void write(std::string&, const app::db::WorksheetColumnSizing&);
extern template void write(std::string&, const app::db::WorksheetRow&);
extern template void write(std::string&, const app::db::WorksheetRowSizing&);
}  // namespace qw::base::json
