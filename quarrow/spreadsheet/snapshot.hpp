// Cold snapshots of a whole sheet and the exports' point-in-time reads.
//
// solve_sheet_snapshot computes every stored cell of a sheet (and, when asked,
// every cell that exists only through its column's default formula) from the
// database as it stands, with the cascade solver, and gives value and raw
// text of each. It uses no cache of the user interface, registers no solve
// and cannot be cancelled.
//
// with_export_read runs a read at one point in time: on a read-only sibling
// connection of its own inside one deferred transaction that always ends with
// ROLLBACK, taking neither the engine lock nor the project connection's lock.
// Only when no project path is known does it read on the project connection
// under its lock (no transaction, no busy timeout of its own).
//
// The values of whole sheets that a solve computed are kept in the state
// (KeptViewportContext) under the stamp of the data they came from; an export
// whose pinned read has that very stamp takes them instead of solving again
// (with_stamped_export_read, stream_sheet_unsolved). Any write since changes
// the stamp, and the sheet is solved afresh.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "cascade/engine/layout.hpp"
#include "cascade/record_ops/sheet_shape.hpp"
#include "cascade/lang/types.hpp"
#include "cascade/solver/covered_read.hpp"
#include "cascade/solver/switches.hpp"
#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/error.hpp"
#include "quarrow/log_targets.hpp"
#include "quarrow/state/app_state.hpp"

namespace qw::app::spreadsheet {

// Row ids and column ids of the sheet, each in position order; empty for an
// unknown id.
[[nodiscard]] QwResult<cascade::engine::SheetLayout> read_sheet_layout_ids(base::sql::Connection& conn,
                                                                           std::string_view sheet_id);

// One CellSnapshot per work-list entry, in work-list order: the stored cells
// ordered by row id then column id as texts (a stored empty text included,
// which blocks its column's default for that row), then, with
// `fill_default_formulas`, for each column with a non-empty default formula
// each row in position order that has no stored cell. A cell the solver
// reports no change for is Empty. A fault inside the solver is Io "solve of
// sheet <id> failed: <reason>".
//
// A list that covers most of the sheet is solved on the solver's one-pass
// read of the sheet; `key_batches_only` (on under QW_FAST_ROADS_OFF) keeps
// every cell on the key batches instead. Values, order and warnings are the
// same on both.
[[nodiscard]] QwResult<std::vector<cascade::lang::CellSnapshot>> solve_sheet_snapshot(
    base::sql::Connection& conn, std::string_view sheet_id, const cascade::engine::ShapeProvider* shapes,
    bool fill_default_formulas, bool key_batches_only = cascade::solver::fast_roads_off());

// One cell of a snapshot as it is handed over: the ids and the tree are
// views valid for the call, raw and value are the receiver's to keep.
struct SnapshotCell {
  static constexpr std::uint32_t kNoPosition = UINT32_MAX;
  std::string_view row_id;
  std::string_view col_id;
  std::string raw;
  cascade::lang::CellValue value;
  // The cell's stored formula tree; none for a cell without one and for a
  // default-formula fill-in. Equal trees come at one address.
  const std::vector<std::uint8_t>* tree = nullptr;
  // On the faster road, the row's and the column's 0-based positions in the
  // sheet as the solve read it (kNoPosition when not in it): a receiver
  // holding the sheet's layout checks them against its ids instead of
  // looking the ids up.
  std::uint32_t row_position = kNoPosition;
  std::uint32_t col_position = kNoPosition;
};
using SnapshotCellSink = std::function<void(SnapshotCell&&)>;

// solve_sheet_snapshot with each cell handed to `sink` in the same order
// instead of kept: on the faster road as the solver delivers it, so no list
// of every snapshot is ever held. When an error is returned, the cells handed
// over before it are to be dropped.
// `stop`, when given, cancels the solve once set: it ends at its next cell
// and the cells handed over are not to be used.
[[nodiscard]] QwResult<void> stream_sheet_snapshot(base::sql::Connection& conn, std::string_view sheet_id,
                                                   const cascade::engine::ShapeProvider* shapes,
                                                   bool fill_default_formulas, const SnapshotCellSink& sink,
                                                   bool key_batches_only = cascade::solver::fast_roads_off(),
                                                   const std::atomic<bool>* stop = nullptr);

class ProjectSolveContext;

// How many sheets the snapshot solves (stream_sheet_snapshot, SheetSnapshots)
// have solved in this process, ever; tests count the solves an export ran.
[[nodiscard]] std::uint64_t sheet_snapshot_solves() noexcept;

// stream_sheet_snapshot of several sheets of one read (an export's sheets), in
// turn. On the faster road they are solved on one solve context: a sheet that
// reads one solved before it (totals of it) takes that sheet's computed cells
// instead of computing them again. Values, order and warnings are those of
// one stream_sheet_snapshot per sheet; after a solve that wrote a log line
// the next sheet is solved on a context of its own, so that the cells it
// meets again log again. The connection must read one point in time
// throughout.
class SheetSnapshots {
 public:
  SheetSnapshots(base::sql::Connection& conn, const cascade::engine::ShapeProvider* shapes,
                 bool key_batches_only = cascade::solver::fast_roads_off(), const std::atomic<bool>* stop = nullptr);
  ~SheetSnapshots();
  SheetSnapshots(const SheetSnapshots&) = delete;
  SheetSnapshots& operator=(const SheetSnapshots&) = delete;

  [[nodiscard]] QwResult<void> stream(std::string_view sheet_id, bool fill_default_formulas,
                                      const SnapshotCellSink& sink);

 private:
  base::sql::Connection& conn_;
  const cascade::engine::ShapeProvider* shapes_;
  bool key_batches_only_;
  std::unique_ptr<ProjectSolveContext> ctx_;  // the faster road's, kept over the sheets
  std::shared_ptr<std::atomic<bool>> cancel_;  // the solves' cancel flag, none without `stop`
};

// solve_sheet_snapshot of the stored cells only (no default-formula
// fill-ins), each formula with a stored tree showing its shown text in place
// of its raw (show_formula_texts). On the faster road the trees come with the
// solve's cells instead of being read again; `key_batches_only` (on under
// QW_FAST_ROADS_OFF) reads them again. Both give the same cells.
[[nodiscard]] QwResult<std::vector<cascade::lang::CellSnapshot>> solve_sheet_snapshot_shown(
    base::sql::Connection& conn, std::string_view sheet_id, const cascade::engine::ShapeProvider* shapes,
    bool key_batches_only = cascade::solver::fast_roads_off());

// The snapshot the user interface fills its cell cache from: on the project
// connection under its lock, sheet shapes from the shape cache at the current
// shape epoch, stored cells only (no default-formula fill-ins). Its values
// are kept for the exports (unless the solve wrote a log line), under the
// stamp read before it.
[[nodiscard]] QwResult<std::vector<cascade::lang::CellSnapshot>> formula_snapshot_sheet_cells(
    state::AppState& app, std::string_view sheet_id);

// What the CSV export needs of one sheet.
struct SheetExportRead {
  std::vector<db::WorksheetColumn> columns;           // position order
  std::vector<cascade::lang::CellSnapshot> cells;     // default formulas filled in
  cascade::engine::SheetLayout layout;
};

// The CSV read's columns (none, or an unknown id: InvalidArgument "Worksheet
// <id> has no columns to export") and layout, for a caller that then streams
// the cells with stream_sheet_snapshot (defaults filled in).
struct SheetExportFrame {
  std::vector<db::WorksheetColumn> columns;  // position order
  cascade::engine::SheetLayout layout;
};
[[nodiscard]] QwResult<SheetExportFrame> read_csv_export_frame(base::sql::Connection& conn, std::string_view sheet_id);

// The values one solve computed for the cells of a sheet, by place in the
// sheet's layout as the solve's read had it: row position times the layout's
// column count plus column position. Cells outside the layout have none.
struct SolvedSheet {
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
  std::vector<cascade::lang::CellValue> values;  // rows x columns
  std::vector<bool> present;                     // which places a value was put at
  const cascade::lang::CellValue* at(std::uint32_t row, std::uint32_t col) const {
    if (row >= rows || col >= columns) return nullptr;
    const std::size_t i = std::size_t{row} * columns + col;
    return present[i] ? &values[i] : nullptr;
  }
};

// Gathers a SolvedSheet as a solve delivers a sheet's cells.
class SolvedSheetBuilder {
 public:
  explicit SolvedSheetBuilder(const cascade::engine::SheetLayout& layout);
  // The positions are tried before the ids are looked up; a cell outside the
  // layout is left out.
  void put(std::string_view row_id, std::string_view col_id, const cascade::lang::CellValue& value,
           std::uint32_t row_position = UINT32_MAX, std::uint32_t col_position = UINT32_MAX);
  // The values; none when one of them depends on more than the data (a
  // cycle, whose values depend on where the walk entered it, or a fault of
  // the solver): such a sheet is solved again each time.
  [[nodiscard]] std::shared_ptr<const SolvedSheet> finish() &&;

 private:
  const cascade::engine::SheetLayout& layout_;
  SolvedSheet sheet_;
  bool keepable_ = true;
};

// What an export may take from and leave in the state's kept values: the
// stamp of its pinned read.
struct SolvedSheetsAt {
  state::KeptViewportContext* slot = nullptr;
  state::ReadStamp stamp;
  [[nodiscard]] std::shared_ptr<const SolvedSheet> find(std::string_view sheet_id) const {
    return slot->sheet(stamp, sheet_id);
  }
  void keep(std::string sheet_id, std::shared_ptr<const SolvedSheet> values) const {
    if (values) slot->keep_sheet(stamp, std::move(sheet_id), std::move(values));
  }
};

// The cells stream_sheet_snapshot hands over (the same list, with the same
// raws and trees, though a sheet that holds most of the cells table comes in
// table order, not by ids: each cell carries its positions), read on `conn`
// at one point in time without a solve: each value is taken from `values` at the cell's place in
// `layout` (Empty for a cell outside it, and for every cell when `values` is
// none, for a reader of raw texts only). False, with nothing handed over,
// when a cell of the layout has no value there.
// `InLayoutOrder` hands over only the cells the layout places, by row
// position (a row's cells in the order listed), for a receiver that writes
// rows as they come; the list is put in that order only when it is not in it
// already.
enum class UnsolvedOrder { AsListed, InLayoutOrder };
[[nodiscard]] QwResult<bool> stream_sheet_unsolved(base::sql::Connection& conn, std::string_view sheet_id,
                                                   const cascade::engine::SheetLayout& layout,
                                                   bool fill_default_formulas, const SolvedSheet* values,
                                                   const SnapshotCellSink& sink,
                                                   UnsolvedOrder order = UnsolvedOrder::AsListed);

// One stored cell, or a default-formula fill-in, as a row-by-row reader
// meets it: its place in the layout, its raw and its stored tree (equal trees
// at one address), views valid for the call.
struct RowCell {
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  std::string_view raw;
  const std::vector<std::uint8_t>* tree = nullptr;
};
using RowCellSink = std::function<QwResult<void>(const RowCell&)>;

// The cells stream_sheet_unsolved hands over in InLayoutOrder, with no list
// of them held: a sheet that holds most of the cells table is read in table
// order and each cell handed over as it is met, each row's default-formula
// fill-ins (with `fill_default_formulas`) once its stored cells are. Unread,
// with nothing handed over, when the sheet is not read that way; Partly once
// a row comes after a later one or an id is not text: the receiver then
// drops what it was handed. Either way it lists the sheet with
// stream_sheet_unsolved. A failure of `sink` ends the read and is handed back.
enum class RowsRead { Whole, Unread, Partly };
[[nodiscard]] QwResult<RowsRead> stream_rows_in_table_order(base::sql::Connection& conn, std::string_view sheet_id,
                                                        const cascade::engine::SheetLayout& layout,
                                                        bool fill_default_formulas, const RowCellSink& sink);

// Keeps, under `stamp` (read on the project connection before the solve),
// the values a full solve of whole sheets delivered, for the exports after
// it; `conn` reads the sheets' layouts at that same point in time. A sheet
// whose values are not to be kept (SolvedSheetBuilder::finish) is left out.
[[nodiscard]] QwResult<void> keep_solved_sheets(state::AppState& app, const state::ReadStamp& stamp,
                                                base::sql::Connection& conn, std::span<const std::string> sheet_ids,
                                                std::span<const cascade::lang::ExportedChange> values);

// Steps of the pinned read on an opened sibling connection: busy timeout of
// 5 s and a deferred transaction (each failure only a warning), the read,
// then the transaction rolled back whatever the read gave (its failure dropped).
template <typename F>
[[nodiscard]] auto run_pinned_export_read(base::sql::Connection& conn, F&& read)
    -> std::invoke_result_t<F&, base::sql::Connection&> {
  if (auto r = conn.busy_timeout(5000); !r) {
    base::log::warn(kSolveLogTarget, "export: busy_timeout set failed ({}); read proceeds without it",
                    r.error().message);
  }
  auto pin = base::sql::Transaction::begin(conn);
  if (!pin) {
    base::log::warn(kSolveLogTarget, "export: BEGIN DEFERRED failed ({}); read proceeds unpinned",
                    pin.error().message);
  }
  return read(conn);  // the pin rolls back as it goes
}

// Opens the read-only sibling connection on `path`, or Database "export:
// failed to open sibling read connection against <path>: <error>".
[[nodiscard]] QwResult<base::sql::Connection> open_export_connection(const std::string& path);

// The point-in-time read of both exports (see the header comment). The read
// returns QwResult<T>.
template <typename F>
[[nodiscard]] auto with_export_read(state::AppState& app, const std::optional<std::string>& project_path, F&& read)
    -> std::invoke_result_t<F&, base::sql::Connection&> {
  if (!project_path) return app.with_db([&](base::sql::Connection& conn) { return read(conn); });
  QW_ASSIGN_OR_RETURN(auto conn, open_export_connection(*project_path));
  return run_pinned_export_read(conn, read);
}

// Opens the pinned read on `sibling` (inside its deferred transaction) and
// gives its stamp: the project connection's stamp taken just before and just
// after the read began, when the two agree (nothing was written in between,
// so the read sees the data of that stamp). None when the state holds no
// project connection, the transaction is not open, or the stamps differ.
[[nodiscard]] std::optional<state::ReadStamp> pin_export_read_stamped(state::AppState& app,
                                                                     base::sql::Connection& sibling);

// with_export_read whose read also gets the kept values it may take and
// leave: none on the project connection's fallback (its statements are not
// pinned to one point in time) and whenever the stamp cannot be known.
template <typename F>
[[nodiscard]] auto with_stamped_export_read(state::AppState& app, const std::optional<std::string>& project_path,
                                            F&& read)
    -> std::invoke_result_t<F&, base::sql::Connection&, const SolvedSheetsAt*> {
  if (!project_path) {
    return app.with_db([&](base::sql::Connection& conn) { return read(conn, nullptr); });
  }
  QW_ASSIGN_OR_RETURN(auto conn, open_export_connection(*project_path));
  return run_pinned_export_read(conn, [&](base::sql::Connection& pinned) {
    const std::optional<state::ReadStamp> stamp = pin_export_read_stamped(app, pinned);
    // The export passes over most pages of its sheets: through the memory
    // map every page it met would stay in the process.
    const cascade::solver::StreamingReadScope unmapped(pinned, cascade::solver::ReadCache::Kept);
    const SolvedSheetsAt at{&app.kept_viewport(), stamp.value_or(state::ReadStamp{})};
    return read(pinned, stamp ? &at : nullptr);
  });
}

}  // namespace qw::app::spreadsheet
