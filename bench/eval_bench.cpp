// Evaluation speed: a per-row formula (=A1*B1+C1) over one million rows
// through the solver's Memo view, and SUMIFS with two criteria over 100,000
// rows (the body alone, and the whole formula read from the sheet).
#include "cascade/eval/context.hpp"
#include "cascade/eval/dispatch.hpp"
#include "cascade/eval/evaluator.hpp"
#include "cascade/lang/parser.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace qw::cascade;
using eval::CellValue;
using eval::EvalValue;
using lang::Expr;

constexpr const char* kSheet = "sheet-1";

struct Sheet {
  std::shared_ptr<const engine::SheetLayout> layout;
  eval::Layouts layouts;
  engine::Binder binder;
  eval::Memo memo;

  explicit Sheet(std::uint32_t rows) {
    std::vector<std::string> row_ids, col_ids{"col-a", "col-b", "col-c", "col-d"};
    row_ids.reserve(rows);
    for (std::uint32_t i = 0; i < rows; ++i) row_ids.push_back(std::string("r").append(std::to_string(i)));
    layout = std::make_shared<const engine::SheetLayout>(std::move(row_ids), std::move(col_ids));
    layouts.emplace(kSheet, layout);
    binder.add_sheet(kSheet, layout);
  }

  void set(std::uint32_t row, std::uint32_t col, CellValue v) {
    memo[binder.cell_id(kSheet, layout->rows()[row], layout->cols()[col])] = std::move(v);
  }

  eval::Context context(std::uint32_t row, bool row_hint = true) const {
    eval::Context ctx(eval::CellsView::memo(memo));
    ctx.sheet_id = kSheet;
    ctx.row_id = layout->rows()[row];
    if (row_hint) ctx.row_hint = row;  // the solver knows each cell's row position
    ctx.layouts = &layouts;
    ctx.binder = &binder;
    return ctx;
  }
};

Expr ref(const engine::SheetLayout& l, std::uint32_t row, std::uint32_t col) {
  return Expr(Expr::Ref{lang::RefPart{lang::RowBinding::bound(l.rows()[row]), lang::ColBinding::bound(l.cols()[col])}});
}

// =A<n>*B<n>+C<n> as the parser builds it.
Expr row_formula(const engine::SheetLayout& l, std::uint32_t row) {
  return Expr::binary(lang::BinaryOp::Add,
                      Expr::binary(lang::BinaryOp::Mul, ref(l, row, 0), ref(l, row, 1)), ref(l, row, 2));
}

// state.range(1) == 0 leaves the context's row hint out: every evaluation
// then probes the row index once.
void BM_row_formula_memo(benchmark::State& state) {
  const auto kRows = static_cast<std::uint32_t>(state.range(0));
  const bool row_hint = state.range(1) != 0;
  constexpr std::uint32_t kChunk = 10'000;
  auto sheet = std::make_unique<Sheet>(kRows);
  for (std::uint32_t r = 0; r < kRows; ++r) {
    sheet->set(r, 0, CellValue::number(r * 0.5));
    sheet->set(r, 1, CellValue::number(3));
    sheet->set(r, 2, CellValue::number(1));
  }
  // The trees are built outside the timed region, a chunk at a time, so the
  // million formulas never sit in memory at once.
  std::vector<Expr> formulas;
  formulas.reserve(kChunk);
  double check = 0;
  for (auto _ : state) {
    for (std::uint32_t base = 0; base < kRows; base += kChunk) {
      state.PauseTiming();
      formulas.clear();
      for (std::uint32_t r = base; r < base + kChunk; ++r) formulas.push_back(row_formula(*sheet->layout, r));
      state.ResumeTiming();
      for (std::uint32_t i = 0; i < kChunk; ++i) {
        const eval::Context ctx = sheet->context(base + i, row_hint);
        EvalValue v = eval::evaluate(formulas[i], ctx);
        check += v.scalar().as_number();
      }
    }
  }
  benchmark::DoNotOptimize(check);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
  state.counters["ns_per_cell"] = benchmark::Counter(
      static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The same cells read through one shared tree, [Qty]*[Price]+[Extra] with the
// context's row: the evaluator's own cost without a separate tree per cell.
void BM_row_formula_shared_tree(benchmark::State& state) {
  const auto rows = static_cast<std::uint32_t>(state.range(0));
  Sheet sheet(rows);
  for (std::uint32_t r = 0; r < rows; ++r) {
    sheet.set(r, 0, CellValue::number(r * 0.5));
    sheet.set(r, 1, CellValue::number(3));
    sheet.set(r, 2, CellValue::number(1));
  }
  lang::NameMap labels{{"QTY", "col-a"}, {"PRICE", "col-b"}, {"EXTRA", "col-c"}};
  lang::ParseContext pc = lang::ParseContext::for_home_sheet(*sheet.layout);
  pc.home_col_ids = &labels;
  const Expr formula = *lang::parse_formula("[Qty]*[Price]+[Extra]", pc);
  double check = 0;
  for (auto _ : state) {
    for (std::uint32_t r = 0; r < rows; ++r) {
      eval::Context ctx = sheet.context(r);
      ctx.column_labels = &labels;
      check += eval::evaluate(formula, ctx).scalar().as_number();
    }
  }
  benchmark::DoNotOptimize(check);
  state.counters["ns_per_cell"] = benchmark::Counter(
      static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Sum range B, criteria ranges C (numbers 0..9) and D (texts "x"/"y").
struct SumifsData {
  EvalValue sum, crit1, crit2;
  explicit SumifsData(std::uint32_t rows) {
    std::vector<CellValue> b, c, d;
    for (std::uint32_t r = 0; r < rows; ++r) {
      b.push_back(CellValue::number(r));
      c.push_back(CellValue::number(r % 10));
      d.push_back(CellValue::text(r % 3 == 0 ? "x" : "y"));
    }
    sum = EvalValue::range(std::move(b), rows, 1);
    crit1 = EvalValue::range(std::move(c), rows, 1);
    crit2 = EvalValue::range(std::move(d), rows, 1);
  }
};

void BM_sumifs_body(benchmark::State& state) {
  const auto rows = static_cast<std::uint32_t>(state.range(0));
  SumifsData data(rows);
  for (auto _ : state) {
    state.PauseTiming();
    eval::Args args{data.sum, data.crit1, EvalValue(CellValue::text(">5")), data.crit2,
                    EvalValue(CellValue::text("x"))};
    state.ResumeTiming();
    benchmark::DoNotOptimize(eval::call_builtin("SUMIFS", std::move(args)));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows);
}

void BM_sumifs_formula(benchmark::State& state) {
  const auto rows = static_cast<std::uint32_t>(state.range(0));
  Sheet sheet(rows);
  for (std::uint32_t r = 0; r < rows; ++r) {
    sheet.set(r, 1, CellValue::number(r));
    sheet.set(r, 2, CellValue::number(r % 10));
    sheet.set(r, 3, CellValue::text(r % 3 == 0 ? "x" : "y"));
  }
  const std::string last = std::to_string(rows);
  const std::string text =
      "SUMIFS(B1:B" + last + ",C1:C" + last + ",\">5\",D1:D" + last + ",\"x\")";
  const lang::ParseContext pc = lang::ParseContext::for_home_sheet(*sheet.layout);
  const Expr formula = *lang::parse_formula(text, pc);
  for (auto _ : state) {
    const eval::Context ctx = sheet.context(0);
    benchmark::DoNotOptimize(eval::evaluate(formula, ctx));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows);
}

// One million rows as asked; 10,000 rows shows the cost with the sheet in cache.
BENCHMARK(BM_row_formula_memo)->Args({1'000'000, 1})->Args({1'000'000, 0})->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_row_formula_memo)->Args({10'000, 1})->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_row_formula_shared_tree)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_sumifs_body)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sumifs_formula)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
