// The commands of an agent's change set: `ChangesetCommand`, the parsed form
// of one element of `apply_changeset`'s `commands` array, and the readers that
// build it.
//
// Parsing checks only presence, JSON type and numeric range of each field;
// whether sheets, rows, markups or schemas exist is settled when the change
// set is applied. Every failure is InvalidArgument "command #<index>: <reason>"
// and names the first field (in declaration order) that did not read. Texts
// are copied out of the request; the empty text is a valid text here.
//
// The markup record reader steers an agent to the one accepted shape: the
// geometry travels as a JSON object serialised into the text `data` (stored
// exactly as sent), and quantity and unit are never sent (they are derived).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/value.hpp"
#include "quarrow/error.hpp"
#include "quarrow/types/markup_row.hpp"

namespace qw::app::mcp {

// A row named by its id, or by a handle that an earlier `worksheets.insertRows`
// of the same change set gave to a row it inserts.
struct RowRef {
  enum class Kind : std::uint8_t { Id, Handle };
  Kind kind = Kind::Id;
  std::string text;

  static RowRef id(std::string t) { return {Kind::Id, std::move(t)}; }
  static RowRef handle(std::string t) { return {Kind::Handle, std::move(t)}; }
  friend bool operator==(const RowRef&, const RowRef&) = default;
};

struct CellEntry {
  RowRef row;
  std::string col_id;
  std::string raw;
  friend bool operator==(const CellEntry&, const CellEntry&) = default;
};

namespace cmd {

#define QW_CMD_KIND(text) static constexpr std::string_view kKind = text
struct WorksheetsCreate {
  QW_CMD_KIND("worksheets.create");
  std::string sheet_id, name;
  friend bool operator==(const WorksheetsCreate&, const WorksheetsCreate&) = default;
};
struct WorksheetsSetCell {
  QW_CMD_KIND("worksheets.setCell");
  std::string sheet_id;
  RowRef row;
  std::string col_id, raw;
  friend bool operator==(const WorksheetsSetCell&, const WorksheetsSetCell&) = default;
};
struct WorksheetsBulkSetCells {
  QW_CMD_KIND("worksheets.bulkSetCells");
  std::string sheet_id;
  std::vector<CellEntry> cells;  // may be empty here; refused when applied
  friend bool operator==(const WorksheetsBulkSetCells&, const WorksheetsBulkSetCells&) = default;
};
struct WorksheetsAddColumn {
  QW_CMD_KIND("worksheets.addColumn");
  std::string sheet_id;
  std::uint32_t position = 1;
  std::string col_id;
  std::optional<std::string> label;
  friend bool operator==(const WorksheetsAddColumn&, const WorksheetsAddColumn&) = default;
};
struct WorksheetsInsertRows {
  QW_CMD_KIND("worksheets.insertRows");
  std::string sheet_id;
  std::uint32_t position = 1;
  std::vector<std::string> handles;
  friend bool operator==(const WorksheetsInsertRows&, const WorksheetsInsertRows&) = default;
};
struct WorksheetsDeleteRows {
  QW_CMD_KIND("worksheets.deleteRows");
  std::string sheet_id;
  std::vector<std::uint32_t> positions;  // as given: order and duplicates kept
  friend bool operator==(const WorksheetsDeleteRows&, const WorksheetsDeleteRows&) = default;
};
struct WorksheetsDeleteColumn {
  QW_CMD_KIND("worksheets.deleteColumn");
  std::string sheet_id;
  std::uint32_t position = 1;
  friend bool operator==(const WorksheetsDeleteColumn&, const WorksheetsDeleteColumn&) = default;
};
struct MarkupsCreate {
  QW_CMD_KIND("markups.create");
  MarkupRow markup;
  friend bool operator==(const MarkupsCreate&, const MarkupsCreate&) = default;
};
struct MarkupsUpdate {
  QW_CMD_KIND("markups.update");
  MarkupRow markup;
  friend bool operator==(const MarkupsUpdate&, const MarkupsUpdate&) = default;
};
struct MarkupsDelete {
  QW_CMD_KIND("markups.delete");
  std::string content_hash, markup_id;
  friend bool operator==(const MarkupsDelete&, const MarkupsDelete&) = default;
};
struct MarkupsBulkUpdate {
  QW_CMD_KIND("markups.bulkUpdate");
  std::vector<MarkupRow> rows;  // may be empty here; refused when applied
  friend bool operator==(const MarkupsBulkUpdate&, const MarkupsBulkUpdate&) = default;
};
struct FieldsSet {
  QW_CMD_KIND("fields.set");
  std::string scope, target_id, key;
  std::optional<base::json::Value> value;  // absent or null: none
  friend bool operator==(const FieldsSet&, const FieldsSet&) = default;
};
struct DocumentsIngest {
  QW_CMD_KIND("documents.ingest");
  std::string path;
  friend bool operator==(const DocumentsIngest&, const DocumentsIngest&) = default;
};
struct SourcesAdd {
  QW_CMD_KIND("sources.add");
  std::string path, source_kind;
  friend bool operator==(const SourcesAdd&, const SourcesAdd&) = default;
};
struct VersionsLink {
  QW_CMD_KIND("versions.link");
  std::string source_hash, target_hash;
  friend bool operator==(const VersionsLink&, const VersionsLink&) = default;
};
struct WorksheetsPromote {
  QW_CMD_KIND("worksheets.promote");
  std::string sheet_id;
  std::optional<std::string> key_col_id;
  friend bool operator==(const WorksheetsPromote&, const WorksheetsPromote&) = default;
};
struct WorksheetsDemote {
  QW_CMD_KIND("worksheets.demote");
  std::string sheet_id;
  friend bool operator==(const WorksheetsDemote&, const WorksheetsDemote&) = default;
};
struct WorksheetsSetKeyColumn {
  QW_CMD_KIND("worksheets.setKeyColumn");
  std::string sheet_id, key_col_id;
  friend bool operator==(const WorksheetsSetKeyColumn&, const WorksheetsSetKeyColumn&) = default;
};
struct WorksheetsSetColumnDefaultFormula {
  QW_CMD_KIND("worksheets.setColumnDefaultFormula");
  std::string sheet_id, col_id;
  std::optional<std::string> formula;
  friend bool operator==(const WorksheetsSetColumnDefaultFormula&, const WorksheetsSetColumnDefaultFormula&) = default;
};
struct WorksheetsRenameColumn {
  QW_CMD_KIND("worksheets.renameColumn");
  std::string sheet_id, col_id, new_name;
  friend bool operator==(const WorksheetsRenameColumn&, const WorksheetsRenameColumn&) = default;
};
struct WorksheetsRenameSheet {
  QW_CMD_KIND("worksheets.renameSheet");
  std::string sheet_id, new_name;
  friend bool operator==(const WorksheetsRenameSheet&, const WorksheetsRenameSheet&) = default;
};
struct WorksheetsDeleteSheet {
  QW_CMD_KIND("worksheets.deleteSheet");
  std::string sheet_id;
  friend bool operator==(const WorksheetsDeleteSheet&, const WorksheetsDeleteSheet&) = default;
};
struct WorksheetsMoveColumn {
  QW_CMD_KIND("worksheets.moveColumn");
  std::string sheet_id, col_id;
  std::uint32_t position = 1;
  friend bool operator==(const WorksheetsMoveColumn&, const WorksheetsMoveColumn&) = default;
};
struct PageScalesSet {
  QW_CMD_KIND("pageScales.set");
  std::string content_hash;
  std::int32_t page = 0;
  double ratio = 0;
  std::string scale_unit;
  friend bool operator==(const PageScalesSet&, const PageScalesSet&) = default;
};
struct PropertySchemasCreate {
  QW_CMD_KIND("propertySchemas.create");
  std::string schema_id, label, schema_type;
  std::vector<std::string> options;
  friend bool operator==(const PropertySchemasCreate&, const PropertySchemasCreate&) = default;
};
struct PropertySchemasUpdate {
  QW_CMD_KIND("propertySchemas.update");
  std::string schema_id, label, schema_type;
  std::vector<std::string> options;
  friend bool operator==(const PropertySchemasUpdate&, const PropertySchemasUpdate&) = default;
};
struct PropertySchemasDelete {
  QW_CMD_KIND("propertySchemas.delete");
  std::string schema_id;
  friend bool operator==(const PropertySchemasDelete&, const PropertySchemasDelete&) = default;
};
#undef QW_CMD_KIND

}  // namespace cmd

// Tags 0 to 26 in this order.
using ChangesetCommand =
    std::variant<cmd::WorksheetsCreate, cmd::WorksheetsSetCell, cmd::WorksheetsBulkSetCells, cmd::WorksheetsAddColumn,
                 cmd::WorksheetsInsertRows, cmd::WorksheetsDeleteRows, cmd::WorksheetsDeleteColumn,
                 cmd::MarkupsCreate, cmd::MarkupsUpdate, cmd::MarkupsDelete, cmd::MarkupsBulkUpdate, cmd::FieldsSet,
                 cmd::DocumentsIngest, cmd::SourcesAdd, cmd::VersionsLink, cmd::WorksheetsPromote,
                 cmd::WorksheetsDemote, cmd::WorksheetsSetKeyColumn, cmd::WorksheetsSetColumnDefaultFormula,
                 cmd::WorksheetsRenameColumn, cmd::WorksheetsRenameSheet, cmd::WorksheetsDeleteSheet,
                 cmd::WorksheetsMoveColumn, cmd::PageScalesSet, cmd::PropertySchemasCreate,
                 cmd::PropertySchemasUpdate, cmd::PropertySchemasDelete>;
inline constexpr std::size_t kChangesetCommandKindCount = std::variant_size_v<ChangesetCommand>;
static_assert(kChangesetCommandKindCount == 27);

// Every kind string, in tag order.
inline constexpr std::array<std::string_view, kChangesetCommandKindCount> kChangesetCommandKinds =
    []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<std::string_view, kChangesetCommandKindCount>{
          std::variant_alternative_t<I, ChangesetCommand>::kKind...};
    }(std::make_index_sequence<kChangesetCommandKindCount>{});

// The command's kind string ("worksheets.bulkSetCells").
std::string_view command_kind(const ChangesetCommand& command);

// One element of `commands` and its 0-based index.
[[nodiscard]] QwResult<ChangesetCommand> parse_changeset_command(const base::json::Value& element,
                                                                 std::size_t index);

// The same, taking the element's texts and freeing its cells as they are
// read; what is left of the element goes with the call.
[[nodiscard]] QwResult<ChangesetCommand> take_changeset_command(base::json::Value&& element, std::size_t index);

// One whole markup (of `markups.create`, `markups.update` or a row of
// `markups.bulkUpdate`); `index` is the command's. Quantity and unit are none;
// a missing `createdAt`/`updatedAt` is "1970-01-01T00:00:00Z".
[[nodiscard]] QwResult<MarkupRow> read_markup_record(const base::json::Value& object, std::size_t index);

}  // namespace qw::app::mcp
