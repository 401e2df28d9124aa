// The wire records of the solve stream and the batcher that groups a solve's
// changes into batch events.
//
// A command that starts a solve answers at once with `SolveAccepted`; values
// then arrive as "solve-stream-event" events, each one `SolveStreamEvent`:
// zero or more batches, then exactly one terminal. Every record is written
// with camelCase keys in declaration order, optionals as null.
//
// `SolveBatcher` is the solver's sink: it flushes a partial batch when 1000
// changes are buffered, or when a change arrives 16 ms or more after the first
// buffered one (there is no timer), and `finish` closes the sequence with one
// non-partial batch when anything was produced. One thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/bindings/model.hpp"
#include "base/json/declare.hpp"
#include "cascade/lang/error.hpp"
#include "cascade/lang/types.hpp"
#include "quarrow/events.hpp"

namespace qw::app::spreadsheet {

namespace json = base::json;

struct SolveAccepted {
  std::uint32_t call_id = 0;
  std::uint64_t world_epoch = 0;
};
constexpr auto json_record(json::tag_t<SolveAccepted>) {
  return json::record(
      {"SolveAccepted", "The response of `solve_cells_stream`."}, json::field("callId", &SolveAccepted::call_id),
      json::field("worldEpoch", &SolveAccepted::world_epoch,
                  "DEPENDENCY: the world epoch as of acceptance, read again after the verb's world-epoch bump has run.\n"
                  "A verb that changes raw values (edit, range, undo, redo) returns the value after its bump; a no-op\n"
                  "edit (no bump) and a read-only solve return the unchanged current epoch, so the user interface\n"
                  "records it unconditionally and a no-op never forces a needless re-solve. It is consumed by the\n"
                  "stamp-and-discard and by the re-entry of visible misses; it is not the generation of the call id."));
}

struct ViewportCell {
  std::string sheet_id;
  std::string row_id;
  std::string col_id;
};
constexpr auto json_record(json::tag_t<ViewportCell>) {
  return json::record({"ViewportCell",
                       "One requested cell of the viewport channel: only the triple of sheet id, row id and column id,\n"
                       "with no target kind, so ranges and whole sheets cannot be asked for on this channel; the\n"
                       "command maps the triples into one cells target per sheet, with the solve kind that takes\n"
                       "every requested cell fixed."},
                      json::field("sheetId", &ViewportCell::sheet_id),
                      json::field("rowId", &ViewportCell::row_id), json::field("colId", &ViewportCell::col_id));
}

struct SolveViewportRequest {
  std::vector<ViewportCell> cells;
  std::uint64_t world_epoch = 0;
};
constexpr auto json_record(json::tag_t<SolveViewportRequest>) {
  return json::record(
      {"SolveViewportRequest",
       "The request of the read-only viewport solve (`solve_viewport_stream`): a wire shape of its own beside\n"
       "`SolveAccepted`, not a reshaping of the formula engine's `SolveRequest`. It has no `kind` field: the solve\n"
       "kind that takes every requested cell is fixed by construction, and the only solver target ever built\n"
       "from it is one cells target per sheet."},
      json::field("cells", &SolveViewportRequest::cells,
                  "The user interface's canonical cell list, deduplicated and sorted by (sheet, row, column); index i\n"
                  "is the cell's identity in the index-keyed response. Keyed by strings."),
      json::field("worldEpoch", &SolveViewportRequest::world_epoch,
                  "The world epoch the user interface read when it built the request: a hint for a fast reject on\n"
                  "the native side that may be dropped, and not the stamp of the response, which carries the\n"
                  "solve-time epoch captured under the lock, never this echoed field. Named to match the stamp\n"
                  "field on the wire."));
}

// One cell's value in a stream event: {"status":"ok","value":…} or {"status":"error","error":…}.
struct CellStatus {
  std::variant<cascade::lang::CellValue, cascade::lang::FormulaError> v;
};
void write_json(std::string& out, const CellStatus& s);
base::bindings::TypeDesc bindings_type(json::tag_t<CellStatus>, base::bindings::TypeCollection& c);

struct SolveCellEvent {
  std::uint32_t call_id = 0;
  std::string sheet_id;
  std::string row_id;
  std::string col_id;
  CellStatus status;
};
constexpr auto json_record(json::tag_t<SolveCellEvent>) {
  return json::record({"SolveCellEvent",
                       "A per-cell event of the solve stream. It carries the call id so that the user interface can\n"
                       "keep only the events of its own call; the cell key identifies the target."},
                      json::field("callId", &SolveCellEvent::call_id),
                      json::field("sheetId", &SolveCellEvent::sheet_id), json::field("rowId", &SolveCellEvent::row_id),
                      json::field("colId", &SolveCellEvent::col_id), json::field("status", &SolveCellEvent::status));
}

struct SolveBatchEvent {
  std::uint32_t call_id = 0;
  bool partial = false;
  std::uint64_t world_epoch = 0;
  std::vector<cascade::lang::ExportedChange> changes;
};
constexpr auto json_record(json::tag_t<SolveBatchEvent>) {
  return json::record({"SolveBatchEvent",
                       "PERF: many cells in one frame of the solve stream. `worldEpoch` is the global freshness stamp\n"
                       "of the display cache at which the batch was solved: one per batch, never per cell. The user\n"
                       "interface's stamp-and-discard consumes it (a value is fresh when the stamp equals its current\n"
                       "world epoch); it is neither the worksheets' generation counter nor the schema epoch."},
                      json::field("callId", &SolveBatchEvent::call_id),
                      json::field("partial", &SolveBatchEvent::partial),
                      json::field("worldEpoch", &SolveBatchEvent::world_epoch),
                      json::field("changes", &SolveBatchEvent::changes));
}

struct SolveViewportBatchEvent {
  std::uint32_t call_id = 0;
  bool partial = false;
  std::vector<cascade::lang::ExportedChange> changes;
  std::vector<std::uint32_t> cell_indices;  // parallel to `changes`: positions in the request
  std::uint64_t world_epoch = 0;
};
constexpr auto json_record(json::tag_t<SolveViewportBatchEvent>) {
  return json::record(
      {"SolveViewportBatchEvent",
       "The index-keyed sibling of `SolveBatchEvent` for the read-only viewport channel: a plain payload, carried\n"
       "by the `viewportBatch` variant of `SolveStreamEvent`. `cellIndices` runs parallel to `changes`: entry k is\n"
       "the index, in the request's `cells` list, of the cell of change k. The solver emits in its own walk order\n"
       "(several sheets and parallel scans merge in walk order), which differs from the request's (sheet, row,\n"
       "column) order, so only the index says which cell a change belongs to; the user interface treats an index\n"
       "that a batch does not list as a cell not returned in that batch (a sparse map, never a positional\n"
       "pairing). The emitted set is a subset of the requested set: the solve kind that takes every requested\n"
       "cell skips the per-cell emission filter, and a per-call set of emitted cells removes overlaps."},
      json::field("callId", &SolveViewportBatchEvent::call_id), json::field("partial", &SolveViewportBatchEvent::partial),
      json::field("changes", &SolveViewportBatchEvent::changes),
      json::field("cellIndices", &SolveViewportBatchEvent::cell_indices,
                  "Parallel to `changes`: entry k is change k's slot in the request's canonical cell list."),
      json::field("worldEpoch", &SolveViewportBatchEvent::world_epoch,
                  "The solve-time world epoch captured under the lock: the stamp that the user interface's\n"
                  "stamp-and-discard consumes, not the request-time hint of `SolveViewportRequest`."));
}

// How a call ended: {"status":"ok"}, {"status":"cancelled"}, {"status":"error","reason":…}.
struct SolveTerminal {
  enum class Status : std::uint8_t { Ok, Cancelled, Error };
  Status status = Status::Ok;
  std::string reason;  // Error only

  static SolveTerminal ok() { return {Status::Ok, {}}; }
  static SolveTerminal cancelled() { return {Status::Cancelled, {}}; }
  static SolveTerminal error(std::string reason) { return {Status::Error, std::move(reason)}; }
};
void write_json(std::string& out, const SolveTerminal& t);
base::bindings::TypeDesc bindings_type(json::tag_t<SolveTerminal>, base::bindings::TypeCollection& c);

// Per-call timings (milliseconds) and counters of one viewport solve; the
// counters are the solver's 64-bit counters saturated at 4294967295.
struct SolveDiagnosticsDto {
  double spawn_gap_ms = 0;
  double pre_lock_ms = 0;
  double lock_wait_ms = 0;
  double ctx_build_ms = 0;
  double solver_total_ms = 0;
  double solver_prewalk_ms = 0;
  std::uint32_t closure_cells = 0;
  std::uint32_t columns_scanned = 0;
  std::uint32_t rows_scanned = 0;
  std::uint32_t scan_exceptions = 0;
  std::uint32_t scan_rehydrations = 0;
  std::uint32_t scan_shards = 0;
  std::uint32_t kernel_lanewise = 0;
  std::uint32_t kernel_array_fallback = 0;
  std::uint32_t per_cell_sql_fallbacks = 0;
};
constexpr auto json_record(json::tag_t<SolveDiagnosticsDto>) {
  using D = SolveDiagnosticsDto;
  return json::record(
      {"SolveDiagnosticsDto",
       "PERF: per-call diagnostics attached to the terminal of a viewport solve: the stages of the command path\n"
       "that a benchmark of the solver alone does not have (spawn gap, lock wait, context build) plus the\n"
       "solver's coarse time split and its counters. Times are milliseconds for the user interface; counters are\n"
       "`u32` so that the user interface reads them as exact numbers."},
      json::field("spawnGapMs", &D::spawn_gap_ms, "Command accepted → spawned task actually started."),
      json::field("preLockMs", &D::pre_lock_ms, "Spawned task entry → lock request (register + request mapping)."),
      json::field("lockWaitMs", &D::lock_wait_ms, "Lock request → both locks held."),
      json::field("ctxBuildMs", &D::ctx_build_ms, "Locks held → `SolveContext` ready (layout/provider setup)."),
      json::field("solverTotalMs", &D::solver_total_ms, "Whole cascade `solve_cells_sync_stream` wall."),
      json::field("solverPrewalkMs", &D::solver_prewalk_ms,
                  "The solver's prewalk: prefetch, freeze and slab scans. Total minus prewalk is about the\n"
                  "evaluation walk plus marshalling."),
      json::field("closureCells", &D::closure_cells),
      json::field("columnsScanned", &D::columns_scanned), json::field("rowsScanned", &D::rows_scanned),
      json::field("scanExceptions", &D::scan_exceptions), json::field("scanRehydrations", &D::scan_rehydrations),
      json::field("scanShards", &D::scan_shards,
                  "Parallel scan jobs dispatched (whole columns plus keyspace shards) across the fan-out batches\n"
                  "applied. 0 means every scan ran serially; a value above `columnsScanned` means at least one\n"
                  "column was sharded."),
      json::field("kernelLanewise", &D::kernel_lanewise),
      json::field("kernelArrayFallback", &D::kernel_array_fallback),
      json::field("perCellSqlFallbacks", &D::per_cell_sql_fallbacks));
}

// A solver counter as the wire carries it.
constexpr std::uint32_t saturate_u32(std::uint64_t v) {
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

// The payload of "solve-stream-event", tagged by "kind" ("cell", "batch",
// "viewportBatch", "terminal").
struct SolveStreamEvent {
  struct Terminal {
    std::uint32_t call_id = 0;
    std::uint64_t world_epoch = 0;
    SolveTerminal terminal;
    std::optional<SolveDiagnosticsDto> diagnostics;
  };
  std::variant<SolveCellEvent, SolveBatchEvent, SolveViewportBatchEvent, Terminal> v;
};
void write_json(std::string& out, const SolveStreamEvent& e);
base::bindings::TypeDesc bindings_type(json::tag_t<SolveStreamEvent>, base::bindings::TypeCollection& c);

// (sheet id, row id, column id) -> position in the viewport request; a
// repeated triple keeps its later position.
class ViewportCellIndex {
 public:
  explicit ViewportCellIndex(const std::vector<ViewportCell>& cells);
  std::optional<std::uint32_t> find(const cascade::lang::CellKey& key) const;

 private:
  std::unordered_map<cascade::lang::CellKey, std::uint32_t, cascade::lang::CellKeyHash> index_;
};

// Keeps the requested cells of a batch, each with its request position.
SolveViewportBatchEvent to_viewport_batch(SolveBatchEvent batch, const ViewportCellIndex& index);

// The emit callbacks of the stream tasks: the batch goes out as a
// "solve-stream-event" of kind "batch" (or "viewportBatch", keyed by request
// index). A failed emit is dropped; the solve goes on.
void emit_batch(EventSink& sink, SolveBatchEvent batch);
void emit_viewport_batch(EventSink& sink, const ViewportCellIndex& index, SolveBatchEvent batch);

class SolveBatcher {
 public:
  using Emit = std::function<void(SolveBatchEvent)>;
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxBatch = 1000;
  static constexpr std::chrono::nanoseconds kMaxWait = std::chrono::milliseconds(16);

  SolveBatcher(std::uint32_t call_id, std::uint64_t world_epoch, Clock::time_point (*now)() = &Clock::now)
      : world_epoch_(world_epoch), call_id_(call_id), now_(now) {}

  // The solver's sink: buffers the change and flushes a partial batch on the
  // size or the 16 ms rule.
  void push(cascade::lang::ExportedChange change, const Emit& emit);
  // After the solve: nothing when cancelled (buffered changes are dropped);
  // else the rest as a non-partial batch, or an empty one when batches were
  // emitted before.
  void finish(const Emit& emit, bool cancelled);

  std::size_t buffered() const { return buffer_.size(); }

 private:
  void flush(bool partial, const Emit& emit);

  std::vector<cascade::lang::ExportedChange> buffer_;
  std::optional<Clock::time_point> batch_started_;
  std::uint64_t world_epoch_ = 0;
  std::uint32_t call_id_ = 0;
  bool emitted_any_ = false;
  Clock::time_point (*now_)() = &Clock::now;
};

}  // namespace qw::app::spreadsheet

// The writers are built once, in solve_stream.cpp.
namespace qw::base::json {
extern template void write(std::string&, const app::spreadsheet::SolveAccepted&);
extern template void write(std::string&, const app::spreadsheet::SolveBatchEvent&);
extern template void write(std::string&, const app::spreadsheet::SolveCellEvent&);
extern template void write(std::string&, const app::spreadsheet::SolveDiagnosticsDto&);
extern template void write(std::string&, const app::spreadsheet::SolveViewportBatchEvent&);
extern template void write(std::string&, const app::spreadsheet::SolveViewportRequest&);
extern template void write(std::string&, const app::spreadsheet::ViewportCell&);
}  // namespace qw::base::json
