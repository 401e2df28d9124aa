// The worksheet view's heaviest reads: the packed rows of a custom sheet of
// 100,000 stored rows and of a live sheet of 10,000 markups (read, build and
// encode, with the JSON size beside that of the same rows as WorksheetRow
// objects), and the preset preview of a 100,000-row sheet with 10 user columns.
#include <benchmark/benchmark.h>

#include "bench/support/app_project.hpp"
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json/codec.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "quarrow/commands/worksheet.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/ops_worksheet_reads.hpp"

namespace {

namespace fs = std::filesystem;
namespace sql = qw::base::sql;
namespace json = qw::base::json;
using qw::app::state::AppState;

constexpr int kCustomRows = 100000;
constexpr int kMarkups = 10000;
constexpr int kUserColumns = 10;

// A project file in its own folder behind an application state, filled by
// plain SQL on the state's own connection.
struct ReadsBenchProject : qw::bench::AppBenchProject {
  explicit ReadsBenchProject(const char* tag) : AppBenchProject("qw_ws_reads_bench_", tag) {}

  void run(std::string_view batch) {
    auto r = app.with_db([&](sql::Connection& c) -> qw::app::QwResult<void> {
      QW_TRY(c.execute_batch(batch));
      return {};
    });
    if (!r) std::abort();
  }

  // Sheet "S": `columns` user columns c0.. and `rows` rows r0.., and, when
  // `cells`, one text cell per row and column.
  void custom_sheet(int columns, int rows, bool cells) {
    std::string batch =
        "BEGIN;"
        "INSERT INTO worksheets (id, name, kind, created_at, updated_at)"
        " VALUES ('S', 'Big', 'custom', datetime('now'), datetime('now'));";
    batch += "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
             std::to_string(columns - 1) +
             ") INSERT INTO worksheet_columns (id, worksheet_id, label, source, position)"
             " SELECT 'c' || i, 'S', 'Col ' || i, '{\"kind\":\"user\"}', i FROM n;";
    batch += "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows - 1) +
             ") INSERT INTO worksheet_rows (id, worksheet_id, source, position, cell_format)"
             " SELECT 'r' || i, 'S', 'user', i, CASE WHEN i % 100 = 0 THEN '{}' END FROM n;";
    if (cells) {
      batch +=
          "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw)"
          " SELECT 'S', r.id, c.id, 'item ' || r.position FROM worksheet_rows r, worksheet_columns c"
          " WHERE r.worksheet_id = 'S' AND c.worksheet_id = 'S';";
    }
    batch += "COMMIT;";
    run(batch);
  }

  // Live sheet "L" of version "H" with `markups` line markups and no stored rows.
  void live_sheet(int markups) {
    run("BEGIN;"
        "INSERT INTO documents (id, display_name) VALUES ('d', 'Plan');"
        "INSERT INTO versions (content_hash, document_id, position, created_at)"
        " VALUES ('H', 'd', 0, '2026-01-01 00:00:00');"
        "INSERT INTO worksheets (id, name, kind, content_hash, created_at, updated_at)"
        " VALUES ('L', 'Plan', 'live', 'H', datetime('now'), datetime('now'));"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(markups - 1) +
        ") INSERT INTO markups (id, content_hash, page, type, data, created_at, updated_at)"
        " SELECT printf('m%06d', i), 'H', i % 20, 'line',"
        " '{\"type\":\"line\",\"p1\":{\"x\":0,\"y\":0},\"p2\":{\"x\":' || (i + 1) || ',\"y\":0}}',"
        " '2026-01-01 00:00:00', '2026-01-01 00:00:00' FROM n;"
        "COMMIT;");
  }
};

// Sets the size counters from the rows read once outside the timed loop.
void report_sizes(benchmark::State& state, ReadsBenchProject& p, std::string_view sheet_id) {
  auto rows = qw::app::state::worksheet_rows_packed(p.app, sheet_id);
  if (!rows) std::abort();
  const auto packed = json::to_string(qw::app::commands::PackedRows::from_rows(sheet_id, *rows));
  const auto objects = json::to_string(*rows);
  state.counters["rows"] = static_cast<double>(rows->size());
  state.counters["packed_bytes"] = static_cast<double>(packed.size());
  state.counters["objects_bytes"] = static_cast<double>(objects.size());
  state.counters["packed_share"] = static_cast<double>(packed.size()) / static_cast<double>(objects.size());
}

// Direct: the command's read. Records: the sheet's WorksheetRow records packed
// with `from_rows`, the road the direct read replaced.
enum class PackedRowsRead : std::uint8_t { Direct, Records };

qw::app::QwResult<qw::app::commands::PackedRows> packed_rows(ReadsBenchProject& p, std::string_view sheet_id,
                                                             PackedRowsRead read) {
  if (read == PackedRowsRead::Direct) return qw::app::commands::worksheet_rows_packed(p.app, sheet_id);
  QW_ASSIGN_OR_RETURN(auto rows, qw::app::state::worksheet_rows_packed(p.app, sheet_id));
  return qw::app::commands::PackedRows::from_rows(sheet_id, rows);
}

void packed_loop(benchmark::State& state, ReadsBenchProject& p, std::string_view sheet_id,
                 PackedRowsRead read = PackedRowsRead::Direct) {
  for (auto _ : state) {
    auto packed = packed_rows(p, sheet_id, read);
    if (!packed) {
      state.SkipWithError(packed.error().message().c_str());
      break;
    }
    auto text = json::to_string(*packed);
    benchmark::DoNotOptimize(text.data());
  }
  report_sizes(state, p, sheet_id);
}

void BM_PackedRowsCustom100k(benchmark::State& state) {
  ReadsBenchProject p("custom");
  p.custom_sheet(8, kCustomRows, false);
  packed_loop(state, p, "S");
}
BENCHMARK(BM_PackedRowsCustom100k)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// The same through WorksheetRow records, the road the direct read replaced.
void BM_PackedRowsCustom100kViaRecords(benchmark::State& state) {
  ReadsBenchProject p("custom_records");
  p.custom_sheet(8, kCustomRows, false);
  packed_loop(state, p, "S", PackedRowsRead::Records);
}
BENCHMARK(BM_PackedRowsCustom100kViaRecords)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// The record read alone, for the share of the figure above that building
// and encoding take.
void BM_StoredRowsRead100k(benchmark::State& state) {
  ReadsBenchProject p("custom_read");
  p.custom_sheet(8, kCustomRows, false);
  for (auto _ : state) {
    auto rows = qw::app::state::worksheet_rows_packed(p.app, "S");
    if (!rows) std::abort();
    benchmark::DoNotOptimize(rows->data());
  }
}
BENCHMARK(BM_StoredRowsRead100k)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_PackedRowsLive10kMarkups(benchmark::State& state) {
  ReadsBenchProject p("live");
  p.live_sheet(kMarkups);
  packed_loop(state, p, "L");
}
BENCHMARK(BM_PackedRowsLive10kMarkups)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// The "default" preset keeps none of the ten user columns, so each is probed.
void BM_PresetPreview100kRows10Columns(benchmark::State& state) {
  ReadsBenchProject p("preview");
  p.custom_sheet(kUserColumns, kCustomRows, true);
  std::size_t listed = 0;
  for (auto _ : state) {
    auto preview = qw::app::state::column_presets_preview_apply(p.app, "S", "default");
    if (!preview) {
      state.SkipWithError(preview.error().message().c_str());
      break;
    }
    listed = preview->user_columns_with_data_to_delete.size();
  }
  state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_PresetPreview100kRows10Columns)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
