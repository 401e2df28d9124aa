/*
 * Finds the cells a formula can read and runs compute_cell on them, so that the evaluator later
 * finds them in the ComputeState. walk_dependencies branches on the node kind: single cells go to
 * compute_cell, ranges to walk_range, and whole columns, lookup columns and scoped columns to
 * compute_column. Ids, labels and scopes are first resolved through the SolveContext (binder,
 * layouts, label index, scope cache, promoted sheets). walk_range and compute_column share the
 * done sets in the ComputeState, which keep a second reference from looping over the same cells
 * again.
 */
#include "cascade/solver/walk.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/try.hpp"
#include "cascade/engine/fatal.hpp"
#include "cascade/eval/column_aggregate.hpp"
#include "cascade/lang/builtins.hpp"
#include "cascade/lang/names.hpp"

namespace qw::cascade::solver {

using lang::Expr;

namespace {

// Built-ins whose value depends on their arguments alone (their row says).
bool pure_builtin(std::string_view name) {
  // A name missing from the table counts as not pure, so own_row_columns refuses a call of it when
  // `pure_calls` is set.
  const auto i = lang::builtin_index(name);
  return i && lang::kBuiltins[*i].pure;
}

// The general road: the ids are turned into a CellId by the binder, and of compute_cell's result
// only the error is passed on, since the walk has no use for the value.
WalkResult compute_at(SolveContext& ctx, const CellReadConnection& conn, ComputeState& state,
                      std::string_view sheet, std::string_view row, std::string_view col) {
  auto r = compute_cell(ctx, conn, state, ctx.binder.cell_id(sheet, row, col));
  QW_TRY(r);
  return {};
}

// A cell of the row under way, from the position compute_cell noted for it:
// the id Binder::cell_id would give, without probing the row index (a hash
// of every row id of the sheet). None when the position does not apply.
std::optional<CellId> own_row_cell(const SolveContext& ctx, const ComputeState& state, std::string_view sheet,
                                   std::string_view row, std::string_view col) {
  // The noted position belongs to the row under way only, so a caller asking about another row id
  // gets none and takes the general road.
  if (!state.current_row_pos || !state.current_row || !engine::ids_equal(*state.current_row, row)) return std::nullopt;
  const auto k = ctx.binder.sheet_index(sheet);
  if (!k) return std::nullopt;
  const engine::BoundSheet& bs = ctx.binder.sheets()[*k];
  const std::uint32_t pos = *state.current_row_pos;
  const auto& rows = bs.layout->rows();
  // The position is an index into one layout's rows, and `sheet` may have another. The bound and
  // the row id are checked again before it is used, or the id could frame a different row.
  if (pos >= rows.size() || !engine::ids_equal(rows[pos], row)) return std::nullopt;
  const auto q = bs.layout->column_index(col);
  if (!q) return std::nullopt;
  // A column's slot is the sheet's base slot plus its position: with base slot 40, column position
  // 3 and row position 7 the cell is framed as slot 43, row 7.
  return CellId::framed(bs.base_slot + *q, pos);
}

// A this-row reference by column id, resolved with one probe of the layout:
// `absent` when the sheet's frozen layout lacks the column (nothing is
// computed, as structured_ref_column would say), else the cell's id when the
// row under way is known by position in the layout the binder froze; neither
// when the general road must decide.
struct OwnRowRef {
  bool absent = false;
  std::optional<CellId> id;
};
// Looks the column up in the solve's layout first, because that alone settles `absent`. The later
// checks only decide whether the row's position may be used; each one that fails returns an empty
// OwnRowRef, which sends walk_dependencies on to structured_ref_column.
OwnRowRef own_row_ref(const SolveContext& ctx, const ComputeState& state, std::string_view sheet,
                      std::string_view row, const std::string& col_id) {
  auto layout = ctx.layouts.find(sheet);
  if (layout == ctx.layouts.end()) return {.absent = true};
  const auto q = layout->second->column_index(col_id);
  if (!q) return {.absent = true};
  if (!state.current_row_pos || !state.current_row || !engine::ids_equal(*state.current_row, row)) return {};
  const auto k = ctx.binder.sheet_index(sheet);
  if (!k) return {};
  const engine::BoundSheet& bs = ctx.binder.sheets()[*k];
  // `q` was found in the layout from ctx.layouts but is added to the binder's base slot below.
  // That holds only when both are the same layout object; in another one the same column could
  // stand at another position.
  if (bs.layout.get() != layout->second.get()) return {};
  const std::uint32_t pos = *state.current_row_pos;
  const auto& rows = bs.layout->rows();
  if (pos >= rows.size() || !engine::ids_equal(rows[pos], row)) return {};
  return {.id = CellId::framed(bs.base_slot + *q, pos)};
}

// Arguments are walked left to right, so when several would fail, the error returned is that of
// the leftmost.
WalkResult walk_all(SolveContext& ctx, const CellReadConnection& conn, ComputeState& state, std::string_view sheet,
                    std::string_view row, const std::vector<Expr>& args) {
  for (const Expr& a : args) {
    QW_TRY(walk_dependencies(ctx, conn, state, sheet, row, a));
  }
  return {};
}

// Computes the key column and the looked-up column of a dot call's lookup sheet.
WalkResult lookup_step(SolveContext& ctx, const CellReadConnection& conn, ComputeState& state,
                       const Expr::DotCall& call) {
  // Copies: computing may not change the map, but the ids must not dangle if it did.
  const auto target = dot_call_target(ctx, call);
  // None while promoted sheets are not loaded, or when the sheet or its label is unknown; the call
  // then adds no cells.
  if (!target) return {};
  // The key column goes first, so its error is the one reported when both columns hold failing
  // cells.
  QW_TRY(compute_column(ctx, conn, state, target->sheet_id, target->key_col_id));
  return compute_column(ctx, conn, state, target->sheet_id, target->col_id);
}

// Computes every column the scope cache lists for `name`; nothing without an entry.
WalkResult scoped_columns(SolveContext& ctx, const CellReadConnection& conn, ComputeState& state,
                          std::string_view sheet, const lang::ScopeSet& scope, std::string_view name) {
  // The entry is found by sheet, scope and name together, so the same column name under other
  // filters has its own list.
  auto it = ctx.scope_cache.find(engine::ScopeKey::make(sheet, scope, name));
  // An entry may exist and still hold no list; it is treated like a missing one.
  if (it == ctx.scope_cache.end() || !it->second) return {};
  // The list is copied, so the loop does not depend on the cache entry staying unchanged while
  // columns are being computed.
  const std::vector<engine::ScopedColumn> pairs = *it->second;
  for (const auto& p : pairs) {
    QW_TRY(compute_column(ctx, conn, state, p.sheet_id, p.column_id));
  }
  return {};
}

// Each argument is classified by aggregate_column_arg. A plain column name is computed through the
// scope cache, a kernel expression has the names inside it collected and computed the same way,
// and an argument that is not a column is walked as an ordinary expression of the formula's own
// row.
WalkResult scoped_call(SolveContext& ctx, const CellReadConnection& conn, ComputeState& state,
                       std::string_view sheet, std::string_view row, const Expr::ScopedCall& call) {
  const lang::ScopeSet scope = lang::ScopeSet::from_filters(call.scope);
  for (const Expr& arg : call.args) {
    const lang::AggregateArg kind = lang::aggregate_column_arg(arg);
    if (const auto* c = std::get_if<lang::AggregateArg::Column>(&kind.v)) {
      QW_TRY(scoped_columns(ctx, conn, state, sheet, scope, c->col_name));
    } else if (std::holds_alternative<lang::AggregateArg::Kernel>(kind.v)) {
      std::vector<std::string> names;
      eval::collect_structured_refs(arg, names);
      for (const auto& name : names) {
        QW_TRY(scoped_columns(ctx, conn, state, sheet, scope, name));
      }
      // The structured references in a kernel were covered by name above, so only its dot calls
      // remain: their key and value columns belong to lookup sheets that the scope cache loop does
      // not reach.
      QW_TRY(walk_lookup_calls(ctx, conn, state, arg));
    } else if (std::holds_alternative<lang::AggregateArg::NotColumn>(kind.v)) {
      QW_TRY(walk_dependencies(ctx, conn, state, sheet, row, arg));
    }
    // Refused: the evaluator reports the refusal.
  }
  return {};
}

}  // namespace

std::optional<std::string_view> structured_ref_column(const SolveContext& ctx, std::string_view sheet,
                                                      const Expr::StructuredRef& ref) {
  // A stored id is decisive: if the layout lacks it the result is none, even when the label index
  // has an entry for col_name. Labels are tried only for references without an id.
  if (ref.col_id) {
    auto layout = ctx.layouts.find(sheet);
    if (layout == ctx.layouts.end() || !layout->second->contains_column(*ref.col_id)) return std::nullopt;
    return std::string_view(*ref.col_id);
  }
  auto labels = ctx.label_index.find(sheet);
  if (labels == ctx.label_index.end()) return std::nullopt;
  auto it = labels->second.find(ref.col_name);
  if (it == labels->second.end()) return std::nullopt;
  return it->second;
}

// Positions are appended as they are met and repeats are kept: with A at position 2 and B at 5, a
// this-row A * (B + A) adds 2, 5, 2. On false, `out` may already hold the positions found before
// the refusal, so it is meaningful only after true.
bool own_row_columns(const SolveContext& ctx, const engine::BoundSheet& bs, const Expr& e,
                     std::vector<std::uint32_t>& out, bool pure_calls) {
  switch (e.kind()) {
    case Expr::Kind::Number:
    case Expr::Kind::Text:
    case Expr::Kind::Bool: return true;
    case Expr::Kind::StructuredRef: {
      const auto& s = std::get<Expr::StructuredRef>(e.node);
      if (!s.this_row) return false;
      const auto col = structured_ref_column(ctx, bs.sheet_id, s);
      if (!col) return true;  // reads nothing
      const auto pos = bs.layout->column_index(*col);
      // The name resolved, yet this layout has no position for it, so the read cannot be expressed
      // in `out` and the whole expression is refused.
      if (!pos) return false;
      out.push_back(*pos);
      return true;
    }
    case Expr::Kind::Unary: {
      // A run of unary operators is stepped through in a loop, so its length does not add to the
      // recursion depth.
      const Expr* operand = std::get<Expr::Unary>(e.node).arg.get();
      while (const auto* u = std::get_if<Expr::Unary>(&operand->node)) operand = u->arg.get();
      return own_row_columns(ctx, bs, *operand, out, pure_calls);
    }
    case Expr::Kind::Binary: {
      const auto& b = std::get<Expr::Binary>(e.node);
      // The left side goes first to keep the order of reading, and a refusal there leaves the
      // right side unvisited.
      return own_row_columns(ctx, bs, *b.lhs, out, pure_calls) && own_row_columns(ctx, bs, *b.rhs, out, pure_calls);
    }
    case Expr::Kind::Call: {
      const auto& c = std::get<Expr::Call>(e.node);
      if (pure_calls && !pure_builtin(c.name)) return false;
      for (const Expr& a : c.args) {
        if (!own_row_columns(ctx, bs, a, out, pure_calls)) return false;
      }
      return true;
    }
    // A plain cell reference is refused too, even one that points into this very row.
    default: return false;
  }
}

std::optional<RangeKey> range_rectangle(const SolveContext& ctx, std::string_view sheet, const lang::RefPart& start,
                                        const lang::RefPart& end) {
  auto layout_it = ctx.layouts.find(sheet);
  if (layout_it == ctx.layouts.end()) return std::nullopt;
  if (!start.row.is_bound() || !start.col.is_bound() || !end.row.is_bound() || !end.col.is_bound()) return std::nullopt;
  const engine::SheetLayout& layout = *layout_it->second;
  auto r1 = layout.row_index(start.row.id()), r2 = layout.row_index(end.row.id());
  auto c1 = layout.column_index(start.col.id()), c2 = layout.column_index(end.col.id());
  if (!r1 || !r2 || !c1 || !c2) return std::nullopt;
  auto k = ctx.binder.sheet_index(sheet);
  // A RangeKey needs the binder's index of the sheet. Unresolved corners merely give none, but a
  // sheet with a layout and no index breaks an invariant of the solve.
  if (!k) engine::fatal("layout present implies binder registration");
  // Taking minimum and maximum makes the corners' order irrelevant: (row 5, column 3) to (row 2,
  // column 7) becomes rows 2 to 5 and columns 3 to 7, both ends included. A range written
  // backwards thus shares its done_ranges entry with the forward one.
  return RangeKey{*k, std::min(*r1, *r2), std::max(*r1, *r2), std::min(*c1, *c2), std::max(*c1, *c2)};
}

std::pair<lang::RefPart, lang::RefPart> range_corners(const lang::CrossTarget::Range& r) {
  // The corners have the same shape on either side of the sheet boundary.
  return {lang::RefPart{r.start.row, r.start.col, r.start.row_abs, r.start.col_abs},
          lang::RefPart{r.end.row, r.end.col, r.end.row_abs, r.end.col_abs}};
}

std::optional<DotCallTarget> resolve_dot_call_target(std::string_view col_name, const engine::PromotedSheet& sheet) {
  auto it = sheet.labels.find(col_name);
  if (it == sheet.labels.end()) return std::nullopt;
  return DotCallTarget{sheet.sheet_id, sheet.key_col, it->second};
}

std::optional<DotCallTarget> dot_call_target(const SolveContext& ctx, const Expr::DotCall& call) {
  if (!ctx.promoted_sheets) return std::nullopt;
  // The sheet name as written in the call is normalised by written_key before the lookup; the raw
  // text is not used as a key.
  auto entry = ctx.promoted_sheets->find(lang::written_key(call.sheet));
  if (entry == ctx.promoted_sheets->end()) return std::nullopt;
  return resolve_dot_call_target(call.col, entry->second);
}

// `sheet` and `row` place the formula being walked: references without a sheet of their own
// resolve on `sheet`, and this-row references use `row`. A cross-sheet node brings its own sheet
// id and ignores both.
WalkResult walk_dependencies(SolveContext& ctx, const CellReadConnection& conn, ComputeState& state,
                             std::string_view sheet, std::string_view row, const Expr& expr) {
  switch (expr.kind()) {
    case Expr::Kind::Number:
    case Expr::Kind::Text:
    case Expr::Kind::Bool: return {};
    case Expr::Kind::Ref: {
      const auto& r = std::get<Expr::Ref>(expr.node).ref;
      if (r.row.is_bound() && r.col.is_bound()) return compute_at(ctx, conn, state, sheet, r.row.id(), r.col.id());
      return {};
    }
    case Expr::Kind::Range: {
      const auto& r = std::get<Expr::Range>(expr.node);
      return walk_range(ctx, conn, state, sheet, r.start, r.end);
    }
    case Expr::Kind::StructuredRef: {
      const auto& s = std::get<Expr::StructuredRef>(expr.node);
      // Only references with a stored column id qualify, since own_row_ref probes the layout by
      // id; a reference by label has to go through the label index below.
      if (s.this_row && s.col_id && !ctx.switches.fast_roads_off) {
        const OwnRowRef own = own_row_ref(ctx, state, sheet, row, *s.col_id);
        if (own.absent) return {};
        if (own.id) {
          auto r = compute_cell(ctx, conn, state, *own.id);
          QW_TRY(r);
          return {};
        }
      }
      const auto col = structured_ref_column(ctx, sheet, s);
      if (!col) return {};
      if (s.this_row) {
        if (const auto id = own_row_cell(ctx, state, sheet, row, *col)) {
          auto r = compute_cell(ctx, conn, state, *id);
          QW_TRY(r);
          return {};
        }
        return compute_at(ctx, conn, state, sheet, row, *col);
      }
      // Without this_row the reference stands for the whole column. The id is copied because the
      // view may point into the label index while cells are computed.
      return compute_column(ctx, conn, state, sheet, std::string(*col));
    }
    case Expr::Kind::Unary:
    case Expr::Kind::Binary: {
      // An operator chain nests as deep as it is long: its operands are
      // taken from a work list, left to right.
      std::vector<const Expr*> todo{&expr};
      while (!todo.empty()) {
        const Expr* e = todo.back();
        todo.pop_back();
        if (const auto* u = std::get_if<Expr::Unary>(&e->node)) {
          todo.push_back(u->arg.get());
        } else if (const auto* b = std::get_if<Expr::Binary>(&e->node)) {
          // The right side is pushed first so that the left one is popped first. For (a - b) + c
          // the list holds c and (a - b), then c, b, a, and the operands are walked as a, b, c,
          // which also decides whose error is returned.
          todo.push_back(b->rhs.get());
          todo.push_back(b->lhs.get());
        } else {
          // Only nodes that are not operators recurse, so the depth grows with nested calls and
          // not with the length of a chain.
          QW_TRY(walk_dependencies(ctx, conn, state, sheet, row, *e));
        }
      }
      return {};
    }
    case Expr::Kind::Call: return walk_all(ctx, conn, state, sheet, row, std::get<Expr::Call>(expr.node).args);
    case Expr::Kind::DotCall: {
      const auto& d = std::get<Expr::DotCall>(expr.node);
      // Arguments come before the lookup columns here, so an argument's error wins over one from
      // the lookup sheet.
      QW_TRY(walk_all(ctx, conn, state, sheet, row, d.args));
      return lookup_step(ctx, conn, state, d);
    }
    case Expr::Kind::CrossSheetRef: {
      const auto& data = *std::get<Expr::CrossSheetRef>(expr.node).data;
      const auto& t = data.target.v;
      if (const auto* c = std::get_if<lang::CrossTarget::Cell>(&t)) {
        if (c->ref.row.is_bound() && c->ref.col.is_bound()) {
          return compute_at(ctx, conn, state, data.sheet_id, c->ref.row.id(), c->ref.col.id());
        }
        return {};
      }
      if (const auto* r = std::get_if<lang::CrossTarget::Range>(&t)) {
        const auto [start, end] = range_corners(*r);
        return walk_range(ctx, conn, state, data.sheet_id, start, end);
      }
      const auto& w = std::get<lang::CrossTarget::WholeColumn>(t);
      if (w.col.is_bound()) return compute_column(ctx, conn, state, data.sheet_id, w.col.id());
      return {};
    }
    case Expr::Kind::ScopedCall:
      return scoped_call(ctx, conn, state, sheet, row, std::get<Expr::ScopedCall>(expr.node));
  }
  return {};
}

WalkResult walk_range(SolveContext& ctx, const CellReadConnection& conn, ComputeState& state,
                      std::string_view sheet, const lang::RefPart& start, const lang::RefPart& end) {
  const auto rect = range_rectangle(ctx, sheet, start, end);
  if (!rect) return {};
  const RangeKey& key = *rect;
  const engine::BoundSheet& bs = ctx.binder.sheets()[key.sheet_slot];
  // The cells are already computed, so a repeated reference skips the loops and at most has to
  // record its link to an open cycle.
  if (state.done_ranges.contains(key)) {
    // While a cycle may be open, what reads the rectangle joins the open
    // cells in it.
    if (state.cycles.linking()) {
      // Slots count across sheets, so the column bounds are shifted by the base slot: with base
      // slot 40 and columns 1 to 3, open cells in slots 41 to 43 match if their row also fits.
      // Exotic ids are ruled out before slot and row are looked at.
      state.cycles.read_open([&](CellId c) {
        return !c.is_exotic() && c.slot() >= bs.base_slot + key.col_lo && c.slot() <= bs.base_slot + key.col_hi &&
               c.row() >= key.row_lo && c.row() <= key.row_hi;
      });
    }
    return {};
  }
  for (std::uint32_t row = key.row_lo; row <= key.row_hi; ++row) {
    for (std::uint32_t col = key.col_lo; col <= key.col_hi; ++col) {
      auto r = compute_cell(ctx, conn, state, CellId::framed(bs.base_slot + col, row));
      QW_TRY(r);
    }
  }
  // Recorded only here, after both loops: an entry made earlier would let a pass that stopped on
  // an error count as complete.
  state.done_ranges.insert(key);
  return {};
}

// Takes one of three roads: by id, row by row, when the binder has no position for the column; the
// exception cells alone when a slab holds it; otherwise each row of its slot.
WalkResult compute_column(SolveContext& ctx, const CellReadConnection& conn, ComputeState& state,
                          std::string_view sheet, std::string_view col) {
  auto k = ctx.binder.sheet_index(sheet);
  std::optional<std::uint32_t> pos;
  if (k) pos = ctx.binder.sheets()[*k].layout->column_index(col);
  auto layout_it = ctx.layouts.find(sheet);
  // Without a position there is no slot, and so no key for done_columns: another reference to such
  // a column goes through its rows again.
  if (!k || !pos) {
    if (layout_it == ctx.layouts.end()) return {};
    // Not in the frozen layout: by id, interned where needed, and not recorded.
    const engine::LayoutHandle layout = layout_it->second;
    for (const std::string& row : layout->rows()) {
      QW_TRY(compute_at(ctx, conn, state, sheet, row, col));
    }
    return {};
  }
  const engine::BoundSheet& bs = ctx.binder.sheets()[*k];
  // The slot names the column across all bound sheets and serves as key for done_columns and slabs
  // as well as for framing its cells.
  const std::uint32_t slot = bs.base_slot + *pos;
  if (state.done_columns.contains(slot)) {
    // As for a rectangle: what reads the column joins the open cells in it.
    if (state.cycles.linking()) state.cycles.read_open([&](CellId c) { return !c.is_exotic() && c.slot() == slot; });
    return {};
  }
  if (auto slab = ctx.slabs.find(slot); slab != ctx.slabs.end()) {
    // The literal cells stay in the slab; only formula cells need computing,
    // in row order as a column without a slab is walked: when several of its
    // cells cannot be read, the one reported is the first in the column,
    // whichever order the scan met them in.
    auto exceptions = slab->second.exception_positions;
    // This sorts a local copy and leaves the slab's own list as it was. Exceptions met at
    // positions 7, 2, 5 are computed as 2, 5, 7.
    std::stable_sort(exceptions.begin(), exceptions.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& e : exceptions) {
      auto r = compute_cell(ctx, conn, state, e.second);
      QW_TRY(r);
    }
  } else if (layout_it != ctx.layouts.end()) {
    const std::uint32_t rows = layout_it->second->row_count();
    for (std::uint32_t row = 0; row < rows; ++row) {
      auto r = compute_cell(ctx, conn, state, CellId::framed(slot, row));
      QW_TRY(r);
    }
  }
  // Reached only when no cell failed, so a column cut short by an error is walked again at its
  // next reference.
  state.done_columns.insert(slot);
  return {};
}

// Takes no sheet or row because a dot call names its lookup sheet itself. References met on the
// way are passed over; scoped_call computes those by name before calling this.
WalkResult walk_lookup_calls(SolveContext& ctx, const CellReadConnection& conn, ComputeState& state,
                             const Expr& expr) {
  switch (expr.kind()) {
    case Expr::Kind::Unary: return walk_lookup_calls(ctx, conn, state, *std::get<Expr::Unary>(expr.node).arg);
    case Expr::Kind::Binary: {
      const auto& b = std::get<Expr::Binary>(expr.node);
      QW_TRY(walk_lookup_calls(ctx, conn, state, *b.lhs));
      return walk_lookup_calls(ctx, conn, state, *b.rhs);
    }
    case Expr::Kind::Call:
      for (const Expr& a : std::get<Expr::Call>(expr.node).args) {
        QW_TRY(walk_lookup_calls(ctx, conn, state, a));
      }
      return {};
    case Expr::Kind::DotCall: {
      const auto& d = std::get<Expr::DotCall>(expr.node);
      // The call's own columns come before any dot calls nested in its arguments, the reverse of
      // the order in walk_dependencies.
      QW_TRY(lookup_step(ctx, conn, state, d));
      for (const Expr& a : d.args) {
        QW_TRY(walk_lookup_calls(ctx, conn, state, a));
      }
      return {};
    }
    default: return {};
  }
}

}  // namespace qw::cascade::solver
