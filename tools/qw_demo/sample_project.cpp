/*
 * Builds a two-sheet project file, works out its five totals a second time in integers, and
 * exports both sheets. create_sample_project runs the sheet, column and row verbs through one
 * bracket and one write transaction, and returns the sheet ids that export_sample_project needs.
 * expected_totals reads nothing from the file: it repeats the arithmetic of the cells and of
 * kTotalFormulas, so a change to either has to be made there too.
 */
#include "tools/qw_demo/sample_project.hpp"

#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "cascade/verbs/bracket.hpp"
#include "cascade/engine/engine.hpp"
#include "cascade/lang/number_text.hpp"
#include "cascade/verbs/column_verbs.hpp"
#include "cascade/verbs/row_verbs.hpp"
#include "cascade/verbs/sheet_verbs.hpp"
#include "quarrow/commands/csv_export.hpp"
#include "quarrow/commands/xlsx.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/mcp/init.hpp"
#include "quarrow/spreadsheet/persistence.hpp"
#include "quarrow/spreadsheet/verb_error_map.hpp"
#include "quarrow/state/app_state.hpp"

namespace qw::demo {

namespace {

namespace verbs = cascade::verbs;
using app::QwError;
using app::QwResult;
using cascade::lang::ColumnSource;
using cascade::lang::RowSource;

struct ColumnSpec {
  std::string_view label;
  std::string_view formula;  // empty: a number column
};
// A column's index here is also its index in col_ids, and one less than its position in the sheet.
// The two number columns must stay first: the row loop writes computed numbers at 0 and 1 and
// takes the formula text from 2 on.
constexpr ColumnSpec kWorkColumns[] = {
    {"A", ""}, {"B", ""}, {"C", "=[A]*[B]"}, {"D", "=ROUND([C]*1.08, 2)"}, {"E", "=IF([D]>100, [D]-100, 0)"}};

QwError row_error(const cascade::VerbError& e) { return QwError::InvalidArgument("row verb error: " + e.debug()); }

}  // namespace

QwResult<SampleProject> create_sample_project(const std::string& path, std::uint32_t rows) {
  QW_TRY(app::mcp::init_project(path));
  QW_ASSIGN_OR_RETURN(auto conn, app::db::open_project_connection(path, app::db::ConnectionProfile::ProjectWriter));

  SampleProject project{base::uuid_v4(), base::uuid_v4()};
  cascade::engine::Engine engine;  // a new project: nothing registered yet
  QW_ASSIGN_OR_RETURN(auto write, app::db::WriteTx::begin(conn));
  // Declared after conn, engine and write, so it is destroyed before them on an early return.
  cascade::Bracket bracket({conn, engine, nullptr}, cascade::BracketDriver::user());

  QW_TRY(verbs::create_sheet(bracket, project.work_sheet_id, "Work", "custom"),
         app::spreadsheet::map_verb_error(app::spreadsheet::VerbCommand::CreateSheet, _));
  std::vector<std::string> col_ids;
  for (std::uint32_t k = 0; k < std::size(kWorkColumns); ++k) {
    col_ids.push_back(base::uuid_v4());
    QW_TRY(verbs::create_column_at(bracket, project.work_sheet_id, k + 1, col_ids.back(), ColumnSource::user(),
                                   std::string(kWorkColumns[k].label), std::nullopt, {}),
           app::spreadsheet::map_verb_error(app::spreadsheet::VerbCommand::ColumnEdit, _));
  }
  std::vector<verbs::RowCells> work_rows(rows);
  for (std::uint32_t i = 1; i <= rows; ++i) {
    verbs::RowCells& cells = work_rows[i - 1];
    // Widened to 64 bits before the multiplication, which would wrap in 32 bits for a large i. Row
    // 8 gets 56 + 0.5 = 56.5 in A and 104 % 50 + 1.25 = 5.25 in B.
    cells.emplace(col_ids[0], cascade::lang::format_number(static_cast<double>((std::uint64_t{i} * 7) % 100) + 0.5));
    cells.emplace(col_ids[1], cascade::lang::format_number(static_cast<double>((std::uint64_t{i} * 13) % 50) + 1.25));
    for (std::size_t k = 2; k < std::size(kWorkColumns); ++k) cells.emplace(col_ids[k], kWorkColumns[k].formula);
  }
  QW_TRY(verbs::insert_rows_at(bracket, project.work_sheet_id, 1, RowSource::User, std::nullopt, std::nullopt,
                               std::move(work_rows)),
         row_error(_));

  QW_TRY(verbs::create_sheet(bracket, project.totals_sheet_id, "Totals", "custom"),
         app::spreadsheet::map_verb_error(app::spreadsheet::VerbCommand::CreateSheet, _));
  const std::string total_col = base::uuid_v4();
  QW_TRY(verbs::create_column_at(bracket, project.totals_sheet_id, 1, total_col, ColumnSource::user(),
                                 std::string("Total"), std::nullopt, {}),
         app::spreadsheet::map_verb_error(app::spreadsheet::VerbCommand::ColumnEdit, _));
  std::vector<verbs::RowCells> total_rows(kTotalCount);
  // Row t holds formula t, the same order in which expected_totals returns its values.
  for (std::size_t t = 0; t < kTotalCount; ++t) total_rows[t].emplace(total_col, kTotalFormulas[t]);
  QW_TRY(verbs::insert_rows_at(bracket, project.totals_sheet_id, 1, RowSource::User, std::nullopt, std::nullopt,
                               std::move(total_rows)),
         row_error(_));

  // The cell drain stores formulas with their parsed trees; the bracket's own
  // flush would store the texts alone.
  QW_TRY(app::spreadsheet::drain_pending_in_caller_tx(bracket.take_pending_raws(), *write));
  QW_TRY(bracket.close(), row_error(_));
  // Reached only when every step before it has succeeded; an earlier error returns without this
  // commit.
  QW_TRY(write->commit());
  return project;
}

std::array<double, kTotalCount> expected_totals(std::uint32_t rows) {
  // Every value is a whole number of eighths (A in halves, B in quarters), so
  // integers carry each sum exactly; D rounds half away from zero.
  std::int64_t c8_sum = 0, d100_sum = 0, e100_sum = 0, a_over_50 = 0, b4_sum_if = 0;
  for (std::uint64_t i = 1; i <= rows; ++i) {
    // a2 is A in halves and b4 is B in quarters: for row 1, A = 7.5 gives 15 and B = 14.25 gives
    // 57.
    const std::int64_t a2 = static_cast<std::int64_t>((i * 7) % 100) * 2 + 1;
    const std::int64_t b4 = static_cast<std::int64_t>((i * 13) % 50) * 4 + 5;
    const std::int64_t c8 = a2 * b4;                   // C = c8 / 8
    // Adding 4, half the divisor, before the truncating division rounds halves up, which is away
    // from zero because c8 is always positive. Row 1 has c8 = 855: 92340 / 8 would be 11542.5, and
    // 92344 / 8 gives 11543, so D = 115.43.
    const std::int64_t d100 = (c8 * 108 + 4) / 8;      // D = ROUND(C * 108 / 100, 2) = d100 / 100
    const std::int64_t e100 = d100 > 10000 ? d100 - 10000 : 0;
    c8_sum += c8;
    d100_sum += d100;
    e100_sum += e100;
    // This is A > 50 in halves; a2 is odd, so it never equals 100. Row 8 has a2 = 113 and e100 =
    // 22036, so it is counted and adds its b4 of 21, which is 5.25.
    if (a2 > 100) {
      ++a_over_50;
      if (e100 > 0) b4_sum_if += b4;
    }
  }
  // The average divides by all rows, since E holds 0, not an empty cell, where D is at most 100.
  const double n = static_cast<double>(rows);
  return {static_cast<double>(c8_sum) / 8.0, static_cast<double>(d100_sum) / 100.0,
          static_cast<double>(e100_sum) / 100.0 / n, static_cast<double>(a_over_50),
          static_cast<double>(b4_sum_if) / 4.0};
}

app::QwResult<void> export_sample_project(app::state::AppState& app, const std::string& path,
                                         const SampleProject& project, const std::string& xlsx_path,
                                         const std::string& csv_path) {
  namespace commands = app::commands;
  const std::optional<std::string> project_path = path;
  // The two reads are each pinned on a connection of their own and touch
  // nothing the other holds; only the files are written in turn.
  std::optional<app::QwResult<std::string>> csv;
  // The thread fills csv and borrows the locals by reference, so the join has to come before csv
  // is read and before this function returns.
  std::thread csv_read([&] {
    csv = commands::csv_export_bytes(app, project_path, project.work_sheet_id, commands::CsvDialect::English, true);
  });
  auto xlsx = commands::export_xlsx(
      app, project_path, commands::XlsxExportRequest{{project.work_sheet_id, project.totals_sheet_id}, xlsx_path});
  csv_read.join();
  QW_TRY(xlsx);
  QW_TRY(*csv);
  // The first star opens the optional the thread has filled, the second the result, which the
  // check above has found to hold a value.
  return commands::write_export_atomic(csv_path, **csv, &app.long_work_stop());
}

}  // namespace qw::demo
