// The declared results of the commands: one row per command with what a
// successful call answers. The dispatch and the typed-bindings catalogue
// derive from these rows instead of copying them. Every command but `ping`
// answers a failure with CommandError; `ping` has no error form.
//
// A success type is a named record (by the name its json_record declares), a
// list or a nullable of one, a string, a nullable string, a list of strings,
// a boolean, an i64, a u64, or unit. On the bridge unit is `null`, an empty
// list `[]`, and an absent nullable value `null` (`result_json`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.hpp"

namespace qw::app::commands {

// What a success value looks like on the bridge. A new shape also needs a builder in `result` and,
// for `answers` to recognise its C++ type, a specialization of result_type_trait.
enum class ResultShape : std::uint8_t {
  Unit,
  Record,
  RecordList,
  NullableRecord,
  String,
  NullableString,
  StringList,
  Boolean,
  I64,
  U64,
};

// A shape and, where the shape calls for one, a record name; both count in a comparison.
// `list("Worksheet")` and `record("Worksheet")` therefore differ although they name the same
// record.
struct ResultType {
  ResultShape shape = ResultShape::Unit;
  // A view that owns nothing: the characters must outlive the ResultType. The table passes string
  // literals, which live as long as the program.
  std::string_view record;  // the record's name for the three record shapes, else empty
  // Compares the name's characters and not its address, so a literal from the table equals the
  // same name taken from a record's declaration. `answers` depends on this.
  friend constexpr bool operator==(const ResultType&, const ResultType&) = default;
};

namespace result {
// These builders keep shape and name consistent: those that take a name set one of the three
// record shapes, the others leave the name empty. Being constexpr, they let the whole table be a
// compile-time constant.
constexpr ResultType unit() { return {ResultShape::Unit, {}}; }
constexpr ResultType record(std::string_view name) { return {ResultShape::Record, name}; }
// `name` is the element's record, not a name for the list: `list("Source")` is an array of Source
// records.
constexpr ResultType list(std::string_view name) { return {ResultShape::RecordList, name}; }
constexpr ResultType nullable(std::string_view name) { return {ResultShape::NullableRecord, name}; }
constexpr ResultType string() { return {ResultShape::String, {}}; }
constexpr ResultType nullable_string() { return {ResultShape::NullableString, {}}; }
// A list of strings has its own shape because `list` needs a record name and a string has none.
constexpr ResultType string_list() { return {ResultShape::StringList, {}}; }
constexpr ResultType boolean() { return {ResultShape::Boolean, {}}; }
constexpr ResultType i64() { return {ResultShape::I64, {}}; }
constexpr ResultType u64() { return {ResultShape::U64, {}}; }
}  // namespace result

// One row of the table. `has_error` comes last with a default, so a row leaves it out unless the
// command has no error form, as `ping` does by passing false.
struct CommandResult {
  std::string_view command;
  ResultType success;
  bool has_error = true;  // answers CommandError on failure
};

// In the catalogue's registration order, grouped by success type.
inline constexpr CommandResult kCommandResults[] = {
    {"open_external_url", result::unit()},
    {"project_close", result::unit()},
    {"project_setting_set", result::unit()},
    {"user_setting_set", result::unit()},
    {"sources_refresh", result::unit()},
    {"sources_refresh_one", result::unit()},
    {"sources_remove", result::unit()},
    {"sources_pause", result::unit()},
    {"sources_resume", result::unit()},
    {"sources_ignore_remove", result::unit()},
    {"hidden_folders_remove", result::unit()},
    {"worksheets_update", result::unit()},
    {"worksheets_delete", result::unit()},
    {"worksheets_reorder", result::unit()},
    {"worksheet_columns_reconcile", result::unit()},
    {"worksheet_column_set_widths", result::unit()},
    {"worksheet_column_set_wraps", result::unit()},
    {"worksheet_row_set_heights", result::unit()},
    {"column_presets_delete", result::unit()},
    {"layers_create", result::unit()},
    {"layers_set_visible", result::unit()},
    {"layers_reorder", result::unit()},
    {"page_dimensions_set", result::unit()},
    {"property_schemas_add_option", result::unit()},
    {"property_schemas_delete", result::unit()},
    {"property_schemas_reorder", result::unit()},
    {"versions_link", result::unit()},
    {"versions_unlink", result::unit()},
    {"versions_reorder", result::unit()},
    {"stamps_save", result::unit()},
    {"stamps_delete", result::unit()},
    {"signatures_save", result::unit()},
    {"signatures_delete", result::unit()},
    {"export_write_file", result::unit()},
    {"export_open_path", result::unit()},
    {"csv_export", result::unit()},
    {"worksheets_export_xlsx", result::unit()},
    {"field_defs_delete", result::unit()},
    {"field_defs_reorder", result::unit()},
    {"field_defs_flip_scope", result::unit()},
    {"fields_set", result::unit()},
    {"mcp_render_complete", result::unit()},
    {"mcp_render_failed", result::unit()},
    {"worksheets_rename", result::list("ExportedChange")},
    {"worksheet_columns_upsert", result::list("ExportedChange")},
    {"worksheet_columns_delete", result::list("ExportedChange")},
    {"worksheet_rows_add", result::list("ExportedChange")},
    {"worksheet_rows_delete", result::list("ExportedChange")},
    {"formula_column_rename", result::list("ExportedChange")},
    {"formula_set_lookup_table", result::list("ExportedChange")},
    {"formula_set_key_column", result::list("ExportedChange")},
    {"worksheets_set_column_default_formula", result::record("SolveAccepted")},
    {"formula_apply_edit", result::record("SolveAccepted")},
    {"formula_apply_range", result::record("SolveAccepted")},
    {"formula_undo", result::record("SolveAccepted")},
    {"formula_redo", result::record("SolveAccepted")},
    {"solve_cells_stream", result::record("SolveAccepted")},
    {"solve_viewport_stream", result::record("SolveAccepted")},
    {"worksheets_create", result::record("Worksheet")},
    {"worksheets_duplicate", result::record("Worksheet")},
    {"worksheets_ensure_live", result::record("Worksheet")},
    {"csv_import_commit", result::record("Worksheet")},
    {"open_path_take", result::nullable_string()},
    {"project_setting_get", result::nullable_string()},
    {"user_setting_get", result::nullable_string()},
    {"formula_cell_raw", result::nullable_string()},
    {"field_defs_create", result::record("FieldDefinition")},
    {"field_defs_update", result::record("FieldDefinition")},
    {"field_defs_update_key", result::record("FieldDefinition")},
    {"layers_rename", result::record("LayerSweepResult")},
    {"layers_delete", result::record("LayerSweepResult")},
    {"layers_normalize_default", result::record("LayerSweepResult")},
    {"markups_apply_change", result::record("MarkupChangeResponse")},
    {"markups_apply_changes", result::record("MarkupChangeResponse")},
    {"markup_extrusion_set", result::record("MarkupChangeResponse")},
    {"resolve_document_id", result::string()},
    {"fields_get", result::string()},
    {"updater_backup_preferences", result::string()},
    {"column_presets_save", result::record("ColumnPreset")},
    {"bpx_import_commit", result::record("ColumnPreset")},
    {"image_import", result::record("ImportedMedia")},
    {"media_import_bytes", result::record("ImportedMedia")},
    {"page_scale_set", result::record("PageScaleWriteReceipt")},
    {"page_scale_set_all", result::record("PageScaleWriteReceipt")},
    {"project_create", result::record("ProjectMeta")},
    {"project_rename", result::record("ProjectMeta")},
    {"property_schemas_create", result::record("PropertySchema")},
    {"property_schemas_update", result::record("PropertySchema")},
    {"field_defs_has_values", result::boolean()},
    {"cancel_solve", result::boolean()},
    {"versions_for_document", result::list("VersionInfo")},
    {"versions_list_all", result::list("VersionInfo")},
    {"worksheet_columns_list", result::list("WorksheetColumn")},
    {"column_presets_apply", result::list("WorksheetColumn")},
    {"worksheet_rows_list", result::list("WorksheetRow")},
    {"worksheet_rows_query", result::list("WorksheetRow")},
    {"property_schemas_meta_keys", result::string_list()},
    {"formula_shift_refs", result::string_list()},
    {"bpx_import_preview", result::record("BpxPreview")},
    {"column_presets_preview_apply", result::record("ColumnPresetApplyPreview")},
    {"csv_import_preview", result::record("CsvPreview")},
    {"diagnostics_bundle", result::record("DiagnosticsSummary")},
    {"hidden_folders_add", result::record("HiddenFolder")},
    {"sources_ignore_add", result::record("IgnoredPath")},
    {"layers_list", result::record("LayersList")},
    {"markups_measures", result::record("MarkupMeasures")},
    {"mcp_install_info", result::record("McpInstallInfo")},
    {"project_open", result::record("OpenProjectResult")},
    {"worksheet_rows_packed", result::record("PackedRows")},
    {"markups_reconvert_units", result::record("ReconvertResponse")},
    {"sources_add", result::record("Source")},
    {"mcp_activity_feed_list", result::list("ActivityFeedRow")},
    {"formula_snapshot_sheet_cells", result::list("CellSnapshot")},
    {"column_presets_list", result::list("ColumnPreset")},
    {"worksheets_get_duplicate_keys", result::list("DuplicateKeyGroup")},
    {"field_defs_list", result::list("FieldDefinition")},
    {"file_graph_list", result::list("FileTreeNode")},
    {"hidden_folders_list", result::list("HiddenFolder")},
    {"sources_ignored_list", result::list("IgnoredPath")},
    {"markups_load", result::list("MarkupRow")},
    {"page_dimensions_list", result::list("PageDim")},
    {"page_scales_list", result::list("PageScale")},
    {"worksheets_promoted_targets", result::list("PromotedSheetTarget")},
    {"property_schemas_list", result::list("PropertySchema")},
    {"signatures_list", result::list("SavedSignature")},
    {"stamps_list", result::list("SavedStamp")},
    {"file_graph_search", result::list("SearchResult")},
    {"sources_list", result::list("Source")},
    {"worksheets_list", result::list("Worksheet")},
    {"worksheet_column_sizing_list", result::list("WorksheetColumnSizing")},
    {"worksheet_row_sizing_list", result::list("WorksheetRowSizing")},
    {"mcp_connection_latest", result::nullable("ActivityFeedRow")},
    {"project_current", result::nullable("OpenProjectResult")},
    {"page_scale_get", result::nullable("PageScale")},
    {"mcp_changeset_revert", result::i64()},
    {"page_scales_restore", result::u64()},
    {"ping", result::string(), false},
};

// Written out by hand and not derived from the table, so that adding or dropping a row without
// touching this number stops the build at the assertion below.
inline constexpr std::size_t kCommandCount = 137;
static_assert(std::size(kCommandResults) == kCommandCount, "one row per command");

// Compares each row with the rows after it, so a pair is looked at once: 137 rows make 137 * 136 /
// 2 = 9316 comparisons. Being consteval, it runs during compilation and costs nothing at run time.
consteval bool command_names_unique() {
  for (std::size_t i = 0; i < std::size(kCommandResults); ++i)
    for (std::size_t j = i + 1; j < std::size(kCommandResults); ++j)
      if (kCommandResults[i].command == kCommandResults[j].command) return false;
  return true;
}
// The lookup below stops at the first match, so a second row of the same name would be unreachable
// and its declared type silently ignored.
static_assert(command_names_unique(), "a command is declared once");

// The largest std::size_t, which no row index can reach. Zero would not do, since it is the index
// of the first row, `open_external_url`. Test for this value before indexing the table.
inline constexpr std::size_t kNoCommand = static_cast<std::size_t>(-1);

// The index of the row of `command` in kCommandResults, or kNoCommand.
constexpr std::size_t command_result_index(std::string_view command) {
  // A linear scan for an exact, case-sensitive match: "project_close" gives 1, "Project_Close"
  // gives kNoCommand. It is constexpr so that `answers` can be evaluated in a static_assert as
  // well as at run time.
  for (std::size_t i = 0; i < std::size(kCommandResults); ++i)
    if (kCommandResults[i].command == command) return i;
  return kNoCommand;
}

// The row of `command`, or null for a name that is no command.
inline const CommandResult* find_command_result(std::string_view command) {
  const std::size_t i = command_result_index(command);
  // The pointer leads into the constant table: it stays valid for the whole program and the caller
  // must not free it.
  return i == kNoCommand ? nullptr : &kCommandResults[i];
}

// The success value of a command that answers no value.
struct Unit {
  // Unit has no state, so two of them are equal by definition.
  friend constexpr bool operator==(Unit, Unit) = default;
};
// Gives Unit a JSON form without declaring a record for it; the value itself is unnamed because
// there is nothing in it to read.
inline void write_json(std::string& out, Unit) { base::json::write_null(out); }

namespace detail {
// Declared without a definition on purpose of the lookup: a type that matches no specialization
// below fails to compile when its `value` is asked for, instead of being given some default shape.
template <class T>
struct result_type_trait;
template <>
struct result_type_trait<Unit> {
  static constexpr ResultType value = result::unit();
};
// Specializations match the exact type and no conversion applies, so a bool is not taken for an
// integer, nor an integer for a bool.
template <>
struct result_type_trait<bool> {
  static constexpr ResultType value = result::boolean();
};
template <>
struct result_type_trait<std::string> {
  static constexpr ResultType value = result::string();
};
// Signed and unsigned are separate shapes. A body that returns std::uint64_t does not match the
// row of `mcp_changeset_revert`, which declares i64, though both print as JSON numbers.
template <>
struct result_type_trait<std::int64_t> {
  static constexpr ResultType value = result::i64();
};
template <>
struct result_type_trait<std::uint64_t> {
  static constexpr ResultType value = result::u64();
};
// A full specialization is chosen ahead of the partial one for optionals of records further down,
// so an optional string keeps its own shape.
template <>
struct result_type_trait<std::optional<std::string>> {
  static constexpr ResultType value = result::nullable_string();
};
template <>
struct result_type_trait<std::vector<std::string>> {
  static constexpr ResultType value = result::string_list();
};
// Takes the name from the record's own declaration. Renaming a record there without changing its
// rows makes `answers` return false for the commands that return it.
template <base::json::HasRecord T>
struct result_type_trait<T> {
  static constexpr ResultType value = result::record(base::json::record_of<T>.name);
};
// The constraint is on the element, so the shape is RecordList with the element's name. A vector
// whose element has no declared record finds no match here; std::string elements are covered by
// the full specialization above.
template <base::json::HasRecord T>
struct result_type_trait<std::vector<T>> {
  static constexpr ResultType value = result::list(base::json::record_of<T>.name);
};
// The optional counterpart: presence is a property of the value, so the declared type is the same
// whether or not a record is there.
template <base::json::HasRecord T>
struct result_type_trait<std::optional<T>> {
  static constexpr ResultType value = result::nullable(base::json::record_of<T>.name);
};
}  // namespace detail

// The declared shape of the C++ success type T (a declared record, a list or
// an optional of one, or a primitive), for checking a body against its row.
template <class T>
inline constexpr ResultType result_type_of = detail::result_type_trait<T>::value;

// True when T is the success type that the row of `command` declares.
template <class T>
constexpr bool answers(std::string_view command) {
  const std::size_t i = command_result_index(command);
  // The index is tested first, so an unknown name gives false without reading the table. For
  // `open_path_take`, which declares a nullable string, `std::optional<std::string>` gives true
  // and plain `std::string` gives false; for `project_close`, Unit gives true.
  return i != kNoCommand && kCommandResults[i].success == result_type_of<T>;
}

// The JSON text of a success value: unit and absent values as `null`, lists
// as arrays (`[]` when empty).
template <class T>
std::string result_json(const T& value) {
  // Takes no command name and so cannot tell whether T is the type a row declares; that check
  // belongs to `answers`. The form follows from the static type T.
  return base::json::to_string(value);
}

}  // namespace qw::app::commands
