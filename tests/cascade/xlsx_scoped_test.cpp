// Scoped calls frozen into workbook formulas: column aggregates over the
// sheets the resolver gives, row kernels as one SUMPRODUCT per sheet, the
// calls' own notation where neither fits, and resolver failures.
#include "cascade/xlsx/scoped.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cascade/lang/parse_context.hpp"
#include "cascade/lang/parser.hpp"

namespace qw::cascade::xlsx {
namespace {

using engine::ScopedColumn;
using engine::ScopeResolution;
using engine::ScopeResolveError;
using lang::Expr;

class XlsxScopedResolver final : public engine::ScopeResolver {
 public:
  // label -> answer; a label not listed resolves to no sheet.
  std::map<std::string, ScopeResolution, std::less<>> answers;
  // Mutable because resolve is const yet has to log each call; tests read it to see whether the
  // resolver was consulted and for which sheet.
  mutable std::vector<std::string> asked_homes;
  ScopeResolution resolve(std::string_view home, const lang::ScopeSet&, std::string_view label) const override {
    asked_homes.emplace_back(home);
    const auto it = answers.find(label);
    // An empty list is a successful answer, distinct from the error side of ScopeResolution: it
    // ends up as 0 in the formula, not as an error literal.
    if (it == answers.end()) return std::vector<ScopedColumn>{};
    return it->second;
  }
};

// Row ids count from 1, so prefix "a" with n = 3 gives a1, a2, a3.
std::vector<std::string> xlsx_scoped_rows(std::string_view prefix, int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(std::string(prefix) + std::to_string(i));
  return out;
}

// Home "h" (3 rows: Qty, Rate). "l1" named "Level 1" (10 rows; Qty is its
// third column, Rate its fourth), "l2" named "Level 2" (4 rows; Qty first,
// Rate second), "l3" named "Level 3" without rows, "gone" without a layout.
class XlsxScoped : public ::testing::Test {
 protected:
  // The context holds pointers into the fixture's own members, so a test can change an answer or a
  // layout between two calls and the next export sees it.
  void SetUp() override {
    layouts_.insert("h", lang::SimpleLayout(xlsx_scoped_rows("hr", 3), {"hq", "hrt"}));
    layouts_.insert("l1", lang::SimpleLayout(xlsx_scoped_rows("a", 10), {"a_x", "a_y", "a_q", "a_r"}));
    layouts_.insert("l2", lang::SimpleLayout(xlsx_scoped_rows("b", 4), {"b_q", "b_r"}));
    layouts_.insert("l3", lang::SimpleLayout({}, {"c_q", "c_r"}));
    home_labels_ = {{"hq", "Qty"}, {"hrt", "Rate"}};
    home_columns_ = {{"QTY", "hq"}, {"RATE", "hrt"}};
    names_ = {{"h", "Home"}, {"l1", "Level 1"}, {"l2", "Level 2"}, {"l3", "Level 3"}};
    // Keys are upper case because the lookup is exact and a label written [:Qty] arrives as QTY.
    resolver_.answers["QTY"] = std::vector<ScopedColumn>{{"l1", "a_q"}, {"l2", "b_q"}, {"l3", "c_q"}};
    resolver_.answers["RATE"] = std::vector<ScopedColumn>{{"l1", "a_r"}, {"l2", "b_r"}, {"l3", "c_r"}};
    ctx_.layout = layouts_.find("h");
    ctx_.columns = &home_columns_;
    ctx_.layouts = &layouts_;
    ctx_.sheet_names = &names_;
    ctx_.sheet_id = "h";
    ctx_.scope_resolver = &resolver_;
    ctx_.row = 3;
  }

  // Parses against the home sheet, then writes the result with whatever ctx_ holds at that moment,
  // so changes to ctx_ must come before the call. A parse failure is recorded as a test failure
  // and yields an empty string.
  std::string T(std::string_view text) {
    const lang::NameMap sheet_ids;
    auto pc = lang::ParseContext::for_export(*layouts_.find("h"), layouts_, sheet_ids);
    pc.home_labels = &home_labels_;
    pc.home_col_ids = &home_columns_;
    auto e = lang::parse_formula(text, pc);
    EXPECT_TRUE(e.has_value()) << text << ": " << (e ? "" : e.error().display());
    return e ? to_xlsx_formula(*e, ctx_) : std::string();
  }

  lang::SimpleLayoutMap layouts_;
  lang::NameMap home_labels_;
  lang::NameMap home_columns_;
  lang::NameMap names_;
  XlsxScopedResolver resolver_;
  XlsxFormulaContext ctx_;
};

TEST_F(XlsxScoped, ColumnAggregatesNameEveryResolvedSheet) {
  // Data starts at workbook row 2, so 10 rows end at row 11 and 4 rows at row 5. A sheet without
  // rows still gets the one-row range $A$2:$A$2, which keeps the reference well formed.
  const std::string sum = "SUM('Level 1'!$C$2:$C$11)+SUM('Level 2'!$A$2:$A$5)+SUM('Level 3'!$A$2:$A$2)";
  // SUM and COUNT become one call per sheet joined by +, so they need parentheses after a minus,
  // as in 100-(a+b), but not as the left operand of -1. MIN and MAX take all ranges in a single
  // call and need none. A bare [Qty] without the colon is not a column aggregate and gives
  // #VALUE!.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SUM.project([:Qty])", "=" + sum},
      {"SUM.project([:Qty])-1", "=" + sum + "-1"},
      {"100-SUM.project([:Qty])", "=100-(" + sum + ")"},
      {"2*SUM.project([:Qty])", "=2*(" + sum + ")"},
      {"-SUM.project([:Qty])", "=-(" + sum + ")"},
      {"1+SUM.project([:Qty])", "=1+(" + sum + ")"},
      {"100-COUNT.live([:Qty])",
       "=100-(COUNT('Level 1'!$C$2:$C$11)+COUNT('Level 2'!$A$2:$A$5)+COUNT('Level 3'!$A$2:$A$2))"},
      {"2*MAX.live([:Qty])", "=2*MAX('Level 1'!$C$2:$C$11,'Level 2'!$A$2:$A$5,'Level 3'!$A$2:$A$2)"},
      {"-MIN.live([:Qty])", "=-MIN('Level 1'!$C$2:$C$11,'Level 2'!$A$2:$A$5,'Level 3'!$A$2:$A$2)"},
      {"max.live([:Qty])", "=MAX('Level 1'!$C$2:$C$11,'Level 2'!$A$2:$A$5,'Level 3'!$A$2:$A$2)"},
      {"AVERAGE.live([:Qty])", "=#VALUE!"},
      {"SUM.live([Qty])", "=#VALUE!"},
      {"SUM.live([:Nothing])", "=0"},
      {"SUM.live([:Nothing])*2", "=0*2"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(T(text), want) << text;
  // The home sheet asked about is the sheet being written.
  ASSERT_FALSE(resolver_.asked_homes.empty());
  EXPECT_EQ(resolver_.asked_homes.front(), "h");
}

TEST_F(XlsxScoped, OneResolvedRangeIsNeverParenthesised) {
  resolver_.answers["QTY"] = std::vector<ScopedColumn>{{"l2", "b_q"}};
  EXPECT_EQ(T("100-SUM.project([:Qty])"), "=100-SUM('Level 2'!$A$2:$A$5)");
  EXPECT_EQ(T("2*MAX.project([:Qty])"), "=2*MAX('Level 2'!$A$2:$A$5)");
}

TEST_F(XlsxScoped, SheetsMissingFromTheExportAreLeftOut) {
  // Two ways to drop out: "gone" has no layout at all, while "l1" has one but lacks the column.
  // Only l2 contributes a range.
  resolver_.answers["QTY"] = std::vector<ScopedColumn>{{"gone", "x"}, {"l1", "no-such-column"}, {"l2", "b_q"}};
  EXPECT_EQ(T("SUM.project([:Qty])"), "=SUM('Level 2'!$A$2:$A$5)");
  // With every sheet dropped the result is 0, the same as for a label that resolves to nothing.
  resolver_.answers["QTY"] = std::vector<ScopedColumn>{{"gone", "x"}, {"l1", "no-such-column"}};
  EXPECT_EQ(T("SUM.project([:Qty])"), "=0");
}

// The engine answers #REF! for a scope over a column its own sheet has lost
// since; summing that label on the other sheets would give a number.
TEST_F(XlsxScoped, AColumnGoneFromItsOwnSheetIsWrittenGone) {
  const lang::NameMap sheet_ids;
  auto pc = lang::ParseContext::for_export(*layouts_.find("h"), layouts_, sheet_ids);
  pc.home_labels = &home_labels_;
  pc.home_col_ids = &home_columns_;
  for (const std::string_view text : {"SUM.project([:Qty])", "1+MAX.live([:Qty])", "SUM.live([Qty]*[Rate])"}) {
    // Puts the full layout back, since the previous pass removed hq; the formula has to be parsed
    // while the column still exists.
    layouts_.insert("h", lang::SimpleLayout(xlsx_scoped_rows("hr", 3), {"hq", "hrt"}));
    auto e = lang::parse_formula(text, pc);
    ASSERT_TRUE(e.has_value()) << text;
    EXPECT_NE(to_xlsx_formula(*e, ctx_).find("Level 1"), std::string::npos) << text;
    // Only the layout changes here. The parsed expression still refers to hq and the resolver
    // still offers Level 1 and Level 2 for QTY, so the missing home column has to win over those
    // answers.
    layouts_.insert("h", lang::SimpleLayout(xlsx_scoped_rows("hr", 3), {"hrt"}));
    EXPECT_EQ(to_xlsx_formula(*e, ctx_).find("Level"), std::string::npos) << text;
    EXPECT_NE(to_xlsx_formula(*e, ctx_).find("#REF!"), std::string::npos) << text;
  }
}

TEST_F(XlsxScoped, RowKernelsSumOneProductPerSheetWithRows) {
  // Level 3 has no rows and is absent here, whereas column aggregates keep it as a one-row range.
  const std::string terms =
      "SUMPRODUCT('Level 1'!$C$2:$C$11*'Level 1'!$D$2:$D$11)+SUMPRODUCT('Level 2'!$A$2:$A$5*'Level 2'!$B$2:$B$5)";
  // Inside a kernel [:Qty] and [Qty] give the same text. Kernels work for SUM only, and one that
  // mixes in a plain cell such as A1 gives #VALUE!.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SUM.live([Qty]*[Rate])", "=" + terms},
      {"sum.live([:Qty]*[Rate])", "=" + terms},
      {"10-SUM.live([Qty]*[Rate])", "=10-(" + terms + ")"},
      {"SUM.live(ROUND([Qty], 0))",
       "=SUMPRODUCT(ROUND('Level 1'!$C$2:$C$11,0))+SUMPRODUCT(ROUND('Level 2'!$A$2:$A$5,0))"},
      {"MAX.live([Qty]*[Rate])", "=#VALUE!"},
      {"SUM.live([Qty]*A1)", "=#VALUE!"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(T(text), want) << text;

  // A kernel over a column that only one sheet has, and one over no sheet.
  resolver_.answers["RATE"] = std::vector<ScopedColumn>{{"l2", "b_r"}};
  // A sheet must supply every column of the kernel. Level 1 still answers for QTY but no longer
  // for RATE, so one product remains and the parentheses go too.
  EXPECT_EQ(T("10-SUM.live([Qty]*[Rate])"), "=10-SUMPRODUCT('Level 2'!$A$2:$A$5*'Level 2'!$B$2:$B$5)");
  resolver_.answers["RATE"] = std::vector<ScopedColumn>{};
  EXPECT_EQ(T("SUM.live([Qty]*[Rate])"), "=0");
}

TEST_F(XlsxScoped, OwnNotationWithoutResolverOrWithSeveralArguments) {
  // A second argument rules out the aggregate form, so [:Qty] becomes the home sheet's own range:
  // 3 rows, $A$2 to $A$4.
  EXPECT_EQ(T("SUM.live([:Qty], 1)"), "=SUM.live($A$2:$A$4,1)");
  // No column label appears, so there is nothing to resolve. A1 is written as A2 because the first
  // data row sits in workbook row 2.
  EXPECT_EQ(T("SUM.live(A1*2)"), "=SUM.live(A2*2)");
  ctx_.scope_resolver = nullptr;
  EXPECT_EQ(T("sum.live.floor=2([:Qty]*2)+1"), "=sum.live.floor=2($A$2:$A$4*2)+1");
  // Covers the first two calls as well, which had a resolver available and still did not consult
  // it.
  EXPECT_TRUE(resolver_.asked_homes.empty());
}

TEST_F(XlsxScoped, ResolverFailuresBecomeErrorLiterals) {
  // An unknown field maps to #NAME?, the other two failures below to #VALUE!. The literal replaces
  // just the scoped call, so a trailing +1 survives.
  resolver_.answers["QTY"] = std::unexpected(ScopeResolveError::unknown_field("zone"));
  EXPECT_EQ(T("SUM.zone=North([:Qty])"), "=#NAME?");
  EXPECT_EQ(T("SUM.zone=North([Qty]*2)+1"), "=#NAME?+1");
  resolver_.answers["QTY"] = std::unexpected(ScopeResolveError::not_assignable("floor", "number", "x"));
  EXPECT_EQ(T("SUM.floor=x([:Qty])"), "=#VALUE!");
  resolver_.answers["QTY"] = std::unexpected(ScopeResolveError::resolver("disk I/O error"));
  EXPECT_EQ(T("MAX.live([:Qty])"), "=#VALUE!");
}

TEST_F(XlsxScoped, TheCellsRowDoesNotChangeAggregatesOrKernels) {
  for (const char* text : {"SUM.project([:Qty])", "SUM.live([Qty]*[Rate])"}) {
    // Rows 2 and 4 are the first and last data rows of the home sheet. Equal output shows that
    // [Qty] in a kernel stands for whole columns, not the cell in the current row.
    ctx_.row = 2;
    const std::string first = T(text);
    ctx_.row = 4;
    EXPECT_EQ(T(text), first) << text;
  }
}

// The last argument is the binding strength of the surrounding context: at 3 a joined sum stays
// bare, at 4 it is wrapped. MIN stays bare even at 6 because it is one call, and an empty list
// gives a plain 0.
TEST(XlsxScopedJoin, KindsAndParentheses) {
  const std::vector<std::string> two = {"A!C:C", "B!C:C"};
  EXPECT_EQ(join_column_aggregates(ScopedAggregateKind::Sum, two, 3), "SUM(A!C:C)+SUM(B!C:C)");
  EXPECT_EQ(join_column_aggregates(ScopedAggregateKind::Sum, two, 4), "(SUM(A!C:C)+SUM(B!C:C))");
  EXPECT_EQ(join_column_aggregates(ScopedAggregateKind::Count, two, 6), "(COUNT(A!C:C)+COUNT(B!C:C))");
  EXPECT_EQ(join_column_aggregates(ScopedAggregateKind::Min, two, 6), "MIN(A!C:C,B!C:C)");
  EXPECT_EQ(join_column_aggregates(ScopedAggregateKind::Max, {}, 6), "0");
  EXPECT_EQ(scoped_aggregate_kind("count"), ScopedAggregateKind::Count);
  EXPECT_EQ(scoped_aggregate_kind("AVERAGE"), std::nullopt);
}

}  // namespace
}  // namespace qw::cascade::xlsx
