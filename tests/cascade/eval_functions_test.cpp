// The built-in functions, called through the dispatcher with evaluated
// arguments. One table per family; each row is a call and the value it must
// give, errors with their exact detail texts.
#include "cascade/eval/clock.hpp"
#include "cascade/eval/dispatch.hpp"
#include "cascade/eval/functions.hpp"
#include "cascade/eval/operators.hpp"
#include "cascade/lang/builtins.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "tests/cascade/support/cell_values.hpp"

namespace qw::cascade::eval {
namespace {

using namespace test_support;



// S wraps one cell value as a scalar argument, R and Col build ranges. The difference matters in
// the tables: SUM counts a direct TRUE as 1 but skips one inside a range.
EvalValue S(CellValue v) { return EvalValue(std::move(v)); }
// Cells are given row by row: in a 3x2 range the second value is row 1, column 2. The caller must
// pass rows * cols values; nothing here checks it.
EvalValue R(std::vector<CellValue> v, std::uint32_t rows, std::uint32_t cols) {
  return EvalValue::range(std::move(v), rows, cols);
}
EvalValue Col(std::vector<CellValue> v) {
  // The size is read before the move: written as v.size() inside the call to R, it could be
  // evaluated after v had been moved from and give 0 rows.
  const auto n = static_cast<std::uint32_t>(v.size());
  return R(std::move(v), n, 1);
}

// name and note are plain pointers and must outlive the case; the tables and loops below pass
// string literals, which do.
struct CallCase {
  const char* name;
  std::vector<EvalValue> args;
  CellValue want;
  const char* note = "";
};

// Text is quoted and errors carry their message, so a failure line tells the text 5 from the
// number 5 and one error from another of the same kind.
std::string show(const CellValue& v) {
  if (v.is_error()) return std::string(v.as_error().display()) + " " + v.as_error().message();
  if (v.is_text()) return "\"" + std::string(v.as_text()) + "\"";
  if (v.is_empty()) return "<Empty>";
  return to_text(v);
}

// Numbers compare bit for bit (so -0 and +0 differ).
bool same(const CellValue& a, const CellValue& b) {
  if (a.is_number() && b.is_number()) {
    const double x = a.as_number(), y = b.as_number();
    // NaN is unequal to itself, so without this line a row that wants NaN could not pass.
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return x == y && std::signbit(x) == std::signbit(y);
  }
  return a == b;
}

void run(const std::vector<CallCase>& cases) {
  for (const CallCase& c : cases) {
    // Going through call_builtin tests the argument checks along with the body. EXPECT carries on
    // after a mismatch, so one run reports all failing rows of a table.
    CellValue got = call_builtin(c.name, c.args);
    EXPECT_TRUE(same(got, c.want)) << c.name << " " << c.note << ": got " << show(got) << ", want "
                                   << show(c.want);
  }
}

// ------------------------------------------------------------------ dispatch

TEST(Dispatch, NamesAndArgumentCounts) {
  // Two layers of checks show in the SUMIFS rows: two arguments fall short of the minimum of 3 and
  // get the general count message, four pass it and the body then reports the unpaired criterion.
  // MIN without arguments gives 0, whereas fold_min of an empty list is +infinity, so the fold's
  // result cannot simply be handed on. A 1x1 range is still a range and is not unwrapped for ABS.
  run({
      {"sum", {S(N(1))}, NAME("unknown function 'sum'"), "case matters"},
      {"NOPE", {}, NAME("unknown function 'NOPE'")},
      {"IF", {S(B(true))}, VAL("IF expects at least 2 argument(s), got 1")},
      {"TODAY", {S(N(1))}, VAL("TODAY expects at most 0 argument(s), got 1")},
      {"SUMIFS", {S(N(1)), S(N(1))}, VAL("SUMIFS expects at least 3 argument(s), got 2")},
      {"SUMIFS", {S(N(1)), S(N(1)), S(N(1)), S(N(1))},
       VAL("SUMIFS requires pairs of (range, criteria) after the sum range"), "passes the dispatcher"},
      {"ROUND", {}, VAL("ROUND expects at least 2 argument(s), got 0"), "minimum tested first"},
      {"SUM", {}, N(0)},
      {"CONCAT", {}, T("")},
      {"MIN", {}, N(0)},
      {"COUNT", {}, N(0)},
      {"ABS", {R({N(1)}, 1, 1)}, VAL("argument 1 expected scalar, got range")},
  });
  // These lookups accept sum and Sum, while call_builtin above refuses the lower-case name.
  EXPECT_TRUE(lang::is_builtin_function("sum"));
  EXPECT_TRUE(lang::is_builtin_function("Sum"));
  EXPECT_TRUE(lang::is_aggregate_function("countifs"));
  EXPECT_FALSE(lang::is_aggregate_function("CONCAT"));
  EXPECT_FALSE(lang::is_aggregate_function("TEXTJOIN"));
}

TEST(Dispatch, EveryRowHasItsOwnBody) {
  // A body attached to the wrong row would answer another function's count
  // message or result; spot-check a few rows through their own errors.
  for (std::size_t i = 0; i < lang::kBuiltinCount; ++i) EXPECT_NE(builtin_body(i), nullptr) << i;
  // Comparing addresses ties a row to one particular function, which the null check cannot do. The
  // index is dereferenced without a test, so these three names must exist in the table.
  EXPECT_EQ(builtin_body(*lang::builtin_index("SQRT")), &fn::sqrt);
  EXPECT_EQ(builtin_body(*lang::builtin_index("AGGREGATE")), &fn::aggregate);
  EXPECT_EQ(builtin_body(*lang::builtin_index("IF")), &fn::if_);
}

TEST(Dispatch, ValuesEqual) {
  struct Eq {
    CellValue a, b;
    bool want;
  };
  // Text against text compares characters, ignoring case for ASCII letters but not between É and
  // é. Text against a number compares values if the text parses; outer spaces are allowed,
  // thousands separators are not. Equality is therefore not transitive: the text 5.0 equals the
  // number 5, yet the texts 5 and 5.0 differ. NaN and #N/A are unequal even to themselves, and
  // TRUE does not equal 1.
  const Eq cases[] = {
      {T("5"), T("5.0"), false}, {T("5.0"), N(5), true},     {T(" 5 "), N(5), true},
      {T("1,000"), N(1000), false}, {T("ABC"), T("abc"), true}, {B(true), N(1), false},
      {T(""), E(), false},       {E(), E(), true},            {N(std::nan("")), N(std::nan("")), false},
      {NA(), NA(), false},       {T("\u00c9"), T("\u00e9"), false}, {N(-0.0), N(0), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(values_equal(c.a, c.b), c.want) << show(c.a) << " vs " << show(c.b);
    EXPECT_EQ(values_equal(c.b, c.a), c.want) << "symmetric: " << show(c.a) << " vs " << show(c.b);
  }
}

// ------------------------------------------------------------------ criteria

TEST(CriteriaFunctions, Table) {
  // A mixed column: numbers, numeric and other texts, booleans, blanks.
  const auto mixed = Col({N(5), T("5"), T("5.0"), T(""), E(), B(true), T("abc"), T("7"), T("   ")});
  // Near misses for the criterion apple: letter case is ignored, while the extra s and the
  // trailing space each make a different text. With a star read as a wildcard, the criterion a*
  // would match all six cells instead of one.
  const auto fruits = Col({T("APPLE"), T("Apple"), T("apples"), T("apple "), T("a*"), T("ab")});
  // Counting over mixed, <>abc gives 7 of 9 cells: abc fails, and so does the Empty cell, which
  // meets none of the criteria tried here. A bare 5 counts 2, while =5 compares by value and also
  // takes the text 5.0, giving 3. An error in the tested range ends the call even if nothing
  // matches, but SUMIF reads an error in a separate sum range only where its partner matches.
  // SUMIFS pairs a 3x2 with a 2x3 range in row order, so cells 1, 3 and 5 add up to 9.
  run({
      {"COUNTIF", {mixed, S(T(""))}, N(1), "empty text only, never Empty"},
      {"COUNTIF", {mixed, S(T("="))}, N(1)},
      {"COUNTIF", {mixed, S(E())}, N(0), "criterion from an Empty cell"},
      {"COUNTIF", {mixed, S(T("<>"))}, N(7), "everything but Empty and empty text"},
      {"COUNTIF", {mixed, S(T(">5"))}, N(1), "text 7 only"},
      {"COUNTIF", {mixed, S(T("5"))}, N(2), "number 5 and text 5"},
      {"COUNTIF", {mixed, S(T("=5"))}, N(3), "also text 5.0"},
      {"COUNTIF", {mixed, S(T("  >=  5 "))}, N(4), "spaces around operator and number"},
      {"COUNTIF", {mixed, S(T("   "))}, N(1), "three spaces match only three spaces"},
      {"COUNTIF", {mixed, S(T("<>abc"))}, N(7)},
      {"COUNTIF", {fruits, S(T("apple"))}, N(2)},
      {"COUNTIF", {fruits, S(T("a*"))}, N(1), "no wildcards"},
      {"COUNTIF", {Col({T("B"), T("b"), T("c"), T("a"), N(9)}), S(T(">=b"))}, N(3)},
      {"COUNTIF", {S(N(5)), S(N(5))}, N(1), "scalar range"},
      {"COUNTIF", {Col({N(1), NA(), N(2)}), S(N(99))}, NA(), "error anywhere ends it"},
      {"COUNTIF", {mixed, R({N(1)}, 1, 1)}, VAL("argument 2 expected scalar, got range")},
      {"COUNTIF", {mixed, S(DIV0())}, DIV0()},
      {"SUMIF", {Col({N(1), N(2), N(3)}), S(T(">1"))}, N(5)},
      {"SUMIF", {Col({N(1), N(2), N(3)}), S(T(">5"))}, N(0)},
      {"SUMIF", {Col({N(1), NA(), N(3)}), S(T(">5"))}, NA()},
      {"SUMIF", {Col({T("a"), T("b"), T("a")}), S(T("a")), Col({N(10), N(20)})}, N(10),
       "matches past the sum range's end add nothing"},
      {"SUMIF", {Col({T("a"), T("a")}), S(T("a")), Col({T("5"), N(2)})}, N(2), "text partner skipped"},
      {"SUMIF", {Col({T("a"), T("a")}), S(T("a")), Col({DIV0(), N(2)})}, DIV0(), "error partner"},
      {"SUMIF", {Col({T("b"), T("a")}), S(T("a")), Col({DIV0(), N(2)})}, N(2), "unmatched partner unread"},
      {"AVERAGEIF", {Col({N(1), N(2), N(6)}), S(T(">1"))}, N(4)},
      {"AVERAGEIF", {Col({N(1), N(2)}), S(T(">5"))}, DIV0()},
      {"SUMIFS", {Col({N(1), N(2), N(4)}), Col({T("x"), T("y"), T("x")}), S(T("x")), Col({N(1), N(1), N(1)}),
                  S(T(">0"))},
       N(5)},
      {"SUMIFS", {R({N(1), N(2), N(3), N(4), N(5), N(6)}, 3, 2), R({N(1), N(0), N(1), N(0), N(1), N(0)}, 2, 3),
                  S(N(1))},
       N(9), "3x2 sum range pairs with 2x3 criteria cell for cell"},
      {"SUMIFS", {Col({N(1), N(2)}), Col({N(1), N(2), N(3)}), S(N(1))},
       VAL("SUMIFS criteria range must be the same shape as sum range")},
      {"SUMIFS", {Col({N(1), N(2)}), Col({N(9), NA()}), S(N(1)), Col({N(1), N(2)}), S(N(1))}, NA(),
       "error in a criteria range ends the call"},
      {"SUMIFS", {Col({N(1), N(2)}), Col({N(2), N(1)}), S(N(1)), Col({N(1), NA()}), S(N(1))}, NA(),
       "later pairs examined after an earlier pair failed"},
      {"SUMIFS", {Col({N(1), N(2)}), Col({N(1), N(2)}), R({N(1)}, 1, 1)},
       VAL("argument 3 expected scalar, got range")},
      {"AVERAGEIFS", {Col({N(2), N(4)}), Col({N(1), N(1)}), S(N(1))}, N(3)},
      {"AVERAGEIFS", {Col({N(2), N(4)}), Col({N(1), N(1)}), S(N(2))}, DIV0()},
      {"AVERAGEIFS", {Col({N(2), N(4)}), Col({N(1), N(1)}), S(N(1)), S(N(1))},
       VAL("AVERAGEIFS requires pairs of (range, criteria) after the avg range")},
      {"AVERAGEIFS", {Col({N(2), N(4)}), Col({N(1)}), S(N(1))},
       VAL("AVERAGEIFS criteria range must be the same shape as avg range")},
      {"COUNTIFS", {Col({N(1), N(2), N(1)}), S(N(1)), Col({T("a"), T("a"), E()}), S(T("a"))}, N(1)},
      {"COUNTIFS", {Col({N(1)}), S(N(1)), Col({N(1)})}, VAL("COUNTIFS requires pairs of (range, criteria)")},
      {"COUNTIFS", {Col({N(1)}), S(N(1)), Col({N(1), N(2)}), S(N(1))},
       VAL("COUNTIFS criteria ranges must be the same shape")},
      {"COUNTIFS", {R({}, 0, 0), S(N(1))}, N(0)},
  });
}

TEST(CriteriaFunctions, ParseCriteriaForms) {
  struct P {
    CellValue in;
    CriteriaOp op;
    CellValue operand;
  };
  // Two-character operators have to win over their first character, or >=b would be read as > with
  // the operand =b. =< is no operator, so it is = followed by the text <5. Spaces around an
  // operator and its number are dropped, but text without an operator keeps its own. A lone
  // operator gets empty text as operand, not Empty.
  const P cases[] = {
      {T(">5"), CriteriaOp::Gt, N(5)},         {T(">=b"), CriteriaOp::Gte, T("b")},
      {T("<>"), CriteriaOp::Neq, T("")},       {T("="), CriteriaOp::Eq, T("")},
      {T(" <= 1e3 "), CriteriaOp::Lte, N(1000)}, {T(" x "), CriteriaOp::Eq, T(" x ")},
      {N(3), CriteriaOp::Eq, N(3)},            {T("<"), CriteriaOp::Lt, T("")},
      {T("=<5"), CriteriaOp::Eq, T("<5")},
  };
  for (const auto& c : cases) {
    Criterion got = parse_criteria(c.in);
    EXPECT_EQ(got.op, c.op) << show(c.in);
    EXPECT_EQ(got.operand, c.operand) << show(c.in);
  }
}

// ------------------------------------------------------------------- numeric

TEST(NumericFunctions, Table) {
  // Where a value comes from decides whether it counts: SUM skips TRUE in a range, adds a direct
  // TRUE as 1 and skips the text 2 in both places. SUMPRODUCT reads both as numbers, so 1*2 + 2*3
  // + 0*4 is 8. Ten times 0.1 gives 1 in the fold's eight-lane order; left to right it would be
  // 0.9999999999999999. MOD takes the sign of its divisor, so -3 by 2 is 1 and 3 by -2 is -1.
  // AGGREGATE leaves errors out, and 1, 2 and 6 average to 3.
  run({
      {"SUM", {Col({N(1), T("2"), B(true)})}, N(1)},
      {"SUM", {S(N(1)), S(B(true)), S(T("2"))}, N(2)},
      {"SUM", std::vector<EvalValue>(10, S(N(0.1))), N(1), "folded in the kernel's order"},
      {"SUM", {S(N(1)), Col({N(2), NA()}), S(DIV0())}, NA()},
      {"MAX", {}, N(0)},
      {"MAX", {Col({N(-0.0), N(0)})}, N(-0.0)},
      {"MIN", {Col({T("a"), T("b")})}, N(0)},
      {"MIN", {Col({N(3), N(-2)}), S(N(7))}, N(-2)},
      {"AVERAGE", {}, DIV0()},
      {"AVERAGE", {Col({N(1), N(2), N(6)})}, N(3)},
      {"COUNT", {Col({N(1), NA(), T("3"), E()})}, N(1)},
      {"COUNT", {S(N(1)), S(B(true)), S(NA()), S(T("1"))}, N(1)},
      {"ROUND", {S(N(2.675)), S(N(2))}, N(2.68)},
      {"ROUND", {S(N(-2.675)), S(N(2))}, N(-2.68)},
      {"ROUND", {S(N(1.005)), S(N(2))}, N(1.01), "nudge: 1.005*100 is 100.49999999999999"},
      {"ROUND", {S(N(-1.005)), S(N(2))}, N(-1.01)},
      {"ROUND", {S(N(1234.5)), S(N(-2))}, N(1200)},
      {"ROUND", {S(N(0.5)), S(N(0))}, N(1)},
      {"ROUND", {S(N(-0.5)), S(N(0))}, N(-1)},
      {"ROUND", {S(N(1.25)), S(N(1.9))}, N(1.3), "digits truncated to 1"},
      {"ROUND", {S(T("x")), S(N(1))}, VAL("cannot convert 'x' to a number")},
      {"ROUND", {S(NA()), S(DIV0())}, NA(), "first argument's error first"},
      {"ROUNDUP", {S(N(0.07)), S(N(2))}, N(0.08), "no nudge: 0.07*100 is just above 7"},
      {"ROUNDUP", {S(N(-1.21)), S(N(1))}, N(-1.3)},
      {"ROUNDDOWN", {S(N(-1.29)), S(N(1))}, N(-1.2)},
      {"ROUNDDOWN", {S(N(2.3)), S(N(2))}, N(2.3), "nudge keeps 229.99999999999997 at 230"},
      {"INT", {S(N(-0.5))}, N(-1)},
      {"INT", {S(N(-2.5))}, N(-3)},
      {"FLOOR", {S(N(5)), S(N(-2))}, NUM("FLOOR requires number and significance with matching sign")},
      {"FLOOR", {S(N(0)), S(N(-2))}, N(0)},
      {"FLOOR", {S(N(-2.5)), S(N(-2))}, N(-2)},
      {"FLOOR", {S(N(2.5)), S(N(0))}, DIV0()},
      {"FLOOR", {S(N(std::nan(""))), S(N(1))}, NUM("FLOOR requires number and significance with matching sign")},
      {"CEILING", {S(N(2.5)), S(N(2))}, N(4)},
      {"CEILING", {S(N(1)), S(N(0))}, DIV0()},
      {"CEILING", {S(N(-1)), S(N(2))}, NUM("CEILING requires number and significance with matching sign")},
      {"MROUND", {S(N(5)), S(N(0))}, N(0)},
      {"MROUND", {S(N(7)), S(N(2))}, N(8)},
      {"MROUND", {S(N(2.5)), S(N(1))}, N(3)},
      {"MROUND", {S(N(-2.5)), S(N(-1))}, N(-3)},
      {"MROUND", {S(N(-7)), S(N(2))}, NUM("MROUND requires number and multiple with matching sign")},
      {"MOD", {S(N(5)), S(N(0))}, DIV0()},
      {"MOD", {S(N(-3)), S(N(2))}, N(1)},
      {"MOD", {S(N(3)), S(N(-2))}, N(-1)},
      {"POWER", {S(N(0)), S(N(0))}, N(1)},
      {"POWER", {S(N(0)), S(N(-1))}, DIV0()},
      {"POWER", {S(N(-8)), S(N(1.0 / 3))}, NUM("POWER produced an undefined result")},
      {"POWER", {S(N(10)), S(N(400))}, N(kInf)},
      {"SQRT", {S(N(-1))}, NUM("SQRT requires non-negative input")},
      {"SQRT", {S(N(-0.0))}, N(-0.0)},
      {"ABS", {S(N(-0.0))}, N(0)},
      {"SUMPRODUCT", {R({N(1), N(2), N(3), N(4)}, 2, 2), R({N(10), N(20), N(30), N(40)}, 1, 4)}, N(300)},
      {"SUMPRODUCT", {Col({N(1), T("abc")}), Col({N(2), N(3)})}, N(2), "non-numeric text counts as 0"},
      {"SUMPRODUCT", {Col({B(true), T("2"), E()}), Col({N(2), N(3), N(4)})}, N(8)},
      {"SUMPRODUCT", {Col({N(1), N(2), N(3)}), Col({N(1), N(2), N(3), N(4)})},
       VAL("array operands must have the same shape")},
      {"SUMPRODUCT", {Col({N(1), N(2)}), Col({N(1), NA()})}, NA()},
      {"AGGREGATE", {S(N(9)), S(N(6)), Col({N(1), DIV0(), N(2)})}, N(3)},
      {"AGGREGATE", {S(N(1)), S(N(6)), Col({N(1), DIV0(), N(2)}), S(N(6)), S(NA())}, N(3)},
      {"AGGREGATE", {S(N(1.7)), S(N(6.2)), Col({N(4), N(2)})}, N(3), "truncated to 1 and 6"},
      {"AGGREGATE", {S(N(9)), S(N(5)), Col({N(1)})},
       VAL("AGGREGATE v1 supports only function_num 1 (AVG) or 9 (SUM) with options 6 (ignore errors)")},
      {"AGGREGATE", {S(N(1)), S(N(6)), Col({T("x")})}, DIV0()},
      {"AGGREGATE", {S(N(9)), S(N(6)), Col({T("x")})}, N(0)},
  });
}

// -------------------------------------------------------------------- lookup

TEST(LookupFunctions, Table) {
  // First column 10, 20, 30; second column a, b, c.
  const auto table = R({N(10), T("a"), N(20), T("b"), N(30), T("c")}, 3, 2);
  // In gaps and bools the middle key has no natural order against a number. Looking up 25 must
  // still give that row and not the row of 10, so such a cell is taken as a hit and not skipped.
  const auto gaps = R({N(10), T("a"), E(), T("gap"), N(30), T("c")}, 3, 2);
  const auto bools = R({N(10), T("a"), B(true), T("bool"), N(30), T("c")}, 3, 2);
  // The number 5 equals both the text 5 and the text 5.0 and must return the earlier row, 2, while
  // the text 5.0 passes over the text 5 and finds 3. The rows x and y hold a blank and an error as
  // results, which come back as stored.
  const auto texts = R({T("ABC"), N(1), T("5"), N(2), T("5.0"), N(3), T("x"), E(), T("y"), DIV0()}, 5, 2);
  // VLOOKUP searches approximately unless its fourth argument is FALSE or 0. It then gives the
  // last key not above the one asked for: among 10, 20 and 30, 25 finds 20, 99 finds 30 and 5
  // finds nothing. Column 2.9 is truncated to 2; 0.5 is refused as below 1. MATCH with -1 expects
  // descending keys and gives the last one not below the value, so 25 finds 30 at position 1. Its
  // type is truncated too, which makes 0.9 an exact search.
  run({
      {"VLOOKUP", {S(N(25)), table, S(N(2))}, T("b")},
      {"VLOOKUP", {S(N(25)), table, S(N(2)), S(B(false))}, NA()},
      {"VLOOKUP", {S(N(5)), table, S(N(2))}, NA()},
      {"VLOOKUP", {S(N(99)), table, S(N(2))}, T("c")},
      {"VLOOKUP", {S(N(20)), table, S(N(2)), S(T("FALSE"))}, T("b"), "a text flag stays approximate"},
      {"VLOOKUP", {S(N(25)), table, S(N(2)), S(N(0))}, NA(), "0 is exact"},
      {"VLOOKUP", {S(N(25)), gaps, S(N(2))}, T("gap"), "approximate stops at Empty"},
      {"VLOOKUP", {S(N(25)), bools, S(N(2))}, T("bool"), "approximate stops at a boolean"},
      {"VLOOKUP", {S(T("abc")), texts, S(N(2)), S(B(false))}, N(1)},
      {"VLOOKUP", {S(N(5)), texts, S(N(2)), S(B(false))}, N(2), "number finds text 5"},
      {"VLOOKUP", {S(T("5.0")), texts, S(N(2)), S(B(false))}, N(3), "text 5.0 does not find text 5"},
      {"VLOOKUP", {S(T("x")), texts, S(N(2)), S(B(false))}, E(), "a found blank stays Empty"},
      {"VLOOKUP", {S(T("y")), texts, S(N(2)), S(B(false))}, DIV0()},
      {"VLOOKUP", {S(N(20)), table, S(N(2.9))}, T("b")},
      {"VLOOKUP", {S(N(20)), table, S(N(0.5))}, VAL("VLOOKUP col_index must be >= 1")},
      {"VLOOKUP", {S(N(20)), table, S(N(3))}, REF()},
      {"VLOOKUP", {S(NA()), table, S(N(3))}, NA()},
      {"VLOOKUP", {table, table, S(N(1))}, VAL("argument 1 expected scalar, got range")},
      {"HLOOKUP", {S(T("b")), R({T("a"), T("b"), N(1), N(2)}, 2, 2), S(N(2)), S(B(true))}, N(2),
       "always exact"},
      {"HLOOKUP", {S(T("bb")), R({T("a"), T("b"), N(1), N(2)}, 2, 2), S(N(2))}, NA()},
      {"HLOOKUP", {S(T("b")), R({T("a"), T("b"), N(1), N(2)}, 2, 2), S(N(3))}, REF()},
      {"HLOOKUP", {S(T("b")), R({T("a"), T("b"), N(1), N(2)}, 2, 2), S(N(0))},
       VAL("HLOOKUP row_index must be >= 1")},
      {"XLOOKUP", {S(N(3)), R({N(1), N(2), N(3), N(4), N(5), N(6)}, 2, 3),
                   R({T("a"), T("b"), T("c"), T("d"), T("e"), T("f")}, 3, 2)},
       T("c"), "paired by row-major index"},
      {"XLOOKUP", {S(N(9)), Col({N(1)}), Col({N(2)}), S(NA())}, NA(), "fallback holding #N/A"},
      {"XLOOKUP", {S(N(9)), Col({N(1)}), Col({N(2)}), S(T("none"))}, T("none")},
      {"XLOOKUP", {S(N(9)), Col({N(1)}), Col({N(2)})}, NA()},
      {"XLOOKUP", {S(N(1)), Col({N(1)}), Col({N(2), N(3)})},
       VAL("XLOOKUP lookup_array and return_array must be the same shape")},
      {"INDEX", {R({N(1), N(2), N(3), N(4), N(5)}, 1, 5), S(N(3))}, N(3)},
      {"INDEX", {Col({N(1), N(2), N(3), N(4), N(5)}), S(N(3))}, N(3)},
      {"INDEX", {R({N(1), N(2), N(3), N(4)}, 2, 2), S(N(1))}, VAL("INDEX without col_num requires a 1D array")},
      {"INDEX", {R({N(1), N(2), N(3), N(4)}, 2, 2), S(N(0)), S(N(1))},
       VAL("INDEX whole-row/column slicing not supported in v1")},
      {"INDEX", {Col({N(1)}), S(N(0))}, VAL("INDEX whole-row/column slicing not supported in v1")},
      {"INDEX", {R({N(1), N(2), N(3), N(4)}, 2, 2), S(N(3)), S(N(1))}, REF()},
      {"INDEX", {R({N(1), N(2), N(3), N(4)}, 2, 2), S(N(2)), S(N(1))}, N(3)},
      {"INDEX", {R({N(1), N(2), N(3), N(4)}, 2, 2), S(N(-1)), S(N(1))}, VAL("INDEX row_num must be >= 0")},
      {"INDEX", {R({N(1), N(2), N(3), N(4)}, 2, 2), S(N(1)), S(N(-1))}, VAL("INDEX col_num must be >= 0")},
      {"INDEX", {Col({N(1), N(2)}), S(N(3))}, REF()},
      {"MATCH", {S(N(25)), Col({N(10), N(20), N(30)})}, N(2)},
      {"MATCH", {S(N(5)), Col({N(10), N(20), N(30)})}, NA()},
      {"MATCH", {S(N(35)), Col({N(10), N(20), N(30)})}, N(3)},
      {"MATCH", {S(N(25)), Col({N(30), N(20), N(10)}), S(N(-1))}, N(1)},
      {"MATCH", {S(N(35)), Col({N(30), N(20), N(10)}), S(N(-1))}, NA()},
      {"MATCH", {S(N(20)), Col({N(10), N(20), N(30)}), S(N(0.9))}, N(2), "0.9 is exact"},
      {"MATCH", {S(N(25)), Col({N(10), N(20), N(30)}), S(N(0))}, NA()},
      {"MATCH", {S(N(25)), Col({N(10)}), S(N(2))}, VAL("MATCH match_type must be -1, 0, or 1, got 2")},
      {"MATCH", {S(N(1)), R({}, 0, 0)}, NA()},
      {"MATCH", {S(T("B")), R({T("a"), T("b"), T("c"), T("d")}, 2, 2)}, N(2), "any shape, row-major"},
  });
}

// Numeric text is compared by value, so the text 4 lies below 5; other text ranks above the
// numbers. A boolean or an error against a number reports Equal, which fits the lookup of 25 above
// that ends on the boolean row.
TEST(LookupFunctions, ApproximateOrdering) {
  EXPECT_EQ(compare_for_lookup(N(5), T("abc")), Ordering::Less);
  EXPECT_EQ(compare_for_lookup(N(5), T("4")), Ordering::Greater);
  EXPECT_EQ(compare_for_lookup(T("abc"), N(5)), Ordering::Greater);
  EXPECT_EQ(compare_for_lookup(T(" 3 "), N(5)), Ordering::Less);
  // The text nan must rank as ordinary text. Taken as a number it would be neither less nor
  // greater than 5 and leave the order undefined.
  EXPECT_EQ(compare_for_lookup(T("nan"), N(5)), Ordering::Greater);
  EXPECT_EQ(compare_for_lookup(N(5), T("nan")), Ordering::Less);
  EXPECT_EQ(compare_for_lookup(B(true), N(5)), Ordering::Equal);
  EXPECT_EQ(compare_for_lookup(NA(), N(5)), Ordering::Equal);
}

// ---------------------------------------------------------------------- text

TEST(TextFunctions, Table) {
  // Lengths and positions count characters. LEFT and RIGHT test the sign of a count before
  // truncating it, so -0.5 is refused although it would become 0. TEXTJOIN with FALSE keeps Empty
  // and empty text: four pieces take three delimiters, a---b. SUBSTITUTE finds matches without
  // overlap, so aaaa holds aa twice and a third instance changes nothing. TEXT rounds the exact
  // binary value, half away from zero: 2.675 is stored just below the half and gives 2.67, 0.125
  // is an exact half and gives 0.13.
  run({
      {"CONCAT", {S(N(1.5)), S(B(true)), S(E()), S(T("x"))}, T("1.5TRUEx")},
      {"CONCAT", {S(N(1e16))}, T("10000000000000000")},
      {"CONCAT", {S(N(0.1 + 0.2))}, T("0.30000000000000004")},
      {"CONCAT", {Col({T("a"), NA()})}, NA()},
      {"TEXTJOIN", {S(T("-")), S(B(true)), Col({T("a"), E(), T(""), T("b")})}, T("a-b")},
      {"TEXTJOIN", {S(T("-")), S(B(false)), Col({T("a"), E(), T(""), T("b")})}, T("a---b")},
      {"TEXTJOIN", {S(T("-")), S(T("yes")), Col({T("a")})}, VAL("cannot convert 'yes' to a boolean")},
      {"TEXTJOIN", {S(T(", ")), S(N(1)), S(N(1)), S(N(2.5))}, T("1, 2.5")},
      {"TEXTJOIN", {S(T("-")), S(B(true)), Col({E()})}, T("")},
      {"LEFT", {S(T("abc")), S(N(5))}, T("abc")},
      {"LEFT", {S(T("abc")), S(N(1.9))}, T("a")},
      {"LEFT", {S(T("abc"))}, T("a")},
      {"LEFT", {S(T("abc")), S(N(0))}, T("")},
      {"LEFT", {S(T("abc")), S(N(-1))}, VAL("LEFT count must be non-negative")},
      {"RIGHT", {S(T("a\u00e9b")), S(N(2))}, T("\u00e9b"), "characters, not bytes"},
      {"RIGHT", {S(T("abc")), S(N(-0.5))}, VAL("RIGHT count must be non-negative")},
      {"RIGHT", {S(N(12.5)), S(N(10))}, T("12.5")},
      {"MID", {S(T("abc")), S(N(0)), S(N(-1))}, VAL("MID start_num must be >= 1")},
      {"MID", {S(T("abc")), S(N(1)), S(N(-1))}, VAL("MID num_chars must be >= 0")},
      {"MID", {S(T("abc")), S(N(5)), S(N(2))}, T("")},
      {"MID", {S(T("h\u00e9llo")), S(N(2)), S(N(3))}, T("\u00e9ll")},
      {"MID", {S(NA()), S(N(0)), S(N(0))}, NA(), "arguments read before checks"},
      {"LEN", {S(E())}, N(0)},
      {"LEN", {S(B(true))}, N(4)},
      {"LEN", {S(N(12.5))}, N(4)},
      {"LEN", {S(T("\u00e9\u4e2d"))}, N(2)},
      {"TRIM", {S(T("  a\tb  c\u00a0"))}, T("a b c")},
      {"TRIM", {S(T("x\u3000\n y"))}, T("x y")},
      {"UPPER", {S(T("stra\u00dfe"))}, T("STRASSE")},
      {"LOWER", {S(T("\u00c9COLE"))}, T("\u00e9cole")},
      {"SUBSTITUTE", {S(T("aaaa")), S(T("aa")), S(T("b"))}, T("bb")},
      {"SUBSTITUTE", {S(T("aaaa")), S(T("aa")), S(T("b")), S(N(2))}, T("aab")},
      {"SUBSTITUTE", {S(T("aaaa")), S(T("aa")), S(T("b")), S(N(3))}, T("aaaa")},
      {"SUBSTITUTE", {S(T("aaaa")), S(T("")), S(T("b")), S(N(0))}, T("aaaa"), "instance not read"},
      {"SUBSTITUTE", {S(T("aaaa")), S(T("a")), S(T("b")), S(N(0))}, VAL("SUBSTITUTE instance_num must be >= 1")},
      {"SUBSTITUTE", {S(T("Aa")), S(T("a")), S(T("x"))}, T("Ax"), "case matters"},
      {"FIND", {S(T("a")), S(T("banana")), S(N(3))}, N(4)},
      {"FIND", {S(T("")), S(T("abc")), S(N(10))}, N(10)},
      {"FIND", {S(T("A")), S(T("banana"))}, VAL("FIND: \"A\" not found")},
      {"FIND", {S(T("a")), S(T("banana")), S(N(7))}, VAL("FIND: \"a\" not found")},
      {"FIND", {S(T("a")), S(T("banana")), S(N(6))}, N(6)},
      {"FIND", {S(T("a")), S(T("banana")), S(N(0))}, VAL("FIND start_num must be >= 1")},
      {"FIND", {S(T("b")), S(T("\u00e9\u00e9b"))}, N(3), "character position"},
      {"VALUE", {S(T("$1,234.50"))}, N(1234.5)},
      {"VALUE", {S(T("5%"))}, N(0.05)},
      {"VALUE", {S(T("1e3"))}, N(1000)},
      {"VALUE", {S(T("-0.5"))}, N(-0.5)},
      {"VALUE", {S(T(" 12 % "))}, N(0.12)},
      {"VALUE", {S(T("$ 5"))}, VAL("VALUE: cannot parse \"$ 5\"")},
      {"VALUE", {S(T("(5)"))}, VAL("VALUE: cannot parse \"(5)\"")},
      {"VALUE", {S(T("  "))}, VAL("VALUE: empty string")},
      {"VALUE", {S(B(true))}, VAL("VALUE: not parseable as a number")},
      {"VALUE", {S(E())}, VAL("VALUE: not parseable as a number")},
      {"VALUE", {S(N(7))}, N(7)},
      {"TEXT", {S(N(1234.567)), S(T("#,##0.00"))}, T("1,234.57")},
      {"TEXT", {S(N(0.1234)), S(T("0.0%"))}, T("12.3%")},
      {"TEXT", {S(N(-1234.5)), S(T("$#,##0"))}, T("-$1,235")},
      {"TEXT", {S(N(0.5)), S(T("#.##"))}, T("0.5")},
      {"TEXT", {S(N(1)), S(T("0.##"))}, T("1")},
      {"TEXT", {S(N(1)), S(T("0.0#"))}, T("1.0")},
      {"TEXT", {S(N(3.7)), S(T(""))}, T("4")},
      {"TEXT", {S(N(5)), S(T("(0)"))}, T("5")},
      {"TEXT", {S(N(7)), S(T("000"))}, T("007")},
      {"TEXT", {S(N(2.675)), S(T("0.00"))}, T("2.67"), "no nudge, unlike ROUND"},
      {"TEXT", {S(N(-0.4)), S(T("0"))}, T("-0")},
      {"TEXT", {S(N(1.005)), S(T("0.00"))}, T("1.00"), "no nudge"},
      {"TEXT", {S(N(0.125)), S(T("0.00"))}, T("0.13"), "an exact half goes away from zero"},
      {"TEXT", {S(N(-2.5)), S(T("0"))}, T("-3")},
      {"TEXT", {S(N(1e30)), S(T("0"))}, T("1000000000000000019884624838656")},
      {"TEXT", {S(N(1234)), S(T("#,##0.##"))}, T("1,234")},
      {"TEXT", {S(N(1234567)), S(T("#,##0"))}, T("1,234,567")},
      {"TEXT", {S(N(12)), S(T("0,000"))}, T("0,012"), "grouping counts padded digits"},
      {"TEXT", {S(N(5)), S(T("0;0"))}, VAL("TEXT format string contains unsupported tokens for v1")},
      {"TEXT", {S(T("x")), S(T("0"))}, VAL("cannot convert 'x' to a number")},
  });
}

// Digit counts whose scale a double cannot hold: more places than any double
// has leave the number as it is; a place above every double rounds to zero,
// or away from zero (ROUNDUP) past the largest double. Both signs of the
// digits and of the number, at the edges where the scale overflows (10^309),
// where only the product does (1e300 at 20 places), and where the scale
// underflows to zero (10^-324).
TEST(NumericFunctions, DigitsPastTheRangeOfADouble) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<CallCase> cases;
  for (const char* f : {"ROUND", "ROUNDUP", "ROUNDDOWN"}) {
    const bool up = std::string_view(f) == "ROUNDUP";
    // These must come back bit for bit from all three functions, the sign of -0.0 included. 5e-324
    // is the smallest positive double; its shortest text ends at decimal 324, so 400 places leave
    // even this one alone.
    for (const auto& [x, digits] : std::vector<std::pair<double, double>>{
             {123.456, 400}, {-123.456, 400}, {123.456, 309}, {1e300, 20}, {-1e300, 20}, {0, 400}, {-0.0, 400},
             {5e-324, 400}}) {
      cases.push_back({f, {S(N(x)), S(N(digits))}, N(x), "more places than the number has"});
    }
    cases.push_back({f, {S(N(1e300)), S(N(-400))}, N(up ? inf : 0.0), "above every double"});
    // The number is far below half a unit of 10^324, so ROUND and ROUNDDOWN give zero with the
    // number's sign, -0.0, which same() tells from +0.0. ROUNDUP goes a whole unit away from zero,
    // which no double holds, hence -infinity.
    cases.push_back({f, {S(N(-123.456)), S(N(-324))}, N(up ? -inf : -0.0), "above every double"});
    cases.push_back({f, {S(N(0)), S(N(-400))}, N(0.0), "zero stays zero"});
    cases.push_back({f, {S(N(inf)), S(N(400))}, N(inf), "an infinity stays one"});
    cases.push_back({f, {S(N(-inf)), S(N(-400))}, N(-inf), "an infinity stays one"});
    cases.push_back({f, {S(N(-1.25)), S(N(1))}, N(up ? -1.3 : (std::string_view(f) == "ROUND" ? -1.3 : -1.2)),
                     "in range: the formulas as they stand"});
  }
  run(cases);
}

// Places past a double's precision. From 2^52 up a scaled number holds no
// fraction: the number comes back unchanged, where scaling back would add an
// ulp. From 2^51 up it holds at most a half, which the nudge must not carry
// over to the next unit.
TEST(NumericFunctions, PlacesPastADoublesPrecision) {
  // 2^51 plus a half. Doubles between 2^51 and 2^52 are 0.5 apart, so the half is held exactly and
  // the next double up is a whole number.
  const double half_above_2_51 = 2251799813685248.5;
  // At 14 places 123.456 scales to about 1.2e16, above 2^52, and is returned as it is; at 13
  // places it scales to about 1.2e15, below 2^51, and is nudged and rounded. ROUNDDOWN of
  // half_above_2_51 would give 2251799813685249 if the nudge reached the next double.
  run({
      {"ROUND", {S(N(123.456)), S(N(14))}, N(123.456)},
      {"ROUND", {S(N(-123.456)), S(N(14))}, N(-123.456)},
      {"ROUND", {S(N(1e20)), S(N(2))}, N(1e20)},
      {"ROUNDDOWN", {S(N(0.1)), S(N(17))}, N(0.1)},
      {"ROUNDDOWN", {S(N(123.456)), S(N(15))}, N(123.456)},
      {"ROUNDUP", {S(N(458.125)), S(N(18))}, N(458.125), "ceil of 458125000000000000000 over 10^18 is below"},
      {"ROUNDUP", {S(N(-764.918)), S(N(18))}, N(-764.918)},
      {"ROUND", {S(N(2.5)), S(N(15))}, N(2.5), "2.5e15 lies between 2^51 and 2^52"},
      {"ROUND", {S(N(half_above_2_51)), S(N(0))}, N(2251799813685249.0)},
      {"ROUND", {S(N(-half_above_2_51)), S(N(0))}, N(-2251799813685249.0)},
      {"ROUNDDOWN", {S(N(half_above_2_51)), S(N(0))}, N(2251799813685248.0)},
      {"ROUNDDOWN", {S(N(-half_above_2_51)), S(N(0))}, N(-2251799813685248.0)},
      {"ROUND", {S(N(123.456)), S(N(13))}, N(123.456), "below 2^51: the nudge as ever"},
      {"ROUND", {S(N(0.123456785)), S(N(8))}, N(0.12345679)},
  });
}

// Digits whose power of ten is no double (every negative one, and past
// 10^22): the result is the double nearest the rounded decimal, as it is
// written, not that decimal scaled there and back.
TEST(NumericFunctions, DigitsWhosePowerOfTenIsNoDouble) {
  // A negative digit count makes the unit a large power of ten: 150000 at -5 is 1.5 units and
  // rounds away from zero to 200000. ROUNDUP of 100000 at -5 must stay at one unit, which an
  // inexact 10^-5 could push just above 1 and so to 2. ROUNDUP of 1e-300 at -30 gives a whole unit
  // of 10^30, because the part cut off is not zero, however small.
  run({
      {"ROUND", {S(N(100000)), S(N(-5))}, N(100000)},
      {"ROUND", {S(N(150000)), S(N(-5))}, N(200000)},
      {"ROUND", {S(N(-150000)), S(N(-5))}, N(-200000)},
      {"ROUND", {S(N(31415900000)), S(N(-9))}, N(31000000000)},
      {"ROUND", {S(N(0.0000123)), S(N(-3))}, N(0)},
      {"ROUNDDOWN", {S(N(100000)), S(N(-5))}, N(100000)},
      {"ROUNDDOWN", {S(N(199999)), S(N(-5))}, N(100000)},
      {"ROUNDUP", {S(N(123456)), S(N(-5))}, N(200000)},
      {"ROUNDUP", {S(N(-123456)), S(N(-5))}, N(-200000)},
      {"ROUNDUP", {S(N(100000)), S(N(-5))}, N(100000)},
      {"ROUND", {S(N(1.7e308)), S(N(-307))}, N(1.7e308)},
      {"ROUNDDOWN", {S(N(1.79e308)), S(N(-306))}, N(1.79e308)},
      {"ROUNDUP", {S(N(1.7e308)), S(N(-308))}, N(std::numeric_limits<double>::infinity()), "2e308 is no double"},
      {"ROUND", {S(N(3.5e25)), S(N(-25))}, N(4e25)},
      {"ROUND", {S(N(5e-23)), S(N(23))}, N(5e-23)},
      {"ROUND", {S(N(1.25e-30)), S(N(31))}, N(1.3e-30)},
      {"ROUNDDOWN", {S(N(1.29e-30)), S(N(31))}, N(1.2e-30)},
      {"ROUNDUP", {S(N(1.21e-30)), S(N(31))}, N(1.3e-30)},
      {"ROUNDUP", {S(N(1e-300)), S(N(-30))}, N(1e30), "too small to show at the place: one unit of it"},
      {"ROUNDUP", {S(N(-1e-300)), S(N(-30))}, N(-1e30)},
      {"ROUND", {S(N(1e-300)), S(N(-30))}, N(0)},
  });
}

// The rounded result is the double nearest a decimal with no digit below the
// asked place, whatever the place: its shortest text ends at that place or
// above. And a number already at the place comes back unchanged.
TEST(NumericFunctions, RoundingLeavesNoDigitBelowThePlace) {
  // Fixed, so that a failing run repeats, and not zero: the shifts and xors below would turn a
  // zero state into zero for ever.
  std::uint64_t seed = 0x9E3779B97F4A7C15u;
  const auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  // The place of the last digit of a double's shortest text: 123.45 gives -2.
  const auto last_place = [](double v) {
    // to_chars without a precision writes the shortest text that reads back as the same double, at
    // most 24 characters in this format. It adds no terminating zero, so the view's length comes
    // from the returned pointer.
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, v, std::chars_format::scientific).ptr;
    const std::string_view t(text, static_cast<std::size_t>(end - text));
    const std::size_t e = t.find('e');
    const std::size_t point = t.find('.');
    // 1.2345e+02 has 4 digits after the point and exponent 2, so its last digit stands at place 2
    // - 4 = -2. A text without a point, such as 1e+05, gives 5.
    const int digits_after_point = point == std::string_view::npos ? 0 : static_cast<int>(e - point - 1);
    return std::stoi(std::string(t.substr(e + 1))) - digits_after_point;
  };
  for (int i = 0; i < 20000; ++i) {
    // Up to 14 digits: from 2^50 up the nudge itself reaches a quarter unit.
    const double mantissa = static_cast<double>(next() % 100000000000000u) + 1;
    const int exponent = static_cast<int>(next() % 590) - 300;  // 10^-300 .. 10^289
    const auto digits = static_cast<int>(next() % 16);
    // Parsing the text gives the double nearest the decimal; multiplying by a power of ten would
    // add an error of its own. Values stay between 1e-300 and 1e303, clear of the limits at which
    // stod throws.
    const double at_place = std::stod(fmt::format("{}e{}", static_cast<std::uint64_t>(mantissa), exponent));
    for (const char* f : {"ROUND", "ROUNDDOWN"}) {
      // Digits count to the right of the point and exponent to the left, hence the minus sign.
      // ROUNDUP is left out here: it rounds the binary value, which may lie just above the decimal
      // and go up a unit.
      const CellValue same_place = call_builtin(f, {S(N(at_place)), S(N(-exponent))});
      ASSERT_TRUE(same(same_place, N(at_place))) << f << "(" << at_place << "," << -exponent << ")";
    }
    // A number with more digits, rounded at a place `digits` above its last.
    const double longer = at_place * (1 + 1.0 / 3.0);
    for (const char* f : {"ROUND", "ROUNDDOWN", "ROUNDUP"}) {
      const int place = exponent + digits;
      const CellValue got = call_builtin(f, {S(N(longer)), S(N(-place))});
      ASSERT_TRUE(got.is_number()) << f;
      const double r = got.as_number();
      // Zero has no digit to locate, and the text of an infinity has no exponent for last_place to
      // read. A result equal to longer was not changed by rounding and is passed over too.
      if (r == 0 || !std::isfinite(r) || r == longer) continue;
      // At least the place, not exactly: 1.96 at one decimal becomes 2, whose last digit stands at
      // place 0, above -1.
      EXPECT_GE(last_place(r), place) << f << "(" << longer << "," << -place << ") = " << r;
    }
  }
}

// A number whose shortest text has no digit below the asked place comes back
// from ROUND and ROUNDDOWN as it is, at every place from its last digit up:
// past 10^22 the scaling reads the double's exact expansion (4.4E-9 is
// 4.3999...E-9), which the truncation must not turn into a neighbouring
// number. ROUNDUP rounds the binary value (0.07 at two places is 0.08).
TEST(NumericFunctions, ANumberAlreadyAtThePlaceComesBackUnchanged) {
  struct Case {
    double x;
    // Negative when the last digit stands left of the point: 1500 ends in the hundreds, hence -2.
    // 4.4e-9 is 0.0000000044, hence 10.
    int last_decimal;  // the decimals of x's shortest text
  };
  const Case cases[] = {
      {4.4e-9, 10},   {-4.4e-9, 10}, {4.4e-11, 12},  {-4.4e-11, 12},       {0.1, 1},
      {-0.3, 1},      {123.456, 3},  {2.675, 3},     {0.1 + 0.2, 17},      {-7.25e-5, 7},
      {1e-300, 300},  {5e-324, 324}, {1500, -2},     {-1500, -2},          {1.7976931348623157e308, -292},
      {1.5e-20, 21},  {9.99e22, -20}, {-6.02214076e23, -15},
  };
  for (const Case& c : cases) {
    // From 0.1 this runs through the places where 10^digits stops being exact in a double (past
    // 22) and where it stops being finite (past 308), so the number meets each range of scales.
    for (int digits = c.last_decimal; digits <= 400; ++digits) {
      for (const char* f : {"ROUND", "ROUNDDOWN"}) {
        const CellValue got = call_builtin(f, {S(N(c.x)), S(N(digits))});
        ASSERT_TRUE(same(got, N(c.x))) << f << "(" << fmt::format("{}", c.x) << "," << digits
                                       << ") = " << (got.is_number() ? fmt::format("{}", got.as_number()) : "?");
      }
    }
  }
  // One place above the last digit the number still rounds.
  run({
      {"ROUNDDOWN", {S(N(4.4e-9)), S(N(9))}, N(4e-9)},
      {"ROUNDUP", {S(N(4.4e-9)), S(N(9))}, N(5e-9)},
      {"ROUND", {S(N(-4.45e-11)), S(N(12))}, N(-4.5e-11)},
      {"ROUNDDOWN", {S(N(0.1 + 0.2)), S(N(16))}, N(0.3)},
      {"ROUNDUP", {S(N(0.1 + 0.2)), S(N(16))}, N(0.3000000000000001)},
      {"ROUND", {S(N(1500)), S(N(-3))}, N(2000)},
  });
}

// ROUND against rounding done on the decimal text: random numbers of up to
// 16 significant digits at many magnitudes, at and around their last
// decimal. At the last decimal and below it the number comes back as it is;
// above it the reference rounds the shortest digits half away from zero
// (there only up to 15 digits, where the scaled double cannot cross a half
// the text does not).
TEST(NumericFunctions, RoundAgreesWithDecimalRoundingOfTheShortestText) {
  std::mt19937_64 rng(20261225);
  for (int i = 0; i < 20000; ++i) {
    const int n = 1 + static_cast<int>(rng() % 16);
    std::string digits;
    // The first digit is drawn from 1 to 9, so the number is never zero and has n digits as typed.
    // Later digits may be 0, which is why the shortest text of v is worked out again below.
    for (int k = 0; k < n; ++k) digits += static_cast<char>('0' + (k == 0 ? 1 + rng() % 9 : rng() % 10));
    const int exponent = static_cast<int>(rng() % 46) - 30;
    const std::string typed = (rng() % 2 ? "-" : "") + digits + "e" + std::to_string(exponent);
    double v = 0;
    std::from_chars(typed.data(), typed.data() + typed.size(), v);

    // v's shortest digits d1..dm and the exponent of d1.
    std::array<char, 40> buf{};
    const auto end = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific).ptr;
    const std::string sci(buf.data(), end);
    const std::size_t e_at = sci.find('e');
    std::string shortest;
    // Keeps the digits and drops the sign and the point; the sign is put back from v when the
    // expected text is built.
    for (const char c : sci.substr(0, e_at)) {
      if (c >= '0' && c <= '9') shortest += c;
    }
    const int first = std::stoi(sci.substr(e_at + 1));
    const int m = static_cast<int>(shortest.size());
    // With 123.45, written 1.2345e+02, m is 5 and first is 2, so last_decimal is 5 - 1 - 2 = 2.
    // For 1500 it is 2 - 1 - 3 = -2.
    const int last_decimal = m - 1 - first;

    for (int place = last_decimal - 3; place <= last_decimal + 2; ++place) {
      if (place < last_decimal && m > 15) continue;
      // For 123.45 at place 1, kept is 2 + 1 + 1 = 4: the digits 1234 stay and the 5 after them
      // decides. From the last decimal on, kept is at least m and want remains v.
      const int kept = first + place + 1;  // digits at or above the place
      double want = v;
      if (kept < m) {
        std::string units = kept > 0 ? shortest.substr(0, static_cast<std::size_t>(kept)) : "0";
        // With kept at 0 the first digit itself decides: 7 at place -1 starts with units 0 and
        // ends as 1, that is 10. With kept below 0 the number is under a tenth of a unit and
        // rounds to zero; the test also keeps a negative index away from shortest.
        if (kept >= 0 && shortest[static_cast<std::size_t>(kept)] >= '5') {
          // Carries by hand on the digit text: trailing nines turn to 0 and the digit before them
          // goes up. If all are nines, k reaches 0 and a 1 is put in front, so 99 becomes 100.
          std::size_t k = units.size();
          while (k > 0 && units[k - 1] == '9') units[--k] = '0';
          if (k == 0) {
            units.insert(units.begin(), '1');
          } else {
            ++units[k - 1];
          }
        }
        // units counts whole units of 10^-place: 1235 at place 1 is written 1235e-1 and read as
        // the double nearest 123.5. The reference thus involves no binary scaling.
        const std::string text = (v < 0 ? "-" : "") + units + "e" + std::to_string(-place);
        std::from_chars(text.data(), text.data() + text.size(), want);
      }
      const CellValue got = call_builtin("ROUND", {S(N(v)), S(N(place))});
      ASSERT_TRUE(got.is_number()) << sci << " at " << place;
      // Zeros compare equal here whatever their sign; a small negative number gives -0 in the
      // reference.
      ASSERT_EQ(got.as_number(), want) << "ROUND(" << sci << "," << place
                                       << ") = " << fmt::format("{}", got.as_number());
    }
  }
}

// Out-of-range numbers where counts and positions are expected saturate or
// fail cleanly; none may overflow a conversion.
TEST(ExtremeArguments, Table) {
  const double big = 1e300;
  const double nan = std::nan("");
  const auto grid = R({N(1), N(2), N(3), N(4)}, 2, 2);
  // 1e300 ends at the limits of a 32-bit integer, as the two MATCH messages show; a plain cast of
  // such a double to int would be undefined behaviour. NaN acts as 0 for RIGHT and for INDEX, but
  // VLOOKUP answers it with REF() and not with its message for indexes below 1. TEXT stops at
  // 2^128 - 1 for 1e300, while 1e30 in the text table is still written out in full.
  run({
      {"LEFT", {S(T("abc")), S(N(big))}, T("abc")},
      {"RIGHT", {S(T("abc")), S(N(nan))}, T("")},
      {"MID", {S(T("abc")), S(N(big)), S(N(big))}, T("")},
      {"FIND", {S(T("a")), S(T("abc")), S(N(big))}, VAL("FIND: \"a\" not found")},
      {"SUBSTITUTE", {S(T("aa")), S(T("a")), S(T("b")), S(N(big))}, T("aa")},
      {"INDEX", {grid, S(N(big)), S(N(1))}, REF()},
      {"INDEX", {grid, S(N(nan)), S(N(1))}, VAL("INDEX whole-row/column slicing not supported in v1")},
      {"VLOOKUP", {S(N(1)), grid, S(N(big))}, REF()},
      {"VLOOKUP", {S(N(1)), grid, S(N(nan))}, REF()},
      {"HLOOKUP", {S(N(1)), grid, S(N(big))}, REF()},
      {"MATCH", {S(N(1)), grid, S(N(big))}, VAL("MATCH match_type must be -1, 0, or 1, got 2147483647")},
      {"MATCH", {S(N(1)), grid, S(N(-big))}, VAL("MATCH match_type must be -1, 0, or 1, got -2147483648")},
      {"ROUND", {S(N(2.5)), S(N(big))}, N(2.5)},
      {"ROUNDUP", {S(N(2.5)), S(N(-big))}, N(std::numeric_limits<double>::infinity())},
      {"AGGREGATE", {S(N(big)), S(N(6)), S(N(1))},
       VAL("AGGREGATE v1 supports only function_num 1 (AVG) or 9 (SUM) with options 6 (ignore errors)")},
      {"AGGREGATE", {S(N(9)), S(N(nan)), S(N(1))},
       VAL("AGGREGATE v1 supports only function_num 1 (AVG) or 9 (SUM) with options 6 (ignore errors)")},
      {"TEXT", {S(N(big)), S(T("0"))}, T("340282366920938463463374607431768211455")},
      {"TEXT", {S(N(nan)), S(T("0.0"))}, T("0.0")},
  });
}

// ------------------------------------------------------- logical, information

std::int64_t y2000() { return 946684800; }        // 2000-01-01 00:00:00 UTC
// The last second of day 0: the time of day must be cut off, not rounded, or TODAY would give
// 25570.
std::int64_t y1970_late() { return 86399; }       // 1970-01-01 23:59:59 UTC
// An hour before the epoch; the serial expected for it below is the same as for 1970-01-01.
std::int64_t y1969() { return -3600; }            // 1969-12-31 23:00:00 UTC

TEST(LogicalFunctions, Table) {
  const auto range = R({N(1), N(2)}, 2, 1);
  // The wording of IF, IFERROR and IFNA for a range in a position that is used. IFS and ISBLANK
  // answer with the numbered argument message instead.
  const CellValue range_error = VAL("range used where a single value was expected");
  // Arguments arrive evaluated, but IF examines only the branch it takes, so a range or an error
  // in the other one has no effect. IFERROR replaces a range as it would an error; IFNA turns it
  // into range_error and does not replace that, as it is not #N/A. IFS stops at the first true
  // condition. SWITCH compares in order, so the error case value ahead of the matching 1 ends the
  // call. A last argument without a partner is the default in SWITCH but a fault in IFS.
  run({
      {"IF", {S(N(0.0001)), S(T("yes")), S(T("no"))}, T("yes")},
      {"IF", {S(T("true")), S(N(1)), S(N(2))}, N(1)},
      {"IF", {S(T("yes")), S(N(1)), S(N(2))}, VAL("cannot convert 'yes' to a boolean")},
      {"IF", {S(E()), S(N(1)), S(N(2))}, N(2)},
      {"IF", {S(B(false)), S(N(1))}, B(false)},
      {"IF", {S(B(true)), S(N(1)), range}, N(1), "unchosen range is ignored"},
      {"IF", {S(B(false)), S(N(1)), range}, range_error},
      {"IF", {S(B(true)), S(N(1)), S(DIV0())}, N(1)},
      {"IF", {range, S(N(1)), S(N(2))}, range_error},
      {"IF", {S(NA()), S(N(1)), S(N(2))}, NA()},
      {"IFERROR", {S(NA()), S(N(0))}, N(0)},
      {"IFERROR", {range, S(N(0))}, N(0)},
      {"IFERROR", {S(T("abc")), S(N(0))}, T("abc")},
      {"IFERROR", {S(NA()), range}, range_error},
      {"IFNA", {S(DIV0()), S(N(0))}, DIV0()},
      {"IFNA", {S(NA()), range}, range_error},
      {"IFNA", {S(NA()), S(N(0))}, N(0)},
      {"IFNA", {range, S(N(0))}, range_error},
      {"IFS", {S(B(false)), S(N(1)), S(B(true)), S(N(2))}, N(2)},
      {"IFS", {S(B(false)), S(N(1))}, NA()},
      {"IFS", {S(B(false)), S(N(1)), S(B(true))}, VAL("IFS requires pairs of (condition, value)")},
      {"IFS", {S(B(true)), S(DIV0())}, DIV0()},
      {"IFS", {S(B(true)), range}, VAL("argument 2 expected scalar, got range")},
      {"IFS", {S(B(true)), S(N(1)), S(NA()), S(N(2))}, N(1), "later conditions not examined"},
      {"SWITCH", {S(T("B")), S(T("b")), S(N(1)), S(T("c")), S(N(2))}, N(1)},
      {"SWITCH", {S(N(5)), S(T("5")), S(T("hit"))}, T("hit")},
      {"SWITCH", {S(N(1)), S(N(2)), S(T("a")), S(N(3)), S(T("b")), S(T("x"))}, T("x")},
      {"SWITCH", {S(N(1)), S(REF()), S(T("a")), S(N(1)), S(T("b"))}, REF()},
      {"SWITCH", {S(N(1)), S(N(2)), S(T("a"))}, NA()},
      {"SWITCH", {S(NA()), S(N(2)), S(T("a"))}, NA()},
      {"ISBLANK", {S(T(""))}, B(false)},
      {"ISBLANK", {S(E())}, B(true)},
      {"ISBLANK", {S(NA())}, B(false)},
      {"ISBLANK", {range}, VAL("argument 1 expected scalar, got range")},
      {"ISNUMBER", {S(T("5"))}, B(false)},
      {"ISNUMBER", {S(N(5))}, B(true)},
  });
}

TEST(LogicalFunctions, TodayFromTheInjectedClock) {
  {
    // Each pin has a block of its own, so it is gone before the next one is set. 946684800 / 86400
    // is day 10957, and 10957 + 25569 = 36526.
    ScopedTodayClock pin(&y2000);
    EXPECT_EQ(call_builtin("TODAY", {}), N(36526));
  }
  {
    ScopedTodayClock pin(&y1970_late);
    EXPECT_EQ(call_builtin("TODAY", {}), N(25569));
  }
  {
    ScopedTodayClock pin(&y1969);
    EXPECT_EQ(call_builtin("TODAY", {}), N(25569));
  }
  // The system clock: some day after 2020.
  CellValue now = call_builtin("TODAY", {});
  // The pinned clocks give 36526 at most, so a value over 43831 also shows that the last pin let
  // go of the clock when its block ended.
  ASSERT_TRUE(now.is_number());
  EXPECT_GT(now.as_number(), 43831);
}

// The bodies that join or multiply text refuse an oversized result on their
// own, before building it (the dispatcher's later check is only a backstop).
TEST(TextFunctions, BodiesRefuseTextBeyondTheLimitThemselves) {
  const CellValue too_long = VAL("text result longer than 32767 characters");
  const std::string half(16'384, 'a');  // two of them: 32,768
  const std::string fits(32'767, 'a');
  struct BodyCase {
    const char* what;
    CellValue (*body)(Args&, const Context*);
    std::vector<EvalValue> args;
    CellValue want;
  };
  // Each refused row comes to exactly 32,768 characters: replacing one a by bb makes 32,767 - 1 +
  // 2, and TEXTJOIN with FALSE adds a delimiter for the empty second piece. The row with é
  // separates characters from bytes: its 16,384 characters take 32,768 bytes in UTF-8 and must
  // still be accepted.
  const std::vector<BodyCase> cases = {
      {"SUBSTITUTE doubling", fn::substitute, {S(T(half)), S(T("a")), S(T("aa"))}, too_long},
      {"SUBSTITUTE to the limit", fn::substitute, {S(T(half)), S(T("a")), S(T("é"))}, T([&] {
         std::string e;
         for (std::size_t k = 0; k < half.size(); ++k) e += "é";
         return e;
       }())},
      {"SUBSTITUTE one instance", fn::substitute, {S(T(fits)), S(T("a")), S(T("bb")), S(N(3))}, too_long},
      {"CONCAT", fn::concat, {S(T(half)), Col({T(half), E()})}, too_long},
      {"CONCAT at the limit", fn::concat, {S(T(fits)), S(E())}, T(fits)},
      {"TEXTJOIN delimiter", fn::textjoin, {S(T("-")), S(B(false)), S(T(fits)), S(T(""))}, too_long},
      {"TEXT padding", fn::text, {S(N(1)), S(T(std::string(32'768, '0')))}, too_long},
  };
  for (const BodyCase& c : cases) {
    // A copy, since the body takes its arguments by non-const reference and the cases are const.
    Args args = c.args;
    const CellValue got = c.body(args, nullptr);
    EXPECT_TRUE(same(got, c.want)) << c.what << ": got " << show(got).substr(0, 60);
  }
  EXPECT_EQ(concat_values(T(half), T(half)), too_long);
  EXPECT_EQ(concat_values(T(half), T(std::string(16'383, 'b'))).as_text().size(), 32'767u);
  // The digits are the shortest ones for 1e23, filled up with zeros. TEXT differs: for 1e30 it
  // writes the exact binary value, ending in 19884624838656.
  EXPECT_EQ(concat_values(N(1e23), B(true)), T("100000000000000000000000TRUE"));
}

}  // namespace
}  // namespace qw::cascade::eval
