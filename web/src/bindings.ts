// Generated from the bindings catalogue by tools/gen_bindings; do not edit.
import * as ipc from "./ipc";

export type Result<T, E> = { status: "ok"; data: T } | { status: "error"; error: E };

export const commands = {
  /**
   * Proof-of-life command: answers "pong: " followed by the message that it is given.
   */
  async ping(message: string): Promise<string> {
    return await ipc.invoke<string>("ping", { message });
  },
  /**
   * Opens `url` in the user's default browser; used for the external legal and About links. The URL is parsed and only http and https are allowed, so that a compromised web view can never launch a local file or an arbitrary protocol handler.
   */
  async openExternalUrl(url: string): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("open_external_url", { url });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async projectCreate(filePath: string, name: string): Promise<Result<ProjectMeta, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<ProjectMeta>("project_create", { filePath, name }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async projectOpen(filePath: string): Promise<Result<OpenProjectResult, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<OpenProjectResult>("project_open", { filePath }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * Renames the open project's display name, the `name` row of the `project` table that the project bar shows. The `.qw` file name is not touched: renaming the file under the open SQLite handle would take a close, rename and reopen sequence, which would be a command of its own.
   */
  async projectRename(name: string): Promise<Result<ProjectMeta, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<ProjectMeta>("project_rename", { name }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * DEPENDENCY: Drains the operating system's open request that arrived before the front end's open-path listener existed: a path on the command line at a cold start, or one handed over by a second instance during boot. The front end's `attachOpenPathListener` calls it exactly once, after subscribing to `OpenPathRequested`; requests are held until this call latches `fe_open_ready` and are emitted only after it, which closes the delivery gap. Returns the path to open, or null when the program was started without one.
   */
  async openPathTake(): Promise<Result<string | null, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<string | null>("open_path_take") };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async projectClose(): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("project_close");
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * DEPENDENCY: Reattaches the front end to the project that the back end already holds open: the native `AppState` (database handle, watcher, render server) survives a reload of the web view (F5, the context menu's Reload, the reload button of the Performance settings) while the front end's state does not, so without this command the front end would boot to the welcome screen and the next `project_open` or `project_create` would fail with `ProjectAlreadyOpen`, leaving the shell wedged. Returns null on a true cold start (nothing open), which the front end takes as its cue to show the welcome screen.
   */
  async projectCurrent(): Promise<Result<OpenProjectResult | null, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<OpenProjectResult | null>("project_current") };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async projectSettingGet(key: string): Promise<Result<string | null, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<string | null>("project_setting_get", { key }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async projectSettingSet(key: string, value: string): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("project_setting_set", { key, value });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async userSettingGet(key: string): Promise<Result<string | null, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<string | null>("user_setting_get", { key }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async userSettingSet(key: string, value: string): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("user_setting_set", { key, value });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async sourcesAdd(path: string, kind: string, label: string | null): Promise<Result<Source, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<Source>("sources_add", { path, kind, label }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * DEPENDENCY: The Sources pane builds its source rows with the same row builder as the file tree, so that availability and `watch_state` mean the same in both places.
   */
  async sourcesList(): Promise<Result<Source[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<Source[]>("sources_list") };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async sourcesRefresh(): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("sources_refresh");
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * NARRATIVE: Refreshing one source treats an errored source as an explicit attempt at recovery, and scans a paused source without resuming it. Fails with `SourceNotFound` when no source row has the id.
   */
  async sourcesRefreshOne(sourceId: string): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("sources_refresh_one", { sourceId });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * DEPENDENCY: A source is a watch attachment and owns no data: removing it must not delete any `file_paths` row, document or version; content persists by its hash, and the tree drops the source's branch at its next rebuild. Fails with `SourceNotFound` when the delete affects no row (an id that no source has, or one already removed).
   */
  async sourcesRemove(sourceId: string): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("sources_remove", { sourceId });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * NARRATIVE: Pausing is strict, because the interface offers it only on watching rows: a paused or errored source answers `SourceNotWatching`, which tells the interface that its state is stale instead of silently accepting a no-op.
   */
  async sourcesPause(sourceId: string): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("sources_pause", { sourceId });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * NARRATIVE: Resuming is idempotent across the watched-source states, because the command means that the source is to be watching from now on; an id that matches no source still fails with `SourceNotFound`.
   */
  async sourcesResume(sourceId: string): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("sources_resume", { sourceId });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async sourcesIgnoreAdd(sourceId: string, relativePath: string, kind: string): Promise<Result<IgnoredPath, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<IgnoredPath>("sources_ignore_add", { sourceId, relativePath, kind }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async sourcesIgnoreRemove(ignoredPathId: number): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("sources_ignore_remove", { ignoredPathId });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async sourcesIgnoredList(sourceId: string): Promise<Result<IgnoredPath[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<IgnoredPath[]>("sources_ignored_list", { sourceId }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async hiddenFoldersAdd(sourceId: string, relativePath: string): Promise<Result<HiddenFolder, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<HiddenFolder>("hidden_folders_add", { sourceId, relativePath }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async hiddenFoldersRemove(sourceId: string, relativePath: string): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("hidden_folders_remove", { sourceId, relativePath });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async hiddenFoldersList(sourceId: string): Promise<Result<HiddenFolder[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<HiddenFolder[]>("hidden_folders_list", { sourceId }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * `include_ignored` is optional and defaults to false. When it is true, the returned tree also holds the ghost entries taken from `ignored_paths` beside the present files, which the interface shows greyed out with an Unignore action; when it is false (the default: the first tree query of `project_open`, and the refetches after a change while the interface's Show Ignored toggle is off) ignored entries are absent.
   */
  async fileGraphList(includeIgnored: boolean | null): Promise<Result<FileTreeNode[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<FileTreeNode[]>("file_graph_list", { includeIgnored }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async fileGraphSearch(query: string, filters: Partial<{ [key in string]: string }>): Promise<Result<SearchResult[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<SearchResult[]>("file_graph_search", { query, filters }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async worksheetsList(): Promise<Result<Worksheet[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<Worksheet[]>("worksheets_list") };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * NARRATIVE: Feeds the dot-access autocompletion: one entry per promoted sheet, with its columns in layout order and unlabelled columns left out. The user interface fetches it again after promote, demote, sheet rename and column operations, so that the suggestions keep in step with the dot namespace.
   */
  async worksheetsPromotedTargets(): Promise<Result<PromotedSheetTarget[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<PromotedSheetTarget[]>("worksheets_promoted_targets") };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async worksheetsCreate(name: string, kind: string, contentHash: string | null): Promise<Result<Worksheet, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<Worksheet>("worksheets_create", { name, kind, contentHash }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * NARRATIVE: Re-points a Live worksheet to another `content_hash` (a swap of drawing version) without renaming it; Custom worksheets ignore the value, since they derive from no drawing. It is a plain database update: the engine is not touched and no undo entry is made.
   */
  async worksheetsUpdate(id: string, contentHash: string | null): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("worksheets_update", { id, contentHash });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * NARRATIVE: Renames worksheet `id` to `new_name` through the `rename_sheet` verb inside one `Bracket` with the `User` driver, so that the name update, the engine's registries, the rewriting of cross-sheet references and dot-call shapes, and the re-evaluation form one undoable group. The command itself refuses Live sheets, which take their name from the source drawing's file name.
   */
  async worksheetsRename(id: string, newName: string): Promise<Result<ExportedChange[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<ExportedChange[]>("worksheets_rename", { id, newName }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * NARRATIVE: Deletes a worksheet through the `delete_sheet` verb; one `Bracket` with the `User` driver spans the engine teardown, the database delete, the rewriting of cross-sheet readers to "#REF!", the re-evaluation and the undo snapshot. A Live sheet is refused with the `LiveSheetNotDeletable` error, so that the user interface shows the same banner as elsewhere.
   */
  async worksheetsDelete(id: string): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("worksheets_delete", { id });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * NARRATIVE: Makes a copy whose form depends on the source's kind: a Custom (or Reference) sheet is copied in kind, keeping `kind`, `is_lookup_table` and each column's `is_key`, under the source's name with a copy suffix that is numbered on collision; a Live sheet becomes a Custom sheet that holds its current merged values (engine projections and user raws) frozen, with user-source columns, no `markup_id`, `link_mode` or `content_hash`, and a dated copy name, numbered on collision. After the database write the new sheet's engine scaffold (sheet registration, column layout, row layout, structured-reference map) is installed at once so that other sheets' references bind, and a failure there tears the partial database and engine state down again. No undo entry is recorded, so undo does not remove a copy.
   */
  async worksheetsDuplicate(worksheetId: string): Promise<Result<Worksheet, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<Worksheet>("worksheets_duplicate", { worksheetId }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * NARRATIVE: Drag-reordering within a folder: a null `tree_order` clears the explicit position, so that the sheet falls back to insertion order. Keeping the order within one folder is the caller's duty; the command writes the value unchanged.
   */
  async worksheetsReorder(worksheetId: string, treeOrder: number | null): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("worksheets_reorder", { worksheetId, treeOrder });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async worksheetColumnsList(worksheetId: string): Promise<Result<WorksheetColumn[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<WorksheetColumn[]>("worksheet_columns_list", { worksheetId }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * NARRATIVE: Creates or updates a column through the composite column verb, so that one call yields exactly one undo entry however many fields it changes: adding a column, clearing a label to empty (stored as null) and a dialog save that changes position, label and format are one undo step each.
   */
  async worksheetColumnsUpsert(column: WorksheetColumn): Promise<Result<ExportedChange[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<ExportedChange[]>("worksheet_columns_upsert", { column }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * NARRATIVE: Deletes a column through `delete_column_at`: the verb removes it from the database and the engine layout, prunes its cells, rewrites dependent raws to "#REF!" where needed, re-evaluates the dependents and records an undo snapshot.
   */
  async worksheetColumnsDelete(columnId: string): Promise<Result<ExportedChange[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<ExportedChange[]>("worksheet_columns_delete", { columnId }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * NARRATIVE: Reconciles a Live worksheet's columns with the property schema: it creates a column for every meta key not yet represented and prunes the non-built-in columns left without populated data. It is a command of its own so that row reads stay free of side effects; a caller runs it before listing columns or querying rows when the columns must reflect newly added meta keys.
   */
  async worksheetColumnsReconcile(worksheetId: string): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("worksheet_columns_reconcile", { worksheetId });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * NARRATIVE: Sets, or with a null `formula` clears, the `default_formula` of column `column_id` of sheet `sheet_id`: column metadata only, with no backfill; a cell with no stored raw inherits the default through the solver's raw-less fallback, and changing the default re-flows every inheriting cell on the next viewport solve. The column must belong to the sheet ("COLUMN_NOT_FOUND" otherwise) and must not have an engine source; under the write lock the command writes the metadata, pushes one grouped undo entry (one `UpdateColumnMetadata` step, none for a no-op) and bumps the shape and world epochs, scanning no cells. The viewport re-solve runs after that critical section, driven by the world-epoch bump: the command returns `SolveAccepted` and the re-flowed cells arrive through `solve-stream-event`.
   */
  async worksheetsSetColumnDefaultFormula(sheetId: string, columnId: string, formula: string | null): Promise<Result<SolveAccepted, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<SolveAccepted>("worksheets_set_column_default_formula", { sheetId, columnId, formula }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * NARRATIVE: A read-only scan of the promoted key column of `worksheet_id` for duplicate values; one empty list answers a sheet that is not promoted, one without a key column and one without duplicates alike. Values compare as in the lookup-time duplicate check (text ASCII case-insensitively, numbers and booleans by value, empty and error cells excluded), so that this listing and "#DUPLICATE!" at lookup agree. The user interface fetches it again after any change touching the key column, after promote or demote and after a key-column change; a cache miss cold-solves the key column from the database.
   */
  async worksheetsGetDuplicateKeys(worksheetId: string): Promise<Result<DuplicateKeyGroup[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<DuplicateKeyGroup[]>("worksheets_get_duplicate_keys", { worksheetId }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * PERF: The unified columnar row read: the server decides between Live and Custom and returns the compact `PackedRows` shape that the main row-loading path uses.
   */
  async worksheetRowsPacked(worksheetId: string): Promise<Result<PackedRows, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<PackedRows>("worksheet_rows_packed", { worksheetId }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async worksheetRowsList(worksheetId: string): Promise<Result<WorksheetRow[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<WorksheetRow[]>("worksheet_rows_list", { worksheetId }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async worksheetRowsQuery(worksheetId: string): Promise<Result<WorksheetRow[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<WorksheetRow[]>("worksheet_rows_query", { worksheetId }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async worksheetsEnsureLive(contentHash: string): Promise<Result<Worksheet, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<Worksheet>("worksheets_ensure_live", { contentHash }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * NARRATIVE: Appends a blank row to a Custom or Live sheet through the `insert_row_at` verb inside one `Bracket` with the `User` driver; the row stamps no cell raws, so a column with a `default_formula` leaves it absent and it inherits the default, and its `InsertRow` inverse lets undo delete it. On a Live sheet the stored position is the 1-based layout position less the engine-projected prefix (layout length minus stored row count), so the row lands at the end of the standalone region while its layout entry lands at the layout tail; on a Custom sheet the two positions agree, and user inserts inside the projected prefix are refused by the verb.
   */
  async worksheetRowsAdd(worksheetId: string): Promise<Result<ExportedChange[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<ExportedChange[]>("worksheet_rows_add", { worksheetId }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * NARRATIVE: Deletes the user row `row_id` through `delete_row_at`: the verb removes it from the database and the engine layout, runs the positional-shift cascades to its dependents and records an undo snapshot, so that undo restores the row with its id and cells. Rows with an engine (markup) source are refused by the verb.
   */
  async worksheetRowsDelete(rowId: string): Promise<Result<ExportedChange[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<ExportedChange[]>("worksheet_rows_delete", { rowId }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * NARRATIVE: Lists the pinned width in pixels and the wrap mode of every column of a worksheet; the user interface fills its column-sizing state from it when a worksheet opens.
   */
  async worksheetColumnSizingList(worksheetId: string): Promise<Result<WorksheetColumnSizing[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<WorksheetColumnSizing[]>("worksheet_column_sizing_list", { worksheetId }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * NARRATIVE: Lists the height in pixels of every row of a worksheet that has an explicit pin; rows of automatic height are left out, and absence means automatic.
   */
  async worksheetRowSizingList(worksheetId: string): Promise<Result<WorksheetRowSizing[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<WorksheetRowSizing[]>("worksheet_row_sizing_list", { worksheetId }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * NARRATIVE: Sets the widths of a batch of columns through the column-width verb; a null `widthPx` clears the user's pin and the column goes back to automatic width (the grid's default distribution). A single drag sends a one-element batch, fitting or resetting all columns sends the full batch, and one undo step reverts the whole call.
   */
  async worksheetColumnSetWidths(updates: ColumnWidthUpdate[]): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("worksheet_column_set_widths", { updates });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * NARRATIVE: Sets the wrap modes of a batch of columns through the column-wrap verb; "wrap" lets the row's automatic height grow to fit wrapped content, "nowrap" keeps the cell on one line, clipped with an ellipsis.
   */
  async worksheetColumnSetWraps(updates: ColumnWrapUpdate[]): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("worksheet_column_set_wraps", { updates });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * NARRATIVE: Sets the heights of a batch of rows through the row-height verb; a null `heightPx` clears the pin and the row goes back to automatic height, computed from the wrap state. One undo step reverts the whole call.
   */
  async worksheetRowSetHeights(updates: RowHeightUpdate[]): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("worksheet_row_set_heights", { updates });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async columnPresetsList(): Promise<Result<ColumnPreset[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<ColumnPreset[]>("column_presets_list") };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async columnPresetsSave(name: string, columns: string): Promise<Result<ColumnPreset, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<ColumnPreset>("column_presets_save", { name, columns }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * NARRATIVE: Applies the preset to the worksheet: the preset's stored column shape replaces the sheet's columns, by a plain delete and a per-column upsert in SQL that first scrubs orphaned keys from the rows' data and bypasses the verb layer, so the engine's column layout goes stale during the call. Two passes follow: an engine column-layout sync under a hydrate bracket (no undo entry, no pulse) that drops orphaned engine columns and registers the preset's new ones, and the writing of each preset column's default formula under a user bracket (one undo entry), which cells inherit through the solver's fallback for cells without a raw value, with no backfill. Applying a takeoff preset to a drawing with existing markups is thus one click: its quantity, rate and cost cells compute against the markup data on the next solve, without a value written into each cell.
   */
  async columnPresetsApply(presetId: string, worksheetId: string): Promise<Result<WorksheetColumn[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<WorksheetColumn[]>("column_presets_apply", { presetId, worksheetId }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * SAFETY: Computes, without changing either, what applying the preset to the worksheet would destroy. The user interface calls it first and holds the destructive `column_presets_apply` behind a confirmation dialog when the preview reports user columns with data that would be dropped.
   */
  async columnPresetsPreviewApply(presetId: string, worksheetId: string): Promise<Result<ColumnPresetApplyPreview, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<ColumnPresetApplyPreview>("column_presets_preview_apply", { presetId, worksheetId }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async columnPresetsDelete(presetId: string): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("column_presets_delete", { presetId });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * Looks up the document id (a UUID) that belongs to a content hash.
   */
  async resolveDocumentId(contentHash: string): Promise<Result<string, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<string>("resolve_document_id", { contentHash }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async markupsLoad(contentHash: string): Promise<Result<MarkupRow[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<MarkupRow[]>("markups_load", { contentHash }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async markupsApplyChange(change: MarkupChange, activeSheetId: string | null): Promise<Result<MarkupChangeResponse, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<MarkupChangeResponse>("markups_apply_change", { change, activeSheetId }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async markupsApplyChanges(changes: MarkupChange[], activeSheetId: string | null): Promise<Result<MarkupChangeResponse, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<MarkupChangeResponse>("markups_apply_changes", { changes, activeSheetId }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * Flips the project's unit system: stores the new `unit_system`, relabels the page scales to the target unit family, then re-materialises every Live sheet so that the kernel derives each markup's quantity again in the new system (m and m² metric, ft and ft² imperial), all in one transaction with no partial state; the interface then reloads the active sheet to repaint. Idempotent: running it again with the same target writes nothing (the `unit_system` row stays unchanged and no scale is relabelled), so it advances no epoch.
   */
  async markupsReconvertUnits(target: string): Promise<Result<ReconvertResponse, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<ReconvertResponse>("markups_reconvert_units", { target }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * NARRATIVE: Sets a markup's extrusion inputs, the height H and the wall thickness W, both in metres, and derives its Live projection again. It is the dedicated write path for user edits of the two first-class columns of `markups`, and their only writer: it writes the columns, then runs the same `markup_regular_update` verb that a geometry save drives, so that the kernel derives Volume, WallArea and WallVolume from the new inputs, and bumps `world_epoch` (the viewport solves again) on a real change; it returns the same `MarkupChangeResponse` shape as `markups_apply_change`. H and W live only in the columns, never in `data.meta`: routing the write through this command rather than through a meta update of the markup data avoids the automatic EngineTag column creation that the meta path set off; a count markup has no extrusion base, and the verb finds no Live row keyed by a count markup, so on a count the command writes the columns and otherwise does nothing.
   */
  async markupExtrusionSet(markupId: string, height: number | null, wallThickness: number | null, activeSheetId: string | null): Promise<Result<MarkupChangeResponse, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<MarkupChangeResponse>("markup_extrusion_set", { markupId, height, wallThickness, activeSheetId }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * Derives a markup's measures exactly as the Live projection does (the kernel's `measure` over geometry, page scale, unit system and H/W), so that the panel's numbers match the grid's with no second derivation in the interface, and returns the raw H/W inputs beside them. An id that matches no markup, or a markup that cannot be measured or has no scale, yields empty `measures`; the raw H/W carry whatever the row stored (both null when the id matches no markup).
   */
  async markupsMeasures(markupId: string): Promise<Result<MarkupMeasures, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<MarkupMeasures>("markups_measures", { markupId }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async layersList(): Promise<Result<LayersList, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<LayersList>("layers_list") };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async layersCreate(name: string): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("layers_create", { name });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async layersSetVisible(name: string, visible: boolean): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("layers_set_visible", { name, visible });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async layersReorder(names: string[]): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("layers_reorder", { names });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * Renames a layer across the whole project, merging it into the target when a layer of that name exists. It cannot be undone: the engine's undo could revert only open documents, and a half-reverted rename would leave versions disagreeing about the truth, which is worse than no undo.
   */
  async layersRename(oldName: string, newName: string): Promise<Result<LayerSweepResult, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<LayerSweepResult>("layers_rename", { oldName, newName }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * Deleting a layer reassigns its markups (or leaves them unassigned) and drops the registry row; a layer delete never deletes markups.
   */
  async layersDelete(name: string, reassignTo: string | null): Promise<Result<LayerSweepResult, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<LayerSweepResult>("layers_delete", { name, reassignTo }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * Folds missing, null and empty layer keys into an explicit "Default" layer, so that the worksheet's Layer column never shows a blank for a markup that the panel counts as Default. Idempotent; the interface fires it once per project open, and a run with nothing to do changes no rows and bumps no epoch.
   */
  async layersNormalizeDefault(): Promise<Result<LayerSweepResult, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<LayerSweepResult>("layers_normalize_default") };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * All stored page scales of a document, one row for each page that has one. It seeds the front end's per-slot scale cache when a document opens, so that page flips read synchronously instead of racing a database load on each flip against write traffic.
   */
  async pageScalesList(contentHash: string): Promise<Result<PageScale[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<PageScale[]>("page_scales_list", { contentHash }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * Gets the scale of a single page; null when no scale is set.
   */
  async pageScaleGet(contentHash: string, page: number): Promise<Result<PageScale | null, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<PageScale | null>("page_scale_get", { contentHash, page }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * Sets the scale of a single page, then re-derives the markup quantities of that content hash against the new scale; those quantities have one producer, the kernel, reached through the bulk verb.
   */
  async pageScaleSet(scale: PageScale): Promise<Result<PageScaleWriteReceipt, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<PageScaleWriteReceipt>("page_scale_set", { scale }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * Sets the same scale on all pages of a document, then re-derives the markup quantities of that content hash against it.
   */
  async pageScaleSetAll(contentHash: string, pageCount: number, ratio: number, unit: string): Promise<Result<PageScaleWriteReceipt, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<PageScaleWriteReceipt>("page_scale_set_all", { contentHash, pageCount, ratio, unit }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * Replays a captured per-page pre-image, the restore path of scale undo: an entry that holds a scale upserts it and an entry whose scale is null deletes the page's scale; then it re-derives the quantities through the same lock hold and re-materialisation as the forward writes. Returns the world epoch after its bump. The receipt's `prior` is not returned, because the undo replay does not need it: the front end's undo domain already holds both directions.
   */
  async pageScalesRestore(contentHash: string, entries: PageScalePatchEntry[]): Promise<Result<number, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<number>("page_scales_restore", { contentHash, entries }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * Stores the dimensions of every page of `content_hash`, together with the page count, in one transaction. The payload is validated first: malformed input fails loudly with `InvalidArgument` and never leaves a partial durable write. The stored rows are first-write-wins and immutable. This is best-effort metadata: callers fire and forget, and a failure never blocks the opening of a document.
   */
  async pageDimensionsSet(contentHash: string, pageCount: number, dims: PageDimInput[]): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("page_dimensions_set", { contentHash, pageCount, dims });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * Every stored page's dimensions for `content_hash`, in page order. An empty list is a normal outcome: the drawing has not been loaded since the producer of these rows shipped (the same soft-miss contract as the `not_loaded` answer of the MCP tool `documents.pageSize`). Callers that need the page boxes of a closed version read this instead of loading the document into a slot.
   */
  async pageDimensionsList(contentHash: string): Promise<Result<PageDim[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<PageDim[]>("page_dimensions_list", { contentHash }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async propertySchemasList(): Promise<Result<PropertySchema[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<PropertySchema[]>("property_schemas_list") };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async propertySchemasCreate(label: string, schemaType: string, options: string[]): Promise<Result<PropertySchema, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<PropertySchema>("property_schemas_create", { label, schemaType, options }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async propertySchemasUpdate(id: string, label: string, schemaType: string, options: string[]): Promise<Result<PropertySchema, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<PropertySchema>("property_schemas_update", { id, label, schemaType, options }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async propertySchemasAddOption(id: string, option: string): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("property_schemas_add_option", { id, option });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async propertySchemasDelete(id: string): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("property_schemas_delete", { id });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async propertySchemasReorder(ids: string[]): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("property_schemas_reorder", { ids });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async propertySchemasMetaKeys(contentHash: string): Promise<Result<string[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<string[]>("property_schemas_meta_keys", { contentHash }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * NARRATIVE: Lists all versions that belong to the same document as the given content hash, ordered by position, descending, and then by creation time.
   */
  async versionsForDocument(contentHash: string): Promise<Result<VersionInfo[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<VersionInfo[]>("versions_for_document", { contentHash }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * NARRATIVE: Lists every version available for comparison across documents.
   */
  async versionsListAll(): Promise<Result<VersionInfo[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<VersionInfo[]>("versions_list_all") };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async versionsLink(sourceHash: string, targetHash: string): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("versions_link", { sourceHash, targetHash });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async versionsUnlink(contentHash: string): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("versions_unlink", { contentHash });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async versionsReorder(documentId: string, orderedHashes: string[]): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("versions_reorder", { documentId, orderedHashes });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * DEPENDENCY: The source path that the user picked in the dialog may be discarded after the import; the stored blob is the durable identity of the media.
   */
  async imageImport(path: string): Promise<Result<ImportedMedia, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<ImportedMedia>("image_import", { path }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * DEPENDENCY: The stamp and signature dialogs already hold the rendered image bytes and should not pass them through a temporary source file.
   */
  async mediaImportBytes(bytes: number[]): Promise<Result<ImportedMedia, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<ImportedMedia>("media_import_bytes", { bytes }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async stampsSave(stamp: SavedStamp): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("stamps_save", { stamp });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async stampsList(): Promise<Result<SavedStamp[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<SavedStamp[]>("stamps_list") };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async stampsDelete(stampId: string): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("stamps_delete", { stampId });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async signaturesSave(signature: SavedSignature): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("signatures_save", { signature });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async signaturesList(): Promise<Result<SavedSignature[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<SavedSignature[]>("signatures_list") };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async signaturesDelete(signatureId: string): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("signatures_delete", { signatureId });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * SAFETY: Writes the given bytes to the given path through the export writer's durable write path. The path is the absolute path that the user chose in the interface's save dialog; parent directories are not created, because the dialog already places the user inside an existing folder and a missing parent is a programming error, not a user error.
   */
  async exportWriteFile(path: string, bytes: number[]): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("export_write_file", { path, bytes });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * Opens a previously exported file with the operating system's default handler (the click-to-open of the interface's output tray). Anything that is not an existing regular file with an export document extension is refused.
   */
  async exportOpenPath(path: string): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("export_open_path", { path });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async csvImportPreview(path: string): Promise<Result<CsvPreview, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<CsvPreview>("csv_import_preview", { path }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * DEPENDENCY: Reads the file again with the encoding and delimiter that the user confirmed, creates a fresh custom worksheet, writes every cell in bulk and returns the new worksheet so that the interface can switch to its tab. Reading the file again instead of trusting a cached parse from the preview keeps the command stateless (the same arguments twice give the same sheet contents) and leaves no parse cache behind when the user closes the dialog without committing. The whole import is one user undo bracket, so a single undo removes it.
   */
  async csvImportCommit(path: string, options: CsvImportOptions): Promise<Result<Worksheet, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<Worksheet>("csv_import_commit", { path, options }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * DEPENDENCY: Writes the worksheet's current cell state to a CSV file. The dialect sets the field separator (a comma for english, a semicolon for european) and the decimal mark, and `writeBom` decides the byte order mark: the european dialect writes a plain number's decimal point as a comma (stored raws are in English form, so 1234.56 is written 1234,56), while other raws (formulas, text, dates, projections) are written byte for byte. One line per worksheet row in row position order follows a header line of the column labels in column position order, and empty cells give empty fields without extra quoting.
   */
  async csvExport(worksheetId: string, path: string, options: CsvExportOptions): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("csv_export", { worksheetId, path, options });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async bpxImportPreview(path: string): Promise<Result<BpxPreview, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<BpxPreview>("bpx_import_preview", { path }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async bpxImportCommit(path: string, options: BpxImportOptions): Promise<Result<ColumnPreset, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<ColumnPreset>("bpx_import_commit", { path, options }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async worksheetsExportXlsx(request: XlsxExportRequest): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("worksheets_export_xlsx", { request });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async fieldDefsList(): Promise<Result<FieldDefinition[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<FieldDefinition[]>("field_defs_list") };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async fieldDefsCreate(key: string, label: string, fieldType: string, options: string[], scope: string): Promise<Result<FieldDefinition, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<FieldDefinition>("field_defs_create", { key, label, fieldType, options, scope }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async fieldDefsUpdate(key: string, label: string, fieldType: string, options: string[]): Promise<Result<FieldDefinition, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<FieldDefinition>("field_defs_update", { key, label, fieldType, options }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async fieldDefsDelete(key: string): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("field_defs_delete", { key });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * DEPENDENCY: Field values are keyed internally by the definition's id, so renaming the human-readable key rewrites neither `documents.fields` nor `versions.fields`.
   */
  async fieldDefsUpdateKey(oldKey: string, newKey: string): Promise<Result<FieldDefinition, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<FieldDefinition>("field_defs_update_key", { oldKey, newKey }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async fieldDefsReorder(keys: string[]): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("field_defs_reorder", { keys });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async fieldDefsFlipScope(key: string, newScope: string): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("field_defs_flip_scope", { key, newScope });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * SAFETY: The settings screen calls it before a scope flip, to tell silent metadata changes apart from moves that promote, broadcast or discard values.
   */
  async fieldDefsHasValues(key: string): Promise<Result<boolean, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<boolean>("field_defs_has_values", { key }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * DEPENDENCY: Returns the values as encoded JSON text, so that callers parse the dynamic field values on the client side instead of the catalogue describing a map from strings to values of any type.
   */
  async fieldsGet(scope: string, targetId: string): Promise<Result<string, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<string>("fields_get", { scope, targetId }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * DEPENDENCY: Field values are raw JSON inputs of scope predicates, so setting one must trigger the invalidation of scope membership for that key.
   */
  async fieldsSet(scope: string, targetId: string, key: string, valueJson: string | null): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("fields_set", { scope, targetId, key, valueJson });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * NARRATIVE: Commits one user edit at the cell given by `sheet_id`, `row_id` and the column position `col`, and returns `SolveAccepted` at once; the computed values arrive later on the solve stream. An edit to an immutable column on a markup-backed row is refused with `ColumnImmutable`, and one whose row or column is no longer in the engine layout (a stale edit racing a delete) with `InvalidArgument`, while standalone rows are accepted even in system columns; the write phase goes through the `set_cell_raw` verb in one `Bracket` with the `User` driver, makes the raw durable in the database and pushes the `SetCellRaw` undo entry before the call id is minted, so that a cancelled or superseded solve never loses its undo entry. The value solve then runs off the engine lock: `enqueue_solve` mints a call id, registers it without per-sheet preemption and starts the cold edit solve on a sibling read connection, whose values stream as batches of `solve-stream-event`.
   */
  async formulaApplyEdit(sheetId: string, rowId: string, col: number, raw: string): Promise<Result<SolveAccepted, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<SolveAccepted>("formula_apply_edit", { sheetId, rowId, col, raw }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * Commits a batch of edits (the paste and fill path) as one undo group, in the given order. Edits on an immutable column of a markup-backed row and edits whose row is no longer in the engine layout are dropped without error (standalone rows in system columns are accepted); each column position is fixed to its column as the paste is taken, and the paste is refused, writing nothing, when the sheet's columns changed before that or a column it fills is deleted before it writes; edits whose new raw equals the stored raw stay out of the undo entry; under the write lock the accepted edits are written to the database and one grouped `UndoEntry` of `SetCellRaw` steps is pushed in command order. One cold solve of the requested cells and their dependency closure then runs off the lock, the command returns `SolveAccepted`, and one undo reverts the whole batch.
   */
  async formulaApplyRange(sheetId: string, edits: RangeEdit[]): Promise<Result<SolveAccepted, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<SolveAccepted>("formula_apply_range", { sheetId, edits }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * NARRATIVE: Pops the most recent entry of the project's `UndoLifo` and replays it as one bracket with the `UndoReplay` driver; the undo is global, so `sheet_id` plays no part in the pop. An entry made only of `SetCellRaw` steps restores its raws to the database synchronously and in command order, pushes the redo entry and solves the values off the lock; any other (structural) entry replays fully synchronously and its changes stream under a fresh call id. Either way the command returns `ReplayAccepted` (the fields of `SolveAccepted`, and whether a step was taken back) and the restored values arrive through `solve-stream-event`; one that took nothing back says why in `message`.
   */
  async formulaUndo(sheetId: string): Promise<Result<ReplayAccepted, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<ReplayAccepted>("formula_undo", { sheetId }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * The mirror of `formula_undo`: pops the redo stack and replays the entry with the `UndoPreserveRedo` driver; an entry of cell steps only takes the off-lock solve, a structural one the fully synchronous stream.
   */
  async formulaRedo(sheetId: string): Promise<Result<ReplayAccepted, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<ReplayAccepted>("formula_redo", { sheetId }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * Renames a structured-reference column through the `rename_column` verb in one `Bracket` with the `User` driver: the label write and the rewriting of formulas that name the old label into the new one form one undoable group, and the verb persists the rewritten raws itself. A name collision is reported as `ColumnNameCollision`, so that the user interface can say that a column of that name exists without reading message text; any other verb error as `InvalidArgument`.
   */
  async formulaColumnRename(sheetId: string, colId: string, newName: string): Promise<Result<ExportedChange[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<ExportedChange[]>("formula_column_rename", { sheetId, colId, newName }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * Returns value and raw of every non-empty displayed cell of `sheet_id`, for formula-bar reads, copy and CSV or XLSX export. It never loads an unvisited sheet and never fails on one, returning whatever display cells exist at the moment (possibly none), and leaves empty cells out.
   * DEPENDENCY: Copy and export of a Live sheet read markup-projected values from the stored raws; this command forces no projection pass.
   */
  async formulaSnapshotSheetCells(sheetId: string): Promise<Result<CellSnapshot[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<CellSnapshot[]>("formula_snapshot_sheet_cells", { sheetId }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * Reads one cell's stored raw from the database; null means that no cell is stored (blank or never written). It serves the formula bar when a cell is selected, since viewport solves carry values only, and reads the live connection without taking the spreadsheet lock.
   */
  async formulaCellRaw(sheetId: string, rowId: string, colId: string): Promise<Result<string | null, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<string | null>("formula_cell_raw", { sheetId, rowId, colId }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * Promotes a Custom sheet to a lookup table or demotes it, through the `set_promoted` or `set_demoted` verb in one `Bracket` with the `User` driver, recording the `Demote` or the `Promote` inverse (with the key column) so that undo restores the prior state. Promoting a promoted sheet or demoting a plain one returns an empty list at once; the key column is the column already flagged `is_key`, else the column at the lowest position; a sheet without columns is refused with `InvalidArgument` and a Live sheet with "LIVE_SHEET_NOT_PROMOTABLE".
   */
  async formulaSetLookupTable(sheetId: string, promoted: boolean): Promise<Result<ExportedChange[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<ExportedChange[]>("formula_set_lookup_table", { sheetId, promoted }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * Moves the key column of a promoted sheet through the `change_key_column` verb in one `Bracket` with the `User` driver (the `is_key` flip and the re-registration of the promoted sheet in the engine), recording the `ChangeKeyColumn` inverse so that undo restores the previous key column in one step. A sheet that is not promoted is refused with "SHEET_NOT_PROMOTED", a missing `col_id` or one of another sheet with "KEY_COLUMN_NOT_ON_SHEET"; naming the current key column returns an empty list.
   */
  async formulaSetKeyColumn(sheetId: string, colId: string): Promise<Result<ExportedChange[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<ExportedChange[]>("formula_set_key_column", { sheetId, colId }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * NARRATIVE: A token-aware reference shifter, read-only over the engine layout under the spreadsheet read lock: each item's `raw` is parsed against the layout of `sheet_id`, every same-sheet or cross-sheet cell and range reference is shifted by the item's row and column deltas, and the text is printed back, with no cascade, write or undo entry (the caller sends the results through `formula_apply_range`). Result i is item i shifted; structured references, sheet names, function names and `$`-pinned axes stay untouched, and a raw that does not parse comes back verbatim.
   */
  async formulaShiftRefs(sheetId: string, items: ShiftRefItem[]): Promise<Result<string[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<string[]>("formula_shift_refs", { sheetId, items }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * DEPENDENCY: The command answers with its acceptance before the solve runs; the user interface takes the call id as the identity of the stream and waits for the terminal event to learn whether the solve completed or failed.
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
   * DEPENDENCY: Read-only viewport solves keep the same accept, spawn and terminal contract as `solve_cells_stream`, but the viewport implementation captures the epoch that it consumes inside the database critical section and emits index-keyed viewport batches. `cancel_solve` covers both commands through the shared registry of running solves, `SolveDispatch`.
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
   * DEPENDENCY: Cancellation is keyed only by the call id in `SolveDispatch`, so the one command cancels both kinds of stream and reports whether the call was still registered. It is best effort and takes effect only between cells: the task may compute one more cell after the flag is set, then ends cleanly by dropping its per-call solve state.
   */
  async cancelSolve(callId: number): Promise<Result<boolean, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<boolean>("cancel_solve", { callId }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async mcpActivityFeedList(limit: number | null): Promise<Result<ActivityFeedRow[], CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<ActivityFeedRow[]>("mcp_activity_feed_list", { limit }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * DEPENDENCY: The Agent tab's header must not derive the connection state from the bounded feed window: a chatty agent can push the latest open row out of that window while it is still connected.
   */
  async mcpConnectionLatest(): Promise<Result<ActivityFeedRow | null, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<ActivityFeedRow | null>("mcp_connection_latest") };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * DEPENDENCY: A revert runs the same reconciliation sequence as an advance of the external-change sequence: change the database directly, hard-refresh the program's metadata and derivation caches, advance the watcher's baseline, bump the invalidation clocks, and then emit `ExternalChangeRefresh`; keeping this order prevents a redundant refresh by the watcher and makes the interface read against the epoch after the revert. A manual edit of the latest change set's artifacts made after that change set committed is not detected here: it is no change set and does not bump the external-change sequence.
   */
  async mcpChangesetRevert(seq: number): Promise<Result<number, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<number>("mcp_changeset_revert", { seq }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * DEPENDENCY: The MCP server program `qw_mcp` (with the executable suffix on Windows) ships as an external sidecar program, built for each target by the release scripts, and lands beside the application executable. The install card treats `exists` false as a warning instead of returning a command line that would fail at connect time.
   */
  async mcpInstallInfo(): Promise<Result<McpInstallInfo, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<McpInstallInfo>("mcp_install_info") };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * Sent by the web view to the native side when a render has completed: `png_base64` is the captured PNG, base64-encoded once in the web view so that it travels over the bridge and lands in the MCP image block without being encoded again. It resolves the pending request that the render server's connection handler awaits.
   */
  async mcpRenderComplete(requestId: number, pngBase64: string): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("mcp_render_complete", { requestId, pngBase64 });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  /**
   * Sent by the web view to the native side when a render has failed; `code` and `message` say why (an exception in the rendering engine, a document that cannot be resolved, no project open). It resolves the pending request, so that the agent receives a typed failure rather than a time-out of the bridge.
   */
  async mcpRenderFailed(requestId: number, code: string, message: string): Promise<Result<null, CommandError>> {
    try {
      await ipc.invoke<null>("mcp_render_failed", { requestId, code, message });
      return { status: "ok", data: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async updaterBackupPreferences(targetVersion: string): Promise<Result<string, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<string>("updater_backup_preferences", { targetVersion }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
  async diagnosticsBundle(dest: string, feErrorLog: string | null): Promise<Result<DiagnosticsSummary, CommandError>> {
    try {
      return { status: "ok", data: await ipc.invoke<DiagnosticsSummary>("diagnostics_bundle", { dest, feErrorLog }) };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as CommandError };
    }
  },
};

export const events = {
  externalChangeRefresh: ipc.makeEvent<ExternalChangeRefresh>("external-change-refresh"),
  fileIngested: ipc.makeEvent<FileIngested>("file-ingested"),
  fileMissing: ipc.makeEvent<FileMissing>("file-missing"),
  importFinished: ipc.makeEvent<ImportFinished>("import-finished"),
  importStarted: ipc.makeEvent<ImportStarted>("import-started"),
  openPathRequested: ipc.makeEvent<OpenPathRequested>("open-path-requested"),
  solveStreamEvent: ipc.makeEvent<SolveStreamEvent>("solve-stream-event"),
  sourceErrored: ipc.makeEvent<SourceErrored>("source-errored"),
  userSettingsLoaded: ipc.makeEvent<UserSettingsLoaded>("user-settings-loaded"),
};

/**
 * DEPENDENCY: One row of the Agent tab's activity feed: the read view of the three MCP log tables
 * `mcp_print_log`, `mcp_changeset_log` and `mcp_connection_log`, merged newest first by
 * `read_activity_feed`. `kind` is the render discriminator: the interface gives each variant its own
 * rendering branch, and only change-set rows (and the groups the interface forms from rows of one
 * narrative) offer a revert action. The three tables share no schema, so each variant carries only the
 * columns its table fills. `seq` is counted per table and is not unique across variants, so (`kind`,
 * `seq`) is the stable identity and the creation time is the sort key; a change-set row's content is
 * further classified by which columns are present, but every `mcp_changeset_log` row travels as kind
 * "changeset".
 */
export type ActivityFeedRow =
  /**
   * DEPENDENCY: A row of mcp_print_log: the agent's print narration, which changes nothing; shown as a line in the agent's voice.
   */
  | { kind: "print"; seq: number; narrative_id: string | null; payload: string; created_at: string }
  /**
   * DEPENDENCY: A row of mcp_changeset_log, which sets the stated intent beside what was done: `description` is the agent's stated intent, and the per-kind artifact counts are the automatic tally that the interface shows. The artifact id sets travel as counts per kind, parsed once here from the stored JSON so the interface never parses those blobs again; they are derived by prefix from artifact_touched ("cell:", "markup:") and artifact_created ("sheet:", "column:", "row:").
   */
  | {
    kind: "changeset";
    seq: number;
    narrative_id: string | null;
    description: string | null;
    /**
     * DEPENDENCY: the distinct cells the change set wrote ("cell:" in artifact_touched).
     */
    cell_count: number;
    /**
     * DEPENDENCY: the distinct markups it created, updated or deleted ("markup:" in artifact_touched).
     */
    markup_count: number;
    /**
     * DEPENDENCY: the rows it inserted ("row:" in artifact_created).
     */
    row_count: number;
    /**
     * DEPENDENCY: the columns it added ("column:" in artifact_created).
     */
    column_count: number;
    /**
     * DEPENDENCY: the sheets it created ("sheet:" in artifact_created).
     */
    sheet_count: number;
    markup_id: string | null;
    /**
     * DEPENDENCY: true once this change set has been reverted; the feed then disables its revert action and shows a reverted badge, and the search for the latest revertable change set skips it.
     */
    reverted: boolean;
    created_at: string;
  }
  /**
   * DEPENDENCY: A row of mcp_connection_log: an agent's connection opened or closed, shown as a muted status line.
   */
  | {
    kind: "connection";
    seq: number;
    /**
     * DEPENDENCY: "open" or "close", enforced by a check constraint of the table.
     */
    connection_kind: string;
    client: string | null;
    created_at: string;
  };

export type BpxChoiceItem = {
  /**
   * The item's text.
   */
  value: string;
  /**
   * The item is the column's default choice.
   */
  isDefault: boolean;
  /**
   * The number Bluebeam's Assign Numeric Value pairs with the item; usually null.
   */
  numeric: number | null;
};

export type BpxColType =
  | "text"
  | "number"
  | "date"
  | "choice"
  | "formula"
  | "unknown";

export type BpxColumnPreview = {
  /**
   * 0-based position of the definition in the file.
   */
  sourceIndex: number;
  /**
   * The definition's name.
   */
  name: string;
  /**
   * This system's column type for the definition's subtype.
   */
  colType: BpxColType;
  /**
   * The Bluebeam subtype verbatim (the unrecognised literal for unknown).
   */
  rawSubtype: string;
  /**
   * Bluebeam's display order.
   */
  displayOrder: number | null;
  /**
   * Decimal places.
   */
  precision: number | null;
  /**
   * Bluebeam's format text.
   */
  format: string | null;
  /**
   * The choice column accepts free text in Bluebeam.
   */
  allowCustom: boolean;
  /**
   * Bluebeam's default value.
   */
  defaultValue: string | null;
  /**
   * The Bluebeam formula verbatim; the commit stamps it as the column's default formula.
   */
  expression: string | null;
  /**
   * The choice items, shown in the preview only.
   */
  choiceItems: BpxChoiceItem[];
  /**
   * Bluebeam marks the column deleted; left out of the default selection.
   */
  deleted: boolean;
  /**
   * resolved, needsAttention or deleted.
   */
  status: BpxColumnStatus;
  /**
   * Per-column warnings.
   */
  warnings: string[];
};

export type BpxColumnStatus =
  | "resolved"
  | "needsAttention"
  | "deleted";

export type BpxImportColumn = {
  /**
   * The column's label, not trimmed.
   */
  name: string;
  /**
   * The column's type.
   */
  colType: BpxColType;
  /**
   * Decimal places.
   */
  precision: number | null;
  /**
   * The Bluebeam formula verbatim, for formula columns.
   */
  expression: string | null;
};

export type BpxImportOptions = {
  /**
   * The preset's name.
   */
  name: string;
  /**
   * The chosen columns, in preset order.
   */
  columns: BpxImportColumn[];
};

export type BpxPreview = {
  /**
   * The path argument, unchanged.
   */
  path: string;
  /**
   * The profile's file name without extension, to pre-fill the name field.
   */
  defaultWorksheetName: string;
  /**
   * The Version attribute of the profile's root element.
   */
  version: string | null;
  /**
   * One per column definition, in document order.
   */
  columns: BpxColumnPreview[];
  /**
   * Warnings about the file as a whole.
   */
  fileWarnings: string[];
  /**
   * Unrecognised child-element names of choice items, sorted, without repeats.
   */
  schemaDriftTags: string[];
};

/**
 * Cell keys are identity-based: a structural reorder changes the display layout without changing
 * the durable cell address.
 */
export type CellKey = { sheet_id: string; row_id: string; col: string };

/**
 * Snapshot responses carry the raw text beside the value, for callers that need the formula-bar text
 * and the display value from one read.
 */
export type CellSnapshot = { key: CellKey; value: CellValue; raw: string };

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

export type ColumnPreset = {
  /**
   * The preset's id. The preset that every new project is seeded with has the id "default" and the name "Default".
   */
  id: string;
  /**
   * The display name.
   */
  name: string;
  /**
   * The preset's column definitions as JSON text, exactly as stored: a JSON array of preset column objects, passed through unparsed and parsed when the preset is applied or previewed.
   */
  columns: string;
  /**
   * Creation time stamp.
   */
  createdAt: string;
};

/**
 * DEPENDENCY: The destructive effect of applying a preset to a worksheet, computed without changing
 * anything. `column_presets_preview_apply` returns it so the interface can hold the apply behind a
 * confirmation before user-entered cell values are lost. Engine-source columns are not reported: a
 * live sheet always carries the full set of engine columns and their values are projected again on the
 * next markup delta, so an apparent loss there is recoverable; only user-source columns hold
 * user-entered data that is lost for good when scrubbed.
 */
export type ColumnPresetApplyPreview = {
  /**
   * DEPENDENCY: the labels of the sheet's user-source columns that the preset does not contain and that hold at least one non-empty cell; "(unnamed)" for a null or empty label. Empty: the apply loses no user data. Engine-source columns are never listed.
   */
  userColumnsWithDataToDelete: string[];
};

/**
 * The column source is a tagged JSON text in SQL: projected columns carry the markup property or tag name
 * that projection writes and solve dispatch need; user columns read ordinary cell raw text.
 */
export type ColumnSource =
  | { kind: "engine"; var: string }
  | { kind: "engine_tag"; name: string }
  | { kind: "user" };

/**
 * DEPENDENCY: The three-state resolution of one column or of the whole file. The interface shows the
 * states as green, yellow and red, and the ambiguous state holds back its commit button.
 */
export type ColumnStatus =
  /**
   * NARRATIVE: The detection picked unambiguously.
   */
  | "resolved"
  /**
   * NARRATIVE: Picked, but worth a glance (the Windows-1252 fallback, leading zeros forcing the string
   * type, and the like); the commit is allowed.
   */
  | "needsAttention"
  /**
   * NARRATIVE: Genuinely ambiguous (mixed decimal marks in one column, a US-or-UK date with no day above
   * 12 anywhere, tied delimiter counts); the commit is held back until the user picks a type.
   */
  | "ambiguous";

/**
 * NARRATIVE: One entry of a `worksheet_column_set_widths` batch. A named record rather than a bare
 * pair, so the call site documents itself (objects with `columnId` and `widthPx` instead of
 * two-element arrays); a null `widthPx` clears the pin and the column goes back to automatic width.
 * The verb behind the command still works on pairs of column id and optional width: the record shape
 * concerns only the bridge, not the formula engine.
 */
export type ColumnWidthUpdate = {
  /**
   * The column whose width is set.
   */
  columnId: string;
  /**
   * The width in pixels to pin. Absent (null or missing) clears the pin, and the column returns to automatic width.
   */
  widthPx: number | null;
};

/**
 * NARRATIVE: One entry of a `worksheet_column_set_wraps` batch, named for the same reason as
 * `ColumnWidthUpdate`.
 */
export type ColumnWrapUpdate = {
  /**
   * The column whose wrap mode is set.
   */
  columnId: string;
  /**
   * "wrap" lets a row's automatic height grow to fit the wrapped text. "nowrap" keeps each cell on one line and clips it.
   */
  wrapMode: WrapMode;
};

export type CommandError = { code: string; message: string };

export type CsvColType =
  | "string"
  | "number"
  | "date";

export type CsvColumnPreview = {
  /**
   * The first record's field when a header is guessed and it has the column, else "Col n" (1-based).
   */
  header: string;
  /**
   * The inferred type.
   */
  detectedType: CsvColType;
  /**
   * The decimal style of a number column; null for string and date and for an undecided style.
   */
  decimalStyle: CsvDialect | null;
  /**
   * YYYY-MM-DD, DD.MM.YYYY, DD/MM/YYYY or MM/DD/YYYY for a date column; null otherwise or undecided.
   */
  dateFormat: string | null;
  /**
   * How sure the inference is.
   */
  status: ColumnStatus;
  /**
   * One line explaining a needsAttention or ambiguous status; empty for a clean resolved column.
   */
  warning: string;
};

export type CsvDelimiter =
  | "comma"
  | "semicolon"
  | "tab";

export type CsvDialect =
  /**
   * NARRATIVE: Written as 1,234.56: comma thousands separator, period decimal mark; the default of US and
   * UK Excel exports.
   */
  | "english"
  /**
   * NARRATIVE: Written as 1.234,56: period thousands separator, comma decimal mark; the default of German,
   * French, Italian, Spanish and Dutch Excel exports.
   */
  | "european";

export type CsvEncoding =
  /**
   * NARRATIVE: UTF-8 without a byte order mark.
   */
  | "utf8"
  /**
   * NARRATIVE: UTF-8 with a byte order mark; decoded losslessly, the mark removed before parsing.
   */
  | "utf8Bom"
  /**
   * NARRATIVE: UTF-16 little-endian with a byte order mark.
   */
  | "utf16Le"
  /**
   * NARRATIVE: UTF-16 big-endian with a byte order mark.
   */
  | "utf16Be"
  /**
   * NARRATIVE: Windows-1252 fallback for legacy European exports. The decoder cannot fail, since every
   * byte maps to a character, but source data outside Latin-1 comes out wrong, so a needs-attention
   * warning is raised that lets the user reject the file.
   */
  | "windows1252";

export type CsvExportOptions = {
  /**
   * english: comma separator and period decimal; european: semicolon separator and comma decimal.
   */
  dialect: CsvDialect;
  /**
   * Start the file with the UTF-8 byte-order mark (read correctly by spreadsheet programs in every locale); false follows RFC 4180 strictly.
   */
  writeBom: boolean;
};

export type CsvImportColumn = {
  /**
   * The column's label in the new sheet; not trimmed.
   */
  header: string;
  /**
   * string, number or date.
   */
  colType: CsvColType;
  /**
   * The decimal style of a number column; without one its texts are kept unchanged.
   */
  decimalStyle: CsvDialect | null;
  /**
   * The date format of a date column; date cells keep their text.
   */
  dateFormat: string | null;
};

export type CsvImportOptions = {
  /**
   * Name of the new worksheet; surrounding white space is trimmed.
   */
  name: string;
  /**
   * Encoding to decode the file with.
   */
  encoding: CsvEncoding;
  /**
   * Field separator.
   */
  delimiter: CsvDelimiter;
  /**
   * When true the first record is the header row, not data.
   */
  hasHeader: boolean;
  /**
   * One entry per column to import, in column order.
   */
  columns: CsvImportColumn[];
};

export type CsvPreview = {
  /**
   * The path argument, unchanged, for csv_import_commit.
   */
  path: string;
  /**
   * The encoding detected on the first 65,536 bytes.
   */
  encoding: CsvEncoding;
  /**
   * The sniffed delimiter.
   */
  delimiter: CsvDelimiter;
  /**
   * resolved, or ambiguous when the delimiter counts were tied or all zero.
   */
  delimiterStatus: ColumnStatus;
  /**
   * Whether the first record is taken as the header row.
   */
  hasHeaderGuess: boolean;
  /**
   * One entry per column, in column order.
   */
  columns: CsvColumnPreview[];
  /**
   * The first 50 data rows, each as its fields exactly as read, ragged rows left as they are.
   */
  sampleRows: string[][];
  /**
   * The number of records in the whole file, the header row included.
   */
  totalRows: number;
  /**
   * File-level warnings: the encoding fallback notice and the notice that long sample fields are shown cut, else empty.
   */
  fileWarnings: string[];
};

export type DiagnosticsSummary = { path: string; bytes: number; log_count: number };

/**
 * NARRATIVE: One group of duplicate key cells on a promoted sheet's key column, as
 * `worksheets_get_duplicate_keys` returns it. An empty list means no duplicates; it is also the answer
 * for a sheet that is not promoted or has no key column.
 */
export type DuplicateKeyGroup = {
  /**
   * The duplicated key value, as text.
   */
  key: string;
  /**
   * The ids of every row in the group, sorted by the rows' current layout position.
   */
  rowIds: string[];
};

/**
 * `raw` is filled only for formula-text rewrites; ordinary solve results carry the derived value only,
 * so callers keep the stored raw text they hold.
 */
export type ExportedChange = { key: CellKey; value: CellValue; cause: ChangeCause; raw?: string | null };

/**
 * DEPENDENCY: Emitted by the poll watcher when it sees the `mcp_external_change_seq` counter move past
 * the value last reconciled, that is, when an external MCP process has committed work that changes raw
 * data in the shared `.qw` file. By the time it fires the native side has already done the hard refresh
 * (engine reset, cache flush, rehydration from raw data); the event tells the interface to re-hydrate
 * its view: refetch the file tree, re-solve the active worksheet and show a notice that does not block
 * (the user's undo stack was reset together with the engine; reverts go through the activity log). The
 * notice names no client: any MCP writer triggers it. `seq` is the counter value reconciled to, the new
 * baseline. The refresh has two tiers by construction: a print or connection event of the MCP program
 * moves no counter and so never produces this event; it only notifies the interface's tab.
 */
export type ExternalChangeRefresh = {
  seq: number;
  /**
   * DEPENDENCY: the clock of the value cache after the external write's bump; the interface
   * passes it to `runExternalRefresh` and `markWorldEpoch`, so that its display cache is
   * invalidated against the same raw snapshot that the native side has just reconciled.
   */
  worldEpoch: number;
};

export type FieldDefinition = {
  /**
   * The definition's stable id, a UUID. Field values are stored keyed by this id, not by key, so renaming key is one row update; interfaces work with key and may ignore id.
   */
  id: string;
  /**
   * A human-readable slug such as "discipline", unique among definitions, never empty; it also names the field in a CSV export's header row.
   */
  key: string;
  label: string;
  /**
   * "text", "select", "date" or "number". Tags are not a field type.
   */
  type: string;
  /**
   * A JSON array of option strings, for the select type.
   */
  options: string[];
  position: number;
  /**
   * "document" or "version": whether the values belong to a document or to each of its versions.
   */
  scope: string;
};

/**
 * DEPENDENCY: Emitted per file once hashing and ingest have resolved (success, deduplication or
 * failure). The payload carries everything that the interface needs to insert the new node directly
 * into its in-memory tree, so no `file_graph_list` read is needed during an import. `contentHash`,
 * `documentId` and `position` are null on the failure path: failed files do not enter the tree at all,
 * and `errorCode` routes them to the error-log banner instead.
 */
export type FileIngested = {
  sourceId: string;
  filePath: string;
  ok: boolean;
  /**
   * NARRATIVE: the SHA-256 of the file's bytes, which is the document identity.
   */
  contentHash: string | null;
  /**
   * NARRATIVE: the document that this version belongs to, linked automatically by a match of the
   * file stem, or a fresh UUID for a new document.
   */
  documentId: string | null;
  /**
   * NARRATIVE: the version's position within its document, counted from 1.
   */
  position: number | null;
  /**
   * DEPENDENCY: set when `ok` is false; carries the `QwError` code so that the interface can
   * branch on `INGEST_NOT_A_PDF`, `IO_ERROR` or `DATABASE_ERROR`.
   */
  errorCode: string | null;
};

/**
 * DEPENDENCY: Emitted by the poll watcher when a previously tracked path disappears from disk. The
 * interface's patcher removes the leaf from its in-memory tree and collapses folders left empty,
 * bottom-up, without a full refetch. `contentHash` is the version's identity: its `file_paths` row stays
 * (its status becomes missing when no other path remains, otherwise it only loses this path from its
 * list), so documents and version history persist, and if the same content reappears at a path that is
 * not ignored, a refresh or the watcher links it again by content hash.
 */
export type FileMissing = { sourceId: string; filePath: string; contentHash: string };

export type FileTreeNode = {
  name: string;
  path: string;
  /**
   * "source", "folder" or "file".
   */
  kind: string;
  contentHash: string | null;
  sourceId: string | null;
  /**
   * The document this version belongs to; null on non-file nodes.
   */
  documentId: string | null;
  /**
   * The version's 1-based position within its document; null on non-file nodes and where the version has no position.
   */
  position: number | null;
  children: FileTreeNode[];
  /**
   * True only for a ghost entry: an ignored path shown greyed out in the tree.
   */
  isIgnored?: boolean;
  /**
   * The id of the IgnoredPath behind a ghost entry, to pass to sources_ignore_remove; set only when isIgnored is true.
   */
  ignoredPathId?: number | null;
};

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
 * NARRATIVE: The view state of a subfolder that the user hid from the subfolder tree of the Sources
 * pane. A hidden folder is still scanned and ingested: hiding is only a display lens, kept by the
 * hidden-folder store. `id` and `createdAt` are narrowed to `i32` for the same bridge reason as in
 * `IgnoredPath`.
 */
export type HiddenFolder = {
  /**
   * The row id; sent as its low 32 bits read as signed, as for IgnoredPath.
   */
  id: number;
  /**
   * The source the folder lies under.
   */
  sourceId: string;
  /**
   * The folder's path relative to the source's root. Hiding is view state only: the folder is still scanned and its files ingested; the tree merely leaves it out. Always a folder.
   */
  relativePath: string;
  /**
   * When it was hidden, in Unix seconds; sent as the low 32 bits read as signed.
   */
  createdAt: number;
};

/**
 * PERF: One ignored path of a source. `relativePath` is normalised once, when the rule is written
 * (forward slashes, no leading or trailing slash, lower case where the file system ignores case), so
 * every later lookup is an exact hit in a hash set with no normalising per lookup. Kind "file" matches
 * one exact entry path; kind "folder" prunes the directory walk at that folder. `id` and `createdAt`
 * are 64-bit in the database but travel as `i32`: the interface's numbers lose precision beyond 2^53,
 * an auto-increment key will not pass 2^31 in any real project, and `createdAt` is Unix seconds, which
 * wrap at 2^31 in 2038.
 */
export type IgnoredPath = {
  /**
   * The rule's row id. 64-bit in the database, sent as its low 32 bits read as signed: the interface's numbers lose precision beyond 2^53, and an auto-increment id stays below 2^31.
   */
  id: number;
  /**
   * The source the path lies under.
   */
  sourceId: string;
  /**
   * The path relative to the source's root, normalised when written (forward slashes, no leading or trailing slash, lower case), so every lookup is an exact byte comparison.
   */
  relativePath: string;
  /**
   * "file" matches exactly that path; "folder" cuts the directory walk off at that folder.
   */
  kind: string;
  /**
   * When the path was ignored, in Unix seconds; sent as the low 32 bits read as signed, which wraps in 2038.
   */
  createdAt: number;
};

/**
 * DEPENDENCY: Emitted once after every file of a `sources_add` batch has been processed. The interface
 * answers with one final, authoritative `file_graph_list` refetch that reconciles whatever the
 * event-driven patching missed (sorting and deduplication edge cases, concurrent imports).
 */
export type ImportFinished = { sourceId: string; okCount: number; failCount: number };

/**
 * SAFETY: Emitted once when `sources_add` has registered the source row and is about to start hashing.
 * It carries enough of the source's metadata for the interface to insert the empty source node into its
 * in-memory tree directly, with no `file_graph_list` refetch: such a refetch would race the writer
 * thread for the application-state lock and, under a scheduler that is not first-in first-out, would
 * reliably lose, leaving the tree empty for the whole import.
 */
export type ImportStarted = {
  sourceId: string;
  /**
   * DEPENDENCY: the absolute path of the source, from which the interface's patcher computes the
   * relative paths of the incoming "file-ingested" events.
   */
  sourcePath: string;
  sourceLabel: string;
  total: number;
};

export type ImportedMedia = {
  /**
   * The SHA-256 of the image's bytes in lower-case hexadecimal: the key of the media store, by which the qwfile scheme serves the image and stamps and signatures refer to it.
   */
  contentHash: string;
  /**
   * Width in pixels read from a PNG, JPEG or WebP image; 0 for SVG and when no size can be read.
   */
  width: number;
  /**
   * Height in pixels read from a PNG, JPEG or WebP image; 0 for SVG and when no size can be read.
   */
  height: number;
  /**
   * "image/png", "image/jpeg", "image/webp" or "image/svg+xml".
   */
  mimeType: string;
};

/**
 * One markup layer as the panel renders it: a merged view over the `layers` registry and the distinct
 * `data.meta.qw_layer` values in use. A layer in use but not registered is listed with defaults
 * (visible, at the end of the order); `count` is the project-wide number of markups that carry the
 * name.
 */
export type LayerInfo = {
  /**
   * The layer's identity: a layer is its display name.
   */
  name: string;
  /**
   * The panel order; 2147483647 for a layer in use without a row, so that it sorts at the end.
   */
  position: number;
  /**
   * Whether the layer's markups are shown; true for a layer without a row.
   */
  visible: boolean;
  /**
   * The number of markups in the whole project that carry the name.
   */
  count: number;
};

/**
 * A sweep's outcome for the interface: how many markup rows were rewritten and which versions changed.
 * The caller reloads the markups of every affected open document into the engine: the database is the
 * truth, and the engine's copy converges by push.
 */
export type LayerSweepResult = {
  /**
   * The number of markup rows rewritten.
   */
  rowsChanged: number;
  /**
   * The content hashes of the document versions whose markups were rewritten; reload their markups.
   */
  affectedHashes: string[];
};

export type LayersList = {
  /**
   * The registered layers by position, then name, followed by the layers in use without a row, by name.
   */
  layers: LayerInfo[];
  /**
   * The number of markups that carry no layer name: the "Unassigned" pseudo-layer.
   */
  unassignedCount: number;
};

/**
 * The top-level discriminant of `markups_apply_change`: one value per logical engine event. The
 * `bulk_measurements` variant is the document-loaded path: the engine hydrates a document full of markups
 * and pushes their canonical (quantity, unit) pairs in one shot, with the same wire shape as a save but a
 * narrower database write.
 */
export type MarkupChange =
  /**
   * A markup added or modified: a full row write of the geometry and the engine-derived measurement together.
   */
  | { kind: "save"; markup: MarkupRow }
  /**
   * A markup removed. The removal cascades to the linked `worksheet_rows` as the markups store's delete does; `contentHash` names the affected document so that the plan builder can fan out to the Live sheet and the linked custom sheets.
   */
  | { kind: "delete"; id: string; contentHash: string }
  /**
   * The document-loaded bulk push. It updates existing rows only; ids of markups that no longer exist are skipped silently (a race with a delete).
   */
  | { kind: "bulk_measurements"; contentHash: string; entries: MeasurementEntry[] };

/**
 * The response of `markups_apply_change`. `sheetId` echoes the `active_sheet_id` argument so the
 * interface can drop late responses for tabs the user has already left (the load-generation guard of
 * its worksheet state). `columns` carries the active sheet's column metadata after reconciliation,
 * because a markup with a new meta key (Phase, Status and the like) makes `reconcile_columns` create
 * an EngineTag column; without it the interface's column header strip stays stale until the next load
 * of columns and rows, and the new column does not appear until the user happens to add another custom
 * column.
 */
export type MarkupChangeResponse = {
  /**
   * The call's activeSheetId, echoed so that a late reply for a tab already left can be dropped.
   */
  sheetId: string | null;
  /**
   * The rows of that worksheet after the change.
   */
  rows: WorksheetRow[];
  /**
   * The columns of that worksheet after the change, including one created because a markup brought a property key the worksheet did not show yet.
   */
  columns: WorksheetColumn[];
  /**
   * The cell changes that the action produced.
   */
  cells: ExportedChange[];
  /**
   * The world epoch after the action: bumped when it changed something, else as it was.
   */
  worldEpoch: number;
  /**
   * True exactly when the action changed stored state, that is, pushed an undo entry; a repeated edit of the same value gives false. markups_apply_change answers true always; markups_apply_changes answers true when any change wrote.
   */
  changed: boolean;
};

/**
 * One markup's full per-kind measure set, for the properties panel's expanded quantity view: the
 * folded headline quantity is the first entry of `measures`, the rest are the other measures that the
 * geometry and the extrusion inputs afford (an area shape's Perimeter, a Volume promoted by the
 * height, and so on). Read-only.
 */
export type MarkupMeasure = {
  /**
   * The measure's name, the same as the live worksheet's column for it: "Count", "Length", "Area" and so on.
   */
  kind: string;
  /**
   * Its value.
   */
  quantity: number;
  /**
   * Its unit symbol.
   */
  unit: string;
};

/**
 * A markup's raw extrusion inputs (`markup_height` and `markup_wall_thickness`) plus its derived
 * per-kind measures: the single read that the properties panel issues. `height` and `wallThickness`
 * are the database's truth: the panel binds its editable H and W inputs to them directly, with no
 * optimistic state of its own, and writes flow back through `markup_extrusion_set`. `measures` is the
 * read-only derived breakdown.
 */
export type MarkupMeasures = {
  /**
   * The markup's stored markupHeight (metres); null when it has none or does not exist.
   */
  height: number | null;
  /**
   * The markup's stored markupWallThickness (metres), likewise.
   */
  wallThickness: number | null;
  /**
   * The markup's measures as its live worksheet row derives them, the headline quantity first; empty when the markup does not exist, cannot be measured or has no scale.
   */
  measures: MarkupMeasure[];
};

export type MarkupRow = {
  /**
   * The markup's identity, unique in the project.
   */
  id: string;
  /**
   * The document version the markup is drawn on.
   */
  contentHash: string;
  /**
   * The page within that version, counted from 0.
   */
  page: number;
  /**
   * The markup kind; any string is kept as it came.
   */
  type: string;
  /**
   * The shape as JSON text, carried as a string and kept byte for byte.
   */
  data: string;
  /**
   * The measured quantity, or null when not measured (yet).
   */
  quantity: number | null;
  /**
   * The unit symbol of quantity; set together with it.
   */
  unit: string | null;
  /**
   * Extrusion height in metres; positive or null.
   */
  markupHeight?: number | null;
  /**
   * Extrusion wall thickness in metres; positive or null, no effect without a height.
   */
  markupWallThickness?: number | null;
  /**
   * Time of creation, as its producer wrote it.
   */
  createdAt: string;
  /**
   * Time of the last change, as text.
   */
  updatedAt: string;
};

/**
 * NARRATIVE: The result of `mcp_install_info`: the resolved location of the MCP server program for the
 * Agent tab's install card. `serverPath` is absolute; `exists` false means that the program is not on disk
 * at that path (a development tree without a build of it, or an install pruned by hand), and the card
 * then warns instead of handing out a command line that fails at connect time because the file does not
 * exist.
 */
export type McpInstallInfo = { serverPath: string; exists: boolean };

/**
 * One canonical (quantity, unit) pair per markup id, carried inside the `bulk_measurements` variant of
 * `MarkupChange` for the push after a document is loaded.
 */
export type MeasurementEntry = {
  /**
   * The markup.
   */
  markupId: string;
  /**
   * Its measured quantity.
   */
  quantity: number | null;
  /**
   * The unit symbol of quantity.
   */
  unit: string | null;
};

/**
 * DEPENDENCY: Emitted when the operating system hands the program a `.qw` path to open while the
 * interface is live: a double-click on an associated file forwarded by the single-instance mechanism, or
 * the open-file event of macOS. The interface routes it through the same close-then-open flow as its
 * in-app project switcher. It is never emitted before the interface's listener has latched
 * `fe_open_ready` through `open_path_take`: events sent to a web view that has not attached its listener
 * are silently dropped, so earlier requests (a path on the command line at a cold start, a forward
 * during boot) wait in `AppState.pending_open_path` and arrive through that command instead (see
 * `route_open_path`).
 */
export type OpenPathRequested = { path: string };

export type OpenProjectResult = {
  /**
   * The project's identity.
   */
  meta: ProjectMeta;
  /**
   * Every tracked source, in the order sources_list gives.
   */
  sources: Source[];
  /**
   * The file tree as file_graph_list builds it without ignored entries.
   */
  fileTree: FileTreeNode[];
};

/**
 * PERF: The columnar wire form of the per-sheet row read. The row-object form (`worksheet_rows_list`,
 * `worksheet_rows_query`) repeats every `WorksheetRow` key and the constant worksheet id on each row;
 * this form hoists the constant out, drops the repeated keys and carries the three nearly always null
 * optional values as sparse (row index, value) pairs, so an all-null column costs an empty list
 * instead of one null per row. The interface rebuilds `WorksheetRow[]` from it: `ids` and `positions`
 * are dense and index-parallel, and the sparse lists index into them.
 */
export type PackedRows = {
  /**
   * The sheet every row belongs to.
   */
  worksheetId: string;
  /**
   * NARRATIVE: the row ids in row order, dense and index-parallel with positions; they give the number and the order of the rows.
   */
  ids: string[];
  /**
   * positions[i] is the position of the row ids[i].
   */
  positions: number[];
  /**
   * The source of the first row ("user" when there are no rows); every row not listed in sourceExceptions has it.
   */
  defaultSource: RowSource;
  /**
   * [row index, source] for each row whose source differs from defaultSource, in row order.
   */
  sourceExceptions: [number, RowSource][];
  /**
   * [row index, markup id] for each row that has a markup id, in row order; other rows have null.
   */
  markupIds: [number, string][];
  /**
   * [row index, link mode] for each row that has a link mode, in row order; other rows have null.
   */
  linkModes: [number, string][];
  /**
   * [row index, cell format JSON text] for each row that has a cell format (the empty text included), in row order; other rows have null.
   */
  cellFormats: [number, string][];
};

export type PageDim = {
  /**
   * Page number.
   */
  page: number;
  /**
   * Width in points (w_pt).
   */
  pageW: number;
  /**
   * Height in points (h_pt).
   */
  pageH: number;
};

/**
 * One page's dimensions exactly as the viewer engine's `getPageSizes` reports them (`page`, `pageW`,
 * `pageH`), passed through from the front end unchanged so no key needs remapping. The frame is the
 * one the page-dimensions store defines: the page's intrinsic `/Rotate` applied, the view rotation
 * excluded.
 */
export type PageDimInput = {
  /**
   * Page number, from 0.
   */
  page: number;
  /**
   * Width in points.
   */
  pageW: number;
  /**
   * Height in points.
   */
  pageH: number;
};

export type PageScale = {
  /**
   * The document version.
   */
  contentHash: string;
  /**
   * Page number, from 0.
   */
  page: number;
  /**
   * NARRATIVE: the scale ratio, 48.0 meaning 1:48.
   */
  ratio: number;
  /**
   * Unit label, e.g. "ft", "m", "in".
   */
  unit: string;
};

export type PageScalePatchEntry = {
  /**
   * Page number.
   */
  page: number;
  /**
   * null = the page has no scale after the patch.
   */
  scale: PageScaleValue | null;
};

export type PageScaleValue = {
  /**
   * Scale ratio, e.g. 48.0 means 1:48.
   */
  ratio: number;
  /**
   * Unit label, e.g. "ft", "m", "in".
   */
  unit: string;
};

export type PageScaleWriteReceipt = {
  /**
   * The world epoch after the write; every such write bumps it.
   */
  worldEpoch: number;
  /**
   * Every page-scale row stored for the version before the write, by page; empty when it had none. The scale undo derives its inverse patch from it.
   */
  prior: PageScale[];
};

export type ProjectMeta = {
  /**
   * The project's display name.
   */
  name: string;
  /**
   * The path of the open project file.
   */
  filePath: string;
  /**
   * Creation time as SQLite's datetime('now') gave it when the project was seeded (UTC, to the second).
   */
  createdAt: string;
};

/**
 * DEPENDENCY: One promoted sheet with its column labels, for the interface's sheet-dot-column
 * completion. `worksheets_promoted_targets` returns one per promoted sheet, with the columns in layout
 * order and the unlabelled (system and markup) columns left out.
 */
export type PromotedSheetTarget = {
  /**
   * The sheet's display name with its case kept. The user interface matches it against the text typed before the dot; the engine resolves dot accesses without regard to case.
   */
  sheetName: string;
  /**
   * The labels of the sheet's labelled columns in layout order; columns whose label is null or empty are left out. Empty when the sheet has no labelled column.
   */
  columns: string[];
};

export type PropertySchema = {
  /**
   * The schema's stable id. A markup's property values live in the meta object of its data keyed by this id, not by the label, so relabelling is one row update.
   */
  id: string;
  label: string;
  /**
   * "text", "select", "date" or "number".
   */
  type: string;
  /**
   * A JSON array of option strings, for the select type.
   */
  options: string[];
  position: number;
};

/**
 * One edit of a paste batch: `rowId` is the stable row identity (the row's id in `worksheet_rows`) and
 * `col` the 0-based absolute column coordinate after any reference shifting that the caller has done.
 */
export type RangeEdit = {
  /**
   * The row's stable id (the id column of worksheet_rows). It stays valid while rows move.
   */
  rowId: string;
  /**
   * The 0-based column index in the sheet's current layout. It is absolute: the caller has already done any reference shifting.
   */
  col: number;
  /**
   * The cell's new raw text, a formula beginning with "=" or a literal.
   */
  raw: string;
};

/**
 * The response of `markups_reconvert_units`: counts (the interface reloads the active worksheet
 * through its columns-and-rows load once the call has settled) plus the relabelled per-markup
 * overrides that the interface stamps again onto its loaded engine shapes.
 */
export type ReconvertResponse = {
  /**
   * Markups derived again because the unit system changed: inspected when it changed, 0 when the target was already in force.
   */
  converted: number;
  /**
   * Markup rows materialised again across all live worksheets.
   */
  inspected: number;
  /**
   * Page-scale rows whose unit was rewritten to the base unit of the new system; the ratio stays.
   */
  scalesRelabeled: number;
  /**
   * The world epoch after the switch; unchanged by a switch to the system already in force.
   */
  worldEpoch: number;
  /**
   * The per-markup scale overrides rewritten into the new unit system, to apply to every loaded shape without an undo step.
   */
  relabeledOverrides: RelabeledOverride[];
};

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
 * One per-markup `scaleOverride` relabelled by a unit-system flip: the same physical ruler expressed
 * in the new system's base length unit. DEPENDENCY: the interface must stamp each loaded engine shape
 * again with it, silently (outside the undo log, as an update that cannot be undone), or the engine
 * keeps the override of the old unit family and the next persist of a modified markup writes it
 * straight back over the relabelled blob.
 */
export type RelabeledOverride = {
  /**
   * The markup.
   */
  markupId: string;
  /**
   * Its document version.
   */
  contentHash: string;
  /**
   * Length in unit per PDF point.
   */
  pdfPointToReal: number;
  /**
   * The new unit.
   */
  unit: string;
  /**
   * The override's precision; always a whole number.
   */
  precision: number;
  /**
   * The override's label.
   */
  scaleLabel: string | null;
};

/**
 * The response of `formula_undo` and `formula_redo`: the fields of `SolveAccepted`, then
 * whether a step was taken back and, when none was, the sentence the window shows.
 */
export type ReplayAccepted = {
  callId: number;
  worldEpoch: number;
  /**
   * false when nothing changed: the stack was empty, a catch-up with another program dropped its
   * steps, or the step's cells already held what it restores.
   */
  replayed: boolean;
  /**
   * null when a step was taken back; else why not, as the window shows it ("Nothing to undo.",
   * or which sheets another program changed when that dropped the steps).
   */
  message: string | null;
};

/**
 * NARRATIVE: One entry of a `worksheet_row_set_heights` batch, named for the same reason as
 * `ColumnWidthUpdate`; a null `heightPx` clears the pin.
 */
export type RowHeightUpdate = {
  /**
   * The row whose height is set.
   */
  rowId: string;
  /**
   * The height in pixels to pin. Absent (null or missing) clears the pin, and the row returns to automatic height.
   */
  heightPx: number | null;
};

/**
 * Row ownership, stored as flat SQL text: the write verbs and the row records on the bridge must agree on
 * whether a row is the user's or projected from a markup. Tags are column sources, not row sources.
 */
export type RowSource =
  | "user"
  /**
   * Its JSON text is the literal stored in `worksheet_rows.source`.
   */
  | "engine.markup";

export type SavedSignature = { id: string; contentHash: string; label: string; createdAt: string };

export type SavedStamp = {
  id: string;
  contentHash: string;
  label: string;
  /**
   * Free-form JSON text (text overlays, colour, border settings) whose schema belongs to the interface's drawing engine; stored and returned unchanged as a string.
   */
  config: string;
  createdAt: string;
};

export type SearchResult = {
  contentHash: string;
  displayName: string;
  path: string;
  sourceLabel: string | null;
  /**
   * The document's id, so that version history can be grouped without guessing from paths.
   */
  documentId: string;
  /**
   * The version's 1-based position within its document.
   */
  position: number | null;
};

/**
 * One reference-shift request of `formula_shift_refs` (drag-fill or paste): `raw` is the source
 * formula text, and `dr` and `dc` are the signed row and column deltas applied to every positional
 * reference in it. A literal that does not begin with "=", or a malformed raw, comes back verbatim.
 */
export type ShiftRefItem = {
  /**
   * The source formula text.
   */
  raw: string;
  /**
   * The signed row delta applied to every positional reference in raw.
   */
  dr: number;
  /**
   * The signed column delta applied to every positional reference in raw.
   */
  dc: number;
};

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

export type Source = {
  id: string;
  kind: string;
  path: string;
  label: string | null;
  recursive: boolean;
  addedAt: string;
  available: boolean;
  /**
   * "watching", "paused" or "errored"; not checked by the record (the schema's check constraint does). The poll watcher visits only "watching" sources.
   */
  watchState: string;
};

/**
 * SAFETY: Emitted by the poll watcher when a source's backing path becomes unreachable while the program
 * runs (folder deleted, drive unplugged, permission denied). The source row's `watch_state` is set to
 * "errored" before the event fires; later ticks skip the source because the watcher's snapshot takes
 * only sources whose `watch_state` is "watching". Recovery is only by the user, through
 * `sources_resume` or `sources_refresh_one`. The watcher checks the previous `watch_state` and skips both
 * the change and the event when the row was already errored, so that a path gone for good does not
 * raise the event again on every tick.
 */
export type SourceErrored = {
  sourceId: string;
  /**
   * DEPENDENCY: the `QwError` code, "SOURCE_PATH_MISSING" or "SOURCE_PATH_INACCESSIBLE"; the
   * interface picks its banner text by it.
   */
  errorCode: string;
  message: string;
};

export type UserSettingEntry = { key: string; value: string };

/**
 * DEPENDENCY: Emitted once during the setup step, before the window is mounted, with a snapshot of the
 * whole `user_settings` table. The interface's `PreferencesRoot` listens for it and fills its in-memory
 * cache, so that every preference signal (`createUserPref`) can be read synchronously from boot. It
 * fires even when the table is empty (`entries` empty): receiving it is the interface's sign that
 * hydration has finished and defaults can be trusted. An event fired before the window is mounted is
 * kept by the shell and handed to the first listener.
 */
export type UserSettingsLoaded = { entries: UserSettingEntry[] };

export type VersionInfo = { contentHash: string; documentId: string; position: number | null; pageCount: number | null; createdAt: string; displayName: string | null };

/**
 * One requested cell of the viewport channel: only the triple of sheet id, row id and column id,
 * with no target kind, so ranges and whole sheets cannot be asked for on this channel; the
 * command maps the triples into one cells target per sheet, with the solve kind that takes
 * every requested cell fixed.
 */
export type ViewportCell = { sheetId: string; rowId: string; colId: string };

export type Worksheet = {
  /**
   * The sheet's id (the id column of worksheets).
   */
  id: string;
  /**
   * The sheet's display name.
   */
  name: string;
  /**
   * "live" or "custom". A live sheet is fed by the markups of one drawing; a custom sheet is the user's. The project database accepts no other value.
   */
  kind: string;
  /**
   * For a live sheet, the drawing it is tied to: the content_hash of a document version. The database requires it when kind is "live". Custom sheets hold null.
   */
  contentHash: string | null;
  /**
   * Creation time stamp.
   */
  createdAt: string;
  /**
   * The time stamp stored in updated_at: the creation time, refreshed by those updates of the sheet's row that stamp it.
   */
  updatedAt: string;
  /**
   * The sheet is promoted to a lookup table: its key column can be looked up from other sheets' formulas. Only custom sheets are promoted.
   */
  isLookupTable: boolean;
  /**
   * The sheet's explicit position within its folder of the sheet tree. Null means the sheet falls back to insertion order (createdAt). worksheets_reorder sets or clears it.
   */
  treeOrder: number | null;
};

export type WorksheetColumn = {
  /**
   * The column's id (the id column of worksheet_columns).
   */
  id: string;
  /**
   * The sheet that the column belongs to.
   */
  worksheetId: string;
  /**
   * The column's header text. Structured references in formulas address the column by this label. Null for a column without a label.
   */
  label: string | null;
  /**
   * Where the column's cells come from. In "user" columns the user types the values, everywhere. In "engine" and "engine_tag" columns the cells on the markup rows of a live sheet are computed from the markups and cannot be edited. The value is stored as JSON text in the source column of worksheet_columns.
   */
  source: ColumnSource;
  /**
   * Formula text that every cell of the column without a raw of its own inherits. A cell's own raw overrides it on that row only. Null means no default.
   */
  defaultFormula: string | null;
  /**
   * Marks the lookup-key column of a promoted sheet.
   */
  isKey: boolean;
  /**
   * Name of the column's display format as the user interface sets it, stored in the format column of worksheet_columns and returned unchanged. Null means the default display.
   */
  format: string | null;
  /**
   * Number of decimal places for display. Null means the default.
   */
  decimals: number | null;
  /**
   * The column's place in the sheet's layout. A sheet's columns are listed in ascending position.
   */
  position: number;
};

/**
 * DEPENDENCY: Per-column sizing and wrap metadata. A command of its own
 * (`worksheet_column_sizing_list`) loads it, so presentation-only sizing does not ripple through every
 * place that builds a `WorksheetColumn`; the interface reads sizing as a signal of its own beside
 * columns and rows.
 */
export type WorksheetColumnSizing = {
  /**
   * The column.
   */
  columnId: string;
  /**
   * NARRATIVE: a width in pixels that the user pinned. Null means automatic width. An auto-fit stores the measured width as an explicit value.
   */
  widthPx: number | null;
  /**
   * DEPENDENCY: "nowrap" keeps each cell on one line and clips it; "wrap" lets a row's automatic height grow to fit the wrapped text, unless the row's height is pinned.
   */
  wrapMode: WrapMode;
};

export type WorksheetRow = {
  /**
   * The row's id (the id column of worksheet_rows). For a row that a live sheet projects from a markup, the id is derived and is not the markup's id.
   */
  id: string;
  /**
   * The sheet.
   */
  worksheetId: string;
  /**
   * The markup that a regular projected row shows, one markup to one row. It is a reference, not the row's identity. Null on count-series rows and on unbound user rows.
   */
  markupId: string | null;
  /**
   * The count session that a count-series row shows: one row per session, keyed by the sessionId inside the markup's data. Null on regular markup rows and on user rows.
   */
  sessionId: string | null;
  /**
   * "linked" when the row is bound to a markup or a count session, which every row that a live sheet projects from its markups is; it marks engine-tracked row identity. Null on unbound rows.
   */
  linkMode: string | null;
  /**
   * Whether the user owns the row's cells ("user") or the engine projects them from markups ("engine.markup").
   */
  source: RowSource;
  /**
   * The row's place in the sheet's layout. Rows are listed in ascending position.
   */
  position: number;
  /**
   * The row's per-cell formatting overrides, as JSON text whose object is keyed by column id. Null when the row has none.
   */
  cellFormat: string | null;
};

/**
 * NARRATIVE: Per-row sizing metadata, the companion of `WorksheetColumnSizing`; the interface loads it
 * through `worksheet_row_sizing_list` when a worksheet is hydrated.
 */
export type WorksheetRowSizing = {
  /**
   * The row.
   */
  rowId: string;
  /**
   * NARRATIVE: a height in pixels that the user pinned. Null means automatic height.
   */
  heightPx: number | null;
};

/**
 * The wrap mode is stored as flat SQL text and read by the table sizing; a pinned row height still
 * overrides automatic fitting.
 */
export type WrapMode =
  | "nowrap"
  | "wrap";

export type XlsxExportRequest = { worksheetIds: string[]; path: string };
