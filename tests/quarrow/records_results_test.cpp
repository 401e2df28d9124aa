// The results the command table declares: what each group of commands
// answers, that only `ping` has no error form, and how results reach the
// bridge. That each row's function answers its declared type is checked when
// the table is compiled.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json/codec.hpp"
#include "cascade/lang/types.hpp"

#include "quarrow/commands/formula.hpp"
#include "quarrow/commands/markup_records.hpp"
#include "quarrow/commands/project_records.hpp"
#include "quarrow/commands/worksheet.hpp"
#include "quarrow/db/documents/page_dimensions.hpp"
#include "quarrow/db/documents/page_scales.hpp"
#include "quarrow/db/documents/saved_media.hpp"
#include "quarrow/db/documents/versions.hpp"
#include "quarrow/db/fields/field_definitions.hpp"
#include "quarrow/db/fields/property_schemas.hpp"
#include "quarrow/db/coordination.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/db/sources/hidden_folders.hpp"
#include "quarrow/db/sources/ignored_paths.hpp"
#include "quarrow/db/sources/tree.hpp"
#include "quarrow/db/worksheets/column_presets.hpp"
#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/dispatch/table.hpp"
#include "quarrow/spreadsheet/solve_stream.hpp"
#include "quarrow/state/cached_values.hpp"
#include "quarrow/types/imported_media.hpp"
#include "quarrow/types/markup_row.hpp"
#include "quarrow/types/worksheet_targets.hpp"

namespace qw::app::dispatch {
namespace {

using base::bindings::describe;

// An unknown name records a test failure and then yields an empty row, so the caller can go on
// reading fields without a null pointer. That row is static because a reference to it leaves the
// function.
const CommandEntry& row_of(std::string_view name) {
  const CommandEntry* e = find_command(name);
  EXPECT_NE(e, nullptr) << name;
  static const CommandEntry none{};
  return e != nullptr ? *e : none;
}

// The row declares T as what a successful call answers.
template <class T>
bool answers(std::string_view name) {
  // Types are compared through the address of `describe<T>`: each T has its own instantiation, so
  // equal addresses mean the same declared type. `std::optional<X>`, `std::vector<X>` and X are
  // therefore all different answers.
  const CommandEntry* e = find_command(name);
  // False covers both an unknown name and a different type. A caller that must tell them apart
  // looks the name up first, as the loop over the cases below does.
  return e != nullptr && e->result.type == &describe<T>;
}

TEST(CommandTableResults, EveryCommandHasOneRowAndOnlyPingLacksAnErrorForm) {
  // The set drops repeated names, so its size falls below the table's as soon as two rows share
  // one.
  std::set<std::string_view> names;
  std::vector<std::string_view> without_error;
  for (const CommandEntry& row : command_table()) {
    names.insert(row.name);
    // `plain` marks a row whose result has no error form.
    if (row.result.plain) without_error.push_back(row.name);
  }
  EXPECT_EQ(names.size(), command_table().size());
  // Comparing the whole vector checks two things at once: `ping` is plain, and no other row is.
  EXPECT_EQ(without_error, std::vector<std::string_view>{"ping"});
  EXPECT_TRUE(answers<std::string>("ping"));
  // Lookup is by exact case.
  EXPECT_EQ(find_command("Ping"), nullptr);
}

// Ties command names to the type each must declare. It is a sample across the groups, so a new
// command is not noticed here unless it answers Nothing, which changes the count at the end.
TEST(CommandTableResults, ShapesOfTheDeclaredGroups) {
  using commands::OpenProjectResult;
  // The function pointer hides the type parameter, so checks for many different result types fit
  // in one vector.
  struct Case {
    std::string_view command;
    bool (*declared)(std::string_view);
  };
  // The types must match exactly: mcp_changeset_revert answers a signed 64-bit count and
  // page_scales_restore an unsigned one, and swapping them fails. Single, optional and list forms
  // are also distinct, as with page_scale_get, which answers an optional PageScale, and
  // page_scales_list, which answers a vector of them.
  const std::vector<Case> cases = {
      {"open_external_url", &answers<Nothing>},
      {"mcp_render_failed", &answers<Nothing>},
      {"csv_export", &answers<Nothing>},
      {"worksheets_export_xlsx", &answers<Nothing>},
      {"formula_set_key_column", &answers<std::vector<cascade::lang::ExportedChange>>},
      {"solve_viewport_stream", &answers<spreadsheet::SolveAccepted>},
      {"formula_undo", &answers<commands::ReplayAccepted>},
      {"open_path_take", &answers<std::optional<std::string>>},
      {"project_setting_get", &answers<std::optional<std::string>>},
      {"formula_cell_raw", &answers<std::optional<std::string>>},
      {"updater_backup_preferences", &answers<std::string>},
      {"field_defs_has_values", &answers<bool>},
      {"cancel_solve", &answers<bool>},
      {"mcp_changeset_revert", &answers<std::int64_t>},
      {"page_scales_restore", &answers<std::uint64_t>},
      {"mcp_connection_latest", &answers<std::optional<db::ActivityFeedRow>>},
      {"formula_snapshot_sheet_cells", &answers<std::vector<cascade::lang::CellSnapshot>>},
      {"property_schemas_meta_keys", &answers<std::vector<std::string>>},
      {"formula_shift_refs", &answers<std::vector<std::string>>},
      {"worksheet_rows_packed", &answers<commands::PackedRows>},
      {"csv_import_commit", &answers<db::Worksheet>},
      {"worksheets_list", &answers<std::vector<db::Worksheet>>},
      {"column_presets_apply", &answers<std::vector<db::WorksheetColumn>>},
      {"worksheet_rows_query", &answers<std::vector<db::WorksheetRow>>},
      {"worksheet_column_sizing_list", &answers<std::vector<db::WorksheetColumnSizing>>},
      {"worksheet_row_sizing_list", &answers<std::vector<db::WorksheetRowSizing>>},
      {"bpx_import_commit", &answers<db::ColumnPreset>},
      {"column_presets_list", &answers<std::vector<db::ColumnPreset>>},
      {"column_presets_preview_apply", &answers<db::ColumnPresetApplyPreview>},
      {"worksheets_get_duplicate_keys", &answers<std::vector<state::DuplicateKeyGroup>>},
      {"worksheets_promoted_targets", &answers<std::vector<PromotedSheetTarget>>},
      {"project_rename", &answers<db::ProjectMeta>},
      {"project_open", &answers<OpenProjectResult>},
      {"project_current", &answers<std::optional<OpenProjectResult>>},
      {"sources_add", &answers<db::Source>},
      {"sources_list", &answers<std::vector<db::Source>>},
      {"file_graph_list", &answers<std::vector<db::FileTreeNode>>},
      {"file_graph_search", &answers<std::vector<db::SearchResult>>},
      {"sources_ignore_add", &answers<db::IgnoredPath>},
      {"sources_ignored_list", &answers<std::vector<db::IgnoredPath>>},
      {"hidden_folders_add", &answers<db::HiddenFolder>},
      {"hidden_folders_list", &answers<std::vector<db::HiddenFolder>>},
      {"property_schemas_update", &answers<db::PropertySchema>},
      {"property_schemas_list", &answers<std::vector<db::PropertySchema>>},
      {"field_defs_update_key", &answers<db::FieldDefinition>},
      {"field_defs_list", &answers<std::vector<db::FieldDefinition>>},
      {"stamps_list", &answers<std::vector<db::SavedStamp>>},
      {"signatures_list", &answers<std::vector<db::SavedSignature>>},
      {"media_import_bytes", &answers<ImportedMedia>},
      {"markups_load", &answers<std::vector<MarkupRow>>},
      {"markup_extrusion_set", &answers<commands::MarkupChangeResponse>},
      {"markups_measures", &answers<commands::MarkupMeasures>},
      {"markups_reconvert_units", &answers<commands::ReconvertResponse>},
      {"layers_list", &answers<db::layers::LayersList>},
      {"layers_normalize_default", &answers<db::layers::LayerSweepResult>},
      {"page_scale_set_all", &answers<commands::PageScaleWriteReceipt>},
      {"page_scale_get", &answers<std::optional<db::PageScale>>},
      {"page_scales_list", &answers<std::vector<db::PageScale>>},
      {"page_dimensions_list", &answers<std::vector<db::PageDim>>},
      {"versions_list_all", &answers<std::vector<db::VersionInfo>>},
  };
  for (const Case& c : cases) {
    // Checked first so that a renamed or removed command is reported as absent and not as having
    // the wrong type. ASSERT also ends the test here, leaving later cases unchecked.
    ASSERT_NE(find_command(c.command), nullptr) << c.command;
    EXPECT_TRUE(c.declared(c.command)) << c.command;
  }
  // These show that `answers` can say no: once for a type the command does not declare, once for a
  // name with no row.
  EXPECT_FALSE(answers<std::vector<db::Worksheet>>("worksheets_create"));
  EXPECT_FALSE(answers<Nothing>("no_such_command"));
  std::size_t units = 0;
  // The comparison yields 0 or 1, so the sum counts the rows that answer Nothing.
  for (const CommandEntry& row : command_table()) units += row.result.type == &describe<Nothing>;
  // The exact count has to be changed along with the table whenever a command answering Nothing is
  // added or removed, or a command's result changes to or from Nothing.
  EXPECT_EQ(units, 43u);
  EXPECT_FALSE(row_of("ping").result.type == &describe<Nothing>);
}

// An empty list is written as `[]` and an absent value as `null`, so the receiving side can tell
// "none found" from "no value".
TEST(CommandTableResults, EmptyListsAndAbsentValuesOnTheBridge) {
  EXPECT_EQ(base::json::to_string(std::vector<db::Worksheet>{}), "[]");
  EXPECT_EQ(base::json::to_string(std::vector<std::string>{}), "[]");
  EXPECT_EQ(base::json::to_string(std::optional<commands::OpenProjectResult>{}), "null");
  EXPECT_EQ(base::json::to_string(std::optional<db::PageScale>{}), "null");
  EXPECT_EQ(base::json::to_string(std::optional<std::string>{}), "null");
  // A string result is itself JSON and arrives in quotes, not as bare text.
  EXPECT_EQ(base::json::to_string(std::string("pong")), R"("pong")");
  // A present optional is written as the record alone, with no wrapper. The whole ratio 48 gains a
  // decimal because the field is floating-point, while the integer page stays 0.
  EXPECT_EQ(base::json::to_string(std::optional<db::PageScale>(db::PageScale{"h", 0, 48, "ft"})),
            R"({"contentHash":"h","page":0,"ratio":48.0,"unit":"ft"})");
}

}  // namespace
}  // namespace qw::app::dispatch
