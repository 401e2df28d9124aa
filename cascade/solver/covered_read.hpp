// The covered read: a target that walks a whole sheet, or most of one, has
// every stored cell of its rectangle read in one statement instead of in key
// batches. A sheet that holds most of the cells table is read in table order
// (no index seek per cell); a smaller one through the (sheet, column, row)
// index.
//
// Guarantees:
// - The prefetch entries are the ones the key batches would have made: a
//   stored cell through stored_cell_at, an entry without raw for a cell of
//   the rectangle with no stored row; an entry already in the map wins. Rows
//   or columns outside the frozen layout, and cells outside the rectangle,
//   are not entered.
// - On a database error the entries read so far stay (they are what is
//   stored) and no cell is marked as without a stored row; the caller leaves
//   the rest to the key batches, which meet the error in their own way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/solver/context.hpp"
#include "cascade/solver/request.hpp"
#include "cascade/solver/scan.hpp"
#include "cascade/solver/slab.hpp"

namespace qw::cascade::solver {

// A Sheet or Range target is read this way when its rectangle has at least
// this many cells and at least half of its sheet's; fewer are left to the key
// batches, where a statement per target would cost more than it saves.
inline constexpr std::uint64_t kCoveredReadMinCells = 256;

// A table-order read of a file with at least this many cell rows goes
// through a StreamingReadScope.
inline constexpr std::int64_t kStreamingReadMinRows = 65536;
inline constexpr std::int64_t kStreamingReadCacheKiB = 2048;

// A table-order read of a file with at least this many cell rows, in a solve
// with two threads or more and a factory of sibling connections, is split
// into rowid ranges read at once, one per thread (at most
// kCoveredReadMaxShards). Each sibling first proves it sees the driver's data
// generation of the sheet; when one cannot, the shards are dropped with a
// warning and the driver reads in one pass. The entries are those the one pass would make,
// in the same order.
inline constexpr std::int64_t kShardedReadMinRows = 65536;
inline constexpr std::size_t kCoveredReadMaxShards = 8;

// For its lifetime, `conn` reads without its memory map and, with
// ReadCache::Small, through a page cache of kStreamingReadCacheKiB: a pass
// over most pages of a large file gains nothing from either, and both would
// keep every page it passed resident in the process. The settings found are
// put back when the scope ends; one that cannot be read or changed is left as
// it is.
enum class ReadCache { Small, Kept };
class StreamingReadScope {
 public:
  explicit StreamingReadScope(base::sql::Connection& conn, ReadCache cache = ReadCache::Small);
  ~StreamingReadScope();
  StreamingReadScope(const StreamingReadScope&) = delete;
  StreamingReadScope& operator=(const StreamingReadScope&) = delete;

 private:
  base::sql::Connection& conn_;
  std::optional<std::int64_t> mmap_size_;   // the map's limit to put back
  std::optional<std::int64_t> cache_size_;  // the cache size to put back
};

// A scope without the memory map (the page cache kept) for a whole solve
// that takes the faster roads on a file of at least kStreamingReadMinRows
// cell rows; none otherwise. Its reads outside the covered read (a sheet's
// rows, through an index, then the table) meet pages strewn over the whole
// file, and each page met through the map brings its neighbours into the
// process with it.
std::optional<StreamingReadScope> large_file_solve_scope(SolveContext& ctx);

// Whether `t` is read in one pass (the switch aside). A Cells list is when it
// names at least kCoveredReadMinCells cells and at least half of its sheet's
// (a snapshot of every stored cell): its sheet is then read whole, and only
// the listed cells are computed and delivered.
bool covered_read_applies(const SolveContext& ctx, const CellTarget& t);

// The rectangle the one-pass read of `t` covers: a Range's or a Sheet's own,
// a Cells list's whole sheet; none as target_rectangle gives none, or for a
// Cells list of an unknown or empty sheet.
std::optional<TargetRectangle> covered_rectangle(const SolveContext& ctx, const CellTarget& t);

// Whether every column of `rect`, and every row of its sheet, was read whole
// already on this context (ctx.covered_columns): a read of it again would
// enter nothing, since the entries already in the map win.
bool rectangle_read_whole(const SolveContext& ctx, const TargetRectangle& rect);

// The sheets that one round of whole-column references, or of ranges over
// at least half of their sheets' rows, reaches (`slots`, global column
// slots) read in one pass each, as a target of the sheet would be: a sheet
// whose grid has at least kCoveredReadMinCells cells when the
// round names at least half of its columns (totals of most of a sheet's
// columns compute most of the sheet). A sheet with a column covered already
// is not read again. A failed read leaves the columns to their usual reads.
void read_sheets_under_columns(SolveContext& ctx, std::span<const std::uint32_t> slots);

// Reads the target's rectangle into ctx.prefetch. Returns the number of
// stored rows entered.
// A rectangle spanning every row marks its columns in ctx.covered_columns,
// unless an entry already in the map was kept for one of its cells that is
// not the one the read found (for a cell without a stored row: an entry with
// a raw or a reason).
[[nodiscard]] base::sql::Result<std::uint64_t> read_covered_cells(SolveContext& ctx, const TargetRectangle& rect);

// The sheet's row positions in the byte order of their row ids: the order a
// scan of one column meets them.
std::vector<std::uint32_t> positions_in_row_id_order(const engine::SheetLayout& layout);

// The slab a scan of a covered column would give, built from the prefetch
// map: lanes and formula cells in `row_order`, rows without a stored cell
// left out, an unreadable cell listed with the formula cells and warned about
// in the scan's words. Formula cells are listed by position only, with no
// `exceptions` entries: the map holds their stored texts.
ColumnSlab slab_from_covered_cells(const SolveContext& ctx, const ScanCandidate& c,
                                   std::span<const std::uint32_t> row_order);

}  // namespace qw::cascade::solver
