#include "quarrow/db/worksheets/worksheet.hpp"

#include <limits>

#include "base/try.hpp"
#include "cascade/record_ops/sheet_shape.hpp"
#include "cascade/lang/names.hpp"
#include "cascade/record_ops/cell_table.hpp"
#include "cascade/record_ops/column_table.hpp"
#include "cascade/record_ops/row_table.hpp"
#include "cascade/record_ops/sheet_table.hpp"
#include "quarrow/db/worksheets/rows.hpp"

namespace qw::app::db {

namespace sql = base::sql;

namespace {

template <typename T>
QwResult<T> lift(sql::Result<T> r) {
  QW_TRY(r);
  return std::move(*r);
}

constexpr std::string_view kColumnsSql = cascade::record_ops::column_table::kColumnsInOrderSql;

}  // namespace

// ---------------------------------------------------------------- sheets

QwResult<Worksheet> get_worksheet(sql::Connection& conn, std::string_view sheet_id) {
  auto r = conn.query_row<Worksheet>(cascade::record_ops::sheet_table::kSheetByIdSql, rows::worksheet, sheet_id);
  if (!r && r.error().is_no_rows()) return std::unexpected(QwError::WorksheetNotFound(std::string(sheet_id)));
  return lift(std::move(r));
}

QwResult<std::vector<Worksheet>> list_worksheets(sql::Connection& conn) {
  return lift(conn.query_all<Worksheet>(cascade::record_ops::sheet_table::kSheetsByCreationSql, rows::worksheet));
}

QwResult<void> set_worksheet_tree_order(sql::Connection& conn, std::string_view sheet_id,
                                        std::optional<std::int32_t> tree_order) {
  QW_TRY(get_worksheet(conn, sheet_id));
  QW_TRY(cascade::record_ops::sheet_table::set_tree_order(conn, sheet_id, tree_order));
  return {};
}

// --------------------------------------------------------------- columns

QwResult<std::vector<WorksheetColumn>> list_worksheet_columns(sql::Connection& conn, std::string_view sheet_id) {
  return lift(conn.query_all<WorksheetColumn>(kColumnsSql, rows::worksheet_column, sheet_id));
}

QwResult<std::vector<WorksheetColumn>> list_worksheet_columns_wide(sql::Connection& conn,
                                                                   std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto wide, conn.query_all<rows::WideColumn>(kColumnsSql, rows::wide_column, sheet_id));
  std::vector<WorksheetColumn> out;
  out.reserve(wide.size());
  for (auto& w : wide) {
    QW_ASSIGN_OR_RETURN(auto source, cascade::lang::column_source_from_text(w.source_text));
    w.column.source = std::move(source);
    out.push_back(std::move(w.column));
  }
  return out;
}

QwResult<std::vector<WorksheetColumnSizing>> list_column_sizing(sql::Connection& conn, std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto stored, lift(cascade::record_ops::column_table::sizing(conn, sheet_id)));
  std::vector<WorksheetColumnSizing> out;
  out.reserve(stored.size());
  for (auto& z : stored) {
    std::optional<std::int32_t> width;
    if (z.width_px) {
      if (*z.width_px < std::numeric_limits<std::int32_t>::min() ||
          *z.width_px > std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected(QwError(sql::Error{
            sql::Error::kColumnType, "Integer " + std::to_string(*z.width_px) + " out of range at index 1"}));
      }
      width = static_cast<std::int32_t>(*z.width_px);
    }
    out.push_back(WorksheetColumnSizing{std::move(z.id), width, parse_wrap_mode(z.wrap_mode)});
  }
  return out;
}

namespace {

using IdAndPosition = std::pair<std::string, std::int32_t>;

QwResult<std::vector<IdAndPosition>> read_column_positions(sql::Connection& conn, std::string_view sheet_id) {
  return lift(cascade::record_ops::column_table::ids_and_positions(conn, sheet_id));
}

}  // namespace

QwResult<std::unordered_map<std::int32_t, std::string>> column_ids_by_position(sql::Connection& conn,
                                                                              std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto pairs, read_column_positions(conn, sheet_id));
  std::unordered_map<std::int32_t, std::string> out;
  out.reserve(pairs.size());
  for (auto& [id, position] : pairs) out.insert_or_assign(position, std::move(id));
  return out;
}

QwResult<std::unordered_map<std::string, std::string>> column_label_index(sql::Connection& conn,
                                                                         std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto pairs, cascade::record_ops::column_table::labels_in_order(conn, sheet_id));
  std::unordered_map<std::string, std::string> out;
  out.reserve(pairs.size());
  for (auto& [id, label] : pairs) {
    if (!label) continue;
    // The preflight's own rule (lower case), not the label index's; try_emplace
    // keeps the first (lowest-position) column for a repeated label.
    if (auto key = cascade::lang::preflight_key(*label)) out.try_emplace(std::move(*key), std::move(id));
  }
  return out;
}

QwResult<void> upsert_worksheet_column(sql::Connection& conn, const WorksheetColumn& column) {
  QW_TRY(cascade::record_ops::column_table::upsert(conn, column.id, column.worksheet_id, column.label,
                                                   column_source_json(column.source), column.default_formula,
                                                   column.is_key, column.format, column.decimals, column.position));
  return {};
}

QwResult<std::optional<ColumnForUpsert>> read_column_for_upsert(sql::Connection& conn, std::string_view column_id) {
  return lift(conn.query_optional<ColumnForUpsert>(
      cascade::record_ops::column_table::kUpsertSettingsSql,
      [](const sql::Statement& s) -> sql::Result<ColumnForUpsert> {
        ColumnForUpsert c;
        QW_ASSIGN_OR_RETURN(auto position, rows::int32(s, 0));
        // Stored positions are 0-based; the structural verbs count from 1.
        c.position = position + 1;
        QW_ASSIGN_OR_RETURN(auto label, rows::optional_text(s, 1));
        c.label = std::move(label);
        QW_ASSIGN_OR_RETURN(c.default_formula, rows::optional_text(s, 2));
        QW_ASSIGN_OR_RETURN(c.is_key, rows::flag(s, 3));
        QW_ASSIGN_OR_RETURN(auto format, rows::optional_text(s, 4));
        c.format = std::move(format);
        QW_ASSIGN_OR_RETURN(auto decimals, rows::optional_int32(s, 5));
        c.decimals = decimals;
        return c;
      },
      column_id));
}

QwResult<std::vector<std::string>> list_sheet_labels(sql::Connection& conn, std::string_view sheet_id) {
  return lift(cascade::record_ops::column_table::labels(conn, sheet_id));
}

QwResult<bool> column_has_data(sql::Connection& conn, std::string_view sheet_id, std::string_view column_id) {
  return lift(cascade::record_ops::cell_table::column_has_data(conn, sheet_id, column_id));
}

// ------------------------------------------------------------------ rows

QwResult<std::vector<WorksheetRow>> list_worksheet_rows(sql::Connection& conn, std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto stored, conn.query_all<rows::StoredRow>(cascade::record_ops::row_table::kRowsInOrderSql,
                                                                   rows::stored_row, sheet_id));
  std::vector<WorksheetRow> out;
  out.reserve(stored.size());
  for (auto& r : stored) {
    QW_ASSIGN_OR_RETURN(auto source, parse_row_source(r.source_text, r.row.id));
    r.row.source = source;
    out.push_back(std::move(r.row));
  }
  return out;
}

QwResult<std::vector<WorksheetRowSizing>> list_row_sizing(sql::Connection& conn, std::string_view sheet_id) {
  return lift(conn.query_all<WorksheetRowSizing>(cascade::record_ops::row_table::kPinnedHeightsInOrderSql,
                                                 rows::row_sizing, sheet_id));
}

QwResult<std::vector<std::string>> list_sheet_row_ids(sql::Connection& conn, std::string_view sheet_id) {
  return lift(cascade::engine::row_ids_in_order(conn, sheet_id, cascade::engine::IdText::Checked));
}

sql::Result<std::int64_t> count_sheet_rows(sql::Connection& conn, std::string_view sheet_id) {
  return cascade::record_ops::row_table::count_in_sheet(conn, sheet_id);
}

sql::Result<std::int64_t> count_engine_markup_rows(sql::Connection& conn, std::string_view sheet_id) {
  return cascade::record_ops::row_table::count_markup_rows(conn, sheet_id);
}

// ------------------------------------------------------- small sheet reads

QwResult<std::vector<std::pair<std::string, std::string>>> list_lookup_sheets(sql::Connection& conn) {
  QW_ASSIGN_OR_RETURN(auto sheets, lift(cascade::record_ops::sheet_table::promoted_by_name(conn)));
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(sheets.size());
  for (auto& s : sheets) out.emplace_back(std::move(s.id), std::move(s.name));
  return out;
}

QwResult<std::string> read_today(sql::Connection& conn) {
  return lift(conn.query_row<std::string>("SELECT date('now')", [](const sql::Statement& s) { return rows::text(s, 0); }));
}

sql::Result<SheetKindAndHash> read_sheet_kind_and_hash(sql::Connection& conn, std::string_view sheet_id) {
  return conn.query_row<SheetKindAndHash>(
      cascade::record_ops::sheet_table::kKindAndHashSql,
      [](const sql::Statement& s) -> sql::Result<SheetKindAndHash> {
        QW_ASSIGN_OR_RETURN(auto kind, rows::text(s, 0));
        QW_ASSIGN_OR_RETURN(auto hash, rows::optional_text(s, 1));
        return SheetKindAndHash{std::move(kind), std::move(hash)};
      },
      sheet_id);
}

}  // namespace qw::app::db
