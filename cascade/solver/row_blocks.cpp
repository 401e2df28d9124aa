#include "cascade/solver/row_blocks.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/log.hpp"
#include "base/threads.hpp"
#include "cascade/eval/evaluator.hpp"
#include "cascade/solver/compute.hpp"
#include "cascade/solver/context.hpp"
#include "cascade/solver/walk.hpp"

namespace qw::cascade::solver {

namespace {

// A sheet whose columns were read whole, as the workers see it.
struct BlockSheet {
  const engine::BoundSheet* bound = nullptr;
  std::uint32_t base = 0;
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
  // By column: its kind reads (else compute_cell answers for it), and whether
  // a default formula fills its cells without a stored row.
  std::vector<std::uint8_t> kind_ok;
  std::vector<std::uint8_t> has_default;
};

struct Block {
  std::size_t sheet = 0;
  std::uint32_t row_lo = 0, row_hi = 0;
};

const OwnRowReads kNoReads;

// One thread's share: rows of blocks computed into the memo's places, and
// the reads of the formulas it met.
class BlockWorker {
 public:
  BlockWorker(const SolveContext& ctx, eval::Memo& memo, std::vector<std::vector<const OwnRowReads*>>& reads)
      : ctx_(ctx), memo_(memo), reads_(reads) {}

  void run(const BlockSheet& s, const Block& b) {
    marks_.resize(s.columns);
    heights_.resize(s.columns);
    for (std::uint32_t row = b.row_lo; row < b.row_hi; ++row) {
      std::fill(marks_.begin(), marks_.end(), Mark::Unvisited);
      for (std::uint32_t q = 0; q < s.columns; ++q) (void)visit(s, row, q, 0);
    }
  }

  std::uint64_t cells() const { return cells_; }
  std::vector<std::unique_ptr<const OwnRowReads>> take_owned() { return std::move(owned_); }

 private:
  enum class Mark : std::uint8_t { Unvisited, Busy, Ahead, Left };

  struct TreeEntry {
    std::shared_ptr<const lang::Expr> tree;
    const OwnRowReads* reads = nullptr;  // none: not own-row only
  };

  // The cell's height when it is computed ahead, else none. `depth` is the
  // length of the chain that led here.
  std::optional<std::uint32_t> visit(const BlockSheet& s, std::uint32_t row, std::uint32_t q, std::uint32_t depth) {
    switch (marks_[q]) {
      case Mark::Ahead: return heights_[q];
      case Mark::Busy:  // a cycle: the walk decides it
      case Mark::Left: return std::nullopt;
      case Mark::Unvisited: break;
    }
    if (depth > kMaxBlockHeight) return std::nullopt;
    marks_[q] = Mark::Busy;
    const auto height = compute(s, row, q, depth);
    marks_[q] = height ? Mark::Ahead : Mark::Left;
    if (height) heights_[q] = *height;
    return height;
  }

  std::optional<std::uint32_t> compute(const BlockSheet& s, std::uint32_t row, std::uint32_t q, std::uint32_t depth) {
    if (!s.kind_ok[q]) return std::nullopt;
    const engine::CellId id = engine::CellId::framed(s.base + q, row);
    const auto entry = ctx_.prefetch.find(id);
    if (entry == ctx_.prefetch.end()) return std::nullopt;
    const StoredCell& stored = entry->second;
    if (stored.unreadable) return std::nullopt;
    if (!stored.raw) {
      if (s.has_default[q]) return std::nullopt;
      return stage(id, CellValue::empty(), kNoReads, 0);
    }
    const std::string_view text = *stored.raw;
    if (text.empty()) return std::nullopt;  // a tombstone: the walk logs it
    if (!is_formula_raw(text)) return stage(id, parse_literal_value(text), kNoReads, 0);
    if (!stored.ast_blob) return std::nullopt;
    const TreeEntry* t = tree_of(s, *stored.ast_blob);
    if (t == nullptr || t->reads == nullptr) return std::nullopt;
    std::uint32_t height = 1;
    for (std::uint32_t slot : t->reads->slots) {
      const auto h = visit(s, row, slot - s.base, depth + 1);
      if (!h) return std::nullopt;
      height = std::max(height, *h + 1);
    }
    if (height > kMaxBlockHeight) return std::nullopt;
    eval::Context ec = formula_context(ctx_, memo_, s.bound->sheet_id, s.bound->layout->rows()[row], row);
    return stage(id, cell_value_of(eval::evaluate(*t->tree, ec)), *t->reads, height);
  }

  std::uint32_t stage(engine::CellId id, CellValue v, const OwnRowReads& reads, std::uint32_t height) {
    memo_.stage(id, std::move(v));
    reads_[id.slot()][id.row()] = &reads;
    ++cells_;
    return height;
  }

  // The shared tree of a stored copy and what it reads, found once per copy;
  // none when the shared trees do not hold it (undecodable: the walk warns).
  const TreeEntry* tree_of(const BlockSheet& s, const SharedBlob& blob) {
    const base::sql::Blob* copy = blob.copy().get();
    if (copy == last_copy_) return last_entry_;
    auto [it, added] = trees_.try_emplace(copy);
    if (added) {
      it->second.tree = ctx_.formula_trees.find_copy(blob);
      if (it->second.tree) {
        auto reads = std::make_unique<OwnRowReads>();
        if (own_row_columns(ctx_, *s.bound, *it->second.tree, reads->slots, true)) {
          for (std::uint32_t& q : reads->slots) q += s.base;
          it->second.reads = reads.get();
          owned_.push_back(std::move(reads));
        }
      }
    }
    last_copy_ = copy;
    last_entry_ = it->second.tree ? &it->second : nullptr;
    return last_entry_;
  }

  const SolveContext& ctx_;
  eval::Memo& memo_;
  std::vector<std::vector<const OwnRowReads*>>& reads_;
  std::vector<Mark> marks_;
  std::vector<std::uint32_t> heights_;
  // Keyed by copy and so by sheet: a copy holds one cell's bytes of one sheet.
  std::unordered_map<const base::sql::Blob*, TreeEntry> trees_;
  const base::sql::Blob* last_copy_ = nullptr;
  const TreeEntry* last_entry_ = nullptr;
  std::vector<std::unique_ptr<const OwnRowReads>> owned_;
  std::uint64_t cells_ = 0;
};

// The sheets with a column read whole, whose layout is the one the binder froze.
std::vector<BlockSheet> block_sheets(const SolveContext& ctx) {
  std::vector<BlockSheet> out;
  const auto& sheets = ctx.binder.sheets();
  for (std::uint32_t k = 0; k < sheets.size(); ++k) {
    const engine::BoundSheet& bs = sheets[k];
    const std::uint32_t columns = bs.layout->column_count();
    const std::uint32_t rows = bs.layout->row_count();
    if (rows == 0 || !ctx.kinds_loaded.contains(k)) continue;
    bool covered = false;
    for (std::uint32_t q = 0; q < columns && !covered; ++q) covered = ctx.covered_columns.contains(bs.base_slot + q);
    if (!covered) continue;
    const auto layout = ctx.layouts.find(bs.sheet_id);
    if (layout == ctx.layouts.end() || layout->second.get() != bs.layout.get()) continue;
    BlockSheet s{&bs, bs.base_slot, columns, rows, {}, {}};
    for (std::uint32_t q = 0; q < columns; ++q) {
      const auto kind = ctx.column_kinds.find(bs.base_slot + q);
      s.kind_ok.push_back(kind != ctx.column_kinds.end() && !kind->second.is_unknown());
      s.has_default.push_back(ctx.default_formulas.contains(bs.base_slot + q));
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

class RowBlockBuilder {
 public:
  static std::vector<std::vector<const OwnRowReads*>>& reads(RowBlocks& b) { return b.reads_; }
  // One worker's share: the cells it computed and the reads they point at.
  static void take(RowBlocks& b, std::vector<std::unique_ptr<const OwnRowReads>> owned, std::uint64_t cells) {
    for (auto& r : owned) b.owned_.push_back(std::move(r));
    b.cells_ += cells;
  }
};

const lang::CellValue* RowBlocks::reveal(eval::Memo& memo, engine::CellId id) const {
  if (id.is_exotic() || id.slot() >= reads_.size()) return nullptr;
  const auto& column = reads_[id.slot()];
  if (id.row() >= column.size() || column[id.row()] == nullptr) return nullptr;
  // Recursion no deeper than kMaxBlockHeight; a cell met again is held already.
  const auto reveal_chain = [&](const auto& self, engine::CellId cell) -> void {
    if (!memo.reveal(cell)) return;
    for (std::uint32_t slot : reads_[cell.slot()][cell.row()]->slots) {
      self(self, engine::CellId::framed(slot, cell.row()));
    }
  };
  reveal_chain(reveal_chain, id);
  return memo.find(id);
}

RowBlocksEnd compute_row_blocks(SolveContext& ctx, std::size_t threads) {
  eval::Memo& memo = ctx.serial.memo;
  if (!memo.empty()) return RowBlocksEnd::NotApplied;  // staging needs places nobody holds
  const std::vector<BlockSheet> sheets = block_sheets(ctx);
  if (sheets.empty()) return RowBlocksEnd::NotApplied;
  auto blocks = std::make_shared<RowBlocks>();
  auto& reads = RowBlockBuilder::reads(*blocks);
  std::vector<Block> work;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const BlockSheet& s = sheets[i];
    if (reads.size() < s.base + s.columns) reads.resize(s.base + s.columns);
    for (std::uint32_t q = 0; q < s.columns; ++q) {
      memo.reserve_column(s.base + q, s.rows);
      reads[s.base + q].assign(s.rows, nullptr);
    }
    for (std::uint32_t r = 0; r < s.rows; r += kRowBlockRows) {
      work.push_back({i, r, std::min(s.rows, r + kRowBlockRows)});
    }
  }
  const std::size_t workers = std::clamp<std::size_t>(threads, 1, work.size());
  std::vector<BlockWorker> shares;  // one per thread; references into it stay valid
  shares.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) shares.emplace_back(ctx, memo, reads);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  auto joined = base::fork_join(workers, base::ForkJoinOptions{.name = "qw-blocks", .stop = &stop, .kept = true},
                                [&](std::size_t w) {
                                  for (;;) {
                                    if (stop.load(std::memory_order_relaxed) || ctx.cancelled()) return;
                                    const std::size_t b = next.fetch_add(1, std::memory_order_relaxed);
                                    if (b >= work.size()) return;
                                    if (ctx.on_row_block) ctx.on_row_block();
                                    shares[w].run(sheets[work[b].sheet], work[b]);
                                  }
                                });
  // Hidden until the walk reveals them, or for good when they are not used.
  for (const BlockSheet& s : sheets) {
    for (std::uint32_t q = 0; q < s.columns; ++q) memo.unstage_column(s.base + q);
  }
  if (!joined) {
    // A broken invariant is passed on; any other fault leaves the cells to the walk.
    base::rethrow_broken_invariant(joined.error());
    base::log::warn(kLogTarget, "solver: row block worker failed: {}; the walk computes those cells",
                    joined.error().message);
    return RowBlocksEnd::NotApplied;
  }
  if (ctx.cancelled()) return RowBlocksEnd::Cancelled;
  for (BlockWorker& w : shares) RowBlockBuilder::take(*blocks, w.take_owned(), w.cells());
  ctx.row_block_cells = blocks->cells();
  ctx.row_blocks = std::move(blocks);
  return RowBlocksEnd::Computed;
}

}  // namespace qw::cascade::solver
