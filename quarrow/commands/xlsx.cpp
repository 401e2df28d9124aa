#include "quarrow/commands/xlsx.hpp"

#include <unordered_set>
#include <utility>

#include "base/json/codec.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/sheet_shape.hpp"
#include "cascade/lang/names.hpp"
#include "cascade/solver/loads.hpp"
#include "quarrow/commands/export.hpp"
#include "quarrow/db/worksheets/scope_resolver.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/spreadsheet/snapshot.hpp"

namespace qw::app::commands {
namespace {

namespace lang = cascade::lang;
namespace xlsx = cascade::xlsx;
using cascade::engine::SheetLayout;

// Layouts by sheet id, seen by the translation and the parser.
class XlsxLayouts final : public lang::LayoutLookup {
 public:
  const lang::LayoutView* find(std::string_view sheet_id) const override {
    const auto it = map.find(sheet_id);
    return it == map.end() ? nullptr : &it->second;
  }
  cascade::engine::IdMap<SheetLayout> map;
};

}  // namespace

namespace {

// build_xlsx_workbook. With `rows_as_read`, a kept sheet that the table holds
// in row order is written as the table is read, with no list of its cells;
// one that turns out otherwise (rows out of order, a cell without a kept
// value) sets `read_again`, and the workbook is to be built again without it.
QwResult<XlsxWorkbook> build_workbook(base::sql::Connection& conn, const XlsxExportRequest& request,
                                      bool key_batches_only, ExportStop stop, const spreadsheet::SolvedSheetsAt* kept,
                                      bool rows_as_read, bool& read_again) {
  // At the end of the program the read's statements fail at their next steps.
  std::optional<base::sql::Connection::InterruptGuard> interrupt;
  if (stop != nullptr) interrupt.emplace(conn.interrupt_when(*stop));
  QW_ASSIGN_OR_RETURN(auto sheets, db::list_worksheets(conn));
  if (sheets.empty()) return std::unexpected(QwError::InvalidArgument("Project has no worksheets to export"));
  std::unordered_map<std::string_view, const db::Worksheet*> by_id;
  for (const db::Worksheet& w : sheets) by_id.insert_or_assign(w.id, &w);
  for (const std::string& id : request.worksheet_ids) {
    if (!by_id.contains(id)) return std::unexpected(QwError::WorksheetNotFound(id));
  }

  std::unordered_map<std::string, std::vector<db::WorksheetColumn>> columns;
  for (const db::Worksheet& w : sheets) {
    QW_ASSIGN_OR_RETURN(auto cols, db::list_worksheet_columns(conn, w.id));
    columns.insert_or_assign(w.id, std::move(cols));
  }

  const std::unordered_set<std::string_view> requested(request.worksheet_ids.begin(), request.worksheet_ids.end());
  XlsxLayouts layouts;
  // Each requested sheet's cells go straight into its grid as the solve
  // delivers them; no list of snapshots is kept. The sheets share one solve:
  // totals of a sheet exported before them take its computed cells.
  spreadsheet::SheetSnapshots solves(conn, nullptr, key_batches_only, stop);
  const auto solve_into = [&](const std::string& sheet_id, XlsxSheetCells& grid) {
    return solves.stream(sheet_id, true, [&](spreadsheet::SnapshotCell&& cell) { grid.put(std::move(cell)); });
  };
  // On the faster road a sheet solved here leaves its values for the exports
  // after it (never after a stop, nor after a solve that wrote a log line,
  // which a solve of it would write again).
  const auto solve_and_keep_into = [&](const std::string& sheet_id, const SheetLayout& layout,
                                       XlsxSheetCells& grid) -> QwResult<void> {
    if (kept == nullptr) return solve_into(sheet_id, grid);
    spreadsheet::SolvedSheetBuilder built(layout);
    const std::uint64_t logged_before = base::log::records_written();
    QW_TRY(solves.stream(sheet_id, true, [&](spreadsheet::SnapshotCell&& cell) {
      built.put(cell.row_id, cell.col_id, cell.value, cell.row_position, cell.col_position);
      grid.put(std::move(cell));
    }));
    if (!export_stop_requested(stop) && base::log::records_written() == logged_before) {
      kept->keep(sheet_id, std::move(built).finish());
    }
    return {};
  };
  // The key-batch road holds every requested sheet's grid until the workbook
  // is written; the faster road writes each sheet as soon as it is solved
  // (below), so no grid is held while the next sheet is solved.
  std::unordered_map<std::string, XlsxSheetCells> snapshots;
  for (const db::Worksheet& w : sheets) {
    QW_ASSIGN_OR_RETURN(auto layout, spreadsheet::read_sheet_layout_ids(conn, w.id));
    const SheetLayout& kept = layouts.map.insert_or_assign(w.id, std::move(layout)).first->second;
    if (key_batches_only && requested.contains(w.id)) {
      XlsxSheetCells& grid =
          snapshots.insert_or_assign(w.id, XlsxSheetCells(kept, columns.at(w.id))).first->second;
      QW_TRY(solve_into(w.id, grid));
    }
  }

  QW_ASSIGN_OR_RETURN(auto promoted, cascade::solver::load_promoted_sheets(conn));

  // Label maps under the solver's label rule, so a reference lands on the
  // column the engine computes; sheet names as the parser looks them up.
  xlsx::SheetColumns label_index;
  lang::LabelsBySheet display_labels;
  for (const auto& [sheet_id, cols] : columns) {
    lang::NameMap& index = label_index[sheet_id];
    lang::NameMap& shown = display_labels[sheet_id];
    for (const db::WorksheetColumn& c : cols) {
      if (!c.label) continue;
      cascade::engine::index_label(index, *c.label, c.id);
      if (auto label = lang::display_label(*c.label)) shown.insert_or_assign(c.id, std::move(*label));
    }
    for (const db::WorksheetColumn& c : cols) cascade::engine::index_unlabelled(index, c.label, c.id);
  }
  lang::NameMap sheet_ids;
  for (const db::Worksheet& w : sheets) sheet_ids.insert_or_assign(lang::sheet_key(w.name), w.id);
  // Every sheet keeps a name in formulas, exported or not: a reference into a
  // sheet left out names that sheet, never one of the workbook's.
  const lang::NameMap sheet_names = assign_unique_sheet_names(sheets, request.worksheet_ids);

  const db::DbScopeResolver resolver(conn);
  const XlsxProjectView project{&layouts,  &label_index, &display_labels, &sheet_ids, &promoted,
                                &sheet_names, &resolver,  nullptr,         stop};

  auto workbook = XlsxWorkbook::create(request.path, !key_batches_only);
  QW_TRY(workbook);
  std::unordered_map<std::string_view, XlsxSheetWriter*> writers;  // the faster road's, by sheet id
  for (const std::string& id : request.worksheet_ids) {
    const auto named = sheet_names.find(id);
    const std::string name =
        named != sheet_names.end() ? named->second : sanitize_xlsx_sheet_name(by_id.at(id)->name);
    QW_ASSIGN_OR_RETURN(auto sheet, workbook->add_sheet(name));
    if (!key_batches_only) {
      writers.emplace(id, sheet);
      continue;
    }
    auto written = write_sheet_to_workbook(*sheet, columns.at(id), layouts.map.at(id), snapshots.at(id), id, project);
    QW_TRY(written);
  }
  // On the faster road a sheet whose values are kept under this read's stamp
  // is written as its cells are listed, row after row, with no grid of it
  // held. False, with nothing written, when a cell has no kept value.
  const auto write_kept = [&](const std::string& sheet_id, const SheetLayout& layout,
                              XlsxSheetWriter& sheet) -> QwResult<bool> {
    if (kept == nullptr) return false;
    const auto values = kept->find(sheet_id);
    if (!values) return false;
    const std::vector<db::WorksheetColumn>& cols = columns.at(sheet_id);
    std::unordered_map<std::string_view, std::size_t> col_at;
    for (std::size_t c = 0; c < cols.size(); ++c) col_at.emplace(cols[c].id, c);
    // The cells are read and translated here while the writer's own thread
    // formats the ones before them.
    XlsxSheetWriterThread queued(sheet);
    XlsxSheetRowsWriter rows(queued, cols, layout, sheet_id, project);
    bool header = false;
    QwResult<void> written;
    std::uint32_t next_stop_check = 0;
    const auto write_cell = [&](std::uint32_t row, std::uint32_t col_position, std::string_view col_id,
                                const std::string& raw, const lang::CellValue& value,
                                const std::vector<std::uint8_t>* tree) -> QwResult<void> {
      if (!header) {
        header = true;
        QW_TRY(rows.header());
      }
      if (row >= next_stop_check) {
        if (export_stop_requested(stop)) return std::unexpected(export_stopped());
        next_stop_check = (row / kXlsxRowsBetweenStopChecks + 1) * kXlsxRowsBetweenStopChecks;
      }
      std::size_t col = col_position;
      if (col >= cols.size() || cols[col].id != col_id) {
        const auto found = col_at.find(col_id);
        if (found == col_at.end()) return {};
        col = found->second;
      }
      return rows.cell(row, col, raw, value, tree);
    };
    const auto write_all = [&]() -> QwResult<bool> {
      if (rows_as_read) {
        std::string raw;
        bool short_of_values = false;
        auto by_rows = spreadsheet::stream_rows_in_table_order(
            conn, sheet_id, layout, true, [&](const spreadsheet::RowCell& cell) -> QwResult<void> {
              const lang::CellValue* value = values->at(cell.row, cell.col);
              if (value == nullptr) {
                short_of_values = true;
                return std::unexpected(QwError::InvalidArgument("a cell has no kept value"));
              }
              raw.assign(cell.raw);
              return write_cell(cell.row, cell.col, layout.column_id(cell.col), raw, *value, cell.tree);
            });
        if (short_of_values || (by_rows && *by_rows == spreadsheet::RowsRead::Partly)) {
          read_again = true;
          return std::unexpected(QwError::InvalidArgument("the workbook is built again"));
        }
        QW_TRY(by_rows);
        if (*by_rows == spreadsheet::RowsRead::Whole) {
          if (!header) {
            QW_TRY(rows.header());
          }
          return true;
        }
      }
      QW_ASSIGN_OR_RETURN(
          const bool whole,
          spreadsheet::stream_sheet_unsolved(
              conn, sheet_id, layout, true, values.get(),
              [&](spreadsheet::SnapshotCell&& cell) {
                if (written) written = write_cell(cell.row_position, cell.col_position, cell.col_id, cell.raw,
                                                  cell.value, cell.tree);
              },
              spreadsheet::UnsolvedOrder::InLayoutOrder));
      if (!whole) return false;
      if (!header) {
        QW_TRY(rows.header());
      }
      QW_TRY(written);
      return true;
    };
    auto all = write_all();
    // A refusal of the writer came at a cell before whatever ended the read.
    auto made = queued.finish();
    if (!made && !read_again) return std::unexpected(std::move(made.error()));
    return all;
  };
  // Sheets are solved in the same order on both roads; each writes its rows
  // in order into its own part of the workbook.
  if (!key_batches_only) {
    for (const db::Worksheet& w : sheets) {
      if (!requested.contains(w.id)) continue;
      const SheetLayout& layout = layouts.map.at(w.id);
      XlsxSheetWriter& sheet = *writers.at(w.id);
      QW_ASSIGN_OR_RETURN(const bool taken, write_kept(w.id, layout, sheet));
      if (taken) continue;
      XlsxSheetCells grid(layout, columns.at(w.id));
      QW_TRY(solve_and_keep_into(w.id, layout, grid));
      auto written = write_sheet_to_workbook(sheet, columns.at(w.id), layout, grid, w.id, project);
      QW_TRY(written);
    }
  }
  return workbook;
}

}  // namespace

QwResult<XlsxWorkbook> build_xlsx_workbook(base::sql::Connection& conn, const XlsxExportRequest& request,
                                           bool key_batches_only, ExportStop stop,
                                           const spreadsheet::SolvedSheetsAt* kept) {
  bool read_again = false;
  auto built = build_workbook(conn, request, key_batches_only, stop, kept, true, read_again);
  if (!read_again) return built;
  // Dropped unsaved, the first workbook leaves nothing behind.
  built = std::unexpected(QwError::InvalidArgument(""));
  return build_workbook(conn, request, key_batches_only, stop, kept, false, read_again);
}

QwResult<void> export_xlsx(state::AppState& app, const std::optional<std::string>& project_path,
                           const XlsxExportRequest& request, const ExportMidway& midway, bool key_batches_only) {
  if (request.worksheet_ids.empty()) {
    return std::unexpected(QwError::InvalidArgument("Export request must include at least one worksheet"));
  }
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : request.worksheet_ids) {
    if (!seen.insert(id).second) {
      return std::unexpected(QwError::InvalidArgument("Export request contains duplicate worksheet id: " + id));
    }
  }
  // A long export must not hold up the end of the program: it stops at its
  // next statement or rows, and no partial file is left.
  const ExportStop stop = &app.long_work_stop();
  auto workbook = spreadsheet::with_stamped_export_read(
      app, project_path, [&](base::sql::Connection& conn, const spreadsheet::SolvedSheetsAt* kept) {
        return build_xlsx_workbook(conn, request, key_batches_only, stop, kept);
      });
  if (export_stop_requested(stop)) return std::unexpected(export_stopped());
  QW_TRY(workbook);
  if (midway) midway();
  return workbook->save(stop);
}

BlockingWork<void> worksheets_export_xlsx(state::AppState& app, AppHandle& handle, XlsxExportRequest request) {
  return {kXlsxExportJoinText,
          [app = &app, handle = &handle, project_path = app.project_path(), request = std::move(request)] {
            return export_xlsx(*app, project_path, request, [handle] { handle->export_midway(); });
          }};
}

}  // namespace qw::app::commands

// The writers that xlsx.hpp leaves to this file.
namespace qw::base::json {
template void write(std::string&, const app::commands::XlsxExportRequest&);
}  // namespace qw::base::json
