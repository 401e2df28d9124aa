/*
 * Pins down how formula text turns into an expression tree, how that tree prints back to text, and
 * which message a rejected formula yields. A fixture builds small sheets and a parse context that
 * points at them. Its helpers feed text through parse_formula and hand back the result, the
 * printed form or the error text, so that most tests are tables of input and expected output.
 * References are checked for what they bind to: a row or column id when the sheet has that
 * position, a bare position when it has not. Several tests edit the fixture's label maps after
 * construction, and the next parse sees the change because the context holds pointers to them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cascade/lang/lexer.hpp"
#include "cascade/lang/names.hpp"
#include "cascade/lang/parse_context.hpp"
#include "cascade/lang/parser.hpp"
#include "cascade/lang/printer.hpp"
#include "tests/cascade/support/expr_builders.hpp"

namespace qw::cascade::lang {
namespace {

using namespace test_support::expr_builders;

// A home sheet of 3 rows and 2 columns (Qty, Unit Price), a second sheet of
// 5 rows and 3 columns, a sheet with a space in its name, and a sheet that
// is registered without a layout.
class ParserTest : public ::testing::Test {
 protected:
  // The ids here are internal names, not what a user types: a formula says A1, and the tree then
  // holds row "r1" and column "c1".
  ParserTest()
      : home_({"r1", "r2", "r3"}, {"c1", "c2"}) {
    layouts_.insert("s2", SimpleLayout({"s2r1", "s2r2", "s2r3", "s2r4", "s2r5"}, {"s2c1", "s2c2", "s2c3"}));
    layouts_.insert("s3", SimpleLayout({"s3r1"}, {"s3c1"}));
    // Keys are upper-case because sheet names are looked up without regard to case. GHOST maps to
    // an id that was never put into layouts_, which separates the "no layout" error from the
    // "unknown sheet" error.
    sheet_ids_ = {{"SHEET2", "s2"}, {"MY SHEET", "s3"}, {"GHOST", "gone"}};
    home_labels_ = {{"c1", "Qty"}, {"c2", "Unit Price"}};
    // Column s2c3 is left without a label and sheet s3 has no entry at all. Tests rely on this:
    // Sheet2!C:C has to print by letters, while Sheet2!B:B can print as [:rate].
    labels_ = {{"s2", NameMap{{"s2c1", "Code"}, {"s2c2", "rate"}}}};
    // The reverse of home_labels_, keyed by the upper-cased label. The two maps are separate, so
    // changing one does not change the other.
    home_col_ids_ = {{"QTY", "c1"}, {"UNIT PRICE", "c2"}};
    // The context stores addresses of the members, so it stays valid only as long as the fixture
    // lives, and later edits to the maps take effect without rebuilding it.
    ctx_.home = &home_;
    ctx_.layouts = &layouts_;
    ctx_.sheet_ids = &sheet_ids_;
    ctx_.home_labels = &home_labels_;
    ctx_.labels = &labels_;
    ctx_.home_col_ids = &home_col_ids_;
  }

  std::expected<Expr, FormulaError> P(std::string_view text) const { return parse_formula(text, ctx_); }

  // The printed tree, or "ERR <message>".
  std::string round_trip(std::string_view text) const {
    // A failure comes back as text rather than stopping the test, so a table comparison shows the
    // parser's message next to the expected output.
    auto e = P(text);
    if (!e) return "ERR " + e.error().message();
    return print_expr(*e, PrintContext{&home_, &layouts_});
  }

  Expr parse_ok(std::string_view text) const {
    auto e = P(text);
    // EXPECT is used because ASSERT macros return without a value and cannot stand in a function
    // that returns Expr. The text is cut to 60 characters since some callers pass formulas of many
    // thousands.
    EXPECT_TRUE(e.has_value()) << text.substr(0, 60) << ": " << (e ? "" : e.error().message());
    // After a failure the caller gets a default Expr and carries on, so one bad row in a table
    // does not hide the rows after it.
    return e ? std::move(*e) : Expr();
  }

  std::string error_of(std::string_view text) const {
    auto e = P(text);
    // An unexpected success returns the printed tree with a prefix, which cannot equal an expected
    // message and shows how the text was understood.
    if (e) return "parsed: " + print_expr(*e, PrintContext{&home_, &layouts_});
    // Lexer, syntax and reference failures checked through this helper must all carry the Name
    // kind, so the kind is tested here once instead of in each table.
    EXPECT_EQ(e.error().kind(), FormulaError::Kind::Name) << text;
    return e.error().message();
  }

  SimpleLayout home_;
  SimpleLayoutMap layouts_;
  NameMap sheet_ids_;
  NameMap home_labels_;
  LabelsBySheet labels_;
  NameMap home_col_ids_;
  ParseContext ctx_;
};

Expr neg(Expr a) { return Expr::unary(UnaryOp::Neg, std::move(a)); }

// Compares trees rather than printed text, since a printer and a parser that shared the same wrong
// precedence would still round-trip.
TEST_F(ParserTest, PrecedenceAndAssociativity) {
  struct Case {
    std::string text;
    Expr tree;
  };
  // A sign binds tighter than "^", so "-2^2" is (-2)^2, and "2^-3^2" is 2^((-3)^2) because "^"
  // groups to the right. "&" ranks below "+" and above comparisons: "\"a\"&1<>2" compares the
  // joined text with 2.
  const std::vector<Case> cases = {
      {"-2^2", bin(BinaryOp::Pow, neg(n(2)), n(2))},
      {"2^3^2", bin(BinaryOp::Pow, n(2), bin(BinaryOp::Pow, n(3), n(2)))},
      {"2^-3^2", bin(BinaryOp::Pow, n(2), bin(BinaryOp::Pow, neg(n(3)), n(2)))},
      {"1-2-3", bin(BinaryOp::Sub, bin(BinaryOp::Sub, n(1), n(2)), n(3))},
      {"1+2&3", bin(BinaryOp::Concat, bin(BinaryOp::Add, n(1), n(2)), n(3))},
      {"1<2=TRUE", bin(BinaryOp::Eq, bin(BinaryOp::Lt, n(1), n(2)), Expr::boolean(true))},
      {"(1+2)*3", bin(BinaryOp::Mul, bin(BinaryOp::Add, n(1), n(2)), n(3))},
      {"1+2*3", bin(BinaryOp::Add, n(1), bin(BinaryOp::Mul, n(2), n(3)))},
      {"--1", neg(neg(n(1)))},
      {"+-1", Expr::unary(UnaryOp::Plus, neg(n(1)))},
      {"1=2=3", bin(BinaryOp::Eq, bin(BinaryOp::Eq, n(1), n(2)), n(3))},
      {"\"a\"&1<>2", bin(BinaryOp::Neq, bin(BinaryOp::Concat, Expr::text("a"), n(1)), n(2))},
      {"SUM()", Expr::call("SUM", {})},
      {"foo(1,\"x\")", Expr::call("FOO", {n(1), Expr::text("x")})},
  };
  for (const Case& c : cases) {
    auto e = P(c.text);
    // Stops the test here because the next line dereferences the result, which is not allowed on
    // an error.
    ASSERT_TRUE(e.has_value()) << c.text << ": " << e.error().message();
    // The tree is shown as JSON on a mismatch, as the printed formula drops redundant parentheses
    // and could hide the grouping.
    EXPECT_EQ(*e, c.tree) << c.text << " gave " << expr_to_json(*e);
  }
}

TEST_F(ParserTest, RoundTripsPrintCanonicalText) {
  // Parentheses survive only where dropping them would regroup the formula: "1-(2-3)" keeps them,
  // "([a]-[b])-[c]" loses them. Plain calls print in upper case, while scoped calls keep the name
  // as typed, so "sum.LIVE" becomes "sum.live". A5 and C1 lie outside the 3 by 2 home sheet and
  // still print as written.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"-2^2", "-2^2"},
      {"2^3^2", "2^3^2"},
      {"(2^3)^2", "(2^3)^2"},
      {"1-2-3", "1-2-3"},
      {"1-(2-3)", "1-(2-3)"},
      {"[a]-([b]-[c])", "[a]-([b]-[c])"},
      {"([a]-[b])-[c]", "[a]-[b]-[c]"},
      {"1+2&3", "1+2&3"},
      {"(1+2)*3", "(1+2)*3"},
      {"-(1+2)", "-(1+2)"},
      {"2^-1", "2^-1"},
      {"((1))", "1"},
      {"1 < 2 = TRUE", "1<2=TRUE"},
      {"sum( a1 : b3 , [:Qty] )", "SUM(A1:B3,[:Qty])"},
      {"sum.LIVE([:Qty])", "sum.live([:Qty])"},
      {"SUM.live.orphan([:Qty])", "SUM.live.orphan([:Qty])"},
      {"SUM.this([:Qty])", "SUM.this([:Qty])"},
      {"SUM.Floor=2.live([:Qty])", "SUM.Floor=2.live([:Qty])"},
      {"SUM.floor=2.5([:Qty])", "SUM.floor=2.5([:Qty])"},
      {"SUM.floor=1e20([:Qty])", "SUM.floor=100000000000000000000([:Qty])"},
      {"SUM.floor=0.125.level=Ground([:Qty])", "SUM.floor=0.125.level=Ground([:Qty])"},
      {"ROUND.live(1)", "ROUND.live(1)"},
      {"SUM([Qty]*2)+ROUND([Qty],2)", "SUM([Qty]*2)+ROUND([Qty],2)"},
      {"SUM([:Qty])", "SUM([:Qty])"},
      {"Prices.rate(A1)", "Prices.rate(A1)"},
      {"'Price List'.rate(1)", "'Price List'.rate(1)"},
      {"Prices[\"Unit  price\"](1)", "Prices.UNIT_PRICE(1)"},
      {"Prices.rate_(1)", "Prices.rate_(1)"},
      {"Sheet2!A1:B2+sheet2!$c$5", "Sheet2!A1:B2+sheet2!$C$5"},
      {"'My Sheet'!A1", "'My Sheet'!A1"},
      {"Sheet2![:RATE]", "Sheet2![:RATE]"},
      // No label: the column's id would not find it again; its letters do.
      {"Sheet2!c:c", "Sheet2!C:C"},
      {"Sheet2!$c:$C", "Sheet2!$C:$C"},
      {"Sheet2!b:b", "Sheet2![:rate]"},
      {"A:A", "[:Qty]"},
      {"$B:$B", "[:Unit Price]"},
      {"\"say \"\"hi\"\"\"", "\"say \"\"hi\"\"\""},
      {"1e16+0.5", "10000000000000000+0.5"},
      {"A5+C1", "A5+C1"},
  };
  for (const auto& [text, printed] : cases) EXPECT_EQ(round_trip(text), printed) << text;
}

TEST_F(ParserTest, NestingLimitIs64Levels) {
  // Parentheses leave no node in the tree, so 63 pairs print as just "1". The innermost expression
  // takes a level too: 63 pairs and the number make 64, the deepest nesting that parses.
  auto parens = [](int k) { return std::string(k, '(') + "1" + std::string(k, ')'); };
  EXPECT_EQ(round_trip(parens(63)), "1");
  EXPECT_EQ(error_of(parens(64)), "formula nested too deep (>64)");
  // Nested calls have the same limit as parentheses, with 63 accepted and 64 refused. The accepted
  // case checks only that it parses.
  auto calls = [](int k) {
    std::string s;
    for (int i = 0; i < k; ++i) s += "ABS(";
    return s + "1" + std::string(k, ')');
  };
  EXPECT_TRUE(P(calls(63)).has_value());
  EXPECT_EQ(error_of(calls(64)), "formula nested too deep (>64)");
  // A huge run of parentheses fails at level 65, without deep recursion.
  EXPECT_EQ(error_of(std::string(100000, '(') + "1"), "formula nested too deep (>64)");
}

TEST_F(ParserTest, SyntaxFailures) {
  // Messages are compared in full, token rendering included, so rewording one in the lexer or
  // parser means changing it here. An aggregate refuses a bare [Qty] as a direct argument, yet the
  // round-trip table accepts SUM([Qty]*2) and ROUND([Qty],2). What precedes the dot decides the
  // reading: SUM.rate is taken as a scope flag and refused, whereas Prices.rate is a keyed lookup
  // that still needs its parentheses.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "unexpected token in primary position: Eof"},
      {"1 2", "unexpected token after expression: Number(2.0)"},
      {"50%", "unexpected token after expression: Percent"},
      {"TRUE()", "unexpected token after expression: LParen"},
      {"SUM(1,)", "unexpected token in primary position: RParen"},
      {"SUM(,1)", "unexpected token in primary position: Comma"},
      {"SUM(1", "expected ')' to close call, found Eof"},
      {"((1)", "expected ')', found Eof"},
      {"SUM([Qty])", "[Qty] inside SUM(...) is a this-row scalar. Use [:Qty] for whole-column."},
      {"sum(1,[@Qty])", "[Qty] inside SUM(...) is a this-row scalar. Use [:Qty] for whole-column."},
      {"countifs([:Qty],1,[unit price],2)",
       "[unit price] inside COUNTIFS(...) is a this-row scalar. Use [:unit price] for whole-column."},
      {"foo", "expected '(' or '.' or '!' after identifier 'FOO', found Eof"},
      {"foo+1", "expected '(' or '.' or '!' after identifier 'FOO', found Plus"},
      {"'Prices'",
       "expected '!' or '.' after quoted sheet name 'Prices', found Eof (a quoted name is a sheet reference, not "
       "a value)"},
      {"SUM.this.live([:Qty])",
       ".this cannot be chained with other modifiers (.this is the default scope; drop it or drop the others)"},
      {"SUM.live.THIS([:Qty])",
       ".this cannot be chained with other modifiers (.this is the default scope; drop it or drop the others)"},
      {"SUM.foo([:Qty])",
       "unknown scope flag '.foo' (reserved flags: project, live, orphan, this; field predicates require "
       "'=value')"},
      {"SUM.rate(1)",
       "unknown scope flag '.rate' (reserved flags: project, live, orphan, this; field predicates require "
       "'=value')"},
      {"SUM.floor=(",
       "expected value (number, identifier, or string) after '=' in scope predicate, found LParen"},
      {"SUM.floor=-2([:Qty])",
       "expected value (number, identifier, or string) after '=' in scope predicate, found Minus"},
      {"SUM.live", "expected '.' for another scope modifier or '(' to open arguments, found Eof"},
      {"SUM.floor=2.5 live(1)",
       "expected '.' for another scope modifier or '(' to open arguments, found Ident { canonical: \"LIVE\", "
       "display: \"live\" }"},
      {"SUM.", "expected scope modifier after '.', found Eof"},
      {"SUM.(1)", "expected scope modifier after '.', found LParen"},
      {"Prices.rate", "expected '(' after dot-access (bare 'Sheet.col' is not allowed), found Eof"},
      {"Prices.(1)", "expected column name after '.', found LParen"},
      {"Prices[rate](1)",
       "expected string column name inside [...] after sheet, found ColName { canonical: \"RATE\", display: "
       "\"rate\" }"},
      {"Prices[\"rate\"", "expected ']' to close bracket column, found Eof"},
      {"Prices[\"rate\"]", "expected '(' after bracket dot-access (Sheet[\"col\"] must be called), found Eof"},
      {"[\"Qty\"]", "expected column name after '[', found Text(\"Qty\")"},
      {"[Qty", "unterminated structured ref (missing ']')"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of(text), message) << text;
}

TEST_F(ParserTest, ScopedCallModifiers) {
  // Mixes numeric, quoted and bare predicate values with a repeated flag in one chain.
  auto e = P("SUM.Floor=2.live.zone=\"North Wing\".level=Ground.live([:Qty])");
  ASSERT_TRUE(e.has_value()) << e.error().message();
  const auto& s = std::get<Expr::ScopedCall>(e->node);
  EXPECT_EQ(s.fn_name, "SUM");
  EXPECT_EQ(s.display_fn, "SUM");
  // Filters stay in written order and the second "live" is not merged into the first. Field names
  // keep their case, and values are held as text, so the number 2 becomes "2" and the quoted value
  // loses its quotes.
  const std::vector<ScopeFilter> expected = {
      ScopeFilter::predicate("Floor", "2"), ScopeFilter::flag(ScopeFlag::Live),
      ScopeFilter::predicate("zone", "North Wing"), ScopeFilter::predicate("level", "Ground"),
      ScopeFilter::flag(ScopeFlag::Live)};
  EXPECT_EQ(s.scope, expected);

  // fn_name is the upper-case form used for matching, and display_fn keeps the spelling that the
  // printer writes back.
  auto lower = P("sum.LIVE([:Qty])");
  ASSERT_TRUE(lower.has_value());
  EXPECT_EQ(std::get<Expr::ScopedCall>(lower->node).display_fn, "sum");
  EXPECT_EQ(std::get<Expr::ScopedCall>(lower->node).fn_name, "SUM");
}

TEST_F(ParserTest, KeyedLookups) {
  auto e = P("Prices.rate(A1)");
  ASSERT_TRUE(e.has_value());
  // A lookup holds two spellings of sheet and column: upper-case for matching and as typed for
  // display.
  const auto& d = std::get<Expr::DotCall>(e->node);
  EXPECT_EQ(d.sheet, "PRICES");
  EXPECT_EQ(d.col, "RATE");
  EXPECT_EQ(d.display_sheet, "Prices");
  EXPECT_EQ(d.display_col, "rate");

  // Quoting lets a sheet name hold a space. The quotes are not part of the stored name, and the
  // space is kept in both spellings.
  auto q = P("'Price List'.rate(1)");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(std::get<Expr::DotCall>(q->node).sheet, "PRICE LIST");
  EXPECT_EQ(std::get<Expr::DotCall>(q->node).display_sheet, "Price List");

  // A bracketed column name goes through the same folding as dot_key, here for both fields. The
  // typed spelling is therefore not kept, unlike in the dotted form above.
  auto s = P("Prices[\"Unit price\"](1)");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(std::get<Expr::DotCall>(s->node).col, "UNIT_PRICE");
  EXPECT_EQ(std::get<Expr::DotCall>(s->node).display_col, "UNIT_PRICE");
}

TEST_F(ParserTest, HomeReferencesBind) {
  auto a1 = P("A1");
  ASSERT_TRUE(a1.has_value());
  // The last two fields are the "$" marks, row first and then column.
  EXPECT_EQ(std::get<Expr::Ref>(a1->node).ref,
            (RefPart{RowBinding::bound("r1"), ColBinding::bound("c1"), false, false}));
  // Row 5 is past the three home rows, so the position itself is kept, counted from 1. The column
  // still binds to its id, because the two coordinates are resolved independently.
  EXPECT_EQ(std::get<Expr::Ref>(P("$A5")->node).ref,
            (RefPart{RowBinding::unbound(5), ColBinding::bound("c1"), false, true}));
  // The opposite case: column C is position 3 on a sheet of two columns, while row 1 binds and
  // carries the "$".
  EXPECT_EQ(std::get<Expr::Ref>(P("C$1")->node).ref,
            (RefPart{RowBinding::bound("r1"), ColBinding::unbound(3), true, false}));
  // A range is the rectangle between its corners: written either way round,
  // it is built top-left corner first, each coordinate with its own "$".
  auto range = P("B3:A1");
  ASSERT_TRUE(range.has_value());
  const auto& r = std::get<Expr::Range>(range->node);
  EXPECT_EQ(r.start.row, RowBinding::bound("r1"));
  EXPECT_EQ(r.start.col, ColBinding::bound("c1"));
  EXPECT_EQ(r.end.row, RowBinding::bound("r3"));
  EXPECT_EQ(r.end.col, ColBinding::bound("c2"));
  EXPECT_EQ(*range, *P("A1:B3"));
  // The "$" travels with its coordinate when corners are reordered. In "B$1:$A3" the marked row 1
  // and the marked column A both belong to the top-left corner, which gives "$A$1", and B and 3
  // stay unmarked.
  EXPECT_EQ(*P("B$1:$A3"), *P("$A$1:B3"));

  // A whole home column written with letters becomes the same kind of node as [:Qty], with
  // this_row false and the label filled in from home_labels_.
  auto whole = P("a:a");
  ASSERT_TRUE(whole.has_value());
  // Held by the column's id, so that it is #REF! once the column goes.
  EXPECT_EQ(std::get<Expr::StructuredRef>(whole->node), (Expr::StructuredRef{"QTY", false, "Qty", std::string("c1")}));

  EXPECT_EQ(std::get<Expr::StructuredRef>(P("[Qty]")->node),
            (Expr::StructuredRef{"QTY", true, "Qty", std::string("c1")}));
  EXPECT_EQ(std::get<Expr::StructuredRef>(P("[@Qty]")->node).this_row, true);
  EXPECT_EQ(std::get<Expr::StructuredRef>(P("[:Qty]")->node).this_row, false);
  // Blanks around the name are trimmed and its case is kept for display, while the lookup uses the
  // upper-case form.
  EXPECT_EQ(std::get<Expr::StructuredRef>(P("[ qty ]")->node),
            (Expr::StructuredRef{"QTY", true, "qty", std::string("c1")}));
  // An unknown column name is not a parse error. The reference is kept with no column id, so the
  // formula can still be stored and printed.
  EXPECT_EQ(std::get<Expr::StructuredRef>(P("[Nope]")->node),
            (Expr::StructuredRef{"NOPE", true, "Nope", std::nullopt}));
}

TEST_F(ParserTest, WholeColumnLabelFallsBackToId) {
  // The context points at this map, so the parser now finds no label for c2 and uses the id as the
  // name, upper-cased for matching.
  home_labels_.erase("c2");
  EXPECT_EQ(std::get<Expr::StructuredRef>(P("B:B")->node), (Expr::StructuredRef{"C2", false, "c2", std::string("c2")}));
}

TEST_F(ParserTest, ReferenceFailures) {
  // A single cell may lie past the sheet's end, but a range may not: A5 parses alone and A1:A5
  // fails. Sheet2!A1:C9 fails on its row, since column C is the last of three and row 9 is beyond
  // five. Messages show sheet names and column letters in upper case however they were typed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"A1:A5", "range endpoint past end-of-sheet — unresolved-position support covers single-cell refs only"},
      {"A1:B", "expected cell ref after ':', found Ident { canonical: \"B\", display: \"B\" }"},
      {"A:B", "two-column range 'A:B' is not supported in v1; use [:A] + [:B] to aggregate across columns"},
      {"a:b", "two-column range 'A:B' is not supported in v1; use [:A] + [:B] to aggregate across columns"},
      {"c:c", "column letter 'C' is past end-of-sheet (home sheet has 2 columns)"},
      {"[:]", "structured ref has empty column name"},
      {"Nope!A1", "unknown sheet 'NOPE'"},
      {"Ghost!A1", "sheet 'GHOST' is registered but has no layout"},
      {"Ghost!A:A", "sheet 'GHOST' is registered but has no layout"},
      {"Nope![:Qty]", "unknown sheet 'NOPE'"},
      {"Sheet2!Foo", "expected cell ref after 'SHEET2!', found Ident { canonical: \"FOO\", display: \"Foo\" }"},
      {"Sheet2!A1:", "expected cell ref after ':' in 'SHEET2!…:', found Eof"},
      {"Sheet2!A1:C9",
       "range endpoint past end-of-sheet in sheet 'SHEET2' — unresolved-position support covers single-cell refs "
       "only"},
      {"Sheet2!A:B",
       "two-column range 'SHEET2!A:B' is not supported in v1; use SHEET2![:A] + SHEET2![:B] to aggregate across "
       "columns"},
      {"Sheet2!D:D", "column letter 'D' is past end-of-sheet in 'SHEET2' (sheet has 3 columns)"},
      {"Sheet2![Rate]", "expected ':' to open cross-sheet whole-column ref, found ColName { canonical: \"RATE\", "
                        "display: \"Rate\" }"},
      {"Sheet2![@Rate]", "expected ':' to open cross-sheet whole-column ref, found At"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of(text), message) << text;
}

TEST_F(ParserTest, CrossSheetReferencesBind) {
  auto e = P("Sheet2!B9");
  ASSERT_TRUE(e.has_value());
  // A reference into the tree held by e, so e must outlive the checks below.
  const CrossSheetRefData& x = *std::get<Expr::CrossSheetRef>(e->node).data;
  EXPECT_EQ(x.sheet_name, "SHEET2");
  EXPECT_EQ(x.sheet_id, "s2");
  EXPECT_EQ(x.display_sheet, "Sheet2");
  // Position binding works as on the home sheet but against Sheet2's own layout: row 9 is past its
  // five rows and stays a position, while B binds to s2c2.
  EXPECT_EQ(std::get<CrossTarget::Cell>(x.target.v).ref,
            (CrossRef{RowBinding::unbound(9), ColBinding::bound("s2c2"), false, false}));

  auto lower = P("sheet2!A1");
  ASSERT_TRUE(lower.has_value());
  EXPECT_EQ(std::get<Expr::CrossSheetRef>(lower->node).data->sheet_id, "s2");

  auto spaced = P("'My Sheet'!A1");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(std::get<Expr::CrossSheetRef>(spaced->node).data->sheet_id, "s3");

  // The label is stored as "rate", so this match ignores case. The target still keeps "RATE" as
  // written for printing.
  auto by_label = P("Sheet2![:RATE]");
  ASSERT_TRUE(by_label.has_value());
  EXPECT_EQ(std::get<CrossTarget::WholeColumn>(std::get<Expr::CrossSheetRef>(by_label->node).data->target.v),
            (CrossTarget::WholeColumn{ColBinding::bound("s2c2"), false, "RATE"}));

  // An unknown label parses, with column position 1 left unbound. The missing binding is what
  // marks it as not found.
  auto unknown_label = P("Sheet2![:Nope]");
  ASSERT_TRUE(unknown_label.has_value());
  EXPECT_EQ(std::get<CrossTarget::WholeColumn>(std::get<Expr::CrossSheetRef>(unknown_label->node).data->target.v)
                .col,
            ColBinding::unbound(1));

  // One "$" on either side is enough to mark the column absolute. The name is taken from the
  // sheet's label because the formula gave only letters.
  auto by_letter = P("Sheet2!$B:B");
  ASSERT_TRUE(by_letter.has_value());
  EXPECT_EQ(std::get<CrossTarget::WholeColumn>(std::get<Expr::CrossSheetRef>(by_letter->node).data->target.v),
            (CrossTarget::WholeColumn{ColBinding::bound("s2c2"), true, "rate"}));
}

TEST_F(ParserTest, HomeSheetOnlyContextKnowsNoOtherSheet) {
  // This context has a layout for the home sheet alone, so another sheet's name fails even though
  // the fixture knows it.
  ParseContext ctx = ParseContext::for_home_sheet(home_);
  EXPECT_EQ(parse_formula("Sheet2!A1", ctx).error().message(), "unknown sheet 'SHEET2'");
  // Without the label index [:Qty] still parses but carries no column id. Setting home_col_ids
  // below is all it takes to bind it.
  EXPECT_FALSE(std::get<Expr::StructuredRef>(parse_formula("[:Qty]", ctx)->node).col_id.has_value());
  ctx.home_col_ids = &home_col_ids_;
  EXPECT_EQ(std::get<Expr::StructuredRef>(parse_formula("[:Qty]", ctx)->node).col_id, "c1");

  // The export context does know the other sheets and their layouts, so the sheet name resolves
  // here.
  ParseContext exp = ParseContext::for_export(home_, layouts_, sheet_ids_);
  auto e = parse_formula("Sheet2![:rate]", exp);
  ASSERT_TRUE(e.has_value());
  // The export context has no labels, so a column named by label stays unbound.
  EXPECT_EQ(std::get<CrossTarget::WholeColumn>(std::get<Expr::CrossSheetRef>(e->node).data->target.v).col,
            ColBinding::unbound(1));
}

TEST_F(ParserTest, MalformedTokenStream) {
  // Calls parse directly, since text that goes through parse_formula is expected to end in Eof. A
  // missing Eof is reported as an error, for an empty list as well as for one with a valid token.
  std::vector<Token> none;
  EXPECT_EQ(parse(none, ctx_).error().message(), "empty or malformed token stream: missing trailing Eof");
  std::vector<Token> no_eof = {Token::make_number(1)};
  EXPECT_EQ(parse(no_eof, ctx_).error().message(), "empty or malformed token stream: missing trailing Eof");
}

TEST(DotKey, Cases) {
  // A run of whitespace, including Unicode spaces, becomes one underscore, and underscores at
  // either end are dropped: "  Unit   price  " gives "UNIT_PRICE". Inner underscores are not
  // merged, so "a__b" keeps both. Upper-casing covers non-ASCII letters and may lengthen the text,
  // as "ß" becomes "SS". Nothing but blanks and underscores gives an empty key.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Unit   price  ", "UNIT_PRICE"},
      {"Unit\t\n price", "UNIT_PRICE"},
      {"qty_", "QTY"},
      {"_a_", "A"},
      {"a-b c", "A-B_C"},
      {"Größe", "GRÖSSE"},
      {"ß", "SS"},
      {"", ""},
      {" _ _ ", ""},
      {"a\u00a0b", "A_B"},
      {"a\u3000\u2003b", "A_B"},
      {"a__b", "A__B"},
      {"éa b", "ÉA_B"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(dot_key(in), out) << in;
}

// Operator chains and sign runs have no length limit: a user summing many
// cells writes exactly such a chain. Each one parses to the expected tree
// and prints back unchanged; only bracket and argument nesting is limited.
TEST_F(ParserTest, ChainsAndSignRunsOfAnyLength) {
  const std::string signs = std::string(10000, '-') + "1";
  const std::string pluses = std::string(10001, '+') + "A1";
  std::string pow = "2";
  for (int i = 0; i < 10000; ++i) pow += "^2";
  std::string signed_pow = "2";
  for (int i = 0; i < 10000; ++i) signed_pow += "^-2";
  std::string sum = "A1";
  // Builds 10000 operators over rows 1 to 3 only, so every cell exists on the home sheet: i = 2
  // appends "+A3", i = 3 appends "-A1", i = 4 appends "+A2".
  for (int i = 2; i <= 10001; ++i) sum += (i % 3 ? "+A" : "-A") + std::to_string(i % 3 + 1);
  std::string cmp = "1";
  // "&" binds tighter than "<>", so this is a left-nested chain of comparisons whose right sides
  // are joins, and it prints without parentheses.
  for (int i = 0; i < 10000; ++i) cmp += "<>1&2";
  for (const std::string& text : {signs, pluses, pow, signed_pow, sum, cmp}) {
    EXPECT_EQ(round_trip(text), text) << text.substr(0, 40);
  }

  // The shapes: signs wrap innermost first, "^" nests to the right, "+" and
  // "-" to the left.
  Expr s = parse_ok(signs);
  for (int i = 0; i < 10000; ++i) {
    auto* u = std::get_if<Expr::Unary>(&s.node);
    ASSERT_NE(u, nullptr);
    // The child is moved into a local first. Assigning it straight to s would destroy the node
    // that owns it in the middle of the assignment.
    Expr inner = std::move(*u->arg);
    s = std::move(inner);
  }
  // After 10000 signs are peeled off, only the number may remain, which proves that none was
  // folded away or cancelled.
  EXPECT_EQ(s, Expr::number(1));
  const Expr p = parse_ok(pow);
  // Walks the right spine with a plain pointer, so the check itself needs no deep recursion. Each
  // left operand must be a bare 2, which rules out any grouping to the left.
  const Expr* right = &p;
  int depth = 0;
  while (const auto* b = std::get_if<Expr::Binary>(&right->node)) {
    EXPECT_EQ(b->op, BinaryOp::Pow);
    EXPECT_EQ(*b->lhs, Expr::number(2));
    right = b->rhs.get();
    ++depth;
  }
  EXPECT_EQ(depth, 10000);
  const Expr a = parse_ok(sum);
  // The mirror image of the walk above: a sum nests on the left, so the depth is counted along
  // lhs.
  const Expr* left = &a;
  depth = 0;
  while (const auto* b = std::get_if<Expr::Binary>(&left->node)) {
    left = b->lhs.get();
    ++depth;
  }
  EXPECT_EQ(depth, 10000);

  // Copies and comparisons of such trees work without recursion too.
  const Expr copy = a;
  EXPECT_EQ(copy, a);
  // The chain ends in "+A3", as 10001 % 3 is 2. Swapping that last digit gives A9, so the two
  // trees differ in a single leaf.
  const Expr other = parse_ok(sum.substr(0, sum.size() - 1) + "9");
  EXPECT_FALSE(copy == other);
}

// Printing and parsing again gives the same tree for every tree the parser
// builds: the printed text is what fills, pastes and renames store.
TEST_F(ParserTest, PrintedTextParsesBackToTheSameTree) {
  // Quotes stay where the bare value would be read differently, as with "a.project", whose dot
  // would start another modifier. In "[\t@x]" the tab keeps "@" from acting as the this-row mark,
  // so it is part of the name and prints as "[@@x]". 1e999 overflows to infinity and prints as
  // 1e309, which is also beyond a double's range and so reads back as infinity.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Scope predicate values that need quotes keep them.
      {"SUM.zone=\"North Wing\"([:Qty])", "SUM.zone=\"North Wing\"([:Qty])"},
      {"SUM.x=\"a.project\"([:Qty])", "SUM.x=\"a.project\"([:Qty])"},
      {"SUM.x=\"007\"([:Qty])", "SUM.x=\"007\"([:Qty])"},
      {"SUM.x=\"A1\"([:Qty])", "SUM.x=\"A1\"([:Qty])"},
      {"SUM.x=\"true\"([:Qty])", "SUM.x=\"true\"([:Qty])"},
      {"SUM.x=\"say \"\"hi\"\"\"([:Qty])", "SUM.x=\"say \"\"hi\"\"\"([:Qty])"},
      {"SUM.x=\"\"([:Qty])", "SUM.x=\"\"([:Qty])"},
      // ... and values that read back bare stay bare.
      {"SUM.x=\"North\".live([:Qty])", "SUM.x=North.live([:Qty])"},
      {"SUM.Floor=2.live([:Qty])", "SUM.Floor=2.live([:Qty])"},
      {"SUM.floor=2.5.live([:Qty])", "SUM.floor=2.5.live([:Qty])"},
      {"SUM.floor=\"2\".x=1([:Qty])", "SUM.floor=2.x=1([:Qty])"},
      {"SUM.floor=1e20([:Qty])", "SUM.floor=100000000000000000000([:Qty])"},
      // Keyed lookups by a quoted column name that is no plain name.
      {"Prices[\"Unit Cost (EUR)\"](A1)", "Prices[\"UNIT_COST_(EUR)\"](A1)"},
      {"Prices[\"2nd coat\"](A1)", "Prices[\"2ND_COAT\"](A1)"},
      {"Prices[\"Cost/m2\"](A1)", "Prices[\"COST/M2\"](A1)"},
      {"Prices[\"Rate1\"](A1)", "Prices[\"RATE1\"](A1)"},
      {"Prices[\"true\"](A1)", "Prices[\"TRUE\"](A1)"},
      {"Prices[\"say \"\"x\"\"\"](A1)", "Prices[\"SAY_\"\"X\"\"\"](A1)"},
      {"Sum[\"a b\"](1)", "'Sum'.A_B(1)"},
      {"Sum[\"a-b\"](1)", "'Sum'[\"A-B\"](1)"},
      {"Prices[\"Unit price\"](A1)", "Prices.UNIT_PRICE(A1)"},
      {"Prices.rate(A1)", "Prices.rate(A1)"},
      // Bracketed names that begin with "@", ":" or a quote.
      {"[@:Qty]", "[@:Qty]"},
      {"[@@x]", "[@@x]"},
      {"[@\"a]", "[@\"a]"},
      {"[\t@x]", "[@@x]"},
      {"[:@x]", "[:@x]"},
      {"[::x]", "[::x]"},
      {"[:\"x]", "[:\"x]"},
      // Cross-sheet whole columns: by letters when the name would not find them.
      {"Sheet2!C:C", "Sheet2!C:C"},
      {"Sheet2!$C:$C", "Sheet2!$C:$C"},
      {"Sheet2!$B:$B", "Sheet2!$B:$B"},
      {"Sheet2!B:B", "Sheet2![:rate]"},
      {"Sheet2![:nothing]", "Sheet2![:nothing]"},
      // Infinity prints as a literal, not as the name "inf".
      {"1e999", "1e309"},
      {"-1e999*2", "-1e309*2"},
  };
  for (const auto& [text, printed] : cases) {
    const Expr tree = parse_ok(text);
    const std::string out = print_expr(tree, PrintContext{&home_, &layouts_});
    EXPECT_EQ(out, printed) << text;
    auto again = P(out);
    ASSERT_TRUE(again.has_value()) << text << " -> " << out << ": " << again.error().message();
    // The real requirement: the reparsed tree equals the first one, ids, "$" marks and display
    // names included wherever equality covers them. The text check above only fixes the chosen
    // spelling.
    EXPECT_EQ(*again, tree) << text << " -> " << out;
  }
}

// A "#REF!" form, the printed text of a reference whose row or column is
// gone, parses to a reference that names no row or column of its sheet, and
// prints as the same form again.
TEST_F(ParserTest, GoneReferenceFormsNameNothingAndPrintAsWritten) {
  // What remains of a reference is kept, so "B#REF!" still knows its column. On the home sheet
  // column E is position 5 of 2, so nothing remains and it prints as plain "#REF!". The full form
  // also parses behind an unknown sheet such as Nowhere, where an ordinary cell would be refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"B#REF!", "B#REF!"},
      {"$B#REF!", "$B#REF!"},
      {"#REF!", "#REF!"},
      {"$#REF!", "$#REF!"},
      {"E#REF!", "#REF!"},  // a column past the sheet's end is gone too
      {"SUM(A1:B#REF!)+#REF!", "SUM(A1:B#REF!)+#REF!"},
      {"SUM(#REF!:B3)", "SUM(#REF!:B3)"},
      {"Sheet2!C#REF!", "Sheet2!C#REF!"},
      {"Sheet2!$C#REF!", "Sheet2!$C#REF!"},
      {"Sheet2!#REF!", "Sheet2!#REF!"},
      {"Sheet2!$#REF!", "Sheet2!#REF!"},
      {"SUM(Sheet2!A1:A#REF!)", "SUM(Sheet2!A1:A#REF!)"},
      // A first corner gone with its sheet's place: the range names nothing.
      {"SUM(Sheet2!#REF!:A3)", "SUM(Sheet2!#REF!:#REF!)"},
      {"VLOOKUP(4,Nowhere!#REF!:B4,2,FALSE)", "VLOOKUP(4,Nowhere!#REF!:#REF!,2,FALSE)"},
      {"SUM(Sheet2![:#REF!])", "SUM(Sheet2![:#REF!])"},
      {"IFERROR('My Sheet'!#REF!,0)", "IFERROR('My Sheet'!#REF!,0)"},
  };
  // True when both row and column are bound and the layout still holds their ids. A bound id that
  // the layout lacks counts as gone, just like an unbound position. It is generic because home and
  // cross-sheet parts are different types with the same row and col members.
  const auto known = [&](const auto& part, const LayoutView& layout) {
    return part.row.is_bound() && layout.row_index(part.row.id()) && part.col.is_bound() &&
           layout.column_index(part.col.id());
  };
  for (const auto& [text, printed] : cases) {
    SCOPED_TRACE(text);
    const Expr tree = parse_ok(text);
    const std::string out = print_expr(tree, PrintContext{&home_, &layouts_});
    EXPECT_EQ(out, printed);
    auto again = P(out);
    ASSERT_TRUE(again.has_value()) << out << ": " << again.error().message();
    EXPECT_EQ(*again, tree) << out;
    // Some part of the formula names nothing its sheet holds.
    bool names_nothing = false;
    // Results are gathered with |= over the whole tree, so one gone part is enough and intact
    // neighbours, such as A1 in "A1:B#REF!", do not reset it.
    visit_preorder(tree, [&](const Expr& e) {
      if (const auto* r = std::get_if<Expr::Ref>(&e.node)) names_nothing |= !known(r->ref, home_);
      if (const auto* g = std::get_if<Expr::Range>(&e.node)) names_nothing |= !known(g->start, home_) || !known(g->end, home_);
      if (const auto* x = std::get_if<Expr::CrossSheetRef>(&e.node)) {
        // The whole "#REF!" form binds to no sheet at all.
        if (layouts_.find(x->data->sheet_id) == nullptr) {
          names_nothing = true;
          // Returns before the layout is dereferenced below, as find gives a null pointer for such
          // a sheet.
          return Walk::Descend;
        }
        const LayoutView& l = *layouts_.find(x->data->sheet_id);
        if (const auto* c = std::get_if<CrossTarget::Cell>(&x->data->target.v)) names_nothing |= !known(c->ref, l);
        if (const auto* g = std::get_if<CrossTarget::Range>(&x->data->target.v)) {
          names_nothing |= !known(g->start, l) || !known(g->end, l);
        }
        if (const auto* w = std::get_if<CrossTarget::WholeColumn>(&x->data->target.v)) {
          names_nothing |= !w->col.is_bound() || !l.column_index(w->col.id());
        }
      }
      return Walk::Descend;
    });
    EXPECT_TRUE(names_nothing);
  }
  // The form reads only where a reference may stand.
  EXPECT_EQ(error_of("Ghost!A#REF!"), "sheet 'GHOST' is registered but has no layout");
  EXPECT_EQ(error_of("#REF!#REF!"), "unexpected token after expression: Ref { row: #REF!, col: #REF!, row_abs: false, col_abs: false }");
}

TEST_F(ParserTest, KeyedLookupByAnEmptyNameIsRefused) {
  // The test is made on the folded name: " _ " and a tab both reduce to an empty key, exactly like
  // "". A quoted sheet name takes the same path.
  for (const char* text : {"Prices[\"\"](1)", "Prices[\" _ \"](1)", "'P Q'[\"\t\"](1)"}) {
    EXPECT_EQ(error_of(text), "empty column name inside [...] after sheet") << text;
  }
}

// A column without a label is named by its id, as letters over it read; a
// label always wins over an id.
TEST_F(ParserTest, CrossSheetNameOfAColumnWithoutLabelIsItsId) {
  // Reports the id that a cross-sheet whole column is bound to, or the word "unbound", so both
  // outcomes fit in one string comparison.
  auto bound_column = [&](std::string_view text) {
    const Expr e = parse_ok(text);
    const auto& w = std::get<CrossTarget::WholeColumn>(std::get<Expr::CrossSheetRef>(e.node).data->target.v);
    return w.col.is_bound() ? w.col.id() : "unbound";
  };
  EXPECT_EQ(bound_column("Sheet2![:s2c3]"), "s2c3");
  // Matching by id trims blanks and ignores case, as matching by label does.
  EXPECT_EQ(bound_column("Sheet2![: S2C3 ]"), "s2c3");
  EXPECT_EQ(bound_column("Sheet2![:s2c1]"), "unbound");  // labelled Code
  EXPECT_EQ(round_trip("SUM(Sheet2!C:C)"), "SUM(Sheet2!C:C)");
  // Gives column s2c2 a label that spells the id of its neighbour s2c3. The name now leads to
  // s2c2, since labels are tried before ids.
  labels_["s2"].insert_or_assign("s2c2", "s2c3");
  EXPECT_EQ(bound_column("Sheet2![:s2c3]"), "s2c2");
  // An empty label map and an absent one differ. With the empty map every column is known to be
  // unlabelled and its id is accepted; once the entry is erased below, the same name stays
  // unbound.
  labels_["s2"].clear();
  EXPECT_EQ(bound_column("Sheet2![:s2c1]"), "s2c1");  // a sheet without labels
  labels_.erase("s2");
  EXPECT_EQ(bound_column("Sheet2![:s2c1]"), "unbound");  // a context that knows no labels of the sheet
}

// Sheet![:Label] binds the leftmost column with that label, as label indexes
// do, whatever order the label map holds its entries in.
TEST_F(ParserTest, CrossSheetLabelBindsTheFirstColumnByPosition) {
  // Replaces Sheet2's labels completely on each call, so no case depends on the one before.
  auto bound_column = [&](const NameMap& sheet_labels) {
    labels_["s2"] = sheet_labels;
    const Expr e = parse_ok("Sheet2![:Dup]");
    const auto& w = std::get<CrossTarget::WholeColumn>(std::get<Expr::CrossSheetRef>(e.node).data->target.v);
    return w.col.is_bound() ? w.col.id() : "unbound";
  };
  // Every insertion order of the same labels.
  std::vector<std::pair<std::string, std::string>> entries = {
      {"s2c3", "DUP"}, {"s2c2", "dup"}, {"zz-not-placed", "Dup"}, {"s2c1", "Other"}};
  // next_permutation returns false after the last ordering in sorted sequence, so starting from
  // sorted entries is what makes the loop visit all 24 orders.
  std::sort(entries.begin(), entries.end());
  do {
    NameMap m;
    for (const auto& [id, label] : entries) m.emplace(id, label);
    // Both s2c2 and s2c3 carry the label in some case, and s2c2 stands further left. The entry
    // with an id outside the layout also matches but must not win.
    EXPECT_EQ(bound_column(m), "s2c2");
  } while (std::next_permutation(entries.begin(), entries.end()));
  EXPECT_EQ(bound_column({{"s2c3", "dup"}, {"s2c1", "DUP"}, {"s2c2", "dup"}}), "s2c1");
  // Columns the layout does not place come last, the smallest id first.
  EXPECT_EQ(bound_column({{"zb", "dup"}, {"za", "DUP"}}), "za");
  // A column that the layout places beats one it does not, whatever their ids or their order in
  // the map.
  EXPECT_EQ(bound_column({{"zb", "dup"}, {"s2c3", "Dup"}}), "s2c3");
  EXPECT_EQ(bound_column({{"s2c1", "other"}}), "unbound");
}

}  // namespace
}  // namespace qw::cascade::lang
