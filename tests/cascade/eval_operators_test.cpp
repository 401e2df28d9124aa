/*
 * Checks how cell values convert to numbers, booleans and text, and how arithmetic, comparison,
 * number collection and keys treat the same kinds of value. Most tests run a table of inputs
 * through one function and stream the input or expected text into the failure message. A failed
 * conversion comes back as an expected without a value, whereas arithmetic hands the error back as
 * an ordinary cell value. The tests share no state, so their order does not matter.
 */
#include "cascade/eval/operators.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>
#include "tests/cascade/support/cell_values.hpp"

namespace qw::cascade::eval {
namespace {

using namespace test_support;

using lang::BinaryOp;
using K = FormulaError::Kind;



// Text is trimmed before parsing, including the no-break space U+00A0 and the ideographic space
// U+3000. A number too large for a double, such as 1e400, becomes infinity instead of failing.
TEST(ToNumber, ConversionTable) {
  struct Case {
    CellValue in;
    double want;
  };
  const Case ok[] = {
      {N(2.5), 2.5},          {B(true), 1},        {B(false), 0},       {E(), 0},
      {T(" 12.5 "), 12.5},    {T("1e3"), 1000},    {T("Infinity"), kInf}, {T("-inf"), -kInf},
      {T("+.5"), 0.5},        {T("5."), 5},        {T("\u00a07\u3000"), 7}, {T("1e400"), kInf},
      {T("-1E-2"), -0.01},
  };
  for (const auto& c : ok) {
    auto r = to_number(c.in);
    // Must be an ASSERT: the next line dereferences the result, which is undefined when it holds
    // an error.
    ASSERT_TRUE(r.has_value()) << to_text(c.in);
    EXPECT_EQ(*r, c.want) << to_text(c.in);
  }
  // NaN is unequal to itself, so this case cannot sit in the table above, which compares with
  // EXPECT_EQ.
  EXPECT_TRUE(std::isnan(*to_number(T("NaN"))));
  // The whole text must be a number, so "nanx" and "1 2" fail. Blank text fails too, although an
  // empty cell converts to 0.
  for (const char* bad : {"1,5", "12%", "", "   ", "0x10", ".", "1e", "e5", "$5", "1 2", "--1", "nanx"}) {
    auto r = to_number(T(bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind(), K::Value);
    // The message quotes the text as given, not trimmed: the three-space case keeps its three
    // spaces between the quotes.
    EXPECT_EQ(r.error().message(), std::string("cannot convert '") + bad + "' to a number");
  }
  // An error given as input keeps its own kind and is not replaced by a #VALUE! conversion
  // failure.
  auto err = to_number(Err(FormulaError::na()));
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind(), K::NA);
}

// A number is true unless it equals zero, so -0.0 is false and NaN is true. Text is trimmed and
// matched without regard to ASCII case.
TEST(ToBool, ConversionTable) {
  EXPECT_TRUE(*to_bool(T(" true ")));
  EXPECT_FALSE(*to_bool(T("False")));
  EXPECT_TRUE(*to_bool(N(0.0001)));
  EXPECT_FALSE(*to_bool(N(-0.0)));
  EXPECT_TRUE(*to_bool(N(std::nan(""))));
  EXPECT_FALSE(*to_bool(E()));
  auto r = to_bool(T("yes"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "cannot convert 'yes' to a boolean");
  // Only ASCII letters are folded.
  EXPECT_FALSE(to_bool(T("tru\u00e9")).has_value());
}

// Numbers are written without an exponent, however small or large, with enough digits to read back
// as the same double: 0.1 + 0.2 needs all 17. Negative zero loses its sign.
TEST(ToText, NumberForms) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {3.0, "3"},         {-42, "-42"},     {-0.0, "0"},          {1e16, "10000000000000000"},
      {2.5, "2.5"},       {0.1 + 0.2, "0.30000000000000004"}, {2.5e-7, "0.00000025"},
      {9999999999999998, "9999999999999998"}, {-1.5, "-1.5"},  {kInf, "inf"}, {-kInf, "-inf"},
      {std::nan(""), "NaN"}, {1e21, "1000000000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text(N(c.in)), c.want) << c.want;
  EXPECT_EQ(to_text(B(true)), "TRUE");
  EXPECT_EQ(to_text(E()), "");
  EXPECT_EQ(to_text(Err(FormulaError::value("detail"))), "#VALUE!");
  EXPECT_EQ(to_text(Err(FormulaError::div_zero())), "#DIV/0!");
}

// Operands follow the to_number rules, so dividing by an empty cell is dividing by 0. Overflow is
// no error: 2^1024 exceeds the largest double and gives infinity. A power with no real result,
// such as -8^0.5, gives #NUM!.
TEST(ApplyArithmetic, Table) {
  struct Case {
    BinaryOp op;
    CellValue a, b;
    CellValue want;
  };
  const Case cases[] = {
      {BinaryOp::Add, E(), N(1), N(1)},
      {BinaryOp::Add, T(" 2 "), B(true), N(3)},
      {BinaryOp::Div, N(1), N(0), Err(FormulaError::div_zero())},
      {BinaryOp::Div, N(0), N(-0.0), Err(FormulaError::div_zero())},
      {BinaryOp::Div, N(1), E(), Err(FormulaError::div_zero())},
      {BinaryOp::Pow, N(0), N(0), N(1)},
      {BinaryOp::Pow, N(0), N(-1), N(kInf)},
      {BinaryOp::Pow, N(2), N(1024), N(kInf)},
      {BinaryOp::Pow, N(-8), N(0.5), Err(FormulaError::num("-8^0.5 = NaN"))},
      {BinaryOp::Pow, N(-8), N(1.0 / 3), Err(FormulaError::num("-8^0.3333333333333333 = NaN"))},
      {BinaryOp::Mul, N(1e308), N(10), N(kInf)},
      {BinaryOp::Concat, N(1), N(2), Err(FormulaError::value("non-arithmetic operator is scalar-only"))},
      // The left error wins; the right side is not converted.
      {BinaryOp::Add, Err(FormulaError::na()), T("x"), Err(FormulaError::na())},
      {BinaryOp::Add, T("x"), Err(FormulaError::na()),
       Err(FormulaError::value("cannot convert 'x' to a number"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_arithmetic(c.op, c.a, c.b), c.want) << to_text(c.a) << " " << to_text(c.b);
  }
}

// Entries are paired by their position in the flat list, and a scalar on either side is applied to
// each entry. Unequal counts, such as 3 against 4, replace the whole result with one error.
TEST(ApplyElementwise, ShapesAndEntryErrors) {
  auto range = [](std::vector<CellValue> v, std::uint32_t r, std::uint32_t c) {
    return EvalValue::range(std::move(v), r, c);
  };
  auto r = apply_elementwise(BinaryOp::Mul, range({N(1), N(2), N(3)}, 3, 1), range({N(4), N(5), N(6)}, 3, 1));
  EXPECT_EQ(r, range({N(4), N(10), N(18)}, 3, 1));
  // Only the counts must agree; the shape is the left one's.
  r = apply_elementwise(BinaryOp::Add, range({N(1), N(2), N(3), N(4), N(5), N(6)}, 2, 3),
                        range({N(1), N(1), N(1), N(1), N(1), N(1)}, 3, 2));
  EXPECT_EQ(r.range().rows, 2u);
  EXPECT_EQ(r.range().cols, 3u);
  r = apply_elementwise(BinaryOp::Mul, range({N(1), N(2), N(3)}, 3, 1), range({N(1), N(2), N(3), N(4)}, 4, 1));
  EXPECT_EQ(r, EvalValue(Err(FormulaError::value("array operands must have the same shape"))));
  // The bad text spoils only its own entry; the empty cell after it still counts as 0 and gives 0
  // + 1 = 1.
  r = apply_elementwise(BinaryOp::Add, range({N(1), T("x"), E()}, 1, 3), EvalValue(N(1)));
  EXPECT_EQ(r, range({N(2), Err(FormulaError::value("cannot convert 'x' to a number")), N(1)}, 1, 3));
  // With the scalar on the left the operands keep their order, 10 - 1 = 9 and 10 - 2 = 8, and the
  // shape comes from the range.
  r = apply_elementwise(BinaryOp::Sub, EvalValue(N(10)), range({N(1), N(2)}, 2, 1));
  EXPECT_EQ(r, range({N(9), N(8)}, 2, 1));
}

// Across types the order is number, text, boolean, error. An empty cell acts as 0 beside a number
// but sorts before text, even empty text. Errors tie whatever their kind, and so does NaN with 5.
TEST(CompareValues, TotalOrderTable) {
  using O = Ordering;
  struct Case {
    CellValue a, b;
    Ordering want;
  };
  const Case cases[] = {
      {T("abc"), T("ABC"), O::Equal},
      {N(1), T("1"), O::Less},
      {B(true), N(1), O::Greater},
      {E(), N(0), O::Equal},
      {E(), T(""), O::Less},
      {E(), E(), O::Equal},
      {N(-1), E(), O::Less},
      {N(std::nan("")), N(5), O::Equal},
      {T("ab"), T("abc"), O::Less},
      {T("b"), T("A"), O::Greater},
      // Non-ASCII letters are not folded: \u00c9 (C3 89) vs \u00e9 (C3 A9).
      {T("\u00c9"), T("\u00e9"), O::Less},
      {B(false), B(true), O::Less},
      {Err(FormulaError::na()), Err(FormulaError::div_zero()), O::Equal},
      {B(true), Err(FormulaError::na()), O::Less},
      {T("zzz"), B(false), O::Less},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_values(c.a, c.b), c.want) << to_text(c.a) << " vs " << to_text(c.b);
  }
  EXPECT_TRUE(comparison_holds(BinaryOp::Lte, O::Equal));
  EXPECT_FALSE(comparison_holds(BinaryOp::Gte, O::Less));
  EXPECT_TRUE(comparison_holds(BinaryOp::Neq, O::Greater));
}

// Inside a range only number cells are taken, so true is skipped there; as a direct argument it
// counts as 1. Text and empty cells are skipped in both places, even the text "2".
TEST(CollectNumbers, RangesSkipWhatScalarsCount) {
  std::vector<EvalValue> args{EvalValue::range({N(1), T("2"), B(true), E()}, 4, 1)};
  EXPECT_EQ(*collect_numbers(args), std::vector<double>{1});
  std::vector<EvalValue> scalars{EvalValue(B(true)), EvalValue(T("2")), EvalValue(E()), EvalValue(N(4))};
  EXPECT_EQ(*collect_numbers(scalars), (std::vector<double>{1, 4}));
  // The first error in argument order wins: #N/A inside the range comes before the later #DIV/0!,
  // and the numbers already met are not returned.
  std::vector<EvalValue> with_error{EvalValue(N(1)), EvalValue::range({N(2), Err(FormulaError::na())}, 2, 1),
                                    EvalValue(Err(FormulaError::div_zero()))};
  auto r = collect_numbers(with_error);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), K::NA);
}

// Values with equal keys count as the same value. Type still separates them, so the text "1", the
// number 1 and true all differ, while errors share one key whatever their kind.
TEST(ValueKey, NormalisesZeroEmptyAndCase) {
  EXPECT_EQ(value_key(N(-0.0)), value_key(N(0)));
  EXPECT_EQ(value_key(E()), value_key(N(0)));
  EXPECT_TRUE(std::holds_alternative<ValueKey::Number>(value_key(N(-0.0)).v));
  // The sign is read directly because -0.0 == 0.0, so comparing the keys would not show a sign
  // left in the stored number.
  EXPECT_FALSE(std::signbit(std::get<ValueKey::Number>(value_key(N(-0.0)).v).value));
  EXPECT_EQ(value_key(T("ABC")), value_key(T("abc")));
  EXPECT_NE(value_key(T("1")), value_key(N(1)));
  EXPECT_EQ(value_key(Err(FormulaError::na())), value_key(Err(FormulaError::ref())));
  EXPECT_NE(value_key(B(true)), value_key(N(1)));
}

}  // namespace
}  // namespace qw::cascade::eval
