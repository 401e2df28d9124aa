// The evaluation context: everything one evaluation may read besides the
// formula itself. Where cell values come from (CellsView), which sheet and
// row the formula belongs to, the sheets' layouts, the solve's Binder, and
// the caches and hooks of whole-column and scoped evaluation.
//
// A Context borrows everything it refers to for one evaluation and owns
// nothing; nothing it refers to may change while an evaluation runs. Reads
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
#include "cascade/eval/memo.hpp"
#include "cascade/lang/parse_context.hpp"
#include "cascade/lang/types.hpp"

namespace qw::cascade::eval {

using lang::CellValue;

// Cells addressed by their three id texts.
using SingleCells = std::unordered_map<lang::CellKey, CellValue, lang::CellKeyHash>;
// Sheet id -> shared layout.
using Layouts = engine::IdMap<engine::LayoutHandle>;
// Sheet id -> sheet name.
using SheetNames = engine::IdMap<std::string>;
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

// The solver's prefetched column slabs, seen by the evaluator through one
// question: the values of row positions 0 .. rows-1 of the column at `slot`,
// or none when there is no slab for it or the slab cannot answer (an entry at
// or past `rows`, an exception cell missing from the memo).
class ColumnSlabs {
 public:
  virtual std::optional<std::vector<CellValue>> column_from_slab(std::uint32_t slot, std::uint32_t rows,
                                                                 const Context& ctx) const = 0;

 protected:
  ~ColumnSlabs() = default;
};

// Numeric column cache of whole-column aggregates and scoped kernels; its
// mode says who may use it.
class ColumnCache;
enum class ColumnCacheMode : std::uint8_t { Local = 0, Shared = 1, None = 2 };

// Scope resolution of scoped calls (the resolver callback and the cache the
// solver fills before it evaluates).
class ScopeResolver;
class ScopeCache;

// Lane-wise kernel successes and fallbacks, reported in solve diagnostics.
struct KernelCounters {
  std::atomic<std::uint64_t> lane_evaluations{0};
  std::atomic<std::uint64_t> array_fallbacks{0};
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
  const SheetNames* sheet_names = nullptr;
  const PromotedSheets* promoted_sheets = nullptr;
  const engine::Binder* binder = nullptr;  // required with a Memo view
  const ScopeResolver* scope_resolver = nullptr;
  const ScopeCache* scope_cache = nullptr;
  const ColumnSlabs* slabs = nullptr;
  KernelCounters* kernel_counters = nullptr;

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

// The global slot of a column: Memo views ask the binder; Single views have none.
std::optional<std::uint32_t> column_slot(const CellsView& view, const engine::Binder* binder,
                                         std::string_view sheet, std::string_view col);

// Whole-column read of `col` on `ctx.sheet_id`: the slab's values for every
// row when the solver has a slab for it, otherwise the cells the view holds,
// in row order, absent ones left out.
std::vector<CellValue> read_whole_column(const Context& ctx, std::string_view col);

}  // namespace qw::cascade::eval
