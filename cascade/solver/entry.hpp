// The one entry of the solver: computes every target cell of a request from
// the project file and hands each to a sink as soon as it is known, in
// expansion order, each cell once.
//
// Phases, in order: reset of the scan state; the prefetch pre-walk
// (prewalk.hpp: stored cells read ahead in bulk, columns scanned into slabs);
// the preload of every sheet the solve
// touches (layouts, column kinds, promoted sheets, default formulas); read-back
// of columns whose slabs cannot serve; then the computation of the targets:
// on worker threads when at least two are free and the loaded data is large
// (fanout.hpp), otherwise, or when the workers met a cycle, a cell they could
// not read or a fault, by the serial walk. Both paths deliver in walk order.
//
// Guarantees:
// - Never fails. Preparatory failures are logged as warnings and the solve
//   goes on; a cell that cannot be computed is emitted as #SOLVER! with the
//   reason.
// - Runs on a thread of its own with a large stack (the caller waits), so the
//   5,000-deep dependency bound is reachable in every build. A fault inside
//   the solve (an exception, a broken invariant) is caught there, logged, and
//   becomes the Failed outcome; cells emitted before it stay emitted.
// - Cancellation is checked between cells: before each target, at the start
//   of each row of a range or sheet, and before each cell.
// - The sink is called only while the entry runs, one cell at a time, never
//   from two threads at once.
#pragma once

#include <functional>
#include <string>
#include <unordered_set>

#include "cascade/lang/types.hpp"
#include "cascade/solver/compute.hpp"
#include "cascade/solver/context.hpp"
#include "cascade/solver/request.hpp"

namespace qw::cascade::solver {

struct SolverOutcome {
  enum class Status : std::uint8_t { Complete, Cancelled, Failed };
  Status status = Status::Complete;
  std::string reason;  // Failed only

  static SolverOutcome complete() { return {Status::Complete, {}}; }
  static SolverOutcome cancelled() { return {Status::Cancelled, {}}; }
  static SolverOutcome failed(std::string why) { return {Status::Failed, std::move(why)}; }
  bool operator==(const SolverOutcome&) const = default;
};

// Receives each computed cell once; its return is ignored.
using SolveSink = std::function<void(lang::ExportedChange)>;

SolverOutcome solve_cells_sync_stream(SolveContext& ctx, const SolveRequest& request, const SolveSink& sink);

// Receives each computed cell once by its id in the context's binder, with no
// key texts made: for a caller that maps the ids back itself.
using CellIdSink = std::function<void(CellId, CellValue)>;

// The same solve, delivering through `sink` by id.
SolverOutcome solve_cells_sync_stream_by_id(SolveContext& ctx, const SolveRequest& request, const CellIdSink& sink);

// The same, on a context that served earlier solves of the same point in
// time: their computed cells are taken as they are, and the sheets they read
// whole are not read again.
SolverOutcome solve_more_cells_sync_stream_by_id(SolveContext& ctx, const SolveRequest& request,
                                                 const CellIdSink& sink);

// Reads back into the prefetch map the slab columns marked as needing
// per-cell values; entries already in the map win.
[[nodiscard]] base::sql::Result<void> rehydrate_columns(SolveContext& ctx);

}  // namespace qw::cascade::solver
