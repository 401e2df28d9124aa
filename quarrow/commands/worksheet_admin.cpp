#include "quarrow/commands/worksheet_admin.hpp"

#include "base/crypto.hpp"
#include "base/try.hpp"
#include "quarrow/commands/ws_ops.hpp"
#include "quarrow/commands/ws_shape.hpp"
#include "quarrow/commands/ws_sheets.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/spreadsheet/sheet_name_check.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/ops_worksheet_reads.hpp"

namespace qw::app::commands {

using base::sql::Connection;

// The reads themselves are the state layer's.
QwResult<std::vector<db::Worksheet>> worksheets_list(state::AppState& state) {
  return state::worksheets_list(state);
}

QwResult<std::vector<PromotedSheetTarget>> worksheets_promoted_targets(state::AppState& state) {
  return state::worksheets_promoted_targets(state);
}

QwResult<std::vector<cascade::lang::ExportedChange>> worksheets_rename(state::AppState& state,
                                                                       std::string_view sheet_id,
                                                                       std::string_view new_name) {
  auto sheet = state.with_db([&](Connection& conn) { return db::get_worksheet(conn, sheet_id); });
  QW_TRY(sheet);
  if (sheet->is_live()) return std::unexpected(QwError::LiveSheetNotRenamableHere(sheet->name));
  QW_TRY(spreadsheet::check_sheet_name(new_name));
  QW_TRY(commands::rename_worksheet(state, sheet_id, new_name));
  state.bump_world_epoch(state::WorldReason::Rename);
  return std::vector<cascade::lang::ExportedChange>{};
}

QwResult<void> worksheets_delete(state::AppState& state, std::string_view sheet_id) {
  QW_TRY(commands::delete_worksheet(state, sheet_id));
  state.caches().invalidate_preflight_column(sheet_id);
  state.caches().clear_dup_key_cache();
  state.bump_world_epoch(state::WorldReason::Structural);
  return {};
}

QwResult<void> worksheets_reorder(state::AppState& state, std::string_view sheet_id,
                                  std::optional<std::int32_t> tree_order) {
  return state::worksheets_reorder(state, sheet_id, tree_order);
}

QwResult<void> worksheet_columns_reconcile(state::AppState& state, std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto changed, commands::reconcile_sheet_columns(state, sheet_id));
  if (changed) {
    state.caches().invalidate_preflight_column(sheet_id);
    state.caches().clear_dup_key_cache();
  }
  return {};
}

QwResult<std::vector<cascade::lang::ExportedChange>> worksheet_rows_add(state::AppState& state,
                                                                        std::string_view sheet_id) {
  QW_TRY(commands::append_sheet_row(state, sheet_id));
  state.caches().clear_dup_key_cache();
  state.bump_world_epoch(state::WorldReason::Structural);
  return std::vector<cascade::lang::ExportedChange>{};
}

QwResult<std::vector<db::WorksheetColumn>> worksheet_columns_list(state::AppState& state,
                                                                  std::string_view sheet_id) {
  return state::worksheet_columns_list(state, sheet_id);
}

QwResult<std::vector<db::WorksheetRow>> worksheet_rows_list(state::AppState& state, std::string_view sheet_id) {
  return state::worksheet_rows_list(state, sheet_id);
}

QwResult<std::vector<db::WorksheetRow>> worksheet_rows_query(state::AppState& state, std::string_view sheet_id) {
  return state::worksheet_rows_query(state, sheet_id);
}

QwResult<std::vector<db::WorksheetColumnSizing>> worksheet_column_sizing_list(state::AppState& state,
                                                                              std::string_view sheet_id) {
  return state::worksheet_column_sizing_list(state, sheet_id);
}

QwResult<std::vector<db::WorksheetRowSizing>> worksheet_row_sizing_list(state::AppState& state,
                                                                        std::string_view sheet_id) {
  return state::worksheet_row_sizing_list(state, sheet_id);
}

QwResult<std::vector<db::ColumnPreset>> column_presets_list(state::AppState& state) {
  return state::column_presets_list(state);
}

QwResult<db::ColumnPreset> column_presets_save(state::AppState& state, std::string_view name,
                                               std::string_view columns) {
  return state::column_presets_save(state, base::uuid_v4(), name, columns);
}

QwResult<db::ColumnPresetApplyPreview> column_presets_preview_apply(state::AppState& state,
                                                                    std::string_view preset_id,
                                                                    std::string_view sheet_id) {
  return state::column_presets_preview_apply(state, sheet_id, preset_id);
}

QwResult<void> column_presets_delete(state::AppState& state, std::string_view preset_id) {
  return state::column_presets_delete(state, preset_id);
}

}  // namespace qw::app::commands
