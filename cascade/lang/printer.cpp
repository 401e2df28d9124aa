#include "cascade/lang/printer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "base/unicode.hpp"
#include "cascade/lang/builtins.hpp"
#include "cascade/lang/parser.hpp"
#include "cascade/lang/number_text.hpp"

namespace qw::cascade::lang {
namespace {

constexpr std::string_view kRefError = "#REF!";


struct OpInfo {
  int own;
  int left;
  int right;
};

constexpr OpInfo op_info(BinaryOp op) {
  switch (op) {
    case BinaryOp::Add:
    case BinaryOp::Sub: return {3, 3, 4};
    case BinaryOp::Mul:
    case BinaryOp::Div: return {4, 4, 5};
    case BinaryOp::Pow: return {5, 6, 5};
    case BinaryOp::Concat: return {2, 2, 3};
    default: return {1, 1, 2};
  }
}

// The bare-name test shared by both sheet-quoting rules.
bool bare_name(std::string_view name) {
  if (name.empty() || !base::ascii_is_alpha(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!base::ascii_is_alpha(c) && !base::ascii_is_digit(c) && c != '_') return false;
  }
  if (name.size() == 4 || name.size() == 5) {
    std::string upper(name);
    for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    if (upper == "TRUE" || upper == "FALSE") return false;
  }
  return true;
}

std::size_t leading_letters(std::string_view name) {
  std::size_t i = 0;
  while (i < name.size() && base::ascii_is_alpha(name[i])) ++i;
  return i;
}

// Cross-sheet references: "Q1" stays bare (the lexer reads letters+digits
// followed by "!" as a name), "Q1Totals" does not.
bool cross_sheet_bare(std::string_view name) {
  if (!bare_name(name)) return false;
  std::size_t i = leading_letters(name);
  if (i < name.size() && base::ascii_is_digit(name[i])) {
    while (i < name.size() && base::ascii_is_digit(name[i])) ++i;
    if (i < name.size()) return false;
  }
  return true;
}

// Keyed lookups: letters followed by a digit would lex as a cell reference,
// and a function name before "." starts a scoped call.
bool dot_call_bare(std::string_view name) {
  if (!bare_name(name)) return false;
  const std::size_t i = leading_letters(name);
  if (i < name.size() && base::ascii_is_digit(name[i])) return false;
  return !is_builtin_function(name);
}

void append_sheet_name(std::string& out, std::string_view name, bool bare) {
  if (bare) {
    out.append(name);
    return;
  }
  out.push_back('\'');
  for (char c : name) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
}

// One corner of a reference as it prints: a part's own coordinates, or for a
// range whose ends stand crossed, the row of one end with the column of the
// other (each with its own "$" mark).
struct Corner {
  const RowBinding& row;
  const ColBinding& col;
  bool row_abs;
  bool col_abs;
};

template <typename Part>
Corner corner_of(const Part& row, const Part& col) {
  return Corner{row.row, col.col, row.row_abs, col.col_abs};
}

void append_a1(std::string& out, const Corner& p, const LayoutView& layout, bool home_form) {
  auto letters = col_binding_letters(p.col, layout);
  auto row = row_binding_number(p.row, layout);
  // A position kept past the sheet's end that the sheet has since grown over
  // would bind, typed again, to a cell the formula never read: it prints as
  // gone, as it computes.
  if (!p.col.is_bound() && grown_over(p.col.position(), layout.column_count())) letters.reset();
  if (!p.row.is_bound() && grown_over(p.row.position(), layout.row_count())) row.reset();
  if (letters && row) {
    if (p.col_abs) out.push_back('$');
    out.append(*letters);
    if (p.row_abs) out.push_back('$');
    base::append_uint(out, *row);
    return;
  }
  if (home_form) {
    if (p.col_abs) out.push_back('$');
    if (letters) out.append(*letters);
  } else if (letters) {
    if (p.col_abs) out.push_back('$');
    out.append(*letters);
  }
  out.append(kRefError);
}

template <typename Part>
void append_a1(std::string& out, const Part& p, const LayoutView& layout, bool home_form) {
  append_a1(out, corner_of(p, p), layout, home_form);
}

// The 1-based column number of a binding (Unbound(n): n, 0 as 1), or none.
std::optional<std::uint64_t> col_binding_number(const ColBinding& col, const LayoutView& layout) {
  if (!col.is_bound()) return std::max<std::uint64_t>(col.position(), 1);
  const auto i = layout.column_index(col.id());
  if (!i) return std::nullopt;
  return std::uint64_t{*i} + 1;
}

// Which axes of a range stand crossed (its start below, or right of, its
// end); none unless all four coordinates resolve: a gone part keeps the
// range as it stands.
struct RangeCrossing {
  bool rows = false;
  bool cols = false;
};

template <typename Part>
RangeCrossing crossing_of(const Part& start, const Part& end, const LayoutView& layout) {
  const auto r0 = row_binding_number(start.row, layout);
  const auto r1 = row_binding_number(end.row, layout);
  const auto c0 = col_binding_number(start.col, layout);
  const auto c1 = col_binding_number(end.col, layout);
  if (!r0 || !r1 || !c0 || !c1) return {};
  return RangeCrossing{*r0 > *r1, *c0 > *c1};
}

// A range prints top-left corner first, whichever way round its ends stand.
template <typename Part>
void append_range(std::string& out, const Part& start, const Part& end, const LayoutView& layout, bool home_form) {
  const RangeCrossing crossed = crossing_of(start, end, layout);
  const Part& top = crossed.rows ? end : start;
  const Part& bottom = crossed.rows ? start : end;
  const Part& left = crossed.cols ? end : start;
  const Part& right = crossed.cols ? start : end;
  append_a1(out, corner_of(top, left), layout, home_form);
  out.push_back(':');
  append_a1(out, corner_of(bottom, right), layout, home_form);
}

template <typename Part>
void order_corners(Part& start, Part& end, const LayoutView& layout) {
  const RangeCrossing crossed = crossing_of(start, end, layout);
  if (crossed.rows) {
    std::swap(start.row, end.row);
    std::swap(start.row_abs, end.row_abs);
  }
  if (crossed.cols) {
    std::swap(start.col, end.col);
    std::swap(start.col_abs, end.col_abs);
  }
}

const LayoutView& layout_of(const LayoutLookup& layouts, std::string_view sheet_id) {
  const LayoutView* l = layouts.find(sheet_id);
  return l != nullptr ? *l : empty_layout();
}

// The bracket form of a keyed lookup's column is needed when the name would
// not come back from the dot form: it must lex as one plain name (a letter,
// then letters, digits and "_"; not TRUE or FALSE; letters directly followed
// by digits read as a cell reference), and its canonical form must be `col`.
bool dot_col_bare(std::string_view display, std::string_view col) {
  if (!bare_name(display)) return false;
  const std::size_t i = leading_letters(display);
  if (i < display.size() && base::ascii_is_digit(display[i])) return false;
  return dot_key(display) == col;
}

// A predicate value written bare must read back as the same text: a plain
// name (as for columns above), or a number whose canonical text it is.
bool predicate_value_bare(std::string_view v) {
  if (v.empty()) return false;
  if (base::ascii_is_alpha(v[0])) {
    if (!bare_name(v)) return false;
    const std::size_t i = leading_letters(v);
    return i == v.size() || !base::ascii_is_digit(v[i]);
  }
  std::size_t points = 0;
  for (char c : v) {
    if (c == '.') {
      ++points;
    } else if (!base::ascii_is_digit(c)) {
      return false;
    }
  }
  if (points > 1 || !base::ascii_is_digit(v.front()) || !base::ascii_is_digit(v.back())) return false;
  double d = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), d);
  return r.ec == std::errc() && format_number(d) == v;
}

void append_quoted_text(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

// A name the lexer reads back unchanged between "[:" and "]": not empty, no
// bracket inside, no white space at either end.
bool bracket_name_safe(std::string_view name) {
  return !name.empty() && name.find_first_of("[]") == std::string_view::npos &&
         base::unicode::trim(name).size() == name.size();
}

// Literals the lexer reads as infinity; "inf" would read as a name.
constexpr std::string_view kInfinityLiteral = "1e309";

// Prints with a work list instead of recursion: an entry is either a node to
// print with its minimum precedence or a fixed text to append. Operator
// chains of any length therefore print in constant stack space.
class Printer {
 public:
  Printer(std::string& out, const PrintContext& ctx) : out_(out), ctx_(ctx), todo_(work_list()) {}

  void print(const Expr& root, int min_prec) {
    todo_.clear();
    todo_.push_back({&root, min_prec, {}});
    while (!todo_.empty()) {
      const Item item = todo_.back();
      todo_.pop_back();
      if (item.node == nullptr) {
        out_.append(item.text);
      } else {
        print_node(*item.node, item.min_prec);
      }
    }
    // A list grown by an unusually long chain is released again.
    if (todo_.capacity() > kKeepItems) std::vector<Item>().swap(todo_);
  }

 private:
  struct Item {
    const Expr* node;  // nullptr: append `text`
    int min_prec;
    std::string_view text;
  };
  static constexpr std::size_t kKeepItems = 1024;
  // One list per thread, reused from print to print (a print never starts
  // another one).
  static std::vector<Item>& work_list() {
    thread_local std::vector<Item> list;
    return list;
  }

  void later(const Expr& e, int min_prec) { todo_.push_back({&e, min_prec, {}}); }
  void later(std::string_view text) { todo_.push_back({nullptr, 0, text}); }

  void print_node(const Expr& e, int min_prec) {
    switch (e.kind()) {
      case Expr::Kind::Number: {
        const double v = std::get<Expr::Number>(e.node).value;
        if (std::isinf(v)) {
          if (v < 0) out_.push_back('-');
          out_.append(kInfinityLiteral);
        } else {
          append_formula_number(out_, v);
        }
        break;
      }
      case Expr::Kind::Text:
        append_quoted_text(out_, std::get<Expr::Text>(e.node).value);
        break;
      case Expr::Kind::Bool:
        out_.append(std::get<Expr::Bool>(e.node).value ? "TRUE" : "FALSE");
        break;
      case Expr::Kind::Ref:
        append_a1(out_, std::get<Expr::Ref>(e.node).ref, *ctx_.home, true);
        break;
      case Expr::Kind::Range: {
        const auto& r = std::get<Expr::Range>(e.node);
        append_range(out_, r.start, r.end, *ctx_.home, true);
        break;
      }
      case Expr::Kind::StructuredRef: {
        const auto& s = std::get<Expr::StructuredRef>(e.node);
        // A column that is gone prints as the "#REF!" form: its name would
        // bind again to whichever column bears it later. Only a home layout
        // the caller gave can tell that it is gone.
        const bool gone = s.col_id && ctx_.home != &empty_layout() && !ctx_.home->column_index(*s.col_id);
        const std::string& name = gone ? gone_name() : s.display_name.empty() ? s.col_name : s.display_name;
        // "[" alone would read a leading "@", ":" or '"' of the name as
        // part of the reference; "[@" keeps the same this-row reference.
        const bool needs_at = s.this_row && !name.empty() && (name[0] == '@' || name[0] == ':' || name[0] == '"');
        out_.append(!s.this_row ? "[:" : needs_at ? "[@" : "[");
        out_.append(name);
        out_.push_back(']');
        break;
      }
      case Expr::Kind::Unary: {
        const auto& u = std::get<Expr::Unary>(e.node);
        out_.append(unary_op_symbol(u.op));
        later(*u.arg, 6);
        break;
      }
      case Expr::Kind::Binary: {
        const auto& b = std::get<Expr::Binary>(e.node);
        const OpInfo info = op_info(b.op);
        const bool wrap = info.own < min_prec;
        if (wrap) {
          out_.push_back('(');
          later(")");
        }
        later(*b.rhs, info.right);
        later(binary_op_symbol(b.op));
        later(*b.lhs, info.left);
        break;
      }
      case Expr::Kind::Call: {
        const auto& c = std::get<Expr::Call>(e.node);
        out_.append(c.name);
        args_later(c.args);
        break;
      }
      case Expr::Kind::DotCall: {
        const auto& d = std::get<Expr::DotCall>(e.node);
        const std::string& sheet = d.display_sheet.empty() ? d.sheet : d.display_sheet;
        append_sheet_name(out_, sheet, dot_call_bare(sheet));
        const std::string& col = d.display_col.empty() ? d.col : d.display_col;
        if (dot_col_bare(col, d.col)) {
          out_.push_back('.');
          out_.append(col);
        } else {
          out_.push_back('[');
          append_quoted_text(out_, col);
          out_.push_back(']');
        }
        args_later(d.args);
        break;
      }
      case Expr::Kind::CrossSheetRef:
        print_cross(*std::get<Expr::CrossSheetRef>(e.node).data);
        break;
      case Expr::Kind::ScopedCall: {
        const auto& s = std::get<Expr::ScopedCall>(e.node);
        out_.append(s.display_fn.empty() ? s.fn_name : s.display_fn);
        out_.append(scope_text(s.scope));
        args_later(s.args);
        break;
      }
    }
  }

  // "(" now; the arguments joined by "," and the ")" from the work list.
  void args_later(const std::vector<Expr>& args) {
    out_.push_back('(');
    later(")");
    for (std::size_t i = args.size(); i-- > 0;) {
      later(args[i], 0);
      if (i > 0) later(",");
    }
  }

  void print_cross(const CrossSheetRefData& x) {
    const std::string& sheet = x.display_sheet.empty() ? x.sheet_name : x.display_sheet;
    append_sheet_name(out_, sheet, cross_sheet_bare(sheet));
    out_.push_back('!');
    const LayoutView& layout = layout_of(*ctx_.layouts, x.sheet_id);
    // A reference into a deleted sheet names nothing, a position kept past
    // its end included: printed by its position, it would bind to the next
    // sheet given the name.
    if (x.target.v.index() != 1 && sheet_gone(ctx_.sheet_ids, x.sheet_id)) {
      if (x.target.v.index() == 0) {
        out_.append(kRefError);
      } else {
        out_.append("[:");
        out_.append(kRefError);
        out_.push_back(']');
      }
      return;
    }
    switch (x.target.v.index()) {
      case 0:
        append_a1(out_, std::get<CrossTarget::Cell>(x.target.v).ref, layout, false);
        break;
      case 1: {
        const auto& r = std::get<CrossTarget::Range>(x.target.v);
        append_range(out_, r.start, r.end, layout, false);
        break;
      }
      default: {
        const auto& w = std::get<CrossTarget::WholeColumn>(x.target.v);
        // A column that is gone, on a sheet whose layout is known (an empty
        // one when the sheet is gone too), prints as the "#REF!" form.
        if (w.col.is_bound() && ctx_.layouts->find(x.sheet_id) != nullptr && !layout.column_index(w.col.id())) {
          out_.append("[:");
          out_.append(kRefError);
          out_.push_back(']');
          break;
        }
        // A column given by letters whose name would not find it again (no
        // label, so the name is its id; a "$" mark; a name the brackets
        // cannot hold) prints by its letters, as it was written.
        if (w.col.is_bound() && !w.display_col.empty() &&
            (w.col_abs || w.display_col == w.col.id() || !bracket_name_safe(w.display_col))) {
          if (const auto letters = col_binding_letters(w.col, layout)) {
            for (int side = 0; side < 2; ++side) {
              if (side == 1) out_.push_back(':');
              if (w.col_abs) out_.push_back('$');
              out_.append(*letters);
            }
            break;
          }
        }
        out_.append("[:");
        if (!w.display_col.empty()) {
          out_.append(w.display_col);
        } else if (w.col.is_bound()) {
          out_.append(w.col.id());
        } else {
          out_.append(kRefError);
        }
        out_.push_back(']');
        break;
      }
    }
  }

  static const std::string& gone_name() {
    static const std::string name(kRefError);
    return name;
  }

  std::string& out_;
  const PrintContext& ctx_;
  std::vector<Item>& todo_;
};

// ------------------------------------------------------------------ shifting

enum class Axis { Row, Col };

std::uint32_t axis_count(const LayoutView& l, Axis a) { return a == Axis::Row ? l.row_count() : l.column_count(); }

std::optional<std::uint32_t> axis_index(const LayoutView& l, Axis a, std::string_view id) {
  return a == Axis::Row ? l.row_index(id) : l.column_index(id);
}

const std::string& axis_id(const LayoutView& l, Axis a, std::uint32_t i) {
  return a == Axis::Row ? l.row_id(i) : l.column_id(i);
}

std::uint32_t clamp_position(std::int64_t v) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 1, std::numeric_limits<std::uint32_t>::max()));
}

template <typename B>
void shift_single(B& b, bool abs, std::int32_t d, const LayoutView& l, Axis axis) {
  if (abs) return;
  if (!b.is_bound()) {
    // Moved inside the sheet, it names the cell there, as its text read
    // back does: a position kept unbound inside the sheet names nothing.
    const std::uint32_t m = clamp_position(std::int64_t{b.position()} + d);
    b = m <= axis_count(l, axis) ? B::bound(axis_id(l, axis, m - 1)) : B::unbound(m);
    return;
  }
  const auto i = axis_index(l, axis, b.id());
  if (!i) return;
  const std::int64_t j = std::max<std::int64_t>(std::int64_t{*i} + d, 0);
  if (j < axis_count(l, axis)) {
    b = B::bound(axis_id(l, axis, static_cast<std::uint32_t>(j)));
  } else {
    b = B::unbound(clamp_position(j + 1));
  }
}

template <typename Part>
void shift_cell(Part& p, const LayoutView& l, std::int32_t dr, std::int32_t dc) {
  shift_single(p.row, p.row_abs, dr, l, Axis::Row);
  shift_single(p.col, p.col_abs, dc, l, Axis::Col);
  // A gone row's column moved past the sheet's end is gone too, as the
  // printed form ("E#REF!") reads back; the shifted text then stays put.
  if (p.row.is_bound() && !l.row_index(p.row.id()) && !p.col.is_bound()) {
    p.col = ColBinding::bound(std::string(kGoneId));
  }
}

// Position of a range coordinate: Unbound(n) is n - 1 (0 for 0); a Bound id
// the layout does not hold has none.
template <typename B>
std::optional<std::int64_t> range_position(const B& b, const LayoutView& l, Axis axis) {
  if (!b.is_bound()) return b.position() == 0 ? 0 : std::int64_t{b.position()} - 1;
  const auto i = axis_index(l, axis, b.id());
  if (!i) return std::nullopt;
  return std::int64_t{*i};
}

template <typename B>
void shift_range_coord(B& b, bool abs, std::int32_t d, const LayoutView& l, Axis axis) {
  if (abs) return;
  const std::uint32_t count = axis_count(l, axis);
  if (count == 0) return;
  const auto p = range_position(b, l, axis);
  if (!p) return;
  const std::int64_t q = std::clamp<std::int64_t>(*p + d, 0, std::int64_t{count} - 1);
  b = B::bound(axis_id(l, axis, static_cast<std::uint32_t>(q)));
}

template <typename B>
std::int64_t validation_position(const B& b, const LayoutView& l, Axis axis) {
  return range_position(b, l, axis).value_or(std::int64_t{std::numeric_limits<std::uint32_t>::max()});
}

// The corners move one coordinate at a time and stop at the sheet's edges;
// a move that would turn the range inside out leaves it exactly as it was.
template <typename Part>
void shift_range(Part& start, Part& end, const LayoutView& l, std::int32_t dr, std::int32_t dc) {
  Part s = start;
  Part e = end;
  shift_range_coord(s.row, s.row_abs, dr, l, Axis::Row);
  shift_range_coord(s.col, s.col_abs, dc, l, Axis::Col);
  shift_range_coord(e.row, e.row_abs, dr, l, Axis::Row);
  shift_range_coord(e.col, e.col_abs, dc, l, Axis::Col);
  if (validation_position(e.row, l, Axis::Row) >= validation_position(s.row, l, Axis::Row) &&
      validation_position(e.col, l, Axis::Col) >= validation_position(s.col, l, Axis::Col)) {
    start = std::move(s);
    end = std::move(e);
  }
}

struct Shifter {
  const LayoutView& home;
  const LayoutLookup& layouts;
  std::int32_t dr;
  std::int32_t dc;

  Walk operator()(Expr& e) const {
    switch (e.kind()) {
      case Expr::Kind::Ref:
        shift_cell(std::get<Expr::Ref>(e.node).ref, home, dr, dc);
        break;
      case Expr::Kind::Range: {
        auto& r = std::get<Expr::Range>(e.node);
        shift_range(r.start, r.end, home, dr, dc);
        break;
      }
      case Expr::Kind::CrossSheetRef: {
        CrossSheetRefData& x = *std::get<Expr::CrossSheetRef>(e.node).data;
        const LayoutView& l = layout_of(layouts, x.sheet_id);
        if (auto* c = std::get_if<CrossTarget::Cell>(&x.target.v)) {
          shift_cell(c->ref, l, dr, dc);
        } else if (auto* r = std::get_if<CrossTarget::Range>(&x.target.v)) {
          shift_range(r->start, r->end, l, dr, dc);
        }
        break;
      }
      default:
        break;
    }
    return Walk::Descend;
  }
};

// ------------------------------------------------------------------ renames

}  // namespace

std::optional<std::string> col_binding_letters(const ColBinding& col, const LayoutView& layout) {
  if (!col.is_bound()) return column_number_letters(col.position());
  const auto i = layout.column_index(col.id());
  if (!i) return std::nullopt;
  return column_number_letters(std::uint64_t{*i} + 1);
}

std::optional<std::uint32_t> row_binding_number(const RowBinding& row, const LayoutView& layout) {
  if (!row.is_bound()) return row.position();
  const auto i = layout.row_index(row.id());
  if (!i) return std::nullopt;
  return *i + 1;
}

void order_range_corners(RefPart& start, RefPart& end, const LayoutView& layout) { order_corners(start, end, layout); }
void order_range_corners(CrossRef& start, CrossRef& end, const LayoutView& layout) { order_corners(start, end, layout); }

std::string scope_text(std::span<const ScopeFilter> scope) {
  std::string out;
  for (const ScopeFilter& f : scope) {
    out.push_back('.');
    if (const auto* flag = std::get_if<ScopeFilter::Flag>(&f.v)) {
      out.append(scope_flag_name(flag->flag));
    } else {
      const auto& p = std::get<ScopeFilter::Predicate>(f.v);
      out.append(p.field_key);
      out.push_back('=');
      if (predicate_value_bare(p.value)) {
        out.append(p.value);
      } else {
        append_quoted_text(out, p.value);
      }
    }
  }
  return out;
}

void append_expr(std::string& out, const Expr& e, const PrintContext& ctx, int min_prec) {
  Printer(out, ctx).print(e, min_prec);
}

std::string print_expr(const Expr& e, const PrintContext& ctx, int min_prec) {
  std::string out;
  out.reserve(64);
  append_expr(out, e, ctx, min_prec);
  return out;
}

void shift_expr_refs(Expr& e, const LayoutView& home, const LayoutLookup& layouts, std::int32_t dr,
                     std::int32_t dc) {
  visit_preorder(e, Shifter{home, layouts, dr, dc});
}

std::vector<std::string> shift_raw_formulas(std::span<const ShiftRefItem> items, const ParseContext& parse_ctx,
                                            const PrintContext& print_ctx, const LayoutView& home,
                                            const LayoutLookup& layouts) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const ShiftRefItem& item : items) {
    if (item.raw.empty() || item.raw[0] != '=') {
      out.push_back(item.raw);
      continue;
    }
    auto tree = parse_formula(std::string_view(item.raw).substr(1), parse_ctx);
    if (!tree) {
      out.push_back(item.raw);
      continue;
    }
    shift_expr_refs(*tree, home, layouts, item.dr, item.dc);
    std::string text = "=";
    append_expr(text, *tree, print_ctx, 0);
    out.push_back(std::move(text));
  }
  return out;
}

std::string formula_text_for_tree(std::string_view raw, const Expr& tree, const ParseContext& parse_ctx,
                                  const PrintContext& print_ctx) {
  if (!raw.empty() && raw.front() == '=') {
    if (auto again = parse_formula(raw.substr(1), parse_ctx); again && *again == tree) return std::string(raw);
  }
  std::string text = "=";
  append_expr(text, tree, print_ctx, 0);
  return text;
}

void rename_column_refs(Expr& e, std::optional<std::string_view> column_sheet, bool formula_on_column_sheet,
                        const LabelForms& old_label, const LabelForms& new_label) {
  auto fn = [&](Expr& n) {
    switch (n.kind()) {
      case Expr::Kind::StructuredRef: {
        if (!formula_on_column_sheet) break;
        auto& s = std::get<Expr::StructuredRef>(n.node);
        if (s.col_name == old_label.written) {
          s.col_name = new_label.written;
          s.display_name = new_label.supplied;
        }
        break;
      }
      case Expr::Kind::DotCall: {
        if (!column_sheet) break;
        auto& d = std::get<Expr::DotCall>(n.node);
        if (d.sheet == *column_sheet && d.col == old_label.dot) {
          d.col = new_label.dot;
          d.display_col = new_label.dot;
        }
        break;
      }
      case Expr::Kind::CrossSheetRef: {
        if (!column_sheet) break;
        CrossSheetRefData& x = *std::get<Expr::CrossSheetRef>(n.node).data;
        auto* w = std::get_if<CrossTarget::WholeColumn>(&x.target.v);
        if (w != nullptr && x.sheet_name == *column_sheet &&
            written_key(w->display_col) == old_label.written) {
          w->display_col = new_label.supplied;
        }
        break;
      }
      default:
        break;
    }
    return Walk::Descend;
  };
  visit_preorder(e, fn);
}

void rename_sheet_refs(Expr& e, std::string_view old_upper, std::string_view new_upper, std::string_view new_supplied,
                       std::optional<std::string_view> sheet_id) {
  auto fn = [&](Expr& n) {
    if (auto* d = std::get_if<Expr::DotCall>(&n.node)) {
      if (d->sheet == old_upper) {
        d->sheet = new_upper;
        d->display_sheet = new_supplied;
      }
    } else if (auto* c = std::get_if<Expr::CrossSheetRef>(&n.node)) {
      CrossSheetRefData& x = *c->data;
      const bool other = x.sheet_id == kGoneId || (sheet_id && x.sheet_id != *sheet_id);
      if (!other && x.sheet_name == old_upper) {
        x.sheet_name = new_upper;
        x.display_sheet = new_supplied;
      }
    }
    return Walk::Descend;
  };
  visit_preorder(e, fn);
}

std::vector<std::string> qualified_cell_names(std::string_view sheet_name, std::uint32_t col_index,
                                              std::span<const std::uint32_t> row_indexes) {
  std::vector<std::string> out;
  out.reserve(row_indexes.size());
  for (std::uint32_t row : row_indexes) {
    std::string name(sheet_name);
    name.push_back('!');
    name.append(a1_address(row, col_index));
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace qw::cascade::lang
