#include "cascade/eval/evaluator.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "cascade/eval/column_aggregate.hpp"
#include "cascade/eval/cross_sheet_ref.hpp"
#include "cascade/eval/dispatch.hpp"
#include "cascade/eval/dot_call.hpp"
#include "cascade/eval/operators.hpp"
#include "cascade/eval/scoped_call.hpp"
#include "cascade/lang/builtins.hpp"

namespace qw::cascade::eval {
namespace {

using lang::BinaryOp;
using lang::Expr;
using lang::RefPart;

// Keyed lookups and scoped calls evaluate their arguments through evaluate();
// the depth they were reached at carries over, so the bound holds across them.
// Their frames are far larger than an operator's, so each counts as
// kEntryWeight levels (the parser's 64 levels of nesting still fit).
thread_local std::uint32_t t_entry_depth = 0;
constexpr std::uint32_t kEntryWeight = 16;

class EntryDepth {
 public:
  explicit EntryDepth(std::uint32_t depth) : saved_(t_entry_depth) { t_entry_depth = depth; }
  ~EntryDepth() { t_entry_depth = saved_; }
  EntryDepth(const EntryDepth&) = delete;
  EntryDepth& operator=(const EntryDepth&) = delete;

 private:
  std::uint32_t saved_;
};

EvalValue error_value(FormulaError e) { return EvalValue(CellValue::error(std::move(e))); }
EvalValue range_as_scalar() { return error_value(FormulaError::value(std::string(kRangeAsScalar))); }

class Evaluator {
 public:
  explicit Evaluator(const Context& ctx) : ctx_(ctx), home_(find_layout(ctx.layouts, ctx.sheet_id)) {
    // Framed ids can be formed from the context's positions only when the
    // binder froze this very layout for the home sheet.
    if (home_ != nullptr && ctx.cells.is_memo() && ctx.binder != nullptr) {
      if (auto k = ctx.binder->sheet_index(ctx.sheet_id)) {
        const engine::BoundSheet& bound = ctx.binder->sheets()[*k];
        home_base_slot_ = bound.base_slot;
        home_framed_ = bound.layout.get() == home_;
        home_bound_ = true;
      }
    }
  }

  EvalValue eval(const Expr& e, std::uint32_t depth) {
    if (depth > kMaxEvalDepth) {
      return error_value(
          FormulaError::value(fmt::format("formula nested too deep to evaluate (>{} levels)", kMaxEvalDepth)));
    }
    switch (e.kind()) {
      case Expr::Kind::Number:
        return EvalValue(CellValue::number(std::get<Expr::Number>(e.node).value));
      case Expr::Kind::Text:
        return EvalValue(CellValue::text(std::get<Expr::Text>(e.node).value));
      case Expr::Kind::Bool:
        return EvalValue(CellValue::boolean(std::get<Expr::Bool>(e.node).value));
      case Expr::Kind::Ref:
        return eval_ref(std::get<Expr::Ref>(e.node).ref);
      case Expr::Kind::Range:
        return eval_range(std::get<Expr::Range>(e.node));
      case Expr::Kind::StructuredRef:
        return eval_structured(std::get<Expr::StructuredRef>(e.node));
      case Expr::Kind::Unary:
      case Expr::Kind::Binary:
        return eval_operator(e, depth);
      case Expr::Kind::Call:
        return eval_call(std::get<Expr::Call>(e.node), depth);
      case Expr::Kind::DotCall: {
        const EntryDepth entry(depth + kEntryWeight);
        const auto& d = std::get<Expr::DotCall>(e.node);
        return evaluate_dot_call(d.sheet, d.col, d.args, ctx_);
      }
      case Expr::Kind::CrossSheetRef: {
        const lang::CrossSheetRefData& x = *std::get<Expr::CrossSheetRef>(e.node).data;
        return evaluate_cross_sheet_ref(x.sheet_id, x.target, ctx_);
      }
      case Expr::Kind::ScopedCall: {
        const EntryDepth entry(depth + kEntryWeight);
        const auto& c = std::get<Expr::ScopedCall>(e.node);
        return EvalValue(evaluate_scoped_call(c.fn_name, lang::ScopeSet::from_filters(c.scope), c.args, ctx_));
      }
    }
    return error_value(FormulaError::value("unknown expression"));
  }

 private:
  EvalValue read_one(std::string_view row_id, std::string_view col_id) {
    if (auto v = ctx_.read_cell(ctx_.sheet_id, row_id, col_id)) return EvalValue(std::move(*v));
    return EvalValue(CellValue::empty());
  }

  EvalValue eval_ref(const RefPart& ref) {
    // A part kept by position does not save a cell whose other part is gone.
    const bool by_position = !ref.row.is_bound() || !ref.col.is_bound();
    if (by_position && home_ != nullptr && names_lost_cell(*home_, ref.row, ref.col)) {
      return error_value(FormulaError::ref());
    }
    if (!ref.row.is_bound()) {
      return error_value(FormulaError::name(fmt::format("row {} out of range", ref.row.position())));
    }
    if (!ref.col.is_bound()) {
      return error_value(FormulaError::name(
          fmt::format("column {} out of range", lang::column_number_letters(ref.col.position()))));
    }
    const std::string& row_id = ref.row.id();
    const std::string& col_id = ref.col.id();
    if (home_ == nullptr) return read_one(row_id, col_id);
    const auto r = home_row_index(row_id);
    const auto c = home_->column_index(col_id);
    if (!r || !c) return error_value(FormulaError::ref());
    if (home_framed_) return read_framed(*r, *c);
    return read_one(row_id, col_id);
  }

  // A home-sheet cell at known positions of the layout the binder froze: the
  // same CellId Binder::lookup would give, formed without probing it.
  EvalValue read_framed(std::uint32_t r, std::uint32_t c) {
    if (const CellValue* v = ctx_.find_cell_by_id(engine::CellId::framed(home_base_slot_ + c, r))) {
      // Numbers, the usual case, skip the general variant copy.
      if (v->is_number()) return EvalValue(CellValue::number(v->as_number()));
      return EvalValue(*v);
    }
    return EvalValue(CellValue::empty());
  }

  // A home-sheet cell by ids, read like read_one.
  EvalValue read_home(std::string_view row_id, std::string_view col_id) {
    if (home_framed_) {
      const auto r = home_row_index(row_id);
      const auto c = home_->column_index(col_id);
      if (r && c) return read_framed(*r, *c);
    }
    return read_one(row_id, col_id);
  }

  // Per-row formulas name their own row again and again; remember the last
  // row resolved in this evaluation, and try the context's row hint, before
  // probing the layout's row index.
  std::optional<std::uint32_t> home_row_index(std::string_view row_id) {
    if (last_row_ && engine::ids_equal(last_row_id_, row_id)) return last_row_;
    const auto& rows = home_->rows();
    if (ctx_.row_hint && *ctx_.row_hint < rows.size() && engine::ids_equal(rows[*ctx_.row_hint], row_id)) {
      last_row_ = *ctx_.row_hint;
    } else {
      last_row_ = home_->row_index(row_id);
    }
    last_row_id_ = row_id;
    return last_row_;
  }

  EvalValue eval_range(const Expr::Range& range) {
    if (home_ == nullptr) return EvalValue::range({}, 0, 0);
    const RefPart& a = range.start;
    const RefPart& b = range.end;
    if (!a.row.is_bound() || !a.col.is_bound() || !b.row.is_bound() || !b.col.is_bound()) {
      return error_value(FormulaError::ref());
    }
    const auto r1 = home_->row_index(a.row.id());
    const auto c1 = home_->column_index(a.col.id());
    const auto r2 = home_->row_index(b.row.id());
    const auto c2 = home_->column_index(b.col.id());
    if (!r1 || !c1 || !r2 || !c2) return error_value(FormulaError::ref());
    const std::uint32_t top = std::min(*r1, *r2);
    const std::uint32_t bottom = std::max(*r1, *r2);
    const std::uint32_t left = std::min(*c1, *c2);
    const std::uint32_t right = std::max(*c1, *c2);
    const std::uint32_t rows = bottom - top + 1;
    const std::uint32_t cols = right - left + 1;

    std::vector<CellValue> values;
    const std::uint64_t cells = std::uint64_t{rows} * cols;
    if (cells <= kRangeReserveLimit) values.reserve(static_cast<std::size_t>(cells));
    if (home_bound_) {
      for (std::uint32_t r = top; r <= bottom; ++r) {
        for (std::uint32_t c = left; c <= right; ++c) {
          const CellValue* v = ctx_.find_cell_by_id(engine::CellId::framed(home_base_slot_ + c, r));
          values.push_back(v ? *v : CellValue::empty());
        }
      }
    } else {
      const auto row_ids = home_->rows_between(top, bottom);
      const auto col_ids = home_->columns_between(left, right);
      for (const std::string& row : row_ids) {
        for (const std::string& col : col_ids) {
          auto v = ctx_.read_cell(ctx_.sheet_id, row, col);
          values.push_back(v ? std::move(*v) : CellValue::empty());
        }
      }
    }
    return EvalValue::range(std::move(values), rows, cols);
  }

  EvalValue eval_structured(const Expr::StructuredRef& s) {
    std::string_view col_id;
    if (s.col_id) {
      // The home layout found once per evaluation, not again per reference.
      const engine::SheetLayout& layout = home_ != nullptr ? *home_ : layout_of_sheet(ctx_.layouts, ctx_.sheet_id);
      if (!layout.contains_column(*s.col_id)) return error_value(FormulaError::ref());
      col_id = *s.col_id;
    } else {
      auto it = ctx_.column_labels->find(s.col_name);
      if (it == ctx_.column_labels->end()) {
        return error_value(FormulaError::name(fmt::format("unknown column '{}'", s.col_name)));
      }
      col_id = it->second;
    }
    if (s.this_row) return read_home(ctx_.row_id, col_id);
    std::vector<CellValue> values = read_whole_column(ctx_, col_id);
    const auto n = static_cast<std::uint32_t>(values.size());
    return EvalValue::range(std::move(values), n, 1);
  }

  // Short operator trees, the usual case, are evaluated by plain recursion;
  // past kRecursiveOperators nested operators the rest of the tree goes to
  // the work list below, so the stack stays bounded for chains of any length.
  static constexpr int kRecursiveOperators = 32;

  EvalValue eval_operator(const Expr& e, std::uint32_t depth) {
    if (operator_nesting_ >= kRecursiveOperators) return eval_operators(e, depth);
    ++operator_nesting_;
    EvalValue result;
    if (const auto* u = std::get_if<Expr::Unary>(&e.node)) {
      result = apply_unary(u->op, eval(*u->arg, depth + 1));
    } else {
      const auto& b = std::get<Expr::Binary>(e.node);
      EvalValue lhs = eval(*b.lhs, depth + 1);
      if (lhs.is_error()) {
        result = std::move(lhs);  // the left error wins; rhs is not evaluated
      } else {
        result = apply_binary(b.op, lhs, eval(*b.rhs, depth + 1));
      }
    }
    --operator_nesting_;
    return result;
  }

  // A tree of prefix signs and binary operators, walked with a work list so
  // chains of any length take no stack: descend to the leftmost operand,
  // then climb back, evaluating each right operand on the way. The operands
  // that are not operators are evaluated by `eval`, one level deeper.
  EvalValue eval_operators(const Expr& root, std::uint32_t depth) {
    struct Pending {
      const Expr* node;
      EvalValue lhs;          // a Binary node's left value, once known
      bool has_lhs = false;
    };
    std::vector<Pending> stack;
    const Expr* next = &root;
    while (true) {
      while (next->kind() == Expr::Kind::Unary || next->kind() == Expr::Kind::Binary) {
        stack.push_back({next, EvalValue(), false});
        next = next->kind() == Expr::Kind::Unary ? std::get<Expr::Unary>(next->node).arg.get()
                                                 : std::get<Expr::Binary>(next->node).lhs.get();
      }
      EvalValue value = eval(*next, depth + 1);
      next = nullptr;
      while (next == nullptr) {
        if (stack.empty()) return value;
        Pending& top = stack.back();
        if (top.node->kind() == Expr::Kind::Unary) {
          value = apply_unary(std::get<Expr::Unary>(top.node->node).op, std::move(value));
          stack.pop_back();
          continue;
        }
        const auto& b = std::get<Expr::Binary>(top.node->node);
        if (!top.has_lhs) {
          if (value.is_error()) {  // the left error wins; rhs is not evaluated
            stack.pop_back();
            continue;
          }
          top.lhs = std::move(value);
          top.has_lhs = true;
          next = b.rhs.get();
          continue;
        }
        value = apply_binary(b.op, top.lhs, value);
        stack.pop_back();
      }
    }
  }

  static EvalValue apply_unary(lang::UnaryOp op, EvalValue v) {
    if (v.is_range()) return range_as_scalar();
    const CellValue& c = v.scalar();
    if (c.is_error()) return v;
    auto x = to_number(c);
    if (!x) return error_value(std::move(x.error()));
    return EvalValue(CellValue::number(op == lang::UnaryOp::Neg ? -*x : *x));
  }

  // Both operands evaluated; the left one is no error.
  static EvalValue apply_binary(BinaryOp op, const EvalValue& lhs, const EvalValue& rhs) {
    const bool arithmetic = is_arithmetic(op);
    if (arithmetic && (lhs.is_range() || rhs.is_range())) {
      if (rhs.is_error()) return rhs;
      return apply_elementwise(op, lhs, rhs);
    }
    if (lhs.is_range() || rhs.is_range()) return range_as_scalar();
    if (rhs.is_error()) return rhs;
    const CellValue& l = lhs.scalar();
    const CellValue& r = rhs.scalar();
    if (arithmetic) return EvalValue(apply_arithmetic(op, l, r));
    if (op == BinaryOp::Concat) return EvalValue(concat_values(l, r));
    return EvalValue(CellValue::boolean(comparison_holds(op, compare_values(l, r))));
  }

  EvalValue eval_call(const Expr::Call& call, std::uint32_t depth) {
    if (auto folded = try_column_aggregate(call.name, call.args, ctx_)) {
      broken_call_ = nullptr;
      return EvalValue(std::move(*folded));
    }
    Args args;
    args.reserve(call.args.size());
    std::optional<std::size_t> broken;
    for (const Expr& a : call.args) {
      args.push_back(eval(a, depth + 1));
      if (broken || !args.back().is_error()) continue;
      // A call that gave a broken reference's error whole passes it on as
      // one: read as a one-cell list, the error would lose to a shape check
      // that depends on how many rows a range holds today.
      const auto* inner = std::get_if<Expr::Call>(&a.node);
      if ((inner != nullptr && inner == broken_call_) || is_broken_reference(a, args.back(), ctx_)) {
        broken = args.size() - 1;
      }
    }
    std::optional<CellValue> gone;
    if (broken && builtin_reads_ranges(call.name)) gone = args[*broken].scalar();
    CellValue out = call_builtin(call.name, std::move(args), &ctx_, broken);
    broken_call_ = gone && out.is_error() && out.as_error() == gone->as_error() ? &call : nullptr;
    return EvalValue(std::move(out));
  }

  const Context& ctx_;
  const engine::SheetLayout* home_;
  std::uint32_t home_base_slot_ = 0;
  bool home_bound_ = false;   // the binder knows the home sheet
  bool home_framed_ = false;  // ... and froze the context's own layout for it
  std::string_view last_row_id_;
  std::optional<std::uint32_t> last_row_;
  int operator_nesting_ = 0;  // operator levels now open on the stack
  // The call last evaluated, when it gave a broken reference's error whole.
  const Expr::Call* broken_call_ = nullptr;
};

// Written as one cell whose row or column has since gone (deleted with its
// sheet, or on its own): the node evaluated to #REF! for that, not for what a
// cell holds.
bool names_lost_single_cell(const Expr& e, const Context& ctx) {
  switch (e.kind()) {
    case Expr::Kind::Ref: {
      const engine::SheetLayout* home = find_layout(ctx.layouts, ctx.sheet_id);
      const RefPart& ref = std::get<Expr::Ref>(e.node).ref;
      return home != nullptr && names_lost_cell(*home, ref.row, ref.col);
    }
    case Expr::Kind::StructuredRef: {
      const auto& s = std::get<Expr::StructuredRef>(e.node);
      if (!s.this_row || !s.col_id) return false;
      return !layout_of_sheet(ctx.layouts, ctx.sheet_id).contains_column(*s.col_id);
    }
    case Expr::Kind::CrossSheetRef: {
      const lang::CrossSheetRefData& x = *std::get<Expr::CrossSheetRef>(e.node).data;
      const auto* cell = std::get_if<lang::CrossTarget::Cell>(&x.target.v);
      if (cell == nullptr) return false;
      if (names_lost_cell(layout_of_sheet(ctx.layouts, x.sheet_id), cell->ref.row, cell->ref.col)) return true;
      return (!cell->ref.row.is_bound() || !cell->ref.col.is_bound()) && sheet_deleted(ctx, x.sheet_id);
    }
    default: return false;
  }
}

}  // namespace

bool names_lost_cell(const engine::SheetLayout& layout, const lang::RowBinding& row, const lang::ColBinding& col) {
  if (row.is_bound() ? !layout.contains_row(row.id()) : lang::grown_over(row.position(), layout.row_count())) {
    return true;
  }
  return col.is_bound() ? !layout.contains_column(col.id()) : lang::grown_over(col.position(), layout.column_count());
}

bool is_broken_reference(const lang::Expr& arg, const EvalValue& value, const Context& ctx) {
  if (!value.is_error()) return false;
  return lang::written_as_range(arg) || names_lost_single_cell(arg, ctx);
}

EvalValue evaluate(const lang::Expr& expr, const Context& ctx) {
  if (ctx.cells.is_memo()) (void)ctx.memo_binder();  // a Memo view needs its binder
  try {
    return Evaluator(ctx).eval(expr, t_entry_depth);
  } catch (const std::bad_alloc&) {
    // A formula that asks for more memory than there is fails alone; the
    // process and the other cells go on.
    return error_value(FormulaError::value("out of memory while evaluating the formula"));
  }
}

bool is_simple_arithmetic(const lang::Expr& expr) {
  // Walk with an explicit stack: trees built in code may be deep.
  std::vector<const Expr*> todo{&expr};
  while (!todo.empty()) {
    const Expr* e = todo.back();
    todo.pop_back();
    switch (e->kind()) {
      case Expr::Kind::Number:
      case Expr::Kind::StructuredRef:
        break;
      case Expr::Kind::Binary: {
        const auto& b = std::get<Expr::Binary>(e->node);
        if (b.op != BinaryOp::Add && b.op != BinaryOp::Sub && b.op != BinaryOp::Mul && b.op != BinaryOp::Div) {
          return false;
        }
        todo.push_back(b.lhs.get());
        todo.push_back(b.rhs.get());
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace qw::cascade::eval
