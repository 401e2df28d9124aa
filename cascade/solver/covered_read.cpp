#include "cascade/solver/covered_read.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "cascade/solver/compute.hpp"
#include <utility>

#include "cascade/solver/scan.hpp"

namespace qw::cascade::solver {

namespace sql = base::sql;

namespace {

// The unary plus keeps SQLite off the indexes: the table is read in rowid
// order, page after page, and rows of other sheets are skipped by the filter.
constexpr std::string_view kCoveredTableScan =
    "SELECT row_id, col_id, raw, ast_blob FROM worksheet_cells WHERE +worksheet_id = ?1";
constexpr std::string_view kCoveredIndexRead =
    "SELECT row_id, col_id, raw, ast_blob FROM worksheet_cells WHERE worksheet_id = ?1";

// The largest rowid bounds the table's row count from above; a seek, not a count.
sql::Result<std::int64_t> covered_table_rowid_bound(sql::Connection& conn) {
  return conn.query_row<std::int64_t>("SELECT coalesce(max(rowid), 0) FROM worksheet_cells",
                                      [](const sql::Statement& s) { return s.get<std::int64_t>(0); });
}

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

StreamingReadScope::StreamingReadScope(sql::Connection& conn) : conn_(conn) {
  if (auto mmap = conn_.query_scalar<std::int64_t>("PRAGMA mmap_size"); mmap && *mmap > 0) {
    if (conn_.execute_batch("PRAGMA mmap_size = 0")) mmap_size_ = *mmap;
  }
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

bool covered_read_applies(const SolveContext& ctx, const CellTarget& t) {
  const auto rect = target_rectangle(ctx, t);
  if (!rect) return false;
  const std::uint64_t cells = rect->cells();
  const engine::SheetLayout& layout = *rect->sheet->layout;
  const std::uint64_t sheet_cells = std::uint64_t{layout.row_count()} * layout.column_count();
  return cells >= kCoveredReadMinCells && cells * 2 >= sheet_cells;
}

sql::Result<std::uint64_t> read_covered_cells(SolveContext& ctx, const TargetRectangle& rect) {
  const engine::BoundSheet& bs = *rect.sheet;
  const engine::SheetLayout& layout = *bs.layout;
  const auto [row_lo, row_hi, col_lo, col_hi] = rect.bounds;
  const std::uint64_t sheet_cells = std::uint64_t{layout.row_count()} * layout.column_count();
  auto bound = covered_table_rowid_bound(*ctx.connection);
  if (!bound) return std::unexpected(std::move(bound.error()));
  const bool table_scan = sheet_cells * 2 >= static_cast<std::uint64_t>(*bound);
  std::optional<StreamingReadScope> streaming;  // before the statement: outlives its pages
  if (table_scan && *bound >= kStreamingReadMinRows) streaming.emplace(*ctx.connection);
  auto st = ctx.connection->prepare_cached(table_scan ? kCoveredTableScan : kCoveredIndexRead);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = st->bind(1, bs.sheet_id); !b) {
    b.error().stage = sql::Error::Stage::Bind;
    return std::unexpected(std::move(b.error()));
  }
  ctx.prefetch.reserve(ctx.prefetch.size() + rect.cells());
  for (std::uint32_t c = col_lo; c <= col_hi; ++c) ctx.prefetch.reserve_rows(bs.base_slot + c, row_hi + 1);
  std::uint64_t entered = 0;
  const std::uint32_t width = col_hi + 1 - std::min(col_lo, col_hi + 1);
  // Entries this read made, per column: a column all of whose cells it
  // entered holds only what the file holds.
  std::vector<std::uint32_t> made(width, 0);
  // The rectangle's cells the read found in the map or entered, a bit each
  // (row-major): the pass for cells without a stored row skips them.
  const std::uint64_t rect_rows = row_hi >= row_lo ? std::uint64_t{row_hi} - row_lo + 1 : 0;
  std::vector<std::uint64_t> present((rect_rows * width + 63) / 64, 0);
  const auto mark_present = [&](std::uint32_t r, std::uint32_t c) {
    const std::uint64_t bit = std::uint64_t{r - row_lo} * width + (c - col_lo);
    present[bit / 64] |= std::uint64_t{1} << (bit % 64);
  };
  CoveredPositionGuess row_guess(layout.rows()), col_guess(layout.cols());
  const auto row_lookup = [&](std::string_view id) { return layout.row_index(id); };
  const auto col_lookup = [&](std::string_view id) { return layout.column_index(id); };
  bool odd_ids = false;
  CoveredBlobs blobs;
  for (std::uint64_t seen = 1;; ++seen) {
    // A cancelled solve stops reading; cells not reached are not marked as
    // without a stored row.
    if (seen % 4096 == 0 && ctx.cancelled()) return entered;
    auto has = st->step();
    if (!has) return std::unexpected(std::move(has.error()));
    if (!*has) break;
    // An id stored as something other than text matches no key of a batch;
    // a scan of its column would fail on it, so no column is marked covered.
    if (st->column_type(0) != sql::Type::Text || st->column_type(1) != sql::Type::Text) {
      odd_ids = true;
      continue;
    }
    const auto row = row_guess.find(st->text_at(0), row_lookup);
    if (!row || *row < row_lo || *row > row_hi) continue;
    const auto col = col_guess.find(st->text_at(1), col_lookup);
    if (!col || *col < col_lo || *col > col_hi) continue;
    const CellId id = CellId::framed(bs.base_slot + *col, *row);
    mark_present(*row, *col);
    if (ctx.prefetch.contains(id)) continue;
    auto stored = covered_stored_cell(*st, blobs);
    if (!stored) return std::unexpected(std::move(stored.error()));
    ctx.prefetch.emplace(id, std::move(*stored));
    ++made[*col - col_lo];
    ++entered;
  }
  for (std::uint32_t r = row_lo; r <= row_hi; ++r) {
    for (std::uint32_t c = col_lo; c <= col_hi; ++c) {
      const std::uint64_t bit = std::uint64_t{r - row_lo} * width + (c - col_lo);
      if ((present[bit / 64] >> (bit % 64)) & 1u) continue;
      if (ctx.prefetch.try_emplace(CellId::framed(bs.base_slot + c, r)).second) ++made[c - col_lo];
    }
  }
  if (!odd_ids && row_lo == 0 && row_hi + 1 == layout.row_count()) {
    for (std::uint32_t c = col_lo; c <= col_hi; ++c) {
      if (made[c - col_lo] == layout.row_count()) ctx.covered_columns.insert(bs.base_slot + c);
    }
  }
  return entered;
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
