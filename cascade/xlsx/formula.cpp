#include "cascade/xlsx/formula.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "cascade/lang/builtins.hpp"
#include "cascade/lang/names.hpp"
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
        out_ += translate_a1_ref(r.start, *ctx_.layout);
        out_ += ':';
        out_ += translate_a1_ref(r.end, *ctx_.layout);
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

  void structured(const Expr::StructuredRef& s) {
    const auto id = ctx_.columns->find(lang::written_key(s.col_name));
    if (id == ctx_.columns->end()) {
      out_ += kRef;
      return;
    }
    const auto pos = ctx_.layout->column_index(id->second);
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
    const auto col = p.labels.find(lang::written_key(d.col));
    const auto col_pos = col == p.labels.end() ? std::nullopt : layout->column_index(col->second);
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
    const lang::LayoutView* layout = ctx_.layouts->find(d.sheet_id);
    out_ += quote_sheet_name(d.sheet_id, *ctx_.sheet_names);
    out_ += '!';
    if (const auto* cell = std::get_if<lang::CrossTarget::Cell>(&d.target.v)) {
      out_ += translate_cross_ref(cell->ref, layout);
      return;
    }
    if (const auto* range = std::get_if<lang::CrossTarget::Range>(&d.target.v)) {
      out_ += translate_cross_ref(range->start, layout);
      out_ += ':';
      out_ += translate_cross_ref(range->end, layout);
      return;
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
    const auto pos = (col_id && layout != nullptr) ? layout->column_index(*col_id) : std::nullopt;
    if (!pos) {
      out_ += kRef;
      return;
    }
    append_data_rows(out_, column_letters(std::uint64_t{*pos} + 1), layout->row_count());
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
  const auto letters = workbook_letters(ref, layout);
  const std::uint32_t row = workbook_row(ref, layout);
  std::string out;
  if (ref.col_abs) out += '$';
  if (letters && valid_row(row)) {
    out += *letters;
    if (ref.row_abs) out += '$';
    base::append_uint(out, row);
    return out;
  }
  if (letters) out += *letters;
  out += kRef;
  return out;
}

std::string translate_cross_ref(const lang::CrossRef& ref, const lang::LayoutView* layout) {
  std::string out;
  if (ref.col_abs) out += '$';
  if (layout == nullptr) {
    out += kRef;
    return out;
  }
  const auto letters = workbook_letters(ref, *layout);
  const std::uint32_t row = workbook_row(ref, *layout);
  if (!letters || !valid_row(row)) {
    out += kRef;
    return out;
  }
  out += *letters;
  if (ref.row_abs) out += '$';
  base::append_uint(out, row);
  return out;
}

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

}  // namespace

bool workbook_takes_criteria_ranges(const lang::Expr& e) {
  return lang::visit_preorder(e, [](const Expr& node) {
    const auto* call = std::get_if<Expr::Call>(&node.node);
    if (call == nullptr) return lang::Walk::Descend;
    for (std::size_t i = 0; i < call->args.size(); ++i) {
      if (workbook_reads_as_cells(call->name, i) && !written_as_reference(call->args[i])) return lang::Walk::Stop;
    }
    return lang::Walk::Descend;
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
