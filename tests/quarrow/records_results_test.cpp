// The declared command results: one row per command, the C++ success types
// that exist matching their rows, and how results reach the bridge.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quarrow/commands/command_results.hpp"
#include "quarrow/commands/markup_records.hpp"
#include "quarrow/commands/project_records.hpp"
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
#include "quarrow/spreadsheet/solve_stream.hpp"
#include "quarrow/state/cached_values.hpp"
#include "quarrow/types/imported_media.hpp"
#include "quarrow/types/markup_row.hpp"
#include "quarrow/types/worksheet_targets.hpp"

namespace qw::app::commands {
namespace {

// The bodies' success types, each checked against its row at compile time.
static_assert(answers<Unit>("worksheets_export_xlsx"));
static_assert(answers<std::string>("ping"));
static_assert(answers<std::optional<std::string>>("formula_cell_raw"));
static_assert(answers<std::vector<std::string>>("formula_shift_refs"));
static_assert(answers<bool>("cancel_solve"));
static_assert(answers<std::int64_t>("mcp_changeset_revert"));
static_assert(answers<std::uint64_t>("page_scales_restore"));
static_assert(answers<db::Worksheet>("csv_import_commit"));
static_assert(answers<std::vector<db::Worksheet>>("worksheets_list"));
static_assert(answers<std::vector<db::WorksheetColumn>>("column_presets_apply"));
static_assert(answers<std::vector<db::WorksheetRow>>("worksheet_rows_query"));
static_assert(answers<std::vector<db::WorksheetColumnSizing>>("worksheet_column_sizing_list"));
static_assert(answers<std::vector<db::WorksheetRowSizing>>("worksheet_row_sizing_list"));
static_assert(answers<db::ColumnPreset>("bpx_import_commit"));
static_assert(answers<std::vector<db::ColumnPreset>>("column_presets_list"));
static_assert(answers<db::ColumnPresetApplyPreview>("column_presets_preview_apply"));
static_assert(answers<std::vector<state::DuplicateKeyGroup>>("worksheets_get_duplicate_keys"));
static_assert(answers<std::vector<PromotedSheetTarget>>("worksheets_promoted_targets"));
static_assert(answers<db::ProjectMeta>("project_rename"));
static_assert(answers<OpenProjectResult>("project_open"));
static_assert(answers<std::optional<OpenProjectResult>>("project_current"));
static_assert(answers<db::Source>("sources_add"));
static_assert(answers<std::vector<db::Source>>("sources_list"));
static_assert(answers<std::vector<db::FileTreeNode>>("file_graph_list"));
static_assert(answers<std::vector<db::SearchResult>>("file_graph_search"));
static_assert(answers<db::IgnoredPath>("sources_ignore_add"));
static_assert(answers<std::vector<db::IgnoredPath>>("sources_ignored_list"));
static_assert(answers<db::HiddenFolder>("hidden_folders_add"));
static_assert(answers<std::vector<db::HiddenFolder>>("hidden_folders_list"));
static_assert(answers<db::PropertySchema>("property_schemas_update"));
static_assert(answers<std::vector<db::PropertySchema>>("property_schemas_list"));
static_assert(answers<db::FieldDefinition>("field_defs_update_key"));
static_assert(answers<std::vector<db::FieldDefinition>>("field_defs_list"));
static_assert(answers<std::vector<db::SavedStamp>>("stamps_list"));
static_assert(answers<std::vector<db::SavedSignature>>("signatures_list"));
static_assert(answers<ImportedMedia>("media_import_bytes"));
static_assert(answers<std::vector<MarkupRow>>("markups_load"));
static_assert(answers<MarkupChangeResponse>("markup_extrusion_set"));
static_assert(answers<MarkupMeasures>("markups_measures"));
static_assert(answers<ReconvertResponse>("markups_reconvert_units"));
static_assert(answers<LayersList>("layers_list"));
static_assert(answers<LayerSweepResult>("layers_normalize_default"));
static_assert(answers<PageScaleWriteReceipt>("page_scale_set_all"));
static_assert(answers<std::optional<db::PageScale>>("page_scale_get"));
static_assert(answers<std::vector<db::PageScale>>("page_scales_list"));
static_assert(answers<std::vector<db::PageDim>>("page_dimensions_list"));
static_assert(answers<std::vector<db::VersionInfo>>("versions_list_all"));
static_assert(answers<spreadsheet::SolveAccepted>("formula_undo"));
static_assert(!answers<std::vector<db::Worksheet>>("worksheets_create"));
static_assert(!answers<Unit>("no_such_command"));

TEST(CommandResults, EveryCommandHasOneRowAndOnlyPingLacksAnErrorForm) {
  std::set<std::string_view> names;
  std::vector<std::string_view> without_error;
  for (const CommandResult& row : kCommandResults) {
    names.insert(row.command);
    if (!row.has_error) without_error.push_back(row.command);
  }
  EXPECT_EQ(names.size(), 137u);
  EXPECT_EQ(without_error, std::vector<std::string_view>{"ping"});
  ASSERT_NE(find_command_result("ping"), nullptr);
  EXPECT_EQ(find_command_result("ping")->success, result::string());
  EXPECT_EQ(find_command_result("Ping"), nullptr);
}

TEST(CommandResults, ShapesOfTheDeclaredGroups) {
  struct Case {
    std::string_view command;
    ResultType success;
  };
  const std::vector<Case> cases = {
      {"open_external_url", result::unit()},
      {"mcp_render_failed", result::unit()},
      {"csv_export", result::unit()},
      {"formula_set_key_column", result::list("ExportedChange")},
      {"solve_viewport_stream", result::record("SolveAccepted")},
      {"open_path_take", result::nullable_string()},
      {"project_setting_get", result::nullable_string()},
      {"updater_backup_preferences", result::string()},
      {"field_defs_has_values", result::boolean()},
      {"mcp_connection_latest", result::nullable("ActivityFeedRow")},
      {"formula_snapshot_sheet_cells", result::list("CellSnapshot")},
      {"property_schemas_meta_keys", result::string_list()},
      {"worksheet_rows_packed", result::record("PackedRows")},
  };
  for (const Case& c : cases) {
    const CommandResult* row = find_command_result(c.command);
    ASSERT_NE(row, nullptr) << c.command;
    EXPECT_EQ(row->success, c.success) << c.command;
  }
  std::size_t units = 0;
  for (const CommandResult& row : kCommandResults) units += row.success == result::unit();
  EXPECT_EQ(units, 43u);
}

TEST(CommandResults, UnitEmptyListsAndAbsentValuesOnTheBridge) {
  EXPECT_EQ(result_json(Unit{}), "null");
  EXPECT_EQ(result_json(std::vector<db::Worksheet>{}), "[]");
  EXPECT_EQ(result_json(std::vector<std::string>{}), "[]");
  EXPECT_EQ(result_json(std::optional<OpenProjectResult>{}), "null");
  EXPECT_EQ(result_json(std::optional<db::PageScale>{}), "null");
  EXPECT_EQ(result_json(std::optional<std::string>{}), "null");
  EXPECT_EQ(result_json(std::string("pong")), R"("pong")");
  EXPECT_EQ(result_json(std::optional<db::PageScale>(db::PageScale{"h", 0, 48, "ft"})),
            R"({"contentHash":"h","page":0,"ratio":48.0,"unit":"ft"})");
}

}  // namespace
}  // namespace qw::app::commands
