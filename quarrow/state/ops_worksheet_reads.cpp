#include "quarrow/state/ops_worksheet_reads.hpp"

#include <utility>

#include "base/try.hpp"
#include "cascade/record_ops/sheet_shape.hpp"
#include "cascade/record_ops/column_table.hpp"
#include "cascade/record_ops/row_table.hpp"
#include "quarrow/db/worksheets/live.hpp"
#include "quarrow/db/worksheets/preflight.hpp"
#include "quarrow/db/worksheets/rows.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/spreadsheet.hpp"

namespace qw::app::state {

namespace ws_reads_impl {

using base::sql::Connection;

QwError missing_content_hash() { return QwError::InvalidArgument("Live worksheet has no content_hash"); }

// Runs one store call `f(conn, args...)` under the connection runner.
template <typename F, typename... Args>
auto read_one(AppState& app, F&& f, const Args&... args) {
  return app.with_db([&](Connection& conn) { return f(conn, args...); });
}

}  // namespace ws_reads_impl

using namespace ws_reads_impl;  // NOLINT: this file's own helpers

// ------------------------------------------------------------ plain reads

QwResult<std::vector<db::Worksheet>> worksheets_list(AppState& app) {
  return app.with_db([](Connection& conn) { return db::list_worksheets(conn); });
}

QwResult<db::Worksheet> get_worksheet(AppState& app, std::string_view sheet_id) {
  return read_one(app, db::get_worksheet, sheet_id);
}

QwResult<std::vector<db::WorksheetColumn>> worksheet_columns_list(AppState& app, std::string_view sheet_id) {
  return read_one(app, db::list_worksheet_columns, sheet_id);
}

QwResult<std::vector<db::WorksheetRow>> worksheet_rows_list(AppState& app, std::string_view sheet_id) {
  return read_one(app, db::list_worksheet_rows, sheet_id);
}

QwResult<std::vector<db::WorksheetColumnSizing>> worksheet_column_sizing_list(AppState& app,
                                                                            std::string_view sheet_id) {
  return read_one(app, db::list_column_sizing, sheet_id);
}

QwResult<std::vector<db::WorksheetRowSizing>> worksheet_row_sizing_list(AppState& app, std::string_view sheet_id) {
  return read_one(app, db::list_row_sizing, sheet_id);
}

QwResult<cascade::engine::ColumnDisplays> read_column_labels(AppState& app, std::string_view sheet_id) {
  return app.with_db([&](Connection& conn) -> QwResult<cascade::engine::ColumnDisplays> {
    QW_ASSIGN_OR_RETURN(auto shape,
                        cascade::engine::read_sheet_shape(conn, sheet_id, cascade::engine::ShapeParts::columns_only()));
    return std::move(shape.column_by_label);
  });
}

QwResult<std::optional<db::ColumnForUpsert>> read_column_for_upsert(AppState& app, std::string_view column_id) {
  return read_one(app, db::read_column_for_upsert, column_id);
}

QwResult<void> worksheets_reorder(AppState& app, std::string_view sheet_id, std::optional<std::int32_t> tree_order) {
  // A desktop write like any other: it catches up with another program's
  // commits and writes in the same transaction, under the file's lock.
  return app.with_spreadsheet_mut(
      [&](Spreadsheet&, db::WriteTx& tx) { return db::set_worksheet_tree_order(tx, sheet_id, tree_order); });
}

// ------------------------------------------------------------- row reads

QwResult<std::vector<db::WorksheetRow>> worksheet_rows_query(AppState& app, std::string_view sheet_id) {
  return app.with_db([&](Connection& conn) -> QwResult<std::vector<db::WorksheetRow>> {
    QW_ASSIGN_OR_RETURN(auto sheet, db::get_worksheet(conn, sheet_id));
    if (!sheet.content_hash) return std::unexpected(missing_content_hash());
    return db::list_projected_rows(conn, sheet_id, *sheet.content_hash);
  });
}

QwResult<std::vector<db::WorksheetRow>> worksheet_rows_packed(AppState& app, std::string_view sheet_id) {
  return app.with_db([&](Connection& conn) -> QwResult<std::vector<db::WorksheetRow>> {
    QW_ASSIGN_OR_RETURN(auto sheet, db::get_worksheet(conn, sheet_id));
    if (!sheet.is_live()) return db::list_worksheet_rows(conn, sheet_id);
    if (!sheet.content_hash) return std::unexpected(missing_content_hash());
    return db::list_projected_rows(conn, sheet_id, *sheet.content_hash);
  });
}

QwResult<void> worksheet_rows_packed_into(AppState& app, std::string_view sheet_id, db::rows::StoredRowSink& sink) {
  return app.with_db([&](Connection& conn) -> QwResult<void> {
    QW_ASSIGN_OR_RETURN(auto sheet, db::get_worksheet(conn, sheet_id));
    if (!sheet.is_live()) return db::rows::read_stored_rows(conn, sheet_id, sink);
    if (!sheet.content_hash) return std::unexpected(missing_content_hash());
    QW_ASSIGN_OR_RETURN(auto rows, db::list_projected_rows(conn, sheet_id, *sheet.content_hash));
    for (const db::WorksheetRow& r : rows) sink.row(db::rows::StoredRowView::of(r));
    return {};
  });
}

// ------------------------------------------ lookup tables and key columns

QwResult<std::vector<PromotedSheetTarget>> worksheets_promoted_targets(AppState& app) {
  return app.with_db([](Connection& conn) -> QwResult<std::vector<PromotedSheetTarget>> {
    QW_ASSIGN_OR_RETURN(auto sheets, db::list_lookup_sheets(conn));
    std::vector<PromotedSheetTarget> out;
    out.reserve(sheets.size());
    for (auto& [id, name] : sheets) {
      QW_ASSIGN_OR_RETURN(auto labels, db::list_sheet_labels(conn, id));
      out.push_back(PromotedSheetTarget{std::move(name), std::move(labels)});
    }
    return out;
  });
}

QwResult<bool> lookup_table_already(AppState& app, std::string_view sheet_id, bool promote) {
  return app.with_db([&](Connection& conn) -> QwResult<bool> {
    QW_ASSIGN_OR_RETURN(auto sheet, db::get_worksheet(conn, sheet_id));
    if (promote && sheet.is_live()) return std::unexpected(QwError::LiveSheetNotPromotable(sheet.name));
    return sheet.is_lookup_table == promote;
  });
}

QwResult<std::string> check_sheet_promotable(AppState& app, std::string_view sheet_id) {
  return read_one(app, db::check_sheet_promotable, sheet_id);
}

QwResult<KeyColumnPreRead> key_column_pre_read(AppState& app, std::string_view sheet_id, std::string_view column_id) {
  return app.with_db([&](Connection& conn) -> QwResult<KeyColumnPreRead> {
    QW_ASSIGN_OR_RETURN(auto sheet, db::get_worksheet(conn, sheet_id));
    if (!sheet.is_lookup_table) return KeyColumnPreRead{false, false, std::move(sheet.name)};
    QW_ASSIGN_OR_RETURN(auto columns, db::list_worksheet_columns(conn, sheet_id));
    bool named_is_key = false;
    int keys = 0;
    for (const auto& c : columns) {
      if (!c.is_key) continue;
      ++keys;
      if (c.id == column_id) named_is_key = true;
    }
    return KeyColumnPreRead{true, named_is_key && keys == 1, std::move(sheet.name)};
  });
}

// ----------------------------------------------------- delete pre-reads

QwResult<std::optional<std::string>> locate_row_for_delete(AppState& app, std::string_view row_id) {
  return app.with_db([&](Connection& conn) -> QwResult<std::optional<std::string>> {
    QW_ASSIGN_OR_RETURN(auto sheet, cascade::record_ops::row_table::sheet_of(conn, row_id));
    return sheet;
  });
}

QwResult<std::optional<ColumnLocation>> locate_column_for_delete(AppState& app, std::string_view column_id) {
  return app.with_db([&](Connection& conn) -> QwResult<std::optional<ColumnLocation>> {
    QW_ASSIGN_OR_RETURN(auto at, cascade::record_ops::column_table::location(conn, column_id));
    if (!at) return std::optional<ColumnLocation>();
    // The verbs count columns from 1.
    return ColumnLocation{std::move(at->sheet), std::int64_t{at->position} + 1};
  });
}

// ------------------------------------------------------------ presets

QwResult<std::vector<db::ColumnPreset>> column_presets_list(AppState& app) {
  return app.with_db([](Connection& conn) { return db::list_column_presets(conn); });
}

QwResult<db::ColumnPreset> column_presets_save(AppState& app, std::string_view id, std::string_view name,
                                               std::string_view columns) {
  return app.with_db_write([&](db::WriteTx& tx) { return db::insert_column_preset(tx, id, name, columns); });
}

QwResult<void> column_presets_delete(AppState& app, std::string_view id) {
  return app.with_db_write([&](db::WriteTx& tx) { return db::delete_column_preset(tx, id); });
}

QwResult<db::ColumnPresetApplyPreview> column_presets_preview_apply(AppState& app, std::string_view sheet_id,
                                                                    std::string_view preset_id) {
  return app.with_db([&](Connection& conn) { return db::preview_apply_preset(conn, preset_id, sheet_id); });
}

}  // namespace qw::app::state
