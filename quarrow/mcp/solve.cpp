#include "quarrow/mcp/solve.hpp"

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/json/codec.hpp"
#include "base/log.hpp"
#include "base/poison_mutex.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/column_table.hpp"
#include "cascade/record_ops/sheet_table.hpp"
#include "cascade/eval/clock.hpp"
#include "cascade/solver/compute.hpp"
#include "cascade/solver/context.hpp"
#include "cascade/solver/entry.hpp"
#include "cascade/solver/parallel_scan.hpp"
#include "cascade/solver/request.hpp"
#include "cascade/solver/row_blocks.hpp"
#include "quarrow/mcp/open_project.hpp"
#include "quarrow/spreadsheet/solve_context.hpp"
#include "quarrow/state/kept_viewport.hpp"

namespace qw::app::mcp {

namespace sql = base::sql;
namespace json = base::json;
namespace solver = cascade::solver;
using cascade::lang::CellKey;
using cascade::lang::CellKeyHash;
using cascade::lang::CellValue;

namespace {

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

// Which file a path names: a file put in the place of another is another file.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

// The last solve's read connection, and its context while nothing it read has
// changed: a later call on the same file answers from the context's memo. The
// connection is kept so that its data version tells whether any program
// committed since (the agent's own change sets run on another connection).
struct KeptSolve {
  std::string path;
  FileIdentity file;
  sql::Connection conn;                // outlives the context below, which points at it
  state::KeptViewportContext context;  // the context and the stamp of its data
  explicit KeptSolve(std::string p, FileIdentity f, sql::Connection c)
      : path(std::move(p)), file(f), conn(std::move(c)) {}
};

std::atomic<std::uint64_t> g_kept_solves_served{0};
std::atomic<std::uint64_t> g_kept_solves_from_memory{0};

base::PoisonMutex<std::unique_ptr<KeptSolve>>& kept_solve() {
  static base::PoisonMutex<std::unique_ptr<KeptSolve>> kept;
  return kept;
}

// What the values of a solve depend on besides its cells; read inside the
// pinned snapshot, so that it names the data the solve reads.
std::optional<state::ReadStamp> read_stamp(sql::Connection& conn) {
  auto schema_version = conn.query_scalar<std::int64_t>("PRAGMA schema_version");  // starts the snapshot
  auto data_version = conn.query_scalar<std::int64_t>("PRAGMA data_version");
  if (!data_version || !schema_version) return std::nullopt;
  state::ReadStamp s;
  s.data_version = *data_version;
  s.schema_version = *schema_version;
  constexpr std::int64_t kSecondsPerDay = 86400;
  const std::int64_t seconds = cascade::eval::today_clock_seconds();
  s.today = seconds < 0 ? -1 - (-1 - seconds) / kSecondsPerDay : seconds / kSecondsPerDay;
  return s;
}

// Whether the context's memo holds every requested cell: a solve on it then
// answers from memory alone.
bool memo_holds(const solver::SolveContext& ctx, const std::vector<RequestedCell>& cells) {
  for (const RequestedCell& c : cells) {
    const auto id = ctx.binder.lookup(c.sheet_id, c.row_id, c.col_id);
    if (!id || !ctx.serial.memo.contains(*id)) return false;
  }
  return true;
}

QwResult<SolveCellsResult> solve_on_snapshot(KeptSolve& kept, const std::vector<RequestedCell>& cells) {
  sql::Connection& conn = kept.conn;
  const std::optional<state::ReadStamp> stamp = read_stamp(conn);
  state::KeptViewportContext::Taken taken;
  if (stamp) taken = kept.context.take(*stamp);
  std::shared_ptr<spreadsheet::ProjectSolveContext> ctx = std::move(taken.ctx);
  if (ctx) {
    g_kept_solves_served.fetch_add(1, std::memory_order_relaxed);
    if (memo_holds(*ctx, cells)) g_kept_solves_from_memory.fetch_add(1, std::memory_order_relaxed);
  } else {
    ctx = std::make_shared<spreadsheet::ProjectSolveContext>(0, conn);
    // Totals over most of a large sheet compute most of it: it is read in
    // one pass, as the desktop's viewport reads it.
    ctx->read_sheets_under_columns = true;
  }
  ctx->worker_connections = [path = kept.path] { return solver::open_sibling_read_connection(path); };

  solver::SolveRequest request{solve_targets_by_sheet(cells)};
  std::unordered_map<CellKey, CellValue, CellKeyHash> computed;
  const std::uint64_t logged_before = base::log::records_written();
  ctx->serial.deepest = 0;
  bool solver_failed = false;
  const solver::SolverOutcome outcome =
      solver::solve_cells_sync_stream(*ctx, request, [&](cascade::lang::ExportedChange change) {
        if (change.value.is_error() && change.value.as_error().kind() == cascade::lang::FormulaError::Kind::Solver) {
          solver_failed = true;
        }
        computed.insert_or_assign(std::move(change.key), std::move(change.value));
      });

  // Kept on the desktop viewport's terms: only what a fresh context would
  // compute the same way (no log line written, no cycle, no cell it could not
  // compute, chains of memoised cells well short of the depth limit).
  const std::uint32_t chain_depth = taken.chain_depth + ctx->serial.deepest +
                                    (ctx->row_block_cells > 0 ? solver::kMaxBlockHeight : 0);
  const bool complete = outcome.status == solver::SolverOutcome::Status::Complete;
  if (stamp && complete && !solver_failed && !ctx->cycle_flag.load() &&
      chain_depth < solver::kMaxComputeDepth / 2 && base::log::records_written() == logged_before) {
    ctx->worker_connections = nullptr;
    kept.context.keep(std::move(ctx), *stamp, chain_depth);
  }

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

// One solve on its own snapshot: nothing is written; a failed ROLLBACK at the
// pin's end leaves nothing behind.
QwResult<SolveCellsResult> solve_on_snapshot_once(KeptSolve& kept, const std::vector<RequestedCell>& cells) {
  QW_ASSIGN_OR_RETURN(auto pin, sql::Transaction::begin(kept.conn));
  return solve_on_snapshot(kept, cells);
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
  auto guard = kept_solve().lock();
  std::unique_ptr<KeptSolve>& kept = *guard;
  if (guard.was_poisoned()) {
    kept.reset();
    kept_solve().clear_poison();
  }
  const std::optional<FileIdentity> file = file_identity(project_path);
  if (kept && (!file || kept->path != project_path || kept->file != *file)) kept.reset();
  if (!kept) {
    // A call's own connection, kept: read-write so that, closed last when the
    // server ends, it folds the write-ahead log into the file as the call
    // connections do; it only reads.
    QW_ASSIGN_OR_RETURN(auto conn, open_read_connection(project_path));
    QW_TRY(conn.execute_batch("PRAGMA query_only = ON"));
    // The identity read after the open names the file the connection holds.
    const std::optional<FileIdentity> opened = file_identity(project_path);
    auto fresh = std::make_unique<KeptSolve>(project_path, opened.value_or(FileIdentity{}), std::move(conn));
    if (!opened) return solve_on_snapshot_once(*fresh, cells);
    kept = std::move(fresh);
  }
  return solve_on_snapshot_once(*kept, cells);
}

std::uint64_t kept_solves_served() { return g_kept_solves_served.load(std::memory_order_relaxed); }
std::uint64_t kept_solves_from_memory() { return g_kept_solves_from_memory.load(std::memory_order_relaxed); }

void forget_kept_solve() {
  std::unique_ptr<KeptSolve> dropped;  // closed once the lock is let go
  auto guard = kept_solve().lock();
  dropped = std::move(*guard);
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
