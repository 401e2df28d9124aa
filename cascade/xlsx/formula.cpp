#include "cascade/xlsx/formula.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "cascade/eval/functions.hpp"
#include "cascade/lang/builtins.hpp"
#include "cascade/lang/names.hpp"
#include "cascade/lang/parse_context.hpp"
#include "cascade/lang/number_text.hpp"
#include "cascade/xlsx/scoped.hpp"

namespace qw::cascade::xlsx {
namespace {

using lang::BinaryOp;
using lang::Expr;

constexpr std::string_view kRef = "#REF!";
constexpr std::string_view kName = "#NAME?";

struct XlsxOp {
  std::uint8_t own;
  std::uint8_t right;
};

constexpr XlsxOp xlsx_op(BinaryOp op) {
  switch (op) {
    case BinaryOp::Add:
    case BinaryOp::Sub: return {3, 4};
    case BinaryOp::Mul:
    case BinaryOp::Div: return {4, 5};
    case BinaryOp::Pow: return {5, 6};
    case BinaryOp::Concat: return {2, 3};
    default: return {1, 2};
  }
}

constexpr std::uint8_t kUnaryOperandMin = 6;

// Workbook row of an A1 reference's row, or 0 when it has none on the grid.
template <typename Part>
std::uint32_t workbook_row(const Part& p, const lang::LayoutView& layout) {
  if (!p.row.is_bound()) return p.row.position() + 1;  // wraps in 32 bits: 0 is invalid
  const auto i = layout.row_index(p.row.id());
  if (!i || *i > 4294967293u) return 0;
  return *i + 2;
}

template <typename Part>
std::optional<std::string> workbook_letters(const Part& p, const lang::LayoutView& layout) {
  if (!p.col.is_bound()) return column_letters(std::max<std::uint32_t>(p.col.position(), 1));
  const auto i = layout.column_index(p.col.id());
  if (!i) return std::nullopt;
  return column_letters(std::uint64_t{*i} + 1);
}

bool valid_row(std::uint32_t row) { return row >= 2 && row <= kXlsxMaxRow; }

// The text of a single cell on `layout`'s grid, or the error the program
// reads in its place, written bare so a workbook reads that same error: a
// row or column the layout no longer holds, or a position kept past the end
// that the sheet has since grown over, names nothing (#REF!); a position
// still past the end is #NAME? until the sheet grows over it. Never a
// letter or a sheet before the error: a workbook reads "B#REF!" as a name.
template <typename Part>
std::string place_cell(const Part& ref, const lang::LayoutView& layout) {
  const bool row_lost =
      ref.row.is_bound() ? !layout.row_index(ref.row.id()) : lang::grown_over(ref.row.position(), layout.row_count());
  const bool col_lost = ref.col.is_bound() ? !layout.column_index(ref.col.id())
                                           : lang::grown_over(ref.col.position(), layout.column_count());
  if (row_lost || col_lost) return std::string(kRef);
  if (!ref.row.is_bound() || !ref.col.is_bound()) return std::string(kName);
  const auto letters = workbook_letters(ref, layout);
  const std::uint32_t row = workbook_row(ref, layout);
  if (!letters || !valid_row(row)) return std::string(kRef);
  std::string out;
  if (ref.col_abs) out += '$';
  out += *letters;
  if (ref.row_abs) out += '$';
  base::append_uint(out, row);
  return out;
}

// A rectangle on `layout`'s grid, or #REF! whole when a corner names no cell
// of it (gone, or kept past the end), as the program reads it.
template <typename Part>
std::string place_range(const Part& start, const Part& end, const lang::LayoutView& layout) {
  std::string a = place_cell(start, layout);
  if (is_error_literal(a)) return std::string(kRef);
  const std::string b = place_cell(end, layout);
  if (is_error_literal(b)) return std::string(kRef);
  a += ':';
  a += b;
  return a;
}

// A literal past the float range reads as an infinity, which a workbook
// cannot hold; it is written as the largest number a workbook takes as typed,
// which compares with every number a sheet holds as the infinity does, so a
// bound like A2<1E999 keeps its answer.
void append_workbook_number(std::string& out, double value) {
  if (std::isinf(value)) {
    if (value < 0) out += '-';
    out += kXlsxLargestNumber;
    return;
  }
  lang::append_number(out, value);
}

bool is_arithmetic(const Expr& e) {
  if (e.kind() != Expr::Kind::Binary) return false;
  switch (std::get<Expr::Binary>(e.node).op) {
    case BinaryOp::Add:
    case BinaryOp::Sub:
    case BinaryOp::Mul:
    case BinaryOp::Div:
    case BinaryOp::Pow: return true;
    default: return false;
  }
}

// Whether `arg` holds, through operators, an arithmetic operator with a
// range for an operand (directly or through further arithmetic): what the
// program computes element by element. A sign, a comparison or "&" before a
// range it takes for one value (an error), and calls below are another
// argument's business.
bool operator_over_range(const Expr& arg) {
  struct Item {
    const Expr* node;
    bool arithmetic_operand;  // an operand of an arithmetic operator
  };
  std::vector<Item> todo{{&arg, false}};
  while (!todo.empty()) {
    const Item item = todo.back();
    todo.pop_back();
    const Expr& e = *item.node;
    if (const auto* u = std::get_if<Expr::Unary>(&e.node)) {
      todo.push_back({u->arg.get(), false});
    } else if (const auto* b = std::get_if<Expr::Binary>(&e.node)) {
      const bool arithmetic = is_arithmetic(e);
      todo.push_back({b->lhs.get(), arithmetic});
      todo.push_back({b->rhs.get(), arithmetic});
    } else if (item.arithmetic_operand && lang::written_as_range(e)) {
      return true;
    }
  }
  return false;
}

// A criteria call whose tested ranges a workbook cannot take as such, written
// instead as a SUMPRODUCT of comparisons; none when no form computes what
// the program does.
std::optional<std::string_view> criteria_sumproduct_name(const Expr::Call& call);
bool criteria_sumproduct_shape(const Expr::Call& call);
// Whether the call adds or averages a range of its own (not the one it tests).
bool criteria_partners_apart(const Expr::Call& call);
bool criteria_sumproduct_fits(const Expr::Call& call, const XlsxFormulaContext& ctx);
struct CriteriaTest {
  std::string_view op;  // the workbook's comparison operator
  double operand;
};
std::optional<CriteriaTest> constant_criterion(const Expr& e);

class Translator {
 public:
  Translator(std::string& out, const XlsxFormulaContext& ctx, XlsxNames names) : out_(out), ctx_(ctx), names_(names) {}

  void run(const Expr& root, std::uint8_t min_prec) {
    todo_.push_back({&root, min_prec, {}});
    while (!todo_.empty()) {
      Item item = std::move(todo_.back());
      todo_.pop_back();
      if (item.node == nullptr) {
        out_ += item.text;
      } else {
        node(*item.node, item.min_prec);
      }
    }
  }

 private:
  struct Item {
    const Expr* node;  // nullptr: append `text`
    std::uint8_t min_prec;
    std::string text;
  };

  void push_text(std::string text) { todo_.push_back({nullptr, 0, std::move(text)}); }
  void push_node(const Expr& e, std::uint8_t min_prec) { todo_.push_back({&e, min_prec, {}}); }

  // Pushes "name(" a1 "," a2 ... ")" so that it comes out in order.
  void push_call(std::string open, const std::vector<Expr>& args) {
    push_text(")");
    for (std::size_t i = args.size(); i-- > 0;) {
      push_node(args[i], 0);
      if (i > 0) push_text(",");
    }
    push_text(std::move(open));
  }

  void node(const Expr& e, std::uint8_t min_prec) {
    switch (e.kind()) {
      case Expr::Kind::Number: append_workbook_number(out_, std::get<Expr::Number>(e.node).value); return;
      case Expr::Kind::Text: {
        out_ += '"';
        for (char c : std::get<Expr::Text>(e.node).value) {
          if (c == '"') out_ += '"';
          out_ += c;
        }
        out_ += '"';
        return;
      }
      case Expr::Kind::Bool: out_ += std::get<Expr::Bool>(e.node).value ? "TRUE" : "FALSE"; return;
      case Expr::Kind::Ref: out_ += translate_a1_ref(std::get<Expr::Ref>(e.node).ref, *ctx_.layout); return;
      case Expr::Kind::Range: {
        const auto& r = std::get<Expr::Range>(e.node);
        out_ += place_range(r.start, r.end, *ctx_.layout);
        return;
      }
      case Expr::Kind::StructuredRef: structured(std::get<Expr::StructuredRef>(e.node)); return;
      case Expr::Kind::Unary: {
        const auto& u = std::get<Expr::Unary>(e.node);
        out_ += u.op == lang::UnaryOp::Neg ? '-' : '+';
        push_node(*u.arg, kUnaryOperandMin);
        return;
      }
      case Expr::Kind::Binary: {
        const auto& b = std::get<Expr::Binary>(e.node);
        const XlsxOp op = xlsx_op(b.op);
        const bool wrap = op.own < min_prec;
        if (wrap) push_text(")");
        push_node(*b.rhs, op.right);
        push_text(std::string(lang::binary_op_symbol(b.op)));
        push_node(*b.lhs, op.own);
        if (wrap) out_ += '(';
        return;
      }
      case Expr::Kind::Call: {
        const auto& c = std::get<Expr::Call>(e.node);
        if (auto broken = broken_reference_text(c)) {
          out_ += *broken;
          return;
        }
        if (criteria_sumproduct_name(c) && criteria_sumproduct_fits(c, ctx_)) {
          criteria_sumproduct(c);
          return;
        }
        std::string open = names_ == XlsxNames::Stored ? stored_function_name(c.name) : c.name;
        open += '(';
        push_call(std::move(open), c.args);
        return;
      }
      case Expr::Kind::DotCall: dot_call(std::get<Expr::DotCall>(e.node)); return;
      case Expr::Kind::CrossSheetRef: cross_sheet(*std::get<Expr::CrossSheetRef>(e.node).data); return;
      case Expr::Kind::ScopedCall:
        out_ += translate_scoped_call(std::get<Expr::ScopedCall>(e.node), ctx_, min_prec, names_);
        return;
    }
  }

  // COUNTIF(r,">4") as SUMPRODUCT(--((r)>4)), SUMIF(r,">4") as
  // SUMPRODUCT(--((r)>4),r), and with an added range of its own
  // SUMPRODUCT(IF(((r)>4),s,0)), an array formula: a partner where nothing
  // matches is never read, so an error there is passed over as the program
  // passes over it, and a matched text or boolean adds nothing. An average
  // divides by the count of numbers among the matched partners; the -IFS
  // forms multiply one comparison per pair. The caller has checked the form
  // fits (criteria_sumproduct_fits).
  void criteria_sumproduct(const Expr::Call& c) {
    const std::string_view fn = *criteria_sumproduct_name(c);
    const bool many = fn.ends_with("IFS");
    const bool average = fn.starts_with("AVERAGE");
    const bool count = fn.starts_with("COUNT");
    const bool separate = criteria_partners_apart(c);
    // The (range, criterion) pairs, then the range added or averaged.
    std::vector<std::pair<const Expr*, CriteriaTest>> tests;
    const Expr* partners = nullptr;
    const std::size_t first = many && !count ? 1 : 0;
    for (std::size_t i = first; i + 1 < c.args.size(); i += 2) {
      tests.emplace_back(&c.args[i], *constant_criterion(c.args[i + 1]));
    }
    if (!count) partners = many ? &c.args[0] : c.args.size() == 3 ? &c.args[2] : &c.args[0];
    // Items come off the work list last pushed first: build the list in
    // reading order, then push it reversed.
    std::vector<Item> items;
    const auto text = [&](std::string t) { items.push_back({nullptr, 0, std::move(t)}); };
    const auto node = [&](const Expr& e) { items.push_back({&e, 0, {}}); };
    const auto test = [&](std::size_t k) {
      text("((");
      node(*tests[k].first);
      std::string cmp = ")";
      cmp += tests[k].second.op;
      append_workbook_number(cmp, tests[k].second.operand);
      cmp += ")";
      text(std::move(cmp));
    };
    const auto partner = [&](bool numbers_only) {
      text(numbers_only ? "--ISNUMBER(" : "");
      node(*partners);
      if (numbers_only) text(")");
    };
    const auto sum_of = [&](bool numbers_only) {
      text("SUMPRODUCT(");
      if (separate) {
        text("IF(");
        for (std::size_t k = 0; k < tests.size(); ++k) {
          if (k > 0) text("*");
          test(k);
        }
        text(",");
        partner(numbers_only);
        text(",0)");
      } else {
        for (std::size_t k = 0; k < tests.size(); ++k) {
          if (k > 0) text(",");
          text("--");
          test(k);
        }
        if (partners != nullptr) {
          text(",");
          partner(numbers_only);
        }
      }
      text(")");
    };
    if (average) text("(");
    sum_of(false);
    if (average) {
      text("/");
      sum_of(true);
      text(")");
    }
    for (std::size_t k = items.size(); k-- > 0;) todo_.push_back(std::move(items[k]));
  }

  // The program gives a function that reads ranges the error of an argument
  // that references nothing any more, whole: a count does not pass over it,
  // a lookup does not search without it. A workbook's COUNT and AGGREGATE
  // pass over an error literal and its lookups and criteria functions refuse
  // one, so the call itself is written as that error. Only a reference the
  // program takes so: a range (its error of any kind), or a single cell whose
  // row, column or sheet is gone (#REF!; one still past its sheet's end is
  // an ordinary error value, which COUNT passes over on both sides), or a
  // call written so itself. None with a count of arguments the function
  // refuses, which that error is.
  std::optional<std::string> broken_reference_text(const Expr::Call& c) const {
    if (!eval::builtin_reads_ranges(c.name)) return std::nullopt;
    const lang::BuiltinInfo& info = lang::kBuiltins[*lang::builtin_index(c.name)];
    if (c.args.size() < info.min_args || (info.max_args && c.args.size() > *info.max_args)) return std::nullopt;
    for (const Expr& arg : c.args) {
      if (const auto* inner = std::get_if<Expr::Call>(&arg.node)) {
        if (auto text = broken_reference_text(*inner)) return text;
        continue;
      }
      const bool range = lang::written_as_range(arg);
      const auto* s = std::get_if<Expr::StructuredRef>(&arg.node);
      const bool cell = arg.kind() == Expr::Kind::Ref || (s != nullptr && s->this_row && s->col_id) ||
                        (arg.kind() == Expr::Kind::CrossSheetRef && !range);
      if (!range && !cell) continue;
      std::string text;
      Translator(text, ctx_, names_).run(arg, 0);
      if (range ? is_error_literal(text) : text == kRef) return text;
    }
    return std::nullopt;
  }

  void structured(const Expr::StructuredRef& s) {
    // A column the tree is bound to is read by its id, as the program reads
    // it: once gone it is #REF!, never a later column given its name.
    std::string_view col_id;
    if (s.col_id) {
      col_id = *s.col_id;
    } else {
      // A label the sheet does not hold is an unknown name to the program,
      // not a reference gone.
      const auto id = ctx_.columns->find(lang::written_key(s.col_name));
      if (id == ctx_.columns->end()) {
        out_ += kName;
        return;
      }
      col_id = id->second;
    }
    const auto pos = ctx_.layout->column_index(col_id);
    if (!pos) {
      out_ += kRef;
      return;
    }
    const std::string letters = column_letters(std::uint64_t{*pos} + 1);
    if (s.this_row) {
      out_ += letters;
      base::append_uint(out_, ctx_.row);
    } else {
      append_data_rows(out_, letters, ctx_.layout->row_count());
    }
  }

  void dot_call(const Expr::DotCall& d) {
    if (ctx_.promoted == nullptr) {
      out_ += kName;
      return;
    }
    const auto entry = ctx_.promoted->find(lang::written_key(d.sheet));
    if (entry == ctx_.promoted->end()) {
      out_ += kName;
      return;
    }
    const engine::PromotedSheet& p = entry->second;
    const lang::LayoutView* layout = ctx_.layouts->find(p.sheet_id);
    if (layout == nullptr) {
      out_ += kRef;
      return;
    }
    const auto key_pos = layout->column_index(p.key_col);
    if (!key_pos) {
      out_ += kRef;
      return;
    }
    // A label the lookup sheet does not hold is an unknown column to the
    // program (#NAME?); one it holds that the layout lost is gone.
    const auto col = p.labels.find(lang::written_key(d.col));
    if (col == p.labels.end() || col->second.empty()) {
      out_ += kName;
      return;
    }
    const auto col_pos = layout->column_index(col->second);
    if (!col_pos) {
      out_ += kRef;
      return;
    }
    if (d.args.size() >= 2) {
      out_ += kName;
      return;
    }
    const std::string q = quote_sheet_name(p.sheet_id, *ctx_.sheet_names);
    const std::uint32_t rows = layout->row_count();
    std::string value_range = q + '!';
    append_data_rows(value_range, column_letters(std::uint64_t{*col_pos} + 1), rows);
    if (d.args.empty()) {
      out_ += value_range;
      return;
    }
    std::string tail = ",";
    tail += q;
    tail += '!';
    append_data_rows(tail, column_letters(std::uint64_t{*key_pos} + 1), rows);
    tail += ',';
    tail += value_range;
    tail += ",NA())";
    push_text(std::move(tail));
    push_node(d.args[0], 0);
    out_ += names_ == XlsxNames::Stored ? stored_function_name("XLOOKUP") : std::string("XLOOKUP");
    out_ += '(';
  }

  void cross_sheet(const lang::CrossSheetRefData& d) {
    // What names no cell is the bare error, never behind the sheet's name: a
    // workbook reads "Data!#REF!" or "'#REF!'!#REF!" as another error or not
    // at all.
    const std::string target = cross_target(d);
    if (!is_error_literal(target)) {
      out_ += quote_sheet_name(d.sheet_id, *ctx_.sheet_names);
      out_ += '!';
    }
    out_ += target;
  }

  std::string cross_target(const lang::CrossSheetRefData& d) const {
    // A sheet without a layout is gone: each of its cells names nothing.
    const lang::LayoutView* layout = ctx_.layouts->find(d.sheet_id);
    if (layout == nullptr) return std::string(kRef);
    if (const auto* cell = std::get_if<lang::CrossTarget::Cell>(&d.target.v)) return place_cell(cell->ref, *layout);
    if (const auto* range = std::get_if<lang::CrossTarget::Range>(&d.target.v)) {
      return place_range(range->start, range->end, *layout);
    }
    const auto& whole = std::get<lang::CrossTarget::WholeColumn>(d.target.v);
    std::optional<std::string_view> col_id;
    if (whole.col.is_bound()) {
      col_id = whole.col.id();
    } else if (const auto sheet = ctx_.sheet_columns->find(d.sheet_id); sheet != ctx_.sheet_columns->end()) {
      if (const auto c = sheet->second.find(lang::written_key(whole.display_col)); c != sheet->second.end()) {
        col_id = c->second;
      }
    }
    const auto pos = col_id ? layout->column_index(*col_id) : std::nullopt;
    if (!pos) return std::string(kRef);
    std::string out;
    append_data_rows(out, column_letters(std::uint64_t{*pos} + 1), layout->row_count());
    return out;
  }

  std::string& out_;
  const XlsxFormulaContext& ctx_;
  XlsxNames names_;
  std::vector<Item> todo_;
};

}  // namespace

std::string column_letters(std::uint64_t number) { return lang::column_number_letters(number); }

void append_data_rows(std::string& out, std::string_view letters, std::uint32_t rows) {
  out += '$';
  out += letters;
  out += "$2:$";
  out += letters;
  out += '$';
  base::append_uint(out, std::uint64_t{std::max<std::uint32_t>(rows, 1)} + 1);
}

std::string translate_a1_ref(const lang::RefPart& ref, const lang::LayoutView& layout) {
  return place_cell(ref, layout);
}

std::string translate_cross_ref(const lang::CrossRef& ref, const lang::LayoutView* layout) {
  if (layout == nullptr) return std::string(kRef);
  return place_cell(ref, *layout);
}

bool is_error_literal(std::string_view text) { return text.starts_with('#'); }

namespace {

// Whether a workbook reads the name, written bare before "!", as something
// else: an A1 or R1C1 reference or a boolean, ASCII letter case ignored.
bool sheet_name_reads_as_token(std::string_view name) {
  const auto digits_from = [&](std::size_t k) {
    while (k < name.size() && base::ascii_is_digit(name[k])) ++k;
    return k;
  };
  // A1: letters then digits, the whole name (Q1, FY2024).
  std::size_t letters = 0;
  while (letters < name.size() && base::ascii_is_alpha(name[letters])) ++letters;
  if (letters > 0 && letters < name.size() && digits_from(letters) == name.size()) return true;
  // R1C1: R and C, each with an optional number, the whole name (R, C, RC,
  // R2C3); a numbered R or C also when more follows, since the workbook reads
  // the reference and passes over the rest (R1x).
  std::size_t k = 0;
  bool numbered = false;
  for (const char axis : {'R', 'C'}) {
    if (k < name.size() && base::ascii_upper(name[k]) == axis) {
      const std::size_t end = digits_from(k + 1);
      numbered = numbered || end > k + 1;
      k = end;
    }
  }
  if (k > 0 && (k == name.size() || numbered)) return true;
  return base::ascii_iequals(name, "TRUE") || base::ascii_iequals(name, "FALSE");
}

}  // namespace

std::string quote_sheet_name(std::string_view sheet_id, const lang::NameMap& sheet_names) {
  const auto it = sheet_names.find(sheet_id);
  const std::string_view name = it != sheet_names.end() ? std::string_view(it->second) : sheet_id;
  const bool bare = !name.empty() && !base::ascii_is_digit(name.front()) && name.front() != '.' &&
                    std::all_of(name.begin(), name.end(), [](char c) {
                      return base::ascii_is_alpha(c) || base::ascii_is_digit(c) || c == '.' || c == '_';
                    }) &&
                    !sheet_name_reads_as_token(name);
  if (bare) return std::string(name);
  std::string out = "'";
  for (char c : name) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string stored_function_name(std::string_view name) {
  const auto i = lang::builtin_index(name);
  if (i && lang::kBuiltins[*i].future) return std::string(kFuturePrefix) + std::string(name);
  return std::string(name);
}

bool needs_array_formula(const lang::Expr& e) {
  return !lang::visit_preorder(e, [](const Expr& node) {
    const std::vector<Expr>* args = nullptr;
    if (const auto* call = std::get_if<Expr::Call>(&node.node)) {
      // A criteria call over arithmetic is written as a SUMPRODUCT, one with
      // a range of partners of its own over an IF that must be an array.
      if (criteria_sumproduct_shape(*call)) {
        return criteria_partners_apart(*call) ? lang::Walk::Stop : lang::Walk::Skip;
      }
      if (base::ascii_iequals(call->name, "SUMPRODUCT")) return lang::Walk::Skip;
      args = &call->args;
    } else if (const auto* dot = std::get_if<Expr::DotCall>(&node.node)) {
      args = &dot->args;
    } else if (node.kind() == Expr::Kind::ScopedCall) {
      return lang::Walk::Skip;
    }
    if (args != nullptr && std::any_of(args->begin(), args->end(), operator_over_range)) return lang::Walk::Stop;
    return lang::Walk::Descend;
  });
}

namespace {

// The arguments a workbook reads as cells, by position: the range tested
// and, where there is one, the range added or averaged. The criteria
// themselves take any value.
bool workbook_reads_as_cells(std::string_view fn, std::size_t i) {
  if (fn == "SUMIF" || fn == "AVERAGEIF") return i == 0 || i == 2;
  if (fn == "COUNTIF") return i == 0;
  if (fn == "SUMIFS" || fn == "AVERAGEIFS") return i == 0 || i % 2 == 1;  // sum range, then range/criteria pairs
  if (fn == "COUNTIFS") return i % 2 == 0;                                // range/criteria pairs
  return false;
}

// A reference the workbook reads as cells: a cell, a range, a whole column,
// another sheet's cell or range, a lookup's value column.
bool written_as_reference(const Expr& e) {
  return e.kind() == Expr::Kind::Ref || lang::written_as_range(e) || e.kind() == Expr::Kind::CrossSheetRef;
}

constexpr std::string_view kCriteriaFunctions[] = {"SUMIF", "COUNTIF", "AVERAGEIF", "SUMIFS", "COUNTIFS", "AVERAGEIFS"};

// What an argument computes to, as far as its number of values goes: one
// value, or a range of `cells` values.
struct Extent {
  std::uint64_t cells = 1;
  bool range = false;
};

template <typename Part>
std::optional<std::uint64_t> area(const Part& a, const Part& b, const lang::LayoutView& layout) {
  if (!a.row.is_bound() || !a.col.is_bound() || !b.row.is_bound() || !b.col.is_bound()) return std::nullopt;
  const auto r1 = layout.row_index(a.row.id());
  const auto r2 = layout.row_index(b.row.id());
  const auto c1 = layout.column_index(a.col.id());
  const auto c2 = layout.column_index(b.col.id());
  if (!r1 || !r2 || !c1 || !c2) return std::nullopt;
  return (std::uint64_t{std::max(*r1, *r2) - std::min(*r1, *r2)} + 1) *
         (std::uint64_t{std::max(*c1, *c2) - std::min(*c1, *c2)} + 1);
}

// The extent both the program and the workbook give the argument, or none
// when it is not known here or the two may differ (a sheet without rows is
// an empty range to the program, one header-less cell to the workbook).
std::optional<Extent> extent_of(const Expr& e, const XlsxFormulaContext& ctx) {
  switch (e.kind()) {
    case Expr::Kind::Number:
    case Expr::Kind::Text:
    case Expr::Kind::Bool:
    case Expr::Kind::Ref: return Extent{};
    case Expr::Kind::Range: {
      const auto& r = std::get<Expr::Range>(e.node);
      const auto n = area(r.start, r.end, *ctx.layout);
      if (!n) return std::nullopt;
      return Extent{*n, true};
    }
    case Expr::Kind::StructuredRef: {
      const auto& s = std::get<Expr::StructuredRef>(e.node);
      if (s.this_row) return Extent{};
      if (ctx.layout->row_count() == 0) return std::nullopt;
      return Extent{ctx.layout->row_count(), true};
    }
    case Expr::Kind::CrossSheetRef: {
      const auto& d = *std::get<Expr::CrossSheetRef>(e.node).data;
      const lang::LayoutView* layout = ctx.layouts->find(d.sheet_id);
      if (layout == nullptr) return std::nullopt;
      if (std::holds_alternative<lang::CrossTarget::Cell>(d.target.v)) return Extent{};
      if (const auto* r = std::get_if<lang::CrossTarget::Range>(&d.target.v)) {
        const auto n = area(r->start, r->end, *layout);
        if (!n) return std::nullopt;
        return Extent{*n, true};
      }
      if (layout->row_count() == 0) return std::nullopt;
      return Extent{layout->row_count(), true};
    }
    case Expr::Kind::Binary: {
      if (!is_arithmetic(e)) return std::nullopt;
      const auto& b = std::get<Expr::Binary>(e.node);
      const auto l = extent_of(*b.lhs, ctx);
      const auto r = extent_of(*b.rhs, ctx);
      if (!l || !r) return std::nullopt;
      if (!l->range) return r;
      if (!r->range) return l;
      // Ranges of unequal length are one #VALUE! to the program; a workbook
      // pads the shorter with #N/A.
      if (l->cells != r->cells) return std::nullopt;
      return l;
    }
    default: return std::nullopt;
  }
}

// Arithmetic over a range: its values are numbers or errors, never a text,
// a boolean or an empty cell, so a comparison tests them as the program's
// criteria do.
bool numeric_array(const Expr& e) { return is_arithmetic(e) && operator_over_range(e); }

}  // namespace

namespace {

std::optional<std::string_view> criteria_sumproduct_name(const Expr::Call& call) {
  for (std::string_view fn : kCriteriaFunctions) {
    if (call.name == fn) return fn;
  }
  return std::nullopt;
}

// A criterion literal whose test on numbers the workbook's comparison
// restates: a number, or a text that parses to a number operand.
std::optional<CriteriaTest> constant_criterion(const Expr& e) {
  lang::CellValue value;
  if (const auto* n = std::get_if<Expr::Number>(&e.node)) {
    value = lang::CellValue::number(n->value);
  } else if (const auto* t = std::get_if<Expr::Text>(&e.node)) {
    value = lang::CellValue::text(t->value);
  } else {
    return std::nullopt;
  }
  const eval::Criterion c = eval::parse_criteria(value);
  if (!c.operand.is_number() || std::isnan(c.operand.as_number())) return std::nullopt;
  switch (c.op) {
    case eval::CriteriaOp::Lt: return CriteriaTest{"<", c.operand.as_number()};
    case eval::CriteriaOp::Lte: return CriteriaTest{"<=", c.operand.as_number()};
    case eval::CriteriaOp::Gt: return CriteriaTest{">", c.operand.as_number()};
    case eval::CriteriaOp::Gte: return CriteriaTest{">=", c.operand.as_number()};
    case eval::CriteriaOp::Eq: return CriteriaTest{"=", c.operand.as_number()};
    case eval::CriteriaOp::Neq: return CriteriaTest{"<>", c.operand.as_number()};
  }
  return std::nullopt;
}

// The shape of the SUMPRODUCT form, without the layout: every tested range
// is arithmetic over a range, every criterion a constant as above, and the
// range added or averaged a reference or arithmetic over a range. A
// reference tested by a comparison would differ (a workbook orders texts
// above numbers and takes an empty cell for 0; the program's criteria skip
// both), so it keeps the plain call or the value.
bool criteria_sumproduct_shape(const Expr::Call& call) {
  const auto fn = criteria_sumproduct_name(call);
  if (!fn) return false;
  const std::size_t n = call.args.size();
  const bool many = fn->ends_with("IFS");
  const bool count = fn->starts_with("COUNT");
  std::size_t first = 0;
  if (!many) {
    if (n < 2 || n > (count ? 2u : 3u)) return false;
    if (n == 3 && !written_as_reference(call.args[2]) && !numeric_array(call.args[2])) return false;
  } else if (count) {
    if (n < 2 || n % 2 != 0) return false;
  } else {
    if (n < 3 || n % 2 != 1) return false;
    if (!written_as_reference(call.args[0]) && !numeric_array(call.args[0])) return false;
    first = 1;
  }
  for (std::size_t i = first; i + 1 < n; i += 2) {
    if (!numeric_array(call.args[i]) || !constant_criterion(call.args[i + 1])) return false;
  }
  return true;
}

bool criteria_partners_apart(const Expr::Call& call) {
  if (call.name == "SUMIFS" || call.name == "AVERAGEIFS") return true;
  return (call.name == "SUMIF" || call.name == "AVERAGEIF") && call.args.size() == 3;
}

bool criteria_sumproduct_fits(const Expr::Call& call, const XlsxFormulaContext& ctx) {
  if (!criteria_sumproduct_shape(call)) return false;
  // SUMPRODUCT pairs its arrays only when they are of one length; the
  // program pairs a shorter added range with the first matches.
  std::optional<std::uint64_t> cells;
  for (std::size_t i = 0; i < call.args.size(); ++i) {
    if (!workbook_reads_as_cells(call.name, i)) continue;
    const auto x = extent_of(call.args[i], ctx);
    if (!x || !x->range || (cells && *cells != x->cells)) return false;
    cells = x->cells;
  }
  return cells.has_value();
}

// Whether the call's cells arguments are all references, which the
// workbook's own function takes.
bool plain_criteria_call(const Expr::Call& call) {
  for (std::size_t i = 0; i < call.args.size(); ++i) {
    if (workbook_reads_as_cells(call.name, i) && !written_as_reference(call.args[i])) return false;
  }
  return true;
}

// Whether the argument at position i is a criterion.
bool criterion_position(std::string_view fn, std::size_t i) {
  if (fn == "SUMIF" || fn == "AVERAGEIF" || fn == "COUNTIF") return i == 1;
  if (fn == "SUMIFS" || fn == "AVERAGEIFS") return i > 0 && i % 2 == 0;
  if (fn == "COUNTIFS") return i % 2 == 1;
  return false;
}

// A criterion literal a workbook's criteria functions match an empty cell
// with: "<>x" (an empty cell is not x there) and an empty operand ("", "=").
// The program never matches an empty cell, so a plain call with one counts
// or adds more in a workbook wherever its range holds an empty cell.
bool criterion_matches_empty_in_workbook(const Expr& e) {
  const auto* t = std::get_if<Expr::Text>(&e.node);
  if (t == nullptr) return false;
  const eval::Criterion c = eval::parse_criteria(lang::CellValue::text(t->value));
  if (c.op == eval::CriteriaOp::Neq) return true;
  return c.op == eval::CriteriaOp::Eq && c.operand.is_text() && c.operand.as_text().empty();
}

bool criteria_skip_empty_cells_alike(const Expr::Call& call) {
  if (!criteria_sumproduct_name(call)) return true;
  for (std::size_t i = 0; i < call.args.size(); ++i) {
    if (criterion_position(call.name, i) && criterion_matches_empty_in_workbook(call.args[i])) return false;
  }
  return true;
}

}  // namespace

namespace {

// The number arithmetic over literals alone computes, as the program computes
// it; none when a reference or call takes part or the result is an error on
// both sides (a division by zero).
std::optional<double> constant_arithmetic(const Expr& e) {
  if (const auto* n = std::get_if<Expr::Number>(&e.node)) return n->value;
  if (const auto* u = std::get_if<Expr::Unary>(&e.node)) {
    const auto v = constant_arithmetic(*u->arg);
    if (!v) return std::nullopt;
    return u->op == lang::UnaryOp::Neg ? -*v : *v;
  }
  if (!is_arithmetic(e)) return std::nullopt;
  const auto& b = std::get<Expr::Binary>(e.node);
  const auto l = constant_arithmetic(*b.lhs);
  if (!l) return std::nullopt;
  const auto r = constant_arithmetic(*b.rhs);
  if (!r) return std::nullopt;
  switch (b.op) {
    case BinaryOp::Add: return *l + *r;
    case BinaryOp::Sub: return *l - *r;
    case BinaryOp::Mul: return *l * *r;
    case BinaryOp::Div:
      if (*r == 0) return std::nullopt;
      return *l / *r;
    case BinaryOp::Pow: return std::pow(*l, *r);
    default: return std::nullopt;
  }
}

}  // namespace

bool workbook_holds_its_literals(const lang::Expr& e) {
  // Nodes met below an order-only place, seen before their own visit.
  std::vector<const Expr*> order_only;
  const auto mark = [&](const Expr& operand) { order_only.push_back(&operand); };
  const auto marked = [&](const Expr& node) { return std::ranges::find(order_only, &node) != order_only.end(); };
  return lang::visit_preorder(e, [&](const Expr& node) {
    if (const auto* n = std::get_if<Expr::Number>(&node.node)) {
      return std::isinf(n->value) && !marked(node) ? lang::Walk::Stop : lang::Walk::Descend;
    }
    // Arithmetic over finite literals that leaves the float range carries an
    // infinity (or NaN) on in the program; a workbook stops it there as an
    // error, wherever it stands.
    if (is_arithmetic(node)) {
      const auto folded = constant_arithmetic(node);
      if (folded && !std::isfinite(*folded)) return lang::Walk::Stop;
    }
    if (const auto* u = std::get_if<Expr::Unary>(&node.node)) {
      if (marked(node)) mark(*u->arg);
    } else if (const auto* b = std::get_if<Expr::Binary>(&node.node)) {
      if (b->op >= BinaryOp::Eq) {  // the comparisons close the enumeration
        mark(*b->lhs);
        mark(*b->rhs);
      }
    } else if (const auto* c = std::get_if<Expr::Call>(&node.node); c && (c->name == "MIN" || c->name == "MAX")) {
      for (const Expr& arg : c->args) mark(arg);
    }
    return lang::Walk::Descend;
  });
}

bool workbook_takes_criteria_ranges(const lang::Expr& e, const XlsxFormulaContext& ctx) {
  return lang::visit_preorder(e, [&](const Expr& node) {
    const auto* call = std::get_if<Expr::Call>(&node.node);
    if (call == nullptr) return lang::Walk::Descend;
    if (plain_criteria_call(*call)) {
      return criteria_skip_empty_cells_alike(*call) ? lang::Walk::Descend : lang::Walk::Stop;
    }
    return criteria_sumproduct_fits(*call, ctx) ? lang::Walk::Descend : lang::Walk::Stop;
  });
}

bool writes_plain_criteria_call(const lang::Expr& e, const XlsxFormulaContext& ctx) {
  return !lang::visit_preorder(e, [&](const Expr& node) {
    const auto* call = std::get_if<Expr::Call>(&node.node);
    if (call == nullptr || !criteria_sumproduct_name(*call)) return lang::Walk::Descend;
    if (criteria_sumproduct_fits(*call, ctx)) return lang::Walk::Descend;
    return plain_criteria_call(*call) ? lang::Walk::Stop : lang::Walk::Descend;
  });
}

void append_translated(std::string& out, const lang::Expr& e, const XlsxFormulaContext& ctx, std::uint8_t min_prec,
                       XlsxNames names) {
  Translator(out, ctx, names).run(e, min_prec);
}

std::string to_xlsx_formula(const lang::Expr& e, const XlsxFormulaContext& ctx) {
  std::string out = "=";
  append_translated(out, e, ctx, 0, XlsxNames::AsWritten);
  return out;
}

std::string to_xlsx_stored_formula(const lang::Expr& e, const XlsxFormulaContext& ctx) {
  std::string out = "=";
  append_translated(out, e, ctx, 0, XlsxNames::Stored);
  return out;
}

}  // namespace qw::cascade::xlsx
