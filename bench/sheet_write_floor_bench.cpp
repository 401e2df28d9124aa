// What SQLite alone needs to store a custom sheet of 100,000 rows x 8 columns
// in the worksheet tables, with no application code on the way: one
// transaction writing the rows in position order and then their cells, one
// reused statement each, under the project writer's pragmas. Each case
// changes one thing a connection may change for the length of one operation
// (page cache, temporary store, foreign-key timing, checkpointing, insert
// order); the cases marked "reference" change what the application may not
// (no foreign keys, no journal, rows without the two extra cell indexes) and
// only show where the time goes.
//
// The application's own roads over the same rows follow, so that each ratio
// to the floor comes from one process run: the whole-sheet import (layouts
// built beforehand), the duplicate with its hydration, the undo of deleting
// the sheet, and the CSV import end to end through its command. Each
// iteration also writes the floor's "as_now" case, untimed, right before its
// own run, and reports `x_floor`: its time over those paired floor writes, so
// that a machine whose load changes during the run still gives fair ratios.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/crypto.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "bench/support/app_project.hpp"
#include "cascade/record_ops/ids.hpp"
#include "cascade/record_ops/worksheet_schema.hpp"
#include "quarrow/commands/csv_import.hpp"
#include "quarrow/commands/ws_sheets.hpp"
#include "quarrow/spreadsheet/import_sheet.hpp"
#include "quarrow/spreadsheet/undo_runner.hpp"

namespace {

namespace fs = std::filesystem;
namespace sql = qw::base::sql;

constexpr int kFloorRows = 100000;
constexpr int kFloorCols = 8;

enum class CellOrder {
  ByRowId,     // sorted by row id, the flush's order
  ByPosition,  // row after row in sheet order (random ids)
  ByColumn,    // column after column, row ids sorted (duplicate reads in key order)
};

struct FloorCase {
  const char* pragmas_extra = "";  // run after the project writer's pragmas
  const char* pragmas_after = "";  // run after the commit (restores)
  CellOrder order = CellOrder::ByRowId;
  bool upsert = true;             // the flush's INSERT ... ON CONFLICT
  bool savepoint = true;          // nested savepoint as the bracket opens
  bool checkpoint_after = false;  // a full checkpoint inside the timing
  bool foreign_keys = true;       // reference only when false
  bool extra_indexes = true;      // reference only when false
  bool wal = true;                // reference only when false
};

constexpr std::string_view kProjectPragmas =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; PRAGMA cache_size=-65536; "
    "PRAGMA wal_autocheckpoint=4000; PRAGMA mmap_size=1073741824;";

struct FloorData {
  std::vector<std::string> row_ids;  // in sheet order
  std::vector<std::string> col_ids;
  // Each row's cells in the order an unordered map hands them out.
  std::vector<std::vector<std::pair<std::string, std::string>>> cells;

  FloorData() {
    for (int c = 0; c < kFloorCols; ++c) col_ids.push_back(std::to_string(1 + c));
    row_ids.reserve(kFloorRows);
    cells.reserve(kFloorRows);
    for (int r = 0; r < kFloorRows; ++r) {
      row_ids.push_back(qw::base::uuid_v4());
      std::unordered_map<std::string, std::string> m;
      for (int c = 0; c < kFloorCols; ++c) {
        m.emplace(col_ids[c], c == 1 ? std::to_string(r % 977) : "item " + std::to_string(r));
      }
      cells.emplace_back(m.begin(), m.end());
    }
  }
};

const FloorData& floor_data() {
  static const FloorData d;
  return d;
}

void must(const auto& r) {
  if (!r) {
    std::fprintf(stderr, "sqlite: %s\n", r.error().message.c_str());
    std::abort();
  }
}

struct FloorFile {
  fs::path dir;
  sql::Connection conn;

  static sql::Connection open_at(const fs::path& p, const FloorCase& c) {
    auto conn = sql::Connection::open(p.string());
    must(conn);
    std::string pragmas(kProjectPragmas);
    if (!c.wal) pragmas += "PRAGMA journal_mode=DELETE;";
    if (!c.foreign_keys) pragmas += "PRAGMA foreign_keys=OFF;";
    must(conn->execute_batch(pragmas));
    return std::move(*conn);
  }

  explicit FloorFile(const FloorCase& c)
      : dir(fs::temp_directory_path() / ("qw_floor_bench_" + std::to_string(::getpid()))),
        conn(fresh(dir, c)) {
    std::string schema(qw::cascade::record_ops::kWorksheetTablesSql);
    if (!c.extra_indexes) {
      for (std::string_view idx :
           {"CREATE INDEX IF NOT EXISTS idx_cells_by_col_row", "CREATE INDEX IF NOT EXISTS idx_cells_by_row",
            "CREATE INDEX IF NOT EXISTS idx_cells_unbound", "CREATE INDEX IF NOT EXISTS idx_cells_untreed",
            "CREATE INDEX IF NOT EXISTS idx_cells_unlabelled"}) {
        auto at = schema.find(idx);
        schema.erase(at, schema.find(';', at) + 1 - at);
      }
    }
    must(conn.execute_batch(schema));
    must(conn.execute_batch(qw::cascade::record_ops::kWorksheetIndexesSql));
    must(conn.execute(
        "INSERT INTO worksheets (id, name, kind, created_at, updated_at) VALUES ('1', 'S', 'custom', 'now', 'now')"));
    for (int c = 0; c < kFloorCols; ++c) {
      must(conn.execute("INSERT INTO worksheet_columns (id, worksheet_id, label, position) VALUES (?1, '1', ?2, ?3)",
                        floor_data().col_ids[c], "Col " + std::to_string(c), c));
    }
  }
  static sql::Connection fresh(const fs::path& dir, const FloorCase& c) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    return open_at(dir / "p.qw", c);
  }
  ~FloorFile() { fs::remove_all(dir); }
};

void write_sheet(sql::Connection& conn, const FloorCase& c) {
  const FloorData& d = floor_data();
  must(conn.execute_batch(c.pragmas_extra));
  auto tx = sql::Transaction::begin(conn, sql::Behavior::Immediate);
  must(tx);
  std::optional<sql::Savepoint> sp;
  if (c.savepoint) {
    auto s = sql::Savepoint::begin(conn, "floor");
    must(s);
    sp.emplace(std::move(*s));
  }
  {
    auto st = conn.prepare(
        "INSERT INTO worksheet_rows (id, worksheet_id, markup_id, session_id, link_mode, source, position, "
        "cell_format) VALUES (?1, ?2, NULL, NULL, NULL, 'user', ?3, NULL)");
    must(st);
    for (int r = 0; r < kFloorRows; ++r) {
      st->reset();
      must(st->bind_all(d.row_ids[r], "1", r));
      must(st->execute());
    }
  }
  {
    auto st = conn.prepare(c.upsert ? "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES (?1, ?2, "
                                      "?3, ?4) ON CONFLICT(worksheet_id, row_id, col_id) DO UPDATE SET raw = "
                                      "excluded.raw, ast_blob = CASE WHEN worksheet_cells.raw = excluded.raw THEN "
                                      "worksheet_cells.ast_blob ELSE NULL END"
                                    : "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES (?1, "
                                      "?2, ?3, ?4)");
    must(st);
    auto put = [&](const std::string& row, const std::string& col, const std::string& raw) {
      st->reset();
      must(st->bind_all("1", row, col, raw));
      must(st->execute());
    };
    std::vector<int> order(kFloorRows);
    for (int r = 0; r < kFloorRows; ++r) order[r] = r;
    if (c.order != CellOrder::ByPosition) {
      std::sort(order.begin(), order.end(), [&](int a, int b) { return d.row_ids[a] < d.row_ids[b]; });
    }
    if (c.order == CellOrder::ByColumn) {
      for (int col = 0; col < kFloorCols; ++col) {
        for (int r : order) {
          for (const auto& [cid, raw] : d.cells[r]) {
            if (cid == d.col_ids[col]) put(d.row_ids[r], cid, raw);
          }
        }
      }
    } else {
      for (int r : order) {
        for (const auto& [cid, raw] : d.cells[r]) put(d.row_ids[r], cid, raw);
      }
    }
  }
  if (sp) must(sp->commit());
  must(tx->commit());
  if (c.checkpoint_after) must(conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"));
  must(conn.execute_batch(c.pragmas_after));
}

void run_floor(benchmark::State& state, FloorCase c) {
  (void)floor_data();
  for (auto _ : state) {
    state.PauseTiming();
    {
      FloorFile f(c);
      state.ResumeTiming();
      write_sheet(f.conn, c);
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
}

// One write of the "as_now" case in a fresh file; its seconds.
double paired_floor() {
  const FloorCase c{};
  FloorFile f(c);
  const auto t0 = std::chrono::steady_clock::now();
  write_sheet(f.conn, c);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

#define FLOOR_CASE(name, ...)                                                                         \
  BENCHMARK_CAPTURE(run_floor, name, FloorCase{__VA_ARGS__})->Unit(benchmark::kMillisecond)->Iterations(3) \
      ->MeasureProcessCPUTime()->UseRealTime()

FLOOR_CASE(as_now);
FLOOR_CASE(plain_insert, .upsert = false);
FLOOR_CASE(no_savepoint, .savepoint = false);
FLOOR_CASE(cache_1g, .pragmas_extra = "PRAGMA cache_size=-1048576;", .pragmas_after = "PRAGMA cache_size=-65536;");
FLOOR_CASE(temp_memory, .pragmas_extra = "PRAGMA temp_store=MEMORY;", .pragmas_after = "PRAGMA temp_store=DEFAULT;");
FLOOR_CASE(defer_fk, .pragmas_extra = "PRAGMA defer_foreign_keys=ON;");
FLOOR_CASE(no_autocheckpoint, .pragmas_extra = "PRAGMA wal_autocheckpoint=0;",
           .pragmas_after = "PRAGMA wal_autocheckpoint=4000;");
FLOOR_CASE(checkpoint_inside, .checkpoint_after = true);
FLOOR_CASE(cells_by_position, .order = CellOrder::ByPosition);
FLOOR_CASE(cells_by_column, .order = CellOrder::ByColumn);
FLOOR_CASE(mmap_off, .pragmas_extra = "PRAGMA mmap_size=0;", .pragmas_after = "PRAGMA mmap_size=1073741824;");
FLOOR_CASE(cache_1g_no_spill, .pragmas_extra = "PRAGMA cache_size=-1048576; PRAGMA cache_spill=OFF;",
           .pragmas_after = "PRAGMA cache_size=-65536; PRAGMA cache_spill=ON;");
FLOOR_CASE(best_legal, .pragmas_extra = "PRAGMA cache_size=-1048576; PRAGMA temp_store=MEMORY;",
           .pragmas_after = "PRAGMA cache_size=-65536; PRAGMA temp_store=DEFAULT;", .upsert = false);
FLOOR_CASE(reference_no_fk, .foreign_keys = false);
FLOOR_CASE(reference_no_extra_cell_indexes, .extra_indexes = false);
FLOOR_CASE(reference_rollback_journal, .wal = false);

// ------------------------------------------------- the application's roads

namespace sp = qw::app::spreadsheet;
namespace cmd = qw::app::commands;

// The floor's rows as the import's layouts: the same labels, values and
// column kinds (the second column numeric), under the ids the project draws.
sp::ImportLayouts app_layouts(std::uint32_t first) {
  const FloorData& d = floor_data();
  sp::ImportLayouts out;
  for (int c = 0; c < kFloorCols; ++c) {
    out.columns.push_back({qw::cascade::lang::ColumnSource::user(), std::to_string(first + c),
                           "Col " + std::to_string(c), std::nullopt,
                           c == 1 ? std::optional<std::string>("number") : std::nullopt, std::nullopt});
  }
  out.rows.reserve(kFloorRows);
  for (int r = 0; r < kFloorRows; ++r) {
    qw::cascade::verbs::RowCells cells;
    for (const auto& [col, raw] : d.cells[r]) cells.emplace(std::to_string(first + std::stoi(col) - 1), raw);
    out.rows.push_back(std::move(cells));
  }
  return out;
}

struct AppProject : qw::bench::AppBenchProject {
  explicit AppProject(const char* tag) : AppBenchProject("qw_floor_app_", tag) {}

  std::uint32_t next_column_id() {
    auto id = app.with_db([](sql::Connection& c) -> qw::app::QwResult<std::uint32_t> {
      QW_ASSIGN_OR_RETURN(const std::uint32_t next, qw::cascade::record_ops::next_column_id(c));
      return next;
    });
    if (!id) std::abort();
    return *id;
  }

  // The import with its layouts built beforehand; the seconds it took.
  double import(const std::string& name, std::string* id_out = nullptr) {
    std::optional<sp::ImportLayouts> ready(app_layouts(next_column_id()));
    const std::uint32_t first = static_cast<std::uint32_t>(std::stoul(ready->columns.front().id));
    std::optional<std::string> id;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = sp::run_csv_import(
        app, id,
        [&](std::uint32_t first_column_id) {
          if (first_column_id != first) std::abort();
          sp::ImportLayouts out = std::move(*ready);
          ready.reset();
          return out;
        },
        name);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r) {
      std::fprintf(stderr, "import: %s\n", r.error().message().c_str());
      std::abort();
    }
    if (id_out) *id_out = *id;
    return s;
  }
};

void report_over_floor(benchmark::State& state, double total, double floor_total) {
  if (floor_total > 0) state.counters["x_floor"] = total / floor_total;
}

void app_import(benchmark::State& state) {
  double total = 0, floor_total = 0;
  for (auto _ : state) {
    floor_total += paired_floor();
    AppProject p("import");
    const double s = p.import("Rows");
    total += s;
    state.SetIterationTime(s);
  }
  report_over_floor(state, total, floor_total);
}

void app_duplicate(benchmark::State& state) {
  AppProject p("duplicate");
  std::string source;
  (void)p.import("Rows", &source);
  double total = 0, floor_total = 0;
  for (auto _ : state) {
    floor_total += paired_floor();
    const auto t0 = std::chrono::steady_clock::now();
    auto copy = cmd::duplicate_and_hydrate(p.app, source);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!copy) {
      state.SkipWithError(copy.error().message().c_str());
      return;
    }
    total += s;
    state.SetIterationTime(s);
    if (!sp::run_silent_unregister_sheet(p.app, copy->id)) std::abort();
  }
  report_over_floor(state, total, floor_total);
}

void app_undo_sheet_delete(benchmark::State& state) {
  AppProject p("undo_delete");
  std::string sheet;
  (void)p.import("Rows", &sheet);
  double total = 0, floor_total = 0;
  for (auto _ : state) {
    if (!cmd::delete_worksheet(p.app, sheet)) std::abort();
    floor_total += paired_floor();
    const auto t0 = std::chrono::steady_clock::now();
    auto undone = sp::run_undo_redo(p.app, sp::ReplayDirection::Undo);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!undone) {
      state.SkipWithError(undone.error().message().c_str());
      return;
    }
    total += s;
    state.SetIterationTime(s);
  }
  report_over_floor(state, total, floor_total);
}

// The floor's rows as a CSV file with a header line.
std::string write_floor_csv() {
  const fs::path p = fs::temp_directory_path() / ("qw_floor_bench_" + std::to_string(::getpid()) + ".csv");
  std::ofstream out(p, std::ios::binary);
  for (int c = 0; c < kFloorCols; ++c) out << (c ? "," : "") << "Col " << c;
  out << "\n";
  for (int r = 0; r < kFloorRows; ++r) {
    for (int c = 0; c < kFloorCols; ++c) {
      out << (c ? "," : "") << (c == 1 ? std::to_string(r % 977) : "item " + std::to_string(r));
    }
    out << "\n";
  }
  return p.string();
}

void app_csv_import(benchmark::State& state) {
  using cmd::CsvColType;
  cmd::CsvImportOptions options{"Rows", cmd::CsvEncoding::Utf8, cmd::CsvDelimiter::Comma, true, {}};
  for (int c = 0; c < kFloorCols; ++c) {
    options.columns.push_back({"Col " + std::to_string(c), c == 1 ? CsvColType::Number : CsvColType::String,
                               c == 1 ? std::optional(cmd::CsvDialect::English) : std::nullopt, std::nullopt});
  }
  const std::string path = write_floor_csv();
  double total = 0, floor_total = 0;
  for (auto _ : state) {
    floor_total += paired_floor();
    AppProject p("csv");
    const auto t0 = std::chrono::steady_clock::now();
    auto sheet = cmd::csv_import(p.app, path, options);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!sheet) {
      state.SkipWithError(sheet.error().message().c_str());
      break;
    }
    total += s;
    state.SetIterationTime(s);
  }
  fs::remove(path);
  report_over_floor(state, total, floor_total);
}

#define APP_CASE(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime()

APP_CASE(app_import);
APP_CASE(app_duplicate);
APP_CASE(app_undo_sheet_delete);
APP_CASE(app_csv_import);

}  // namespace
