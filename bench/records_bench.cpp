// Speed of the command records: writing `markups_load`'s list (10,000 markups
// with 1 KB of shape data each; opening a drawing waits on it), writing
// 100,000 worksheet rows, and reading a `markups_apply_changes` batch of
// 1,000 saves from its argument.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/json/codec.hpp"
#include "base/json/value.hpp"
#include "quarrow/commands/markup_records.hpp"
#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/types/markup_row.hpp"

namespace json = qw::base::json;
using qw::app::MarkupRow;

namespace {

// Shape JSON of about `bytes` bytes: a polygon with enough points.
std::string records_bench_shape(std::size_t bytes) {
  std::string data = R"({"type":"polygon","style":{"stroke":"#ff0000","width":2},"meta":{"qw_layer":"Walls"},)"
                     R"("points":[)";
  for (int i = 0; data.size() < bytes - 2; ++i) {
    if (i > 0) data += ',';
    data += R"({"x":)" + std::to_string(100.25 + i) + R"(,"y":)" + std::to_string(200.5 + i * 3) + "}";
  }
  data += "]}";
  return data;
}

std::vector<MarkupRow> records_bench_markups(std::size_t n) {
  const std::string shape = records_bench_shape(1024);
  std::vector<MarkupRow> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    rows.push_back(MarkupRow{"markup-" + std::to_string(i), "3f7a9c0e12ab45cd", static_cast<std::int32_t>(i % 40),
                             "polygon", shape, 123.456 + static_cast<double>(i), "m²",
                             i % 3 == 0 ? std::optional<double>(2.4) : std::nullopt, std::nullopt,
                             "2026-03-01T10:00:00.000Z", "2026-03-02T11:30:00.000Z"});
  }
  return rows;
}

void BM_WriteMarkupsLoad(benchmark::State& state) {
  const std::vector<MarkupRow> rows = records_bench_markups(10000);
  // Arg 0: a fresh buffer per answer, as a command writes it; Arg 1: one
  // buffer reused, which leaves the writer's own work.
  const bool reuse = state.range(0) == 1;
  std::string kept;
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (reuse) {
      kept.clear();
      json::write(kept, rows);
      bytes = kept.size();
      benchmark::DoNotOptimize(kept.data());
    } else {
      std::string out = json::to_string(rows);
      bytes = out.size();
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_WriteMarkupsLoad)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_WriteWorksheetRows(benchmark::State& state) {
  using qw::app::db::WorksheetRow;
  std::vector<WorksheetRow> rows;
  rows.reserve(100000);
  for (std::int32_t i = 0; i < 100000; ++i) {
    const bool linked = i % 2 == 0;
    rows.push_back(WorksheetRow{"row-" + std::to_string(i), "sheet-7",
                                linked ? std::optional<std::string>("markup-" + std::to_string(i)) : std::nullopt,
                                std::nullopt, linked ? std::optional<std::string>("linked") : std::nullopt,
                                linked ? qw::cascade::lang::RowSource::EngineMarkup : qw::cascade::lang::RowSource::User,
                                i, i % 10 == 0 ? std::optional<std::string>(R"({"c1":{"bold":true}})") : std::nullopt});
  }
  // Arg 0: a fresh buffer per answer, as a command writes it; Arg 1: one
  // buffer reused, which leaves the writer's own work.
  const bool reuse = state.range(0) == 1;
  std::string kept;
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (reuse) {
      kept.clear();
      json::write(kept, rows);
      bytes = kept.size();
      benchmark::DoNotOptimize(kept.data());
    } else {
      std::string out = json::to_string(rows);
      bytes = out.size();
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_WriteWorksheetRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Arg 0: the typed read from the already parsed argument; Arg 1: parsing the
// argument text as well.
void BM_ReadApplyChangesBatch(benchmark::State& state) {
  const std::vector<MarkupRow> rows = records_bench_markups(1000);
  std::string text = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) text += ',';
    text += R"({"kind":"save","markup":)" + json::to_string(rows[i]) + "}";
  }
  text += "]";
  const json::Value value = json::parse(text).value();
  const bool with_parse = state.range(0) == 1;
  for (auto _ : state) {
    if (with_parse) {
      auto parsed = json::parse(text);
      auto changes = json::from_value<std::vector<qw::app::commands::MarkupChange>>(*parsed);
      benchmark::DoNotOptimize(changes);
    } else {
      auto changes = json::from_value<std::vector<qw::app::commands::MarkupChange>>(value);
      benchmark::DoNotOptimize(changes);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ReadApplyChangesBatch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
