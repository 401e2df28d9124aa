// The program's catalogue read from the command table: order, modes,
// parameters, results and docs of the commands; which named types a
// command enters; the typed events; and the agreement between what the
// bindings send and what the invoke handler decodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/bindings/describe.hpp"
#include "base/bindings/typescript.hpp"
#include "base/json/value.hpp"
#include "quarrow/bindings/catalogue.hpp"
#include "quarrow/bindings/commands.hpp"
#include "quarrow/bindings/writer_samples.hpp"
#include "quarrow/commands/app_handle.hpp"
#include "quarrow/commands/project.hpp"
#include "quarrow/db/user_schema.hpp"
#include "quarrow/dispatch/invoke.hpp"
#include "quarrow/dispatch/table.hpp"
#include "quarrow/events.hpp"
#include "quarrow/spreadsheet/solve_stream.hpp"
#include "quarrow/state/app_state.hpp"
#include "tests/quarrow/support/dispatch_harness.hpp"
#include "tests/quarrow/support/event_recorder.hpp"
#include "tests/quarrow/support/state_fakes.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::app::bindings_commands_test {
namespace {

namespace bb = base::bindings;
using Names = std::vector<std::string>;
using NameSet = std::set<std::string>;

// Built on the first call and shared by the tests, which only read it. Because it lives until the
// program ends, `command` can hand out references into it.
const bb::Catalogue& program_catalogue() {
  static const bb::Catalogue cat = bindings::build_catalogue();
  return cat;
}

// Finds a command's description by name with a linear search. An unknown name records a failure
// and yields an empty description. A fatal assertion can't be used here, since those return
// without a value.
const bb::CommandDesc& command(const std::string& name) {
  for (const auto& c : program_catalogue().commands)
    if (c.name == name) return c;
  ADD_FAILURE() << "no command " << name;
  // Static so that the returned reference stays valid after the call.
  static const bb::CommandDesc none;
  return none;
}

// Builds the expected sets from the rows of the command table and the actual ones from the
// catalogue, then compares them. The lists of names therefore need no upkeep here when a command
// is added.
TEST(BindingsCommandTable, OrderModesAndParameterlessCommands) {
  // The catalogue lists the table's commands, each once, in the table's order.
  const auto& cmds = program_catalogue().commands;
  const auto table = dispatch::command_table();
  // Fatal, because the loop below indexes both lists with one counter.
  ASSERT_EQ(cmds.size(), table.size());
  for (std::size_t i = 0; i < cmds.size(); ++i) EXPECT_EQ(cmds[i].name, table[i].name) << i;

  // Async and without parameters exactly where the table's rows say so.
  NameSet async;
  NameSet without_params;
  for (const dispatch::CommandEntry& entry : table) {
    // The mode in the row is what makes a command count as asynchronous; the size of the resulting
    // set must agree with the constant kept beside the table.
    if (entry.mode == dispatch::Mode::Async) async.emplace(entry.name);
    if (entry.keys.empty()) without_params.emplace(entry.name);
  }
  EXPECT_EQ(async.size(), dispatch::kAsyncCommandCount);
  // Keeps the comparison at the end from passing merely because both sets are empty.
  EXPECT_FALSE(without_params.empty());
  NameSet got_async;
  NameSet got_without;
  for (const auto& c : cmds) {
    if (c.is_async) got_async.insert(c.name);
    if (c.params.empty()) got_without.insert(c.name);
    // Only ping answers a plain value; every other command has the error side.
    if (c.name == "ping") {
      EXPECT_EQ(c.result, bb::CommandDesc::Result::Plain);
    } else {
      EXPECT_EQ(c.result, bb::CommandDesc::Result::OkOrError) << c.name;
      EXPECT_EQ(bb::typescript_type(c.error), "CommandError") << c.name;
    }
  }
  // Comparing sets of names, not only counts, makes a failure print which commands differ.
  EXPECT_EQ(got_async, async);
  EXPECT_EQ(got_without, without_params);
}

// Sorts commands into those without a doc, those whose doc must contain a given marker word, and
// the rest, such as `ping`, which only need some doc. Writing a doc for a command in the first
// list makes the test fail until the name is taken out of that list.
TEST(BindingsCommandTable, DocsAreEmptyOrKeepTheirMarkerWord) {
  const NameSet empty{
      "project_create", "project_open", "project_close", "project_setting_get", "project_setting_set",
      "user_setting_get", "user_setting_set", "sources_add", "sources_refresh", "sources_ignore_add",
      "sources_ignore_remove", "sources_ignored_list", "hidden_folders_add", "hidden_folders_remove",
      "hidden_folders_list", "file_graph_search", "worksheets_list", "worksheets_create",
      "worksheet_columns_list", "worksheet_rows_list", "worksheet_rows_query", "worksheets_ensure_live",
      "column_presets_list", "column_presets_save", "column_presets_delete", "markups_load",
      "markups_apply_change", "markups_apply_changes", "layers_list", "layers_create", "layers_set_visible",
      "layers_reorder", "property_schemas_list", "property_schemas_create", "property_schemas_update",
      "property_schemas_add_option", "property_schemas_delete", "property_schemas_reorder",
      "property_schemas_meta_keys", "versions_link", "versions_unlink", "versions_reorder", "stamps_save",
      "stamps_list", "stamps_delete", "signatures_save", "signatures_list", "signatures_delete",
      "csv_import_preview", "bpx_import_preview", "bpx_import_commit", "worksheets_export_xlsx",
      "field_defs_list", "field_defs_create", "field_defs_update", "field_defs_delete", "field_defs_reorder",
      "field_defs_flip_scope", "mcp_activity_feed_list", "updater_backup_preferences", "diagnostics_bundle"};
  // A set drops duplicates silently, so a name entered twice would show up here as a smaller
  // count.
  ASSERT_EQ(empty.size(), 61u);
  // Maps a command to the word that its doc must contain, followed by a colon and a space.
  const std::map<std::string, std::string> markers{
      {"open_path_take", "DEPENDENCY"},
      {"project_current", "DEPENDENCY"},
      {"sources_list", "DEPENDENCY"},
      {"sources_refresh_one", "NARRATIVE"},
      {"sources_remove", "DEPENDENCY"},
      {"sources_pause", "NARRATIVE"},
      {"sources_resume", "NARRATIVE"},
      {"worksheets_promoted_targets", "NARRATIVE"},
      {"worksheets_update", "NARRATIVE"},
      {"worksheets_rename", "NARRATIVE"},
      {"worksheets_delete", "NARRATIVE"},
      {"worksheets_duplicate", "NARRATIVE"},
      {"worksheets_reorder", "NARRATIVE"},
      {"worksheet_columns_upsert", "NARRATIVE"},
      {"worksheet_columns_delete", "NARRATIVE"},
      {"worksheet_columns_reconcile", "NARRATIVE"},
      {"worksheets_set_column_default_formula", "NARRATIVE"},
      {"worksheets_get_duplicate_keys", "NARRATIVE"},
      {"worksheet_rows_packed", "PERF"},
      {"worksheet_rows_add", "NARRATIVE"},
      {"worksheet_rows_delete", "NARRATIVE"},
      {"worksheet_column_sizing_list", "NARRATIVE"},
      {"worksheet_row_sizing_list", "NARRATIVE"},
      {"worksheet_column_set_widths", "NARRATIVE"},
      {"worksheet_column_set_wraps", "NARRATIVE"},
      {"worksheet_row_set_heights", "NARRATIVE"},
      {"column_presets_apply", "NARRATIVE"},
      {"column_presets_preview_apply", "SAFETY"},
      {"markup_extrusion_set", "NARRATIVE"},
      {"versions_for_document", "NARRATIVE"},
      {"versions_list_all", "NARRATIVE"},
      {"image_import", "DEPENDENCY"},
      {"media_import_bytes", "DEPENDENCY"},
      {"export_write_file", "SAFETY"},
      {"csv_import_commit", "DEPENDENCY"},
      {"csv_export", "DEPENDENCY"},
      {"field_defs_update_key", "DEPENDENCY"},
      {"field_defs_has_values", "SAFETY"},
      {"fields_get", "DEPENDENCY"},
      {"fields_set", "DEPENDENCY"},
      {"formula_apply_edit", "NARRATIVE"},
      {"formula_undo", "NARRATIVE"},
      {"formula_snapshot_sheet_cells", "DEPENDENCY"},
      {"formula_shift_refs", "NARRATIVE"},
      {"solve_cells_stream", "DEPENDENCY"},
      {"solve_viewport_stream", "DEPENDENCY"},
      {"cancel_solve", "DEPENDENCY"},
      {"mcp_connection_latest", "DEPENDENCY"},
      {"mcp_changeset_revert", "DEPENDENCY"},
      {"mcp_install_info", "DEPENDENCY"},
  };
  for (const auto& c : program_catalogue().commands) {
    SCOPED_TRACE(c.name);
    // Holds in both directions: a listed command must have no doc, and an unlisted one must have
    // some.
    EXPECT_EQ(c.doc.empty(), empty.contains(c.name));
    if (auto m = markers.find(c.name); m != markers.end()) {
      // The marker may stand anywhere in the doc, not just at its start.
      EXPECT_NE(c.doc.find(m->second + ": "), std::string::npos) << c.doc;
    }
  }
  // What the program does, not what an older note said.
  EXPECT_NE(command("ping").doc.find("\"pong: \""), std::string::npos);
  // The doc names the argument in camelCase, the form that callers of the generated method see.
  EXPECT_NE(command("csv_export").doc.find("`writeBom` decides the byte order mark"), std::string::npos);
}

// Checks chosen commands by the TypeScript text of their parameters and result, and then the
// integer widths that this text can't show.
TEST(BindingsCommandTable, ParametersAndResultsOfChosenCommands) {
  struct Case {
    const char* name;
    Names params;
    const char* param_types;  // joined by ", "
    const char* ok;
  };
  // The rows cover the different forms of a type: an optional adds "| null", a list adds "[]", a
  // string map becomes a Partial record, bytes become a number list, and a command with nothing to
  // return answers null. Parameter names are in snake_case here, as the catalogue holds them.
  const std::vector<Case> cases{
      {"ping", {"message"}, "string", "string"},
      {"project_create", {"file_path", "name"}, "string, string", "ProjectMeta"},
      {"project_current", {}, "", "OpenProjectResult | null"},
      {"project_setting_get", {"key"}, "string", "string | null"},
      {"markups_apply_change", {"change", "active_sheet_id"}, "MarkupChange, string | null", "MarkupChangeResponse"},
      {"markups_apply_changes",
       {"changes", "active_sheet_id"},
       "MarkupChange[], string | null",
       "MarkupChangeResponse"},
      {"diagnostics_bundle", {"dest", "fe_error_log"}, "string, string | null", "DiagnosticsSummary"},
      {"mcp_install_info", {}, "", "McpInstallInfo"},
      {"page_scales_restore", {"content_hash", "entries"}, "string, PageScalePatchEntry[]", "number"},
      {"file_graph_list", {"include_ignored"}, "boolean | null", "FileTreeNode[]"},
      {"file_graph_search", {"query", "filters"}, "string, Partial<{ [key in string]: string }>", "SearchResult[]"},
      {"media_import_bytes", {"bytes"}, "number[]", "ImportedMedia"},
      {"formula_apply_edit", {"sheet_id", "row_id", "col", "raw"}, "string, string, number, string", "SolveAccepted"},
      {"formula_undo", {"sheet_id"}, "string", "ReplayAccepted"},
      {"project_close", {}, "", "null"},
      {"resolve_document_id", {"content_hash"}, "string", "string"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const bb::CommandDesc& c = command(k.name);
    Names params;
    std::string types;
    for (const auto& p : c.params) {
      params.push_back(p.name);
      // Puts a separator before every type but the first, so "string" followed by "string | null"
      // gives "string, string | null". The parentheses are needed: without them the conditional
      // would take the whole sum as its second branch, and the first parameter's type would be
      // lost.
      types += (types.empty() ? "" : ", ") + bb::typescript_type(p.type);
    }
    EXPECT_EQ(params, k.params);
    EXPECT_EQ(types, k.param_types);
    EXPECT_EQ(bb::typescript_type(c.ok), k.ok);
  }
  // The widths behind `number`.
  EXPECT_EQ(command("page_scales_restore").ok, bb::TypeDesc::of(bb::Primitive::U64));
  EXPECT_EQ(command("mcp_changeset_revert").ok, bb::TypeDesc::of(bb::Primitive::I64));
  // Parameter 2 is `col`, after `sheet_id` and `row_id`.
  EXPECT_EQ(command("formula_apply_edit").params[2].type, bb::TypeDesc::of(bb::Primitive::U32));
  EXPECT_EQ(command("page_scale_get").params[1].type, bb::TypeDesc::of(bb::Primitive::I32));
  EXPECT_EQ(command("page_dimensions_set").params[1].type, bb::TypeDesc::of(bb::Primitive::I64));
  EXPECT_EQ(command("media_import_bytes").params[0].type, bb::TypeDesc::list(bb::TypeDesc::of(bb::Primitive::U8)));
}

// The named types that describing `command` adds to `c`.
NameSet entered_by_command(bb::TypeCollection& c, std::string_view command) {
  // Looks up the command's own table row, so that it can be described alone as a span of one
  // entry.
  const dispatch::CommandEntry* row = dispatch::find_command(command);
  // The expectation records the failure and the next line leaves with an empty set. A fatal
  // assertion would not compile in a function that returns a value.
  EXPECT_NE(row, nullptr) << command;
  if (row == nullptr) return {};
  // As with a single type, the names are noted before describing, and what appears afterwards is
  // what the command brought in.
  const Names before = c.names();
  (void)bindings::describe_commands(c, std::span(row, 1));
  NameSet added;
  for (const auto& n : c.names())
    if (std::find(before.begin(), before.end(), n) == before.end()) added.insert(n);
  return added;
}

// Runs short sequences of commands over one collection and checks what each step adds. A step
// lists only types that no earlier step in its sequence entered, so the order of steps matters:
// CommandError always belongs to the first.
TEST(BindingsCommandTable, CommandsEnterExactlyTheTypesTheyReach) {
  struct Step {
    const char* command;
    NameSet added;
  };
  const NameSet exported_change{"CellKey", "CellValue", "ChangeCause", "ExportedChange", "FormulaError",
                                "RefCode", "RefDetail", "RefSource"};
  // What `markups_apply_change` adds after `markups_load`, which has already entered MarkupRow and
  // CommandError.
  NameSet apply_change{"MarkupChange", "MeasurementEntry", "MarkupChangeResponse", "WorksheetRow", "RowSource",
                       "WorksheetColumn", "ColumnSource"};
  // The command also reaches ExportedChange and with it the types below that one, so their names
  // are merged in.
  apply_change.insert(exported_change.begin(), exported_change.end());
  // To add a step, list just its new types. `project_open`, for example, doesn't repeat
  // ProjectMeta, because `project_create` ran before it.
  const std::vector<std::vector<Step>> sequences{
      {{"csv_import_preview",
        {"CsvPreview", "CsvEncoding", "CsvDelimiter", "ColumnStatus", "CsvColumnPreview", "CsvColType",
         "CsvDialect", "CommandError"}},
       {"csv_import_commit", {"CsvImportOptions", "CsvImportColumn", "Worksheet"}}},
      {{"markups_load", {"MarkupRow", "CommandError"}}, {"markups_apply_change", apply_change}},
      {{"project_create", {"ProjectMeta", "CommandError"}},
       {"project_open", {"OpenProjectResult", "Source", "FileTreeNode"}}},
  };
  for (const auto& steps : sequences) {
    // One collection per sequence: sharing happens between the steps of a sequence, not between
    // sequences.
    bb::TypeCollection c;
    for (const Step& s : steps) EXPECT_EQ(entered_by_command(c, s.command), s.added) << s.command;
    // A second pass after all steps have run: every type is known by then, so describing a command
    // again must add nothing.
    for (const Step& s : steps) EXPECT_EQ(entered_by_command(c, s.command), NameSet{}) << s.command << " again";
  }
}

// Every named type that the commands and events reach, one entry each.
TEST(BindingsCommandTable, NamedTypesOfTheWholeCatalogue) {
  // Compared as a vector, so a new name has to go in at its sorted place. The order is by
  // character code, with capitals before small letters: "ImportStarted" precedes "ImportedMedia",
  // and "CsvColType" precedes "CsvColumnPreview".
  const Names want{"ActivityFeedRow",
                   "BpxChoiceItem",
                   "BpxColType",
                   "BpxColumnPreview",
                   "BpxColumnStatus",
                   "BpxImportColumn",
                   "BpxImportOptions",
                   "BpxPreview",
                   "CellKey",
                   "CellSnapshot",
                   "CellStatus",
                   "CellTarget",
                   "CellValue",
                   "ChangeCause",
                   "ColumnPreset",
                   "ColumnPresetApplyPreview",
                   "ColumnSource",
                   "ColumnStatus",
                   "ColumnWidthUpdate",
                   "ColumnWrapUpdate",
                   "CommandError",
                   "CsvColType",
                   "CsvColumnPreview",
                   "CsvDelimiter",
                   "CsvDialect",
                   "CsvEncoding",
                   "CsvExportOptions",
                   "CsvImportColumn",
                   "CsvImportOptions",
                   "CsvPreview",
                   "DiagnosticsSummary",
                   "DuplicateKeyGroup",
                   "ExportedChange",
                   "ExternalChangeRefresh",
                   "FieldDefinition",
                   "FileIngested",
                   "FileMissing",
                   "FileTreeNode",
                   "FormulaError",
                   "HiddenFolder",
                   "IgnoredPath",
                   "ImportFinished",
                   "ImportStarted",
                   "ImportedMedia",
                   "LayerInfo",
                   "LayerSweepResult",
                   "LayersList",
                   "MarkupChange",
                   "MarkupChangeResponse",
                   "MarkupMeasure",
                   "MarkupMeasures",
                   "MarkupRow",
                   "McpInstallInfo",
                   "MeasurementEntry",
                   "OpenPathRequested",
                   "OpenProjectResult",
                   "PackedRows",
                   "PageDim",
                   "PageDimInput",
                   "PageScale",
                   "PageScalePatchEntry",
                   "PageScaleValue",
                   "PageScaleWriteReceipt",
                   "ProjectMeta",
                   "PromotedSheetTarget",
                   "PropertySchema",
                   "RangeEdit",
                   "ReconvertResponse",
                   "RefCode",
                   "RefDetail",
                   "RefSource",
                   "RelabeledOverride",
                   "ReplayAccepted",
                   "RowHeightUpdate",
                   "RowSource",
                   "SavedSignature",
                   "SavedStamp",
                   "SearchResult",
                   "ShiftRefItem",
                   "SolveAccepted",
                   "SolveBatchEvent",
                   "SolveCellEvent",
                   "SolveDiagnosticsDto",
                   "SolveRequest",
                   "SolveStreamEvent",
                   "SolveTerminal",
                   "SolveViewportBatchEvent",
                   "SolveViewportRequest",
                   "Source",
                   "SourceErrored",
                   "UserSettingEntry",
                   "UserSettingsLoaded",
                   "VersionInfo",
                   "ViewportCell",
                   "Worksheet",
                   "WorksheetColumn",
                   "WorksheetColumnSizing",
                   "WorksheetRow",
                   "WorksheetRowSizing",
                   "WrapMode",
                   "XlsxExportRequest"};
  // Checks the list above against its own count before it is compared, so adding or removing a
  // type means changing both.
  ASSERT_EQ(want.size(), 101u);
  EXPECT_EQ(program_catalogue().types.names(), want);
}

// Collects every field whose key may be left out altogether, written like `raw?: string | null`.
// That differs from a field that is merely nullable, whose key is still there with null as its
// value. Setting the flag on another field fails here until it is listed.
TEST(BindingsCommandTable, OptionalKeysAreTheFiveFlaggedFields) {
  NameSet flagged;
  for (const bb::NamedType* t : program_catalogue().types.entries()) {
    // Used for a record's fields and for those of each union variant. It records "Type.field", so
    // equal field names in different types stay apart.
    auto note = [&](const std::vector<bb::FieldDesc>& fields) {
      for (const auto& f : fields)
        if (f.optional_key) flagged.insert(t->name + "." + f.name);
    };
    // `get_if` gives null when the shape is another one, so a type that is neither a record nor a
    // union contributes nothing.
    if (const auto* r = std::get_if<bb::RecordShape>(&t->shape)) note(r->fields);
    if (const auto* u = std::get_if<bb::UnionShape>(&t->shape))
      for (const auto& v : u->variants) note(v.fields);
  }
  EXPECT_EQ(flagged, (NameSet{"MarkupRow.markupHeight", "MarkupRow.markupWallThickness", "FileTreeNode.isIgnored",
                              "FileTreeNode.ignoredPathId", "ExportedChange.raw"}));
}

// Follows event names through three places that must agree: the catalogue, the functions that the
// emitters call, and the generated TypeScript. If one of them drifted, a listener would wait on a
// name that is not sent.
TEST(BindingsEvents, NineEventsByKebabNameInNameOrder) {
  const auto& events = program_catalogue().events;
  Names names;
  Names payloads;
  for (const auto& e : events) {
    names.push_back(e.name);
    payloads.push_back(e.payload.name);
    // The event name is derived from the payload's type name: "FileMissing" gives "file-missing".
    // Renaming a payload type therefore renames its event.
    EXPECT_EQ(e.name, bb::kebab_case(e.payload.name));
  }
  EXPECT_EQ(names, (Names{"external-change-refresh", "file-ingested", "file-missing", "import-finished",
                          "import-started", "open-path-requested", "solve-stream-event", "source-errored",
                          "user-settings-loaded"}));
  EXPECT_EQ(payloads, (Names{"ExternalChangeRefresh", "FileIngested", "FileMissing", "ImportFinished",
                             "ImportStarted", "OpenPathRequested", "SolveStreamEvent", "SourceErrored",
                             "UserSettingsLoaded"}));
  // The names the emitters use are the derived ones.
  namespace json = base::json;
  // The tag selects the `event_name` overload for each payload type, so this asks for the names at
  // their source instead of reading them from the catalogue.
  const std::map<std::string, std::string_view> emitted{
      {"ExternalChangeRefresh", event_name(json::tag<ExternalChangeRefresh>)},
      {"FileIngested", event_name(json::tag<FileIngested>)},
      {"FileMissing", event_name(json::tag<FileMissing>)},
      {"ImportFinished", event_name(json::tag<ImportFinished>)},
      {"ImportStarted", event_name(json::tag<ImportStarted>)},
      {"OpenPathRequested", event_name(json::tag<OpenPathRequested>)},
      {"SolveStreamEvent", event_name(json::tag<spreadsheet::SolveStreamEvent>)},
      {"SourceErrored", event_name(json::tag<SourceErrored>)},
      {"UserSettingsLoaded", event_name(json::tag<db::UserSettingsLoaded>)},
  };
  // The map key is the type's name as text; its kebab-case form must equal what the emitter's
  // function returned.
  for (const auto& [type, name] : emitted) EXPECT_EQ(name, bb::kebab_case(type)) << type;

  auto ts = bb::write_typescript(program_catalogue());
  ASSERT_TRUE(ts.has_value()) << ts.error();
  // Position of the previous entry. Each entry must be found further on than the last, which
  // proves the order in the text as well as the presence of every line.
  std::size_t at = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // For FileIngested this builds the line `fileIngested:
    // ipc.makeEvent<FileIngested>("file-ingested"),` with its indentation and line break.
    const std::string entry = "  " + bb::lower_first(payloads[i]) + ": ipc.makeEvent<" + payloads[i] + ">(\"" +
                              names[i] + "\"),\n";
    const std::size_t found = ts->find(entry);
    // Fatal, because the "not found" value is the largest position: stored in `at`, it would make
    // every later order check fail too.
    ASSERT_NE(found, std::string::npos) << entry;
    EXPECT_GT(found, at) << entry << " out of name order";
    at = found;
  }
}

// Adding an event whose name is taken must return an error that carries the name and leave the
// table as it was, with the first entry still its only one.
TEST(BindingsEvents, ARepeatedNameIsRefused) {
  bb::TypeCollection c;
  bindings::EventTable events;
  // Registering returns a description that refers to the type, and the same description is then
  // offered twice.
  const bb::TypeDesc payload = bb::register_type<spreadsheet::SolveStreamEvent>(c);
  ASSERT_TRUE(bindings::add_event(events, payload).has_value());
  auto again = bindings::add_event(events, payload);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "Another event with name solve-stream-event is already registered!");
  EXPECT_EQ(events.size(), 1u);
}

// The conformance module checks writer output against every named type: each
// entry of the catalogue has at least one sample, each union every variant.
TEST(BindingsSamplesCoverage, EveryNamedTypeAndVariantHasAWriterSample) {
  const auto samples = bindings::writer_samples();
  // Groups the sample texts by type name, so that a union's variants can be looked for across all
  // samples of that type.
  std::map<std::string, std::vector<std::string>> by_type;
  for (const auto& s : samples) by_type[s.type].push_back(s.json);
  const auto cat = bindings::sampled_types_catalogue();
  for (const bb::NamedType* t : cat.types.entries()) {
    SCOPED_TRACE(t->name);
    if (t->name == "MarkupChange") continue;  // only ever read: no writer output exists
    const auto found = by_type.find(t->name);
    // Fatal, because the iterator is dereferenced below.
    ASSERT_NE(found, by_type.end());
    // A union needs a sample for each variant. For other shapes, one sample of the type is enough.
    if (const auto* u = std::get_if<bb::UnionShape>(&t->shape)) {
      for (const auto& v : u->variants) {
        // Looks for the tag as text, without parsing: CellStatus, whose tag key is `status`, needs
        // a sample containing `"status":"ok"` and one containing `"status":"error"`. This relies
        // on the writers putting no space after the colon.
        const std::string tag = "\"" + u->tag + "\":\"" + v.name + "\"";
        EXPECT_TRUE(std::any_of(found->second.begin(), found->second.end(),
                                [&](const std::string& j) { return j.find(tag) != std::string::npos; }))
            << v.name;
      }
    }
  }
}

// ------------------------------------------------- drift against dispatch

struct BindingsDriftAnswers final : dispatch::Responder {
  // Stores true for a resolved and false for a rejected call, next to the JSON text. A list is
  // kept instead of a single value so that a second answer to the same call would be noticed.
  void resolve(std::string json) override { answers.push_back({true, std::move(json)}); }
  void reject(std::string json) override { answers.push_back({false, std::move(json)}); }
  std::vector<std::pair<bool, std::string>> answers;
};

// What the bindings send for each command, given no arguments, is what the
// handler decodes: the first parameter the bindings require is the key the
// handler finds missing, and a command whose parameters are all optional runs.
TEST(BindingsDrift, EveryCommandWithNoArgumentsNamesTheFirstRequiredParameter) {
  // These objects live for the whole test because the context below holds plain pointers to them.
  // All commands run one after another on the same state, with files going to a temporary
  // directory.
  test_support::TempDir dir;
  state::AppState state;
  test_support::FakeServices services;
  test_support::HarnessAppHandle handle;
  handle.dir = dir.path();
  const dispatch::DispatchContext ctx{&handle, &state, &services, nullptr};
  for (const bb::CommandDesc& c : program_catalogue().commands) {
    SCOPED_TRACE(c.name);
    // A new responder for each command, so answers can't mix. It is shared because an asynchronous
    // call may still need it after `invoke_handler` has returned.
    auto responder = std::make_shared<BindingsDriftAnswers>();
    // The arguments are an empty object, so every required key is missing. The returned value must
    // say that the handler took the command; the answer itself comes through the responder.
    ASSERT_TRUE(dispatch::invoke_handler(ctx, dispatch::CommandCall{c.name, base::json::Object{}, responder}));
    handle.runtime_.workers().wait_idle();  // an asynchronous command answers from a worker
    handle.runtime_.long_commands().wait_idle();  // a long command from its own thread
    // Both waits have to come before this read, since the answer may be written on another thread.
    // Exactly one answer is allowed: none would leave the caller waiting.
    ASSERT_EQ(responder->answers.size(), 1u);
    const auto& [resolved, json] = responder->answers[0];
    // Stays null when every parameter is optional or there are none, which selects the second
    // check below.
    const bb::ParamDesc* first = nullptr;
    for (const auto& p : c.params) {
      // An optional parameter may be left out, so the handler can't complain about it; the first
      // one of another kind is where decoding stops. For `project_create` that is `file_path`.
      if (p.type.kind != bb::TypeDesc::Kind::Optional) {
        first = &p;
        break;
      }
    }
    if (first != nullptr) {
      // The catalogue holds names in snake_case but the arguments travel in camelCase, so
      // `file_path` is reported as `filePath`.
      const std::string key = bb::camel_case(first->name);
      EXPECT_FALSE(resolved);
      // The rejection is a JSON string, so the expected text is put in quotes. The key goes in
      // twice, once as the argument at fault and once inside the reason.
      EXPECT_EQ(json, "\"" + dispatch::invalid_args_text(c.name, key, dispatch::missing_key_text(c.name, key)) +
                          "\"");
    } else {
      // Without required parameters the command really runs. It may still be rejected for a reason
      // of its own, so only a complaint about arguments counts as a failure.
      EXPECT_EQ(json.find("invalid args"), std::string::npos) << json;
    }
  }
  (void)commands::project_close(state);
}

}  // namespace
}  // namespace qw::app::bindings_commands_test
