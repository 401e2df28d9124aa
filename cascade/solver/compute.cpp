#include "cascade/solver/compute.hpp"

#include <fmt/core.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "cascade/eval/column_aggregate.hpp"
#include "cascade/eval/evaluator.hpp"
#include "cascade/eval/scoped_aggregate.hpp"
#include "cascade/lang/ast_blob.hpp"
#include "cascade/lang/parser.hpp"
#include "cascade/record_ops/cell_table.hpp"
#include "cascade/solver/row_blocks.hpp"
#include "cascade/solver/scan.hpp"
#include "cascade/solver/walk.hpp"

namespace qw::cascade::solver {

namespace sql = base::sql;

namespace {

const eval::PromotedSheets& no_promoted_sheets() {
  static const eval::PromotedSheets empty;
  return empty;
}

// Binds, reads the first row only (the key allows one), and resets.
sql::Result<std::optional<StoredCell>> read_point(sql::Statement& st, std::string_view sheet_id,
                                                  std::string_view row_id, std::string_view col_id) {
  struct ResetAfter {
    sql::Statement& st;
    ~ResetAfter() { st.reset(); }
  } reset_after{st};
  QW_TRY(st.bind_all(sheet_id, row_id, col_id));
  QW_ASSIGN_OR_RETURN(auto has, st.step());
  if (!has) return std::optional<StoredCell>();
  QW_ASSIGN_OR_RETURN(auto stored, stored_cell_at(st, 0, 1));
  return std::optional<StoredCell>(std::move(stored));
}

// The read error of a stored raw that is not text or not UTF-8: the same
// whichever road found it.
sql::Error unreadable_error(const StoredCell& cell) { return sql::Error{sql::Error::kColumnType, *cell.unreadable}; }

std::unexpected<FormulaError> fail(std::string text) { return std::unexpected(FormulaError::solver(std::move(text))); }

[[nodiscard]] ComputeResult compute_user_cell(SolveContext& ctx, const CellReadConnection& conn, ComputeState& state, CellId id,
                                const engine::CellKeyRef& key, std::uint32_t slot) {
  StoredCell scratch;
  auto stored = read_stored_cell(ctx, state, conn, id, key, scratch);
  if (!stored) {
    return fail(fmt::format("cell read failed: sheet={} row={} col={}: {}", key.sheet_id(), key.row_id(), key.col(),
                            stored.error().message));
  }
  std::string_view text;
  const SharedBlob* blob = nullptr;
  bool from_default = false;
  if (*stored) {
    text = *(*stored)->raw;
    if ((*stored)->ast_blob) blob = &*(*stored)->ast_blob;
  } else {
    auto it = ctx.default_formulas.find(slot);
    if (it == ctx.default_formulas.end()) return CellValue::empty();
    text = it->second;
    from_default = true;
  }
  if (text.empty()) {
    // A stored empty raw hides the column's default formula.
    base::log::debug(kLogTarget, "compute_user_cell: tombstone (empty raw) at sheet={} row={} col={}", key.sheet_id(),
                     key.row_id(), key.col());
    return CellValue::empty();
  }
  if (!is_formula_raw(text)) return parse_literal_value(text);
  if (from_default) {
    if (auto it = ctx.parsed_defaults.find(slot); it != ctx.parsed_defaults.end()) {
      if (!it->second) return CellValue::error(it->second.error());
      std::shared_ptr<const lang::Expr> tree = *it->second;
      return evaluate_formula_cell(ctx, conn, state, key.sheet_id(), key.row_id(), *tree);
    }
  }
  const bool remember = blob != nullptr && blob->copy() && !ctx.switches.fast_roads_off;
  if (remember && blob->copy() == state.last_blob_copy) {
    return evaluate_formula_cell(ctx, conn, state, key.sheet_id(), key.row_id(), *state.last_blob_tree);
  }
  auto tree = blob ? formula_tree(ctx, key.sheet_id(), text, *blob)
                   : formula_tree(ctx, key.sheet_id(), text, std::nullopt);
  if (!tree) return CellValue::error(std::move(tree.error()));
  // An undecodable copy is never held by the shared trees, so it is parsed
  // (and warned about) again for every cell.
  if (remember && ctx.formula_trees.find_copy(*blob) == *tree) {
    state.last_blob_copy = blob->copy();
    state.last_blob_tree = tree->get();
  }
  return evaluate_formula_cell(ctx, conn, state, key.sheet_id(), key.row_id(), **tree);
}

// The cached columns that hold a cell of the cycle just closed, gathered
// again. The entries are kept (a later solve on the context may find their
// literal cells in no slab), only their values follow the cells.
void regather_columns(const SolveContext& ctx, ComputeState& state) {
  if (state.column_cache.size() == 0) return;
  std::unordered_set<std::uint32_t> slots;
  for (CellId c : state.cycles.part()) {
    if (!c.is_exotic()) slots.insert(c.slot());
  }
  state.column_cache.refresh([&](const eval::ColumnCacheKey& key) -> std::optional<eval::ColumnEntry> {
    if (key.kind != eval::ColumnCacheKey::Kind::Column) return std::nullopt;
    const eval::Context ec = formula_context(ctx, state.memo, key.sheet_id, {}, std::nullopt);
    const auto slot = eval::column_slot(ec.cells, ec.binder, key.sheet_id, key.detail);
    if (!slot || !slots.contains(*slot)) return std::nullopt;
    auto gathered = eval::collect_numeric_column(key.sheet_id, key.detail, ec);
    if (!gathered) return eval::ColumnEntry(std::move(gathered.error()));
    return eval::ColumnEntry(std::move(*gathered));
  });
}

// The scoped-kernel entries computed while the cycle just closed was open,
// computed again from the cells as they now stand (the columns they read
// first, since the lane road folds those). Computed before any is replaced,
// as the lane road may add column entries. Kept noted while a cycle is still
// open: its cells may change too.
void recompute_open_kernels(SolveContext& ctx, ComputeState& state) {
  if (state.open_kernels.empty()) return;
  std::unordered_map<eval::ColumnCacheKey, eval::ColumnEntry, eval::ColumnCacheKeyHash> fresh;
  for (const eval::KernelEntryNote& note : state.open_kernels) {
    eval::Context ec = formula_context(ctx, state.memo, note.row.sheet_id, {}, std::nullopt);
    ec.column_cache_mode = eval::ColumnCacheMode::Local;
    ec.column_cache = &state.column_cache;
    if (!ctx.switches.kernel_lanes_off) ec.kernel_counters = &ctx.kernel_counters;
    auto computed = eval::kernel_column(note.kernel, note.row, ec);
    fresh.insert_or_assign(
        note.key, computed ? eval::ColumnEntry(std::move(*computed)) : eval::ColumnEntry(std::move(computed.error())));
  }
  state.column_cache.refresh([&](const eval::ColumnCacheKey& key) -> std::optional<eval::ColumnEntry> {
    auto it = fresh.find(key);
    if (it == fresh.end()) return std::nullopt;
    return std::move(it->second);
  });
  if (!state.cycles.linking()) state.open_kernels.clear();
}

// The scoped-kernel entries computed while the failed cell was under way may
// hold the cells its failure forgot: a later read computes them afresh.
void drop_open_kernels(ComputeState& state) {
  for (const eval::KernelEntryNote& note : state.open_kernels) state.column_cache.erase(note.key);
  state.open_kernels.clear();
}

}  // namespace

sql::Connection* CellReadConnection::acquire(const SolveContext& ctx) const {
  if (driver_) return driver_;
  if (!slot_->has_value()) {
    if (ctx.worker_connections) {
      if (auto c = ctx.worker_connections()) slot_->emplace(std::move(*c));
    }
    if (!slot_->has_value()) {
      read_failed_->store(true);
      return nullptr;
    }
  }
  return &**slot_;
}

sql::Result<sql::Statement*> CellReadConnection::point_read(sql::Connection& conn) const {
  if (!point_read_) {
    QW_ASSIGN_OR_RETURN(auto st, conn.prepare_cached(record_ops::cell_table::kRawAndTreeAtSql));
    point_read_.emplace(std::move(st));
  }
  return &*point_read_;
}

ComputeResult compute_cell(SolveContext& ctx, const CellReadConnection& conn, ComputeState& state, CellId id) {
  if (ctx.cancelled()) return fail("CANCELLED");
  if (const CellValue* v = state.memo.find(id)) {
    if (state.cycles.linking()) state.cycles.read(id, state.in_progress.contains(id));
    // Numbers, the usual case, skip the general variant copy.
    if (v->is_number()) return CellValue::number(v->as_number());
    return *v;
  }
  if (state.in_progress.contains(id)) {
    state.memo.insert_or_assign(id, CellValue::error(FormulaError::cycle()));
    ctx.cycle_flag.store(true, std::memory_order_relaxed);
    state.cycles.read_under_way(id);
    return CellValue::error(FormulaError::cycle());
  }
  // After the memo step, so memoised cells stay readable at any depth.
  if (state.depth >= kMaxComputeDepth) {
    return fail(fmt::format("recursion depth exceeded (limit: {})", kMaxComputeDepth));
  }
  // A cell computed ahead, while its chain could not reach the depth limit:
  // revealed with that chain, as computing them here would have left them.
  if (ctx.row_blocks && &state == &ctx.serial && state.depth + kMaxBlockHeight < kMaxComputeDepth) {
    if (const CellValue* v = ctx.row_blocks->reveal(state.memo, id)) {
      if (v->is_number()) return CellValue::number(v->as_number());
      return *v;
    }
  }

  const engine::Binder& binder = ctx.binder;
  const engine::CellKeyRef key = binder.cell_key_ref(id);
  std::optional<std::uint32_t> sheet_k;
  std::optional<std::uint32_t> slot;
  std::optional<std::uint32_t> row_pos;
  if (!id.is_exotic()) {
    sheet_k = binder.column_at_slot(id.slot()).first;
    slot = id.slot();
    row_pos = id.row();
  } else if ((sheet_k = binder.sheet_index(key.sheet_id()))) {
    const engine::BoundSheet& bs = binder.sheets()[*sheet_k];
    if (auto q = bs.layout->column_index(key.col())) slot = bs.base_slot + *q;
  }

  if (!sheet_k || !ctx.kinds_loaded.contains(*sheet_k)) {
    return fail(fmt::format("column-kinds not preloaded: sheet={} (Phase-1.5 gap)", key.sheet_id()));
  }
  auto kind = slot ? ctx.column_kinds.find(*slot) : ctx.column_kinds.end();
  if (kind == ctx.column_kinds.end()) {
    CellValue ref = CellValue::error(FormulaError::ref());
    memo_store(state, id, ref);
    return ref;
  }
  if (kind->second.is_unknown()) {
    CellValue v = CellValue::error(
        FormulaError::solver(fmt::format("UNKNOWN_COLUMN_KIND: sheet={} col={}", key.sheet_id(), key.col())));
    memo_store(state, id, v);
    return v;
  }

  std::optional<std::string> outer_row = std::exchange(state.current_row, std::string(key.row_id()));
  std::optional<std::uint32_t> outer_pos = std::exchange(state.current_row_pos, row_pos);
  state.in_progress.insert(id);
  state.cycles.enter(id);
  if (++state.depth > state.deepest) state.deepest = state.depth;
  ComputeResult r = compute_user_cell(ctx, conn, state, id, key, *slot);
  state.in_progress.erase(id);
  --state.depth;
  state.current_row = std::move(outer_row);
  state.current_row_pos = outer_pos;
  if (!r) {
    // A #CYCLE! that a cycle through this cell left behind must not survive,
    // nor the values of the cells waiting on it.
    state.cycles.fail();
    for (CellId c : state.cycles.part()) state.memo.erase(c);
    // A column or range walked meanwhile may hold the cells just forgotten:
    // the next read walks it again and computes them afresh.
    state.done_columns.clear();
    state.done_ranges.clear();
    drop_open_kernels(state);
    return r;
  }
  if (state.cycles.leave() != CycleParts::Leave::Cycle) {
    memo_store(state, id, *r);
    return r;
  }
  // Every cell of the cycle is #CYCLE!, whichever of them the walk entered
  // first; the columns and kernels gathered while it was open held what they
  // computed.
  const CellValue cycle = CellValue::error(FormulaError::cycle());
  for (CellId c : state.cycles.part()) memo_store(state, c, cycle);
  regather_columns(ctx, state);
  recompute_open_kernels(ctx, state);
  return cycle;
}

sql::Result<const StoredCell*> read_stored_cell(const SolveContext& ctx, ComputeState& state,
                                                const CellReadConnection& conn, CellId id,
                                                const engine::CellKeyRef& key, StoredCell& scratch) {
  if (auto it = ctx.prefetch.find(id); it != ctx.prefetch.end()) {
    if (it->second.unreadable) return std::unexpected(unreadable_error(it->second));
    return it->second.raw ? &it->second : nullptr;
  }
  ++state.per_cell_sql_reads;
  sql::Connection* c = conn.acquire(ctx);
  // No connection: computed as having no stored row; the flag's owner decides.
  if (!c) return nullptr;
  QW_ASSIGN_OR_RETURN(auto st, conn.point_read(*c));
  QW_ASSIGN_OR_RETURN(auto read, read_point(*st, key.sheet_id(), key.row_id(), key.col()));
  if (!read) return nullptr;
  if ((read)->unreadable) return std::unexpected(unreadable_error(*read));
  scratch = std::move(*read);
  return &scratch;
}

std::expected<lang::Expr, FormulaError> decode_or_parse_formula(const SolveContext& ctx, std::string_view sheet_id,
                                                                std::string_view raw,
                                                                std::optional<std::span<const std::uint8_t>> blob) {
  if (blob) {
    auto tree = lang::decode_ast_blob(*blob);
    if (tree) return std::move(*tree);
    const unsigned got = blob->size() >= 4 ? (*blob)[3] : 0;
    base::log::warn(kLogTarget,
                    "solver: AST_BLOB_INVALID at sheet={} bytes={} got_version={} expected={}; falling back to "
                    "parse-from-raw",
                    sheet_id, blob->size(), got, static_cast<unsigned>(lang::kAstBlobVersion));
  }
  if (!raw.empty() && raw.front() == '=') raw.remove_prefix(1);
  lang::ParseContext pc;
  if (auto it = ctx.layouts.find(sheet_id); it != ctx.layouts.end()) pc.home = it->second.get();
  pc.layouts = &ctx.layouts_lookup();
  pc.sheet_ids = &ctx.sheet_names;
  if (auto it = ctx.display_labels.find(sheet_id); it != ctx.display_labels.end()) pc.home_labels = &it->second;
  pc.labels = &ctx.display_labels;
  if (auto it = ctx.label_index.find(sheet_id); it != ctx.label_index.end()) pc.home_col_ids = &it->second;
  return lang::parse_formula(raw, pc);
}

std::expected<std::shared_ptr<const lang::Expr>, FormulaError> formula_tree(
    const SolveContext& ctx, std::string_view sheet_id, std::string_view raw,
    std::optional<std::span<const std::uint8_t>> blob) {
  using Tree = std::shared_ptr<const lang::Expr>;
  if (blob) {
    const std::string_view bytes(reinterpret_cast<const char*>(blob->data()), blob->size());
    if (Tree t = ctx.formula_trees.find_blob(bytes)) return t;
    if (auto decoded = lang::decode_ast_blob(*blob)) {
      Tree t = std::make_shared<const lang::Expr>(std::move(*decoded));
      ctx.formula_trees.insert_blob(bytes, t);
      return t;
    }
    auto parsed = decode_or_parse_formula(ctx, sheet_id, raw, blob);  // warns
    QW_TRY(parsed);
    return std::make_shared<const lang::Expr>(std::move(*parsed));
  }
  if (Tree t = ctx.formula_trees.find_raw(sheet_id, raw)) return t;
  QW_ASSIGN_OR_RETURN(auto parsed, decode_or_parse_formula(ctx, sheet_id, raw, std::nullopt));
  Tree t = std::make_shared<const lang::Expr>(std::move(parsed));
  ctx.formula_trees.insert_raw(sheet_id, raw, t);
  return t;
}

std::expected<std::shared_ptr<const lang::Expr>, FormulaError> formula_tree(const SolveContext& ctx,
                                                                           std::string_view sheet_id,
                                                                           std::string_view raw,
                                                                           const SharedBlob& blob) {
  if (auto t = ctx.formula_trees.find_copy(blob)) return t;
  const std::span<const std::uint8_t> bytes(blob.data(), blob.size());
  auto tree = formula_tree(ctx, sheet_id, raw, bytes);
  // Entered only when the bytes decoded (and so were shared by bytes too): an
  // undecodable copy is still parsed, and warned about, per cell.
  const std::string_view key(reinterpret_cast<const char*>(blob.data()), blob.size());
  if (tree && ctx.formula_trees.find_blob(key) == *tree) ctx.formula_trees.insert_copy(blob, *tree);
  return tree;
}

ComputeResult evaluate_formula_cell(SolveContext& ctx, const CellReadConnection& conn, ComputeState& state,
                                    std::string_view sheet_id, std::string_view row_id, const lang::Expr& expr) {
  QW_TRY(walk_dependencies(ctx, conn, state, sheet_id, row_id, expr));

  eval::Context ec = formula_context(ctx, state.memo, sheet_id,
                                     state.current_row ? std::string_view(*state.current_row) : row_id,
                                     state.current_row ? state.current_row_pos : std::nullopt);
  if (conn.is_driver()) {
    ec.column_cache_mode = eval::ColumnCacheMode::Local;
    ec.column_cache = &state.column_cache;
  } else {
    ec.column_cache_mode = eval::ColumnCacheMode::Shared;
    ec.column_cache = &ctx.shared_column_cache;
  }
  if (!ctx.switches.kernel_lanes_off) ec.kernel_counters = &ctx.kernel_counters;
  // A kernel entry computed while a cycle may be open is noted, to be
  // computed again when it closes. Fan-out workers note none: a cycle met on
  // any of them sends the whole solve to the serial walk.
  if (state.cycles.linking() && conn.is_driver()) ec.kernel_notes = &state.open_kernels;
  // An index is built from the key cells this thread has computed. Before any
  // cycle those are final; after one, a key cell may still hold the #CYCLE!
  // it was given while under way, so indexes are then built afresh each time.
  if (!ctx.cycle_flag.load(std::memory_order_relaxed)) ec.key_index_cache = &ctx.key_indexes;

  return cell_value_of(eval::evaluate(expr, ec));
}

eval::Context formula_context(const SolveContext& ctx, const eval::Memo& memo, std::string_view sheet_id,
                              std::string_view row_id, std::optional<std::uint32_t> row_hint) {
  eval::Context ec(eval::CellsView::memo(memo));
  ec.binder = &ctx.binder;
  ec.sheet_id = sheet_id;
  ec.row_id = row_id;
  ec.row_hint = row_hint;
  if (auto it = ctx.label_index.find(sheet_id); it != ctx.label_index.end()) ec.column_labels = &it->second;
  ec.layouts = &ctx.layouts;
  // Empty only when the names could not be read: no sheet is then taken for deleted.
  if (!ctx.sheet_names.empty()) ec.sheet_ids = &ctx.sheet_names;
  ec.promoted_sheets = ctx.promoted_sheets ? &*ctx.promoted_sheets : &no_promoted_sheets();
  ec.scope_cache = &ctx.scope_cache;
  if (!ctx.slabs.empty()) ec.slabs = &ctx.slab_reader();
  return ec;
}

CellValue cell_value_of(eval::EvalValue v) {
  if (v.is_range()) return CellValue::error(FormulaError::value("range used where a single value was expected"));
  return std::move(v.scalar());
}

void memo_store(ComputeState& state, CellId id, CellValue v) { state.memo.insert_or_assign(id, std::move(v)); }

CellValue parse_literal_value(std::string_view raw) {
  const std::string_view t = base::unicode::trim(raw);
  if (t.empty()) return CellValue::empty();
  if (base::ascii_iequals(t, "true")) return CellValue::boolean(true);
  if (base::ascii_iequals(t, "false")) return CellValue::boolean(false);
  if (auto d = base::parse_decimal(t)) return CellValue::number(*d);
  return CellValue::text(std::string(raw));
}

bool is_formula_raw(std::string_view raw) { return !raw.empty() && raw.front() == '='; }

}  // namespace qw::cascade::solver
