#include "quarrow/spreadsheet/snapshot.hpp"

#include <unordered_map>
#include <unordered_set>

#include "cascade/solver/context.hpp"
#include "cascade/solver/entry.hpp"
#include "cascade/solver/parallel_scan.hpp"
#include "cascade/solver/request.hpp"
#include "quarrow/db/worksheets/cells.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/spreadsheet/formula_text.hpp"
#include "quarrow/spreadsheet/shape_cache.hpp"
#include "quarrow/spreadsheet/solve_context.hpp"
#include "quarrow/state/solve_registry.hpp"

namespace qw::app::spreadsheet {
namespace {

namespace sql = base::sql;

struct SnapshotWorkItem {
  std::string row_id;
  std::string col_id;
  std::string raw;
};

struct SnapshotPairHash {
  std::size_t operator()(const std::pair<std::string, std::string>& p) const noexcept {
    const std::size_t a = std::hash<std::string>{}(p.first);
    return a ^ (std::hash<std::string>{}(p.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

QwResult<std::vector<std::string>> snapshot_string_column(sql::Connection& conn, std::string_view query,
                                                          std::string_view sheet_id) {
  auto ids = conn.query_all<std::string>(
      query, [](const sql::Statement& s) { return s.get<std::string>(0); }, sheet_id);
  if (!ids) return std::unexpected(QwError(ids.error()));
  return std::move(*ids);
}

constexpr std::string_view kRowIdsByPosition = "SELECT id FROM worksheet_rows WHERE worksheet_id = ?1 ORDER BY position";
constexpr std::string_view kColumnIdsByPosition =
    "SELECT id FROM worksheet_columns WHERE worksheet_id = ?1 ORDER BY position";

}  // namespace

QwResult<cascade::engine::SheetLayout> read_sheet_layout_ids(sql::Connection& conn, std::string_view sheet_id) {
  auto rows = snapshot_string_column(conn, kRowIdsByPosition, sheet_id);
  if (!rows) return std::unexpected(rows.error());
  auto cols = snapshot_string_column(conn, kColumnIdsByPosition, sheet_id);
  if (!cols) return std::unexpected(cols.error());
  return cascade::engine::SheetLayout(std::move(*rows), std::move(*cols));
}

QwResult<std::vector<cascade::lang::CellSnapshot>> solve_sheet_snapshot(sql::Connection& conn,
                                                                        std::string_view sheet_id,
                                                                        const cascade::engine::ShapeProvider* shapes,
                                                                        bool fill_default_formulas) {
  auto stored = db::list_sheet_cells(conn, sheet_id);
  if (!stored) return std::unexpected(stored.error());
  std::vector<SnapshotWorkItem> work;
  work.reserve(stored->size());
  for (auto& c : *stored) work.push_back({std::move(c.row_id), std::move(c.col_id), std::move(c.raw)});

  if (fill_default_formulas) {
    auto defaults = conn.query_all<std::pair<std::string, std::string>>(
        "SELECT id, default_formula FROM worksheet_columns "
        "WHERE worksheet_id = ?1 AND default_formula IS NOT NULL AND default_formula <> ''",
        [](const sql::Statement& s) -> sql::Result<std::pair<std::string, std::string>> {
          auto id = s.get<std::string>(0);
          if (!id) return std::unexpected(id.error());
          auto f = s.get<std::string>(1);
          if (!f) return std::unexpected(f.error());
          return std::pair{std::move(*id), std::move(*f)};
        },
        sheet_id);
    if (!defaults) return std::unexpected(QwError(defaults.error()));
    if (!defaults->empty()) {
      std::unordered_set<std::pair<std::string, std::string>, SnapshotPairHash> present;
      present.reserve(work.size());
      for (const auto& w : work) present.emplace(w.row_id, w.col_id);
      auto rows = snapshot_string_column(conn, kRowIdsByPosition, sheet_id);
      if (!rows) return std::unexpected(rows.error());
      for (const auto& [col_id, formula] : *defaults) {
        for (const std::string& row_id : *rows) {
          if (!present.contains({row_id, col_id})) work.push_back({row_id, col_id, formula});
        }
      }
    }
  }
  if (work.empty()) return std::vector<cascade::lang::CellSnapshot>{};

  cascade::solver::CellTarget::Cells cells;
  cells.sheet_id = std::string(sheet_id);
  cells.cells.reserve(work.size());
  for (const auto& w : work) cells.cells.emplace_back(w.row_id, w.col_id);
  cascade::solver::SolveRequest request;
  request.cells.push_back(cascade::solver::CellTarget{std::move(cells)});

  ProjectSolveContext ctx(state::mint_call_id(), conn);
  if (shapes) ctx.shape_provider = shapes;

  std::unordered_map<std::pair<std::string, std::string>, cascade::lang::CellValue, SnapshotPairHash> values;
  std::vector<cascade::lang::ExportedChange> changes;
  const cascade::solver::SolverOutcome outcome = cascade::solver::solve_cells_sync_stream(
      ctx, request, [&](cascade::lang::ExportedChange change) { changes.push_back(std::move(change)); });
  // A fault inside the solver leaves cells without a value: a snapshot of
  // them would pass for a sheet of empty cells.
  if (outcome.status == cascade::solver::SolverOutcome::Status::Failed) {
    return std::unexpected(
        QwError::Io("solve of sheet " + std::string(sheet_id) + " failed: " + outcome.reason));
  }
  values.reserve(changes.size());
  for (auto& ch : changes) values.insert_or_assign({std::move(ch.key.row_id), std::move(ch.key.col)}, std::move(ch.value));

  std::vector<cascade::lang::CellSnapshot> out;
  out.reserve(work.size());
  for (auto& w : work) {
    cascade::lang::CellSnapshot snap;
    snap.key = cascade::lang::CellKey(sheet_id, w.row_id, w.col_id);
    const auto it = values.find({w.row_id, w.col_id});
    snap.value = it == values.end() ? cascade::lang::CellValue::empty() : it->second;
    snap.raw = std::move(w.raw);
    out.push_back(std::move(snap));
  }
  return out;
}

QwResult<std::vector<cascade::lang::CellSnapshot>> formula_snapshot_sheet_cells(state::AppState& app,
                                                                                std::string_view sheet_id) {
  return app.with_db([&](sql::Connection& conn) {
    const CachedShapes shapes(app, conn);
    auto cells = solve_sheet_snapshot(conn, sheet_id, &shapes, false);
    if (!cells) return cells;
    if (auto shown = show_formula_texts(conn, sheet_id, *cells); !shown) {
      return QwResult<std::vector<cascade::lang::CellSnapshot>>(std::unexpected(std::move(shown.error())));
    }
    return cells;
  });
}

QwResult<SheetExportRead> read_csv_export_sheet(sql::Connection& conn, std::string_view sheet_id) {
  auto columns = db::list_worksheet_columns(conn, sheet_id);
  if (!columns) return std::unexpected(columns.error());
  if (columns->empty()) {
    return std::unexpected(QwError::InvalidArgument("Worksheet " + std::string(sheet_id) + " has no columns to export"));
  }
  auto cells = solve_sheet_snapshot(conn, sheet_id, nullptr, true);
  if (!cells) return std::unexpected(cells.error());
  if (auto shown = show_formula_texts(conn, sheet_id, *cells); !shown) return std::unexpected(shown.error());
  auto layout = read_sheet_layout_ids(conn, sheet_id);
  if (!layout) return std::unexpected(layout.error());
  return SheetExportRead{std::move(*columns), std::move(*cells), std::move(*layout)};
}

QwResult<sql::Connection> open_export_connection(const std::string& path) {
  auto conn = cascade::solver::open_sibling_read_connection_unpinned(path);
  if (!conn) {
    return std::unexpected(QwError::Database("export: failed to open sibling read connection against " + path + ": " +
                                             conn.error().message));
  }
  return std::move(*conn);
}

QwResult<SheetExportRead> read_sheet_for_csv_export(state::AppState& app,
                                                    const std::optional<std::string>& project_path,
                                                    std::string_view sheet_id) {
  return with_export_read(app, project_path,
                          [&](sql::Connection& conn) { return read_csv_export_sheet(conn, sheet_id); });
}

}  // namespace qw::app::spreadsheet
