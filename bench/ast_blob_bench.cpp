// Decoding and encoding AST blobs, the stored trees read on every solve and
// every project open. The mix is what worksheets hold: single cell
// references, ranges under aggregate calls, conditionals, structured and
// scoped references, cross-sheet references and keyed lookups, with UUID ids
// as the parser binds them.
#include "cascade/lang/ast_blob.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace qw::cascade::lang;

std::string uuid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-4b1e-4c0a-9f3d-%012x", 0x5a17c0de + n, 0x1f2e3d4c + n * 7);
  return buf;
}

RefPart cell(int row, int col, bool row_abs = false, bool col_abs = false) {
  return RefPart{RowBinding::bound(uuid(row)), ColBinding::bound(uuid(1000 + col)), row_abs, col_abs};
}

Expr ref(int row, int col) { return Expr(Expr::Ref{cell(row, col)}); }

std::vector<Expr> mix() {
  std::vector<Expr> v;
  // =A1
  v.push_back(ref(1, 1));
  // =A1*B1
  v.push_back(Expr::binary(BinaryOp::Mul, ref(1, 1), ref(1, 2)));
  // =SUM(A1:A10)
  v.push_back(Expr::call("SUM", {Expr(Expr::Range{cell(1, 1), cell(10, 1)})}));
  // =IF(A1>0,B1/A1,0)
  v.push_back(Expr::call("IF", {Expr::binary(BinaryOp::Gt, ref(1, 1), Expr::number(0)),
                                Expr::binary(BinaryOp::Div, ref(1, 2), ref(1, 1)), Expr::number(0)}));
  // =[Qty]*[Unit Cost]
  v.push_back(Expr::binary(BinaryOp::Mul, Expr(Expr::StructuredRef{"QTY", true, "Qty", uuid(2001)}),
                           Expr(Expr::StructuredRef{"UNIT_COST", true, "Unit Cost", uuid(2002)})));
  // =SUM{live, trade=Electrical}([:Qty])
  v.push_back(Expr(Expr::ScopedCall{"SUM",
                                    {ScopeFilter::flag(ScopeFlag::Live), ScopeFilter::predicate("trade", "Electrical")},
                                    {Expr(Expr::StructuredRef{"QTY", false, "Qty", std::nullopt})},
                                    "SUM"}));
  // =Prices!B2*1.1
  v.push_back(Expr::binary(
      BinaryOp::Mul,
      Expr(Expr::CrossSheetRef{CrossSheetRefData{
          "PRICES", uuid(3001),
          CrossTarget{CrossTarget::Cell{CrossRef{RowBinding::bound(uuid(3)), ColBinding::bound(uuid(4)), false, false}}},
          "Prices"}}),
      Expr::number(1.1)));
  // =Prices.Cost(A1)
  v.push_back(Expr(Expr::DotCall{"PRICES", "COST", {ref(1, 1)}, "Prices", "Cost"}));
  // =ROUND(A1*1.0825,2)&" USD"
  v.push_back(Expr::binary(
      BinaryOp::Concat,
      Expr::call("ROUND", {Expr::binary(BinaryOp::Mul, ref(1, 1), Expr::number(1.0825)), Expr::number(2)}),
      Expr::text(" USD")));
  // =42
  v.push_back(Expr::number(42));
  return v;
}

struct Corpus {
  std::vector<std::string> blobs;
  std::size_t bytes = 0;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    for (const Expr& e : mix()) {
      out.blobs.push_back(encode_ast_blob(e));
      out.bytes += out.blobs.back().size();
    }
    return out;
  }();
  return c;
}

// Whole mix per iteration; ns per blob and bytes/s are reported as counters.
void BM_decode_mix(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const std::string& b : c.blobs) {
      auto e = decode_ast_blob(b);
      benchmark::DoNotOptimize(e);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.blobs.size()));
  state.counters["ns_per_blob"] = benchmark::Counter(static_cast<double>(state.iterations() * c.blobs.size()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                     benchmark::Counter::kIs1000);
  state.counters["avg_blob_bytes"] = static_cast<double>(c.bytes) / static_cast<double>(c.blobs.size());
}
BENCHMARK(BM_decode_mix);

// One blob of the mix at a time, to see which shapes cost what.
void BM_decode_one(benchmark::State& state) {
  const std::string& b = corpus().blobs[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) {
    auto e = decode_ast_blob(b);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
  state.counters["blob_bytes"] = static_cast<double>(b.size());
}
BENCHMARK(BM_decode_one)->DenseRange(0, 9);

void BM_encode_mix(benchmark::State& state) {
  const std::vector<Expr> trees = mix();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const Expr& e : trees) {
      std::string b = encode_ast_blob(e);
      bytes += b.size();
      benchmark::DoNotOptimize(b);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * trees.size()));
}
BENCHMARK(BM_encode_mix);

}  // namespace
