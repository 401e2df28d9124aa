// The body of the CSV import commit, apart from the preview so that the
// preview's users do not pull in the engine's import runner.
#include <malloc.h>

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/memory_purge.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "cascade/lang/builtins.hpp"
#include "quarrow/commands/csv_import.hpp"
#include "quarrow/db/worksheets/sheet_names.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/spreadsheet/import_sheet.hpp"
#include "quarrow/spreadsheet/sheet_name_check.hpp"
#include "quarrow/state/app_state.hpp"

namespace qw::app::commands {

QwResult<db::Worksheet> csv_import(state::AppState& app, const std::string& path, const CsvImportOptions& options,
                                   std::size_t batch_cells) {
  if (options.columns.empty()) {
    return std::unexpected(QwError::InvalidArgument("CSV import: at least one column required"));
  }
  // Checked as given, as the other roads that name a sheet check it: a
  // control character the trim would take off the end is refused too.
  QW_TRY(spreadsheet::check_sheet_name(options.name));
  const std::string name(base::unicode::trim(options.name));
  if (name.empty()) return std::unexpected(QwError::InvalidArgument("CSV import: worksheet name required"));
  if (cascade::lang::is_builtin_function(name)) return std::unexpected(QwError::SheetNameCollidesFunction(name));
  {
    // Refused here, by name, rather than half-way through building the sheet.
    std::vector<std::string_view> headers;
    for (const CsvImportColumn& c : options.columns) headers.push_back(c.header);
    const std::vector<bool> repeated = repeated_csv_headers(headers);
    if (const auto at = std::find(repeated.begin(), repeated.end(), true); at != repeated.end()) {
      return std::unexpected(QwError::ColumnNameCollision(options.columns[at - repeated.begin()].header));
    }
  }

  // A large file takes long to read and write: at the end of the program the
  // import stops before its next piece of the file or batch of rows, and the
  // half-made sheet is rolled back whole.
  const WorkStop stop = &app.long_work_stop();
  // Read through once first: a file that cannot be read is refused before the
  // name test, and the count says how many row ids to draw. The records are
  // read again, a batch at a time, as the rows are written.
  // Only the imported columns are kept of a record, and a field too long for
  // a cell is refused here, before anything is written.
  const base::csv::CsvSplitBounds bounds = csv_commit_bounds(options.columns.size(), options.has_header);
  QW_ASSIGN_OR_RETURN(const std::uint64_t records_in_file,
                      CsvFileRecords::count(path, options.encoding, options.delimiter, bounds, stop));
  QW_ASSIGN_OR_RETURN(auto file, CsvFileRecords::open(path, options.encoding, options.delimiter, bounds, stop));
  const std::uint64_t data_rows = records_in_file - (options.has_header && records_in_file > 0 ? 1 : 0);

  // A name equal under full Unicode case mapping would collide in formulas.
  auto taken = app.with_db([&](base::sql::Connection& conn) { return db::sheet_name_taken_folded(conn, name); });
  QW_TRY(taken);
  if (*taken) return std::unexpected(QwError::SheetNameCollision(name));

  const std::size_t batch_rows = std::max<std::size_t>(1, batch_cells / options.columns.size());
  bool header_left = options.has_header;
  std::vector<base::csv::CsvRecord> records;
  std::optional<std::string> sheet_id;
  auto imported = spreadsheet::run_csv_import(
      app, sheet_id,
      [&](std::uint32_t first_column_id) { return csv_import_column_layouts(options.columns, first_column_id); },
      [&](std::span<const spreadsheet::ImportColumnLayout> layouts,
          std::vector<cascade::verbs::RowCells>& rows) -> QwResult<void> {
        if (stop_requested(stop)) return std::unexpected(work_stopped("import"));
        const bool header = std::exchange(header_left, false);
        QW_TRY(file.next(batch_rows + (header ? 1 : 0), records));
        rows = csv_import_row_cells(records, header, layouts, options.columns);
        return {};
      },
      static_cast<std::size_t>(data_rows), name);
  // Stopped while the row ids were drawn or before a batch's cells.
  if (!imported && stop_requested(stop)) return std::unexpected(work_stopped("import"));
  QW_TRY(imported);
  auto sheet = app.with_db([&](base::sql::Connection& conn) { return db::get_worksheet(conn, *sheet_id); });
  QW_TRY(sheet);
  app.bump_world_epoch(state::WorldReason::Structural);
  return sheet;
}

BlockingWork<db::Worksheet> csv_import_work(state::AppState& app, std::string path, CsvImportOptions options) {
  return {kCsvImportJoinText, [&app, path = std::move(path), options = std::move(options)] {
            auto sheet = csv_import(app, path, options);
            // The records and rows of a large file are freed by now: hand the
            // pages back to the system rather than keep them in the heap
            // (the system allocator's, and the program's own where it has one).
            ::malloc_trim(0);
            base::purge_this_thread();
            return sheet;
          }};
}

}  // namespace qw::app::commands
