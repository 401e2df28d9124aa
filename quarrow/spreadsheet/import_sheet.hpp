// A whole custom worksheet created in one undoable step from ready columns
// and rows: the CSV import's road into the engine and the file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/lang/types.hpp"
#include "cascade/verbs/row_verbs.hpp"
#include "cascade/verbs/verb_common.hpp"
#include "quarrow/error.hpp"

namespace qw::app::state {
class AppState;
struct Spreadsheet;
}  // namespace qw::app::state

namespace qw::app::spreadsheet {

// One imported column, in import order (positions count from 1).
struct ImportColumnLayout {
  cascade::lang::ColumnSource source;
  std::string id;
  std::string label;
  std::optional<std::string> default_formula;
  std::optional<std::string> format;
  std::optional<std::int32_t> decimals;
};

struct ImportLayouts {
  std::vector<ImportColumnLayout> columns;
  std::vector<cascade::verbs::RowCells> rows;  // column id -> raw, in row order
};

// Builds the columns and rows once the ids are known: the new columns take
// the consecutive integers from `first_column_id`, in decimal.
using BuildImportLayouts = std::function<ImportLayouts(std::uint32_t first_column_id)>;

// Log target of the worksheet operations under the engine lock.
inline constexpr std::string_view kSpreadsheetLogTarget = "quarrow_lib::spreadsheet";

// Takes a sheet out of engine and file without an undo entry (the roll-back
// of a half-made sheet). When another stored sheet carries the same name up to
// ASCII case, and no third sheet holds that name in the engine, the name is
// handed to it. A sheet id with no stored row still has its engine state
// cleared, and answers Database "silent_unregister_sheet: ...".
[[nodiscard]] QwResult<void> silent_unregister_sheet(state::Spreadsheet& ss, base::sql::Connection& conn,
                                                     std::string_view sheet_id);
// The same under the engine and connection locks.
[[nodiscard]] QwResult<void> run_silent_unregister_sheet(state::AppState& app, std::string_view sheet_id);

// Under the engine lock: allocates the sheet id (written to `sheet_id_out`
// right after), builds the layouts, imports them as one undo entry and bumps
// the shape epoch "csv_import". A failure after the id was allocated takes the
// half-made sheet out of engine and file and cuts the undo stack back before
// the lock is released, so a failed import leaves no trace.
[[nodiscard]] QwResult<void> run_csv_import(state::AppState& app, std::optional<std::string>& sheet_id_out,
                                            const BuildImportLayouts& build, std::string_view sheet_name);

}  // namespace qw::app::spreadsheet
