// The worksheet commands that list, rename, delete and order whole sheets,
// reconcile a sheet's columns and append a row. Each body runs the runner
// operations of ws_sheets / ws_shape / ws_ops, then clears the caches and
// bumps the world epoch its change concerns; the shape epoch is bumped inside
// the runner by the operation itself. None emits an event. The sizing
// commands are ws_shape's own: they touch no cache and no world epoch.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "cascade/lang/types.hpp"
#include "quarrow/db/worksheets/column_presets.hpp"
#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/error.hpp"
#include "quarrow/types/worksheet_targets.hpp"

namespace qw::app::state {
class AppState;
}

namespace qw::app::commands {

// Every sheet, in creation order.
[[nodiscard]] QwResult<std::vector<db::Worksheet>> worksheets_list(state::AppState& state);
// The promoted sheets by name (ASCII case ignored), each with its labelled
// columns in position order.
[[nodiscard]] QwResult<std::vector<PromotedSheetTarget>> worksheets_promoted_targets(state::AppState& state);
// A Live sheet is refused before the engine is locked: its name follows its
// drawing. One undo entry; world epoch "rename". An empty list: the verb
// reports no cell changes.
[[nodiscard]] QwResult<std::vector<cascade::lang::ExportedChange>> worksheets_rename(
    state::AppState& state, std::string_view sheet_id, std::string_view new_name);
// One undo entry; drops the sheet's preflight columns and every duplicate-key
// group; world epoch "structural".
[[nodiscard]] QwResult<void> worksheets_delete(state::AppState& state, std::string_view sheet_id);
// Stores the sheet's place in the tree (none: back to creation order).
[[nodiscard]] QwResult<void> worksheets_reorder(state::AppState& state, std::string_view sheet_id,
                                                std::optional<std::int32_t> tree_order);
// Only a change drops the sheet's preflight columns and the duplicate keys;
// the world epoch stays (the engine is not touched).
[[nodiscard]] QwResult<void> worksheet_columns_reconcile(state::AppState& state, std::string_view sheet_id);
// One blank user row at the end; one undo entry; world epoch "structural".
// An empty list: the verb reports no cell changes.
[[nodiscard]] QwResult<std::vector<cascade::lang::ExportedChange>> worksheet_rows_add(state::AppState& state,
                                                                                      std::string_view sheet_id);
// The plain reads and preset writes: each is one state operation, no epoch,
// no cache, no undo entry.
[[nodiscard]] QwResult<std::vector<db::WorksheetColumn>> worksheet_columns_list(state::AppState& state,
                                                                                std::string_view sheet_id);
[[nodiscard]] QwResult<std::vector<db::WorksheetRow>> worksheet_rows_list(state::AppState& state,
                                                                          std::string_view sheet_id);
[[nodiscard]] QwResult<std::vector<db::WorksheetRow>> worksheet_rows_query(state::AppState& state,
                                                                           std::string_view sheet_id);
[[nodiscard]] QwResult<std::vector<db::WorksheetColumnSizing>> worksheet_column_sizing_list(
    state::AppState& state, std::string_view sheet_id);
[[nodiscard]] QwResult<std::vector<db::WorksheetRowSizing>> worksheet_row_sizing_list(state::AppState& state,
                                                                                      std::string_view sheet_id);
[[nodiscard]] QwResult<std::vector<db::ColumnPreset>> column_presets_list(state::AppState& state);
// A fresh UUID v4 names the preset; `columns` is stored as given, unparsed.
[[nodiscard]] QwResult<db::ColumnPreset> column_presets_save(state::AppState& state, std::string_view name,
                                                             std::string_view columns);
[[nodiscard]] QwResult<db::ColumnPresetApplyPreview> column_presets_preview_apply(
    state::AppState& state, std::string_view preset_id, std::string_view sheet_id);
[[nodiscard]] QwResult<void> column_presets_delete(state::AppState& state, std::string_view preset_id);

}  // namespace qw::app::commands
