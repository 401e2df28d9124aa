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

#include "base/json/codec.hpp"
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

constexpr auto json_record(json::tag_t<Worksheet>) {
  return json::record("Worksheet", json::field("id", &Worksheet::id), json::field("name", &Worksheet::name),
                      json::field("kind", &Worksheet::kind), json::field("contentHash", &Worksheet::content_hash),
                      json::field("createdAt", &Worksheet::created_at),
                      json::field("updatedAt", &Worksheet::updated_at),
                      json::field("isLookupTable", &Worksheet::is_lookup_table),
                      json::field("treeOrder", &Worksheet::tree_order));
}

constexpr auto json_record(json::tag_t<WorksheetColumn>) {
  return json::record(
      "WorksheetColumn", json::field("id", &WorksheetColumn::id),
      json::field("worksheetId", &WorksheetColumn::worksheet_id), json::field("label", &WorksheetColumn::label),
      json::field("source", &WorksheetColumn::source),
      json::field("defaultFormula", &WorksheetColumn::default_formula),
      json::field("isKey", &WorksheetColumn::is_key), json::field("format", &WorksheetColumn::format),
      json::field("decimals", &WorksheetColumn::decimals), json::field("position", &WorksheetColumn::position));
}

constexpr auto json_record(json::tag_t<WorksheetRow>) {
  return json::record("WorksheetRow", json::field("id", &WorksheetRow::id),
                      json::field("worksheetId", &WorksheetRow::worksheet_id),
                      json::field("markupId", &WorksheetRow::markup_id),
                      json::field("sessionId", &WorksheetRow::session_id),
                      json::field("linkMode", &WorksheetRow::link_mode), json::field("source", &WorksheetRow::source),
                      json::field("position", &WorksheetRow::position),
                      json::field("cellFormat", &WorksheetRow::cell_format));
}

constexpr auto json_record(json::tag_t<WorksheetColumnSizing>) {
  return json::record("WorksheetColumnSizing", json::field("columnId", &WorksheetColumnSizing::column_id),
                      json::field("widthPx", &WorksheetColumnSizing::width_px),
                      json::field("wrapMode", &WorksheetColumnSizing::wrap_mode));
}

constexpr auto json_record(json::tag_t<WorksheetRowSizing>) {
  return json::record("WorksheetRowSizing", json::field("rowId", &WorksheetRowSizing::row_id),
                      json::field("heightPx", &WorksheetRowSizing::height_px));
}

constexpr auto json_record(json::tag_t<ColumnPreset>) {
  return json::record("ColumnPreset", json::field("id", &ColumnPreset::id), json::field("name", &ColumnPreset::name),
                      json::field("columns", &ColumnPreset::columns),
                      json::field("createdAt", &ColumnPreset::created_at));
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
