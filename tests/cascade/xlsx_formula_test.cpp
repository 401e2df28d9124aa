// Formula trees restated as workbook formulas: references shifted under the
// header row, other sheets' references and columns, keyed lookups, operator
// parentheses, literals, the stored form of newer functions, and sheet names.
#include "cascade/xlsx/formula.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "base/unicode.hpp"
#include "cascade/lang/parse_context.hpp"
#include "cascade/lang/parser.hpp"
#include "tests/cascade/support/expr_builders.hpp"

namespace qw::cascade::xlsx {
namespace {

using lang::ColBinding;
using lang::Expr;
using lang::RowBinding;
using namespace test_support::expr_builders;

std::vector<std::string> xlsx_test_ids(std::string_view prefix, int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(std::string(prefix) + std::to_string(i));
  return out;
}

// Home "h" (10 rows; Qty, Rate, Cost), "p" promoted as Price List (4 rows;
// Code is the key, Price), "9x" a sheet that is not exported (3 rows; Qty),
// "e" a sheet without rows (Qty).
class XlsxFormula : public ::testing::Test {
 protected:
  void SetUp() override {
    layouts_.insert("h", lang::SimpleLayout(xlsx_test_ids("hr", 10), {"hq", "hrt", "hc"}));
    layouts_.insert("p", lang::SimpleLayout(xlsx_test_ids("pr", 4), {"pk", "pv"}));
    layouts_.insert("9x", lang::SimpleLayout(xlsx_test_ids("xr", 3), {"xq"}));
    layouts_.insert("e", lang::SimpleLayout({}, {"eq"}));
    sheet_ids_ = {{"HOME", "h"}, {"PRICE LIST", "p"}, {"OTHER", "9x"}, {"EMPTY", "e"}};
    home_labels_ = {{"hq", "Qty"}, {"hrt", "Rate"}, {"hc", "Cost"}};
    sheet_columns_["h"] = {{"QTY", "hq"}, {"RATE", "hrt"}, {"COST", "hc"}};
    sheet_columns_["p"] = {{"CODE", "pk"}, {"PRICE", "pv"}};
    sheet_columns_["9x"] = {{"QTY", "xq"}};
    sheet_columns_["e"] = {{"QTY", "eq"}};
    promoted_["PRICE LIST"] = engine::PromotedSheet{"p", "pk", {{"CODE", "pk"}, {"PRICE", "pv"}}};
    names_ = {{"h", "Home"}, {"p", "Price List"}, {"e", "Empty"}};
    ctx_.layout = layouts_.find("h");
    ctx_.columns = &sheet_columns_["h"];
    ctx_.layouts = &layouts_;
    ctx_.sheet_columns = &sheet_columns_;
    ctx_.promoted = &promoted_;
    ctx_.sheet_names = &names_;
    ctx_.sheet_id = "h";
    ctx_.row = 7;
  }

  Expr parsed(std::string_view text) {
    auto pc = lang::ParseContext::for_export(*layouts_.find("h"), layouts_, sheet_ids_);
    pc.home_labels = &home_labels_;
    pc.home_col_ids = &sheet_columns_["h"];
    auto e = lang::parse_formula(text, pc);
    EXPECT_TRUE(e.has_value()) << text << ": " << (e ? "" : e.error().display());
    return e ? *e : Expr::number(0);
  }

  std::string T(std::string_view text) { return to_xlsx_formula(parsed(text), ctx_); }

  lang::SimpleLayoutMap layouts_;
  lang::NameMap sheet_ids_;
  lang::NameMap home_labels_;
  SheetColumns sheet_columns_;
  PromotedByName promoted_;
  lang::NameMap names_;
  XlsxFormulaContext ctx_;
};

Expr home_ref(RowBinding row, ColBinding col, bool row_abs = false, bool col_abs = false) {
  return Expr(Expr::Ref{lang::RefPart{std::move(row), std::move(col), row_abs, col_abs}});
}

Expr cross_cell(std::string sheet_id, RowBinding row, ColBinding col, bool col_abs = false) {
  lang::CrossSheetRefData d;
  d.sheet_id = std::move(sheet_id);
  d.target.v = lang::CrossTarget::Cell{lang::CrossRef{std::move(row), std::move(col), false, col_abs}};
  return Expr(Expr::CrossSheetRef{lang::Box<lang::CrossSheetRefData>(std::move(d))});
}

TEST_F(XlsxFormula, FormulaTextsTranslate) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // The header row shifts every row down by one.
      {"A1", "=A2"},
      {"$A$1", "=$A$2"},
      {"A1:B3", "=A2:B4"},
      {"$C10", "=$C11"},
      {"B20", "=#NAME?"},  // past the last row: #NAME? until the sheet grows over it
      // Literals.
      {"\"a\"\"b\"", "=\"a\"\"b\""},
      {"3", "=3"},
      {"2.5", "=2.5"},
      {"1e16", "=10000000000000000"},
      {"TRUE", "=TRUE"},
      // Parentheses only where precedence needs them.
      {"(1+2)*3", "=(1+2)*3"},
      {"(1-2)-3", "=1-2-3"},
      {"1-(2-3)", "=1-(2-3)"},
      {"(2^3)^2", "=2^3^2"},
      {"2^(3^2)", "=2^(3^2)"},
      {"-(A1+B1)", "=-(A2+B2)"},
      {"-(2^2)", "=-(2^2)"},
      {"1&(2&3)", "=1&(2&3)"},
      {"(1=2)=3", "=1=2=3"},
      {"1=(2<3)", "=1=(2<3)"},
      {"1+2*3", "=1+2*3"},
      // Calls keep their name and arguments.
      {"TODAY()", "=TODAY()"},
      {"ROUND(A1, 2)", "=ROUND(A2,2)"},
      // Structured references of the home sheet: own row, and a whole column
      // as its data rows wherever it stands.
      {"[Cost]", "=C7"},
      {"SUM([:Cost])", "=SUM($C$2:$C$11)"},
      {"[:Cost]*2", "=$C$2:$C$11*2"},
      {"SUM(-[:Qty])", "=SUM(-$A$2:$A$11)"},
      {"SUM([:Cost]*[Rate])", "=SUM($C$2:$C$11*B7)"},
      {"C:C", "=$C$2:$C$11"},
      {"[Nothing]+1", "=#NAME?+1"},  // a label the sheet lacks: an unknown name
      // Other sheets: exported ones by their workbook name, others by id.
      {"'Price List'!B1", "='Price List'!B2"},
      {"'Price List'!$A$1:B4", "='Price List'!$A$2:B5"},
      {"Other!A1", "='9x'!A2"},
      {"SUM(Other![:Qty])", "=SUM('9x'!$A$2:$A$4)"},
      {"Other![:Qty]*1", "='9x'!$A$2:$A$4*1"},
      {"SUM(Other!A:A)", "=SUM('9x'!$A$2:$A$4)"},
      {"SUM(Other![:Nothing])", "=#REF!"},
      {"Empty![:Qty]+1", "=Empty!$A$2:$A$2+1"},
      // Keyed lookups into the promoted sheet.
      {"'Price List'.Price()", "='Price List'!$B$2:$B$5"},
      {"'Price List'.Price(A1)", "=XLOOKUP(A2,'Price List'!$A$2:$A$5,'Price List'!$B$2:$B$5,NA())"},
      {"'Price List'.Price([:Qty])", "=XLOOKUP($A$2:$A$11,'Price List'!$A$2:$A$5,'Price List'!$B$2:$B$5,NA())"},
      {"'Price List'.Price(A1, 2)", "=#NAME?"},
      {"'Price List'.Nothing(A1)", "=#NAME?"},  // an unknown column of the lookup
      {"Other.Qty(A1)", "=#NAME?"},
      {"1+Other.Qty(A1)", "=1+#NAME?"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(T(text), want) << text;
}

TEST_F(XlsxFormula, TreesThatTextCannotWrite) {
  const std::vector<std::pair<Expr, std::string>> cases = {
      {n(-0.0), "=0"},
      {n(1e20), "=100000000000000000000"},
      {n(1e-7), "=0.0000001"},
      {home_ref(RowBinding::bound("hr1"), ColBinding::bound("hq")), "=A2"},
      // A row or column gone is the bare error: a workbook reads B#REF! or
      // $#REF! as a name.
      {home_ref(RowBinding::bound("gone"), ColBinding::bound("hrt")), "=#REF!"},
      {home_ref(RowBinding::bound("gone"), ColBinding::bound("hrt"), true, true), "=#REF!"},
      {home_ref(RowBinding::bound("hr1"), ColBinding::bound("gone"), true, true), "=#REF!"},
      // Positions still past the sheet's end are #NAME?, as the program reads them.
      {home_ref(RowBinding::unbound(1048575), ColBinding::unbound(0)), "=#NAME?"},
      {home_ref(RowBinding::unbound(1048576), ColBinding::unbound(0)), "=#NAME?"},
      {home_ref(RowBinding::unbound(4294967295u), ColBinding::unbound(0)), "=#NAME?"},
      {home_ref(RowBinding::unbound(0), ColBinding::unbound(0)), "=#NAME?"},
      {home_ref(RowBinding::bound("hr2"), ColBinding::unbound(4), true, true), "=#NAME?"},
      // Positions the sheet has grown over name nothing, as the program reads them.
      {home_ref(RowBinding::unbound(3), ColBinding::unbound(0)), "=#REF!"},
      {home_ref(RowBinding::unbound(1048575), ColBinding::unbound(1)), "=#REF!"},
      {home_ref(RowBinding::bound("gone"), ColBinding::unbound(9)), "=#REF!"},
      {cross_cell("p", RowBinding::bound("pr2"), ColBinding::bound("pv"), true), "='Price List'!$B3"},
      {cross_cell("p", RowBinding::bound("gone"), ColBinding::bound("pv"), true), "=#REF!"},
      {cross_cell("p", RowBinding::bound("gone"), ColBinding::bound("pv")), "=#REF!"},
      {cross_cell("p", RowBinding::unbound(5), ColBinding::bound("pv")), "=#NAME?"},
      {cross_cell("p", RowBinding::unbound(3), ColBinding::bound("pv")), "=#REF!"},
      // A sheet gone: every cell of it names nothing, wherever it lay.
      {cross_cell("zz", RowBinding::unbound(1), ColBinding::unbound(1), true), "=#REF!"},
      {cross_cell("zz", RowBinding::unbound(9), ColBinding::unbound(9)), "=#REF!"},
      {cross_cell("zz", RowBinding::bound("zr1"), ColBinding::bound("zc1")), "=#REF!"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(to_xlsx_formula(e, ctx_), want) << want;
}

Expr cross_range(std::string sheet_id, lang::CrossRef start, lang::CrossRef end) {
  lang::CrossSheetRefData d;
  d.sheet_id = std::move(sheet_id);
  d.target.v = lang::CrossTarget::Range{std::move(start), std::move(end)};
  return Expr(Expr::CrossSheetRef{lang::Box<lang::CrossSheetRefData>(std::move(d))});
}

Expr home_range(lang::RefPart start, lang::RefPart end) { return Expr(Expr::Range{std::move(start), std::move(end)}); }

// A reference that names no cell is written as the error the program reads
// there, bare, so that a workbook computes the same: a sheet, row or column
// gone is #REF!, a position still past its sheet's end #NAME?. A function
// that reads ranges gives a gone reference's error whole in the program,
// where a workbook's COUNT would pass over the literal and its lookups
// refuse it: such a call is written as that error.
TEST_F(XlsxFormula, ReferencesThatNameNoCellAreTheProgramsErrorBare) {
  const auto gone_sheet_cell = cross_cell("zz", RowBinding::bound("zr1"), ColBinding::bound("zc1"));
  const auto gone_sheet_range = cross_range("zz", {RowBinding::bound("zr1"), ColBinding::bound("zc1"), false, false},
                                            {RowBinding::bound("zr2"), ColBinding::bound("zc1"), false, false});
  const auto gone_corner = cross_range("p", {RowBinding::bound("gone"), ColBinding::bound("pv"), false, false},
                                       {RowBinding::bound("pr3"), ColBinding::bound("pv"), false, false});
  const auto home_gone_corner = home_range({RowBinding::bound("gone"), ColBinding::bound("hq"), false, false},
                                           {RowBinding::bound("hr3"), ColBinding::bound("hc"), false, false});
  const auto home_gone_cell = home_ref(RowBinding::bound("gone"), ColBinding::bound("hq"));
  const auto home_b2 = home_ref(RowBinding::bound("hr1"), ColBinding::bound("hrt"), true, true);
  const auto call = [](std::string name, std::vector<Expr> args) {
    return Expr::call(std::move(name), std::move(args));
  };
  const std::vector<std::pair<Expr, std::string>> cases = {
      // A sheet gone.
      {bin(lang::BinaryOp::Add, call("COUNT", {gone_sheet_range}), n(1)), "=#REF!+1"},
      {call("MAX", {gone_sheet_range}), "=#REF!"},
      {bin(lang::BinaryOp::Add, bin(lang::BinaryOp::Mul, n(2), gone_sheet_cell), home_b2), "=2*#REF!+$B$2"},
      {call("IFERROR", {gone_sheet_cell, n(5)}), "=IFERROR(#REF!,5)"},
      {call("COUNT", {gone_sheet_cell}), "=#REF!"},
      // A row gone, of a single cell or of a range's corner.
      {bin(lang::BinaryOp::Sub, n(5), home_gone_cell), "=5-#REF!"},
      {call("SUM", {gone_corner}), "=#REF!"},
      {bin(lang::BinaryOp::Add, gone_corner, n(1)), "=#REF!+1"},
      {call("IFERROR", {home_gone_corner, n(0)}), "=IFERROR(#REF!,0)"},
      {call("COUNT", {n(1), home_gone_corner}), "=#REF!"},
      {call("MATCH", {n(1), home_gone_corner, n(0)}), "=#REF!"},
      // A call written as that error is such an argument in turn: the
      // program gives it whole too, before any shape check of the outer call.
      {call("SUM", {n(1), call("COUNT", {home_gone_cell})}), "=#REF!"},
      {bin(lang::BinaryOp::Sub, home_b2,
           call("SUMPRODUCT", {home_b2, call("MAX", {n(1), call("SUM", {gone_corner})})})),
       "=$B$2-#REF!"},
      {call("SUMPRODUCT", {home_b2, call("ISBLANK", {home_gone_cell})}), "=SUMPRODUCT($B$2,ISBLANK(#REF!))"},
      // Not a function that reads ranges, or one given a count it refuses:
      // the error stands as the argument.
      {call("ISBLANK", {home_gone_cell}), "=ISBLANK(#REF!)"},
      {call("MATCH", {home_gone_corner}), "=MATCH(#REF!)"},
      // A column gone under its label, this row or the whole column.
      {call("COUNT", {Expr(Expr::StructuredRef{"QTY", true, "Qty", "gone"})}), "=#REF!"},
      {call("COUNT", {Expr(Expr::StructuredRef{"QTY", false, "Qty", "gone"})}), "=#REF!"},
      // An unknown label the program reads as an error value, not as a
      // reference gone: COUNT passes over it on both sides.
      {call("COUNT", {Expr(Expr::StructuredRef{"NOTHING", true, "Nothing", std::nullopt})}), "=COUNT(#NAME?)"},
      {bin(lang::BinaryOp::Add, Expr(Expr::StructuredRef{"NOTHING", true, "Nothing", std::nullopt}), n(1)),
       "=#NAME?+1"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(to_xlsx_formula(e, ctx_), want) << want;

  const std::vector<std::pair<std::string, std::string>> texts = {
      // Written past the sheet's end: #NAME?, which COUNT passes over in the
      // program too.
      {"Other!A7+1", "=#NAME?+1"},
      {"B20+1", "=#NAME?+1"},
      {"IFERROR(Other!A7, 5)", "=IFERROR(#NAME?,5)"},
      {"COUNT(B20)+1", "=COUNT(#NAME?)+1"},
      {"SUM(Other!A1:A3)", "=SUM('9x'!A2:A4)"},
      // The forms the program prints for what is gone read back the same.
      {"5-B#REF!", "=5-#REF!"},
      {"A#REF!", "=#REF!"},
      {"COUNT(Other![:Nothing])", "=#REF!"},
      // A lookup's column: an unknown label is #NAME? as the program reads
      // it, whole in a function reading ranges; a label whose column the
      // sheet lost is gone.
      {"'Price List'.Nothing()+1", "=#NAME?+1"},
      {"SUM('Price List'.Nothing())", "=#NAME?"},
      {"'Price List'.Lost(A1)", "=#REF!"},
      {"SUM('Price List'.Lost())", "=#REF!"},
  };
  promoted_["PRICE LIST"].labels["LOST"] = "gone";
  for (const auto& [text, want] : texts) EXPECT_EQ(T(text), want) << text;
}

TEST_F(XlsxFormula, WholeColumnsOnASheetWithoutRowsEndAtTheHeaderRowsNeighbour) {
  ctx_.layout = layouts_.find("e");
  ctx_.columns = &sheet_columns_["e"];
  const Expr column = Expr(Expr::StructuredRef{"QTY", false, "Qty", std::nullopt});
  EXPECT_EQ(to_xlsx_formula(bin(lang::BinaryOp::Add, column, n(1)), ctx_), "=$A$2:$A$2+1");
  EXPECT_EQ(to_xlsx_formula(Expr::call("SUM", {column}), ctx_), "=SUM($A$2:$A$2)");
}

// A column the tree is bound to is written where that column stands, by its
// id: once it is gone the reference is #REF!, even when another column has
// taken its name since.
TEST_F(XlsxFormula, ABoundColumnIsWrittenByItsIdNotItsName) {
  const auto column = [](std::optional<std::string> id, bool this_row = false) {
    return Expr(Expr::StructuredRef{"QTY", this_row, "Qty", std::move(id)});
  };
  const std::vector<std::pair<Expr, std::string>> cases = {
      {Expr::call("SUM", {column("hc")}), "=SUM($C$2:$C$11)"},
      {Expr::call("SUM", {column("gone")}), "=#REF!"},  // the error whole, as the program gives it
      {bin(lang::BinaryOp::Add, column("hrt", true), n(1)), "=B7+1"},
      {bin(lang::BinaryOp::Add, column("gone", true), n(1)), "=#REF!+1"},
      {Expr::call("SUM", {column(std::nullopt)}), "=SUM($A$2:$A$11)"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(to_xlsx_formula(e, ctx_), want) << want;
}

// A whole column is its data rows in the workbook wherever it stands (a
// call's argument, an operand, a lookup's key, inside a scoped call kept in
// its own notation), never "L:L", which would take the header row in: a
// match's position or a count of blanks would differ from the program's.
TEST_F(XlsxFormula, EveryWholeColumnCoversTheDataRowsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"MATCH(A1, [:Qty], 0)", "$A$2:$A$11"},
      {"COUNTIF([:Rate], \"\")", "$B$2:$B$11"},
      {"INDEX([:Cost], 2)", "$C$2:$C$11"},
      {"SUM([:Qty]*2)", "$A$2:$A$11"},
      {"MATCH(1, Other![:Qty], 0)", "'9x'!$A$2:$A$4"},
      {"VLOOKUP(1, Other!A:A, 1, FALSE)", "'9x'!$A$2:$A$4"},
      {"COUNTIF(Empty![:Qty], 1)", "Empty!$A$2:$A$2"},
      {"SUM.live([:Qty], 1)", "$A$2:$A$11"},
      {"'Price List'.Price(SUM([:Qty]))", "$A$2:$A$11"},
  };
  for (const auto& [text, range] : cases) {
    const std::string got = T(text);
    EXPECT_NE(got.find(range), std::string::npos) << text << ": " << got;
    // No range without a row on either side of its colon.
    for (std::size_t colon = got.find(':'); colon != std::string::npos; colon = got.find(':', colon + 1)) {
      EXPECT_TRUE(colon > 0 && base::ascii_is_digit(got[colon - 1])) << text << ": " << got;
      std::size_t end = colon + 1;
      while (end < got.size() && (got[end] == '$' || base::ascii_is_alpha(got[end]))) ++end;
      EXPECT_TRUE(end < got.size() && base::ascii_is_digit(got[end])) << text << ": " << got;
    }
  }
}

TEST_F(XlsxFormula, StoredFormPrefixesNewerFunctionsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"IFNA(A1, 0)", "=_xlfn.IFNA(A2,0)"},
      {"IFS(A1>1, 1, TRUE, 2)", "=_xlfn.IFS(A2>1,1,TRUE,2)"},
      {"SWITCH(A1, 1, \"a\", \"b\")", "=_xlfn.SWITCH(A2,1,\"a\",\"b\")"},
      {"TEXTJOIN(\",\", TRUE, A1:A3)", "=_xlfn.TEXTJOIN(\",\",TRUE,A2:A4)"},
      {"CONCAT(\"a\", ROUND(A1, 0))", "=_xlfn.CONCAT(\"a\",ROUND(A2,0))"},
      {"AGGREGATE(9, 6, A1:A3)", "=_xlfn.AGGREGATE(9,6,A2:A4)"},
      {"XLOOKUP(A1, B1:B3, C1:C3)", "=_xlfn.XLOOKUP(A2,B2:B4,C2:C4)"},
      {"SUM(IFERROR(A1, 0), VLOOKUP(A1, B1:C3, 2))", "=SUM(IFERROR(A2,0),VLOOKUP(A2,B2:C4,2))"},
      {"'Price List'.Price(A1)", "=_xlfn.XLOOKUP(A2,'Price List'!$A$2:$A$5,'Price List'!$B$2:$B$5,NA())"},
      // Texts are not formulas: a name inside quotes stays as written.
      {"\"XLOOKUP(\"&\"IFNA(\"", "=\"XLOOKUP(\"&\"IFNA(\""},
  };
  for (const auto& [text, want] : cases) {
    const Expr e = parsed(text);
    EXPECT_EQ(to_xlsx_stored_formula(e, ctx_), want) << text;
    // The translation itself keeps the names as the tree holds them.
    std::string plain = want;
    for (std::size_t at; (at = plain.find(kFuturePrefix)) != std::string::npos;) plain.erase(at, kFuturePrefix.size());
    EXPECT_EQ(to_xlsx_formula(e, ctx_), plain) << text;
  }
}

// A workbook computes an operator over a range element by element only in
// an array formula; every formula whose function arguments do so asks for
// one, and nothing else does.
TEST_F(XlsxFormula, RangeArithmeticInAFunctionsArgumentsAsksForAnArrayFormula) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"SUM([:Qty]*[:Rate])", true},
      {"SUM(A1:A5*B1:B5)", true},
      {"SUM(A1:A5*2)", true},
      {"SUM(2*A1:A5)", true},
      {"MAX(A1:A5*B1:B5)", true},
      {"MIN(A1:A5+B1:B5)", true},
      {"AVERAGE([:Qty]^2)", true},
      {"SUM(A:A*B:B)", true},
      {"SUM(Other![:Qty]*2)", true},
      {"SUM(Other!A1:A3/2)", true},
      {"SUM((A1:A5+1)*2)", true},
      {"SUM(([:Qty]>2)*[:Rate])", true},
      {"SUM(-(A1:A5*2))", true},
      {"SUM(IF(A1:A5-1>2, 1, 0))", true},
      {"INDEX(A1:A5*B1:B5, 2)", true},
      {"MATCH(40, A1:A5*B1:B5, 0)", true},
      {"XLOOKUP(40, A1:A5*B1:B5, C1:C5)", true},
      {"SUM('Price List'.Price()*2)", true},
      {"1+SUM(A1:A5*2)", true},
      {"ROUND(SUM(A1:A5*B1:B5), 1)", true},
      {"SUMPRODUCT(A1:A5*B1:B5)+SUM(A1:A5*2)", true},
      // Plain ranges, scalars, and what takes arrays by itself.
      {"SUMPRODUCT(A1:A5, B1:B5)", false},
      {"SUMPRODUCT(A1:A5*B1:B5)", false},
      {"SUMPRODUCT((A1:A5>1)*B1:B5)", false},
      {"SUM(A1:A5)*2", false},
      {"SUM(A1:A5)+SUM(B1:B5)", false},
      {"SUM(A1*B1, 2)", false},
      {"SUM([Qty]*[Rate])", false},
      {"IF(A1>1, SUM(A1:A5), 0)", false},
      {"SUM(SUM(A1:A5)*2)", false},
      {"COUNTIF(A1:A5, \">2\")", false},
      {"A1:A5*2", false},
      // A sign, a comparison or "&" over a range is no element-wise work.
      {"SUM(-A1:A5)", false},
      {"SUM(2*-A1:A5)", false},
      {"SUM(2+-[:Qty])", false},
      {"SUM(IF(A1:A5>2, B1:B5, 0))", false},
      {"COUNT(A1:A5&\"x\")", false},
      {"SUM(ROUND(A1:A5, 0))", false},
      {"SUM.live([Qty]*[Cost])", false},
      {"SUM.live([:Qty]*2)", false},
      {"'Price List'.Price(A1*2)", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(needs_array_formula(parsed(text)), want) << text;
}

// A workbook takes only references where the criteria functions read cells
// to test, add or average; the criteria themselves may be anything.
TEST_F(XlsxFormula, CriteriaFunctionsReadOnlyReferencesAsTheirRanges) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"SUMIF(A1:A5, \">4\")", true},
      {"SUMIF(A1:A5, A1*2, B1:B5)", true},
      {"SUMIF([:Qty], \">4\", [:Rate])", true},
      {"SUMIF(Other!A1:A3, 1) + COUNTIF(Other![:Qty], 2)", true},
      {"SUMIFS(B1:B5, A1:A5, \">1\", C1:C5, \"x\")", true},
      {"COUNTIFS(A1, 1, B1:B5, 2)", true},
      {"SUM(A1:A5*2)", true},
      // Arithmetic tested against a constant is written as a SUMPRODUCT.
      {"SUMIF(A1:A5*2, \">4\")", true},
      {"1+ROUND(COUNTIF(A1:A5+0, \">2\"), 0)", true},
      {"SUMIFS(A1:A5*B1:B5, A1:A5*1, \"<>3\", B1:B5+0, 30)", true},
      {"SUMIF([:Qty]+1, 3, [:Rate])", true},
      // A reference tested together with arithmetic, a sign, a criterion
      // that is not a constant number, ranges of unequal length: no formula.
      {"SUMIF(A1:A5, \">4\", B1:B5*2)", false},
      {"AVERAGEIF(-A1:A5, 1)", false},
      {"SUMIFS(B1:B5, A1:A5, 1, C1:C5*1, 2)", false},
      {"SUMIFS(B1:B5*1, A1:A5, 1)", false},
      {"COUNTIFS(A1:A5, 1, 5, 2)", false},
      {"AVERAGEIFS(B1:B5, A1:A5, 1, IF(TRUE, C1:C5, C1:C5), 2)", false},
      {"SUMIF(A1:A5*2, \"b\")", false},
      {"SUMIF(A1:A5*2, A1)", false},
      {"SUMIF(A1:A5*2, \">4\", B1:B4)", false},
      {"SUMIF(A1:A5*2, \">4\", [:Rate])", false},
      {"SUMIF(A1:A5*B1:B4, \">4\")", false},
      {"COUNTIF(Empty![:Qty]*2, 0)", false},
      // A criterion a workbook matches an empty cell with, where the
      // program's never does: no formula, whatever the ranges.
      {"COUNTIF(A:A, \"<>3\")", false},
      {"1+COUNTIF(A1:A5, \" <> abc \")", false},
      {"SUMIF(A1:A5, \"<>\", B1:B5)", false},
      {"AVERAGEIF(A1:A5, \"\")", false},
      {"COUNTIF(A1:A5, \"=\")", false},
      {"SUMIFS(C1:C5, A1:A5, 1, B1:B5, \"<>2\")", false},
      {"COUNTIFS(A1:A5, \"<>1\", B1:B5, 2)", false},
      {"AVERAGEIFS(C1:C5, A1:A5, \">1\", B1:B5, \"=\")", false},
      // Criteria that never match an empty cell on either side keep theirs.
      {"COUNTIF(A:A, \"=3\")", true},
      {"COUNTIF(A1:A5, \">=0\")", true},
      {"COUNTIF(A1:A5, \"abc\")", true},
      {"SUMIFS(C1:C5, A1:A5, \"<3\", B1:B5, \"x\")", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(workbook_takes_criteria_ranges(parsed(text), ctx_), want) << text;
}

// The largest typed number stands for an infinity only where its order is
// all that counts; anywhere else the formula computes another number.
// Which formulas hand the workbook's own criteria function a tested range
// (which passes over an error the program's ends with), anywhere in the tree.
TEST_F(XlsxFormula, PlainCriteriaCallsAreFoundWhereverTheyStand) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"SUMIF(A1:A5, \">4\", B1:B5)", true},
      {"1+IFERROR(COUNTIF([:Qty], 2), 0)", true},
      {"AVERAGEIFS(B1:B5, A1:A5, 1)", true},
      {"SUM(A1:A5)+COUNT(B1:B5)", false},
      // The SUMPRODUCT form carries an error in its arrays on.
      {"SUMIF(A1:A5*2, \">4\")", false},
      {"COUNTIF(A1:A5+0, \">2\")+SUMIF(B1:B5, 1)", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(writes_plain_criteria_call(parsed(text), ctx_), want) << text;
}

TEST_F(XlsxFormula, ALiteralPastTheFloatRangeIsHeldOnlyWhereOnlyItsOrderCounts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"A1*2+1E308", true},
      {"IF(A3<1E999,A3*10,0)", true},
      {"IF(1E999>=A3,1,0)", true},
      {"IF(-1E999<A2,1,0)", true},
      {"A1=-+1E999", true},
      {"MIN(A1, 1E999) + MAX(-1E999, A2)", true},
      {"1E999", false},
      {"-1E999", false},
      {"1/(1E999-ROUND(B2,0))", false},
      {"IFERROR(1/(1E999-A1),-1)", false},
      {"(1E999-1)<A1", false},
      {"2^1E999", false},
      {"ROUND(1E999,0)", false},
      {"IF(A1>0,1E999,0)", false},
      {"MIN(A1, 1E999*2)", false},
      {"SUM(A1, 1E999)", false},
      {"A1<1E999 + 1/1E999", false},
      // Arithmetic over finite literals that leaves the float range, even
      // where only its order would count.
      {"IFERROR(1/(MAX(A1:A5)-5*1.7976931348623157E308),-1)", false},
      {"A1<1E308*10", false},
      {"MAX(A1, -(1E308+1E308))", false},
      {"2^1024", false},
      {"(1E308*10)-(1E308*10)", false},
      {"1E308/1E-10", false},
      // Within the range, or over a reference, it is held.
      {"1E308*1.5", true},
      {"A1*1E308*10", true},
      {"1E308/0", true},
      {"-1E308-1E307", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(workbook_holds_its_literals(parsed(text)), want) << text;
}

// The SUMPRODUCT form of each criteria function: one comparison per tested
// range with the criterion's operator and number, the range added (the
// tested one when none is given), an average over the count of numbers
// among the matched partners, parenthesised against what stands around it.
TEST_F(XlsxFormula, CriteriaOverArithmeticAreSumproductsOfComparisons) {
  struct Case {
    std::string text, want;
    bool array;
  };
  const std::vector<Case> cases = {
      {"SUMIF(A1:A5*2, \">4\")", "=SUMPRODUCT(--((A2:A6*2)>4),A2:A6*2)", false},
      {"COUNTIF(A1:A5-1, \"<>2\")", "=SUMPRODUCT(--((A2:A6-1)<>2))", false},
      {"COUNTIF(A1:A5/2, \"<1\")", "=SUMPRODUCT(--((A2:A6/2)<1))", false},
      {"COUNTIF(Other![:Qty]*2, \">2\")", "=SUMPRODUCT(--(('9x'!$A$2:$A$4*2)>2))", false},
      {"COUNTIFS(A1:A5*1, \">1\", B1:B5*1, 2)", "=SUMPRODUCT(--((A2:A6*1)>1),--((B2:B6*1)=2))", false},
      {"2^AVERAGEIF(A1:A5*2, \"<=4\")",
       "=2^(SUMPRODUCT(--((A2:A6*2)<=4),A2:A6*2)/SUMPRODUCT(--((A2:A6*2)<=4),--ISNUMBER(A2:A6*2)))", false},
      {"SUMIF(A1:A5*2, \">1e999\")", "=SUMPRODUCT(--((A2:A6*2)>9.99999999999999E+307),A2:A6*2)", false},
      // Partners of its own are read only where a criterion matches.
      {"SUMIF(A1:A5*2, \" >= -1.5 \", B1:B5)", "=SUMPRODUCT(IF(((A2:A6*2)>=-1.5),B2:B6,0))", true},
      {"SUMIF([:Qty]+1, 3, [:Rate]*[:Cost])", "=SUMPRODUCT(IF((($A$2:$A$11+1)=3),$B$2:$B$11*$C$2:$C$11,0))", true},
      {"AVERAGEIF(A1:A5^2, \"=4\", B1:B5)",
       "=(SUMPRODUCT(IF(((A2:A6^2)=4),B2:B6,0))/SUMPRODUCT(IF(((A2:A6^2)=4),--ISNUMBER(B2:B6),0)))", true},
      {"SUMIFS(C1:C5, A1:A5*1, \">1\", B1:B5+0, \"<9\")", "=SUMPRODUCT(IF(((A2:A6*1)>1)*((B2:B6+0)<9),C2:C6,0))", true},
      {"AVERAGEIFS(C1:C5*1, A1:A5*1, \">1\")",
       "=(SUMPRODUCT(IF(((A2:A6*1)>1),C2:C6*1,0))/SUMPRODUCT(IF(((A2:A6*1)>1),--ISNUMBER(C2:C6*1),0)))", true},
      // The plain call stays as it is.
      {"SUMIF(A1:A5, \">4\", B1:B5)", "=SUMIF(A2:A6,\">4\",B2:B6)", false},
  };
  for (const auto& c : cases) {
    const Expr e = parsed(c.text);
    EXPECT_TRUE(workbook_takes_criteria_ranges(e, ctx_)) << c.text;
    EXPECT_EQ(to_xlsx_formula(e, ctx_), c.want) << c.text;
    EXPECT_EQ(needs_array_formula(e), c.array) << c.text;
  }
}

// A literal past the float range reads as an infinity, which a workbook has
// no token for: it is the largest number a workbook takes as typed, so a
// comparison with any number of the sheet keeps its answer.
TEST_F(XlsxFormula, ALiteralPastTheFloatRangeIsTheWorkbooksLargestNumber) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"IF(A3<1E999,A3*10,0)", "=IF(A4<9.99999999999999E+307,A4*10,0)"},
      {"1e999", "=9.99999999999999E+307"},
      {"-1E999", "=-9.99999999999999E+307"},
      {"MIN(A1, 1E400)", "=MIN(A2,9.99999999999999E+307)"},
      {"2^1E999", "=2^9.99999999999999E+307"},
      {"1E308", "=1" + std::string(308, '0')},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(T(text), want) << text;
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(to_xlsx_formula(n(inf), ctx_), "=9.99999999999999E+307");
  EXPECT_EQ(to_xlsx_formula(bin(lang::BinaryOp::Sub, n(1), n(-inf)), ctx_), "=1--9.99999999999999E+307");
}

TEST_F(XlsxFormula, LongOperatorChainsTranslateWithoutDeepRecursion) {
  Expr chain = n(1);
  for (int i = 0; i < 100000; ++i) chain = bin(lang::BinaryOp::Add, std::move(chain), n(1));
  const std::string text = to_xlsx_formula(chain, ctx_);
  EXPECT_EQ(text.size(), 1 + 1 + 100000 * 2);
  EXPECT_EQ(text.substr(0, 6), "=1+1+1");
}

TEST(XlsxSheetNames, QuotedUnlessPlain) {
  const lang::NameMap names = {{"a", "Costs"},  {"b", "Q1.b_2"},   {"c", "1abc"}, {"d", "My Sheet"},
                               {"e", "a-b"},    {"f", "Größe"},    {"g", "O'Brien"}, {"h", ""},
                               {"i", "A1"},     {"j", "_x"},       {"k", ".5"}};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a", "Costs"},   {"b", "Q1.b_2"},      {"c", "'1abc'"}, {"d", "'My Sheet'"}, {"e", "'a-b'"},
      {"f", "'Größe'"}, {"g", "'O''Brien'"}, {"h", "''"},     {"i", "'A1'"},       {"j", "_x"},
      {"k", "'.5'"},
      // Not in the workbook: named by its id.
      {"7f3a", "'7f3a'"}, {"sheet_9", "sheet_9"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(quote_sheet_name(id, names), want) << id;
}

// A bare name a workbook would read as a cell, an R1C1 reference or a value
// is quoted; names that only begin like one stay bare.
TEST(XlsxSheetNames, NamesThatReadAsReferencesOrBooleansAreQuoted) {
  const std::vector<std::pair<std::string, bool>> cases = {
      // A1 references, any letter case, beyond the workbook's limits too.
      {"Q1", true}, {"FY2024", true}, {"a1", true}, {"XFD1048576", true}, {"ABCD1", true},
      // R1C1 references, whole or a numbered one with more after it.
      {"R1C1", true}, {"r1c1", true}, {"R", true}, {"c", true}, {"RC", true}, {"RC12", true}, {"R3C", true},
      {"R1x", true}, {"C2024_total", true},
      // Booleans.
      {"TRUE", true}, {"false", true},
      // Plain names, some starting like a reference.
      {"Costs", false}, {"Rates", false}, {"RCx", false}, {"Q1.b_2", false}, {"Q1b", false}, {"Q", false},
      {"TRUEx", false}, {"Sheet_1", false}, {"FY", false}, {"_1", false},
  };
  for (const auto& [name, quoted] : cases) {
    const lang::NameMap names = {{"s", name}};
    EXPECT_EQ(quote_sheet_name("s", names), quoted ? "'" + name + "'" : name) << name;
  }
}

TEST(XlsxColumnLetters, BijectiveBase26) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {1, "A"}, {26, "Z"}, {27, "AA"}, {52, "AZ"}, {702, "ZZ"}, {703, "AAA"}, {16384, "XFD"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(column_letters(n), want) << n;
}

}  // namespace
}  // namespace qw::cascade::xlsx
