// Formula text -> parse -> evaluate over a small sheet. Each case is run
// through both cell views (the solver's Memo over CellIds and the Single map
// over id texts); they must agree.
#include "cascade/eval/evaluator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/threads.hpp"
#include "cascade/engine/fatal.hpp"
#include "cascade/eval/operators.hpp"
#include "cascade/lang/ast_blob.hpp"
#include "cascade/lang/builtins.hpp"
#include "cascade/lang/parser.hpp"
#include "cascade/lang/printer.hpp"
#include "tests/cascade/support/cell_values.hpp"

namespace qw::cascade::eval {
namespace {

using namespace test_support;

using engine::Binder;
using engine::CellId;
using engine::SheetLayout;
using lang::Expr;


std::string show(const EvalValue& v) {
  auto one = [](const CellValue& c) -> std::string {
    if (c.is_error()) return std::string(c.as_error().display()) + "(" + c.as_error().message() + ")";
    if (c.is_text()) return "\"" + std::string(c.as_text()) + "\"";
    if (c.is_empty()) return "<Empty>";
    return to_text(c);
  };
  if (v.is_scalar()) return one(v.scalar());
  std::string s = "[" + std::to_string(v.range().rows) + "x" + std::to_string(v.range().cols) + ":";
  for (const auto& c : v.range().values) s += " " + one(c);
  return s + "]";
}

bool same_cell(const CellValue& a, const CellValue& b) {
  if (a.is_number() && b.is_number()) {
    const double x = a.as_number(), y = b.as_number();
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return x == y && std::signbit(x) == std::signbit(y);
  }
  return a == b;
}

bool same(const EvalValue& a, const EvalValue& b) {
  if (a.is_scalar() != b.is_scalar()) return false;
  if (a.is_scalar()) return same_cell(a.scalar(), b.scalar());
  const auto &x = a.range(), &y = b.range();
  if (x.rows != y.rows || x.cols != y.cols || x.values.size() != y.values.size()) return false;
  for (std::size_t i = 0; i < x.values.size(); ++i) {
    if (!same_cell(x.values[i], y.values[i])) return false;
  }
  return true;
}

// A sheet of 6 rows and 4 columns (A..D); columns have labels QTY, PRICE,
// NOTE, TOTAL.
class SmallSheet {
 public:
  SmallSheet() {
    std::vector<std::string> rows, cols;
    for (int i = 1; i <= 6; ++i) rows.push_back("row-" + std::to_string(i));
    for (const char* c : {"col-a", "col-b", "col-c", "col-d"}) cols.push_back(c);
    layout_ = std::make_shared<const SheetLayout>(rows, cols);
    layouts_.emplace(kSheet, layout_);
    binder_.add_sheet(kSheet, layout_);
    const char* labels[] = {"QTY", "PRICE", "NOTE", "TOTAL"};
    for (int i = 0; i < 4; ++i) labels_.emplace(labels[i], cols[static_cast<std::size_t>(i)]);
  }

  static constexpr const char* kSheet = "sheet-1";

  // Sets the cell at 0-based (row, col).
  void set(std::uint32_t row, std::uint32_t col, CellValue v) {
    const std::string& r = layout_->rows()[row];
    const std::string& c = layout_->cols()[col];
    memo_[binder_.cell_id(kSheet, r, c)] = v;
    single_[lang::CellKey(kSheet, r, c)] = std::move(v);
  }

  Expr parse(std::string_view text) const {
    lang::ParseContext pc = lang::ParseContext::for_home_sheet(*layout_);
    pc.home_col_ids = &labels_;
    auto e = lang::parse_formula(text, pc);
    EXPECT_TRUE(e.has_value()) << text << ": " << (e ? "" : e.error().message());
    return e ? std::move(*e) : Expr::number(0);
  }

  Context context(bool memo, std::uint32_t row = 0) const {
    Context ctx(memo ? CellsView::memo(memo_) : CellsView::single(single_));
    ctx.sheet_id = kSheet;
    ctx.row_id = layout_->rows()[row];
    ctx.layouts = &layouts_;
    ctx.column_labels = &labels_;
    ctx.binder = &binder_;
    return ctx;
  }

  // Evaluates through both views; reports a disagreement.
  EvalValue eval(std::string_view text, std::uint32_t row = 0) const {
    Expr e = parse(text);
    EvalValue via_memo = evaluate(e, context(true, row));
    EvalValue via_single = evaluate(e, context(false, row));
    EXPECT_TRUE(same(via_memo, via_single)) << text << ": memo " << show(via_memo) << " single "
                                            << show(via_single);
    return via_memo;
  }

  const SheetLayout& layout() const { return *layout_; }
  const Layouts& layouts() const { return layouts_; }
  const Binder& binder() const { return binder_; }
  const Memo& memo() const { return memo_; }
  const lang::NameMap& labels() const { return labels_; }

 private:
  std::shared_ptr<const SheetLayout> layout_;
  Layouts layouts_;
  Binder binder_;
  Memo memo_;
  SingleCells single_;
  lang::NameMap labels_;
};

class Formulas : public ::testing::Test {
 protected:
  void SetUp() override {
    // A: 1 2 3 <empty> #N/A "x"      B: 10 20 30 40 50 60
    // C: "abc" "" TRUE 2.5 <empty> "7"   D: only D1 = 12%
    s.set(0, 0, N(1));
    s.set(1, 0, N(2));
    s.set(2, 0, N(3));
    s.set(4, 0, NA());
    s.set(5, 0, T("x"));
    for (std::uint32_t r = 0; r < 6; ++r) s.set(r, 1, N(10.0 * (r + 1)));
    s.set(0, 2, T("abc"));
    s.set(1, 2, T(""));
    s.set(2, 2, B(true));
    s.set(3, 2, N(2.5));
    s.set(5, 2, T("7"));
    s.set(0, 3, T("12%"));
  }
  SmallSheet s;
};

EvalValue Rg(std::vector<CellValue> v, std::uint32_t rows, std::uint32_t cols) {
  return EvalValue::range(std::move(v), rows, cols);
}

struct Case {
  const char* formula;
  EvalValue want;
};

TEST_F(Formulas, Table) {
  const Case cases[] = {
      // Empty cells and their coercions.
      {"A4", E()},
      {"-A4", N(-0.0)},
      {"A4+1", N(1)},
      {"1/A4", DIV0()},
      {"A4&\"z\"", T("z")},
      {"A4=0", B(true)},
      {"A4<\"\"", B(true)},
      {"+C1", VAL("cannot convert 'abc' to a number")},
      {"D1+0", VAL("cannot convert '12%' to a number")},
      {"\"true \"=TRUE", B(false)},
      {"IF(\" true \",1,2)", N(1)},
      {"\"abc\"=\"ABC\"", B(true)},
      {"1=\"1\"", B(false)},
      {"TRUE>1", B(true)},
      // Error order: the left error wins, the right side is never evaluated.
      {"(1/0)+SQRT(-1)", DIV0()},
      {"SQRT(-1)+(1/0)", NUM("SQRT requires non-negative input")},
      {"1+A5", NA()},
      {"A5&C1", NA()},
      {"C1&A5", NA()},
      // Operators.
      {"(-8)^(1/3)", NUM("-8^0.3333333333333333 = NaN")},
      {"0^0", N(1)},
      {"2^1024", N(INFINITY)},
      {"0/0", DIV0()},
      {"0.1+0.2&\"\"", T("0.30000000000000004")},
      // Ranges.
      {"A1:B2+1", Rg({N(2), N(11), N(3), N(21)}, 2, 2)},
      {"A1:A3*B1:B3", Rg({N(10), N(40), N(90)}, 3, 1)},
      {"A1:A3*B1:B4", VAL("array operands must have the same shape")},
      {"A4:A6*2", Rg({N(0), NA(), VAL("cannot convert 'x' to a number")}, 3, 1)},
      {"A1:B2&C1", VAL("range used where a single value was expected")},
      {"A1:B2=1", VAL("range used where a single value was expected")},
      {"-A1:A2", VAL("range used where a single value was expected")},
      {"A1:A2+(1/0)", DIV0()},
      {"B2:A1", Rg({N(1), N(10), N(2), N(20)}, 2, 2)},
      {"SUM(B2:A1)", N(33)},
      // Calls: eager arguments, the dispatcher's messages.
      {"IF(TRUE,1,1/0)", N(1)},
      {"IF(A1)", VAL("IF expects at least 2 argument(s), got 1")},
      {"TODAY(1)", VAL("TODAY expects at most 0 argument(s), got 1")},
      {"SUM(A1:A3,C4)", N(8.5)},
      {"SUM(A1:A6)", NA()},
      {"COUNT(A1:C6)", N(10)},
      {"VLOOKUP(2.5,A1:B3,2)", N(20)},
      {"VLOOKUP(25,A1:B3,2)", N(30)},
      {"INDEX(A1:B3,2,2)", N(20)},
      {"IFERROR(A5,\"none\")", T("none")},
      {"CONCAT(C1:C3)", T("abcTRUE")},
      // Structured references by label.
      {"[Qty]*[Price]", N(10)},
      {"SUM([:Price])", N(210)},
      {"[:Qty]", Rg({N(1), N(2), N(3), NA(), T("x")}, 5, 1)},
      {"[Nope]", NAME("unknown column 'NOPE'")},
  };
  for (const Case& c : cases) {
    EvalValue got = s.eval(c.formula);
    EXPECT_TRUE(same(got, c.want)) << c.formula << ": got " << show(got) << ", want " << show(c.want);
  }
}

// A literal past the float range is stored in the formula's tree like any
// other: every shape holding one comes back from its blob as the same tree
// and computes the same value, so no read falls back to the formula's text.
TEST_F(Formulas, NonFiniteLiteralsRoundTripThroughTheStoredTree) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"IF(A3<1E999,A3*10,0)", N(30)},
      {"1E999", N(kInf)},
      {"-1e400", N(-kInf)},
      {"+1E309*A1", N(kInf)},
      {"1/1E999", N(0)},
      {"IF(B2>-1E999,\"big\",\"small\")", T("big")},
      {"SUM(A1:A3,1E999)", N(kInf)},
      {"MIN(B1:B6,1E999)", N(10)},
      {"COUNT(1E999,A1,1E999)", N(3)},
      {"ROUND(1E999,2)", N(kInf)},
      {"[Qty]<1E999", B(true)},
      {"VLOOKUP(1E999,A1:B3,2)", N(30)},
      {"ISNUMBER(1E999)", B(true)},
      {"(1E999)^2", N(kInf)},
  };
  for (const Case& c : cases) {
    const Expr tree = s.parse(c.formula);
    const std::string blob = lang::encode_ast_blob(tree);
    const auto back = lang::decode_ast_blob(blob);
    ASSERT_TRUE(back.has_value()) << c.formula << ": " << back.error().message;
    EXPECT_EQ(*back, tree) << c.formula;
    EXPECT_EQ(lang::encode_ast_blob(*back), blob) << c.formula;
    for (bool memo : {false, true}) {
      const EvalValue from_text = evaluate(tree, s.context(memo));
      const EvalValue from_blob = evaluate(*back, s.context(memo));
      EXPECT_TRUE(same(from_blob, from_text)) << c.formula << ": " << show(from_blob) << " vs " << show(from_text);
      EXPECT_TRUE(same(from_blob, c.want)) << c.formula << ": got " << show(from_blob) << ", want " << show(c.want);
    }
  }
}

// Numbers become text by one rule everywhere: shortest round-trip digits,
// written positionally.
TEST_F(Formulas, NumbersAsTextUseTheShortestDigits) {
  const Case cases[] = {
      {"\"\"&1E+23", T("100000000000000000000000")},
      {"\"\"&2^64", T("18446744073709552000")},
      {"\"\"&-2^64", T("18446744073709552000")},  // the sign binds to the 2 first
      {"\"\"&-(2^64)", T("-18446744073709552000")},
      {"\"\"&1E+16", T("10000000000000000")},
      {"\"\"&1/3", T("0.3333333333333333")},
      {"\"\"&1E-7", T("0.0000001")},
      {"\"\"&1E+999", T("inf")},
      {"CONCAT(1E+23,\"|\",2^64)", T("100000000000000000000000|18446744073709552000")},
      {"TEXTJOIN(\",\",TRUE,1E+23,0.1+0.2)", T("100000000000000000000000,0.30000000000000004")},
      {"LEFT(1E+23,3)", T("100")},
      {"LEN(2^64)", N(20)},
      {"(-1E+23)^0.5", NUM("-100000000000000000000000^0.5 = NaN")},
  };
  for (const Case& c : cases) {
    EvalValue got = s.eval(c.formula);
    EXPECT_TRUE(same(got, c.want)) << c.formula << ": got " << show(got) << ", want " << show(c.want);
  }
}

// Text never grows past 32,767 characters: the result is refused before it
// is built, however the growth is asked for.
TEST_F(Formulas, TextResultsAreBoundedBeforeTheyAreBuilt) {
  const CellValue too_long = VAL("text result longer than 32767 characters");
  // Eight nested SUBSTITUTEs would make 10^8 characters; nine, 10^9.
  std::string nested = "\"aaaa\"";
  for (int i = 0; i < 9; ++i) nested = "SUBSTITUTE(" + nested + ",\"a\",\"aaaaaaaaaa\")";
  std::string four = "\"a\"";
  for (int i = 0; i < 4; ++i) four = "SUBSTITUTE(" + four + ",\"a\",\"aaaaaaaaaa\")";  // 10,000 a's
  std::string doubled = "\"ab\"";
  for (int i = 0; i < 15; ++i) doubled = "(" + doubled + "&" + doubled + ")";  // 2^16 characters
  const std::string x32767 = "SUBSTITUTE(" + four + ",\"a\",\"xxx\")&SUBSTITUTE(\"" + std::string(2767, 'a') +
                             "\",\"a\",\"x\")";  // exactly 32,767
  const struct {
    std::string formula;
    CellValue want;
  } cases[] = {
      {nested, too_long},
      {"LEN(" + four + ")", N(10'000)},
      {"LEN(" + x32767 + ")", N(32'767)},
      {"LEN(" + x32767 + "&\"y\")", too_long},
      {"LEN(" + x32767 + "&\"\")", N(32'767)},
      // Characters, not bytes: 32,767 two-byte characters fit.
      {"LEN(SUBSTITUTE(" + x32767 + ",\"x\",\"é\"))", N(32'767)},
      {"LEN(SUBSTITUTE(" + x32767 + ",\"x\",\"éé\"))", too_long},
      {"SUBSTITUTE(" + x32767 + ",\"x\",\"yy\",2)", too_long},
      {"LEN(SUBSTITUTE(" + x32767 + ",\"x\",\"\",2))", N(32'766)},
      {doubled, too_long},
      {"LEN(CONCAT(" + x32767 + "))", N(32'767)},
      {"CONCAT(" + x32767 + ",\"z\")", too_long},
      {"LEN(CONCAT(" + x32767 + ",A4))", N(32'767)},  // an empty cell adds nothing
      {"LEN(CONCAT(" + four + "," + four + "," + four + "))", N(30'000)},
      {"CONCAT(" + four + "," + four + "," + four + "," + four + ")", too_long},
      {"LEN(TEXTJOIN(\",\",TRUE," + four + "," + four + "," + four + "))", N(30'002)},
      {"TEXTJOIN(\"" + std::string(2000, ',') + "\",FALSE," + four + ",\"\"," + four + ",\"\"," + four + ")",
       too_long},
      {"TEXT(1,\"" + std::string(40'000, '0') + "\")", too_long},
      {"LEN(TEXT(1,\"" + std::string(32'767, '0') + "\"))", N(32'767)},
      {"TEXT(1,\"0." + std::string(40'000, '0') + "\")", too_long},
      {"UPPER(SUBSTITUTE(" + x32767 + ",\"x\",\"ß\"))", too_long},  // ß upper-cases to SS
  };
  for (const auto& c : cases) {
    EvalValue got = s.eval(c.formula);
    EXPECT_TRUE(same(got, c.want)) << c.formula.substr(0, 80) << ": got " << show(got).substr(0, 80)
                                   << ", want " << show(c.want);
  }
}

// A user summing many cells writes one long chain; it parses, prints back
// unchanged and evaluates on a thread with a small stack too (walks along
// chains use no stack per operand).
TEST_F(Formulas, LongChainsEvaluateOnSmallStacks) {
  std::string sum = "A1";
  for (int i = 1; i < 10'000; ++i) sum += "+B" + std::to_string(i % 6 + 1);
  std::string signs = std::string(10'001, '-') + "B2";
  std::string pow = "1";
  for (int i = 0; i < 10'000; ++i) pow += "^1";
  std::string concat = "\"\"";
  for (int i = 0; i < 10'000; ++i) concat += "&A1";
  // 10,000 terms: 1 + 1666 sums of (20+...+60) + 10+20+30 + ... computed directly.
  double want = 1;
  for (int i = 1; i < 10'000; ++i) want += 10.0 * (i % 6 + 1);
  std::vector<EvalValue> got(4);
  // 512 KiB: a recursive walk of 10,000 levels would not fit.
  std::vector<std::string> printed;
  const auto run = base::run_with_stack(512 * 1024, "qw-small", [&] {
    const Expr sum_tree = s.parse(sum);
    const Expr signs_tree = s.parse(signs);
    const Expr pow_tree = s.parse(pow);
    const Expr concat_tree = s.parse(concat);
    const lang::PrintContext pc{&s.layout(), &lang::empty_layout_lookup()};
    for (const Expr* t : {&sum_tree, &signs_tree, &pow_tree, &concat_tree}) printed.push_back(lang::print_expr(*t, pc));
    got[0] = evaluate(sum_tree, s.context(true));
    got[1] = evaluate(signs_tree, s.context(false));
    got[2] = evaluate(pow_tree, s.context(true));
    got[3] = evaluate(concat_tree, s.context(false));
  });
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(printed, (std::vector<std::string>{sum, signs, pow, concat}));
  EXPECT_TRUE(same(got[0], N(want))) << show(got[0]);
  EXPECT_TRUE(same(got[1], N(-20))) << show(got[1]);
  EXPECT_TRUE(same(got[2], N(1))) << show(got[2]);
  EXPECT_TRUE(same(got[3], T(std::string(10'000, '1')))) << show(got[3]).substr(0, 40);
}

TEST_F(Formulas, LowerCaseCallIsUnknownToTheDispatcher) {
  // The parser upper-cases built-in names; a tree holding a lower-case name
  // reaches the dispatcher as written.
  Expr e = Expr::call("sum", {Expr::number(1)});
  EvalValue v = evaluate(e, s.context(true));
  EXPECT_TRUE(same(v, EvalValue(NAME("unknown function 'sum'")))) << show(v);
  EXPECT_TRUE(same(s.eval("sum(1,2)"), EvalValue(N(3))));
}

TEST_F(Formulas, UnboundPositionsAndForeignIds) {
  auto ref = [](lang::RowBinding row, lang::ColBinding col) { return Expr(Expr::Ref{lang::RefPart{row, col}}); };
  const auto ctx = s.context(true);
  EXPECT_TRUE(same(evaluate(ref(lang::RowBinding::unbound(12), lang::ColBinding::bound("col-a")), ctx),
                   EvalValue(NAME("row 12 out of range"))));
  EXPECT_TRUE(same(evaluate(ref(lang::RowBinding::bound("row-1"), lang::ColBinding::unbound(27)), ctx),
                   EvalValue(NAME("column AA out of range"))));
  EXPECT_TRUE(same(evaluate(ref(lang::RowBinding::bound("row-1"), lang::ColBinding::unbound(0)), ctx),
                   EvalValue(NAME("column A out of range"))));
  EXPECT_TRUE(same(evaluate(ref(lang::RowBinding::bound("gone"), lang::ColBinding::bound("col-a")), ctx),
                   EvalValue(REF())));
  Expr range(Expr::Range{lang::RefPart{lang::RowBinding::bound("row-1"), lang::ColBinding::bound("col-a")},
                         lang::RefPart{lang::RowBinding::unbound(9), lang::ColBinding::bound("col-b")}});
  EXPECT_TRUE(same(evaluate(range, ctx), EvalValue(REF())));
  Expr gone_col(Expr::StructuredRef{"QTY", true, "Qty", std::string("col-zz")});
  EXPECT_TRUE(same(evaluate(gone_col, ctx), EvalValue(REF())));
}

// A position kept past the sheet's end that the sheet has since grown over
// names a cell the formula never read: #REF!, printed as gone, so that the
// shown text typed again computes the same. One still past the end keeps
// its #NAME? and its position.
TEST_F(Formulas, PositionsTheSheetGrewOver) {
  const lang::SimpleLayout small({"row-1", "row-2", "row-3"}, {"col-a", "col-b"});
  const lang::ParseContext small_pc = lang::ParseContext::for_home_sheet(small);
  const lang::ParseContext now_pc = lang::ParseContext::for_home_sheet(s.layout());  // 6 rows, 4 columns
  const struct {
    const char* typed;  // on 3 rows and 2 columns
    EvalValue want;     // on 6 rows and 4 columns
    const char* shown;
  } cases[] = {
      {"C1", EvalValue(REF()), "#REF!"},
      {"A5", EvalValue(REF()), "A#REF!"},
      {"$B$6+1", EvalValue(REF()), "$B#REF!+1"},
      {"B9", EvalValue(NAME("row 9 out of range")), "B9"},
      {"E1", EvalValue(NAME("column E out of range")), "E1"},
      // A range reader passes the broken cell on; one past the end counts
      // as no number.
      {"COUNT(D2)", EvalValue(REF()), "COUNT(#REF!)"},
      {"COUNT(E2)", EvalValue(N(0)), "COUNT(E2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto tree = lang::parse_formula(c.typed, small_pc);
    ASSERT_TRUE(tree.has_value()) << tree.error().message();
    for (bool memo : {true, false}) {
      EvalValue got = evaluate(*tree, s.context(memo));
      EXPECT_TRUE(same(got, c.want)) << show(got);
    }
    const lang::PrintContext print{&s.layout(), &lang::empty_layout_lookup()};
    const std::string shown = lang::print_expr(*tree, print);
    EXPECT_EQ(shown, c.shown);
    auto again = lang::parse_formula(shown, now_pc);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EvalValue got = evaluate(*again, s.context(true));
    EXPECT_TRUE(same(got, c.want)) << show(got);
    // On the layout it was typed on it prints as typed.
    EXPECT_EQ(lang::print_expr(*tree, lang::PrintContext{&small, &lang::empty_layout_lookup()}), c.typed);
  }
}

// A reference past the end of another sheet keeps its position, which binds
// nothing while the sheet stands; once the sheet is deleted it is #REF! and
// prints as a form no later sheet of that name can take. Only the list of
// sheets there are tells the two apart: the deleted sheet has no layout, as
// one read without rows or columns has none to hold.
TEST_F(Formulas, PastTheEndOfADeletedSheet) {
  lang::SimpleLayoutMap parsed_on;
  parsed_on.insert("sheet-2", lang::SimpleLayout({"r1"}, {"c1"}));
  lang::NameMap both{{"SHEET1", SmallSheet::kSheet}, {"DATA", "sheet-2"}};
  lang::NameMap home_only{{"SHEET1", SmallSheet::kSheet}};
  lang::ParseContext pc = lang::ParseContext::for_home_sheet(s.layout());
  pc.layouts = &parsed_on;
  pc.sheet_ids = &both;
  const struct {
    const char* formula;
    EvalValue standing;  // Data there, with no layout for the solve
    EvalValue deleted;
    const char* shown_deleted;
  } cases[] = {
      {"Data!E7", EvalValue(NAME("row 7 out of range")), EvalValue(REF()), "Data!#REF!"},
      {"-Data!$E$7", EvalValue(NAME("row 7 out of range")), EvalValue(REF()), "-Data!#REF!"},
      {"SUM(Data![:Nope])", EvalValue(NAME("column A out of range")), EvalValue(REF()), "SUM(Data![:#REF!])"},
      // A range reader passes a broken reference on, where it would count
      // an error cell as no number.
      {"COUNT(Data!E7)", EvalValue(N(0)), EvalValue(REF()), "COUNT(Data!#REF!)"},
      {"IFERROR(Data!E7*2,5)+1", EvalValue(N(6)), EvalValue(N(6)), "IFERROR(Data!#REF!*2,5)+1"},
      // So does a call that passed one on, before the shapes of the outer
      // call's lists are compared (a one-cell list would match only one row).
      {"SUMPRODUCT(A1:A3,MAX(1,SUM(Data!E7)))", EvalValue(VAL("array operands must have the same shape")),
       EvalValue(REF()), "SUMPRODUCT(A1:A3,MAX(1,SUM(Data!#REF!)))"},
      {"SUMPRODUCT(A1:A3,ISNUMBER(SUM(Data!E7)))", EvalValue(VAL("array operands must have the same shape")),
       EvalValue(VAL("array operands must have the same shape")), "SUMPRODUCT(A1:A3,ISNUMBER(SUM(Data!#REF!)))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.formula);
    auto tree = lang::parse_formula(c.formula, pc);
    ASSERT_TRUE(tree.has_value()) << tree.error().message();
    for (bool memo : {true, false}) {
      Context ctx = s.context(memo);
      ctx.sheet_ids = &both;
      EvalValue got = evaluate(*tree, ctx);
      EXPECT_TRUE(same(got, c.standing)) << show(got);
      ctx.sheet_ids = &home_only;
      got = evaluate(*tree, ctx);
      EXPECT_TRUE(same(got, c.deleted)) << show(got);
    }
    lang::PrintContext print{&s.layout(), &parsed_on, &both};
    EXPECT_EQ(lang::print_expr(*tree, print), c.formula);
    print.layouts = &lang::empty_layout_lookup();
    print.sheet_ids = &home_only;
    const std::string shown = lang::print_expr(*tree, print);
    EXPECT_EQ(shown, c.shown_deleted);
    // Typed again with a new sheet under the name, it names nothing still.
    auto again = lang::parse_formula(shown, pc);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    Context ctx = s.context(true);
    ctx.sheet_ids = &both;
    EvalValue got = evaluate(*again, ctx);
    EXPECT_TRUE(same(got, c.deleted)) << show(got);
  }
}

TEST_F(Formulas, HomeSheetWithoutLayout) {
  Layouts none;
  Context ctx = s.context(false);
  ctx.layouts = &none;
  // A range reads as empty; a structured reference by id is #REF!.
  EXPECT_TRUE(same(evaluate(s.parse("A1:B2"), ctx), Rg({}, 0, 0)));
  EXPECT_TRUE(same(evaluate(s.parse("[Qty]"), ctx), EvalValue(REF())));
  // A single reference skips the layout check and reads the cell.
  EXPECT_TRUE(same(evaluate(s.parse("A1"), ctx), EvalValue(N(1))));
  EXPECT_TRUE(same(evaluate(s.parse("[:Qty]"), ctx), EvalValue(REF())));
}

TEST_F(Formulas, ThisRowReadsTheContextRow) {
  EXPECT_TRUE(same(s.eval("[Qty]*[Price]", 2), EvalValue(N(90))));
  EXPECT_TRUE(same(s.eval("[Qty]", 3), EvalValue(E())));
}

TEST_F(Formulas, RowHintNeverChangesAResult) {
  // The hint is only a shortcut to the row's position: a right, wrong,
  // out-of-range or missing hint must all give the same values.
  const char* formulas[] = {"[Qty]*[Price]", "A3+B3", "[Note]", "SUM(A1:B3)"};
  for (const char* f : formulas) {
    Expr e = s.parse(f);
    Context plain = s.context(true, 2);
    EvalValue want = evaluate(e, plain);
    for (std::optional<std::uint32_t> hint : {std::optional<std::uint32_t>(2), std::optional<std::uint32_t>(0),
                                              std::optional<std::uint32_t>(5), std::optional<std::uint32_t>(99)}) {
      Context ctx = s.context(true, 2);
      ctx.row_hint = hint;
      EXPECT_TRUE(same(evaluate(e, ctx), want)) << f << " with hint " << *hint;
    }
  }
}

TEST(Evaluator, OperatorChainsOfAnyLengthEvaluate) {
  SingleCells none;
  Context ctx(CellsView::single(none));
  // 100,001 nested negations: an odd count, so the sign must survive every level.
  Expr neg = Expr::number(1);
  for (int i = 0; i < 100'001; ++i) neg = Expr::unary(lang::UnaryOp::Neg, std::move(neg));
  EXPECT_EQ(evaluate(neg, ctx).scalar(), N(-1));
  // Left-deep and right-deep chains, and an error on the far left that wins.
  Expr sum = Expr::number(1);
  for (int i = 0; i < 100'000; ++i) sum = Expr::binary(lang::BinaryOp::Sub, std::move(sum), Expr::number(1));
  EXPECT_EQ(evaluate(sum, ctx).scalar(), N(-99'999));
  Expr pow = Expr::number(1);
  for (int i = 0; i < 100'000; ++i) pow = Expr::binary(lang::BinaryOp::Pow, Expr::number(2), std::move(pow));
  EXPECT_EQ(evaluate(pow, ctx).scalar(), N(std::numeric_limits<double>::infinity()));
  Expr failing = Expr::binary(lang::BinaryOp::Div, Expr::number(1), Expr::number(0));
  for (int i = 0; i < 100'000; ++i) {
    failing = Expr::binary(lang::BinaryOp::Add, std::move(failing), Expr::call("NOPE", {}));
  }
  EXPECT_EQ(evaluate(failing, ctx).scalar(), DIV0());
}

TEST(Evaluator, DeepCallNestingStopsAtTheBound) {
  // Calls still recurse; nesting far beyond any parsed formula is an error value.
  auto abs_of = [](Expr inner) {
    std::vector<Expr> args;
    args.push_back(std::move(inner));
    return Expr::call("ABS", std::move(args));
  };
  Expr e = Expr::number(-1);
  for (int i = 0; i < 5'000; ++i) e = abs_of(std::move(e));
  SingleCells none;
  Context ctx(CellsView::single(none));
  EvalValue v = evaluate(e, ctx);
  ASSERT_TRUE(v.is_error());
  EXPECT_EQ(v.scalar().as_error().message(), "formula nested too deep to evaluate (>1100 levels)");
  Expr ok = Expr::number(-1);
  for (std::uint32_t i = 0; i < 1000; ++i) ok = abs_of(std::move(ok));
  EXPECT_EQ(evaluate(ok, ctx).scalar(), N(1));
}

TEST_F(Formulas, LargeRangesHoldEveryCell) {
  // 200,001 cells over a sheet where only a few hold values.
  std::vector<std::string> rows, cols;
  for (int i = 0; i < 200'001; ++i) rows.push_back("r" + std::to_string(i));
  cols.push_back("c");
  auto layout = std::make_shared<const SheetLayout>(rows, cols);
  Layouts layouts{{"big", layout}};
  Binder binder;
  binder.add_sheet("big", layout);
  Memo memo;
  memo[binder.cell_id("big", "r7", "c")] = N(7);
  Context ctx(CellsView::memo(memo));
  ctx.sheet_id = "big";
  ctx.layouts = &layouts;
  ctx.binder = &binder;
  Expr e(Expr::Range{lang::RefPart{lang::RowBinding::bound("r0"), lang::ColBinding::bound("c")},
                     lang::RefPart{lang::RowBinding::bound("r200000"), lang::ColBinding::bound("c")}});
  EvalValue v = evaluate(e, ctx);
  ASSERT_TRUE(v.is_range());
  EXPECT_EQ(v.range().rows, 200'001u);
  EXPECT_EQ(v.range().values.size(), 200'001u);
  EXPECT_EQ(v.range().values[7], N(7));
  EXPECT_TRUE(v.range().values[8].is_empty());
}

TEST(Evaluator, SimpleArithmeticShapes) {
  lang::Expr sref(lang::Expr::StructuredRef{"A", false, "A", std::nullopt});
  EXPECT_TRUE(is_simple_arithmetic(Expr::binary(lang::BinaryOp::Mul, sref, Expr::number(2))));
  EXPECT_FALSE(is_simple_arithmetic(Expr::binary(lang::BinaryOp::Pow, sref, Expr::number(2))));
  EXPECT_FALSE(is_simple_arithmetic(Expr::unary(lang::UnaryOp::Neg, Expr::number(2))));
  EXPECT_FALSE(is_simple_arithmetic(Expr::text("1")));
}

// ------------------------------------------------------------- context reads

TEST_F(Formulas, ContextReads) {
  const Context memo = s.context(true);
  // A cell stored as Empty reads as Empty; a missing one is absent.
  s.set(3, 3, E());
  EXPECT_EQ(memo.read_cell(SmallSheet::kSheet, "row-4", "col-d"), std::optional<CellValue>(E()));
  EXPECT_EQ(memo.read_cell(SmallSheet::kSheet, "row-5", "col-d"), std::nullopt);
  // Unknown row: absent, and nothing interned.
  const std::size_t exotic = s.binder().exotic_count();
  EXPECT_EQ(memo.read_cell(SmallSheet::kSheet, "no-such-row", "col-a"), std::nullopt);
  EXPECT_EQ(s.binder().exotic_count(), exotic);
  // Whole column without a slab: only the cells the memo holds.
  EXPECT_EQ(read_whole_column(memo, "col-d").size(), 2u);
  // Column slots exist only on Memo views.
  EXPECT_TRUE(column_slot(memo.cells, &s.binder(), SmallSheet::kSheet, "col-b").has_value());
  const Context single = s.context(false);
  EXPECT_FALSE(column_slot(single.cells, &s.binder(), SmallSheet::kSheet, "col-b").has_value());
}

class FakeSlabs final : public ColumnSlabs {
 public:
  mutable int asked = 0;
  std::optional<std::vector<CellValue>> column_from_slab(std::uint32_t, std::uint32_t rows,
                                                         const Context&) const override {
    ++asked;
    std::vector<CellValue> v(rows);
    v[0] = N(42);
    return v;
  }
};

TEST_F(Formulas, WholeColumnTakesTheSlabOnMemoViewsOnly) {
  FakeSlabs slabs;
  Context memo = s.context(true);
  memo.slabs = &slabs;
  std::vector<CellValue> col = read_whole_column(memo, "col-d");
  ASSERT_EQ(col.size(), 6u);  // one value per row, empty rows as Empty
  EXPECT_EQ(col[0], N(42));
  EXPECT_TRUE(col[5].is_empty());
  Context single = s.context(false);
  single.slabs = &slabs;
  slabs.asked = 0;
  EXPECT_EQ(read_whole_column(single, "col-d").size(), 1u);
  EXPECT_EQ(slabs.asked, 0);
}

TEST(Context, MisusesAreFatal) {
  Memo memo;
  Context no_binder(CellsView::memo(memo));
  EXPECT_THROW(no_binder.read_cell("s", "r", "c"), engine::FatalError);
  EXPECT_THROW(evaluate(Expr::number(1), no_binder), engine::FatalError);
  SingleCells cells;
  Context single(CellsView::single(cells));
  try {
    single.read_cell_by_id(CellId::framed(0, 0));
    FAIL() << "expected a fatal error";
  } catch (const engine::FatalError& e) {
    EXPECT_TRUE(std::string(e.what()).ends_with("CellsView::Single is string-keyed — use Context::read_cell"));
  }
}

}  // namespace
}  // namespace qw::cascade::eval
