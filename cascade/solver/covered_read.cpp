#include "cascade/solver/covered_read.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/threads.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/cell_table.hpp"
#include "cascade/solver/budget.hpp"
#include "cascade/solver/compute.hpp"
#include "cascade/solver/parallel_scan.hpp"
#include "cascade/solver/scan.hpp"

namespace qw::cascade::solver {

namespace sql = base::sql;

namespace {

namespace cell_table = record_ops::cell_table;

// The distinct stored trees one read met, keyed by their bytes (views into
// the shared copy), each with the last long raw text seen beside it: a column
// of one formula then shares one copy of its text too.
struct CoveredTree {
  SharedBlob blob;
  StoredRaw raw;
};
using CoveredBlobs = std::unordered_map<std::string_view, CoveredTree>;

// As stored_cell_at, with a tree's bytes shared with every earlier cell of
// the read holding the same bytes, and its long raw text with every earlier
// cell holding the same text and tree.
sql::Result<StoredCell> covered_stored_cell(const sql::Statement& st, CoveredBlobs& blobs) {
  if (st.column_type(3) != sql::Type::Blob) return stored_cell_at(st, 2, 3);
  auto raw = stored_raw_at(st, 2);
  if (!raw) return StoredCell{std::nullopt, std::nullopt, std::move(raw.error())};
  const std::span<const std::uint8_t> bytes = st.blob_at(3);
  const std::string_view key(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto it = blobs.find(key);
  if (it == blobs.end()) {
    SharedBlob shared(sql::Blob(bytes.begin(), bytes.end()));
    const std::string_view own(reinterpret_cast<const char*>(shared.data()), shared.size());
    it = blobs.emplace(own, CoveredTree{std::move(shared), {}}).first;
  }
  CoveredTree& tree = it->second;
  if (!tree.raw || *tree.raw != *raw) tree.raw = StoredRaw(*raw);
  return StoredCell{tree.raw, tree.blob};
}

// Position of an id in a layout list, guessing first the position found last
// and the one after it: a table read meets a row's cells together and the
// rows and columns mostly in list order. A guess is taken only when its id is
// the same text, so the answer is the index's.
class CoveredPositionGuess {
 public:
  CoveredPositionGuess(const std::vector<std::string>& ids) : ids_(&ids) {}
  template <typename Lookup>
  std::optional<std::uint32_t> find(std::string_view id, Lookup&& lookup) {
    const std::vector<std::string>& ids = *ids_;
    if (last_ < ids.size()) {
      if (ids[last_] == id) return last_;
      if (last_ + 1 < ids.size() && ids[last_ + 1] == id) return ++last_;
    }
    const auto found = lookup(id);
    if (found) last_ = *found;
    return found;
  }

 private:
  const std::vector<std::string>* ids_;
  std::uint32_t last_ = UINT32_MAX;
};

}  // namespace

StreamingReadScope::StreamingReadScope(sql::Connection& conn, ReadCache cache) : conn_(conn) {
  if (auto mmap = conn_.query_scalar<std::int64_t>("PRAGMA mmap_size"); mmap && *mmap > 0) {
    if (conn_.execute_batch("PRAGMA mmap_size = 0")) mmap_size_ = *mmap;
  }
  if (cache == ReadCache::Kept) return;
  const std::int64_t small = -kStreamingReadCacheKiB;  // negative: KiB rather than pages
  if (auto cache = conn_.query_scalar<std::int64_t>("PRAGMA cache_size"); cache && *cache != small) {
    if (conn_.execute_batch(fmt::format("PRAGMA cache_size = {}", small))) cache_size_ = *cache;
  }
}

StreamingReadScope::~StreamingReadScope() {
  // Integers SQLite itself reported; a pragma's value cannot be bound.
  if (mmap_size_) (void)conn_.execute_batch(fmt::format("PRAGMA mmap_size = {}", *mmap_size_));
  if (cache_size_) (void)conn_.execute_batch(fmt::format("PRAGMA cache_size = {}", *cache_size_));
}

std::optional<StreamingReadScope> large_file_solve_scope(SolveContext& ctx) {
  if (ctx.switches.fast_roads_off) return std::nullopt;
  auto bound = cell_table::rowid_bound(*ctx.connection);
  if (!bound || *bound < kStreamingReadMinRows) return std::nullopt;
  return std::optional<StreamingReadScope>(std::in_place, *ctx.connection, ReadCache::Kept);
}

std::optional<TargetRectangle> covered_rectangle(const SolveContext& ctx, const CellTarget& t) {
  if (!std::holds_alternative<CellTarget::Cells>(t.v)) return target_rectangle(ctx, t);
  const engine::BoundSheet* bs = detail::target_sheet(ctx, t.sheet_id());
  if (!bs || bs->layout->row_count() == 0 || bs->layout->column_count() == 0) return std::nullopt;
  return TargetRectangle{bs, {0, bs->layout->row_count() - 1, 0, bs->layout->column_count() - 1}};
}

bool covered_read_applies(const SolveContext& ctx, const CellTarget& t) {
  const auto rect = covered_rectangle(ctx, t);
  if (!rect) return false;
  const auto* list = std::get_if<CellTarget::Cells>(&t.v);
  const std::uint64_t cells = list ? list->cells.size() + list->ids.size() : rect->cells();
  const engine::SheetLayout& layout = *rect->sheet->layout;
  const std::uint64_t sheet_cells = std::uint64_t{layout.row_count()} * layout.column_count();
  return cells >= kCoveredReadMinCells && cells * 2 >= sheet_cells;
}

bool rectangle_read_whole(const SolveContext& ctx, const TargetRectangle& rect) {
  const auto [row_lo, row_hi, col_lo, col_hi] = rect.bounds;
  if (row_lo != 0 || row_hi + 1 != rect.sheet->layout->row_count() || col_lo > col_hi) return false;
  for (std::uint32_t c = col_lo; c <= col_hi; ++c) {
    if (!ctx.covered_columns.contains(rect.sheet->base_slot + c)) return false;
  }
  return true;
}

namespace {

// What one shard read, in table order: entries made in chunks the prefetch
// map can take over.
struct CoveredShard {
  std::vector<std::unique_ptr<PrefetchMap::Chunk>> chunks;
  std::size_t filled = 0;  // chunks in use, from the first
  CoveredBlobs blobs;
  bool odd_ids = false;
  bool failed = false;     // nothing of it may be used
  bool cancelled = false;  // it stopped before its last row
  // The cells it met that the map held already, and whether each entry is
  // the one it read.
  std::vector<std::pair<CellId, bool>> met_held;

  void add(CellId id, StoredCell cell) {
    if (filled == 0 || chunks[filled - 1]->size() == PrefetchMap::kChunk) {
      if (filled == chunks.size()) give_chunk();
      ++filled;
    }
    chunks[filled - 1]->emplace_back(id, std::move(cell));
  }
  void give_chunk() {
    chunks.push_back(std::make_unique<PrefetchMap::Chunk>());
    chunks.back()->reserve(PrefetchMap::kChunk);
  }
};

// Steps `st` to its end, calling on_cell(row, col) for every row whose ids
// fall in the rectangle. False when the solve was cancelled first.
template <typename OnCell>
sql::Result<bool> covered_rows(const SolveContext& ctx, sql::Statement& st, const engine::SheetLayout& layout,
                               const TargetRectangle& rect, bool& odd_ids, OnCell&& on_cell) {
  const auto [row_lo, row_hi, col_lo, col_hi] = rect.bounds;
  CoveredPositionGuess row_guess(layout.rows()), col_guess(layout.cols());
  const auto row_lookup = [&](std::string_view id) { return layout.row_index(id); };
  const auto col_lookup = [&](std::string_view id) { return layout.column_index(id); };
  for (std::uint64_t seen = 1;; ++seen) {
    if (seen % 4096 == 0 && ctx.cancelled()) return false;
    QW_ASSIGN_OR_RETURN(auto has, st.step());
    if (!has) return true;
    // An id stored as something other than text matches no key of a batch;
    // a scan of its column would fail on it, so no column is marked covered.
    if (st.column_type(0) != sql::Type::Text || st.column_type(1) != sql::Type::Text) {
      odd_ids = true;
      continue;
    }
    const auto row = row_guess.find(st.text_at(0), row_lookup);
    if (!row || *row < row_lo || *row > row_hi) continue;
    const auto col = col_guess.find(st.text_at(1), col_lookup);
    if (!col || *col < col_lo || *col > col_hi) continue;
    QW_TRY(on_cell(*row, *col));
  }
}

// The entries of one covered read as they go into the prefetch map, with
// what the pass after the read needs.
class CoveredEntries {
 public:
  CoveredEntries(SolveContext& ctx, const TargetRectangle& rect) : ctx_(ctx), rect_(rect) {
    const auto [row_lo, row_hi, col_lo, col_hi] = rect.bounds;
    made_.assign(col_hi + 1 - std::min(col_lo, col_hi + 1), 0);
    ctx.prefetch.reserve(ctx.prefetch.size() + rect.cells());
    for (std::uint32_t c = col_lo; c <= col_hi; ++c) ctx.prefetch.reserve_rows(rect.sheet->base_slot + c, row_hi + 1);
    if (ctx.prefetch.empty()) return;
    for (std::uint32_t c = col_lo; c <= col_hi; ++c) {
      for (std::uint32_t r = row_lo; r <= row_hi; ++r) {
        const CellId id = CellId::framed(rect.sheet->base_slot + c, r);
        if (ctx.prefetch.contains(id)) unmet_held_.insert(id);
      }
    }
  }

  // False when an entry already in the map wins.
  bool wanted(CellId id) const { return !ctx_.prefetch.contains(id); }
  void enter(CellId id, StoredCell cell) {
    if (ctx_.prefetch.emplace(id, std::move(cell)).second) count(id);
  }
  // A cell held before the read, met by it: the column still counts as
  // entered whole when the entry held is the one the read found (the cells
  // a solve's key batches read just before, as its targets).
  bool same_as_held(CellId id, const StoredCell& found) const {
    const auto it = ctx_.prefetch.find(id);
    return it != ctx_.prefetch.end() && it->second == found;
  }
  void met_held(CellId id, bool same) {
    if (unmet_held_.erase(id) == 1 && same) ++made_[id.slot() - rect_.sheet->base_slot - rect_.bounds.col_lo];
  }
  // A shard's chunk taken over whole, or else entry by entry.
  void enter_chunk(std::unique_ptr<PrefetchMap::Chunk>& chunk) {
    const PrefetchMap::Chunk* entries = chunk.get();
    if (ctx_.prefetch.adopt(chunk)) {
      for (const auto& e : *entries) count(e.first);
      return;
    }
    for (auto& e : *chunk) enter(e.first, std::move(e.second));
  }
  std::uint64_t entered() const { return entered_; }

  // Cells of the rectangle the read did not enter get an entry without raw;
  // a rectangle spanning every row marks the columns it entered whole.
  void finish(bool odd_ids) {
    const auto [row_lo, row_hi, col_lo, col_hi] = rect_.bounds;
    const std::uint32_t base = rect_.sheet->base_slot;
    for (std::uint32_t r = row_lo; r <= row_hi; ++r) {
      for (std::uint32_t c = col_lo; c <= col_hi; ++c) {
        const CellId id = CellId::framed(base + c, r);
        const auto [entry, added] = ctx_.prefetch.try_emplace(id);
        // A held cell the read did not meet has no stored row: its entry is
        // the read's when it says so too.
        if (added || (unmet_held_.contains(id) && entry->second == StoredCell{})) ++made_[c - col_lo];
      }
    }
    const engine::SheetLayout& layout = *rect_.sheet->layout;
    if (!odd_ids && row_lo == 0 && row_hi + 1 == layout.row_count()) {
      for (std::uint32_t c = col_lo; c <= col_hi; ++c) {
        if (made_[c - col_lo] == layout.row_count()) ctx_.covered_columns.insert(base + c);
      }
    }
  }

 private:
  void count(CellId id) {
    ++made_[id.slot() - rect_.sheet->base_slot - rect_.bounds.col_lo];
    ++entered_;
  }

  SolveContext& ctx_;
  const TargetRectangle& rect_;
  std::vector<std::uint32_t> made_;  // entries as this read would make them, per column
  std::uint64_t entered_ = 0;
  DenseCellSet unmet_held_;  // held before the read and not met by it yet
};

sql::Result<void> bind_sheet(sql::Statement& st, const engine::BoundSheet& bs) {
  if (auto b = st.bind(1, bs.sheet_id); !b) {
    b.error().stage = sql::Error::Stage::Bind;
    return std::unexpected(std::move(b.error()));
  }
  return {};
}

// One shard: rows with rowid in [lo, hi], on a sibling connection that first
// proves it sees the driver's data generation of the sheet.
void read_covered_shard(const SolveContext& ctx, const TargetRectangle& rect, const SheetGenerations& generations,
                        std::int64_t lo, std::int64_t hi, CoveredShard& out) {
  std::optional<sql::Connection> conn = ctx.worker_connections();
  if (!conn) {
    out.failed = true;
    return;
  }
  // This first read fixes the connection's snapshot.
  if (auto same = same_sheet_generations(*conn, generations); !same || !*same) {
    out.failed = true;
    return;
  }
  StreamingReadScope streaming(*conn);
  auto st = conn->prepare(cell_table::kSheetCellsInRowidRangeSql);
  if (!st || !bind_sheet(*st, *rect.sheet) || !st->bind(2, lo) || !st->bind(3, hi)) {
    out.failed = true;
    return;
  }
  // Nothing writes the map while the shards read.
  auto read = covered_rows(ctx, *st, *rect.sheet->layout, rect, out.odd_ids,
                           [&](std::uint32_t row, std::uint32_t col) -> sql::Result<void> {
                             const CellId id = CellId::framed(rect.sheet->base_slot + col, row);
                             QW_ASSIGN_OR_RETURN(auto stored, covered_stored_cell(*st, out.blobs));
                             if (const auto held = ctx.prefetch.find(id); held != ctx.prefetch.end()) {
                               out.met_held.emplace_back(id, held->second == stored);
                               return {};
                             }
                             out.add(id, std::move(stored));
                             return {};
                           });
  if (!read) {
    out.failed = true;
  } else if (!*read) {
    out.cancelled = true;
  }
}

// Every shard's copy of a stored tree replaced by the first shard's copy of
// the same bytes: one copy per distinct tree, as a read in one pass keeps.
void share_trees_across_shards(std::vector<CoveredShard>& shards) {
  std::unordered_map<std::string_view, SharedBlob> first;
  std::unordered_map<const sql::Blob*, SharedBlob> replace;
  for (CoveredShard& s : shards) {
    for (const auto& [bytes, tree] : s.blobs) {
      const auto [kept, added] = first.try_emplace(bytes, tree.blob);
      if (!added) replace.emplace(tree.blob.copy().get(), kept->second);
    }
  }
  if (replace.empty()) return;
  for (CoveredShard& s : shards) {
    for (std::size_t k = 0; k < s.filled; ++k) {
      for (auto& [id, cell] : *s.chunks[k]) {
        if (!cell.ast_blob) continue;
        if (auto it = replace.find(cell.ast_blob->copy().get()); it != replace.end()) cell.ast_blob = it->second;
      }
    }
  }
}

// The sharded read; none when its results cannot be used and the driver
// must read in one pass (the guard has then fired and said so).
std::optional<std::uint64_t> read_covered_sharded(SolveContext& ctx, const TargetRectangle& rect,
                                                  std::int64_t bound, std::size_t threads) {
  auto generations = read_sheet_generations(*ctx.connection, std::span(&rect.sheet->sheet_id, 1));
  if (!generations) return std::nullopt;
  std::vector<CoveredShard> shards(threads);
  const auto upper = [&](std::size_t i) {
    return i + 1 == threads ? std::numeric_limits<std::int64_t>::max()
                            : static_cast<std::int64_t>(static_cast<__int128>(bound) * (i + 1) / threads);
  };
  // The shards' chunks are made on the driver's thread, which frees them
  // with the map: the allocator takes a block freed away from the thread
  // that made it back only later.
  const std::size_t chunks = (rect.cells() / threads + rect.cells() / (8 * threads)) / PrefetchMap::kChunk + 1;
  for (CoveredShard& s : shards) {
    for (std::size_t k = 0; k < chunks; ++k) s.give_chunk();
  }
  auto joined = base::fork_join(threads, base::ForkJoinOptions{.name = "qw-read", .kept = true}, [&](std::size_t i) {
    const std::int64_t lo = i == 0 ? std::numeric_limits<std::int64_t>::min() : upper(i - 1) + 1;
    read_covered_shard(ctx, rect, *generations, lo, upper(i), shards[i]);
  });
  // A worker's broken invariant is passed on; any other fault of a worker,
  // or a thread that could not start, leaves its shard unread.
  if (!joined) base::rethrow_broken_invariant(joined.error());
  bool usable = static_cast<bool>(joined);
  for (const CoveredShard& s : shards) usable = usable && !s.failed;
  if (!usable) {
    ++ctx.coherence_guard_fires;
    base::log::warn(kLogTarget,
                    "solver: sharded read coherence guard fired (a write may have interleaved the solve, or a worker "
                    "could not open a read conn); discarding {} shard(s) and reading sheet {} in one pass on the "
                    "driver conn",
                    threads, rect.sheet->sheet_id);
    return std::nullopt;
  }
  // A cancelled solve enters nothing: no cell is marked as without a stored row.
  for (const CoveredShard& s : shards) {
    if (s.cancelled) return 0;
  }
  if (ctx.cancelled()) return 0;
  share_trees_across_shards(shards);
  CoveredEntries entries(ctx, rect);
  bool odd_ids = false;
  for (CoveredShard& s : shards) {
    odd_ids = odd_ids || s.odd_ids;
    for (std::size_t k = 0; k < s.filled; ++k) entries.enter_chunk(s.chunks[k]);
    for (const auto& [id, same] : s.met_held) entries.met_held(id, same);
  }
  entries.finish(odd_ids);
  ctx.covered_read_shards += threads;
  return entries.entered();
}

}  // namespace

sql::Result<std::uint64_t> read_covered_cells(SolveContext& ctx, const TargetRectangle& rect) {
  const engine::BoundSheet& bs = *rect.sheet;
  const engine::SheetLayout& layout = *bs.layout;
  const std::uint64_t sheet_cells = std::uint64_t{layout.row_count()} * layout.column_count();
  QW_ASSIGN_OR_RETURN(auto bound, cell_table::rowid_bound(*ctx.connection));
  const bool table_scan = sheet_cells * 2 >= static_cast<std::uint64_t>(bound);
  if (const std::size_t threads = std::min(solver_thread_budget(ctx), kCoveredReadMaxShards);
      table_scan && bound >= kShardedReadMinRows && threads >= 2 && ctx.worker_connections &&
      !ctx.switches.parallel_scan_off) {
    if (auto sharded = read_covered_sharded(ctx, rect, bound, threads)) return *sharded;
  }
  std::optional<StreamingReadScope> streaming;  // before the statement: outlives its pages
  if (table_scan && bound >= kStreamingReadMinRows) streaming.emplace(*ctx.connection);
  QW_ASSIGN_OR_RETURN(auto st, ctx.connection->prepare_cached(table_scan ? cell_table::kSheetCellsByTableScanSql
                                                                           : cell_table::kSheetCellsByIndexSql));
  QW_TRY(bind_sheet(st, bs));
  CoveredEntries entries(ctx, rect);
  bool odd_ids = false;
  CoveredBlobs blobs;
  auto read =
      covered_rows(ctx, st, layout, rect, odd_ids, [&](std::uint32_t row, std::uint32_t col) -> sql::Result<void> {
        const CellId id = CellId::framed(bs.base_slot + col, row);
        QW_ASSIGN_OR_RETURN(auto stored, covered_stored_cell(st, blobs));
        if (!entries.wanted(id)) {
          entries.met_held(id, entries.same_as_held(id, stored));
          return {};
        }
        entries.enter(id, std::move(stored));
        return {};
      });
  QW_TRY(read);
  // A cancelled solve stops reading; cells not reached are not marked as
  // without a stored row.
  if (!*read) return entries.entered();
  entries.finish(odd_ids);
  return entries.entered();
}

void read_sheets_under_columns(SolveContext& ctx, std::span<const std::uint32_t> slots) {
  std::map<std::uint32_t, std::uint32_t> named;  // sheet index -> columns the round names
  for (const std::uint32_t slot : slots) ++named[ctx.binder.column_at_slot(slot).first];
  for (const auto& [k, columns] : named) {
    if (ctx.cancelled()) return;
    const std::string sheet_id = ctx.binder.sheets()[k].sheet_id;
    const auto rect = covered_rectangle(ctx, CellTarget{CellTarget::Sheet{sheet_id}});
    if (!rect || rect->cells() < kCoveredReadMinCells) continue;
    const std::uint32_t count = rect->sheet->layout->column_count();
    if (std::uint64_t{columns} * 2 < count) continue;
    bool covered = false;
    for (std::uint32_t q = 0; q < count && !covered; ++q) covered = ctx.covered_columns.contains(rect->sheet->base_slot + q);
    if (covered) continue;
    if (auto read = read_covered_cells(ctx, *rect); !read) {
      base::log::debug(kLogTarget, "solver: covered read of sheet={} failed: {}", sheet_id,
                       sql_error_debug(read.error()));
    }
  }
}

}  // namespace qw::cascade::solver

namespace qw::cascade::solver {

std::vector<std::uint32_t> positions_in_row_id_order(const engine::SheetLayout& layout) {
  const auto& rows = layout.rows();
  // Sorted by the first eight bytes read as a big-endian number (shorter ids
  // padded with zeros), the whole ids compared only where those tie. Both
  // orders are std::string's: bytes compared as unsigned char, a prefix
  // first, which is the order of the file's (sheet, column, row) index under
  // BINARY collation.
  struct Keyed {
    std::uint64_t prefix;
    std::uint32_t pos;
  };
  std::vector<Keyed> keyed(rows.size());
  for (std::uint32_t i = 0; i < keyed.size(); ++i) {
    const std::string& id = rows[i];
    std::uint64_t prefix = 0;
    const std::size_t n = std::min<std::size_t>(id.size(), 8);
    for (std::size_t b = 0; b < 8; ++b) {
      prefix = (prefix << 8) | (b < n ? static_cast<unsigned char>(id[b]) : 0u);
    }
    keyed[i] = {prefix, i};
  }
  std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return rows[a.pos] < rows[b.pos];
  });
  std::vector<std::uint32_t> order(keyed.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].pos;
  return order;
}

ColumnSlab slab_from_covered_cells(const SolveContext& ctx, const ScanCandidate& c,
                                   std::span<const std::uint32_t> row_order) {
  ColumnSlab slab;
  const auto& rows = c.layout->rows();
  for (std::uint32_t pos : row_order) {
    const CellId id = CellId::framed(c.column_slot, pos);
    auto it = ctx.prefetch.find(id);
    if (it == ctx.prefetch.end()) continue;  // not reached: a covered column has every row
    const StoredCell& cell = it->second;
    if (cell.unreadable) {
      base::log::warn(kLogTarget, "scan_column_to_slab: {} at {}/{} row {}", *cell.unreadable, c.sheet_id, c.col_id,
                      rows[pos]);
      slab.exception_positions.emplace_back(pos, id);
    } else if (!cell.raw) {
      continue;  // no stored row: no lane, as in a scan
    } else if (is_formula_raw(*cell.raw)) {
      // The stored text stays in the prefetch map, which already holds it.
      slab.exception_positions.emplace_back(pos, id);
    } else {
      append_literal_lane(slab, parse_literal_value(*cell.raw), pos);
    }
  }
  return slab;
}

}  // namespace qw::cascade::solver
