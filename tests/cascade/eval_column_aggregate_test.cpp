// Whole-column SUM/MIN/MAX/AVERAGE/COUNT through the column cache, checked
// against the ordinary road (no cache) on both cell views.
#include "cascade/eval/column_aggregate.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tests/cascade/support/workbook.hpp"

namespace qw::cascade::eval {
namespace {

using namespace qw::test_support;
using lang::Expr;

// Gives each test one column of mixed kinds (Qty), one without numbers (Words) and one with errors
// (Bad), plus a Qty on a second sheet so that a mix-up of sheets changes the result. Row 3 of Qty
// is left unset on purpose.
class ColumnAggregates : public ::testing::Test {
 protected:
  void SetUp() override {
    wb.add_sheet("s1", "Home", 5, {"Qty", "Words", "Bad", "Price"});
    wb.add_sheet("s2", "Sheet2", 3, {"Qty"});
    // 2, "x", TRUE, (no value), 3
    wb.set("s1", 0, "Qty", N(2));
    wb.set("s1", 1, "Qty", T("x"));
    wb.set("s1", 2, "Qty", B(true));
    wb.set("s1", 4, "Qty", N(3));
    wb.set_column("s1", "Words", {T("a"), E(), B(false), T("b"), T("c")});
    // Two different errors, at rows 2 and 4, let a test see which one an aggregate reports.
    wb.set_column("s1", "Bad", {N(1), N(2), Err(FormulaError::na()), N(4), Err(FormulaError::ref())});
    wb.set_column("s2", "Qty", {N(10), N(20), N(30)});
  }

  // Evaluates with a fresh cache in `mode`; both views must agree.
  CellValue eval(std::string_view text, ColumnCacheMode mode = ColumnCacheMode::Local) {
    const Expr e = wb.parse("s1", text);
    CellValue results[2];
    for (int memo = 0; memo < 2; ++memo) {
      // The cache is new on each pass; a shared one would let the second view return the first
      // view's result without reading its own cells.
      ColumnCache cache;
      Context ctx = wb.context("s1", memo == 1);
      ctx.column_cache_mode = mode;
      // The cache is attached even in None mode, so the mode alone has to keep it out of use.
      ctx.column_cache = &cache;
      EvalValue v = evaluate(e, ctx);
      EXPECT_TRUE(v.is_scalar()) << text;
      // A result that is not a scalar has already failed above; an empty cell stands in so that
      // the comparison can go on.
      results[memo] = v.is_scalar() ? v.scalar() : CellValue();
    }
    EXPECT_TRUE(same_cell(results[0], results[1])) << text << ": " << show(results[0]) << " vs " << show(results[1]);
    return results[1];
  }

  Workbook wb;
};

TEST_F(ColumnAggregates, FoldsAgreeWithTheOrdinaryRoad) {
  struct Case {
    const char* formula;
    CellValue expected;
  };
  // Only numbers count in Qty: text, TRUE and the unset row are skipped, which leaves 2 and 3, so
  // the sum is 5, the count 2 and the average 2.5. In Bad the numbers 1, 2 and 4 give a count of
  // 3.
  const Case cases[] = {
      {"SUM([:Qty])", N(5)},
      {"COUNT([:Qty])", N(2)},
      {"AVERAGE([:Qty])", N(2.5)},
      {"MIN([:Qty])", N(2)},
      {"MAX([:Qty])", N(3)},
      // A column without numbers.
      {"SUM([:Words])", N(0)},
      {"MIN([:Words])", N(0)},
      {"MAX([:Words])", N(0)},
      {"COUNT([:Words])", N(0)},
      {"AVERAGE([:Words])", Err(FormulaError::div_zero())},
      // Another sheet's whole column.
      {"SUM(Sheet2![:Qty])", N(60)},
      {"AVERAGE(Sheet2![:Qty])", N(20)},
      // The first error in row order.
      {"SUM([:Bad])", Err(FormulaError::na())},
      {"MAX([:Bad])", Err(FormulaError::na())},
      // COUNT skips error cells (the ordinary COUNT when there is no slab).
      {"COUNT([:Bad])", N(3)},
  };
  // Each formula is evaluated six times, in three cache modes on two views, and must give the same
  // cell each time.
  for (const Case& c : cases) {
    const CellValue fast = eval(c.formula, ColumnCacheMode::Local);
    const CellValue shared = eval(c.formula, ColumnCacheMode::Shared);
    const CellValue ordinary = eval(c.formula, ColumnCacheMode::None);
    EXPECT_TRUE(same_cell(fast, c.expected)) << c.formula << " gave " << show(fast);
    EXPECT_TRUE(same_cell(shared, c.expected)) << c.formula << " gave " << show(shared);
    EXPECT_TRUE(same_cell(ordinary, c.expected)) << c.formula << " (ordinary) gave " << show(ordinary);
  }
}

TEST_F(ColumnAggregates, OneScanServesTheSolveAndErrorsAreCached) {
  for (bool memo : {false, true}) {
    ColumnCache cache;
    Context ctx = wb.context("s1", memo);
    ctx.column_cache_mode = ColumnCacheMode::Local;
    ctx.column_cache = &cache;
    EXPECT_EQ(evaluate(wb.parse("s1", "SUM([:Bad])"), ctx).scalar(), Err(FormulaError::na()));
    EXPECT_EQ(cache.size(), 1u);
    const ColumnEntry* entry = cache.find(ColumnCacheKey::column("s1", wb.col_id("s1", "Bad")));
    ASSERT_NE(entry, nullptr);
    // For a column with an error the entry holds the error itself in place of the numbers.
    EXPECT_EQ(std::get<FormulaError>(*entry), FormulaError::na());
    // The column changes behind the cache's back: the cached error is what a
    // later aggregate of the same solve sees, so the column was not rescanned.
    wb.set("s1", 2, "Bad", N(3));
    // A rescan would now find numbers in rows 0 to 3 and report the REF error of row 4, so NA can
    // only come from the cache.
    EXPECT_EQ(evaluate(wb.parse("s1", "MAX([:Bad])"), ctx).scalar(), Err(FormulaError::na()));
    EXPECT_EQ(cache.size(), 1u);
    // Puts the error back, because the second pass of the loop starts with a new cache and expects
    // NA again.
    wb.set("s1", 2, "Bad", Err(FormulaError::na()));

    EXPECT_EQ(evaluate(wb.parse("s1", "SUM(Sheet2![:Qty])"), ctx).scalar(), N(60));
    // The key holds the sheet id as well as the column id, so this Qty has an entry apart from any
    // on s1.
    EXPECT_NE(cache.find(ColumnCacheKey::column("s2", wb.col_id("s2", "Qty"))), nullptr);
  }
}

TEST_F(ColumnAggregates, OtherShapesTakeTheOrdinaryRoad) {
  // Two arguments, a computed argument and an aggregate outside the five: no
  // cache entry is made.
  for (const char* formula : {"SUM([:Qty], 1)", "SUM([:Qty]*2)", "COUNTIF([:Qty], 2)"}) {
    ColumnCache cache;
    Context ctx = wb.context("s1", true);
    ctx.column_cache_mode = ColumnCacheMode::Local;
    ctx.column_cache = &cache;
    (void)evaluate(wb.parse("s1", formula), ctx);
    EXPECT_EQ(cache.size(), 0u) << formula;
  }
  Context ctx = wb.context("s1", true);
  ColumnCache cache;
  ctx.column_cache_mode = ColumnCacheMode::Local;
  ctx.column_cache = &cache;
  // A lower-case name and a this-row reference (which the parser refuses to
  // write, but a tree can hold) are not taken either.
  const Expr whole = wb.parse("s1", "[:Qty]");
  // False means that the call was not taken and the caller must evaluate it in the ordinary way.
  // Names are matched in upper case only.
  EXPECT_FALSE(try_column_aggregate("sum", std::span(&whole, 1), ctx));
  const Expr this_row = wb.parse("s1", "[Qty]");
  EXPECT_FALSE(try_column_aggregate("SUM", std::span(&this_row, 1), ctx));
  EXPECT_EQ(cache.size(), 0u);
  // The same argument and context succeed with the upper-case name, so the refusals above came
  // from the name and the reference, not from the setup.
  EXPECT_TRUE(try_column_aggregate("SUM", std::span(&whole, 1), ctx));
}

TEST_F(ColumnAggregates, UnknownOrStaleColumnsAreLeftToTheOrdinaryRoad) {
  ColumnCache cache;
  Context ctx = wb.context("s1", true);
  ctx.column_cache_mode = ColumnCacheMode::Local;
  ctx.column_cache = &cache;
  // This reference carries a column id that the sheet does not have, while the next one carries no
  // id at all. Neither may be resolved by its name instead: Qty does exist on s1, yet the stale
  // reference must be refused.
  lang::Expr::StructuredRef stale{"QTY", false, "Qty", std::string("gone")};
  const Expr stale_arg(stale);
  EXPECT_FALSE(try_column_aggregate("SUM", std::span(&stale_arg, 1), ctx));
  lang::Expr::StructuredRef unknown{"NOPE", false, "Nope", std::nullopt};
  const Expr unknown_arg(unknown);
  EXPECT_FALSE(try_column_aggregate("SUM", std::span(&unknown_arg, 1), ctx));
  // The ordinary road then reports the reference's own error.
  EXPECT_EQ(evaluate(Expr::call("SUM", {stale_arg}), ctx).scalar(), Err(FormulaError::ref()));
  // The same for another sheet's column that is gone or was never bound.
  for (const lang::ColBinding& col : {lang::ColBinding::bound("gone"), lang::ColBinding::unbound(9)}) {
    const Expr cross(Expr::CrossSheetRef{
        lang::CrossSheetRefData{"SHEET2", "s2", {lang::CrossTarget::WholeColumn{col, false, "X"}}, "Sheet2"}});
    EXPECT_FALSE(try_column_aggregate("SUM", std::span(&cross, 1), ctx));
    // Only the presence of an error is checked here, because the two bindings need not report the
    // same one.
    EXPECT_TRUE(evaluate(Expr::call("SUM", {cross}), ctx).is_error());
  }
  EXPECT_EQ(cache.size(), 0u);
}

// A slab store whose slabs deliberately disagree with the memo, so a test can
// see which one a scan read.
class SlabStore final : public ColumnSlabs {
 public:
  // Declines every request, so a slab result in these tests can come only from the two methods
  // below.
  std::optional<std::vector<CellValue>> column_from_slab(std::uint32_t, std::uint32_t,
                                                         const Context&) const override {
    return std::nullopt;
  }
  std::optional<std::vector<CellValue>> slab_values(std::uint32_t slot, const Context&) const override {
    // Other slots get nothing, which tells the scan to read the cells itself.
    if (slot != served_slot) return std::nullopt;
    return values;
  }
  std::optional<std::uint64_t> slab_number_count(std::uint32_t slot, const Context&) const override {
    if (slot != served_slot) return std::nullopt;
    // No column in the fixture has more than five rows, so a count of 7 can only have come from
    // here.
    return 7;
  }
  std::uint32_t served_slot = 0;
  std::vector<CellValue> values;
};

TEST_F(ColumnAggregates, ScansPreferTheSlabAndCountErrorColumnsFromIt) {
  SlabStore slabs;
  // Slabs are addressed by the binder's slot and not by the column id, so the id is translated
  // first.
  slabs.served_slot = *wb.binder().column_slot("s1", wb.col_id("s1", "Qty"));
  slabs.values = {N(100), T("t"), N(1)};
  ColumnCache cache;
  Context ctx = wb.context("s1", true);
  ctx.column_cache_mode = ColumnCacheMode::Local;
  ctx.column_cache = &cache;
  ctx.slabs = &slabs;
  // The slab holds 100 and 1 beside a text, which gives 101; the cells themselves would give 5.
  EXPECT_EQ(evaluate(wb.parse("s1", "SUM([:Qty])"), ctx).scalar(), N(101));

  // COUNT over an error column: the slab's number count when it has one.
  slabs.served_slot = *wb.binder().column_slot("s1", wb.col_id("s1", "Bad"));
  slabs.values = {Err(FormulaError::na())};
  // The error among the slab's values rules out a plain fold, so COUNT asks for the number count.
  // Counting the cells would give 3.
  EXPECT_EQ(evaluate(wb.parse("s1", "COUNT([:Bad])"), ctx).scalar(), N(7));
}

TEST_F(ColumnAggregates, SharedCacheFirstInsertWins) {
  ColumnCache cache;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and the vector never moves.
  std::vector<CellValue> results(4);
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop goes on changing t while the threads run.
    threads.emplace_back([&, t] {
      Context ctx = wb.context("s1", true);
      ctx.column_cache_mode = ColumnCacheMode::Shared;
      ctx.column_cache = &cache;
      results[static_cast<std::size_t>(t)] = evaluate(wb.parse("s1", "SUM([:Qty])"), ctx).scalar();
    });
  }
  // The results and the cache may be read only after every thread has ended.
  for (auto& th : threads) th.join();
  for (const CellValue& r : results) EXPECT_EQ(r, N(5));
  // Several threads may scan the column at once, but they share one key and so leave a single
  // entry.
  EXPECT_EQ(cache.size(), 1u);
}

TEST(CollectStructuredRefs, FirstAppearanceOrderWithoutRepeats) {
  Workbook wb;
  wb.add_sheet("s1", "Home", 1, {"A", "B"});
  wb.add_sheet("s2", "Sheet2", 1, {"A"});
  struct Case {
    const char* formula;
    std::vector<std::string> names;
  };
  // In the first formula the second A is dropped as a repeat. A reference to another sheet adds no
  // name, nor does the argument of SUM.project, while the argument of Rates.Price does. In the
  // last formula B comes first because the condition is walked before the branches.
  const Case cases[] = {
      {"[:A]*[:B]+SUM([:A])", {"A", "B"}},
      {"-[B]+[:A]", {"B", "A"}},
      {"Sheet2![:A]", {}},
      {"SUM.project([:A])", {}},
      {"IF([:B]>1, Rates.Price([:A]), 0)", {"B", "A"}},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that names from one formula cannot count as repeats in the next.
    std::vector<std::string> names;
    collect_structured_refs(wb.parse("s1", c.formula), names);
    EXPECT_EQ(names, c.names) << c.formula;
  }
}

TEST(FoldAggregate, EmptyListsAndKinds) {
  const std::vector<double> xs{4, -1, 2.5};
  EXPECT_EQ(fold_aggregate(AggregateKind::Sum, xs), N(5.5));
  EXPECT_EQ(fold_aggregate(AggregateKind::Min, xs), N(-1));
  EXPECT_EQ(fold_aggregate(AggregateKind::Max, xs), N(4));
  // The expected value is written as the same division, 5.5 by 3, so that exact comparison holds.
  EXPECT_EQ(fold_aggregate(AggregateKind::Average, xs), N(5.5 / 3));
  EXPECT_EQ(fold_aggregate(AggregateKind::Count, xs), N(3));
  const std::vector<double> none;
  // With no numbers MIN and MAX give 0, not an infinity left over from a starting value; only
  // AVERAGE gives an error, as it would divide by a count of 0.
  EXPECT_EQ(fold_aggregate(AggregateKind::Min, none), N(0));
  EXPECT_EQ(fold_aggregate(AggregateKind::Max, none), N(0));
  EXPECT_EQ(fold_aggregate(AggregateKind::Sum, none), N(0));
  EXPECT_EQ(fold_aggregate(AggregateKind::Average, none), Err(FormulaError::div_zero()));
  EXPECT_EQ(aggregate_kind("AVERAGE"), AggregateKind::Average);
  // The whole name must match in upper case: mixed case is refused, and SUMIF is not taken for SUM
  // by its first letters.
  EXPECT_EQ(aggregate_kind("Sum"), std::nullopt);
  EXPECT_EQ(aggregate_kind("SUMIF"), std::nullopt);
}

}  // namespace
}  // namespace qw::cascade::eval
