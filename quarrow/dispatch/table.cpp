#include "quarrow/dispatch/table.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include <fmt/core.h>

#include "quarrow/dispatch/bodies.hpp"

namespace qw::app::dispatch {

namespace keys {
inline constexpr ArgKey ping[] = {{"message", Wire::Text, false, ""}};
inline constexpr ArgKey open_external_url[] = {{"url", Wire::Text, false, ""}};
inline constexpr ArgKey project_create[] = {{"filePath", Wire::Text, false, ""}, {"name", Wire::Text, false, ""}};
inline constexpr ArgKey project_open[] = {{"filePath", Wire::Text, false, ""}};
inline constexpr ArgKey project_rename[] = {{"name", Wire::Text, false, ""}};
inline constexpr ArgKey project_setting_get[] = {{"key", Wire::Text, false, ""}};
inline constexpr ArgKey project_setting_set[] = {{"key", Wire::Text, false, ""}, {"value", Wire::Text, false, ""}};
inline constexpr ArgKey user_setting_get[] = {{"key", Wire::Text, false, ""}};
inline constexpr ArgKey user_setting_set[] = {{"key", Wire::Text, false, ""}, {"value", Wire::Text, false, ""}};
inline constexpr ArgKey sources_add[] = {{"path", Wire::Text, false, ""}, {"kind", Wire::Text, false, ""}, {"label", Wire::Text, true, ""}};
inline constexpr ArgKey sources_refresh_one[] = {{"sourceId", Wire::Text, false, ""}};
inline constexpr ArgKey sources_remove[] = {{"sourceId", Wire::Text, false, ""}};
inline constexpr ArgKey sources_pause[] = {{"sourceId", Wire::Text, false, ""}};
inline constexpr ArgKey sources_resume[] = {{"sourceId", Wire::Text, false, ""}};
inline constexpr ArgKey sources_ignore_add[] = {{"sourceId", Wire::Text, false, ""}, {"relativePath", Wire::Text, false, ""}, {"kind", Wire::Text, false, ""}};
inline constexpr ArgKey sources_ignore_remove[] = {{"ignoredPathId", Wire::Int32, false, ""}};
inline constexpr ArgKey sources_ignored_list[] = {{"sourceId", Wire::Text, false, ""}};
inline constexpr ArgKey hidden_folders_add[] = {{"sourceId", Wire::Text, false, ""}, {"relativePath", Wire::Text, false, ""}};
inline constexpr ArgKey hidden_folders_remove[] = {{"sourceId", Wire::Text, false, ""}, {"relativePath", Wire::Text, false, ""}};
inline constexpr ArgKey hidden_folders_list[] = {{"sourceId", Wire::Text, false, ""}};
inline constexpr ArgKey file_graph_list[] = {{"includeIgnored", Wire::Bool, true, ""}};
inline constexpr ArgKey file_graph_search[] = {{"query", Wire::Text, false, ""}, {"filters", Wire::TextMap, false, ""}};
inline constexpr ArgKey worksheets_create[] = {{"name", Wire::Text, false, ""}, {"kind", Wire::Text, false, ""}, {"contentHash", Wire::Text, true, ""}};
inline constexpr ArgKey worksheets_update[] = {{"id", Wire::Text, false, ""}, {"contentHash", Wire::Text, true, ""}};
inline constexpr ArgKey worksheets_rename[] = {{"id", Wire::Text, false, ""}, {"newName", Wire::Text, false, ""}};
inline constexpr ArgKey worksheets_delete[] = {{"id", Wire::Text, false, ""}};
inline constexpr ArgKey worksheets_duplicate[] = {{"worksheetId", Wire::Text, false, ""}};
inline constexpr ArgKey worksheets_reorder[] = {{"worksheetId", Wire::Text, false, ""}, {"treeOrder", Wire::Int32, true, ""}};
inline constexpr ArgKey worksheet_columns_list[] = {{"worksheetId", Wire::Text, false, ""}};
inline constexpr ArgKey worksheet_columns_upsert[] = {{"column", Wire::Record, false, "WorksheetColumn"}};
inline constexpr ArgKey worksheet_columns_delete[] = {{"columnId", Wire::Text, false, ""}};
inline constexpr ArgKey worksheet_columns_reconcile[] = {{"worksheetId", Wire::Text, false, ""}};
inline constexpr ArgKey worksheets_set_column_default_formula[] = {{"sheetId", Wire::Text, false, ""}, {"columnId", Wire::Text, false, ""}, {"formula", Wire::Text, true, ""}};
inline constexpr ArgKey worksheets_get_duplicate_keys[] = {{"worksheetId", Wire::Text, false, ""}};
inline constexpr ArgKey worksheet_rows_packed[] = {{"worksheetId", Wire::Text, false, ""}};
inline constexpr ArgKey worksheet_rows_list[] = {{"worksheetId", Wire::Text, false, ""}};
inline constexpr ArgKey worksheet_rows_query[] = {{"worksheetId", Wire::Text, false, ""}};
inline constexpr ArgKey worksheets_ensure_live[] = {{"contentHash", Wire::Text, false, ""}};
inline constexpr ArgKey worksheet_rows_add[] = {{"worksheetId", Wire::Text, false, ""}};
inline constexpr ArgKey worksheet_rows_delete[] = {{"rowId", Wire::Text, false, ""}};
inline constexpr ArgKey worksheet_column_sizing_list[] = {{"worksheetId", Wire::Text, false, ""}};
inline constexpr ArgKey worksheet_row_sizing_list[] = {{"worksheetId", Wire::Text, false, ""}};
inline constexpr ArgKey worksheet_column_set_widths[] = {{"updates", Wire::RecordList, false, "ColumnWidthUpdate"}};
inline constexpr ArgKey worksheet_column_set_wraps[] = {{"updates", Wire::RecordList, false, "ColumnWrapUpdate"}};
inline constexpr ArgKey worksheet_row_set_heights[] = {{"updates", Wire::RecordList, false, "RowHeightUpdate"}};
inline constexpr ArgKey column_presets_save[] = {{"name", Wire::Text, false, ""}, {"columns", Wire::Text, false, ""}};
inline constexpr ArgKey column_presets_apply[] = {{"presetId", Wire::Text, false, ""}, {"worksheetId", Wire::Text, false, ""}};
inline constexpr ArgKey column_presets_preview_apply[] = {{"presetId", Wire::Text, false, ""}, {"worksheetId", Wire::Text, false, ""}};
inline constexpr ArgKey column_presets_delete[] = {{"presetId", Wire::Text, false, ""}};
inline constexpr ArgKey resolve_document_id[] = {{"contentHash", Wire::Text, false, ""}};
inline constexpr ArgKey markups_load[] = {{"contentHash", Wire::Text, false, ""}};
inline constexpr ArgKey markups_apply_change[] = {{"change", Wire::Record, false, "MarkupChange"}, {"activeSheetId", Wire::Text, true, ""}};
inline constexpr ArgKey markups_apply_changes[] = {{"changes", Wire::RecordList, false, "MarkupChange"}, {"activeSheetId", Wire::Text, true, ""}};
inline constexpr ArgKey markups_reconvert_units[] = {{"target", Wire::Text, false, ""}};
inline constexpr ArgKey markup_extrusion_set[] = {{"markupId", Wire::Text, false, ""}, {"height", Wire::Number, true, ""}, {"wallThickness", Wire::Number, true, ""}, {"activeSheetId", Wire::Text, true, ""}};
inline constexpr ArgKey markups_measures[] = {{"markupId", Wire::Text, false, ""}};
inline constexpr ArgKey layers_create[] = {{"name", Wire::Text, false, ""}};
inline constexpr ArgKey layers_set_visible[] = {{"name", Wire::Text, false, ""}, {"visible", Wire::Bool, false, ""}};
inline constexpr ArgKey layers_reorder[] = {{"names", Wire::TextList, false, ""}};
inline constexpr ArgKey layers_rename[] = {{"oldName", Wire::Text, false, ""}, {"newName", Wire::Text, false, ""}};
inline constexpr ArgKey layers_delete[] = {{"name", Wire::Text, false, ""}, {"reassignTo", Wire::Text, true, ""}};
inline constexpr ArgKey page_scales_list[] = {{"contentHash", Wire::Text, false, ""}};
inline constexpr ArgKey page_scale_get[] = {{"contentHash", Wire::Text, false, ""}, {"page", Wire::Int32, false, ""}};
inline constexpr ArgKey page_scale_set[] = {{"scale", Wire::Record, false, "PageScale"}};
inline constexpr ArgKey page_scale_set_all[] = {{"contentHash", Wire::Text, false, ""}, {"pageCount", Wire::Int32, false, ""}, {"ratio", Wire::Number, false, ""}, {"unit", Wire::Text, false, ""}};
inline constexpr ArgKey page_scales_restore[] = {{"contentHash", Wire::Text, false, ""}, {"entries", Wire::RecordList, false, "PageScalePatchEntry"}};
inline constexpr ArgKey page_dimensions_set[] = {{"contentHash", Wire::Text, false, ""}, {"pageCount", Wire::Int64, false, ""}, {"dims", Wire::RecordList, false, "PageDimInput"}};
inline constexpr ArgKey page_dimensions_list[] = {{"contentHash", Wire::Text, false, ""}};
inline constexpr ArgKey property_schemas_create[] = {{"label", Wire::Text, false, ""}, {"schemaType", Wire::Text, false, ""}, {"options", Wire::TextList, false, ""}};
inline constexpr ArgKey property_schemas_update[] = {{"id", Wire::Text, false, ""}, {"label", Wire::Text, false, ""}, {"schemaType", Wire::Text, false, ""}, {"options", Wire::TextList, false, ""}};
inline constexpr ArgKey property_schemas_add_option[] = {{"id", Wire::Text, false, ""}, {"option", Wire::Text, false, ""}};
inline constexpr ArgKey property_schemas_delete[] = {{"id", Wire::Text, false, ""}};
inline constexpr ArgKey property_schemas_reorder[] = {{"ids", Wire::TextList, false, ""}};
inline constexpr ArgKey property_schemas_meta_keys[] = {{"contentHash", Wire::Text, false, ""}};
inline constexpr ArgKey versions_for_document[] = {{"contentHash", Wire::Text, false, ""}};
inline constexpr ArgKey versions_link[] = {{"sourceHash", Wire::Text, false, ""}, {"targetHash", Wire::Text, false, ""}};
inline constexpr ArgKey versions_unlink[] = {{"contentHash", Wire::Text, false, ""}};
inline constexpr ArgKey versions_reorder[] = {{"documentId", Wire::Text, false, ""}, {"orderedHashes", Wire::TextList, false, ""}};
inline constexpr ArgKey image_import[] = {{"path", Wire::Text, false, ""}};
inline constexpr ArgKey media_import_bytes[] = {{"bytes", Wire::Bytes, false, ""}};
inline constexpr ArgKey stamps_save[] = {{"stamp", Wire::Record, false, "SavedStamp"}};
inline constexpr ArgKey stamps_delete[] = {{"stampId", Wire::Text, false, ""}};
inline constexpr ArgKey signatures_save[] = {{"signature", Wire::Record, false, "SavedSignature"}};
inline constexpr ArgKey signatures_delete[] = {{"signatureId", Wire::Text, false, ""}};
inline constexpr ArgKey export_write_file[] = {{"path", Wire::Text, false, ""}, {"bytes", Wire::Bytes, false, ""}};
inline constexpr ArgKey export_open_path[] = {{"path", Wire::Text, false, ""}};
inline constexpr ArgKey csv_import_preview[] = {{"path", Wire::Text, false, ""}};
inline constexpr ArgKey csv_import_commit[] = {{"path", Wire::Text, false, ""}, {"options", Wire::Record, false, "CsvImportOptions"}};
inline constexpr ArgKey csv_export[] = {{"worksheetId", Wire::Text, false, ""}, {"path", Wire::Text, false, ""}, {"options", Wire::Record, false, "CsvExportOptions"}};
inline constexpr ArgKey bpx_import_preview[] = {{"path", Wire::Text, false, ""}};
inline constexpr ArgKey bpx_import_commit[] = {{"path", Wire::Text, false, ""}, {"options", Wire::Record, false, "BpxImportOptions"}};
inline constexpr ArgKey worksheets_export_xlsx[] = {{"request", Wire::Record, false, "XlsxExportRequest"}};
inline constexpr ArgKey field_defs_create[] = {{"key", Wire::Text, false, ""}, {"label", Wire::Text, false, ""}, {"fieldType", Wire::Text, false, ""}, {"options", Wire::TextList, false, ""}, {"scope", Wire::Text, false, ""}};
inline constexpr ArgKey field_defs_update[] = {{"key", Wire::Text, false, ""}, {"label", Wire::Text, false, ""}, {"fieldType", Wire::Text, false, ""}, {"options", Wire::TextList, false, ""}};
inline constexpr ArgKey field_defs_delete[] = {{"key", Wire::Text, false, ""}};
inline constexpr ArgKey field_defs_update_key[] = {{"oldKey", Wire::Text, false, ""}, {"newKey", Wire::Text, false, ""}};
inline constexpr ArgKey field_defs_reorder[] = {{"keys", Wire::TextList, false, ""}};
inline constexpr ArgKey field_defs_flip_scope[] = {{"key", Wire::Text, false, ""}, {"newScope", Wire::Text, false, ""}};
inline constexpr ArgKey field_defs_has_values[] = {{"key", Wire::Text, false, ""}};
inline constexpr ArgKey fields_get[] = {{"scope", Wire::Text, false, ""}, {"targetId", Wire::Text, false, ""}};
inline constexpr ArgKey fields_set[] = {{"scope", Wire::Text, false, ""}, {"targetId", Wire::Text, false, ""}, {"key", Wire::Text, false, ""}, {"valueJson", Wire::Text, true, ""}};
inline constexpr ArgKey formula_apply_edit[] = {{"sheetId", Wire::Text, false, ""}, {"rowId", Wire::Text, false, ""}, {"col", Wire::UInt32, false, ""}, {"raw", Wire::Text, false, ""}};
inline constexpr ArgKey formula_apply_range[] = {{"sheetId", Wire::Text, false, ""}, {"edits", Wire::RecordList, false, "RangeEdit"}};
inline constexpr ArgKey formula_undo[] = {{"sheetId", Wire::Text, false, ""}};
inline constexpr ArgKey formula_redo[] = {{"sheetId", Wire::Text, false, ""}};
inline constexpr ArgKey formula_column_rename[] = {{"sheetId", Wire::Text, false, ""}, {"colId", Wire::Text, false, ""}, {"newName", Wire::Text, false, ""}};
inline constexpr ArgKey formula_snapshot_sheet_cells[] = {{"sheetId", Wire::Text, false, ""}};
inline constexpr ArgKey formula_cell_raw[] = {{"sheetId", Wire::Text, false, ""}, {"rowId", Wire::Text, false, ""}, {"colId", Wire::Text, false, ""}};
inline constexpr ArgKey formula_set_lookup_table[] = {{"sheetId", Wire::Text, false, ""}, {"promoted", Wire::Bool, false, ""}};
inline constexpr ArgKey formula_set_key_column[] = {{"sheetId", Wire::Text, false, ""}, {"colId", Wire::Text, false, ""}};
inline constexpr ArgKey formula_shift_refs[] = {{"sheetId", Wire::Text, false, ""}, {"items", Wire::RecordList, false, "ShiftRefItem"}};
inline constexpr ArgKey solve_cells_stream[] = {{"req", Wire::Record, false, "SolveRequest"}};
inline constexpr ArgKey solve_viewport_stream[] = {{"req", Wire::Record, false, "SolveViewportRequest"}};
inline constexpr ArgKey cancel_solve[] = {{"callId", Wire::UInt32, false, ""}};
inline constexpr ArgKey mcp_activity_feed_list[] = {{"limit", Wire::UInt32, true, ""}};
inline constexpr ArgKey mcp_changeset_revert[] = {{"seq", Wire::Int64, false, ""}};
inline constexpr ArgKey mcp_render_complete[] = {{"requestId", Wire::UInt64, false, ""}, {"pngBase64", Wire::Text, false, ""}};
inline constexpr ArgKey mcp_render_failed[] = {{"requestId", Wire::UInt64, false, ""}, {"code", Wire::Text, false, ""}, {"message", Wire::Text, false, ""}};
inline constexpr ArgKey updater_backup_preferences[] = {{"targetVersion", Wire::Text, false, ""}};
inline constexpr ArgKey diagnostics_bundle[] = {{"dest", Wire::Text, false, ""}, {"feErrorLog", Wire::Text, true, ""}};
}  // namespace keys

namespace {

inline constexpr CommandEntry kCommands[] = {
    {"ping", Mode::Sync, false, false, "text", keys::ping, &bodies::ping},
    {"open_external_url", Mode::Sync, false, false, "null", keys::open_external_url, &bodies::open_external_url},
    {"project_create", Mode::Sync, true, true, "ProjectMeta", keys::project_create, &bodies::project_create},
    {"project_open", Mode::Sync, true, true, "OpenProjectResult", keys::project_open, &bodies::project_open},
    {"project_rename", Mode::Sync, true, false, "ProjectMeta", keys::project_rename, &bodies::project_rename},
    {"open_path_take", Mode::Sync, true, false, "text or null", {}, &bodies::open_path_take},
    {"project_close", Mode::Sync, true, false, "null", {}, &bodies::project_close},
    {"project_current", Mode::Sync, true, false, "OpenProjectResult or null", {}, &bodies::project_current},
    {"project_setting_get", Mode::Sync, true, false, "text or null", keys::project_setting_get, &bodies::project_setting_get},
    {"project_setting_set", Mode::Sync, true, false, "null", keys::project_setting_set, &bodies::project_setting_set},
    {"user_setting_get", Mode::Sync, true, false, "text or null", keys::user_setting_get, &bodies::user_setting_get},
    {"user_setting_set", Mode::Sync, true, false, "null", keys::user_setting_set, &bodies::user_setting_set},
    {"sources_add", Mode::Sync, true, true, "Source", keys::sources_add, &bodies::sources_add},
    {"sources_list", Mode::Sync, true, false, "list of Source", {}, &bodies::sources_list},
    {"sources_refresh", Mode::Sync, true, false, "null", {}, &bodies::sources_refresh},
    {"sources_refresh_one", Mode::Sync, true, false, "null", keys::sources_refresh_one, &bodies::sources_refresh_one},
    {"sources_remove", Mode::Sync, true, false, "null", keys::sources_remove, &bodies::sources_remove},
    {"sources_pause", Mode::Sync, true, false, "null", keys::sources_pause, &bodies::sources_pause},
    {"sources_resume", Mode::Sync, true, false, "null", keys::sources_resume, &bodies::sources_resume},
    {"sources_ignore_add", Mode::Sync, true, true, "IgnoredPath", keys::sources_ignore_add, &bodies::sources_ignore_add},
    {"sources_ignore_remove", Mode::Sync, true, false, "null", keys::sources_ignore_remove, &bodies::sources_ignore_remove},
    {"sources_ignored_list", Mode::Sync, true, false, "list of IgnoredPath", keys::sources_ignored_list, &bodies::sources_ignored_list},
    {"hidden_folders_add", Mode::Sync, true, false, "HiddenFolder", keys::hidden_folders_add, &bodies::hidden_folders_add},
    {"hidden_folders_remove", Mode::Sync, true, false, "null", keys::hidden_folders_remove, &bodies::hidden_folders_remove},
    {"hidden_folders_list", Mode::Sync, true, false, "list of HiddenFolder", keys::hidden_folders_list, &bodies::hidden_folders_list},
    {"file_graph_list", Mode::Sync, true, false, "list of FileTreeNode", keys::file_graph_list, &bodies::file_graph_list},
    {"file_graph_search", Mode::Sync, true, false, "list of SearchResult", keys::file_graph_search, &bodies::file_graph_search},
    {"worksheets_list", Mode::Sync, true, false, "list of Worksheet", {}, &bodies::worksheets_list},
    {"worksheets_promoted_targets", Mode::Sync, true, false, "list of PromotedSheetTarget", {}, &bodies::worksheets_promoted_targets},
    {"worksheets_create", Mode::Sync, true, false, "Worksheet", keys::worksheets_create, &bodies::worksheets_create},
    {"worksheets_update", Mode::Sync, true, false, "null", keys::worksheets_update, &bodies::worksheets_update},
    {"worksheets_rename", Mode::Sync, true, false, "list of ExportedChange", keys::worksheets_rename, &bodies::worksheets_rename},
    {"worksheets_delete", Mode::Sync, true, false, "null", keys::worksheets_delete, &bodies::worksheets_delete},
    {"worksheets_duplicate", Mode::Sync, true, false, "Worksheet", keys::worksheets_duplicate, &bodies::worksheets_duplicate},
    {"worksheets_reorder", Mode::Sync, true, false, "null", keys::worksheets_reorder, &bodies::worksheets_reorder},
    {"worksheet_columns_list", Mode::Sync, true, false, "list of WorksheetColumn", keys::worksheet_columns_list, &bodies::worksheet_columns_list},
    {"worksheet_columns_upsert", Mode::Sync, true, false, "list of ExportedChange", keys::worksheet_columns_upsert, &bodies::worksheet_columns_upsert},
    {"worksheet_columns_delete", Mode::Sync, true, false, "list of ExportedChange", keys::worksheet_columns_delete, &bodies::worksheet_columns_delete},
    {"worksheet_columns_reconcile", Mode::Sync, true, false, "null", keys::worksheet_columns_reconcile, &bodies::worksheet_columns_reconcile},
    {"worksheets_set_column_default_formula", Mode::Async, true, true, "SolveAccepted", keys::worksheets_set_column_default_formula, &bodies::worksheets_set_column_default_formula},
    {"worksheets_get_duplicate_keys", Mode::Sync, true, false, "list of DuplicateKeyGroup", keys::worksheets_get_duplicate_keys, &bodies::worksheets_get_duplicate_keys},
    {"worksheet_rows_packed", Mode::Sync, true, false, "PackedRows", keys::worksheet_rows_packed, &bodies::worksheet_rows_packed},
    {"worksheet_rows_list", Mode::Sync, true, false, "list of WorksheetRow", keys::worksheet_rows_list, &bodies::worksheet_rows_list},
    {"worksheet_rows_query", Mode::Sync, true, false, "list of WorksheetRow", keys::worksheet_rows_query, &bodies::worksheet_rows_query},
    {"worksheets_ensure_live", Mode::Sync, true, false, "Worksheet", keys::worksheets_ensure_live, &bodies::worksheets_ensure_live},
    {"worksheet_rows_add", Mode::Sync, true, false, "list of ExportedChange", keys::worksheet_rows_add, &bodies::worksheet_rows_add},
    {"worksheet_rows_delete", Mode::Sync, true, false, "list of ExportedChange", keys::worksheet_rows_delete, &bodies::worksheet_rows_delete},
    {"worksheet_column_sizing_list", Mode::Sync, true, false, "list of WorksheetColumnSizing", keys::worksheet_column_sizing_list, &bodies::worksheet_column_sizing_list},
    {"worksheet_row_sizing_list", Mode::Sync, true, false, "list of WorksheetRowSizing", keys::worksheet_row_sizing_list, &bodies::worksheet_row_sizing_list},
    {"worksheet_column_set_widths", Mode::Sync, true, false, "null", keys::worksheet_column_set_widths, &bodies::worksheet_column_set_widths},
    {"worksheet_column_set_wraps", Mode::Sync, true, false, "null", keys::worksheet_column_set_wraps, &bodies::worksheet_column_set_wraps},
    {"worksheet_row_set_heights", Mode::Sync, true, false, "null", keys::worksheet_row_set_heights, &bodies::worksheet_row_set_heights},
    {"column_presets_list", Mode::Sync, true, false, "list of ColumnPreset", {}, &bodies::column_presets_list},
    {"column_presets_save", Mode::Sync, true, false, "ColumnPreset", keys::column_presets_save, &bodies::column_presets_save},
    {"column_presets_apply", Mode::Sync, true, false, "list of WorksheetColumn", keys::column_presets_apply, &bodies::column_presets_apply},
    {"column_presets_preview_apply", Mode::Sync, true, false, "ColumnPresetApplyPreview", keys::column_presets_preview_apply, &bodies::column_presets_preview_apply},
    {"column_presets_delete", Mode::Sync, true, false, "null", keys::column_presets_delete, &bodies::column_presets_delete},
    {"resolve_document_id", Mode::Sync, true, false, "text", keys::resolve_document_id, &bodies::resolve_document_id},
    {"markups_load", Mode::Sync, true, false, "list of MarkupRow", keys::markups_load, &bodies::markups_load},
    {"markups_apply_change", Mode::Sync, true, true, "MarkupChangeResponse", keys::markups_apply_change, &bodies::markups_apply_change},
    {"markups_apply_changes", Mode::Sync, true, true, "MarkupChangeResponse", keys::markups_apply_changes, &bodies::markups_apply_changes},
    {"markups_reconvert_units", Mode::Sync, true, true, "ReconvertResponse", keys::markups_reconvert_units, &bodies::markups_reconvert_units},
    {"markup_extrusion_set", Mode::Sync, true, true, "MarkupChangeResponse", keys::markup_extrusion_set, &bodies::markup_extrusion_set},
    {"markups_measures", Mode::Sync, true, false, "MarkupMeasures", keys::markups_measures, &bodies::markups_measures},
    {"layers_list", Mode::Sync, true, false, "LayersList", {}, &bodies::layers_list},
    {"layers_create", Mode::Sync, true, false, "null", keys::layers_create, &bodies::layers_create},
    {"layers_set_visible", Mode::Sync, true, false, "null", keys::layers_set_visible, &bodies::layers_set_visible},
    {"layers_reorder", Mode::Sync, true, false, "null", keys::layers_reorder, &bodies::layers_reorder},
    {"layers_rename", Mode::Sync, true, false, "LayerSweepResult", keys::layers_rename, &bodies::layers_rename},
    {"layers_delete", Mode::Sync, true, false, "LayerSweepResult", keys::layers_delete, &bodies::layers_delete},
    {"layers_normalize_default", Mode::Sync, true, false, "LayerSweepResult", {}, &bodies::layers_normalize_default},
    {"page_scales_list", Mode::Sync, true, false, "list of PageScale", keys::page_scales_list, &bodies::page_scales_list},
    {"page_scale_get", Mode::Sync, true, false, "PageScale or null", keys::page_scale_get, &bodies::page_scale_get},
    {"page_scale_set", Mode::Sync, true, false, "PageScaleWriteReceipt", keys::page_scale_set, &bodies::page_scale_set},
    {"page_scale_set_all", Mode::Sync, true, false, "PageScaleWriteReceipt", keys::page_scale_set_all, &bodies::page_scale_set_all},
    {"page_scales_restore", Mode::Sync, true, false, "uint64", keys::page_scales_restore, &bodies::page_scales_restore},
    {"page_dimensions_set", Mode::Sync, true, false, "null", keys::page_dimensions_set, &bodies::page_dimensions_set},
    {"page_dimensions_list", Mode::Sync, true, false, "list of PageDim", keys::page_dimensions_list, &bodies::page_dimensions_list},
    {"property_schemas_list", Mode::Sync, true, false, "list of PropertySchema", {}, &bodies::property_schemas_list},
    {"property_schemas_create", Mode::Sync, true, false, "PropertySchema", keys::property_schemas_create, &bodies::property_schemas_create},
    {"property_schemas_update", Mode::Sync, true, false, "PropertySchema", keys::property_schemas_update, &bodies::property_schemas_update},
    {"property_schemas_add_option", Mode::Sync, true, false, "null", keys::property_schemas_add_option, &bodies::property_schemas_add_option},
    {"property_schemas_delete", Mode::Sync, true, false, "null", keys::property_schemas_delete, &bodies::property_schemas_delete},
    {"property_schemas_reorder", Mode::Sync, true, false, "null", keys::property_schemas_reorder, &bodies::property_schemas_reorder},
    {"property_schemas_meta_keys", Mode::Sync, true, false, "list of text", keys::property_schemas_meta_keys, &bodies::property_schemas_meta_keys},
    {"versions_for_document", Mode::Sync, true, false, "list of VersionInfo", keys::versions_for_document, &bodies::versions_for_document},
    {"versions_list_all", Mode::Sync, true, false, "list of VersionInfo", {}, &bodies::versions_list_all},
    {"versions_link", Mode::Sync, true, false, "null", keys::versions_link, &bodies::versions_link},
    {"versions_unlink", Mode::Sync, true, false, "null", keys::versions_unlink, &bodies::versions_unlink},
    {"versions_reorder", Mode::Sync, true, false, "null", keys::versions_reorder, &bodies::versions_reorder},
    {"image_import", Mode::Sync, true, false, "ImportedMedia", keys::image_import, &bodies::image_import},
    {"media_import_bytes", Mode::Sync, true, false, "ImportedMedia", keys::media_import_bytes, &bodies::media_import_bytes},
    {"stamps_save", Mode::Sync, true, false, "null", keys::stamps_save, &bodies::stamps_save},
    {"stamps_list", Mode::Sync, true, false, "list of SavedStamp", {}, &bodies::stamps_list},
    {"stamps_delete", Mode::Sync, true, false, "null", keys::stamps_delete, &bodies::stamps_delete},
    {"signatures_save", Mode::Sync, true, false, "null", keys::signatures_save, &bodies::signatures_save},
    {"signatures_list", Mode::Sync, true, false, "list of SavedSignature", {}, &bodies::signatures_list},
    {"signatures_delete", Mode::Sync, true, false, "null", keys::signatures_delete, &bodies::signatures_delete},
    {"export_write_file", Mode::Async, false, false, "null", keys::export_write_file, &bodies::export_write_file},
    {"export_open_path", Mode::Sync, false, false, "null", keys::export_open_path, &bodies::export_open_path},
    {"csv_import_preview", Mode::Sync, false, false, "CsvPreview", keys::csv_import_preview, &bodies::csv_import_preview},
    {"csv_import_commit", Mode::Sync, true, false, "Worksheet", keys::csv_import_commit, &bodies::csv_import_commit},
    {"csv_export", Mode::Async, true, true, "null", keys::csv_export, &bodies::csv_export},
    {"bpx_import_preview", Mode::Sync, false, false, "BpxPreview", keys::bpx_import_preview, &bodies::bpx_import_preview},
    {"bpx_import_commit", Mode::Sync, true, false, "ColumnPreset", keys::bpx_import_commit, &bodies::bpx_import_commit},
    {"worksheets_export_xlsx", Mode::Async, true, true, "null", keys::worksheets_export_xlsx, &bodies::worksheets_export_xlsx},
    {"field_defs_list", Mode::Sync, true, false, "list of FieldDefinition", {}, &bodies::field_defs_list},
    {"field_defs_create", Mode::Sync, true, false, "FieldDefinition", keys::field_defs_create, &bodies::field_defs_create},
    {"field_defs_update", Mode::Sync, true, false, "FieldDefinition", keys::field_defs_update, &bodies::field_defs_update},
    {"field_defs_delete", Mode::Sync, true, false, "null", keys::field_defs_delete, &bodies::field_defs_delete},
    {"field_defs_update_key", Mode::Sync, true, false, "FieldDefinition", keys::field_defs_update_key, &bodies::field_defs_update_key},
    {"field_defs_reorder", Mode::Sync, true, false, "null", keys::field_defs_reorder, &bodies::field_defs_reorder},
    {"field_defs_flip_scope", Mode::Sync, true, false, "null", keys::field_defs_flip_scope, &bodies::field_defs_flip_scope},
    {"field_defs_has_values", Mode::Sync, true, false, "boolean", keys::field_defs_has_values, &bodies::field_defs_has_values},
    {"fields_get", Mode::Sync, true, false, "text", keys::fields_get, &bodies::fields_get},
    {"fields_set", Mode::Sync, true, false, "null", keys::fields_set, &bodies::fields_set},
    {"formula_apply_edit", Mode::Async, true, true, "SolveAccepted", keys::formula_apply_edit, &bodies::formula_apply_edit},
    {"formula_apply_range", Mode::Async, true, true, "SolveAccepted", keys::formula_apply_range, &bodies::formula_apply_range},
    {"formula_undo", Mode::Sync, true, true, "SolveAccepted", keys::formula_undo, &bodies::formula_undo},
    {"formula_redo", Mode::Sync, true, true, "SolveAccepted", keys::formula_redo, &bodies::formula_redo},
    {"formula_column_rename", Mode::Sync, true, false, "list of ExportedChange", keys::formula_column_rename, &bodies::formula_column_rename},
    {"formula_snapshot_sheet_cells", Mode::Sync, true, false, "list of CellSnapshot", keys::formula_snapshot_sheet_cells, &bodies::formula_snapshot_sheet_cells},
    {"formula_cell_raw", Mode::Sync, true, false, "text or null", keys::formula_cell_raw, &bodies::formula_cell_raw},
    {"formula_set_lookup_table", Mode::Sync, true, false, "list of ExportedChange", keys::formula_set_lookup_table, &bodies::formula_set_lookup_table},
    {"formula_set_key_column", Mode::Sync, true, false, "list of ExportedChange", keys::formula_set_key_column, &bodies::formula_set_key_column},
    {"formula_shift_refs", Mode::Sync, true, false, "list of text", keys::formula_shift_refs, &bodies::formula_shift_refs},
    {"solve_cells_stream", Mode::Async, true, true, "SolveAccepted", keys::solve_cells_stream, &bodies::solve_cells_stream},
    {"solve_viewport_stream", Mode::Async, true, true, "SolveAccepted", keys::solve_viewport_stream, &bodies::solve_viewport_stream},
    {"cancel_solve", Mode::Async, true, true, "boolean", keys::cancel_solve, &bodies::cancel_solve},
    {"mcp_activity_feed_list", Mode::Sync, true, false, "list of ActivityFeedRow", keys::mcp_activity_feed_list, &bodies::mcp_activity_feed_list},
    {"mcp_connection_latest", Mode::Sync, true, false, "ActivityFeedRow or null", {}, &bodies::mcp_connection_latest},
    {"mcp_changeset_revert", Mode::Sync, true, true, "int64", keys::mcp_changeset_revert, &bodies::mcp_changeset_revert},
    {"mcp_install_info", Mode::Sync, false, false, "McpInstallInfo", {}, &bodies::mcp_install_info},
    {"mcp_render_complete", Mode::Sync, true, false, "null", keys::mcp_render_complete, &bodies::mcp_render_complete},
    {"mcp_render_failed", Mode::Sync, true, false, "null", keys::mcp_render_failed, &bodies::mcp_render_failed},
    {"updater_backup_preferences", Mode::Sync, true, true, "text", keys::updater_backup_preferences, &bodies::updater_backup_preferences},
    {"diagnostics_bundle", Mode::Async, false, true, "DiagnosticsSummary", keys::diagnostics_bundle, &bodies::diagnostics_bundle},
};

static_assert(std::size(kCommands) == kCommandCount);

consteval bool command_names_unique() {
  for (std::size_t i = 0; i < std::size(kCommands); ++i)
    for (std::size_t j = i + 1; j < std::size(kCommands); ++j)
      if (kCommands[i].name == kCommands[j].name) return false;
  return true;
}
static_assert(command_names_unique(), "a command name appears twice");

consteval std::size_t async_command_count() {
  std::size_t n = 0;
  for (const auto& c : kCommands) n += c.mode == Mode::Async ? 1 : 0;
  return n;
}
static_assert(async_command_count() == kAsyncCommandCount);

inline constexpr std::size_t kLongestName = [] {
  std::size_t n = 0;
  for (const auto& c : kCommands) n = std::max(n, c.name.size());
  return n;
}();

// Indices of kCommands ordered by name length, and where each length starts,
// so a lookup compares bytes only against names of the same length.
struct LengthIndex {
  std::array<std::uint8_t, kCommandCount> order{};
  std::array<std::uint8_t, kLongestName + 2> start{};
};

inline constexpr LengthIndex kByLength = [] {
  LengthIndex ix;
  std::size_t k = 0;
  for (std::size_t len = 0; len <= kLongestName; ++len) {
    ix.start[len] = static_cast<std::uint8_t>(k);
    for (std::size_t i = 0; i < kCommandCount; ++i)
      if (kCommands[i].name.size() == len) ix.order[k++] = static_cast<std::uint8_t>(i);
  }
  ix.start[kLongestName + 1] = static_cast<std::uint8_t>(k);
  return ix;
}();

bool wire_value_fits(const base::json::Value& v, Wire wire) {
  switch (wire) {
    case Wire::Text:
      return base::json::from_value<std::string>(v).has_value();
    case Wire::Bool:
      return base::json::from_value<bool>(v).has_value();
    case Wire::Int32:
      return base::json::from_value<std::int32_t>(v).has_value();
    case Wire::Int64:
      return base::json::from_value<std::int64_t>(v).has_value();
    case Wire::UInt32:
      return base::json::from_value<std::uint32_t>(v).has_value();
    case Wire::UInt64:
      return base::json::from_value<std::uint64_t>(v).has_value();
    case Wire::Number:
      return base::json::from_value<double>(v).has_value();
    case Wire::Bytes:
      return base::json::from_value<std::vector<std::uint8_t>>(v).has_value();
    case Wire::TextMap:
      return base::json::from_value<std::map<std::string, std::string>>(v).has_value();
    case Wire::TextList:
      return base::json::from_value<std::vector<std::string>>(v).has_value();
    case Wire::Record:
      return v.is_object();
    case Wire::RecordList:
      return v.is_array();
  }
  return false;
}

std::string_view wire_name(Wire wire) {
  switch (wire) {
    case Wire::Text: return "a string";
    case Wire::Bool: return "a boolean";
    case Wire::Int32: return "i32";
    case Wire::Int64: return "i64";
    case Wire::UInt32: return "u32";
    case Wire::UInt64: return "u64";
    case Wire::Number: return "f64";
    case Wire::Bytes: return "a sequence of bytes";
    case Wire::TextMap: return "a map of strings";
    case Wire::TextList: return "a sequence of strings";
    case Wire::Record: return "a record";
    case Wire::RecordList: return "a sequence of records";
  }
  return "a value";
}

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

const CommandEntry* find_command(std::string_view name) noexcept {
  if (name.size() > kLongestName) return nullptr;
  for (std::size_t k = kByLength.start[name.size()]; k < kByLength.start[name.size() + 1]; ++k) {
    const CommandEntry& c = kCommands[kByLength.order[k]];
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::expected<void, std::string> check_declared_arg(const CommandCall& call, const ArgKey& key) {
  auto found = find_arg(call, key.key);
  if (!found) return std::unexpected(invalid_args_text(call.name, key.key, found.error()));
  const base::json::Value* v = *found;
  if (v == nullptr || v->is_null()) {
    if (key.optional) return {};
    if (v == nullptr) return std::unexpected(invalid_args_text(call.name, key.key, missing_key_text(call.name, key.key)));
  }
  if (!wire_value_fits(*v, key.wire)) {
    // Typed readers describe the mismatch themselves; without one, name what
    // was expected.
    std::string failure;
    switch (key.wire) {
      case Wire::Record:
      case Wire::RecordList:
        failure = fmt::format("expected {} `{}`", wire_name(key.wire), key.record);
        break;
      default: {
        auto typed = [&]() -> std::string {
          switch (key.wire) {
            case Wire::Text: return base::json::from_value<std::string>(*v).error().message;
            case Wire::Bool: return base::json::from_value<bool>(*v).error().message;
            case Wire::Int32: return base::json::from_value<std::int32_t>(*v).error().message;
            case Wire::Int64: return base::json::from_value<std::int64_t>(*v).error().message;
            case Wire::UInt32: return base::json::from_value<std::uint32_t>(*v).error().message;
            case Wire::UInt64: return base::json::from_value<std::uint64_t>(*v).error().message;
            case Wire::Number: return base::json::from_value<double>(*v).error().message;
            case Wire::Bytes: return base::json::from_value<std::vector<std::uint8_t>>(*v).error().message;
            case Wire::TextMap:
              return base::json::from_value<std::map<std::string, std::string>>(*v).error().message;
            case Wire::TextList: return base::json::from_value<std::vector<std::string>>(*v).error().message;
            default: return std::string(wire_name(key.wire));
          }
        };
        failure = typed();
      }
    }
    return std::unexpected(invalid_args_text(call.name, key.key, failure));
  }
  return {};
}

void not_built_body(const DispatchContext& ctx, CommandCall& call) {
  const CommandEntry* entry = find_command(call.name);
  if (entry == nullptr) {
    reject_text(call, not_found_text(call.name));
    return;
  }
  if (entry->needs_state && ctx.state == nullptr) {
    reject_text(call, state_not_managed_text(call.name));
    return;
  }
  for (const ArgKey& key : entry->keys) {
    if (auto ok = check_declared_arg(call, key); !ok) {
      reject_text(call, ok.error());
      return;
    }
  }
  reject_error(call, CommandError::from(QwError::Io(fmt::format("command {} is not built yet", call.name))));
}

}  // namespace qw::app::dispatch
