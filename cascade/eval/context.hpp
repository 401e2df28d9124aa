// The evaluation context: everything one evaluation may read besides the
// formula itself. Where cell values come from (CellsView), which sheet and
// row the formula belongs to, the sheets' layouts, the solve's Binder, and
// the caches and hooks of whole-column, scoped and keyed-lookup evaluation.
//
// A Context borrows everything it refers to for one evaluation and owns
// nothing; nothing it refers to may change while an evaluation runs, except
// the solve's caches (column cache, key-index cache), which only grow. Reads
// never fail: a cell, row, column or sheet that cannot be found is absent.
// Two misuses are programming errors and fatal: a Memo view without a binder,
// and a read by CellId on a Single view.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cascade/engine/engine.hpp"
#include "cascade/engine/identity.hpp"
#include "cascade/engine/layout.hpp"
#include "cascade/engine/scope_resolver.hpp"
#include "cascade/eval/column_cache.hpp"
#include "cascade/eval/memo.hpp"
#include "cascade/lang/parse_context.hpp"
#include "cascade/lang/types.hpp"

namespace qw::cascade::eval {

using lang::CellValue;

// Cells addressed by their three id texts.
using SingleCells = std::unordered_map<lang::CellKey, CellValue, lang::CellKeyHash>;
// Sheet id -> shared layout.
using Layouts = engine::IdMap<engine::LayoutHandle>;
// Upper-case sheet name -> promoted lookup table.
using PromotedSheets = engine::IdMap<engine::PromotedSheet>;

class Context;

// Where cell values are read: a map keyed by the three id texts (Single) or
// the solver's memo keyed by CellId (Memo).
class CellsView {
 public:
  enum class Kind : std::uint8_t { Single, Memo };

  static CellsView single(const SingleCells& cells) { return CellsView(Kind::Single, &cells, nullptr); }
  static CellsView memo(const Memo& memo) { return CellsView(Kind::Memo, nullptr, &memo); }

  Kind kind() const { return kind_; }
  bool is_memo() const { return kind_ == Kind::Memo; }
  // Precondition: the matching kind.
  const SingleCells& single_cells() const { return *single_; }
  const Memo& memo_cells() const { return *memo_; }

 private:
  CellsView(Kind k, const SingleCells* s, const Memo* m) : kind_(k), single_(s), memo_(m) {}
  Kind kind_;
  const SingleCells* single_;
  const Memo* memo_;
};

// The solver's prefetched column slabs, seen by the evaluator through three
// questions about the column at global slot `slot`. Each answers none when
// there is no slab for the slot or the slab cannot answer (an entry at or past
// `rows`, an exception cell missing from the memo).
class ColumnSlabs {
 public:
  // The values of row positions 0 .. rows-1 (Empty where the slab holds none).
  virtual std::optional<std::vector<CellValue>> column_from_slab(std::uint32_t slot, std::uint32_t rows,
                                                                 const Context& ctx) const = 0;
  // The slab's values in row order: its dense entries and its exception cells.
  // A slab store that keeps no such list answers none (the default).
  virtual std::optional<std::vector<CellValue>> slab_values(std::uint32_t slot, const Context& ctx) const;
  // How many of those values are numbers (default: none).
  virtual std::optional<std::uint64_t> slab_number_count(std::uint32_t slot, const Context& ctx) const;

 protected:
  ~ColumnSlabs() = default;
};

// The per-solve cache of promoted-sheet key indexes (see dot_call.hpp).
class KeyIndexCache;

// Lane-wise kernel successes and fallbacks, reported in solve diagnostics.
struct KernelCounters {
  std::atomic<std::uint64_t> lane_evaluations{0};
  std::atomic<std::uint64_t> array_fallbacks{0};
};

// A kernel entry of the column cache with what computes it again: the
// rewritten kernel and the row of columns of its sheet.
struct KernelEntryNote {
  ColumnCacheKey key;
  lang::Expr kernel;
  engine::KernelRow row;
};

class Context {
 public:
  explicit Context(CellsView view) : cells(view) {}

  CellsView cells;
  ColumnCacheMode column_cache_mode = ColumnCacheMode::None;
  ColumnCache* column_cache = nullptr;
  std::string_view sheet_id;
  const lang::NameMap* column_labels = &lang::empty_name_map();  // label -> column id
  std::string_view row_id;  // empty when there is no current row
  // Where the caller believes row_id sits in the home sheet's layout. Only a
  // hint that spares a probe of the row index: it is checked against the
  // layout before use, and a wrong or absent hint changes no result.
  std::optional<std::uint32_t> row_hint;
  const Layouts* layouts = nullptr;
  // Every sheet there is (sheet key -> id), when known: a reference into a
  // sheet id not among them names a deleted sheet. A layout alone cannot
  // tell: a deleted sheet reads as one with no rows or columns.
  const lang::NameMap* sheet_ids = nullptr;
  const PromotedSheets* promoted_sheets = nullptr;  // read by keyed lookups
  const engine::Binder* binder = nullptr;  // required with a Memo view
  // Scoped calls: with a cache the resolver is never asked.
  const engine::ScopeResolver* scope_resolver = nullptr;
  const engine::ScopeCache* scope_cache = nullptr;
  const ColumnSlabs* slabs = nullptr;
  // Present: scoped kernels try the lane-wise road and count the outcome.
  KernelCounters* kernel_counters = nullptr;
  // Present: keyed lookups reuse one index per promoted sheet for the solve.
  KeyIndexCache* key_index_cache = nullptr;
  // Present: every kernel entry the evaluation adds to the column cache is
  // noted here, for a caller that computes it again when cells it read change.
  std::vector<KernelEntryNote>* kernel_notes = nullptr;

  // The cache to use, or nullptr when the mode is None or none is attached.
  ColumnCache* usable_column_cache() const {
    return column_cache_mode == ColumnCacheMode::None ? nullptr : column_cache;
  }

  // One cell by ids (a copy), or none when the view does not hold it. On a
  // Memo view the binder turns the ids into a CellId without interning.
  std::optional<CellValue> read_cell(std::string_view sheet, std::string_view row, std::string_view col) const;
  // One cell of the memo by CellId. Memo views only.
  std::optional<CellValue> read_cell_by_id(engine::CellId id) const;
  // The memo's value without a copy, or nullptr. Memo views only. Inline:
  // the evaluator reads every referenced cell through it.
  const CellValue* find_cell_by_id(engine::CellId id) const {
    if (!cells.is_memo()) [[unlikely]] fail_read_by_id_on_single();
    return cells.memo_cells().find(id);
  }

  // The binder; fatal when a Memo view has none.
  const engine::Binder& memo_binder() const;

 private:
  [[noreturn]] static void fail_read_by_id_on_single();
};

// The layout of `sheet`, or the process-wide empty layout.
const engine::SheetLayout& layout_of_sheet(const Layouts* layouts, std::string_view sheet);
// The layout handle of `sheet`, or nullptr.
const engine::SheetLayout* find_layout(const Layouts* layouts, std::string_view sheet);

// Whether `sheet` is known to be deleted (see Context::sheet_ids).
bool sheet_deleted(const Context& ctx, std::string_view sheet);

// The global slot of a column: Memo views ask the binder; Single views have none.
std::optional<std::uint32_t> column_slot(const CellsView& view, const engine::Binder* binder,
                                         std::string_view sheet, std::string_view col);

// Whole-column read of `col` on `sheet`: the slab's values for every row when
// the solver has a slab for it, otherwise the cells the view holds, in row
// order, absent ones left out.
std::vector<CellValue> read_whole_column(const Context& ctx, std::string_view sheet, std::string_view col);
// The cells the view holds for `col` on `sheet`, in row order, absent ones left
// out, without the solver's slabs: by CellId when the binder knows the column,
// else by row id.
std::vector<CellValue> read_column_cells(const Context& ctx, std::string_view sheet, std::string_view col);
// The same on the home sheet (`ctx.sheet_id`).
inline std::vector<CellValue> read_whole_column(const Context& ctx, std::string_view col) {
  return read_whole_column(ctx, ctx.sheet_id, col);
}

}  // namespace qw::cascade::eval
