/*
 * Checks the table of built-in functions, the lookups over it, the conversion of positions to A1
 * addresses, and the sorting of aggregate arguments. The table tests pin row positions as well as
 * contents, since builtin_index returns those positions. The aggregate tests parse real formulas
 * against a small layout and turn each outcome into a short string through describe, so that kinds
 * and refusal messages share one table of cases.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cascade/lang/builtins.hpp"
#include "cascade/lang/parse_context.hpp"
#include "cascade/lang/parser.hpp"

namespace qw::cascade::lang {
namespace {

TEST(Builtins, TableShape) {
  std::set<std::string_view> names;
  for (const BuiltinInfo& row : kBuiltins) {
    // insert reports false for a name already present, and this also makes the set's size below
    // equal to the number of rows.
    EXPECT_TRUE(names.insert(row.name).second) << "duplicate " << row.name;
    // Names must be plain capitals, because the case-blind tests find a row by upper-casing the
    // name they are given.
    for (char c : row.name) EXPECT_TRUE(c >= 'A' && c <= 'Z') << row.name;
    if (row.max_args) {
      EXPECT_GE(*row.max_args, row.min_args) << row.name;
    }
  }
  EXPECT_EQ(names.size(), 50u);
  EXPECT_EQ(kBuiltins.front().name, "SUM");
  EXPECT_EQ(kBuiltins.back().name, "AGGREGATE");
  // Rows are pinned by index, so inserting one in the middle fails here. TODAY has a maximum of 0,
  // meaning no arguments, which differs from an empty maximum, meaning no upper bound, as for
  // SUMIFS.
  EXPECT_EQ(kBuiltins[48].name, "TODAY");
  EXPECT_EQ(kBuiltins[48].max_args, 0u);
  EXPECT_EQ(kBuiltins[1].min_args, 2u);
  EXPECT_EQ(kBuiltins[1].max_args, 3u);
  EXPECT_FALSE(kBuiltins[19].max_args.has_value());  // SUMIFS
  EXPECT_EQ(kBuiltins[19].min_args, 3u);

  std::set<std::string_view> aggregates;
  for (const BuiltinInfo& row : kBuiltins) {
    if (row.aggregate) aggregates.insert(row.name);
  }
  // Compared as a whole set, so a row wrongly marked as an aggregate fails just as a missing one
  // does.
  const std::set<std::string_view> expected = {"SUM",    "MIN",        "MAX",      "AVERAGE",    "COUNT",
                                               "SUMIF",  "COUNTIF",    "AVERAGEIF", "SUMIFS",    "SUMPRODUCT",
                                               "COUNTIFS", "AVERAGEIFS", "AGGREGATE"};
  EXPECT_EQ(aggregates, expected);
}

TEST(Builtins, LookupIsExactButNameTestsFoldCase) {
  EXPECT_EQ(builtin_index("SUM"), 0u);
  EXPECT_EQ(builtin_index("AGGREGATE"), 49u);
  // The index lookup does not fold case, so a caller holding a typed name has to upper-case it
  // first.
  EXPECT_EQ(builtin_index("sum"), std::nullopt);
  EXPECT_EQ(builtin_index("SUMX"), std::nullopt);
  EXPECT_EQ(builtin_index(""), std::nullopt);

  // Folding follows Unicode, so an ASCII-only version would miss the long s. Spaces are not
  // trimmed and a longer name is no match.
  const std::vector<std::pair<std::string, bool>> builtin = {
      {"sum", true}, {"Sum", true}, {"textjoin", true}, {"ſum", true},  // long s upper-cases to S
      {"FOO", false}, {"SUM ", false}, {"", false}, {"SUMS", false}};
  for (const auto& [name, want] : builtin) EXPECT_EQ(is_builtin_function(name), want) << name;

  const std::vector<std::pair<std::string, bool>> aggregate = {
      {"countifs", true}, {"Sum", true},     {"aggregate", true}, {"CONCAT", false},
      {"TEXTJOIN", false}, {"ROUND", false}, {"FOO", false}};
  for (const auto& [name, want] : aggregate) EXPECT_EQ(is_aggregate_function(name), want) << name;
}

TEST(Builtins, A1Address) {
  // Arguments are row then column, both from 0, so (6, 1) is B7. The letters have no zero digit:
  // 25 is Z, 26 is AA, 701 is ZZ and 702 is AAA.
  EXPECT_EQ(a1_address(6, 1), "B7");
  EXPECT_EQ(a1_address(0, 0), "A1");
  EXPECT_EQ(a1_address(0, 25), "Z1");
  EXPECT_EQ(a1_address(0, 26), "AA1");
  EXPECT_EQ(a1_address(0, 51), "AZ1");
  EXPECT_EQ(a1_address(0, 701), "ZZ1");
  EXPECT_EQ(a1_address(0, 702), "AAA1");
  // The row printed is one more than the largest 32-bit value, so the addition must be done in a
  // wider type or it would wrap to 0.
  EXPECT_EQ(a1_address(4294967295u, 4294967295u), "MWLQKWV4294967296");
  EXPECT_EQ(column_number_letters(0), "A");
  // This function counts columns from 1, so 52 gives the same AZ that a1_address gives for column
  // 51. The 0 above is below its range and still yields A.
  EXPECT_EQ(column_number_letters(52), "AZ");
}

std::string describe(const AggregateArg& a) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, AggregateArg::Column>) return "Column " + v.col_name;
        if constexpr (std::is_same_v<T, AggregateArg::Kernel>) return "Kernel";
        if constexpr (std::is_same_v<T, AggregateArg::NotColumn>) return "NotColumn";
        if constexpr (std::is_same_v<T, AggregateArg::Refused>) return "Refused " + v.message;
      },
      a.v);
}

TEST(Builtins, AggregateColumnArg) {
  // Two rows by two columns are enough for A1 and A1:B2 to resolve, and the second sheet's single
  // cell serves Sheet2!A1.
  const SimpleLayout home({"r1", "r2"}, {"c1", "c2"});
  SimpleLayoutMap layouts;
  layouts.insert("s2", SimpleLayout({"x"}, {"y"}));
  const NameMap sheet_ids = {{"SHEET2", "s2"}};
  const ParseContext ctx = ParseContext::for_export(home, layouts, sheet_ids);

  const std::string positional =
      "Refused positional cell/range reference inside a scoped kernel is unsupported — use whole-column "
      "structured refs ([:Col]) and promoted-sheet lookups";
  // A lone whole-column reference is a Column, and an expression built on the sheet's own columns
  // is a Kernel. A this-row reference is refused alone but fine inside an expression. Positional
  // references and scoped calls work the other way round: alone they are merely NotColumn, and
  // they are refused once they stand beside a column. A nested aggregate is refused only when it
  // reads a column, so SUM(1,2)+[:Qty] is still a Kernel.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[:Qty]", "Column QTY"},
      {"[Quantity]", "Refused [Quantity] is a this-row scalar in aggregate position — use [:Quantity] for "
                     "whole-column"},
      {"[:Qty]*[:Price]", "Kernel"},
      {"[Qty]*2", "Kernel"},
      {"-[:Qty]", "Kernel"},
      {"ROUND([:Qty],2)", "Kernel"},
      {"Prices.RATE([:Code])", "Kernel"},
      {"1+2", "NotColumn"},
      {"A1", "NotColumn"},
      {"Sheet2![:Qty]", "NotColumn"},
      {"SUM.live([:Qty])", "NotColumn"},
      {"A1+[:Qty]", positional},
      {"[:Qty]+A1:B2", positional},
      {"[:Qty]*Sheet2!A1", positional},
      {"IF([:Qty]>0,A1,0)", positional},
      {"SUM([:Qty])*2", "Refused nested aggregate 'SUM' over a column inside a scoped kernel is forbidden (would "
                        "read a whole column per row — O(N²))"},
      {"[:Qty]/countifs(-[:Code],1)", "Refused nested aggregate 'COUNTIFS' over a column inside a scoped kernel "
                                      "is forbidden (would read a whole column per row — O(N²))"},
      {"SUM(1,2)+[:Qty]", "Kernel"},
      {"[:Qty]+SUM.live([:Qty])", "Refused nested scoped aggregate inside a scoped kernel is forbidden (would "
                                  "read a whole column per row — O(N²))"},
  };
  for (const auto& [text, want] : cases) {
    auto e = parse_formula(text, ctx);
    ASSERT_TRUE(e.has_value()) << text << ": " << e.error().message();
    EXPECT_EQ(describe(aggregate_column_arg(*e)), want) << text;
  }

  // The this-row message names the column's canonical name when no display
  // form is kept.
  const Expr bare(Expr::StructuredRef{"QTY", true, "", std::nullopt});
  EXPECT_EQ(describe(aggregate_column_arg(bare)),
            "Refused [QTY] is a this-row scalar in aggregate position — use [:QTY] for whole-column");
  // The nested-aggregate message quotes the call's name as the node holds it.
  const Expr lower = Expr::binary(BinaryOp::Add, Expr(Expr::StructuredRef{"A", false, "A", std::nullopt}),
                                  Expr::call("sum", {Expr(Expr::StructuredRef{"A", false, "A", std::nullopt})}));
  // The node holds a lower-case name, which must still be recognised as an aggregate, so the check
  // folds case while the message leaves the name alone. The parsed countifs case shows COUNTIFS
  // because its node already holds capitals.
  EXPECT_EQ(describe(aggregate_column_arg(lower)),
            "Refused nested aggregate 'sum' over a column inside a scoped kernel is forbidden (would read a whole "
            "column per row — O(N²))");
}

}  // namespace
}  // namespace qw::cascade::lang
