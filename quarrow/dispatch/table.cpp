/*
 * Holds the catalogue of commands and answers questions about it: which entry a name belongs to
 * and whether a call's arguments have the declared form. Each entry ties a name to its key list,
 * its body, its mode and whether it needs the state; the key lists come first because the entries
 * take them as template arguments. Compile-time checks then reject duplicate names and wrong
 * counts, and an index by name length is built from the finished table. At run time find_command
 * reads that index, and check_declared_arg compares a call with one declared key at a time.
 */
#include "quarrow/dispatch/table.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include <fmt/core.h>

#include "base/json/codec.hpp"
#include "base/try.hpp"
#include "cascade/lang/printer.hpp"
#include "cascade/lang/types.hpp"
#include "cascade/solver/request.hpp"
#include "quarrow/commands/bpx.hpp"
#include "quarrow/commands/cell_edits.hpp"
#include "quarrow/commands/csv_export.hpp"
#include "quarrow/commands/csv_import.hpp"
#include "quarrow/commands/diagnostics.hpp"
#include "quarrow/commands/duplicate_keys.hpp"
#include "quarrow/commands/export.hpp"
#include "quarrow/commands/extrusion.hpp"
#include "quarrow/commands/fields.hpp"
#include "quarrow/commands/formula.hpp"
#include "quarrow/commands/ignored_paths.hpp"
#include "quarrow/commands/layers.hpp"
#include "quarrow/commands/markup_records.hpp"
#include "quarrow/commands/markup_tick.hpp"
#include "quarrow/commands/mcp_maintenance.hpp"
#include "quarrow/commands/media.hpp"
#include "quarrow/commands/page_dimensions.hpp"
#include "quarrow/commands/page_scale_commands.hpp"
#include "quarrow/commands/project.hpp"
#include "quarrow/commands/project_records.hpp"
#include "quarrow/commands/reconvert.hpp"
#include "quarrow/commands/solve.hpp"
#include "quarrow/commands/source_bodies.hpp"
#include "quarrow/commands/sources.hpp"
#include "quarrow/commands/versions.hpp"
#include "quarrow/commands/worksheet.hpp"
#include "quarrow/commands/worksheet_admin.hpp"
#include "quarrow/commands/ws_presets.hpp"
#include "quarrow/commands/ws_shape.hpp"
#include "quarrow/commands/xlsx.hpp"
#include "quarrow/db/documents/layers.hpp"
#include "quarrow/db/documents/page_dimensions.hpp"
#include "quarrow/db/documents/page_scales.hpp"
#include "quarrow/db/documents/saved_media.hpp"
#include "quarrow/db/documents/versions.hpp"
#include "quarrow/db/fields/field_definitions.hpp"
#include "quarrow/db/fields/property_schemas.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/db/sources/hidden_folders.hpp"
#include "quarrow/db/sources/ignored_paths.hpp"
#include "quarrow/db/sources/tree.hpp"
#include "quarrow/db/worksheets/column_presets.hpp"
#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/dispatch/typed_body.hpp"
#include "quarrow/mcp_render/server/render_server.hpp"
#include "quarrow/spreadsheet/changeset_revert.hpp"
#include "quarrow/spreadsheet/solve_stream.hpp"
#include "quarrow/spreadsheet/undo_runner.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/ops_project_data.hpp"
#include "quarrow/state/cached_values.hpp"
#include "quarrow/types/imported_media.hpp"
#include "quarrow/types/markup_row.hpp"
#include "quarrow/types/worksheet_edits.hpp"
#include "quarrow/types/worksheet_targets.hpp"

namespace qw::app::dispatch {

namespace {
using cascade::lang::CellSnapshot;
using cascade::lang::ExportedChange;
using cascade::lang::ShiftRefItem;
using cascade::solver::SolveRequest;
using commands::BpxImportOptions;
using commands::BpxPreview;
using commands::CsvExportOptions;
using commands::CsvImportOptions;
using commands::CsvPreview;
using commands::DiagnosticsSummary;
using commands::MarkupChange;
using commands::MarkupChangeResponse;
using commands::MarkupMeasures;
using commands::McpInstallInfo;
using commands::OpenProjectResult;
using commands::PackedRows;
using commands::PageScaleWriteReceipt;
using commands::ReconvertResponse;
using commands::XlsxExportRequest;
using db::ColumnPreset;
using db::ColumnPresetApplyPreview;
using db::FieldDefinition;
using db::FileTreeNode;
using db::HiddenFolder;
using db::IgnoredPath;
using db::PageDim;
using db::PageDimInput;
using db::PageScale;
using db::PageScalePatchEntry;
using db::ProjectMeta;
using db::PropertySchema;
using db::SavedSignature;
using db::SavedStamp;
using db::SearchResult;
using db::Source;
using db::VersionInfo;
using db::Worksheet;
using db::WorksheetColumn;
using db::WorksheetColumnSizing;
using db::WorksheetRow;
using db::WorksheetRowSizing;
using db::layers::LayerSweepResult;
using db::layers::LayersList;
using spreadsheet::SolveAccepted;
using spreadsheet::SolveViewportRequest;
using state::DuplicateKeyGroup;
}  // namespace

// clang-format off
namespace keys {
// A C array cannot have zero elements, so the empty list is a std::array. Entries without
// arguments, such as sources_list and layers_list, share it, and a loop over their keys does
// nothing.
inline constexpr std::array<ArgKey, 0> none{};
// Without the key the failure reads, quotes aside: invalid args message for command ping: command
// ping missing required key message. The key appears twice because invalid_args_text wraps the
// result of missing_key_text.
inline constexpr ArgKey ping[] = {arg<std::string>("message")};
// Declared as text and no more, so any string passes the argument check; which schemes may be
// opened is decided in the command.
inline constexpr ArgKey open_external_url[] = {arg<std::string>("url")};
// Keys are looked up as spelled here, in camel case: a caller that sends file_path is told that
// filePath is missing.
inline constexpr ArgKey project_create[] = {arg<std::string>("filePath"), arg<std::string>("name")};
// Shares the key filePath with project_create but takes no name, since the project being opened
// already exists.
inline constexpr ArgKey project_open[] = {arg<std::string>("filePath")};
// Carries no project id, because the command acts on the project held by the state.
inline constexpr ArgKey project_rename[] = {arg<std::string>("name")};
// The entry answers an optional string, so a caller must be ready for null as well as text.
inline constexpr ArgKey project_setting_get[] = {arg<std::string>("key")};
// value is text for every setting: an unquoted 5 or a null fails the check, so numbers are sent as
// strings.
inline constexpr ArgKey project_setting_set[] = {arg<std::string>("key"), arg<std::string>("value")};
// Same key as project_setting_get, but the entry is Mode::Loop, so invoke_handler runs it on the
// caller's thread even when sync_off_loop is set.
inline constexpr ArgKey user_setting_get[] = {arg<std::string>("key")};
// Like its reader it stays on the caller's thread; null is refused for value, so a setting cannot
// be cleared that way.
inline constexpr ArgKey user_setting_set[] = {arg<std::string>("key"), arg<std::string>("value")};
// label may be missing or null without failing. The order path, kind, label is that of the
// parameters of sources_add in bodies_inline.cpp.
inline constexpr ArgKey sources_add[] = {arg<std::string>("path"), arg<std::string>("kind"), arg<std::optional<std::string>>("label")};
// The id is what sets this apart from sources_refresh, which declares no keys and so cannot name a
// source.
inline constexpr ArgKey sources_refresh_one[] = {arg<std::string>("sourceId")};
// Removal is asked for by id alone; the call has no option to delete the source's content along
// with it.
inline constexpr ArgKey sources_remove[] = {arg<std::string>("sourceId")};
// No expected state travels with the id, so whether the source can be paused is judged when the
// command runs.
inline constexpr ArgKey sources_pause[] = {arg<std::string>("sourceId")};
// Same single key as sources_pause: the direction lies in the command name, not in a flag.
inline constexpr ArgKey sources_resume[] = {arg<std::string>("sourceId")};
// Three required strings, in the parameter order of sources_ignore_add in bodies_inline.cpp; a
// swap of two would pass the type check unnoticed.
inline constexpr ArgKey sources_ignore_add[] = {arg<std::string>("sourceId"), arg<std::string>("relativePath"), arg<std::string>("kind")};
// Here the id is an integer, while a source is named by text, so the two kinds of id differ in
// type on the wire.
inline constexpr ArgKey sources_ignore_remove[] = {arg<std::int32_t>("ignoredPathId")};
// Scoped to one source: without sourceId the call is refused rather than answered for all sources.
inline constexpr ArgKey sources_ignored_list[] = {arg<std::string>("sourceId")};
// The pair of source and relative path names the folder; unlike sources_ignore_add there is no
// kind to give.
inline constexpr ArgKey hidden_folders_add[] = {arg<std::string>("sourceId"), arg<std::string>("relativePath")};
// Takes the same pair as hidden_folders_add, so a caller can unhide a folder without keeping the
// record that the add returned.
inline constexpr ArgKey hidden_folders_remove[] = {arg<std::string>("sourceId"), arg<std::string>("relativePath")};
// Without the id the call fails instead of listing the hidden folders of every source.
inline constexpr ArgKey hidden_folders_list[] = {arg<std::string>("sourceId")};
// Missing and null both pass as absent; the string "true" does not pass, since the value is read
// as a bool.
inline constexpr ArgKey file_graph_list[] = {arg<std::optional<bool>>("includeIgnored")};
// filters is required even when there is nothing to filter by: an empty object passes, null or a
// missing key does not. Its values must be strings.
inline constexpr ArgKey file_graph_search[] = {arg<std::string>("query"), arg<TextMap>("filters")};
// contentHash is optional, so a sheet that derives from no drawing is created by leaving it out or
// sending null.
inline constexpr ArgKey worksheets_create[] = {arg<std::string>("name"), arg<std::string>("kind"), arg<std::optional<std::string>>("contentHash")};
// Because the hash is optional, a call with the id alone passes the check and reaches the command
// without a hash.
inline constexpr ArgKey worksheets_update[] = {arg<std::string>("id"), arg<std::optional<std::string>>("contentHash")};
// The sheet is named id here and worksheetId in worksheets_duplicate; the spellings are part of
// the wire form, so changing one breaks its callers.
inline constexpr ArgKey worksheets_rename[] = {arg<std::string>("id"), arg<std::string>("newName")};
// Uses id like worksheets_rename. No confirmation flag travels along, so asking the user has to
// happen before the call.
inline constexpr ArgKey worksheets_delete[] = {arg<std::string>("id")};
// No name is passed for the copy, which leaves naming and collisions to the command.
inline constexpr ArgKey worksheets_duplicate[] = {arg<std::string>("worksheetId")};
// Leaving treeOrder out reads the same as null, that is, no explicit position. Zero is a value and
// not an absence.
inline constexpr ArgKey worksheets_reorder[] = {arg<std::string>("worksheetId"), arg<std::optional<std::int32_t>>("treeOrder")};
// Requires a sheet, so columns are read one worksheet at a time.
inline constexpr ArgKey worksheet_columns_list[] = {arg<std::string>("worksheetId")};
// Declared as a record, for which the check asks only that the value is an object: {} passes it,
// and missing fields show up when the record itself is decoded.
inline constexpr ArgKey worksheet_columns_upsert[] = {arg<WorksheetColumn>("column")};
// The column id stands alone, without its sheet, so it must be enough to find the column.
inline constexpr ArgKey worksheet_columns_delete[] = {arg<std::string>("columnId")};
// Names the sheet and no columns: what to create or prune is worked out by the command.
inline constexpr ArgKey worksheet_columns_reconcile[] = {arg<std::string>("worksheetId")};
// A missing formula reads as null, and null clears the default, so a caller that means to set one
// must not drop the key.
inline constexpr ArgKey worksheets_set_column_default_formula[] = {arg<std::string>("sheetId"), arg<std::string>("columnId"), arg<std::optional<std::string>>("formula")};
// The key column is not an argument; the sheet's own setting decides which column is scanned.
inline constexpr ArgKey worksheets_get_duplicate_keys[] = {arg<std::string>("worksheetId")};
// Three row readers share this shape; the difference lies in the answer, which is PackedRows here.
inline constexpr ArgKey worksheet_rows_packed[] = {arg<std::string>("worksheetId")};
// Answers WorksheetRow records, unlike worksheet_rows_packed with the same argument.
inline constexpr ArgKey worksheet_rows_list[] = {arg<std::string>("worksheetId")};
// Despite the word query there is no filter or range to pass; the sheet is the only choice.
inline constexpr ArgKey worksheet_rows_query[] = {arg<std::string>("worksheetId")};
// Keyed by content hash and not by sheet id, since the sheet is what the call answers with.
inline constexpr ArgKey worksheets_ensure_live[] = {arg<std::string>("contentHash")};
// No position is declared, in keeping with a command that appends at the end.
inline constexpr ArgKey worksheet_rows_add[] = {arg<std::string>("worksheetId")};
// One row per call; a row id has to identify the row without its sheet.
inline constexpr ArgKey worksheet_rows_delete[] = {arg<std::string>("rowId")};
// Reads for one sheet, the counterpart of the two batch setters for columns below.
inline constexpr ArgKey worksheet_column_sizing_list[] = {arg<std::string>("worksheetId")};
// Rows without a pinned height are left out of the answer, so fewer entries than rows is normal.
inline constexpr ArgKey worksheet_row_sizing_list[] = {arg<std::string>("worksheetId")};
// A list even for a single column. The check asks only for an array, so [] passes and a malformed
// element is found later, by the typed decoding.
inline constexpr ArgKey worksheet_column_set_widths[] = {arg<std::vector<ColumnWidthUpdate>>("updates")};
// Same key name as the width batch with a different element type, so sending one to the other
// passes the array check and is told apart only by its elements.
inline constexpr ArgKey worksheet_column_set_wraps[] = {arg<std::vector<ColumnWrapUpdate>>("updates")};
// Rows follow the batch form of the columns: updates is required, and null in its place is
// refused.
inline constexpr ArgKey worksheet_row_set_heights[] = {arg<std::vector<RowHeightUpdate>>("updates")};
// columns is a string, not a list: the caller serialises the column shapes first, and a bare JSON
// array fails the check.
inline constexpr ArgKey column_presets_save[] = {arg<std::string>("name"), arg<std::string>("columns")};
// Preset first, sheet second; both are strings, so only the key names keep them apart on the wire.
inline constexpr ArgKey column_presets_apply[] = {arg<std::string>("presetId"), arg<std::string>("worksheetId")};
// Identical to column_presets_apply, so the arguments that were previewed can be sent again
// unchanged to apply them.
inline constexpr ArgKey column_presets_preview_apply[] = {arg<std::string>("presetId"), arg<std::string>("worksheetId")};
// Sheets are not part of the call: it addresses the preset itself.
inline constexpr ArgKey column_presets_delete[] = {arg<std::string>("presetId")};
// Matches the one decode_arg in resolve_document_id of bodies_markups.cpp; a key renamed here must
// be renamed there too.
inline constexpr ArgKey resolve_document_id[] = {arg<std::string>("contentHash")};
// Selects by content hash, not by document id, which is what resolve_document_id would turn the
// hash into.
inline constexpr ArgKey markups_load[] = {arg<std::string>("contentHash")};
// activeSheetId is optional both in this list and in the body, which reads it with
// decode_optional_arg; the two must agree.
inline constexpr ArgKey markups_apply_change[] = {arg<MarkupChange>("change"), arg<std::optional<std::string>>("activeSheetId")};
// changes must be an array: a lone change object, which markups_apply_change takes under change,
// fails here.
inline constexpr ArgKey markups_apply_changes[] = {arg<std::vector<MarkupChange>>("changes"), arg<std::optional<std::string>>("activeSheetId")};
// Any string passes as target, so an unknown unit system is not caught at this stage.
inline constexpr ArgKey markups_reconvert_units[] = {arg<std::string>("target")};
// Both numbers may be null. 0 is not the same as null: it passes as a value and reaches the
// command inside the optional.
inline constexpr ArgKey markup_extrusion_set[] = {arg<std::string>("markupId"), arg<std::optional<double>>("height"), arg<std::optional<double>>("wallThickness"), arg<std::optional<std::string>>("activeSheetId")};
// Asks for one markup by id, with no sheet or document beside it.
inline constexpr ArgKey markups_measures[] = {arg<std::string>("markupId")};
// The layer commands address a layer by name and not by an id, so the name given here is the
// handle for later calls.
inline constexpr ArgKey layers_create[] = {arg<std::string>("name")};
// visible is required and states the result wanted, so a call cannot simply flip the layer.
inline constexpr ArgKey layers_set_visible[] = {arg<std::string>("name"), arg<bool>("visible")};
// TextList takes strings only: ["A", 2] fails as a whole, with nothing reordered.
inline constexpr ArgKey layers_reorder[] = {arg<TextList>("names")};
// Two distinct key names guard against a swap on the wire; in the body only the order old, new
// does that work.
inline constexpr ArgKey layers_rename[] = {arg<std::string>("oldName"), arg<std::string>("newName")};
// Leaving reassignTo out means the markups get no new layer, so it is not treated as a mistake.
inline constexpr ArgKey layers_delete[] = {arg<std::string>("name"), arg<std::optional<std::string>>("reassignTo")};
// No page number, in contrast to page_scale_get: the answer is a list over the pages that have a
// scale.
inline constexpr ArgKey page_scales_list[] = {arg<std::string>("contentHash")};
// page is checked as a 32-bit integer and not against the document, so an unused page number still
// passes.
inline constexpr ArgKey page_scale_get[] = {arg<std::string>("contentHash"), arg<std::int32_t>("page")};
// A single record with no hash or page beside it, so it has to say itself which page it scales.
inline constexpr ArgKey page_scale_set[] = {arg<PageScale>("scale")};
// pageCount tells the command how many pages to cover, since the scale itself, ratio and unit,
// names none.
inline constexpr ArgKey page_scale_set_all[] = {arg<std::string>("contentHash"), arg<std::int32_t>("pageCount"), arg<double>("ratio"), arg<std::string>("unit")};
// The array check lets an empty list through. An entry may carry a null scale, which matters when
// a page had none before.
inline constexpr ArgKey page_scales_restore[] = {arg<std::string>("contentHash"), arg<std::vector<PageScalePatchEntry>>("entries")};
// pageCount is declared with 64 bits, as the body decodes it, although page_scale_set_all uses 32
// for the same key name.
inline constexpr ArgKey page_dimensions_set[] = {arg<std::string>("contentHash"), arg<std::int64_t>("pageCount"), arg<std::vector<PageDimInput>>("dims")};
// Has the same form as page_scales_list, but the lists are separate, so a key added to one leaves
// the other alone.
inline constexpr ArgKey page_dimensions_list[] = {arg<std::string>("contentHash")};
// options must be sent for every schema type, if only as []; a missing key or null is refused.
inline constexpr ArgKey property_schemas_create[] = {arg<std::string>("label"), arg<std::string>("schemaType"), arg<TextList>("options")};
// An update repeats all fields of the create beside the id. None is optional, so a caller cannot
// send only the one that changed.
inline constexpr ArgKey property_schemas_update[] = {arg<std::string>("id"), arg<std::string>("label"), arg<std::string>("schemaType"), arg<TextList>("options")};
// Adds one option without the full list that property_schemas_update would require.
inline constexpr ArgKey property_schemas_add_option[] = {arg<std::string>("id"), arg<std::string>("option")};
// The schema's id is the only way to name it here; its label is not accepted.
inline constexpr ArgKey property_schemas_delete[] = {arg<std::string>("id")};
// The new order is the order of the ids in the array.
inline constexpr ArgKey property_schemas_reorder[] = {arg<TextList>("ids")};
// Narrowed to one content hash, while property_schemas_list takes no keys.
inline constexpr ArgKey property_schemas_meta_keys[] = {arg<std::string>("contentHash")};
// Any version's hash will do as the entry point, since the command finds the siblings itself.
inline constexpr ArgKey versions_for_document[] = {arg<std::string>("contentHash")};
// sourceHash and targetHash are told apart by name alone, as both hold the same kind of hash.
inline constexpr ArgKey versions_link[] = {arg<std::string>("sourceHash"), arg<std::string>("targetHash")};
// Only the version to detach is given; the document it belongs to is not asked for.
inline constexpr ArgKey versions_unlink[] = {arg<std::string>("contentHash")};
// Unlike versions_unlink this needs the document's id, and the hashes follow in the order wanted.
inline constexpr ArgKey versions_reorder[] = {arg<std::string>("documentId"), arg<TextList>("orderedHashes")};
// A path, so the command reads the file itself; media_import_bytes is the way in for data already
// in memory.
inline constexpr ArgKey image_import[] = {arg<std::string>("path")};
// The bytes are expected as an array under this key. A call whose whole payload is raw bytes is
// refused by find_arg before any key is read.
inline constexpr ArgKey media_import_bytes[] = {arg<Bytes>("bytes")};
// There is no separate id key, so the record has to carry whatever identifies the stamp.
inline constexpr ArgKey stamps_save[] = {arg<SavedStamp>("stamp")};
// Refers by id to a stamp saved earlier; the record is not sent again.
inline constexpr ArgKey stamps_delete[] = {arg<std::string>("stampId")};
// Wrapped under the key signature: the same fields sent at the top level would leave the key
// missing and fail.
inline constexpr ArgKey signatures_save[] = {arg<SavedSignature>("signature")};
// Mirrors stamps_delete with a key name of its own, so stampId is not accepted here.
inline constexpr ArgKey signatures_delete[] = {arg<std::string>("signatureId")};
// path is declared before bytes, and keys are checked in order, so a missing path is reported
// without walking the byte array.
inline constexpr ArgKey export_write_file[] = {arg<std::string>("path"), arg<Bytes>("bytes")};
// Declares the path only; the entry needs no state, so the call passes even where none was
// registered.
inline constexpr ArgKey export_open_path[] = {arg<std::string>("path")};
// The preview works from the path alone; options appear only in csv_import_commit.
inline constexpr ArgKey csv_import_preview[] = {arg<std::string>("path")};
// options is required and only known to be an object at this stage; the same path is sent again as
// for the preview.
inline constexpr ArgKey csv_import_commit[] = {arg<std::string>("path"), arg<CsvImportOptions>("options")};
// Here the sheet comes before the path, the parameter order of csv_export in bodies_media_io.cpp.
inline constexpr ArgKey csv_export[] = {arg<std::string>("worksheetId"), arg<std::string>("path"), arg<CsvExportOptions>("options")};
// Same form as csv_import_preview; the file's kind is not declared, it follows from the command
// called.
inline constexpr ArgKey bpx_import_preview[] = {arg<std::string>("path")};
// Follows the CSV commit in form, yet options is a BpxImportOptions, so the two option records are
// not interchangeable.
inline constexpr ArgKey bpx_import_commit[] = {arg<std::string>("path"), arg<BpxImportOptions>("options")};
// Everything is nested under request: a worksheet id placed beside it is not looked at by the
// check.
inline constexpr ArgKey worksheets_export_xlsx[] = {arg<XlsxExportRequest>("request")};
// scope is set at creation; field_defs_update does not take it, so a later change goes through
// field_defs_flip_scope.
inline constexpr ArgKey field_defs_create[] = {arg<std::string>("key"), arg<std::string>("label"), arg<std::string>("fieldType"), arg<TextList>("options"), arg<std::string>("scope")};
// key says which definition to change and is not itself changed; field_defs_update_key exists for
// that.
inline constexpr ArgKey field_defs_update[] = {arg<std::string>("key"), arg<std::string>("label"), arg<std::string>("fieldType"), arg<TextList>("options")};
// Definitions are named by key, where property_schemas_delete uses an id.
inline constexpr ArgKey field_defs_delete[] = {arg<std::string>("key")};
// Old key first, then new. The check compares types only, so equal keys or a key already in use
// get past it.
inline constexpr ArgKey field_defs_update_key[] = {arg<std::string>("oldKey"), arg<std::string>("newKey")};
// The array holds keys, not ids, in contrast to property_schemas_reorder.
inline constexpr ArgKey field_defs_reorder[] = {arg<TextList>("keys")};
// newScope is the target, so a repeated call asks for the same scope instead of flipping back.
inline constexpr ArgKey field_defs_flip_scope[] = {arg<std::string>("key"), arg<std::string>("newScope")};
// A yes or no question about one definition; the values themselves are read with fields_get.
inline constexpr ArgKey field_defs_has_values[] = {arg<std::string>("key")};
// targetId has meaning only together with scope, which says what kind of thing the id names.
inline constexpr ArgKey fields_get[] = {arg<std::string>("scope"), arg<std::string>("targetId")};
// valueJson is JSON inside a string: to store the number 5 the caller sends "5", as a bare 5 fails
// the check. A missing key or null passes as absent.
inline constexpr ArgKey fields_set[] = {arg<std::string>("scope"), arg<std::string>("targetId"), arg<std::string>("key"), arg<std::optional<std::string>>("valueJson")};
// col is an unsigned position, so -1 is refused, while row and sheet are named by ids. raw stays
// text even for a number such as 12.
inline constexpr ArgKey formula_apply_edit[] = {arg<std::string>("sheetId"), arg<std::string>("rowId"), arg<std::uint32_t>("col"), arg<std::string>("raw")};
// The sheet is given once beside the batch. The check sees only that edits is an array and does
// not look inside it.
inline constexpr ArgKey formula_apply_range[] = {arg<std::string>("sheetId"), arg<std::vector<RangeEdit>>("edits")};
// sheetId is required, although it does not choose the entry to undo; leaving it out fails the
// call.
inline constexpr ArgKey formula_undo[] = {arg<std::string>("sheetId")};
// Kept in the same form as formula_undo, so a caller can switch direction by changing the command
// name.
inline constexpr ArgKey formula_redo[] = {arg<std::string>("sheetId")};
// The column key is colId here but columnId in worksheets_set_column_default_formula; each must be
// sent as declared.
inline constexpr ArgKey formula_column_rename[] = {arg<std::string>("sheetId"), arg<std::string>("colId"), arg<std::string>("newName")};
// No cell range can be asked for, so the answer covers the sheet.
inline constexpr ArgKey formula_snapshot_sheet_cells[] = {arg<std::string>("sheetId")};
// Both axes are ids in this list, unlike formula_apply_edit, whose col is a position.
inline constexpr ArgKey formula_cell_raw[] = {arg<std::string>("sheetId"), arg<std::string>("rowId"), arg<std::string>("colId")};
// promoted gives the wanted state, so one command serves both directions and false demotes.
inline constexpr ArgKey formula_set_lookup_table[] = {arg<std::string>("sheetId"), arg<bool>("promoted")};
// Same form as the column rename minus the new name; colId names the column that is to become the
// key.
inline constexpr ArgKey formula_set_key_column[] = {arg<std::string>("sheetId"), arg<std::string>("colId")};
// The place of an item in the array matters, because results are matched to items by index.
inline constexpr ArgKey formula_shift_refs[] = {arg<std::string>("sheetId"), arg<std::vector<ShiftRefItem>>("items")};
// The argument is called req, not request as in worksheets_export_xlsx; the record is checked only
// as far as being an object.
inline constexpr ArgKey solve_cells_stream[] = {arg<SolveRequest>("req")};
// Has the same key and the same shallow check as solve_cells_stream, so the wrong request type is
// noticed only when decoded.
inline constexpr ArgKey solve_viewport_stream[] = {arg<SolveViewportRequest>("req")};
// callId is a number, the one handed out with the accepted solve, and not a sheet id.
inline constexpr ArgKey cancel_solve[] = {arg<std::uint32_t>("callId")};
// The limit may be left out; bodies_mcp.cpp then passes an empty optional on, and the command
// picks the amount.
inline constexpr ArgKey mcp_activity_feed_list[] = {arg<std::optional<std::uint32_t>>("limit")};
// seq is signed 64-bit, the type of the number that the entry answers with as well.
inline constexpr ArgKey mcp_changeset_revert[] = {arg<std::int64_t>("seq")};
// requestId ties the answer to the render that asked for it. The image is base64 text, so it is a
// string and not a byte array.
inline constexpr ArgKey mcp_render_complete[] = {arg<std::uint64_t>("requestId"), arg<std::string>("pngBase64")};
// code and message are both required, so a failure without a reason is refused, though an empty
// string passes.
inline constexpr ArgKey mcp_render_failed[] = {arg<std::uint64_t>("requestId"), arg<std::string>("code"), arg<std::string>("message")};
// The version is plain text and its form is not checked at this stage.
inline constexpr ArgKey updater_backup_preferences[] = {arg<std::string>("targetVersion")};
// feErrorLog may be absent, so a bundle can be made without a log from the front end.
inline constexpr ArgKey diagnostics_bundle[] = {arg<std::string>("dest"), arg<std::optional<std::string>>("feErrorLog")};
}  // namespace keys
// clang-format on

namespace {

// clang-format off
inline constexpr CommandEntry kCommands[] = {
    command<returns_plain<std::string>, keys::ping, &commands::ping>("ping", Mode::Sync, NeedsState::No, TakesHandle::No,
     "Proof-of-life command: answers \"pong: \" followed by the message that it is given."),
    command<returns<Nothing>, keys::open_external_url, &commands::open_external_url>("open_external_url", Mode::Sync, NeedsState::No, TakesHandle::No,
     "Opens `url` in the user's default browser; used for the external legal and About links. The URL is "
     "parsed and only http and https are allowed, so that a compromised web view can never launch a local "
     "file or an arbitrary protocol handler."),
    command<returns<ProjectMeta>, keys::project_create, &commands::project_create>("project_create", Mode::Sync, NeedsState::Yes, TakesHandle::Yes, ""),
    command<returns<OpenProjectResult>, keys::project_open, &commands::project_open>("project_open", Mode::Sync, NeedsState::Yes, TakesHandle::Yes, ""),
    command<returns<ProjectMeta>, keys::project_rename, &commands::project_rename>("project_rename", Mode::Sync, NeedsState::Yes, TakesHandle::No,
     "Renames the open project's display name, the `name` row of the `project` table that the project bar "
     "shows. The `.qw` file name is not touched: renaming the file under the open SQLite handle would take "
     "a close, rename and reopen sequence, which would be a command of its own."),
    command<returns<std::optional<std::string>>, keys::none, &commands::open_path_take>("open_path_take", Mode::Loop, NeedsState::Yes, TakesHandle::No,
     "DEPENDENCY: Drains the operating system's open request that arrived before the front end's open-path "
     "listener existed: a path on the command line at a cold start, or one handed over by a second "
     "instance during boot. The front end's `attachOpenPathListener` calls it exactly once, after "
     "subscribing to `OpenPathRequested`; requests are held until this call latches `fe_open_ready` and "
     "are emitted only after it, which closes the delivery gap. Returns the path to open, or null when the "
     "program was started without one."),
    command<returns<Nothing>, keys::none, &commands::project_close>("project_close", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<std::optional<OpenProjectResult>>, keys::none, static_cast<QwResult<std::optional<OpenProjectResult>> (*)(state::AppState&)>(&commands::project_current)>("project_current", Mode::Sync, NeedsState::Yes, TakesHandle::No,
     "DEPENDENCY: Reattaches the front end to the project that the back end already holds open: the native "
     "`AppState` (database handle, watcher, render server) survives a reload of the web view (F5, the "
     "context menu's Reload, the reload button of the Performance settings) while the front end's state "
     "does not, so without this command the front end would boot to the welcome screen and the next "
     "`project_open` or `project_create` would fail with `ProjectAlreadyOpen`, leaving the shell wedged. "
     "Returns null on a true cold start (nothing open), which the front end takes as its cue to show the "
     "welcome screen."),
    command<returns<std::optional<std::string>>, keys::project_setting_get, &commands::project_setting_get>("project_setting_get", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<Nothing>, keys::project_setting_set, &commands::project_setting_set>("project_setting_set", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<std::optional<std::string>>, keys::user_setting_get, &commands::user_setting_get>("user_setting_get", Mode::Loop, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<Nothing>, keys::user_setting_set, &commands::user_setting_set>("user_setting_set", Mode::Loop, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<Source>, keys::sources_add, &commands::sources_add_work>("sources_add", Mode::Async, NeedsState::Yes, TakesHandle::Yes, ""),
    command<returns<std::vector<Source>>, keys::none, &commands::sources_list>("sources_list", Mode::Sync, NeedsState::Yes, TakesHandle::No,
     "DEPENDENCY: The Sources pane builds its source rows with the same row builder as the file tree, so "
     "that availability and `watch_state` mean the same in both places."),
    command<returns<Nothing>, keys::none, &commands::sources_refresh>("sources_refresh", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<Nothing>, keys::sources_refresh_one, &commands::sources_refresh_one>("sources_refresh_one", Mode::Sync, NeedsState::Yes, TakesHandle::No,
     "NARRATIVE: Refreshing one source treats an errored source as an explicit attempt at recovery, and "
     "scans a paused source without resuming it. Fails with `SourceNotFound` when no source row has the "
     "id."),
    command<returns<Nothing>, keys::sources_remove, &commands::sources_remove>("sources_remove", Mode::Sync, NeedsState::Yes, TakesHandle::No,
     "DEPENDENCY: A source is a watch attachment and owns no data: removing it must not delete any "
     "`file_paths` row, document or version; content persists by its hash, and the tree drops the source's "
     "branch at its next rebuild. Fails with `SourceNotFound` when the delete affects no row (an id that "
     "no source has, or one already removed)."),
    command<returns<Nothing>, keys::sources_pause, &commands::sources_pause>("sources_pause", Mode::Sync, NeedsState::Yes, TakesHandle::No,
     "NARRATIVE: Pausing is strict, because the interface offers it only on watching rows: a paused or "
     "errored source answers `SourceNotWatching`, which tells the interface that its state is stale "
     "instead of silently accepting a no-op."),
    command<returns<Nothing>, keys::sources_resume, &commands::sources_resume>("sources_resume", Mode::Sync, NeedsState::Yes, TakesHandle::No,
     "NARRATIVE: Resuming is idempotent across the watched-source states, because the command means that "
     "the source is to be watching from now on; an id that matches no source still fails with "
     "`SourceNotFound`."),
    command<returns<IgnoredPath>, keys::sources_ignore_add, on_state(&commands::sources_ignore_add)>("sources_ignore_add", Mode::Sync, NeedsState::Yes, TakesHandle::Yes, ""),
    command<returns<Nothing>, keys::sources_ignore_remove, on_state(&commands::sources_ignore_remove)>("sources_ignore_remove", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<std::vector<IgnoredPath>>, keys::sources_ignored_list, &commands::sources_ignored_list>("sources_ignored_list", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<HiddenFolder>, keys::hidden_folders_add, on_state(&commands::hidden_folders_add)>("hidden_folders_add", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<Nothing>, keys::hidden_folders_remove, &commands::hidden_folders_remove>("hidden_folders_remove", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<std::vector<HiddenFolder>>, keys::hidden_folders_list, &commands::hidden_folders_list>("hidden_folders_list", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<std::vector<FileTreeNode>>, keys::file_graph_list, &commands::file_graph_list>("file_graph_list", Mode::Sync, NeedsState::Yes, TakesHandle::No,
     "`include_ignored` is optional and defaults to false. When it is true, the returned tree also holds "
     "the ghost entries taken from `ignored_paths` beside the present files, which the interface shows "
     "greyed out with an Unignore action; when it is false (the default: the first tree query of "
     "`project_open`, and the refetches after a change while the interface's Show Ignored toggle is off) "
     "ignored entries are absent."),
    command<returns<std::vector<SearchResult>>, keys::file_graph_search, &commands::file_graph_search>("file_graph_search", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<std::vector<Worksheet>>, keys::none, &commands::worksheets_list>("worksheets_list", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<std::vector<PromotedSheetTarget>>, keys::none, &commands::worksheets_promoted_targets>("worksheets_promoted_targets", Mode::Sync, NeedsState::Yes, TakesHandle::No,
     "NARRATIVE: Feeds the dot-access autocompletion: one entry per promoted sheet, with its columns in "
     "layout order and unlabelled columns left out. The user interface fetches it again after promote, "
     "demote, sheet rename and column operations, so that the suggestions keep in step with the dot "
     "namespace."),
    command<returns<Worksheet>, keys::worksheets_create, &commands::worksheets_create>("worksheets_create", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<Nothing>, keys::worksheets_update, &commands::worksheets_update>("worksheets_update", Mode::Sync, NeedsState::Yes, TakesHandle::No,
     "NARRATIVE: Re-points a Live worksheet to another `content_hash` (a swap of drawing version) without "
     "renaming it; Custom worksheets ignore the value, since they derive from no drawing. It is a plain "
     "database update: the engine is not touched and no undo entry is made."),
    command<returns<std::vector<ExportedChange>>, keys::worksheets_rename, &commands::worksheets_rename>("worksheets_rename", Mode::Long, NeedsState::Yes, TakesHandle::No,
     "NARRATIVE: Renames worksheet `id` to `new_name` through the `rename_sheet` verb inside one `Bracket` "
     "with the `User` driver, so that the name update, the engine's registries, the rewriting of "
     "cross-sheet references and dot-call shapes, and the re-evaluation form one undoable group. The "
     "command itself refuses Live sheets, which take their name from the source drawing's file name."),
    command<returns<Nothing>, keys::worksheets_delete, &commands::worksheets_delete>("worksheets_delete", Mode::Long, NeedsState::Yes, TakesHandle::No,
     "NARRATIVE: Deletes a worksheet through the `delete_sheet` verb; one `Bracket` with the `User` driver "
     "spans the engine teardown, the database delete, the rewriting of cross-sheet readers to \"#REF!\", the "
     "re-evaluation and the undo snapshot. A Live sheet is refused with the `LiveSheetNotDeletable` error, "
     "so that the user interface shows the same banner as elsewhere."),
    command<returns<Worksheet>, keys::worksheets_duplicate, &commands::worksheets_duplicate>("worksheets_duplicate", Mode::Long, NeedsState::Yes, TakesHandle::No,
     "NARRATIVE: Makes a copy whose form depends on the source's kind: a Custom (or Reference) sheet is "
     "copied in kind, keeping `kind`, `is_lookup_table` and each column's `is_key`, under the source's "
     "name with a copy suffix that is numbered on collision; a Live sheet becomes a Custom sheet that "
     "holds its current merged values (engine projections and user raws) frozen, with user-source columns, "
     "no `markup_id`, `link_mode` or `content_hash`, and a dated copy name, numbered on collision. After "
     "the database write the new sheet's engine scaffold (sheet registration, column layout, row layout, "
     "structured-reference map) is installed at once so that other sheets' references bind, and a failure "
     "there tears the partial database and engine state down again. No undo entry is recorded, so undo "
     "does not remove a copy."),
    command<returns<Nothing>, keys::worksheets_reorder, &commands::worksheets_reorder>("worksheets_reorder", Mode::Sync, NeedsState::Yes, TakesHandle::No,
     "NARRATIVE: Drag-reordering within a folder: a null `tree_order` clears the explicit position, so "
     "that the sheet falls back to insertion order. Keeping the order within one folder is the caller's "
     "duty; the command writes the value unchanged."),
    command<returns<std::vector<WorksheetColumn>>, keys::worksheet_columns_list, &commands::worksheet_columns_list>("worksheet_columns_list", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<std::vector<ExportedChange>>, keys::worksheet_columns_upsert, &commands::worksheet_columns_upsert>("worksheet_columns_upsert", Mode::Long, NeedsState::Yes, TakesHandle::No,
     "NARRATIVE: Creates or updates a column through the composite column verb, so that one call yields "
     "exactly one undo entry however many fields it changes: adding a column, clearing a label to empty "
     "(stored as null) and a dialog save that changes position, label and format are one undo step each."),
    command<returns<std::vector<ExportedChange>>, keys::worksheet_columns_delete, &commands::worksheet_columns_delete>("worksheet_columns_delete", Mode::Long, NeedsState::Yes, TakesHandle::No,
     "NARRATIVE: Deletes a column through `delete_column_at`: the verb removes it from the database and "
     "the engine layout, prunes its cells, rewrites dependent raws to \"#REF!\" where needed, re-evaluates "
     "the dependents and records an undo snapshot."),
    command<returns<Nothing>, keys::worksheet_columns_reconcile, &commands::worksheet_columns_reconcile>("worksheet_columns_reconcile", Mode::Long, NeedsState::Yes, TakesHandle::No,
     "NARRATIVE: Reconciles a Live worksheet's columns with the property schema: it creates a column for "
     "every meta key not yet represented and prunes the non-built-in columns left without populated data. "
     "It is a command of its own so that row reads stay free of side effects; a caller runs it before "
     "listing columns or querying rows when the columns must reflect newly added meta keys."),
    command<returns<SolveAccepted>, keys::worksheets_set_column_default_formula, &commands::worksheets_set_column_default_formula, SolvesOn::SolvePool>("worksheets_set_column_default_formula", Mode::Async, NeedsState::Yes, TakesHandle::Yes,
     "NARRATIVE: Sets, or with a null `formula` clears, the `default_formula` of column `column_id` of "
     "sheet `sheet_id`: column metadata only, with no backfill; a cell with no stored raw inherits the "
     "default through the solver's raw-less fallback, and changing the default re-flows every inheriting "
     "cell on the next viewport solve. The column must belong to the sheet (\"COLUMN_NOT_FOUND\" otherwise) "
     "and must not have an engine source; under the write lock the command writes the metadata, pushes one "
     "grouped undo entry (one `UpdateColumnMetadata` step, none for a no-op) and bumps the shape and world "
     "epochs, scanning no cells. The viewport re-solve runs after that critical section, driven by the "
     "world-epoch bump: the command returns `SolveAccepted` and the re-flowed cells arrive through "
     "`solve-stream-event`."),
    command<returns<std::vector<DuplicateKeyGroup>>, keys::worksheets_get_duplicate_keys, &commands::worksheets_get_duplicate_keys>("worksheets_get_duplicate_keys", Mode::Long, NeedsState::Yes, TakesHandle::No,
     "NARRATIVE: A read-only scan of the promoted key column of `worksheet_id` for duplicate values; one "
     "empty list answers a sheet that is not promoted, one without a key column and one without duplicates "
     "alike. Values compare as in the lookup-time duplicate check (text ASCII case-insensitively, numbers "
     "and booleans by value, empty and error cells excluded), so that this listing and \"#DUPLICATE!\" at "
     "lookup agree. The user interface fetches it again after any change touching the key column, after "
     "promote or demote and after a key-column change; a cache miss cold-solves the key column from the "
     "database."),
    command<returns<PackedRows>, keys::worksheet_rows_packed, static_cast<QwResult<PackedRows> (*)(state::AppState&, std::string_view)>(&commands::worksheet_rows_packed)>("worksheet_rows_packed", Mode::Long, NeedsState::Yes, TakesHandle::No,
     "PERF: The unified columnar row read: the server decides between Live and Custom and returns the "
     "compact `PackedRows` shape that the main row-loading path uses."),
    command<returns<std::vector<WorksheetRow>>, keys::worksheet_rows_list, &commands::worksheet_rows_list>("worksheet_rows_list", Mode::Long, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<std::vector<WorksheetRow>>, keys::worksheet_rows_query, &commands::worksheet_rows_query>("worksheet_rows_query", Mode::Long, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<Worksheet>, keys::worksheets_ensure_live, &commands::worksheets_ensure_live>("worksheets_ensure_live", Mode::Long, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<std::vector<ExportedChange>>, keys::worksheet_rows_add, &commands::worksheet_rows_add>("worksheet_rows_add", Mode::Sync, NeedsState::Yes, TakesHandle::No,
     "NARRATIVE: Appends a blank row to a Custom or Live sheet through the `insert_row_at` verb inside one "
     "`Bracket` with the `User` driver; the row stamps no cell raws, so a column with a `default_formula` "
     "leaves it absent and it inherits the default, and its `InsertRow` inverse lets undo delete it. On a "
     "Live sheet the stored position is the 1-based layout position less the engine-projected prefix "
     "(layout length minus stored row count), so the row lands at the end of the standalone region while "
     "its layout entry lands at the layout tail; on a Custom sheet the two positions agree, and user "
     "inserts inside the projected prefix are refused by the verb."),
    command<returns<std::vector<ExportedChange>>, keys::worksheet_rows_delete, &commands::worksheet_rows_delete>("worksheet_rows_delete", Mode::Long, NeedsState::Yes, TakesHandle::No,
     "NARRATIVE: Deletes the user row `row_id` through `delete_row_at`: the verb removes it from the "
     "database and the engine layout, runs the positional-shift cascades to its dependents and records an "
     "undo snapshot, so that undo restores the row with its id and cells. Rows with an engine (markup) "
     "source are refused by the verb."),
    command<returns<std::vector<WorksheetColumnSizing>>, keys::worksheet_column_sizing_list, &commands::worksheet_column_sizing_list>("worksheet_column_sizing_list", Mode::Sync, NeedsState::Yes, TakesHandle::No,
     "NARRATIVE: Lists the pinned width in pixels and the wrap mode of every column of a worksheet; the "
     "user interface fills its column-sizing state from it when a worksheet opens."),
    command<returns<std::vector<WorksheetRowSizing>>, keys::worksheet_row_sizing_list, &commands::worksheet_row_sizing_list>("worksheet_row_sizing_list", Mode::Sync, NeedsState::Yes, TakesHandle::No,
     "NARRATIVE: Lists the height in pixels of every row of a worksheet that has an explicit pin; rows of "
     "automatic height are left out, and absence means automatic."),
    command<returns<Nothing>, keys::worksheet_column_set_widths, &commands::worksheet_column_set_widths>("worksheet_column_set_widths", Mode::Sync, NeedsState::Yes, TakesHandle::No,
     "NARRATIVE: Sets the widths of a batch of columns through the column-width verb; a null `widthPx` "
     "clears the user's pin and the column goes back to automatic width (the grid's default distribution). "
     "A single drag sends a one-element batch, fitting or resetting all columns sends the full batch, and "
     "one undo step reverts the whole call."),
    command<returns<Nothing>, keys::worksheet_column_set_wraps, &commands::worksheet_column_set_wraps>("worksheet_column_set_wraps", Mode::Sync, NeedsState::Yes, TakesHandle::No,
     "NARRATIVE: Sets the wrap modes of a batch of columns through the column-wrap verb; \"wrap\" lets the "
     "row's automatic height grow to fit wrapped content, \"nowrap\" keeps the cell on one line, clipped "
     "with an ellipsis."),
    command<returns<Nothing>, keys::worksheet_row_set_heights, &commands::worksheet_row_set_heights>("worksheet_row_set_heights", Mode::Sync, NeedsState::Yes, TakesHandle::No,
     "NARRATIVE: Sets the heights of a batch of rows through the row-height verb; a null `heightPx` clears "
     "the pin and the row goes back to automatic height, computed from the wrap state. One undo step "
     "reverts the whole call."),
    command<returns<std::vector<ColumnPreset>>, keys::none, &commands::column_presets_list>("column_presets_list", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<ColumnPreset>, keys::column_presets_save, &commands::column_presets_save>("column_presets_save", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<std::vector<WorksheetColumn>>, keys::column_presets_apply, &commands::column_presets_apply>("column_presets_apply", Mode::Long, NeedsState::Yes, TakesHandle::No,
     "NARRATIVE: Applies the preset to the worksheet: the preset's stored column shape replaces the "
     "sheet's columns, by a plain delete and a per-column upsert in SQL that first scrubs orphaned keys "
     "from the rows' data and bypasses the verb layer, so the engine's column layout goes stale during the "
     "call. Two passes follow: an engine column-layout sync under a hydrate bracket (no undo entry, no "
     "pulse) that drops orphaned engine columns and registers the preset's new ones, and the writing of "
     "each preset column's default formula under a user bracket (one undo entry), which cells inherit "
     "through the solver's fallback for cells without a raw value, with no backfill. Applying a takeoff "
     "preset to a drawing with existing markups is thus one click: its quantity, rate and cost cells "
     "compute against the markup data on the next solve, without a value written into each cell."),
    command<returns<ColumnPresetApplyPreview>, keys::column_presets_preview_apply, &commands::column_presets_preview_apply>("column_presets_preview_apply", Mode::Long, NeedsState::Yes, TakesHandle::No,
     "SAFETY: Computes, without changing either, what applying the preset to the worksheet would destroy. "
     "The user interface calls it first and holds the destructive `column_presets_apply` behind a "
     "confirmation dialog when the preview reports user columns with data that would be dropped."),
    command<returns<Nothing>, keys::column_presets_delete, &commands::column_presets_delete>("column_presets_delete", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<std::string>, keys::resolve_document_id, &commands::resolve_document_id>("resolve_document_id", Mode::Sync, NeedsState::Yes, TakesHandle::No,
     "Looks up the document id (a UUID) that belongs to a content hash."),
    command<returns<std::vector<MarkupRow>>, keys::markups_load, &commands::markups_load>("markups_load", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<MarkupChangeResponse>, keys::markups_apply_change, &commands::markup_tick>("markups_apply_change", Mode::Sync, NeedsState::Yes, TakesHandle::Yes, ""),
    command<returns<MarkupChangeResponse>, keys::markups_apply_changes, &commands::markups_apply_changes>("markups_apply_changes", Mode::Sync, NeedsState::Yes, TakesHandle::Yes, ""),
    command<returns<ReconvertResponse>, keys::markups_reconvert_units, &commands::markups_reconvert_units>("markups_reconvert_units", Mode::Long, NeedsState::Yes, TakesHandle::Yes,
     "Flips the project's unit system: stores the new `unit_system`, relabels the page scales to the "
     "target unit family, then re-materialises every Live sheet so that the kernel derives each markup's "
     "quantity again in the new system (m and m² metric, ft and ft² imperial), all in one transaction with "
     "no partial state; the interface then reloads the active sheet to repaint. Idempotent: running it "
     "again with the same target writes nothing (the `unit_system` row stays unchanged and no scale is "
     "relabelled), so it advances no epoch."),
    command<returns<MarkupChangeResponse>, keys::markup_extrusion_set, &commands::markup_extrusion_set>("markup_extrusion_set", Mode::Sync, NeedsState::Yes, TakesHandle::Yes,
     "NARRATIVE: Sets a markup's extrusion inputs, the height H and the wall thickness W, both in metres, "
     "and derives its Live projection again. It is the dedicated write path for user edits of the two "
     "first-class columns of `markups`, and their only writer: it writes the columns, then runs the same "
     "`markup_regular_update` verb that a geometry save drives, so that the kernel derives Volume, "
     "WallArea and WallVolume from the new inputs, and bumps `world_epoch` (the viewport solves again) on "
     "a real change; it returns the same `MarkupChangeResponse` shape as `markups_apply_change`. H and W "
     "live only in the columns, never in `data.meta`: routing the write through this command rather than "
     "through a meta update of the markup data avoids the automatic EngineTag column creation that the "
     "meta path set off; a count markup has no extrusion base, and the verb finds no Live row keyed by a "
     "count markup, so on a count the command writes the columns and otherwise does nothing."),
    command<returns<MarkupMeasures>, keys::markups_measures, &commands::markups_measures>("markups_measures", Mode::Sync, NeedsState::Yes, TakesHandle::No,
     "Derives a markup's measures exactly as the Live projection does (the kernel's `measure` over "
     "geometry, page scale, unit system and H/W), so that the panel's numbers match the grid's with no "
     "second derivation in the interface, and returns the raw H/W inputs beside them. An id that matches "
     "no markup, or a markup that cannot be measured or has no scale, yields empty `measures`; the raw H/W "
     "carry whatever the row stored (both null when the id matches no markup)."),
    command<returns<LayersList>, keys::none, &commands::layers_list>("layers_list", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<Nothing>, keys::layers_create, &commands::layers_create>("layers_create", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<Nothing>, keys::layers_set_visible, &commands::layers_set_visible>("layers_set_visible", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<Nothing>, keys::layers_reorder, &commands::layers_reorder>("layers_reorder", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<LayerSweepResult>, keys::layers_rename, &commands::layers_rename>("layers_rename", Mode::Sync, NeedsState::Yes, TakesHandle::No,
     "Renames a layer across the whole project, merging it into the target when a layer of that name "
     "exists. It cannot be undone: the engine's undo could revert only open documents, and a half-reverted "
     "rename would leave versions disagreeing about the truth, which is worse than no undo."),
    command<returns<LayerSweepResult>, keys::layers_delete, &commands::layers_delete>("layers_delete", Mode::Sync, NeedsState::Yes, TakesHandle::No,
     "Deleting a layer reassigns its markups (or leaves them unassigned) and drops the registry row; a "
     "layer delete never deletes markups."),
    command<returns<LayerSweepResult>, keys::none, &commands::layers_normalize_default>("layers_normalize_default", Mode::Sync, NeedsState::Yes, TakesHandle::No,
     "Folds missing, null and empty layer keys into an explicit \"Default\" layer, so that the worksheet's "
     "Layer column never shows a blank for a markup that the panel counts as Default. Idempotent; the "
     "interface fires it once per project open, and a run with nothing to do changes no rows and bumps no "
     "epoch."),
    command<returns<std::vector<PageScale>>, keys::page_scales_list, &commands::page_scales_list>("page_scales_list", Mode::Sync, NeedsState::Yes, TakesHandle::No,
     "All stored page scales of a document, one row for each page that has one. It seeds the front end's "
     "per-slot scale cache when a document opens, so that page flips read synchronously instead of racing "
     "a database load on each flip against write traffic."),
    command<returns<std::optional<PageScale>>, keys::page_scale_get, &commands::page_scale_get>("page_scale_get", Mode::Sync, NeedsState::Yes, TakesHandle::No,
     "Gets the scale of a single page; null when no scale is set."),
    command<returns<PageScaleWriteReceipt>, keys::page_scale_set, &commands::page_scale_set>("page_scale_set", Mode::Long, NeedsState::Yes, TakesHandle::No,
     "Sets the scale of a single page, then re-derives the markup quantities of that content hash against "
     "the new scale; those quantities have one producer, the kernel, reached through the bulk verb."),
    command<returns<PageScaleWriteReceipt>, keys::page_scale_set_all, &commands::page_scale_set_all>("page_scale_set_all", Mode::Long, NeedsState::Yes, TakesHandle::No,
     "Sets the same scale on all pages of a document, then re-derives the markup quantities of that "
     "content hash against it."),
    command<returns<std::uint64_t>, keys::page_scales_restore, &commands::page_scales_restore>("page_scales_restore", Mode::Long, NeedsState::Yes, TakesHandle::No,
     "Replays a captured per-page pre-image, the restore path of scale undo: an entry that holds a scale "
     "upserts it and an entry whose scale is null deletes the page's scale; then it re-derives the "
     "quantities through the same lock hold and re-materialisation as the forward writes. Returns the "
     "world epoch after its bump. The receipt's `prior` is not returned, because the undo replay does not "
     "need it: the front end's undo domain already holds both directions."),
    command<returns<Nothing>, keys::page_dimensions_set, on_state(&commands::page_dimensions_set)>("page_dimensions_set", Mode::Sync, NeedsState::Yes, TakesHandle::No,
     "Stores the dimensions of every page of `content_hash`, together with the page count, in one "
     "transaction. The payload is validated first: malformed input fails loudly with `InvalidArgument` and "
     "never leaves a partial durable write. The stored rows are first-write-wins and immutable. This is "
     "best-effort metadata: callers fire and forget, and a failure never blocks the opening of a document."),
    command<returns<std::vector<PageDim>>, keys::page_dimensions_list, on_state(&commands::page_dimensions_list)>("page_dimensions_list", Mode::Sync, NeedsState::Yes, TakesHandle::No,
     "Every stored page's dimensions for `content_hash`, in page order. An empty list is a normal outcome: "
     "the drawing has not been loaded since the producer of these rows shipped (the same soft-miss "
     "contract as the `not_loaded` answer of the MCP tool `documents.pageSize`). Callers that need the "
     "page boxes of a closed version read this instead of loading the document into a slot."),
    command<returns<std::vector<PropertySchema>>, keys::none, &state::property_schemas_list>("property_schemas_list", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<PropertySchema>, keys::property_schemas_create, &commands::property_schemas_create>("property_schemas_create", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<PropertySchema>, keys::property_schemas_update, &commands::property_schemas_update>("property_schemas_update", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<Nothing>, keys::property_schemas_add_option, &commands::property_schemas_add_option>("property_schemas_add_option", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<Nothing>, keys::property_schemas_delete, &commands::property_schemas_delete>("property_schemas_delete", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<Nothing>, keys::property_schemas_reorder, &commands::property_schemas_reorder>("property_schemas_reorder", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<std::vector<std::string>>, keys::property_schemas_meta_keys, &state::property_schemas_meta_keys>("property_schemas_meta_keys", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<std::vector<VersionInfo>>, keys::versions_for_document, &commands::versions_for_document>("versions_for_document", Mode::Sync, NeedsState::Yes, TakesHandle::No,
     "NARRATIVE: Lists all versions that belong to the same document as the given content hash, ordered by "
     "position, descending, and then by creation time."),
    command<returns<std::vector<VersionInfo>>, keys::none, &commands::versions_list_all>("versions_list_all", Mode::Sync, NeedsState::Yes, TakesHandle::No,
     "NARRATIVE: Lists every version available for comparison across documents."),
    command<returns<Nothing>, keys::versions_link, &commands::versions_link>("versions_link", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<Nothing>, keys::versions_unlink, &commands::versions_unlink>("versions_unlink", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<Nothing>, keys::versions_reorder, &commands::versions_reorder>("versions_reorder", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<ImportedMedia>, keys::image_import, &commands::image_import_work>("image_import", Mode::Async, NeedsState::Yes, TakesHandle::No,
     "DEPENDENCY: The source path that the user picked in the dialog may be discarded after the import; "
     "the stored blob is the durable identity of the media."),
    command<returns<ImportedMedia>, keys::media_import_bytes, &commands::media_import_bytes_work>("media_import_bytes", Mode::Async, NeedsState::Yes, TakesHandle::No,
     "DEPENDENCY: The stamp and signature dialogs already hold the rendered image bytes and should not "
     "pass them through a temporary source file."),
    command<returns<Nothing>, keys::stamps_save, &state::stamps_save>("stamps_save", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<std::vector<SavedStamp>>, keys::none, &state::stamps_list>("stamps_list", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<Nothing>, keys::stamps_delete, &state::stamps_delete>("stamps_delete", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<Nothing>, keys::signatures_save, &state::signatures_save>("signatures_save", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<std::vector<SavedSignature>>, keys::none, &state::signatures_list>("signatures_list", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<Nothing>, keys::signatures_delete, &state::signatures_delete>("signatures_delete", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<Nothing>, keys::export_write_file, &commands::export_write_file>("export_write_file", Mode::Async, NeedsState::Yes, TakesHandle::No,
     "SAFETY: Writes the given bytes to the given path through the export writer's durable write path. The "
     "path is the absolute path that the user chose in the interface's save dialog; parent directories are "
     "not created, because the dialog already places the user inside an existing folder and a missing "
     "parent is a programming error, not a user error."),
    command<returns<Nothing>, keys::export_open_path, &commands::export_open_path>("export_open_path", Mode::Sync, NeedsState::No, TakesHandle::No,
     "Opens a previously exported file with the operating system's default handler (the click-to-open of "
     "the interface's output tray). Anything that is not an existing regular file with an export document "
     "extension is refused."),
    command<returns<CsvPreview>, keys::csv_import_preview, &commands::csv_import_preview_work>("csv_import_preview", Mode::Async, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<Worksheet>, keys::csv_import_commit, &commands::csv_import_work>("csv_import_commit", Mode::Async, NeedsState::Yes, TakesHandle::No,
     "DEPENDENCY: Reads the file again with the encoding and delimiter that the user confirmed, creates a "
     "fresh custom worksheet, writes every cell in bulk and returns the new worksheet so that the "
     "interface can switch to its tab. Reading the file again instead of trusting a cached parse from the "
     "preview keeps the command stateless (the same arguments twice give the same sheet contents) and "
     "leaves no parse cache behind when the user closes the dialog without committing. The whole import is "
     "one user undo bracket, so a single undo removes it."),
    command<returns<Nothing>, keys::csv_export, &commands::csv_export>("csv_export", Mode::Async, NeedsState::Yes, TakesHandle::Yes,
     "DEPENDENCY: Writes the worksheet's current cell state to a CSV file. The dialect sets the field "
     "separator (a comma for english, a semicolon for european) and the decimal mark, and `writeBom` "
     "decides the byte order mark: the european dialect writes a plain number's decimal point as a comma "
     "(stored raws are in English form, so 1234.56 is written 1234,56), while other raws (formulas, text, "
     "dates, projections) are written byte for byte. One line per worksheet row in row position order "
     "follows a header line of the column labels in column position order, and empty cells give empty "
     "fields without extra quoting."),
    command<returns<BpxPreview>, keys::bpx_import_preview, &commands::bpx_import_preview_work>("bpx_import_preview", Mode::Async, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<ColumnPreset>, keys::bpx_import_commit, &commands::bpx_import_commit_work>("bpx_import_commit", Mode::Async, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<Nothing>, keys::worksheets_export_xlsx, &commands::worksheets_export_xlsx>("worksheets_export_xlsx", Mode::Async, NeedsState::Yes, TakesHandle::Yes, ""),
    command<returns<std::vector<FieldDefinition>>, keys::none, &state::field_defs_list>("field_defs_list", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<FieldDefinition>, keys::field_defs_create, &commands::field_defs_create>("field_defs_create", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<FieldDefinition>, keys::field_defs_update, &commands::field_defs_update>("field_defs_update", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<Nothing>, keys::field_defs_delete, &commands::field_defs_delete>("field_defs_delete", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<FieldDefinition>, keys::field_defs_update_key, &commands::field_defs_update_key>("field_defs_update_key", Mode::Sync, NeedsState::Yes, TakesHandle::No,
     "DEPENDENCY: Field values are keyed internally by the definition's id, so renaming the human-readable "
     "key rewrites neither `documents.fields` nor `versions.fields`."),
    command<returns<Nothing>, keys::field_defs_reorder, &state::field_defs_reorder>("field_defs_reorder", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<Nothing>, keys::field_defs_flip_scope, &commands::field_defs_flip_scope>("field_defs_flip_scope", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<bool>, keys::field_defs_has_values, &state::field_defs_has_values>("field_defs_has_values", Mode::Sync, NeedsState::Yes, TakesHandle::No,
     "SAFETY: The settings screen calls it before a scope flip, to tell silent metadata changes apart from "
     "moves that promote, broadcast or discard values."),
    command<returns<std::string>, keys::fields_get, &state::fields_get>("fields_get", Mode::Sync, NeedsState::Yes, TakesHandle::No,
     "DEPENDENCY: Returns the values as encoded JSON text, so that callers parse the dynamic field values "
     "on the client side instead of the catalogue describing a map from strings to values of any type."),
    command<returns<Nothing>, keys::fields_set, &commands::fields_set>("fields_set", Mode::Sync, NeedsState::Yes, TakesHandle::No,
     "DEPENDENCY: Field values are raw JSON inputs of scope predicates, so setting one must trigger the "
     "invalidation of scope membership for that key."),
    command<returns<SolveAccepted>, keys::formula_apply_edit, &commands::formula_apply_edit, SolvesOn::Blocking>("formula_apply_edit", Mode::Async, NeedsState::Yes, TakesHandle::Yes,
     "NARRATIVE: Commits one user edit at the cell given by `sheet_id`, `row_id` and the column position "
     "`col`, and returns `SolveAccepted` at once; the computed values arrive later on the solve stream. An "
     "edit to an immutable column on a markup-backed row is refused with `ColumnImmutable`, and one whose "
     "row or column is no longer in the engine layout (a stale edit racing a delete) with "
     "`InvalidArgument`, while standalone rows are accepted even in system columns; the write phase goes "
     "through the `set_cell_raw` verb in one `Bracket` with the `User` driver, makes the raw durable in "
     "the database and pushes the `SetCellRaw` undo entry before the call id is minted, so that a "
     "cancelled or superseded solve never loses its undo entry. The value solve then runs off the engine "
     "lock: `enqueue_solve` mints a call id, registers it without per-sheet preemption and starts the cold "
     "edit solve on a sibling read connection, whose values stream as batches of `solve-stream-event`."),
    command<returns<SolveAccepted>, keys::formula_apply_range, &commands::formula_apply_range, SolvesOn::Blocking>("formula_apply_range", Mode::Async, NeedsState::Yes, TakesHandle::Yes,
     "Commits a batch of edits (the paste and fill path) as one undo group, in the given order. Edits on "
     "an immutable column of a markup-backed row and edits whose row is no longer in the engine layout are "
     "dropped without error (standalone rows in system columns are accepted); each column position is fixed "
     "to its column as the paste is taken, and the paste is refused, writing nothing, when the sheet's "
     "columns changed before that or a column it fills is deleted before it writes; edits whose "
     "new raw equals the stored raw stay out of the undo entry; under the write lock the accepted edits "
     "are written to the database and one grouped `UndoEntry` of `SetCellRaw` steps is pushed in command "
     "order. One cold solve of the requested cells and their dependency closure then runs off the lock, "
     "the command returns `SolveAccepted`, and one undo reverts the whole batch."),
    command<returns<commands::ReplayAccepted>, keys::formula_undo, &commands::formula_undo, SolvesOn::Blocking>("formula_undo", Mode::Long, NeedsState::Yes, TakesHandle::Yes,
     "NARRATIVE: Pops the most recent entry of the project's `UndoLifo` and replays it as one bracket with "
     "the `UndoReplay` driver; the undo is global, so `sheet_id` plays no part in the pop. An entry made "
     "only of `SetCellRaw` steps restores its raws to the database synchronously and in command order, "
     "pushes the redo entry and solves the values off the lock; any other (structural) entry replays fully "
     "synchronously and its changes stream under a fresh call id. Either way the command returns "
     "`ReplayAccepted` (the fields of `SolveAccepted`, and whether a step was taken back) and the restored "
     "values arrive through `solve-stream-event`; one that took nothing back says why in `message`."),
    command<returns<commands::ReplayAccepted>, keys::formula_redo, &commands::formula_redo, SolvesOn::Blocking>("formula_redo", Mode::Long, NeedsState::Yes, TakesHandle::Yes,
     "The mirror of `formula_undo`: pops the redo stack and replays the entry with the `UndoPreserveRedo` "
     "driver; an entry of cell steps only takes the off-lock solve, a structural one the fully synchronous "
     "stream."),
    command<returns<std::vector<ExportedChange>>, keys::formula_column_rename, &commands::formula_column_rename>("formula_column_rename", Mode::Long, NeedsState::Yes, TakesHandle::No,
     "Renames a structured-reference column through the `rename_column` verb in one `Bracket` with the "
     "`User` driver: the label write and the rewriting of formulas that name the old label into the new "
     "one form one undoable group, and the verb persists the rewritten raws itself. A name collision is "
     "reported as `ColumnNameCollision`, so that the user interface can say that a column of that name "
     "exists without reading message text; any other verb error as `InvalidArgument`."),
    command<returns<std::vector<CellSnapshot>>, keys::formula_snapshot_sheet_cells, &commands::formula_snapshot_sheet_cells>("formula_snapshot_sheet_cells", Mode::Long, NeedsState::Yes, TakesHandle::No,
     "Returns value and raw of every non-empty displayed cell of `sheet_id`, for formula-bar reads, copy "
     "and CSV or XLSX export. It never loads an unvisited sheet and never fails on one, returning whatever "
     "display cells exist at the moment (possibly none), and leaves empty cells out.\n"
     "DEPENDENCY: Copy and export of a Live sheet read markup-projected values from the stored raws; this "
     "command forces no projection pass."),
    command<returns<std::optional<std::string>>, keys::formula_cell_raw, &spreadsheet::run_formula_cell_raw>("formula_cell_raw", Mode::Sync, NeedsState::Yes, TakesHandle::No,
     "Reads one cell's stored raw from the database; null means that no cell is stored (blank or never "
     "written). It serves the formula bar when a cell is selected, since viewport solves carry values "
     "only, and reads the live connection without taking the spreadsheet lock."),
    command<returns<std::vector<ExportedChange>>, keys::formula_set_lookup_table, &commands::formula_set_lookup_table>("formula_set_lookup_table", Mode::Long, NeedsState::Yes, TakesHandle::No,
     "Promotes a Custom sheet to a lookup table or demotes it, through the `set_promoted` or `set_demoted` "
     "verb in one `Bracket` with the `User` driver, recording the `Demote` or the `Promote` inverse (with "
     "the key column) so that undo restores the prior state. Promoting a promoted sheet or demoting a "
     "plain one returns an empty list at once; the key column is the column already flagged `is_key`, else "
     "the column at the lowest position; a sheet without columns is refused with `InvalidArgument` and a "
     "Live sheet with \"LIVE_SHEET_NOT_PROMOTABLE\"."),
    command<returns<std::vector<ExportedChange>>, keys::formula_set_key_column, &commands::formula_set_key_column>("formula_set_key_column", Mode::Long, NeedsState::Yes, TakesHandle::No,
     "Moves the key column of a promoted sheet through the `change_key_column` verb in one `Bracket` with "
     "the `User` driver (the `is_key` flip and the re-registration of the promoted sheet in the engine), "
     "recording the `ChangeKeyColumn` inverse so that undo restores the previous key column in one step. A "
     "sheet that is not promoted is refused with \"SHEET_NOT_PROMOTED\", a missing `col_id` or one of "
     "another sheet with \"KEY_COLUMN_NOT_ON_SHEET\"; naming the current key column returns an empty list."),
    command<returns<std::vector<std::string>>, keys::formula_shift_refs, &spreadsheet::run_formula_shift_refs>("formula_shift_refs", Mode::Sync, NeedsState::Yes, TakesHandle::No,
     "NARRATIVE: A token-aware reference shifter, read-only over the engine layout under the spreadsheet "
     "read lock: each item's `raw` is parsed against the layout of `sheet_id`, every same-sheet or "
     "cross-sheet cell and range reference is shifted by the item's row and column deltas, and the text is "
     "printed back, with no cascade, write or undo entry (the caller sends the results through "
     "`formula_apply_range`). Result i is item i shifted; structured references, sheet names, function "
     "names and `$`-pinned axes stay untouched, and a raw that does not parse comes back verbatim."),
    command<returns<SolveAccepted>, keys::solve_cells_stream, static_cast<SolveAccepted (*)(const spreadsheet::SolveApp&, SolveRequest)>(&commands::solve_cells_stream), SolvesOn::Workers>("solve_cells_stream", Mode::Async, NeedsState::Yes, TakesHandle::Yes,
     "DEPENDENCY: The command answers with its acceptance before the solve runs; the user interface takes "
     "the call id as the identity of the stream and waits for the terminal event to learn whether the "
     "solve completed or failed."),
    command<returns<SolveAccepted>, keys::solve_viewport_stream, static_cast<SolveAccepted (*)(const spreadsheet::SolveApp&, SolveViewportRequest)>(&commands::solve_viewport_stream), SolvesOn::Workers>("solve_viewport_stream", Mode::Async, NeedsState::Yes, TakesHandle::Yes,
     "DEPENDENCY: Read-only viewport solves keep the same accept, spawn and terminal contract as "
     "`solve_cells_stream`, but the viewport implementation captures the epoch that it consumes inside the "
     "database critical section and emits index-keyed viewport batches. `cancel_solve` covers both "
     "commands through the shared registry of running solves, `SolveDispatch`."),
    command<returns<bool>, keys::cancel_solve, &commands::cancel_solve>("cancel_solve", Mode::Async, NeedsState::Yes, TakesHandle::Yes,
     "DEPENDENCY: Cancellation is keyed only by the call id in `SolveDispatch`, so the one command cancels "
     "both kinds of stream and reports whether the call was still registered. It is best effort and takes "
     "effect only between cells: the task may compute one more cell after the flag is set, then ends "
     "cleanly by dropping its per-call solve state."),
    command<returns<std::vector<db::ActivityFeedRow>>, keys::mcp_activity_feed_list, static_cast<QwResult<std::vector<db::ActivityFeedRow>> (*)(state::AppState&, std::optional<std::uint32_t>)>(&commands::mcp_activity_feed_list)>("mcp_activity_feed_list", Mode::Sync, NeedsState::Yes, TakesHandle::No, ""),
    command<returns<std::optional<db::ActivityFeedRow>>, keys::none, static_cast<QwResult<std::optional<db::ActivityFeedRow>> (*)(state::AppState&)>(&commands::mcp_connection_latest)>("mcp_connection_latest", Mode::Sync, NeedsState::Yes, TakesHandle::No,
     "DEPENDENCY: The Agent tab's header must not derive the connection state from the bounded feed "
     "window: a chatty agent can push the latest open row out of that window while it is still connected."),
    command<returns<std::int64_t>, keys::mcp_changeset_revert, &commands::mcp_changeset_revert_work>("mcp_changeset_revert", Mode::Async, NeedsState::Yes, TakesHandle::Yes,
     "DEPENDENCY: A revert runs the same reconciliation sequence as an advance of the external-change "
     "sequence: change the database directly, hard-refresh the program's metadata and derivation caches, "
     "advance the watcher's baseline, bump the invalidation clocks, and then emit `ExternalChangeRefresh`; "
     "keeping this order prevents a redundant refresh by the watcher and makes the interface read against "
     "the epoch after the revert. A manual edit of the latest change set's artifacts made after that "
     "change set committed is not detected here: it is no change set and does not bump the external-change "
     "sequence."),
    command<returns<McpInstallInfo>, keys::none, &commands::mcp_install_info>("mcp_install_info", Mode::Sync, NeedsState::No, TakesHandle::No,
     "DEPENDENCY: The MCP server program `qw_mcp` (with the executable suffix on Windows) ships as an "
     "external sidecar program, built for each target by the release scripts, and lands beside the "
     "application executable. The install card treats `exists` false as a warning instead of returning a "
     "command line that would fail at connect time."),
    command<returns<Nothing>, keys::mcp_render_complete, &mcp_render::mcp_render_complete>("mcp_render_complete", Mode::Loop, NeedsState::Yes, TakesHandle::No,
     "Sent by the web view to the native side when a render has completed: `png_base64` is the captured "
     "PNG, base64-encoded once in the web view so that it travels over the bridge and lands in the MCP "
     "image block without being encoded again. It resolves the pending request that the render server's "
     "connection handler awaits."),
    command<returns<Nothing>, keys::mcp_render_failed, &mcp_render::mcp_render_failed>("mcp_render_failed", Mode::Loop, NeedsState::Yes, TakesHandle::No,
     "Sent by the web view to the native side when a render has failed; `code` and `message` say why (an "
     "exception in the rendering engine, a document that cannot be resolved, no project open). It resolves "
     "the pending request, so that the agent receives a typed failure rather than a time-out of the "
     "bridge."),
    command<returns<std::string>, keys::updater_backup_preferences, &commands::updater_backup_preferences>("updater_backup_preferences", Mode::Sync, NeedsState::Yes, TakesHandle::Yes, ""),
    command<returns<DiagnosticsSummary>, keys::diagnostics_bundle, &commands::diagnostics_bundle>("diagnostics_bundle", Mode::Async, NeedsState::No, TakesHandle::Yes, ""),
};
// clang-format on

static_assert(std::size(kCommands) == kCommandCount);

// Runs in the compiler only, so the quadratic comparison costs nothing at run time.
consteval bool command_names_unique() {
  // Each pair is compared once because j starts after i: with four entries that makes 3 + 2 + 1 =
  // 6 comparisons.
  for (std::size_t i = 0; i < std::size(kCommands); ++i)
    for (std::size_t j = i + 1; j < std::size(kCommands); ++j)
      if (kCommands[i].name == kCommands[j].name) return false;
  // Reached when no pair matched, which also covers a table of one entry.
  return true;
}
// find_command returns the first match among names of equal length, so the later of two entries
// with one name could never be called.
static_assert(command_names_unique(), "a command name appears twice");

// Counts the entries of Mode::Async alone; Long commands can also leave the caller's thread but
// are not part of this number.
consteval std::size_t async_command_count() {
  std::size_t n = 0;
  // Adds 1 for an async entry and 0 for Sync, Loop and Long alike.
  for (const auto& c : kCommands) n += c.mode == Mode::Async ? 1 : 0;
  return n;
}
// Changing the mode of an entry to or from Async stops the build until the declared constant
// follows.
static_assert(async_command_count() == kAsyncCommandCount);

// Has to be a constant because it sizes the start array below. With the present table it is 37,
// the length of worksheets_set_column_default_formula.
inline constexpr std::size_t kLongestName = [] {
  std::size_t n = 0;
  // Compares byte lengths, which for these ASCII names are also character counts.
  for (const auto& c : kCommands) n = std::max(n, c.name.size());
  return n;
}();

// Indices of kCommands ordered by name length, and where each length starts,
// so a lookup compares bytes only against names of the same length.
struct LengthIndex {
  // Positions in kCommands, grouped by name length. One byte holds 0 to 255, so the table must not
  // outgrow that range.
  std::array<std::uint8_t, kCommandCount> order{};
  // One slot for each length from 0 to the longest, plus one that marks the end: 37 + 2 = 39
  // slots. The last value stored is the full command count, which must fit a byte too.
  std::array<std::uint8_t, kLongestName + 2> start{};
};

// Evaluated at compile time, so the index cannot fall out of step with the table and needs no
// setup call.
inline constexpr LengthIndex kByLength = [] {
  LengthIndex ix;
  // Next free slot in order; after the loops it equals the command count.
  std::size_t k = 0;
  // One pass over the table per length. It starts at 0 so that start is filled for lengths no name
  // has.
  for (std::size_t len = 0; len <= kLongestName; ++len) {
    // Written before the entries of this length are added. A length without names gets the same
    // value as the next one, which gives an empty range.
    ix.start[len] = static_cast<std::uint8_t>(k);
    // Keeps table order inside a length. csv_export, fields_get and fields_set, with 10 bytes
    // each, take slots 1 to 3, after ping in slot 0.
    for (std::size_t i = 0; i < kCommandCount; ++i)
      if (kCommands[i].name.size() == len) ix.order[k++] = static_cast<std::uint8_t>(i);
  }
  // Closes the range of the longest names; without it their lookup would end at a zero and find
  // nothing.
  ix.start[kLongestName + 1] = static_cast<std::uint8_t>(k);
  return ix;
}();

// clang-format off
bool wire_value_fits(const base::json::Value& v, Wire wire) {
  // The cases for single values and text collections try a typed reader and keep only whether it
  // succeeded. The switch has no default, so a compiler can warn when a new Wire lacks a case.
  switch (wire) {
    case Wire::Text:
      // Acceptance is left entirely to the string reader, whose error text is fetched again in
      // check_declared_arg.
      return base::json::from_value<std::string>(v).has_value();
    case Wire::Bool:
      return base::json::from_value<bool>(v).has_value();
    case Wire::Int32:
      // The width matters: the reader is asked for exactly 32 bits, so the check and a body that
      // decodes std::int32_t agree on range.
      return base::json::from_value<std::int32_t>(v).has_value();
    case Wire::Int64:
      return base::json::from_value<std::int64_t>(v).has_value();
    case Wire::UInt32:
      // Unsigned readers serve positions, limits and call ids, where a negative number has no
      // meaning.
      return base::json::from_value<std::uint32_t>(v).has_value();
    case Wire::UInt64:
      return base::json::from_value<std::uint64_t>(v).has_value();
    case Wire::Number:
      // Reads as double, the type behind ratio and the extrusion inputs.
      return base::json::from_value<double>(v).has_value();
    case Wire::Bytes:
      // Builds the entire byte vector just to test it, so the cost grows with the payload.
      return base::json::from_value<std::vector<std::uint8_t>>(v).has_value();
    case Wire::TextMap:
      // An empty object is accepted as an empty map; one value that is not a string fails the
      // whole.
      return base::json::from_value<std::map<std::string, std::string>>(v).has_value();
    case Wire::TextList:
      // Elements go through the string reader, so a single number in the list fails it.
      return base::json::from_value<std::vector<std::string>>(v).has_value();
    case Wire::Record:
      // The record's type is not known here, only its name as text, so the fields cannot be
      // checked.
      return v.is_object();
    case Wire::RecordList:
      // Elements are not visited: an array of numbers passes as a list of records at this point.
      return v.is_array();
  }
  // Not reached for a listed Wire; it covers a value outside the enumeration and refuses it.
  return false;
}
// clang-format on

std::string_view wire_name(Wire wire) {
  // Phrases made to follow the word expected in a failure text; the two record forms are the ones
  // check_declared_arg prints that way.
  switch (wire) {
    case Wire::Text: return "a string";
    case Wire::Bool: return "a boolean";
    // The numeric names are short type names and take no article, unlike the others.
    case Wire::Int32: return "i32";
    case Wire::Int64: return "i64";
    case Wire::UInt32: return "u32";
    case Wire::UInt64: return "u64";
    case Wire::Number: return "f64";
    case Wire::Bytes: return "a sequence of bytes";
    case Wire::TextMap: return "a map of strings";
    case Wire::TextList: return "a sequence of strings";
    // In the failure text the record's own type name comes right after this phrase, in backquotes.
    case Wire::Record: return "a record";
    case Wire::RecordList: return "a sequence of records";
  }
  // A fallback for values outside the enumeration, so that the function returns on every path.
  return "a value";
}

}  // namespace

// The span refers to a constant with static storage, so callers may keep it for the life of the
// program.
std::span<const CommandEntry> command_table() { return kCommands; }

// Exact match by name. The returned pointer leads into the constant table, which is why
// invoke_handler can capture it in tasks.
const CommandEntry* find_command(std::string_view name) noexcept {
  // Needed before the index is used: a longer name would read past the end of start.
  if (name.size() > kLongestName) return nullptr;
  // The range between two neighbouring starts holds the names of this length. For a four-letter
  // name it runs from 0 to 1, so ping is the sole candidate; for an empty name it is empty.
  for (std::size_t k = kByLength.start[name.size()]; k < kByLength.start[name.size() + 1]; ++k) {
    // order turns the slot into a position in the table.
    const CommandEntry& c = kCommands[kByLength.order[k]];
    // Lengths are equal already, so this decides on bytes; case counts, and Ping is not ping.
    if (c.name == name) return &c;
  }
  // The length was plausible but no name matched; wording the failure is left to the caller.
  return nullptr;
}

// Checks one argument against its declaration without decoding it for a body. Success carries no
// value; a failure is the finished text for reject_text.
std::expected<void, std::string> check_declared_arg(const CommandCall& call, const ArgKey& key) {
  // Fails only for a raw byte payload, whose text is wrapped so that it takes the form of an
  // invalid argument.
  QW_ASSIGN_OR_RETURN(const base::json::Value* v, find_arg(call, key.key), invalid_args_text(call.name, key.key, _));
  // A missing key gives a null pointer, an explicit JSON null gives a value; both count as absent
  // for an optional key.
  if (v == nullptr || v->is_null()) {
    // Returns before the type is looked at, as decode_optional_arg does, so check and decoding
    // treat absence alike.
    if (key.optional) return {};
    // Only the missing key ends here. A null for a required key goes on to the type check and is
    // reported as a value of the wrong type.
    if (v == nullptr) return std::unexpected(invalid_args_text(call.name, key.key, missing_key_text(call.name, key.key)));
  }
  // v points to a value from here on, since a missing key has returned on either path above.
  if (!wire_value_fits(*v, key.wire)) {
    // Typed readers describe the mismatch themselves; without one, name what
    // was expected.
    std::string failure;
    switch (key.wire) {
      case Wire::Record:
      case Wire::RecordList:
        // key.record gives the type's name, so the caller learns which record was expected and not
        // just that one was.
        failure = fmt::format("expected {} `{}`", wire_name(key.wire), key.record);
        break;
      // The remaining wires have a reader that has just refused this value, so asking it again
      // yields its error.
      default: {
        auto typed = [&]() -> std::string {
          // Each case must name the same type as in wire_value_fits. With another type the read
          // could succeed, and error() on a success is undefined behaviour.
          switch (key.wire) {
            case Wire::Text: return base::json::from_value<std::string>(*v).error().message;
            case Wire::Bool: return base::json::from_value<bool>(*v).error().message;
            case Wire::Int32: return base::json::from_value<std::int32_t>(*v).error().message;
            case Wire::Int64: return base::json::from_value<std::int64_t>(*v).error().message;
            case Wire::UInt32: return base::json::from_value<std::uint32_t>(*v).error().message;
            case Wire::UInt64: return base::json::from_value<std::uint64_t>(*v).error().message;
            case Wire::Number: return base::json::from_value<double>(*v).error().message;
            // Runs the byte reader a second time, but only on the failing path.
            case Wire::Bytes: return base::json::from_value<std::vector<std::uint8_t>>(*v).error().message;
            case Wire::TextMap:
              return base::json::from_value<std::map<std::string, std::string>>(*v).error().message;
            case Wire::TextList: return base::json::from_value<std::vector<std::string>>(*v).error().message;
            // Record and RecordList do not come here, because the outer switch takes them; the
            // case completes the inner one.
            default: return std::string(wire_name(key.wire));
          }
        };
        // Called once and at once; the lambda exists so that each case can return its message
        // directly.
        failure = typed();
      }
    }
    // Same wrapper as decode_arg uses, so both report a mismatch in one form.
    return std::unexpected(invalid_args_text(call.name, key.key, failure));
  }
  // The value fits, or, for records, has the right outer shape.
  return {};
}

// Gives a call the failures that belong to dispatch first: unknown name, state, then arguments in
// order. One that passes them all is rejected with an IO error, so the call never resolves.
void not_built_body(const DispatchContext& ctx, CommandCall& call) {
  // Looked up by the call's name because the body signature does not carry the entry.
  const CommandEntry* entry = find_command(call.name);
  if (entry == nullptr) {
    // A string rejection, since an unknown name is a dispatch failure.
    reject_text(call, not_found_text(call.name));
    return;
  }
  // State comes before arguments, the order in which the bodies in bodies_markups.cpp decode, so a
  // call with both faults reports the state.
  if (entry->needs_state && ctx.state == nullptr) {
    reject_text(call, state_not_managed_text(call.name));
    return;
  }
  // An entry without keys skips the loop. Otherwise the declared order decides which of several
  // bad arguments is reported.
  for (const ArgKey& key : entry->keys) {
    // The text is complete as it comes back; it only needs quoting as JSON, which reject_text
    // does.
    if (auto ok = check_declared_arg(call, key); !ok) {
      reject_text(call, ok.error());
      // Leaving here keeps the call to one answer; going on would reject it again.
      return;
    }
  }
  // An object with a code and not a string: the call was well formed, and the command is what
  // failed.
  reject_error(call, CommandError::from(QwError::Io(fmt::format("command {} is not built yet", call.name))));
}

}  // namespace qw::app::dispatch
