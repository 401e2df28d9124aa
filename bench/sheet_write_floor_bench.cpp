// What SQLite alone needs to store a custom sheet of 100,000 rows x 8 columns
// in the worksheet tables, with no application code on the way: one
// transaction writing the rows in position order and then their cells, one
// reused statement each, under the project writer's pragmas. Each case
// changes one thing a connection may change for the length of one operation
// (page cache, temporary store, foreign-key timing, checkpointing, insert
// order); the cases marked "reference" change what the application may not
// (no foreign keys, no journal, rows without the two extra cell indexes) and
// only show where the time goes.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/crypto.hpp"
#include "base/sqlite.hpp"
#include "cascade/record_ops/worksheet_schema.hpp"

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
      for (std::string_view idx : {"CREATE INDEX IF NOT EXISTS idx_cells_by_col_row", "CREATE INDEX IF NOT EXISTS idx_cells_by_row"}) {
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

}  // namespace
