// XLSX export: chosen worksheets written into one workbook that computes by
// itself. Each worksheet becomes a sheet with its column labels in row 1 and
// one row per worksheet row below; user formulas are restated as workbook
// formulas (cascade/xlsx), literals keep their type, and cells fed by markups
// carry their computed values.
//
// The read happens at one point in time on a connection of its own
// (with_stamped_export_read); nothing of it touches the formula engine. A
// sheet whose values the state holds from a solve of that same point in
// time is not solved again. The workbook
// is built during the read (its rows held in memory, or on the faster road
// streamed to an anonymous temporary file) and saved after it: the writer
// fills a temporary file beside the destination, which is then fsynced and
// renamed over it, so a failed export leaves the destination as it was.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/declare.hpp"
#include "base/sqlite.hpp"
#include "cascade/solver/switches.hpp"
#include "quarrow/commands/export.hpp"
#include "quarrow/error.hpp"
// The parts the command puts together: the sheets' names, each sheet's cells
// written, the workbook file.
#include "quarrow/commands/xlsx_sheet_cells.hpp"
#include "quarrow/commands/xlsx_sheet_names.hpp"
#include "quarrow/commands/xlsx_workbook.hpp"

namespace qw::app::state {
class AppState;
}  // namespace qw::app::state

namespace qw::app::spreadsheet {
struct SolvedSheetsAt;
}  // namespace qw::app::spreadsheet

namespace qw::app::commands {

struct XlsxExportRequest {
  std::vector<std::string> worksheet_ids;  // workbook sheet order
  std::string path;
};
constexpr auto json_record(base::json::tag_t<XlsxExportRequest>) {
  using R = XlsxExportRequest;
  namespace json = base::json;
  return json::record("XlsxExportRequest", json::field("worksheetIds", &R::worksheet_ids),
                      json::field("path", &R::path));
}

// The read and build of one export on `conn` (inside with_export_read): every
// worksheet's columns and layout, the requested ones solved, the promoted
// sheets, the names; then the workbook with one sheet per requested id.
// `key_batches_only` (on under QW_FAST_ROADS_OFF) solves every cell through the
// key batches and holds the whole workbook in memory until it is saved; the
// faster road writes its rows in order (XlsxWorkbook::create) and each sheet
// as soon as it is solved, after the promoted sheets and names are read and
// the workbook made. The cells of the workbook and the log lines are the same
// on both, and so is the error of a read, a solve or a write that fails
// alone.
// Once `stop` is set the build ends early: its statements fail with
// SQLite's interrupt at their next steps, a sheet being written with
// export_stopped. The caller asks `stop` before it reads the error.
// With `kept` (the values kept under the stamp of the read on `conn`), the
// faster road takes a sheet's kept values instead of solving it, and keeps
// the values of a sheet it solves. A kept sheet is written row after row,
// with no grid of it held: as the table is read when that is in row order,
// else from its listing. Rows met out of order, or a cell without a kept
// value, have the workbook built again on the listing road.
[[nodiscard]] QwResult<XlsxWorkbook> build_xlsx_workbook(base::sql::Connection& conn,
                                                         const XlsxExportRequest& request,
                                                         bool key_batches_only = cascade::solver::fast_roads_off(),
                                                         ExportStop stop = nullptr,
                                                         const spreadsheet::SolvedSheetsAt* kept = nullptr);

// Validates the request (at least one id, no id twice), reads and builds the
// workbook at one point in time, then saves it to the request's path. Once
// the program is ending (the state's long_work_stop) it stops at its next
// statement or rows with export_stopped, leaving no temporary file and the
// destination as it was.
[[nodiscard]] QwResult<void> export_xlsx(state::AppState& app, const std::optional<std::string>& project_path,
                                         const XlsxExportRequest& request, const ExportMidway& midway = {},
                                         bool key_batches_only = cascade::solver::fast_roads_off());

// worksheets_export_xlsx: the project's path is taken now, the export runs as
// one task on the blocking pool (the handle's export_midway once the workbook
// is built).
[[nodiscard]] BlockingWork<void> worksheets_export_xlsx(state::AppState& app, AppHandle& handle,
                                                        XlsxExportRequest request);

}  // namespace qw::app::commands

// The writers are built once, in xlsx.cpp.
namespace qw::base::json {
extern template void write(std::string&, const app::commands::XlsxExportRequest&);
}  // namespace qw::base::json
