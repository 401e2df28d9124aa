// A whole custom worksheet created in one undoable step from ready columns
// and rows: the CSV import's road into the engine and the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/lang/types.hpp"
#include "cascade/verbs/row_verbs.hpp"
#include "cascade/verbs/verb_common.hpp"
#include "quarrow/error.hpp"

namespace qw::app::db {
class WriteTx;  // quarrow/db/write_tx.hpp
}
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
// The same for the columns alone.
using BuildImportColumns = std::function<std::vector<ImportColumnLayout>(std::uint32_t first_column_id)>;
// The rows a batch at a time: puts the next rows, in order, in place of what
// `rows` held, and leaves it empty once every row was given.
using NextImportRows = std::function<QwResult<void>(std::span<const ImportColumnLayout> columns,
                                                    std::vector<cascade::verbs::RowCells>& rows)>;

// Log target of the worksheet operations under the engine lock.
inline constexpr std::string_view kSpreadsheetLogTarget = "quarrow_lib::spreadsheet";

// Takes a sheet out of engine and file without an undo entry (the roll-back
// of a half-made sheet). When another stored sheet carries the same name up to
// ASCII case, and no third sheet holds that name in the engine, the name is
// handed to it. A sheet id with no stored row still has its engine state
// cleared, and answers Database "silent_unregister_sheet: ...".
[[nodiscard]] QwResult<void> silent_unregister_sheet(state::Spreadsheet& ss, db::WriteTx& tx,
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
// The same with the rows drawn a batch at a time, each batch written before
// the next is drawn, all in the one transaction and the one undo entry (its
// inserted rows recorded as one insert of them all), so that what is held of
// the rows at once is one batch. With `expected_rows` (how many rows the
// batches will hold) the row ids are drawn for all of them up front and
// handed out in ascending order, as one insert of every row draws them;
// without it each batch draws its own. A failure of `next_rows` is returned
// as it is, after the same roll-back. Once the program is ending (the state's
// long_work_stop) the drawing of the ids stops, and so does a batch before
// its cells are written; the import fails, rolled back the same way.
[[nodiscard]] QwResult<void> run_csv_import(state::AppState& app, std::optional<std::string>& sheet_id_out,
                                            const BuildImportColumns& columns, const NextImportRows& next_rows,
                                            std::optional<std::size_t> expected_rows, std::string_view sheet_name);

}  // namespace qw::app::spreadsheet
