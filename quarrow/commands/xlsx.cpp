#include "quarrow/commands/xlsx.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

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

// How a kept sheet's cells are read for the workbook: as the table is read
// when it holds them in row order (no list of them held), or listed.
enum class KeptRows : std::uint8_t { AsRead, Listed };

// A kept sheet read as its table turned out otherwise (rows out of order, a
// cell without a kept value): the workbook is built again, listing them.
struct BuildAgain {};
template <typename T>
using OrAgain = std::variant<T, BuildAgain>;

// One kept sheet written row after row with no grid of it held: the header
// before its first cell, or alone at the end; the stop flag asked every so
// many rows; a cell placed by its column's position, or by its id when the
// position does not match. The cells are read and translated on the caller's
// thread while the writer's own thread formats the ones before them.
class KeptSheetRows {
 public:
  KeptSheetRows(XlsxSheetWriter& sheet, const std::vector<db::WorksheetColumn>& cols, const SheetLayout& layout,
                std::string_view sheet_id, const XlsxProjectView& project)
      : cols_(cols), queued_(sheet), rows_(queued_, cols, layout, sheet_id, project), stop_(project.stop) {
    for (std::size_t c = 0; c < cols.size(); ++c) col_at_.emplace(cols[c].id, c);
  }

  [[nodiscard]] QwResult<void> cell(std::uint32_t row, std::uint32_t col_position, std::string_view col_id,
                                    const std::string& raw, const lang::CellValue& value,
                                    const std::vector<std::uint8_t>* tree) {
    QW_TRY(header());
    if (row >= next_stop_check_) {
      if (export_stop_requested(stop_)) return std::unexpected(export_stopped());
      next_stop_check_ = (row / kXlsxRowsBetweenStopChecks + 1) * kXlsxRowsBetweenStopChecks;
    }
    std::size_t col = col_position;
    if (col >= cols_.size() || cols_[col].id != col_id) {
      const auto found = col_at_.find(col_id);
      if (found == col_at_.end()) return {};
      col = found->second;
    }
    return rows_.cell(row, col, raw, value, tree);
  }
  // The header of a sheet whose cells are all written (none, it may be).
  [[nodiscard]] QwResult<void> header() {
    if (header_) return {};
    header_ = true;
    return rows_.header();
  }
  // Waits for the writer's thread; its first refusal, which came at a cell
  // before whatever ended the read.
  [[nodiscard]] QwResult<void> finish() { return queued_.finish(); }

 private:
  const std::vector<db::WorksheetColumn>& cols_;
  std::unordered_map<std::string_view, std::size_t> col_at_;
  XlsxSheetWriterThread queued_;
  XlsxSheetRowsWriter rows_;
  ExportStop stop_;
  bool header_ = false;
  std::uint32_t next_stop_check_ = 0;
};

// Whether a kept sheet was written as its table is read.
enum class AsRead : std::uint8_t { Written, Unread };

// The read and build of one export on `conn`; see build_xlsx_workbook. It
// holds what every road reads: the sheets, their columns and layouts, the
// label and name maps, the promoted sheets, and the one solve they share.
class WorkbookBuild {
 public:
  WorkbookBuild(base::sql::Connection& conn, const XlsxExportRequest& request, bool key_batches_only,
                ExportStop stop, const spreadsheet::SolvedSheetsAt* kept)
      : conn_(conn),
        request_(request),
        key_batches_only_(key_batches_only),
        stop_(stop),
        kept_(kept),
        solves_(conn, nullptr, key_batches_only, stop),
        resolver_(conn) {}

  [[nodiscard]] QwResult<OrAgain<XlsxWorkbook>> run(KeptRows kept_rows) {
    // At the end of the program the read's statements fail at their next steps.
    std::optional<base::sql::Connection::InterruptGuard> interrupt;
    if (stop_ != nullptr) interrupt.emplace(conn_.interrupt_when(*stop_));
    QW_TRY(read());
    if (key_batches_only_) return write_key_batches();
    return write_sheet_by_sheet(kept_rows);
  }

 private:
  // Every worksheet's columns and layout (on the key-batch road each
  // requested sheet solved into its grid as its layout is read), the
  // promoted sheets, the label maps and the sheets' names.
  [[nodiscard]] QwResult<void> read() {
    QW_ASSIGN_OR_RETURN(sheets_, db::list_worksheets(conn_));
    if (sheets_.empty()) return std::unexpected(QwError::InvalidArgument("Project has no worksheets to export"));
    for (const db::Worksheet& w : sheets_) by_id_.insert_or_assign(w.id, &w);
    for (const std::string& id : request_.worksheet_ids) {
      if (!by_id_.contains(id)) return std::unexpected(QwError::WorksheetNotFound(id));
    }
    for (const db::Worksheet& w : sheets_) {
      QW_ASSIGN_OR_RETURN(auto cols, db::list_worksheet_columns(conn_, w.id));
      columns_.insert_or_assign(w.id, std::move(cols));
    }
    requested_.insert(request_.worksheet_ids.begin(), request_.worksheet_ids.end());
    // The key-batch road holds every requested sheet's grid until the
    // workbook is written; the sheets share one solve: totals of a sheet
    // exported before them take its computed cells.
    for (const db::Worksheet& w : sheets_) {
      QW_ASSIGN_OR_RETURN(auto read_layout, spreadsheet::read_sheet_layout_ids(conn_, w.id));
      const SheetLayout& layout = layouts_.map.insert_or_assign(w.id, std::move(read_layout)).first->second;
      if (key_batches_only_ && requested_.contains(w.id)) {
        XlsxSheetCells& grid = grids_.insert_or_assign(w.id, XlsxSheetCells(layout, columns_.at(w.id))).first->second;
        QW_TRY(solve_into(w.id, grid));
      }
    }
    QW_ASSIGN_OR_RETURN(promoted_, cascade::solver::load_promoted_sheets(conn_));
    // Label maps under the solver's label rule, so a reference lands on the
    // column the engine computes; sheet names as the parser looks them up.
    for (const auto& [sheet_id, cols] : columns_) {
      lang::NameMap& index = label_index_[sheet_id];
      lang::NameMap& shown = display_labels_[sheet_id];
      for (const db::WorksheetColumn& c : cols) {
        if (!c.label) continue;
        cascade::engine::index_label(index, *c.label, c.id);
        if (auto label = lang::display_label(*c.label)) shown.insert_or_assign(c.id, std::move(*label));
      }
      for (const db::WorksheetColumn& c : cols) cascade::engine::index_unlabelled(index, c.label, c.id);
    }
    for (const db::Worksheet& w : sheets_) sheet_ids_.insert_or_assign(lang::sheet_key(w.name), w.id);
    // Every sheet keeps a name in formulas, exported or not: a reference into
    // a sheet left out names that sheet, never one of the workbook's.
    sheet_names_ = assign_unique_sheet_names(sheets_, request_.worksheet_ids);
    project_ = XlsxProjectView{&layouts_,   &label_index_, &display_labels_, &sheet_ids_, &promoted_,
                               &sheet_names_, &resolver_,  nullptr,          stop_};
    return {};
  }

  [[nodiscard]] QwResult<void> solve_into(const std::string& sheet_id, XlsxSheetCells& grid) {
    return solves_.stream(sheet_id, true, [&](spreadsheet::SnapshotCell&& cell) { grid.put(std::move(cell)); });
  }

  // The workbook with a new sheet per requested id, in request order, each
  // handed to `fill`.
  template <typename Fill>
  [[nodiscard]] QwResult<XlsxWorkbook> new_workbook(Fill&& fill) {
    QW_ASSIGN_OR_RETURN(auto workbook, XlsxWorkbook::create(request_.path, !key_batches_only_));
    for (const std::string& id : request_.worksheet_ids) {
      const auto named = sheet_names_.find(id);
      const std::string name =
          named != sheet_names_.end() ? named->second : sanitize_xlsx_sheet_name(by_id_.at(id)->name);
      QW_ASSIGN_OR_RETURN(auto sheet, workbook.add_sheet(name));
      QW_TRY(fill(id, *sheet));
    }
    return workbook;
  }

  // The key-batch road: every grid, solved during the read, written into its
  // sheet as the sheet is added.
  [[nodiscard]] QwResult<OrAgain<XlsxWorkbook>> write_key_batches() {
    QW_ASSIGN_OR_RETURN(auto workbook, new_workbook([&](const std::string& id, XlsxSheetWriter& sheet) {
      return write_sheet_to_workbook(sheet, columns_.at(id), layouts_.map.at(id), grids_.at(id), id, project_);
    }));
    return workbook;
  }

  // The faster road: the sheets are added first, then solved in the same
  // order as on the key-batch road, each written as soon as it is solved (or
  // from its kept values), so no grid is held while the next is solved.
  [[nodiscard]] QwResult<OrAgain<XlsxWorkbook>> write_sheet_by_sheet(KeptRows kept_rows) {
    std::unordered_map<std::string_view, XlsxSheetWriter*> writers;
    QW_ASSIGN_OR_RETURN(auto workbook, new_workbook([&](const std::string& id, XlsxSheetWriter& sheet) -> QwResult<void> {
      writers.emplace(id, &sheet);
      return {};
    }));
    for (const db::Worksheet& w : sheets_) {
      if (!requested_.contains(w.id)) continue;
      const SheetLayout& layout = layouts_.map.at(w.id);
      XlsxSheetWriter& sheet = *writers.at(w.id);
      QW_ASSIGN_OR_RETURN(const OrAgain<bool> taken, write_kept(w.id, layout, sheet, kept_rows));
      if (std::holds_alternative<BuildAgain>(taken)) return BuildAgain{};
      if (std::get<bool>(taken)) continue;
      QW_TRY(write_solved(w.id, layout, sheet));
    }
    return workbook;
  }

  // A sheet solved and written; its values are kept for the exports after
  // it (never after a stop, nor after a solve that wrote a log line, which a
  // solve of it would write again).
  [[nodiscard]] QwResult<void> write_solved(const std::string& sheet_id, const SheetLayout& layout,
                                            XlsxSheetWriter& sheet) {
    XlsxSheetCells grid(layout, columns_.at(sheet_id));
    if (kept_ == nullptr) {
      QW_TRY(solve_into(sheet_id, grid));
    } else {
      spreadsheet::SolvedSheetBuilder built(layout);
      const std::uint64_t logged_before = base::log::records_written();
      QW_TRY(solves_.stream(sheet_id, true, [&](spreadsheet::SnapshotCell&& cell) {
        built.put(cell.row_id, cell.col_id, cell.value, cell.row_position, cell.col_position);
        grid.put(std::move(cell));
      }));
      if (!export_stop_requested(stop_) && base::log::records_written() == logged_before) {
        kept_->keep(sheet_id, std::move(built).finish());
      }
    }
    return write_sheet_to_workbook(sheet, columns_.at(sheet_id), layout, grid, sheet_id, project_);
  }

  // A sheet whose values are kept under this read's stamp, written from them:
  // true once written; false, with nothing written, when it has none kept or
  // a cell has no kept value.
  [[nodiscard]] QwResult<OrAgain<bool>> write_kept(const std::string& sheet_id, const SheetLayout& layout,
                                                   XlsxSheetWriter& sheet, KeptRows kept_rows) {
    if (kept_ == nullptr) return false;
    const auto values = kept_->find(sheet_id);
    if (!values) return false;
    KeptSheetRows rows(sheet, columns_.at(sheet_id), layout, sheet_id, project_);
    QwResult<OrAgain<bool>> written = write_kept_rows(rows, sheet_id, layout, *values, kept_rows);
    auto made = rows.finish();
    // Built again, the workbook is dropped unsaved: a refusal of its writer
    // says nothing.
    const bool again = written && std::holds_alternative<BuildAgain>(*written);
    if (!made && !again) return std::unexpected(std::move(made.error()));
    return written;
  }

  [[nodiscard]] QwResult<OrAgain<bool>> write_kept_rows(KeptSheetRows& rows, const std::string& sheet_id,
                                                        const SheetLayout& layout,
                                                        const spreadsheet::SolvedSheet& values, KeptRows kept_rows) {
    if (kept_rows == KeptRows::AsRead) {
      QW_ASSIGN_OR_RETURN(const OrAgain<AsRead> as_read, write_kept_as_read(rows, sheet_id, layout, values));
      if (std::holds_alternative<BuildAgain>(as_read)) return BuildAgain{};
      if (std::get<AsRead>(as_read) == AsRead::Written) return true;
    }
    QW_ASSIGN_OR_RETURN(const bool whole, write_kept_listed(rows, sheet_id, layout, values));
    return whole;
  }

  // The kept sheet as its table is read, when that is in row order; Unread,
  // with nothing written, when the table is not read that way.
  [[nodiscard]] QwResult<OrAgain<AsRead>> write_kept_as_read(KeptSheetRows& rows, const std::string& sheet_id,
                                                             const SheetLayout& layout,
                                                             const spreadsheet::SolvedSheet& values) {
    std::string raw;
    bool short_of_values = false;
    auto read = spreadsheet::stream_rows_in_table_order(
        conn_, sheet_id, layout, true, [&](const spreadsheet::RowCell& cell) -> QwResult<void> {
          const lang::CellValue* value = values.at(cell.row, cell.col);
          if (value == nullptr) {
            short_of_values = true;
            return std::unexpected(QwError::InvalidArgument("a cell has no kept value"));
          }
          raw.assign(cell.raw);
          return rows.cell(cell.row, cell.col, layout.column_id(cell.col), raw, *value, cell.tree);
        });
    if (short_of_values || (read && *read == spreadsheet::RowsRead::Partly)) return BuildAgain{};
    QW_TRY(read);
    if (*read == spreadsheet::RowsRead::Unread) return AsRead::Unread;
    QW_TRY(rows.header());
    return AsRead::Written;
  }

  // The kept sheet from its listing, in layout order; false, with nothing
  // written, when a cell of the layout has no kept value.
  [[nodiscard]] QwResult<bool> write_kept_listed(KeptSheetRows& rows, const std::string& sheet_id,
                                                 const SheetLayout& layout, const spreadsheet::SolvedSheet& values) {
    QwResult<void> written;
    QW_ASSIGN_OR_RETURN(
        const bool whole,
        spreadsheet::stream_sheet_unsolved(
            conn_, sheet_id, layout, true, &values,
            [&](spreadsheet::SnapshotCell&& cell) {
              if (written) {
                written = rows.cell(cell.row_position, cell.col_position, cell.col_id, cell.raw, cell.value, cell.tree);
              }
            },
            spreadsheet::UnsolvedOrder::InLayoutOrder));
    if (!whole) return false;
    QW_TRY(rows.header());
    QW_TRY(written);
    return true;
  }

  base::sql::Connection& conn_;
  const XlsxExportRequest& request_;
  const bool key_batches_only_;
  const ExportStop stop_;
  const spreadsheet::SolvedSheetsAt* const kept_;
  spreadsheet::SheetSnapshots solves_;
  const db::DbScopeResolver resolver_;

  std::vector<db::Worksheet> sheets_;
  std::unordered_map<std::string_view, const db::Worksheet*> by_id_;
  std::unordered_set<std::string_view> requested_;
  std::unordered_map<std::string, std::vector<db::WorksheetColumn>> columns_;
  XlsxLayouts layouts_;
  std::unordered_map<std::string, XlsxSheetCells> grids_;  // the key-batch road's
  cascade::xlsx::PromotedByName promoted_;
  xlsx::SheetColumns label_index_;
  lang::LabelsBySheet display_labels_;
  lang::NameMap sheet_ids_;
  lang::NameMap sheet_names_;
  XlsxProjectView project_;
};

}  // namespace

QwResult<XlsxWorkbook> build_xlsx_workbook(base::sql::Connection& conn, const XlsxExportRequest& request,
                                           bool key_batches_only, ExportStop stop,
                                           const spreadsheet::SolvedSheetsAt* kept) {
  QW_ASSIGN_OR_RETURN(auto built, WorkbookBuild(conn, request, key_batches_only, stop, kept).run(KeptRows::AsRead));
  if (auto* workbook = std::get_if<XlsxWorkbook>(&built)) return std::move(*workbook);
  // Dropped unsaved, the first workbook left nothing behind. Listed, no
  // sheet is read as its table, so none asks for another build.
  QW_ASSIGN_OR_RETURN(auto listed, WorkbookBuild(conn, request, key_batches_only, stop, kept).run(KeptRows::Listed));
  if (auto* workbook = std::get_if<XlsxWorkbook>(&listed)) return std::move(*workbook);
  return std::unexpected(QwError::InvalidArgument("the workbook's kept sheets could not be listed"));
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
