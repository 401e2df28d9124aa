#include "quarrow/commands/worksheet_admin.hpp"

#include "base/crypto.hpp"
#include "base/try.hpp"
#include "quarrow/commands/ws_ops.hpp"
#include "quarrow/commands/ws_shape.hpp"
#include "quarrow/commands/ws_sheets.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/ops_worksheet_reads.hpp"

namespace qw::app::commands {

using base::sql::Connection;

// The reads themselves are the state layer's.
QwResult<std::vector<db::Worksheet>> worksheets_list_body(state::AppState& state) {
  return state::worksheets_list(state);
}

QwResult<std::vector<PromotedSheetTarget>> worksheets_promoted_targets_body(state::AppState& state) {
  return state::worksheets_promoted_targets(state);
}

QwResult<std::vector<cascade::lang::ExportedChange>> worksheets_rename_body(state::AppState& state,
                                                                           std::string_view sheet_id,
                                                                           std::string_view new_name) {
  auto sheet = state.with_db([&](Connection& conn) { return db::get_worksheet(conn, sheet_id); });
  QW_TRY(sheet);
  if (sheet->is_live()) return std::unexpected(QwError::LiveSheetNotRenamableHere(sheet->name));
  QW_TRY(commands::worksheets_rename(state, sheet_id, new_name));
  state.bump_world_epoch(state::WorldReason::Rename);
  return std::vector<cascade::lang::ExportedChange>{};
}

QwResult<void> worksheets_delete_body(state::AppState& state, std::string_view sheet_id) {
  if (auto r = commands::worksheets_delete(state, sheet_id); !r) return r;
  state.caches().invalidate_preflight_column(sheet_id);
  state.caches().clear_dup_key_cache();
  state.bump_world_epoch(state::WorldReason::Structural);
  return {};
}

QwResult<void> worksheets_reorder_body(state::AppState& state, std::string_view sheet_id,
                                  std::optional<std::int32_t> tree_order) {
  return state.with_db([&](Connection& conn) { return db::set_worksheet_tree_order(conn, sheet_id, tree_order); });
}

QwResult<void> worksheet_columns_reconcile_body(state::AppState& state, std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto changed, commands::worksheet_columns_reconcile(state, sheet_id));
  if (changed) {
    state.caches().invalidate_preflight_column(sheet_id);
    state.caches().clear_dup_key_cache();
  }
  return {};
}

QwResult<std::vector<cascade::lang::ExportedChange>> worksheet_rows_add_body(state::AppState& state,
                                                                            std::string_view sheet_id) {
  QW_TRY(commands::worksheet_rows_add(state, sheet_id));
  state.caches().clear_dup_key_cache();
  state.bump_world_epoch(state::WorldReason::Structural);
  return std::vector<cascade::lang::ExportedChange>{};
}

QwResult<void> worksheet_column_set_widths_body(state::AppState& state, const std::vector<ColumnWidthUpdate>& updates) {
  return commands::worksheet_column_set_widths(state, updates);
}

QwResult<void> worksheet_column_set_wraps_body(state::AppState& state, const std::vector<ColumnWrapUpdate>& updates) {
  return commands::worksheet_column_set_wraps(state, updates);
}

QwResult<void> worksheet_row_set_heights_body(state::AppState& state, const std::vector<RowHeightUpdate>& updates) {
  return commands::worksheet_row_set_heights(state, updates);
}

QwResult<std::vector<db::WorksheetColumn>> worksheet_columns_list_body(state::AppState& state,
                                                                     std::string_view sheet_id) {
  return state::worksheet_columns_list(state, sheet_id);
}

QwResult<std::vector<db::WorksheetRow>> worksheet_rows_list_body(state::AppState& state, std::string_view sheet_id) {
  return state::worksheet_rows_list(state, sheet_id);
}

QwResult<std::vector<db::WorksheetRow>> worksheet_rows_query_body(state::AppState& state, std::string_view sheet_id) {
  return state::worksheet_rows_query(state, sheet_id);
}

QwResult<std::vector<db::WorksheetColumnSizing>> worksheet_column_sizing_list_body(state::AppState& state,
                                                                                  std::string_view sheet_id) {
  return state::worksheet_column_sizing_list(state, sheet_id);
}

QwResult<std::vector<db::WorksheetRowSizing>> worksheet_row_sizing_list_body(state::AppState& state,
                                                                            std::string_view sheet_id) {
  return state::worksheet_row_sizing_list(state, sheet_id);
}

QwResult<std::vector<db::ColumnPreset>> column_presets_list_body(state::AppState& state) {
  return state::column_presets_list(state);
}

QwResult<db::ColumnPreset> column_presets_save_body(state::AppState& state, std::string_view name,
                                                    std::string_view columns) {
  return state::column_presets_save(state, base::uuid_v4(), name, columns);
}

QwResult<db::ColumnPresetApplyPreview> column_presets_preview_apply_body(state::AppState& state,
                                                                         std::string_view preset_id,
                                                                         std::string_view sheet_id) {
  return state::column_presets_preview_apply(state, sheet_id, preset_id);
}

QwResult<void> column_presets_delete_body(state::AppState& state, std::string_view preset_id) {
  return state::column_presets_delete(state, preset_id);
}

}  // namespace qw::app::commands
