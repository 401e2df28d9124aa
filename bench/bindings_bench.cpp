// Speed of the wire writers of the solve stream and of the engine's values,
// whose keys and names come from their union declarations, of building the
// bindings catalogue at start-up, and of resolving an event's name through
// the mounted registry (every emitted stream batch does it).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/codec.hpp"
#include "cascade/lang/types.hpp"
#include "quarrow/bindings/catalogue.hpp"
#include "quarrow/events.hpp"
#include "quarrow/spreadsheet/solve_stream.hpp"
#include "quarrow/state/app_state.hpp"

namespace {

namespace lang = qw::cascade::lang;
namespace ss = qw::app::spreadsheet;

lang::CellValue value_at(std::size_t i) {
  switch (i % 5) {
    case 0: return lang::CellValue::number(static_cast<double>(i) * 1.25);
    case 1: return lang::CellValue::text("row " + std::to_string(i));
    case 2: return lang::CellValue::boolean(i % 2 == 0);
    case 3: return lang::CellValue::error(lang::FormulaError::value("not a number"));
    default: return lang::CellValue::empty();
  }
}

// One batch event of 1,000 changes, as the solve stream emits it.
void BM_WriteSolveStreamBatch(benchmark::State& state) {
  ss::SolveBatchEvent batch{7, true, 42, {}};
  for (std::size_t i = 0; i < 1000; ++i) {
    batch.changes.push_back({lang::CellKey("sheet-1", "row-" + std::to_string(i), "col-3"), value_at(i),
                             lang::ChangeCause::Propagation, std::nullopt});
  }
  const ss::SolveStreamEvent event{batch};
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    qw::base::json::write(out, event);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteSolveStreamBatch)->Unit(benchmark::kMicrosecond);

// 100,000 cell values of every kind, one after another.
void BM_WriteCellValues(benchmark::State& state) {
  std::vector<lang::CellValue> values;
  values.reserve(100000);
  for (std::size_t i = 0; i < 100000; ++i) values.push_back(value_at(i));
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    for (const auto& v : values) lang::write_json(out, v);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteCellValues)->Unit(benchmark::kMicrosecond);

void BM_BuildCatalogue(benchmark::State& state) {
  for (auto _ : state) {
    auto catalogue = qw::app::bindings::build_catalogue();
    benchmark::DoNotOptimize(catalogue.commands.data());
  }
}
BENCHMARK(BM_BuildCatalogue)->Unit(benchmark::kMicrosecond);

// The program's state with the typed events mounted, as after the set-up step.
const qw::app::state::AppState& mounted_bindings_state() {
  static const auto* state = [] {
    auto* s = new qw::app::state::AppState();
    qw::app::bindings::mount_typed_events(*s, qw::app::bindings::build_catalogue());
    return s;
  }();
  return *state;
}

// Every thread resolves the stream event's name at once, as concurrent solve
// tasks do for each batch they emit.
void BM_EventNameConcurrent(benchmark::State& state) {
  (void)mounted_bindings_state();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string_view name = qw::app::event_name<ss::SolveStreamEvent>();
    bytes += name.size();
    benchmark::DoNotOptimize(name.data());
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_EventNameConcurrent)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kNanosecond);

}  // namespace
