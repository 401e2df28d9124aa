// Speed of the column roads of the evaluator:
// - SUM / COUNT / AVERAGE over a 1,000,000-row column: the first aggregate of
//   a solve (scan + fold) and a later one (fold of the cached numbers), in
//   GB/s of doubles, beside fold_sum over the same doubles;
// - a keyed-lookup column (N cells, Rates.Price([Code])) into an M-row
//   promoted sheet, with the per-solve key index cache (N + M) and, at a small
//   size, without it (N x M);
// - SUM.project([:Qty]*[:Price]) over 20 sheets x 50,000 rows with lane-wise
//   kernels and with them off (the solver leaves the counters out under
//   QW_KERNEL_LANES_OFF; BM_scoped_kernel_env follows the variable itself).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "cascade/engine/scope_resolver.hpp"
#include "cascade/eval/column_aggregate.hpp"
#include "cascade/eval/context.hpp"
#include "cascade/eval/dot_call.hpp"
#include "cascade/eval/evaluator.hpp"
#include "cascade/eval/fold_kernel.hpp"
#include "cascade/eval/kernel_lanes.hpp"
#include "cascade/lang/expr.hpp"

namespace {

using namespace qw::cascade;
using eval::CellValue;
using lang::Expr;

// Sheets with numbered rows and labelled columns, cells in a Memo.
struct Book {
  eval::Layouts layouts;
  engine::Binder binder;
  eval::Memo memo;
  std::vector<std::unique_ptr<lang::NameMap>> labels;  // per sheet: upper label -> column id
  std::vector<std::string> sheet_ids;

  std::size_t add_sheet(const std::string& id, std::uint32_t rows, const std::vector<std::string>& cols) {
    std::vector<std::string> row_ids, col_ids;
    row_ids.reserve(rows);
    for (std::uint32_t r = 0; r < rows; ++r) row_ids.push_back(id + "-r" + std::to_string(r));
    auto names = std::make_unique<lang::NameMap>();
    for (const std::string& c : cols) {
      col_ids.push_back(id + "-" + c);
      names->emplace(c, col_ids.back());
    }
    auto layout = std::make_shared<const engine::SheetLayout>(std::move(row_ids), std::move(col_ids));
    layouts.emplace(id, layout);
    binder.add_sheet(id, layout);
    labels.push_back(std::move(names));
    sheet_ids.push_back(id);
    return sheet_ids.size() - 1;
  }

  void set(std::size_t sheet, std::uint32_t row, const std::string& col, CellValue v) {
    const std::string& id = sheet_ids[sheet];
    memo[*binder.lookup(id, layouts.at(id)->rows()[row], labels[sheet]->at(col))] = std::move(v);
  }

  eval::Context context(std::size_t sheet) const {
    eval::Context ctx(eval::CellsView::memo(memo));
    ctx.sheet_id = sheet_ids[sheet];
    ctx.layouts = &layouts;
    ctx.binder = &binder;
    ctx.column_labels = labels[sheet].get();
    return ctx;
  }
};

Expr whole(const std::string& label) { return Expr(Expr::StructuredRef{label, false, label, std::nullopt}); }

constexpr std::uint32_t kColumnRows = 1'000'000;

std::unique_ptr<Book> column_book() {
  auto book = std::make_unique<Book>();
  book->add_sheet("s", kColumnRows, {"QTY"});
  for (std::uint32_t r = 0; r < kColumnRows; ++r) book->set(0, r, "QTY", CellValue::number(r * 0.25 + 1));
  return book;
}

// Arg 0: SUM, 1: COUNT, 2: AVERAGE. Arg 1: 0 = first aggregate of a solve
// (fresh cache: scan and fold), 1 = a later one (cached numbers).
void BM_column_aggregate(benchmark::State& state) {
  static const std::unique_ptr<Book> book = column_book();
  const char* names[] = {"SUM", "COUNT", "AVERAGE"};
  const char* name = names[state.range(0)];
  const bool cached = state.range(1) != 0;
  const Expr arg = whole("QTY");
  eval::ColumnCache warm;
  double check = 0;
  for (auto _ : state) {
    eval::ColumnCache fresh;
    eval::Context ctx = book->context(0);
    ctx.column_cache_mode = eval::ColumnCacheMode::Local;
    ctx.column_cache = cached ? &warm : &fresh;
    check += eval::try_column_aggregate(name, std::span(&arg, 1), ctx)->as_number();
  }
  benchmark::DoNotOptimize(check);
  state.SetLabel(std::string(name) + (cached ? " cached" : " scan+fold"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kColumnRows * sizeof(double));
}
BENCHMARK(BM_column_aggregate)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_fold_sum_same_doubles(benchmark::State& state) {
  std::vector<double> xs(kColumnRows);
  for (std::uint32_t r = 0; r < kColumnRows; ++r) xs[r] = r * 0.25 + 1;
  double check = 0;
  for (auto _ : state) check += eval::fold_sum(xs);
  benchmark::DoNotOptimize(check);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kColumnRows * sizeof(double));
}
BENCHMARK(BM_fold_sum_same_doubles)->Unit(benchmark::kMillisecond);

// A home sheet of N rows whose Code cells name keys of an M-row promoted
// sheet; every home row evaluates Rates.Price([Code]).
void BM_keyed_lookup_column(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const auto m = static_cast<std::uint32_t>(state.range(1));
  const bool cache_index = state.range(2) != 0;
  Book book;
  book.add_sheet("home", n, {"CODE"});
  book.add_sheet("rates", m, {"KEY", "PRICE"});
  for (std::uint32_t r = 0; r < m; ++r) {
    book.set(1, r, "KEY", CellValue::text("K-" + std::to_string(r)));
    book.set(1, r, "PRICE", CellValue::number(r));
  }
  for (std::uint32_t r = 0; r < n; ++r) book.set(0, r, "CODE", CellValue::text("k-" + std::to_string((r * 7) % m)));
  eval::PromotedSheets promoted;
  promoted.emplace("RATES", engine::PromotedSheet{"rates", "rates-KEY", {{"PRICE", "rates-PRICE"}}});
  const Expr formula(Expr::DotCall{"RATES", "PRICE", {Expr(Expr::StructuredRef{"CODE", true, "Code", std::nullopt})},
                                   "Rates", "Price"});
  const auto& rows = book.layouts.at("home")->rows();
  double check = 0;
  for (auto _ : state) {
    eval::KeyIndexCache indexes;  // one solve
    for (std::uint32_t r = 0; r < n; ++r) {
      eval::Context ctx = book.context(0);
      ctx.promoted_sheets = &promoted;
      ctx.row_id = rows[r];
      ctx.row_hint = r;
      if (cache_index) ctx.key_index_cache = &indexes;
      check += eval::evaluate(formula, ctx).scalar().as_number();
    }
  }
  benchmark::DoNotOptimize(check);
  state.counters["ns_per_lookup"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_keyed_lookup_column)
    ->Args({50'000, 5'000, 1})
    ->Args({100'000, 10'000, 1})
    ->Args({200'000, 20'000, 1})
    ->Args({1'000, 10'000, 0})
    ->Args({2'000, 10'000, 0})
    ->Unit(benchmark::kMillisecond);

constexpr std::uint32_t kSheets = 20;
constexpr std::uint32_t kSheetRows = 50'000;

struct ScopedBook {
  Book book;
  engine::ScopeCache scopes;
  Expr formula;
  lang::ScopeSet scope;
};

std::unique_ptr<ScopedBook> scoped_book() {
  auto sb = std::make_unique<ScopedBook>();
  sb->book.add_sheet("home", 1, {"X"});
  std::vector<engine::ScopedColumn> qty, price;
  for (std::uint32_t s = 0; s < kSheets; ++s) {
    const std::string id = "sheet" + std::to_string(s);
    const std::size_t k = sb->book.add_sheet(id, kSheetRows, {"QTY", "PRICE"});
    for (std::uint32_t r = 0; r < kSheetRows; ++r) {
      sb->book.set(k, r, "QTY", CellValue::number(r % 13 + 1));
      sb->book.set(k, r, "PRICE", CellValue::number(r * 0.5));
    }
    qty.push_back({id, id + "-QTY"});
    price.push_back({id, id + "-PRICE"});
  }
  const std::vector<lang::ScopeFilter> filters{lang::ScopeFilter::flag(lang::ScopeFlag::Project)};
  sb->scope = lang::ScopeSet::from_filters(filters);
  sb->scopes.emplace(engine::ScopeKey::make("home", sb->scope, "QTY"), qty);
  sb->scopes.emplace(engine::ScopeKey::make("home", sb->scope, "PRICE"), price);
  Expr::ScopedCall call{"SUM", filters, {}, "SUM"};
  call.args.push_back(Expr::binary(lang::BinaryOp::Mul, whole("QTY"), whole("PRICE")));
  sb->formula = Expr(std::move(call));
  return sb;
}

double run_scoped(const ScopedBook& sb, bool lanes, eval::KernelCounters& counters) {
  eval::ColumnCache cache;  // one solve
  eval::Context ctx = sb.book.context(0);
  ctx.scope_cache = &sb.scopes;
  ctx.column_cache_mode = eval::ColumnCacheMode::Local;
  ctx.column_cache = &cache;
  if (lanes) ctx.kernel_counters = &counters;
  return eval::evaluate(sb.formula, ctx).scalar().as_number();
}

// Arg 1: lane-wise kernels on; 0: off (no counters, as under QW_KERNEL_LANES_OFF).
void BM_scoped_kernel(benchmark::State& state) {
  static const std::unique_ptr<ScopedBook> sb = scoped_book();
  const bool lanes = state.range(0) != 0;
  eval::KernelCounters counters;
  double check = 0;
  for (auto _ : state) check += run_scoped(*sb, lanes, counters);
  benchmark::DoNotOptimize(check);
  state.SetLabel(lanes ? "lanes on" : "lanes off");
  state.counters["lane_evals"] = static_cast<double>(counters.lane_evaluations.load());
  state.counters["fallbacks"] = static_cast<double>(counters.array_fallbacks.load());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kSheets * kSheetRows);
}
BENCHMARK(BM_scoped_kernel)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The same, with the lanes decided by the environment as the solver does.
void BM_scoped_kernel_env(benchmark::State& state) {
  static const std::unique_ptr<ScopedBook> sb = scoped_book();
  const bool lanes = !eval::kernel_lanes_off();
  eval::KernelCounters counters;
  double check = 0;
  for (auto _ : state) check += run_scoped(*sb, lanes, counters);
  benchmark::DoNotOptimize(check);
  state.SetLabel(lanes ? "QW_KERNEL_LANES_OFF unset" : "QW_KERNEL_LANES_OFF set");
  state.counters["lane_evals"] = static_cast<double>(counters.lane_evaluations.load());
}
BENCHMARK(BM_scoped_kernel_env)->Unit(benchmark::kMillisecond);

}  // namespace
