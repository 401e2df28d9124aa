#include "quarrow/mcp/solve.hpp"

#include <optional>
#include <unordered_map>
#include <utility>

#include "base/json/codec.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/column_table.hpp"
#include "cascade/record_ops/sheet_table.hpp"
#include "cascade/solver/context.hpp"
#include "cascade/solver/entry.hpp"
#include "cascade/solver/parallel_scan.hpp"
#include "cascade/solver/request.hpp"
#include "quarrow/spreadsheet/solve_context.hpp"

namespace qw::app::mcp {

namespace sql = base::sql;
namespace json = base::json;
namespace solver = cascade::solver;
using cascade::lang::CellKey;
using cascade::lang::CellKeyHash;
using cascade::lang::CellValue;

namespace {

constexpr int kSolveBusyTimeoutMs = 5000;

// The one text of each of the two refusals of the arguments.
QwError solve_cells_not_an_array() { return QwError::InvalidArgument("worksheets.solve requires `cells` array"); }
QwError solve_cell_key_missing(std::size_t index, std::string_view key) {
  return QwError::InvalidArgument("command #" + std::to_string(index) + ": solve cell requires string `" +
                                  std::string(key) + "`");
}

// One cells target per sheet, in the order the sheets first appear; each
// sheet's pairs in request order, duplicates kept.
std::vector<solver::CellTarget> solve_targets_by_sheet(const std::vector<RequestedCell>& cells) {
  std::vector<solver::CellTarget> targets;
  std::unordered_map<std::string_view, std::size_t> slot_of;
  for (const RequestedCell& c : cells) {
    auto [it, added] = slot_of.try_emplace(c.sheet_id, targets.size());
    if (added) targets.push_back({solver::CellTarget::Cells{c.sheet_id, {}}});
    std::get<solver::CellTarget::Cells>(targets[it->second].v).cells.emplace_back(c.row_id, c.col_id);
  }
  return targets;
}

// Whether an error value sits on a sheet and column that exist (the row plays
// no part).
QwResult<bool> solve_error_cell_exists(sql::Connection& conn, const RequestedCell& c) {
  QW_ASSIGN_OR_RETURN(auto sheet, cascade::record_ops::sheet_table::exists(conn, c.sheet_id));
  if (!sheet) return false;
  QW_ASSIGN_OR_RETURN(auto column, cascade::record_ops::column_table::on_sheet(conn, c.sheet_id, c.col_id));
  return column;
}

QwResult<SolveCellsResult> solve_on_snapshot(sql::Connection& conn, const std::string& project_path,
                                             const std::vector<RequestedCell>& cells) {
  solver::SolveRequest request{solve_targets_by_sheet(cells)};
  spreadsheet::ProjectSolveContext ctx(0, conn);
  ctx.worker_connections = [path = project_path] { return solver::open_sibling_read_connection(path); };

  std::unordered_map<CellKey, CellValue, CellKeyHash> computed;
  const solver::SolverOutcome outcome = solver::solve_cells_sync_stream(
      ctx, request, [&](cascade::lang::ExportedChange change) {
        computed.insert_or_assign(std::move(change.key), std::move(change.value));
      });

  SolveCellsResult result;
  result.cancelled = outcome.status == solver::SolverOutcome::Status::Cancelled;
  result.cells.reserve(cells.size());
  for (const RequestedCell& c : cells) {
    SolvedCell row{c.sheet_id, c.row_id, c.col_id, SolvedCellStatus::Empty, CellValue::empty()};
    if (auto it = computed.find(CellKey(c.sheet_id, c.row_id, c.col_id)); it != computed.end()) {
      row.value = it->second;
    }
    switch (row.value.kind()) {
      case CellValue::Kind::Empty:
        row.status = SolvedCellStatus::Empty;
        break;
      case CellValue::Kind::Error: {
        QW_ASSIGN_OR_RETURN(auto exists, solve_error_cell_exists(conn, c));
        row.status = exists ? SolvedCellStatus::Value : SolvedCellStatus::Unknown;
        break;
      }
      default:
        row.status = SolvedCellStatus::Value;
        break;
    }
    result.cells.push_back(std::move(row));
  }
  return result;
}

}  // namespace

QwResult<std::vector<RequestedCell>> read_solve_arguments(const json::Value& arguments) {
  return read_solve_cells(arguments, "cells");
}

QwResult<std::vector<RequestedCell>> read_solve_cells(const json::Value& arguments, std::string_view member) {
  const json::Value* list = arguments.find(member);
  if (list == nullptr || !list->is_array()) return std::unexpected(solve_cells_not_an_array());
  std::vector<RequestedCell> cells;
  cells.reserve(list->as_array().size());
  std::size_t index = 0;
  for (const json::Value& element : list->as_array()) {
    RequestedCell cell;
    for (auto [key, slot] : {std::pair<std::string_view, std::string*>{"sheetId", &cell.sheet_id},
                             {"rowId", &cell.row_id},
                             {"colId", &cell.col_id}}) {
      const json::Value* v = element.find(key);  // nullptr as well for an element that is no object
      if (v == nullptr || !v->is_string()) return std::unexpected(solve_cell_key_missing(index, key));
      *slot = v->as_string();
    }
    cells.push_back(std::move(cell));
    ++index;
  }
  return cells;
}

QwResult<SolveCellsResult> solve_cells_read_only(const std::string& project_path,
                                                 const std::vector<RequestedCell>& cells) {
  if (cells.empty()) return SolveCellsResult{};
  QW_ASSIGN_OR_RETURN(auto conn, solver::open_sibling_read_connection_unpinned(project_path));
  QW_TRY(conn.busy_timeout(kSolveBusyTimeoutMs));
  // Nothing is written; a failed ROLLBACK at the pin's end leaves nothing
  // behind once the connection closes.
  QW_ASSIGN_OR_RETURN(auto pin, sql::Transaction::begin(conn));
  return solve_on_snapshot(conn, project_path, cells);
}

QwResult<json::Value> solve_requested_cells(const std::string& project_path, std::vector<RequestedCell> cells) {
  QW_ASSIGN_OR_RETURN(auto result, solve_cells_read_only(project_path, cells));
  return json::to_value(result);
}

QwResult<json::Value> worksheets_solve(const std::string& project_path, const json::Value& arguments) {
  QW_ASSIGN_OR_RETURN(auto cells, read_solve_arguments(arguments));
  return solve_requested_cells(project_path, std::move(cells));
}

}  // namespace qw::app::mcp
