// Generated from the bindings catalogue by tools/gen_bindings; do not edit.
import * as ipc from "./ipc";

export type Result<T, E> = { status: "ok"; data: T } | { status: "error"; error: E };

export const commands = {
  /**
   * DEPENDENCY: the command answers with its acceptance before the solve runs; the user interface takes the
   * call id as the identity of the stream and waits for the terminal event to learn whether the solve
   * completed or failed.
   */
  async solveCellsStream(req: SolveRequest): Promise<Result<SolveAccepted, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<SolveAccepted>("solve_cells_stream", { req }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * DEPENDENCY: read-only viewport solves keep the same accept, spawn and terminal contract as
   * `solve_cells_stream`, but the viewport implementation captures the epoch that it consumes inside the
   * database critical section and emits index-keyed viewport batches. `cancel_solve` covers both commands
   * through the shared registry of running solves, `SolveDispatch`.
   */
  async solveViewportStream(req: SolveViewportRequest): Promise<Result<SolveAccepted, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<SolveAccepted>("solve_viewport_stream", { req }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * DEPENDENCY: cancellation is keyed only by the call id in `SolveDispatch`, so the one command cancels both
   * kinds of stream and reports whether the call was still registered. It is best effort and takes effect only
   * between cells: the task may compute one more cell after the flag is set, then ends cleanly by dropping its
   * per-call solve state.
   */
  async cancelSolve(callId: number): Promise<Result<boolean, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<boolean>("cancel_solve", { callId }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
};

export const events = {
  solveStreamEvent: ipc.makeEvent<SolveStreamEvent>("solve-stream-event"),
};

/**
 * Cell keys are identity-based: a structural reorder changes the display layout without changing
 * the durable cell address.
 */
export type CellKey = { sheet_id: string; row_id: string; col: string };

/**
 * NARRATIVE: the per-cell value carried in stream events.
 */
export type CellStatus =
  | { status: "ok"; value: CellValue }
  | { status: "error"; error: FormulaError };

/**
 * One target cell or an expansion shorthand for a solver invocation. Four variants, split by what it costs
 * to expand them:
 * - `Cell`: one cell.
 * - `Range`: a rectangle of 1-based display positions, expanded lazily against the layout current at solve
 *   time; endpoints that do not exist give an empty expansion.
 * - `Cells`: an explicit enumerated set, for arbitrary selections.
 * - `Sheet`: every cell of the sheet, streamed lazily over its rows and columns during the solver's first
 *   phase.
 */
export type CellTarget =
  | { kind: "cell"; sheet_id: string; row_id: string; col_id: string }
  | { kind: "range"; sheet_id: string; start_row_position: number; end_row_position: number; start_col_position: number; end_col_position: number }
  | { kind: "cells"; sheet_id: string; cells: [string, string][] }
  | { kind: "sheet"; sheet_id: string };

/**
 * `Empty` is distinct from an empty `Text`: aggregate and text functions treat blank cells differently
 * from empty strings.
 */
export type CellValue =
  | { kind: "Number"; value: number }
  | { kind: "Text"; value: string }
  | { kind: "Bool"; value: boolean }
  | { kind: "Error"; value: FormulaError }
  | { kind: "Empty" };

/**
 * The user interface filters pulses by cause: echoes of the user's own edits do not pulse, propagation
 * from solves and other drivers does.
 */
export type ChangeCause =
  /**
   * The echo of a direct user edit; the cold solver's change path does not emit it, but it is part of the
   * contract with the user interface.
   */
  | "UserEdit"
  /**
   * The default cause of derived value changes; the user interface pulses it.
   */
  | "Propagation";

export type CommandError = { code: string; message: string };

/**
 * `raw` is filled only for formula-text rewrites; ordinary solve results carry the derived value only,
 * so callers keep the stored raw text they hold.
 */
export type ExportedChange = { key: CellKey; value: CellValue; cause: ChangeCause; raw?: string | null };

/**
 * The error a formula shows in its cell. Errors are values: they flow through evaluation, solving and
 * snapshots like any other value, and each keeps its detail for inspectors.
 */
export type FormulaError =
  /**
   * #REF!: a reference that cannot be resolved; with a detail when a structural delete kept the lost source.
   */
  | { kind: "Ref"; detail: RefDetail | null }
  /**
   * #DIV/0!: division by zero.
   */
  | { kind: "DivZero" }
  /**
   * #NAME?: the formula does not tokenize or parse; the detail keeps the parser's text.
   */
  | { kind: "Name"; detail: string }
  /**
   * #VALUE!: a value of the wrong kind.
   */
  | { kind: "Value"; detail: string }
  /**
   * #N/A: value not available.
   */
  | { kind: "NA" }
  /**
   * #NUM!: a numeric error.
   */
  | { kind: "Num"; detail: string }
  /**
   * #CYCLE!: a circular reference, told apart from #REF!.
   */
  | { kind: "Cycle" }
  /**
   * #DUPLICATE!: a lookup into a promoted sheet found its key more than once; reported instead of taking the first match.
   */
  | { kind: "Duplicate"; detail: string }
  /**
   * #SOLVER!: a failure of the solver with no formula meaning, with its internal detail.
   */
  | { kind: "Solver"; detail: string };

/**
 * The category of a #REF! detail: which kind of entity a structural delete removed.
 */
export type RefCode =
  | "REF_LOST_ROW"
  | "REF_LOST_COLUMN"
  | "REF_LOST_SHEET"
  | "REF_LOST_RANGE";

/**
 * The structured detail of a #REF! left by a structural delete: a category, a message for the log and the deleted entity.
 */
export type RefDetail = { code: RefCode; message: string; source: RefSource };

/**
 * The entity a structural delete removed, named by identity so the user interface can still jump to a
 * sensible place after positions shifted. Positions are 1-based snapshots taken just before the deletion.
 */
export type RefSource =
  /**
   * A deleted row.
   */
  | { kind: "Row"; sheet: string; row_id: string; position_at_deletion: number }
  /**
   * A deleted column.
   */
  | { kind: "Column"; sheet: string; column_id: string; position_at_deletion: number }
  /**
   * A deleted sheet: its id for restore paths, its name as the anchor the user still recognises.
   */
  | { kind: "Sheet"; id: string; name_at_deletion: string }
  /**
   * A deleted range, by its four 1-based corners.
   */
  | { kind: "Range"; sheet: string; start_row: number; start_col: number; end_row: number; end_col: number };

/**
 * The response of `solve_cells_stream`.
 */
export type SolveAccepted = {
  callId: number;
  /**
   * DEPENDENCY: the world epoch as of acceptance, read again after the verb's world-epoch bump has run.
   * A verb that changes raw values (edit, range, undo, redo) returns the value after its bump; a no-op
   * edit (no bump) and a read-only solve return the unchanged current epoch, so the user interface
   * records it unconditionally and a no-op never forces a needless re-solve. It is consumed by the
   * stamp-and-discard and by the re-entry of visible misses; it is not the generation of the call id.
   */
  worldEpoch: number;
};

/**
 * PERF: many cells in one frame of the solve stream. `worldEpoch` is the global freshness stamp
 * of the display cache at which the batch was solved: one per batch, never per cell. The user
 * interface's stamp-and-discard consumes it (a value is fresh when the stamp equals its current
 * world epoch); it is neither the worksheets' generation counter nor the schema epoch.
 */
export type SolveBatchEvent = { callId: number; partial: boolean; worldEpoch: number; changes: ExportedChange[] };

/**
 * A per-cell event of the solve stream. It carries the call id so that the user interface can
 * keep only the events of its own call; the cell key identifies the target.
 */
export type SolveCellEvent = { callId: number; sheetId: string; rowId: string; colId: string; status: CellStatus };

/**
 * PERF: per-call diagnostics attached to the terminal of a viewport solve: the stages of the command path
 * that a benchmark of the solver alone does not have (spawn gap, lock wait, context build) plus the
 * solver's coarse time split and its counters. Times are milliseconds for the user interface; counters are
 * `u32` so that the user interface reads them as exact numbers.
 */
export type SolveDiagnosticsDto = {
  /**
   * Command accepted → spawned task actually started.
   */
  spawnGapMs: number;
  /**
   * Spawned task entry → lock request (register + request mapping).
   */
  preLockMs: number;
  /**
   * Lock request → both locks held.
   */
  lockWaitMs: number;
  /**
   * Locks held → `SolveContext` ready (layout/provider setup).
   */
  ctxBuildMs: number;
  /**
   * Whole cascade `solve_cells_sync_stream` wall.
   */
  solverTotalMs: number;
  /**
   * The solver's prewalk: prefetch, freeze and slab scans. Total minus prewalk is about the
   * evaluation walk plus marshalling.
   */
  solverPrewalkMs: number;
  closureCells: number;
  columnsScanned: number;
  rowsScanned: number;
  scanExceptions: number;
  scanRehydrations: number;
  /**
   * Parallel scan jobs dispatched (whole columns plus keyspace shards) across the fan-out batches
   * applied. 0 means every scan ran serially; a value above `columnsScanned` means at least one
   * column was sharded.
   */
  scanShards: number;
  kernelLanewise: number;
  kernelArrayFallback: number;
  perCellSqlFallbacks: number;
};

export type SolveRequest = { cells: CellTarget[] };

/**
 * The payload of the typed event "solve-stream-event": zero or more batches of one call, then exactly
 * one terminal, which carries the call's world-epoch stamp whatever its outcome.
 */
export type SolveStreamEvent =
  | { kind: "cell"; event: SolveCellEvent }
  | { kind: "batch"; event: SolveBatchEvent }
  | { kind: "viewportBatch"; event: SolveViewportBatchEvent }
  | { kind: "terminal"; callId: number; worldEpoch: number; terminal: SolveTerminal; diagnostics: SolveDiagnosticsDto | null };

/**
 * The end of one call's stream on the IPC side. It is distinct from the formula engine's own end state of
 * a solve (complete or cancelled): this one carries the error reason. The typed-event marking is on
 * `SolveStreamEvent`, and the world-epoch stamp sits on that union's `terminal` variant, the same for all
 * three outcomes, not in any outcome's payload.
 */
export type SolveTerminal =
  | { status: "ok" }
  | { status: "cancelled" }
  | { status: "error"; reason: string };

/**
 * The index-keyed sibling of `SolveBatchEvent` for the read-only viewport channel: a plain payload, carried
 * by the `viewportBatch` variant of `SolveStreamEvent`. `cellIndices` runs parallel to `changes`: entry k is
 * the index, in the request's `cells` list, of the cell of change k. The solver emits in its own walk order
 * (several sheets and parallel scans merge in walk order), which differs from the request's (sheet, row,
 * column) order, so only the index says which cell a change belongs to; the user interface treats an index
 * that a batch does not list as a cell not returned in that batch (a sparse map, never a positional
 * pairing). The emitted set is a subset of the requested set: the solve kind that takes every requested
 * cell skips the per-cell emission filter, and a per-call set of emitted cells removes overlaps.
 */
export type SolveViewportBatchEvent = {
  callId: number;
  partial: boolean;
  changes: ExportedChange[];
  /**
   * Parallel to `changes`: entry k is change k's slot in the request's canonical cell list.
   */
  cellIndices: number[];
  /**
   * The solve-time world epoch captured under the lock: the stamp that the user interface's
   * stamp-and-discard consumes, not the request-time hint of `SolveViewportRequest`.
   */
  worldEpoch: number;
};

/**
 * The request of the read-only viewport solve (`solve_viewport_stream`): a wire shape of its own beside
 * `SolveAccepted`, not a reshaping of the formula engine's `SolveRequest`. It has no `kind` field: the solve
 * kind that takes every requested cell is fixed by construction, and the only solver target ever built
 * from it is one cells target per sheet.
 */
export type SolveViewportRequest = {
  /**
   * The user interface's canonical cell list, deduplicated and sorted by (sheet, row, column); index i
   * is the cell's identity in the index-keyed response. Keyed by strings.
   */
  cells: ViewportCell[];
  /**
   * The world epoch the user interface read when it built the request: a hint for a fast reject on
   * the native side that may be dropped, and not the stamp of the response, which carries the
   * solve-time epoch captured under the lock, never this echoed field. Named to match the stamp
   * field on the wire.
   */
  worldEpoch: number;
};

/**
 * One requested cell of the viewport channel: only the triple of sheet id, row id and column id,
 * with no target kind, so ranges and whole sheets cannot be asked for on this channel; the
 * command maps the triples into one cells target per sheet, with the solve kind that takes
 * every requested cell fixed.
 */
export type ViewportCell = { sheetId: string; rowId: string; colId: string };
