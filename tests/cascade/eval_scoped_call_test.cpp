// Scoped calls over several sheets: the generic road, the cached fast roads,
// lane-wise kernels and their counters, the kernel refusals, and resolution
// failures shown as error values.
#include "cascade/eval/scoped_call.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "cascade/eval/scoped_aggregate.hpp"
#include "tests/cascade/support/workbook.hpp"

namespace qw::cascade::eval {
namespace {

using namespace qw::test_support;
using engine::ScopedColumn;
using engine::ScopeResolution;
using engine::ScopeResolveError;
using lang::Expr;

class FakeResolver final : public engine::ScopeResolver {
 public:
  std::function<ScopeResolution(std::string_view, const lang::ScopeSet&, std::string_view)> answer;
  mutable int calls = 0;
  ScopeResolution resolve(std::string_view home, const lang::ScopeSet& scope, std::string_view label) const override {
    ++calls;
    return answer(home, scope, label);
  }
};

constexpr const char* kPositional =
    "positional cell/range reference inside a scoped kernel is unsupported — use whole-column structured refs "
    "([:Col]) and promoted-sheet lookups";

class ScopedCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    wb.add_sheet("s1", "Home", 2, {"Qty", "Price"});
    wb.add_sheet("s2", "Two", 2, {"Qty", "Price", "Div"});
    wb.add_sheet("s3", "Three", 1, {"Qty"});
    wb.add_sheet("s10", "Ten", 1, {"Qty", "Price"});
    wb.set_column("s1", "Qty", {N(1), N(2)});
    wb.set_column("s1", "Price", {N(10), N(10)});
    wb.set_column("s2", "Qty", {N(3), N(4)});
    wb.set_column("s2", "Price", {N(100), N(100)});
    wb.set_column("s2", "Div", {N(1), N(2)});
    wb.set_column("s3", "Qty", {N(1000)});
    wb.set_column("s10", "Qty", {N(5)});
    wb.set_column("s10", "Price", {N(1)});
    // Deliberately not in id order: kernels sort, plain columns keep this order.
    resolver.answer = [this](std::string_view, const lang::ScopeSet& scope, std::string_view label) -> ScopeResolution {
      if (scope.predicates.contains("discipline")) {
        return std::unexpected(ScopeResolveError::unknown_field("discipline"));
      }
      if (scope.predicates.contains("floor")) {
        return std::unexpected(ScopeResolveError::not_assignable("floor", "number", scope.predicates.at("floor")));
      }
      if (scope.predicates.contains("broken")) return std::unexpected(ScopeResolveError::resolver("disk I/O error"));
      std::vector<ScopedColumn> out;
      for (const char* sheet : {"s3", "s2", "s10", "s1"}) {
        for (const char* l : {"Qty", "Price", "Div"}) {
          if (base::unicode::to_upper(l) == label && has(sheet, l)) out.push_back({sheet, wb.col_id(sheet, l)});
        }
      }
      return out;
    };
  }

  bool has(const std::string& sheet, const char* label) {
    if (sheet == "s3") return std::string_view(label) == "Qty";
    if (sheet == "s2") return true;
    return std::string_view(label) != "Div";
  }

  struct Run {
    CellValue value;
    std::uint64_t lanes = 0;
    std::uint64_t fallbacks = 0;
  };

  // Evaluates on the home sheet: `cached` runs with a column cache, `lanes`
  // with kernel counters; the two views must agree.
  Run eval(std::string_view text, bool cached = true, bool lanes = true, ColumnCache* shared_cache = nullptr) {
    const Expr e = wb.parse("s1", text);
    Run runs[2];
    for (int memo = 0; memo < 2; ++memo) {
      ColumnCache own;
      KernelCounters counters;
      Context ctx = wb.context("s1", memo == 1);
      ctx.scope_resolver = &resolver;
      if (cached) {
        ctx.column_cache_mode = ColumnCacheMode::Local;
        ctx.column_cache = shared_cache ? shared_cache : &own;
      }
      if (lanes) ctx.kernel_counters = &counters;
      EvalValue v = evaluate(e, ctx);
      EXPECT_TRUE(v.is_scalar()) << text;
      runs[memo] = Run{v.is_scalar() ? v.scalar() : CellValue(), counters.lane_evaluations.load(),
                       counters.array_fallbacks.load()};
    }
    EXPECT_TRUE(same_cell(runs[0].value, runs[1].value)) << text << ": " << show(runs[0].value) << " vs "
                                                         << show(runs[1].value);
    return runs[1];
  }

  Workbook wb;
  FakeResolver resolver;
};

TEST_F(ScopedCalls, AggregatesOverEverySheetInScope) {
  struct Case {
    const char* formula;
    CellValue expected;
  };
  const Case cases[] = {
      {"SUM.project([:Qty])", N(1015)},  // s3 has Qty only; every Qty counts
      {"COUNT.project([:Qty])", N(6)},
      {"MAX.project([:Qty])", N(1000)},
      {"AVERAGE.project([:Div])", N(1.5)},
      {"MIN.project([:Nope])", N(0)},
      {"SUM.project([:Nope])", N(0)},
      {"AVERAGE.project([:Nope])", Err(FormulaError::div_zero())},
      // s3 lacks Price and is left out of the kernel entirely.
      {"SUM.project([:Qty]*[:Price])", N(735)},
      {"SUM.project([Qty]*[:Price])", N(735)},
      {"SUM.project([:Qty]^2/1000)", N(1000 + 0.001 * (1 + 4 + 9 + 16 + 25))},
      // A kernel is evaluated over whole columns: operators that take no
      // range give their error, as anywhere else.
      {"SUM.project(ROUND([:Qty]/4, 0))", Err(FormulaError::value("argument 1 expected scalar, got range"))},
      {"SUM.project(-[:Qty])", Err(FormulaError::value("range used where a single value was expected"))},
      {"SUM.project([:Qty]/[:Div])", N(5)},
      // Not a column: the home sheet's A1, passed on as a plain value.
      {"SUM.project(A1)", N(1)},
      // Functions other than the five take the generic road.
      {"SUMPRODUCT.project([:Qty]*[:Price])", N(735)},
  };
  for (const Case& c : cases) {
    for (bool cached : {true, false}) {
      for (bool lanes : {true, false}) {
        const Run r = eval(c.formula, cached, lanes);
        EXPECT_TRUE(same_cell(r.value, c.expected))
            << c.formula << " cached=" << cached << " lanes=" << lanes << " gave " << show(r.value);
      }
    }
  }
}

TEST_F(ScopedCalls, LaneCountersRecordEachRoad) {
  struct Case {
    const char* formula;
    std::uint64_t lanes;
    std::uint64_t fallbacks;
  };
  const Case cases[] = {
      {"SUM.project([:Qty]*[:Price])", 3, 0},     // s1, s2, s10
      {"SUM.project([:Qty]*2+1)", 4, 0},          // every sheet with Qty
      {"SUM.project(-[:Qty])", 0, 1},             // unary is never lane-wise (and the
      {"SUM.project(ROUND([:Qty], 0))", 0, 1},    // first sheet's error ends the walk)
      {"SUM.project([:Qty]/[:Div])", 1, 0},
      {"SUM.project([:Qty]^2)", 0, 4},            // only + - * /
      {"SUM.project([:Qty])", 0, 0},              // a plain column is no kernel
  };
  for (const Case& c : cases) {
    const Run r = eval(c.formula);
    EXPECT_EQ(r.lanes, c.lanes) << c.formula;
    EXPECT_EQ(r.fallbacks, c.fallbacks) << c.formula;
    // Without counters (lanes switched off) nothing is tried or counted, and
    // the value is the same.
    const Run off = eval(c.formula, true, false);
    EXPECT_TRUE(same_cell(off.value, r.value)) << c.formula;
  }
  // Without a column cache there is no fast road at all.
  const Run uncached = eval("SUM.project([:Qty]*[:Price])", false, true);
  EXPECT_EQ(uncached.lanes + uncached.fallbacks, 0u);
}

TEST_F(ScopedCalls, NonNumericCellsFallBackOnTheirSheetOnly) {
  // A numeric text: the evaluator converts it, the lanes cannot take it.
  wb.set("s2", 0, "Price", T("100"));
  Run r = eval("SUM.project([:Qty]*[:Price])");
  EXPECT_EQ(r.value, N(735));
  EXPECT_EQ(r.lanes, 2u);
  EXPECT_EQ(r.fallbacks, 1u);
  // A boolean cell also keeps its sheet off the lanes.
  wb.set("s2", 0, "Price", B(true));
  r = eval("SUM.project([:Qty]*[:Price])");
  EXPECT_EQ(r.value, N(30 + 3 + 400 + 5));
  EXPECT_EQ(r.fallbacks, 1u);
  // A missing cell: the column's numbers no longer line up with its rows.
  wb.set("s2", 0, "Price", E());
  r = eval("SUM.project([:Qty]*[:Price])");
  EXPECT_EQ(r.fallbacks, 1u);
  EXPECT_EQ(r.value, N(30 + 0 + 400 + 5));
}

TEST_F(ScopedCalls, DivisionByZeroIsNeverLaneWise) {
  wb.set("s2", 1, "Div", N(0));
  const Run r = eval("SUM.project([:Qty]/[:Div])");
  EXPECT_EQ(r.value, Err(FormulaError::div_zero()));
  EXPECT_EQ(r.lanes, 0u);
  EXPECT_EQ(r.fallbacks, 1u);
  // A zero scalar divisor as well, also between two constants.
  for (const char* f : {"SUM.project([:Qty]/0)", "SUM.project([:Qty]*(1/0))"}) {
    const Run s = eval(f);
    EXPECT_EQ(s.value, Err(FormulaError::div_zero())) << f;
    EXPECT_EQ(s.lanes, 0u) << f;
  }
}

TEST_F(ScopedCalls, ErrorColumnsAndCount) {
  wb.set("s3", 0, "Qty", Err(FormulaError::na()));
  EXPECT_EQ(eval("SUM.project([:Qty])").value, Err(FormulaError::na()));
  // COUNT takes the generic road, which counts the numbers and skips the error.
  EXPECT_EQ(eval("COUNT.project([:Qty])").value, N(5));
  EXPECT_EQ(eval("COUNT.project([:Qty]*1)").value, N(5));
  EXPECT_EQ(eval("MAX.project([:Qty]*1)").value, Err(FormulaError::na()));
}

// Formulas written while the home sheet had the column, computed after it
// was deleted there: the other sheets of the scope still have a column of
// that label, which must not answer for the one the formula named.
TEST_F(ScopedCalls, AHomeColumnDeletedSinceIsRefNotTheOtherSheetsColumns) {
  struct Case {
    const char* formula;
    const char* deleted;  // label of the home column deleted after parsing
    CellValue expected;
  };
  const Case cases[] = {
      {"SUM.project([:Qty])", "Qty", Err(FormulaError::ref())},
      {"SUM.project([Qty]*2)", "Qty", Err(FormulaError::ref())},
      {"SUM.project([:Price]*[:Qty])", "Qty", Err(FormulaError::ref())},
      {"COUNT.project([:Qty])", "Qty", Err(FormulaError::ref())},
      {R"(TEXTJOIN.project(",", TRUE, [:Qty]))", "Qty", Err(FormulaError::ref())},
      // A single cell of the deleted column as an argument that names no
      // column: COUNT would skip an error value, not a deleted reference.
      {"COUNT.project([:Qty], B1)", "Price", Err(FormulaError::ref())},
      {"COUNT.project(B1, [:Qty])", "Price", Err(FormulaError::ref())},
      // Columns of the home sheet still there compute as before.
      {"SUM.project([:Qty])", "Price", N(1015)},
      {"SUM.project([Qty]*2)", "Price", N(2030)},
  };
  for (const Case& c : cases) {
    const Expr e = wb.parse("s1", c.formula);
    const std::string gone = wb.col_id("s1", c.deleted);
    const std::uint32_t at = *wb.engine().find_layout("s1")->column_index(gone);
    wb.engine().layout_mut("s1").remove_column_at(at);
    for (bool cached : {true, false}) {
      ColumnCache columns;
      Context ctx = wb.context("s1", false);
      ctx.scope_resolver = &resolver;
      if (cached) {
        ctx.column_cache_mode = ColumnCacheMode::Local;
        ctx.column_cache = &columns;
      }
      const EvalValue v = evaluate(e, ctx);
      ASSERT_TRUE(v.is_scalar()) << c.formula;
      EXPECT_TRUE(same_cell(v.scalar(), c.expected))
          << c.formula << " without " << c.deleted << (cached ? " (cached)" : "") << ": " << show(v);
    }
    wb.engine().layout_mut("s1").insert_column_at(at, gone);
  }
}

TEST_F(ScopedCalls, KernelRowsInSheetIdOrderPlainColumnsInResolverOrder) {
  EXPECT_EQ(eval(R"(TEXTJOIN.project(",", TRUE, [:Qty]))").value, T("1000,3,4,5,1,2"));
  EXPECT_EQ(eval(R"(TEXTJOIN.project(",", TRUE, [:Qty]*1))").value, T("1,2,5,3,4,1000"));
}

TEST_F(ScopedCalls, EqualKernelsShareTheirCacheEntries) {
  ColumnCache cache;
  EXPECT_EQ(eval("SUM.project([Qty]*2)", true, true, &cache).value, N(2030));
  const std::size_t entries = cache.size();
  EXPECT_GT(entries, 0u);
  EXPECT_EQ(eval("SUM.project([:Qty]*2)", true, true, &cache).value, N(2030));
  EXPECT_EQ(cache.size(), entries);
  EXPECT_EQ(eval("SUM.project([:Qty]*3)", true, true, &cache).value, N(3045));
  EXPECT_GT(cache.size(), entries);
}

TEST_F(ScopedCalls, KernelRefusals) {
  struct Case {
    const char* formula;
    std::string message;
  };
  const Case cases[] = {
      {"SUM.project(A1*[:Qty])", kPositional},
      {"SUM.project([:Qty]*A1:A2)", kPositional},
      {"SUM.project(Two![:Qty]*[:Qty])", kPositional},
      {"SUM.project(SUM([:Qty])*[:Price])",
       "nested aggregate 'SUM' over a column inside a scoped kernel is forbidden (would read a whole column per row "
       "— O(N²))"},
      {"SUM.project([:Qty]*SUM.live([:Qty]))",
       "nested scoped aggregate inside a scoped kernel is forbidden (would read a whole column per row — O(N²))"},
      // The first refused argument ends the call.
      {"TEXTJOIN.project(\",\", TRUE, A1*[:Qty], [Qty]*SUM.live([:Qty]))", kPositional},
  };
  for (const Case& c : cases) {
    for (bool cached : {true, false}) {
      EXPECT_EQ(eval(c.formula, cached).value, Err(FormulaError::value(c.message))) << c.formula;
    }
  }
  // A this-row reference as the argument itself.
  Expr::ScopedCall call{"SUM", {lang::ScopeFilter::flag(lang::ScopeFlag::Project)}, {}, "SUM"};
  call.args.push_back(Expr(Expr::StructuredRef{"QTY", true, "Quantity", std::nullopt}));
  Context ctx = wb.context("s1", true);
  ctx.scope_resolver = &resolver;
  EXPECT_EQ(evaluate(Expr(call), ctx).scalar(),
            Err(FormulaError::value(
                "[Quantity] is a this-row scalar in aggregate position — use [:Quantity] for whole-column")));
}

TEST_F(ScopedCalls, FailedResolutionsShowTheirErrorValue) {
  struct Case {
    const char* formula;
    CellValue expected;
  };
  const Case cases[] = {
      {"SUM.discipline=Electrical([:Qty])", Err(FormulaError::name("Unknown field 'discipline'"))},
      {"SUM.floor=abc([:Qty]*[:Price])", Err(FormulaError::value("field 'floor' is number; 'abc' is not assignable"))},
      {"COUNT.broken=1([:Qty])", Err(FormulaError::value("scope resolver: disk I/O error"))},
  };
  for (const Case& c : cases) {
    for (bool cached : {true, false}) {
      const CellValue v = eval(c.formula, cached).value;
      EXPECT_EQ(v, c.expected) << c.formula << " gave " << show(v);
    }
  }
}

// The solver's way: scopes resolved ahead into the cache, resolver absent.
TEST_F(ScopedCalls, TheScopeCacheAnswersInsteadOfTheResolver) {
  const char* formulas[] = {"SUM.project([:Qty])", "SUM.project([:Qty]*[:Price])",
                            R"(TEXTJOIN.project(",", TRUE, [:Qty]))", "SUM.discipline=Electrical([:Qty])",
                            "SUM.discipline=Electrical([:Qty]*[:Price])"};
  for (const char* f : formulas) {
    const Expr e = wb.parse("s1", f);
    const auto& call = std::get<Expr::ScopedCall>(e.node);
    const lang::ScopeSet scope = lang::ScopeSet::from_filters(call.scope);
    engine::ScopeCache cache;
    for (const char* label : {"QTY", "PRICE"}) {
      cache.emplace(engine::ScopeKey::make("s1", scope, label), resolver.answer("s1", scope, label));
    }
    const CellValue direct = eval(f).value;
    resolver.calls = 0;
    for (bool memo : {false, true}) {
      ColumnCache columns;
      Context ctx = wb.context("s1", memo);
      ctx.scope_cache = &cache;
      ctx.scope_resolver = &resolver;  // must not be asked
      ctx.column_cache_mode = ColumnCacheMode::Local;
      ctx.column_cache = &columns;
      EXPECT_TRUE(same_cell(evaluate(e, ctx).scalar(), direct)) << f;
    }
    EXPECT_EQ(resolver.calls, 0) << f;
  }
  // A key the cache does not hold is an empty column.
  engine::ScopeCache empty;
  Context ctx = wb.context("s1", true);
  ctx.scope_cache = &empty;
  EXPECT_EQ(evaluate(wb.parse("s1", "SUM.discipline=Electrical([:Qty])"), ctx).scalar(), N(0));
}

TEST(KernelRows, JoinKeepsSheetsWithEveryLabelSortedByBytes) {
  FakeResolver r;
  r.answer = [](std::string_view, const lang::ScopeSet&, std::string_view label) -> ScopeResolution {
    if (label == "A") return std::vector<ScopedColumn>{{"s2", "a2"}, {"s10", "a10"}, {"s1", "a1"}, {"s2", "a2b"}};
    return std::vector<ScopedColumn>{{"s1", "b1"}, {"s2", "b2"}, {"s10", "b10"}};
  };
  const std::vector<std::string> labels{"A", "B"};
  auto rows = engine::resolve_kernel_rows(&r, "h", {}, labels);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].sheet_id, "s1");
  EXPECT_EQ((*rows)[1].sheet_id, "s10");
  EXPECT_EQ((*rows)[2].sheet_id, "s2");
  EXPECT_EQ((*rows)[2].columns.at("A"), "a2b");  // the last pair of a sheet counts
  EXPECT_EQ((*rows)[2].columns.at("B"), "b2");
  EXPECT_TRUE(engine::resolve_kernel_rows(nullptr, "h", {}, labels)->empty());
  EXPECT_TRUE(engine::resolve_kernel_rows(&r, "h", {}, {})->empty());
}

TEST(ScopeErrors, Texts) {
  EXPECT_EQ(scope_error_value(ScopeResolveError::unknown_field("zone")),
            Err(FormulaError::name("Unknown field 'zone'")));
  EXPECT_EQ(scope_error_value(ScopeResolveError::not_assignable("lvl", "number", "x")),
            Err(FormulaError::value("field 'lvl' is number; 'x' is not assignable")));
  EXPECT_EQ(scope_error_value(ScopeResolveError::resolver("no such table: worksheets")),
            Err(FormulaError::value("scope resolver: no such table: worksheets")));
}

}  // namespace
}  // namespace qw::cascade::eval
