#include "cascade/solver/prewalk.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/try.hpp"
#include "cascade/eval/column_aggregate.hpp"
#include "cascade/eval/evaluator.hpp"
#include "cascade/lang/ast_blob.hpp"
#include "cascade/lang/builtins.hpp"
#include "cascade/lang/lexer.hpp"
#include "cascade/lang/names.hpp"
#include "cascade/lang/number_text.hpp"
#include "cascade/record_ops/cell_table.hpp"
#include "cascade/solver/compute.hpp"
#include "cascade/solver/covered_read.hpp"
#include "cascade/solver/loads.hpp"
#include "cascade/solver/route.hpp"
#include "cascade/solver/scan.hpp"

namespace qw::cascade::solver {

namespace sql = base::sql;
using lang::Expr;

namespace {

using Status = sql::Result<void>;

bool is_whole_column_ref(const Expr& e) {
  if (const auto* s = std::get_if<Expr::StructuredRef>(&e.node)) return !s->this_row;
  return false;
}

bool is_whole_column_cross_ref(const Expr& e) {
  if (const auto* c = std::get_if<Expr::CrossSheetRef>(&e.node)) {
    return std::holds_alternative<lang::CrossTarget::WholeColumn>(c->data->target.v);
  }
  return false;
}

bool is_plain_aggregate(std::string_view name) {
  return name == "SUM" || name == "MIN" || name == "MAX" || name == "AVERAGE" || name == "COUNT";
}

bool is_conditional_aggregate(std::string_view name) {
  return name == "SUMIF" || name == "SUMIFS" || name == "COUNTIF" || name == "COUNTIFS" || name == "AVERAGEIF" ||
         name == "AVERAGEIFS";
}

// The walk over one formula: queues every cell it reads that the closure
// does not hold yet, and marks whole columns for scanning or per-cell reads.
class Walker {
 public:
  Walker(SolveContext& ctx, KeyQueue& remaining, CellIdSet& closure)
      : ctx_(ctx), remaining_(remaining), closure_(closure) {}

  void queue(CellId id) {
    if (closure_.insert(id).second) remaining_.push_back(id);
  }

  Status expr(std::string_view sheet, std::string_view row, const Expr& e, bool needs_cells) {
    switch (e.kind()) {
      case Expr::Kind::Number:
      case Expr::Kind::Text:
      case Expr::Kind::Bool: return {};
      case Expr::Kind::Ref: {
        const auto& r = std::get<Expr::Ref>(e.node).ref;
        if (r.row.is_bound() && r.col.is_bound()) queue(ctx_.binder.cell_id(sheet, r.row.id(), r.col.id()));
        return {};
      }
      case Expr::Kind::Range: {
        const auto& r = std::get<Expr::Range>(e.node);
        return range(sheet, r.start, r.end);
      }
      case Expr::Kind::StructuredRef: return structured_ref(sheet, row, std::get<Expr::StructuredRef>(e.node), needs_cells);
      case Expr::Kind::Unary: {
        // Signs stack without limit; only the innermost operand reads cells,
        // and it reads them one by one.
        const Expr* operand = std::get<Expr::Unary>(e.node).arg.get();
        while (const auto* u = std::get_if<Expr::Unary>(&operand->node)) operand = u->arg.get();
        return expr(sheet, row, *operand, true);
      }
      case Expr::Kind::Binary: {
        const auto& b = std::get<Expr::Binary>(e.node);
        QW_TRY(expr(sheet, row, *b.lhs, true));
        return expr(sheet, row, *b.rhs, true);
      }
      case Expr::Kind::Call: return call(sheet, row, std::get<Expr::Call>(e.node));
      case Expr::Kind::DotCall: {
        const auto& d = std::get<Expr::DotCall>(e.node);
        for (const Expr& a : d.args) {
          QW_TRY(expr(sheet, row, a, true));
        }
        return dot_call_columns(d);
      }
      case Expr::Kind::CrossSheetRef: return cross_sheet_ref(*std::get<Expr::CrossSheetRef>(e.node).data, needs_cells);
      case Expr::Kind::ScopedCall: return scoped_call(sheet, row, std::get<Expr::ScopedCall>(e.node));
    }
    return {};
  }

  Status range(std::string_view sheet, const lang::RefPart& start, const lang::RefPart& end) {
    QW_TRY(ensure_layout(ctx_, sheet));
    const auto rect = range_rectangle(ctx_, sheet, start, end);
    if (!rect) return {};
    const RangeKey& key = *rect;
    if (ctx_.expanded_refs.ranges.contains(key)) return {};
    const engine::BoundSheet& bs = ctx_.binder.sheets()[key.sheet_slot];
    const std::uint32_t base = bs.base_slot;
    for (std::uint32_t r = key.row_lo; r <= key.row_hi; ++r) {
      for (std::uint32_t c = key.col_lo; c <= key.col_hi; ++c) queue(CellId::framed(base + c, r));
    }
    // A range over most of its sheet's rows names its columns as a whole
    // column would: totals written as A1 ranges reach the sheet they cover
    // as those over whole columns do, and it is read in one pass too.
    if (ctx_.read_sheets_under_columns && !ctx_.switches.fast_roads_off &&
        (std::uint64_t{key.row_hi} - key.row_lo + 1) * 2 >= bs.layout->row_count()) {
      for (std::uint32_t c = key.col_lo; c <= key.col_hi; ++c) wide_range_columns_.insert(base + c);
    }
    ctx_.expanded_refs.ranges.insert(key);
    return {};
  }

  // The columns of ranges over most of their sheets' rows met since the last
  // call, in slot order.
  std::vector<std::uint32_t> take_wide_range_columns() {
    std::vector<std::uint32_t> slots(wide_range_columns_.begin(), wide_range_columns_.end());
    wide_range_columns_.clear();
    std::sort(slots.begin(), slots.end());
    return slots;
  }

  Status column(std::string_view sheet, std::string_view col_id, bool needs_cells) {
    QW_TRY(ensure_layout(ctx_, sheet));
    std::optional<std::uint32_t> slot;
    if (auto k = ctx_.binder.sheet_index(sheet)) {
      const engine::BoundSheet& bs = ctx_.binder.sheets()[*k];
      if (auto pos = bs.layout->column_index(col_id)) slot = bs.base_slot + *pos;
    }
    if (slot) {
      (needs_cells ? ctx_.per_cell_columns : ctx_.slab_columns).insert(*slot);
      if (needs_cells) {
        if (auto slab = ctx_.slabs.find(*slot); slab != ctx_.slabs.end()) {
          // A slab built for an aggregation cannot serve a cell-by-cell
          // reader: read the column back into the prefetch map.
          ctx_.slabs.erase(slab);
          QW_ASSIGN_OR_RETURN(auto rows, prefetch_column(ctx_, *slot));
          for (std::uint32_t r = 0; r < rows; ++r) queue(CellId::framed(*slot, r));
          ++ctx_.scan_rehydrations;
        }
      }
      if (ctx_.expanded_refs.columns.contains(*slot)) return {};
    }
    QW_TRY(load_column_kinds(ctx_, sheet));
    auto layout_it = ctx_.layouts.find(sheet);
    if (slot) {
      const bool has_rows = layout_it != ctx_.layouts.end() && layout_it->second->row_count() > 0;
      if (!ctx_.switches.scan_to_slab_off && !ctx_.default_formulas.contains(*slot) && has_rows) {
        ctx_.pending_scan_candidates.insert(*slot);
      } else if (layout_it != ctx_.layouts.end()) {
        const std::uint32_t rows = layout_it->second->row_count();
        for (std::uint32_t r = 0; r < rows; ++r) queue(CellId::framed(*slot, r));
      }
      ctx_.expanded_refs.columns.insert(*slot);
      return {};
    }
    // Not in the frozen layout: queued by id so that evaluation reports it.
    if (layout_it != ctx_.layouts.end()) {
      const engine::LayoutHandle layout = layout_it->second;
      for (const std::string& row : layout->rows()) queue(ctx_.binder.cell_id(sheet, row, col_id));
    }
    return {};
  }

  // g++ 12 at -O2 reports freeing a non-heap object when it inlines the destructor of
  // an unused error string inside std::expected; the object is on the heap.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif
  // The key column and the looked-up column of a dot call's lookup sheet.
  Status dot_call_columns(const Expr::DotCall& d) {
    if (!ctx_.promoted_sheets) {
      // A failed load is retried, with a warning, before evaluation.
      auto promoted = load_promoted_sheets(*ctx_.connection);
      if (!promoted) return {};
      ctx_.promoted_sheets = std::move(*promoted);
    }
    const auto target = dot_call_target(ctx_, d);
    if (!target) return {};
    QW_TRY(column(target->sheet_id, target->key_col_id, true));
    return column(target->sheet_id, target->col_id, true);
  }
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif

  // Dot calls inside a scoped call's expression argument, whose own columns
  // come through the scope.
  Status dot_calls(const Expr& e) {
    const Expr* node = &e;
    for (;;) {
      switch (node->kind()) {
        case Expr::Kind::Unary: node = std::get<Expr::Unary>(node->node).arg.get(); continue;
        case Expr::Kind::Binary: {
          const auto& b = std::get<Expr::Binary>(node->node);
          QW_TRY(dot_calls(*b.lhs));
          node = b.rhs.get();
          continue;
        }
        case Expr::Kind::Call:
          for (const Expr& a : std::get<Expr::Call>(node->node).args) {
            QW_TRY(dot_calls(a));
          }
          return {};
        case Expr::Kind::DotCall: {
          const auto& d = std::get<Expr::DotCall>(node->node);
          QW_TRY(dot_call_columns(d));
          for (const Expr& a : d.args) {
            QW_TRY(dot_calls(a));
          }
          return {};
        }
        default: return {};
      }
    }
  }

 private:
  Status structured_ref(std::string_view sheet, std::string_view row, const Expr::StructuredRef& s, bool needs_cells) {
    QW_TRY(ensure_layout(ctx_, sheet));
    const auto col = structured_ref_column(ctx_, sheet, s);
    if (!col) return {};
    if (s.this_row) {
      queue(ctx_.binder.cell_id(sheet, row, *col));
      return {};
    }
    return column(sheet, *col, needs_cells);
  }

  Status call(std::string_view sheet, std::string_view row, const Expr::Call& c) {
    const bool plain = c.args.size() == 1 && is_plain_aggregate(c.name);
    const bool conditional = is_conditional_aggregate(c.name);
    for (const Expr& a : c.args) {
      bool needs_cells = true;
      if (plain && (is_whole_column_ref(a) || is_whole_column_cross_ref(a))) needs_cells = false;
      if (conditional && is_whole_column_ref(a)) needs_cells = false;
      QW_TRY(expr(sheet, row, a, needs_cells));
    }
    return {};
  }

  Status cross_sheet_ref(const lang::CrossSheetRefData& data, bool needs_cells) {
    const auto& t = data.target.v;
    if (const auto* c = std::get_if<lang::CrossTarget::Cell>(&t)) {
      QW_TRY(ensure_layout(ctx_, data.sheet_id));
      QW_TRY(load_column_kinds(ctx_, data.sheet_id));
      if (c->ref.row.is_bound() && c->ref.col.is_bound()) {
        queue(ctx_.binder.cell_id(data.sheet_id, c->ref.row.id(), c->ref.col.id()));
      }
      return {};
    }
    if (const auto* r = std::get_if<lang::CrossTarget::Range>(&t)) {
      const auto [start, end] = range_corners(*r);
      return range(data.sheet_id, start, end);
    }
    const auto& w = std::get<lang::CrossTarget::WholeColumn>(t);
    if (!w.col.is_bound()) return {};
    return column(data.sheet_id, w.col.id(), needs_cells);
  }

  Status scoped_call(std::string_view sheet, std::string_view row, const Expr::ScopedCall& call) {
    const lang::ScopeSet scope = lang::ScopeSet::from_filters(call.scope);
    for (const Expr& arg : call.args) {
      const lang::AggregateArg kind = lang::aggregate_column_arg(arg);
      if (const auto* c = std::get_if<lang::AggregateArg::Column>(&kind.v)) {
        auto answer = ctx_.provide_scope(sheet, lang::ScopeSet::from_filters(call.scope), c->col_name);
        if (!answer) continue;
        for (const auto& pair : *answer) {
          QW_TRY(column(pair.sheet_id, pair.column_id, false));
        }
      } else if (std::holds_alternative<lang::AggregateArg::Kernel>(kind.v)) {
        std::vector<std::string> names;
        eval::collect_structured_refs(arg, names);
        // The evaluator joins kernel rows from the scope cache alone: resolve
        // each label here, as a column argument is, or a cold solve sums nothing.
        for (const std::string& name : names) {
          if (ctx_.scope_cache.find(engine::ScopeKey::make(sheet, scope, name)) == ctx_.scope_cache.end()) {
            (void)ctx_.provide_scope(sheet, scope, name);
          }
        }
        auto rows = engine::cached_kernel_rows(names, ctx_.scope_cache, sheet, scope);
        const bool needs_cells = !eval::is_simple_arithmetic(arg) || ctx_.switches.kernel_lanes_off;
        if (rows) {
          for (const engine::KernelRow& kr : *rows) {
            for (const std::string& name : names) {
              auto col = kr.columns.find(name);
              if (col == kr.columns.end()) continue;
              QW_TRY(column(kr.sheet_id, col->second, needs_cells));
            }
          }
        }
        QW_TRY(dot_calls(arg));
      } else if (std::holds_alternative<lang::AggregateArg::NotColumn>(kind.v)) {
        QW_TRY(expr(sheet, row, arg, true));
      }
      // Refused arguments read nothing; the evaluator reports them.
    }
    return {};
  }

  SolveContext& ctx_;
  KeyQueue& remaining_;
  CellIdSet& closure_;
  std::unordered_set<std::uint32_t> wide_range_columns_;  // global column slots
};

// The raw text a slab lane stands for; none for Empty and Error lanes.
std::optional<std::string> raw_from_lane(const ColumnSlab& slab, std::size_t i) {
  switch (static_cast<SlabKind>(slab.kinds[i])) {
    case SlabKind::Number:
      // The number text has no negative zero; "-0" reads back as the value stored.
      if (slab.numbers[i] == 0.0 && std::signbit(slab.numbers[i])) return std::string("-0");
      return lang::format_number(slab.numbers[i]);
    case SlabKind::Bool: return std::string(slab.numbers[i] != 0.0 ? "TRUE" : "FALSE");  // NaN is not 0
    case SlabKind::Text: {
      const auto [offset, length] = slab.text_spans[i];
      return slab.text_bytes.substr(offset, length);
    }
    case SlabKind::Empty:
    case SlabKind::Error: return std::nullopt;
  }
  return std::nullopt;
}

class Driver {
 public:
  Driver(SolveContext& ctx) : ctx_(ctx), walker_(ctx, remaining_, closure_) {}

  Status run(std::span<const CellTarget> targets) {
    for (const CellTarget& t : targets) {
      if (ctx_.cancelled()) return {};
      QW_TRY(ensure_layout(ctx_, t.sheet_id()));
      // A sheet's worth of ids grown by doubling would copy and fault in
      // twice the memory it ends up holding.
      if (const auto rect = target_rectangle(ctx_, t)) remaining_.reserve(remaining_.size() + rect->cells());
      for_each_target_cell_unchecked(t);
      if (!ctx_.switches.fast_roads_off && covered_read_applies(ctx_, t) &&
          !rectangle_read_whole(ctx_, *covered_rectangle(ctx_, t))) {
        // A failed read leaves its cells to the key batches, which meet the
        // failure again and end the pre-walk with it.
        if (auto read = read_covered_cells(ctx_, *covered_rectangle(ctx_, t)); !read) {
          base::log::debug(kLogTarget, "solver: covered read of sheet={} failed: {}", t.sheet_id(),
                           sql_error_debug(read.error()));
        }
      }
    }
    std::uint32_t rounds = 0;
    for (;;) {
      if (rounds == kPrefetchMaxRounds) return cap(rounds);
      if (ctx_.cancelled()) return {};
      if (remaining_.empty() && ctx_.pending_scan_candidates.empty()) return {};
      if (!ctx_.pending_scan_candidates.empty()) {
        if (auto s = column_pass(); !s || ctx_.cancelled()) return s;
      }
      if (auto s = key_pass(); !s || ctx_.cancelled()) return s;
      ++rounds;
    }
  }

 private:
  void for_each_target_cell_unchecked(const CellTarget& t) {
    // Expansion without the cancel checks between cells: only the targets
    // are queued here, nothing is read. A target an earlier solve on this
    // context computed is answered from the memo: nothing it reads is needed.
    const bool skip_known = !ctx_.switches.fast_roads_off && !ctx_.serial.memo.empty();
    for_each_target_cell(
        ctx_, t,
        [&](CellId id) {
          if (!skip_known || !ctx_.serial.memo.contains(id)) walker_.queue(id);
        },
        [] { return false; });
  }

  Status column_pass() {
    std::vector<std::uint32_t> slots;
    for (std::uint32_t s : ctx_.pending_scan_candidates) {
      if (!ctx_.visited_columns.contains(s)) slots.push_back(s);
    }
    ctx_.pending_scan_candidates.clear();
    std::sort(slots.begin(), slots.end());
    if (!ctx_.switches.fast_roads_off && ctx_.read_sheets_under_columns) read_sheets_under_columns(ctx_, slots);
    std::vector<ScanCandidate> candidates;
    for (std::uint32_t s : slots) {
      if (ctx_.cancelled()) return {};
      const auto [k, col_id] = ctx_.binder.column_at_slot(s);
      const std::string& sheet_id = ctx_.binder.sheets()[k].sheet_id;
      if (ctx_.slab_columns.contains(s) && !ctx_.per_cell_columns.contains(s)) {
        if (auto it = ctx_.layouts.find(sheet_id); it != ctx_.layouts.end()) {
          candidates.push_back(ScanCandidate{sheet_id, col_id, it->second, s});
        } else {
          ctx_.visited_columns.insert(s);
        }
        continue;
      }
      QW_ASSIGN_OR_RETURN(auto rows, prefetch_column(ctx_, s));
      for (std::uint32_t r = 0; r < rows; ++r) walker_.queue(CellId::framed(s, r));
      ctx_.visited_columns.insert(s);
    }
    if (candidates.empty()) return {};
    return route_column_scans(ctx_, candidates, closure_, remaining_);
  }

  Status key_pass() {
    // The sheets under the wide ranges just met are read whole before their
    // cells are looked up key by key.
    if (const auto wide = walker_.take_wide_range_columns(); !wide.empty() && !ctx_.cancelled()) {
      read_sheets_under_columns(ctx_, wide);
    }
    if (!ctx_.slabs.empty()) slab_lookups();
    QW_TRY(batched_reads());
    return walk_keys();
  }

  void slab_lookups() {
    for (CellId id : remaining_) {
      if (id.is_exotic() || ctx_.prefetch.contains(id)) continue;
      auto slab = ctx_.slabs.find(id.slot());
      if (slab == ctx_.slabs.end()) continue;
      const auto lane = slab_lookup_position(slab->second, id.row());
      if (!lane) {
        ctx_.prefetch.emplace(id, StoredCell{});
      } else if (*lane >= 0) {
        ctx_.prefetch.emplace(id, StoredCell{raw_from_lane(slab->second, static_cast<std::size_t>(*lane)), std::nullopt});
      }
      // A formula cell's entry came with the slab's exceptions.
    }
  }

  Status batched_reads() {
    std::vector<CellId> keys;
    for (CellId id : remaining_) {
      if (!ctx_.prefetch.contains(id)) keys.push_back(id);
    }
    if (keys.empty()) return {};
    // Keys in storage order read neighbouring index pages together; the
    // queue holds each key once.
    std::sort(keys.begin(), keys.end());
    // Entries go straight into the prefetch map: the keys had none, and what
    // a failed chunk leaves behind of earlier chunks is still what is stored.
    ctx_.prefetch.reserve(ctx_.prefetch.size() + keys.size());
    for (std::size_t at = 0; at < keys.size(); at += kPrefetchBatchSize) {
      const std::size_t n = std::min(kPrefetchBatchSize, keys.size() - at);
      QW_TRY(read_batch(std::span<const CellId>(keys).subspan(at, n), ctx_.prefetch));
    }
    return {};
  }

  Status read_batch(std::span<const CellId> chunk, PrefetchMap& found) {
    QW_ASSIGN_OR_RETURN(auto st, ctx_.connection->prepare_cached(record_ops::cell_table::cells_at_keys_sql(chunk.size())));
    int index = 1;
    for (CellId id : chunk) {
      const engine::CellKeyRef key = ctx_.binder.cell_key_ref(id);
      for (std::string_view part : {key.sheet_id(), key.row_id(), key.col()}) {
        // Ids the binder holds outlive the statement's use; a key it had to
        // build for this call is copied.
        auto b = key.is_borrowed() ? st.bind_static(index++, part) : st.bind(index++, part);
        QW_TRY(b);
      }
    }
    for (;;) {
      QW_ASSIGN_OR_RETURN(auto has, st.step());
      if (!has) break;
      std::string_view ids[3];
      for (int i = 0; i < 3; ++i) {
        if (st.column_type(i) != sql::Type::Text) {
          // Not text: the checked read reports the mismatch.
          QW_TRY(st.get<std::string>(i));
        }
        ids[i] = st.text_at(i);
      }
      QW_ASSIGN_OR_RETURN(auto stored, stored_cell_at(st, 3, 4));
      found.insert_or_assign(ctx_.binder.cell_id(ids[0], ids[1], ids[2]), std::move(stored));
    }
    // Keys no row answered have no stored cell; the chunks' keys are distinct.
    for (CellId id : chunk) found.try_emplace(id, StoredCell{});
    return {};
  }

  Status walk_keys() {
    const KeyQueue keys = std::exchange(remaining_, {});
    for (CellId id : keys) {
      if (ctx_.cancelled()) return {};
      QW_TRY(walk_key(id));
    }
    return {};
  }

  Status walk_key(CellId id) {
    // Row and column ids are the frozen layout's, no copy per cell walked.
    // The sheet id is kept apart: loading a layout may bind a sheet and move
    // the binder's copy.
    const engine::CellKeyRef key = ctx_.binder.cell_key_ref(id);
    if (walk_sheet_ != key.sheet_id()) {
      walk_sheet_.assign(key.sheet_id());
      walk_sheet_loaded_ = false;
    }
    const std::string_view sheet_id = walk_sheet_;
    std::string_view text;
    const SharedBlob* blob = nullptr;
    std::optional<std::uint32_t> default_slot;
    auto entry = ctx_.prefetch.find(id);
    // An unreadable cell reads nothing: it computes to its read error.
    if (entry != ctx_.prefetch.end() && entry->second.unreadable) return {};
    if (entry != ctx_.prefetch.end() && entry->second.raw) {
      text = *entry->second.raw;
      if (entry->second.ast_blob) blob = &*entry->second.ast_blob;
    } else {
      if (auto s = load_column_kinds(ctx_, sheet_id); !s) {
        base::log::warn(kLogTarget,
                        "solver: prefetch column-kinds load failed at sheet={}: {}; default-formula deps may regress to "
                        "per-cell SQL",
                        sheet_id, sql_error_debug(s.error()));
        return {};
      }
      if (!id.is_exotic()) {
        default_slot = id.slot();
      } else if (auto slot = ctx_.binder.column_slot(sheet_id, key.col())) {
        default_slot = *slot;
      } else {
        return {};
      }
      auto it = ctx_.default_formulas.find(*default_slot);
      if (it == ctx_.default_formulas.end()) return {};
      text = it->second;
    }
    if (!is_formula_raw(text)) return {};
    // A layout once loaded stays for the solve: asked once per run of keys
    // of one sheet, not per key.
    if (!walk_sheet_loaded_ || ctx_.switches.fast_roads_off) {
      if (!ensure_layout(ctx_, sheet_id)) return {};
      walk_sheet_loaded_ = true;
    }
    if (!ensure_named_sheets(text)) return {};

    std::shared_ptr<const Expr> shared;
    const Expr* tree = nullptr;
    if (default_slot) {
      auto parsed = default_formula_ast(ctx_, sheet_id, *default_slot, text);
      if (!parsed) return {};
      shared = *parsed;
      tree = shared.get();
    } else if (const std::shared_ptr<const Expr>* known = recent_tree(blob)) {
      // A copy met lately, found shared then: same tree, no lock, no lookup.
      shared = *known;
      tree = shared.get();
    } else {
      auto parsed =
          blob ? formula_tree(ctx_, sheet_id, text, *blob) : formula_tree(ctx_, sheet_id, text, std::nullopt);
      if (!parsed) return {};
      shared = std::move(*parsed);
      tree = shared.get();
      // Only a stored tree that decodes is shared. One that did not was
      // reported once; the computation parses the raw without reporting it again.
      if (blob) {
        if (auto found = ctx_.formula_trees.find_copy(*blob)) {
          RecentTree& slot = recent_trees_[next_recent_++ % recent_trees_.size()];
          slot.copy = blob->copy();
          slot.tree = std::move(found);
        } else {
          entry->second.ast_blob.reset();
        }
      }
    }
    if (!ctx_.switches.fast_roads_off && !id.is_exotic()) {
      // A formula that reads only cells of its own row queues the same
      // columns on every row: they are taken from positions, not walked.
      const auto sheet_k = ctx_.binder.column_at_slot(id.slot()).first;
      const engine::BoundSheet& bs = ctx_.binder.sheets()[sheet_k];
      if (const std::vector<std::uint32_t>* cols = own_row_plan(shared, sheet_k, bs)) {
        for (std::uint32_t c : *cols) walker_.queue(CellId::framed(bs.base_slot + c, id.row()));
        return {};
      }
    }
    std::optional<std::string> saved = std::exchange(ctx_.serial.current_row, std::string(key.row_id()));
    Status walked = walker_.expr(sheet_id, key.row_id(), *tree, true);
    ctx_.serial.current_row = std::move(saved);
    return walked;
  }

  // The shared tree of a copy met lately, or nullptr.
  const std::shared_ptr<const Expr>* recent_tree(const SharedBlob* blob) const {
    if (blob == nullptr || !blob->copy() || ctx_.switches.fast_roads_off) return nullptr;
    for (const RecentTree& r : recent_trees_) {
      if (r.copy == blob->copy()) return &r.tree;
    }
    return nullptr;
  }

  // The column positions `tree` reads in its own row on sheet `sheet_k`, in
  // the order the walker queues them; none when it reads anything else
  // (other rows, ranges, whole columns, other sheets, lookups, scopes).
  // Plans are kept per tree and sheet; the tree is held so that its address
  // is not reused for another while the plan lives.
  const std::vector<std::uint32_t>* own_row_plan(const std::shared_ptr<const Expr>& tree, std::uint32_t sheet_k,
                                                 const engine::BoundSheet& bs) {
    const OwnRowKey key{tree.get(), sheet_k};
    // A sheet walked row by row asks for its formula columns' plans in turn.
    const OwnRowPlan* plan = nullptr;
    for (const RecentPlan& r : recent_plans_) {
      if (r.plan != nullptr && r.key == key) plan = r.plan;
    }
    if (plan == nullptr) {
      auto [it, added] = own_row_plans_.try_emplace(key);
      if (added) {
        it->second.tree = tree;
        std::vector<std::uint32_t> cols;
        if (own_row_columns(ctx_, bs, *tree, cols, false)) it->second.columns = std::move(cols);
      }
      plan = &it->second;  // map values stay in place
      recent_plans_[next_recent_plan_++ % recent_plans_.size()] = RecentPlan{key, plan};
    }
    return plan->columns ? &*plan->columns : nullptr;
  }

  // Loads the layout of every sheet the formula names before a dot or a
  // bang, so that its tree can bind to them. False when a load failed.
  bool ensure_named_sheets(std::string_view text) {
    // Without a dot or a bang no name can be followed by one.
    // A column of one formula names the same sheets on every row: once they
    // are loaded, they stay loaded for the solve.
    if (!ctx_.switches.fast_roads_off && named_sheets_ready_ && text == last_named_text_) return true;
    // One pass over the text (find_first_of searches the set once per byte).
    if (std::none_of(text.begin(), text.end(), [](char c) { return c == '.' || c == '!'; })) return true;
    auto tokens = lang::tokenize_into(text.substr(1), tokens_);
    if (!tokens) return true;
    if (!ensure_named_layouts(ctx_, *tokens)) {
      named_sheets_ready_ = false;
      return false;
    }
    last_named_text_.assign(text);
    named_sheets_ready_ = true;
    return true;
  }

  Status cap(std::uint32_t rounds) {
    if (remaining_.empty() && ctx_.pending_scan_candidates.empty()) return {};
    if (base::log::enabled(base::log::Level::Error)) {
      std::string first;
      for (std::size_t i = 0; i < std::min<std::size_t>(remaining_.size(), 8); ++i) {
        if (i > 0) first += ", ";
        first += fmt::format("CellId({})", remaining_[i].value);
      }
      base::log::error(kLogTarget,
                       "solver: prefetch pre-walk exhausted PREFETCH_MAX_ROUNDS (closure_size={}, rounds_completed={}, "
                       "remaining_keys={}, pending_scan_candidates={}). Cap is structurally unreachable for healthy "
                       "graphs — a real trip indicates a corrupt AST, pathological/adversarial fan-in, or a bypassed "
                       "cycle short-circuit. First few remaining keys: [{}]",
                       closure_.size(), rounds, remaining_.size(), ctx_.pending_scan_candidates.size(), first);
    }
    const std::vector<std::uint32_t> pending(ctx_.pending_scan_candidates.begin(), ctx_.pending_scan_candidates.end());
    ctx_.pending_scan_candidates.clear();
    for (std::uint32_t s : pending) {
      QW_TRY(prefetch_column(ctx_, s));
    }
    return {};
  }

  struct OwnRowKey {
    const Expr* tree = nullptr;
    std::uint32_t sheet_k = 0;
    bool operator==(const OwnRowKey&) const = default;
  };
  struct OwnRowKeyHash {
    std::size_t operator()(const OwnRowKey& k) const noexcept {
      return std::hash<const void*>{}(k.tree) ^ (std::size_t{k.sheet_k} * 0x9E3779B97F4A7C15ull);
    }
  };
  struct OwnRowPlan {
    std::shared_ptr<const Expr> tree;
    std::optional<std::vector<std::uint32_t>> columns;
  };

  SolveContext& ctx_;
  std::unordered_map<OwnRowKey, OwnRowPlan, OwnRowKeyHash> own_row_plans_;
  // The last formula text whose named sheets all loaded.
  std::string last_named_text_;
  bool named_sheets_ready_ = false;
  struct RecentPlan {
    OwnRowKey key;
    const OwnRowPlan* plan = nullptr;
  };
  std::array<RecentPlan, 8> recent_plans_;
  std::size_t next_recent_plan_ = 0;
  // The stored copies whose trees were found shared lately, and those trees:
  // a sheet walked row by row meets its formula columns' copies in turn.
  struct RecentTree {
    std::shared_ptr<const base::sql::Blob> copy;
    std::shared_ptr<const Expr> tree;
  };
  std::array<RecentTree, 8> recent_trees_;
  std::size_t next_recent_ = 0;
  CellIdSet closure_;
  KeyQueue remaining_;
  Walker walker_;
  std::string walk_sheet_;  // the sheet of the key walk_key walks
  bool walk_sheet_loaded_ = false;  // its layout is known to be loaded
  lang::TokenList tokens_;
};

}  // namespace

base::sql::Result<void> prefetch_prewalk(SolveContext& ctx, std::span<const CellTarget> targets) {
  Driver driver(ctx);
  return driver.run(targets);
}

}  // namespace qw::cascade::solver
