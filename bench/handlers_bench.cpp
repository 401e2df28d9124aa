// Command bodies the user waits on: appending and deleting a row and renaming
// a sheet that 1,000 formulas name, on a custom sheet of 100,000 rows x 8
// columns; opening and re-attaching to a project of 100 sheets and 10,000
// tracked files.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "quarrow/commands/project.hpp"
#include "quarrow/commands/worksheet_admin.hpp"
#include "quarrow/commands/ws_ops.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/spreadsheet/catch_up.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/spreadsheet/import_sheet.hpp"
#include "quarrow/state/app_state.hpp"

namespace {

namespace fs = std::filesystem;
namespace sql = qw::base::sql;
namespace app = qw::app;
namespace sp = qw::app::spreadsheet;
namespace cmd = qw::app::commands;
using qw::app::state::AppState;

constexpr int kRows = 100000;
constexpr int kCols = 8;
// Must not exceed kRows, because reader formula r points at row r + 1 of the big sheet.
constexpr int kReaders = 1000;

// The real metadata preload; a watcher that only waits for its stop flag; no
// render server (the open goes on without one).
class HandlersBenchServices final : public sp::LoadingServices {
 public:
  // Clears the flag before starting the thread: an AppState is reopened many times here, and a
  // flag still raised from an earlier stop would end the new thread at once. The thread captures
  // the flag handle rather than the state, and polls every 5 ms, so a stop can take about that
  // long to be noticed.
  app::state::WatchHandle spawn_watch_loop(AppState& state) override {
    app::state::StopFlag stop = state.watch_stop();
    stop->store(false);
    std::thread task([stop] {
      while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    return app::state::WatchHandle(stop, std::move(task));
  }
  app::QwResult<std::unique_ptr<app::state::RenderServer>> start_render_server(
      std::shared_ptr<app::state::PendingRenders>, const std::string&) override {
    return std::unexpected(app::QwError::Io("no render server in the benchmark"));
  }
};

// The tag separates the two projects and the process id separates concurrent runs. Leftovers under
// the same name are removed first, so a project is created in an empty directory.
fs::path handlers_bench_dir(const char* tag) {
  fs::path dir = fs::temp_directory_path() / fmt::format("qw_handlers_bench_{}_{}", tag, ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Builds 100,000 rows of 8 text cells. Column ids are decimal numbers counted from first, so first
// = 5 gives "5" to "12", and cells must use those same strings as keys to belong to a column.
sp::ImportLayouts big_layouts(std::uint32_t first) {
  sp::ImportLayouts out;
  for (int c = 0; c < kCols; ++c) {
    out.columns.push_back({qw::cascade::lang::ColumnSource::user(), std::to_string(first + c),
                           "Col " + std::to_string(c), std::nullopt, std::nullopt, std::nullopt});
  }
  out.rows.reserve(kRows);
  for (int r = 0; r < kRows; ++r) {
    qw::cascade::verbs::RowCells cells;
    for (int c = 0; c < kCols; ++c) cells.emplace(std::to_string(first + c), fmt::format("item {} {}", r, c));
    out.rows.push_back(std::move(cells));
  }
  return out;
}

// One column of formulas naming the big sheet by name.
sp::ImportLayouts reader_layouts(std::uint32_t first) {
  sp::ImportLayouts out;
  out.columns.push_back(
      {qw::cascade::lang::ColumnSource::user(), std::to_string(first), "Ref", std::nullopt, std::nullopt, std::nullopt});
  for (int r = 0; r < kReaders; ++r) {
    qw::cascade::verbs::RowCells cells;
    // Gives =Big!A1 up to =Big!A1000, one row each. The name must match the one the big sheet is
    // imported under.
    cells.emplace(std::to_string(first), fmt::format("=Big!A{}", r + 1));
    out.rows.push_back(std::move(cells));
  }
  return out;
}

// A created project holding the big sheet and the sheet that reads it.
struct BigSheetProject {
  fs::path dir = handlers_bench_dir("big");
  AppState app;
  HandlersBenchServices services;
  std::string big;

  // Order matters: the project must exist before the imports, and Big is imported before the sheet
  // whose formulas name it. Any failure aborts, as timings on a partial project would mean
  // nothing.
  BigSheetProject() {
    if (!cmd::project_create(app, services, (dir / "p.qw").string(), "Bench")) std::abort();
    std::optional<std::string> id;
    if (!sp::run_csv_import(app, id, big_layouts, "Big")) std::abort();
    // The optional went in empty and is read after the import as the new sheet's id, which the
    // benchmarks pass to the row and rename commands.
    big = *id;
    std::optional<std::string> readers;
    if (!sp::run_csv_import(app, readers, reader_layouts, "Readers")) std::abort();
  }
  // Closes the project before deleting the directory its file lives in.
  ~BigSheetProject() {
    (void)cmd::project_close(app);
    fs::remove_all(dir);
  }
  // Finds the row with the highest position, which is how the benchmarks identify the row they
  // have just appended.
  std::string last_row() {
    auto id = app.with_db([&](sql::Connection& c) -> app::QwResult<std::string> {
      QW_ASSIGN_OR_RETURN(
          auto row_id,
          c.query_scalar<std::string>(
              "SELECT id FROM worksheet_rows WHERE worksheet_id = ?1 ORDER BY position DESC LIMIT 1", big));
      return row_id;
    });
    if (!id) std::abort();
    return *id;
  }
};

// Three benchmarks share this one project, so each has to leave the row count and sheet name as it
// found them.
BigSheetProject& big_project() {
  static BigSheetProject p;
  return p;
}

void BM_RowsAdd100kRows(benchmark::State& state) {
  BigSheetProject& p = big_project();
  for (auto _ : state) {
    if (!cmd::worksheet_rows_add(p.app, p.big)) state.SkipWithError("rows add failed");
    // The added row is deleted with the clock stopped, so each iteration starts from 100,000 rows
    // instead of a growing sheet.
    state.PauseTiming();
    if (!cmd::delete_sheet_row(p.app, p.big, p.last_row())) std::abort();
    state.ResumeTiming();
  }
}
// A fixed count bounds the run, and real time includes waiting on disk or other threads, which CPU
// time would leave out.
BENCHMARK(BM_RowsAdd100kRows)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_RowsDelete100kRows(benchmark::State& state) {
  BigSheetProject& p = big_project();
  for (auto _ : state) {
    // Mirror image of the add benchmark: appending the row and looking up its id are untimed,
    // leaving just the delete on the clock.
    state.PauseTiming();
    if (!cmd::worksheet_rows_add(p.app, p.big)) std::abort();
    const std::string row = p.last_row();
    state.ResumeTiming();
    if (!cmd::delete_sheet_row(p.app, p.big, row)) state.SkipWithError("rows delete failed");
  }
}
BENCHMARK(BM_RowsDelete100kRows)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_RenameSheetNamedBy1000Formulas(benchmark::State& state) {
  BigSheetProject& p = big_project();
  int flip = 0;
  for (auto _ : state) {
    // Alternates between Bigger and Big so that each rename really changes the name. With 10
    // iterations the sheet ends as Big again; an odd count would make a repeated run begin by
    // renaming it to the name it already has.
    if (!cmd::worksheets_rename(p.app, p.big, flip == 0 ? "Bigger" : "Big")) state.SkipWithError("rename failed");
    flip = 1 - flip;
  }
}
BENCHMARK(BM_RenameSheetNamedBy1000Formulas)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// 100 small sheets and 10,000 tracked files under 5 sources.
struct WideProject {
  // Declared before path, whose initialiser reads it.
  fs::path dir = handlers_bench_dir("wide");
  std::string path = (dir / "p.qw").string();

  // Fills the project through a local AppState and closes it again, so the benchmarks can open the
  // file from their own state.
  WideProject() {
    AppState app;
    HandlersBenchServices services;
    if (!cmd::project_create(app, services, path, "Wide")) std::abort();
    for (int s = 0; s < 100; ++s) {
      std::optional<std::string> id;
      auto layouts = [](std::uint32_t first) {
        sp::ImportLayouts out;
        out.columns.push_back({qw::cascade::lang::ColumnSource::user(), std::to_string(first), "A", std::nullopt,
                               std::nullopt, std::nullopt});
        for (int r = 0; r < 20; ++r) out.rows.push_back({{std::to_string(first), std::to_string(r)}});
        return out;
      };
      if (!sp::run_csv_import(app, id, layouts, fmt::format("Sheet {}", s))) std::abort();
    }
    // One write call covers all 30,005 inserts: 5 sources, plus three rows for each of 10,000
    // files. Only database rows are made here; the folders and PDFs they name are not created.
    auto ok = app.with_db_write([&](app::db::WriteTx& tx) -> app::QwResult<void> {
      sql::Connection& c = tx.connection();
      for (int s = 0; s < 5; ++s) {
        const std::string root = (dir / fmt::format("src{}", s)).string();
        if (!c.execute("INSERT INTO sources (id, kind, path, added_at) VALUES (?1, 'folder', ?2, datetime('now'))",
                       fmt::format("s{}", s), root)) {
          std::abort();
        }
        for (int i = 0; i < 2000; ++i) {
          // Unique across sources because i stays below 1,000,000: source 1, file 0 becomes f4240
          // padded with zeros to 64 digits. The same value ties the versions row to its file_paths
          // row.
          const std::string hash = fmt::format("{:064x}", s * 1'000'000 + i);
          const std::string doc = fmt::format("d{}-{}", s, i);
          // Spreads each source over 20 folders of 100 files; i = 1234 lands in
          // f12/sheet-01234.pdf.
          const std::string file = fmt::format("{}/f{:02}/sheet-{:05}.pdf", root, i / 100, i);
          if (!c.execute("INSERT INTO documents (id, display_name) VALUES (?1, ?1)", doc) ||
              !c.execute("INSERT INTO versions (content_hash, document_id, position, created_at) "
                         "VALUES (?1, ?2, 1, 'now')",
                         hash, doc) ||
              !c.execute("INSERT INTO file_paths (content_hash, paths) VALUES (?1, json_array(?2))", hash, file)) {
            std::abort();
          }
        }
      }
      return {};
    });
    if (!ok || !cmd::project_close(app)) std::abort();
  }
  ~WideProject() { fs::remove_all(dir); }
};

WideProject& wide_project() {
  static WideProject p;
  return p;
}

// The same AppState is opened again on each pass, so the untimed close has to succeed before the
// next open.
void BM_ProjectOpen100Sheets10kFiles(benchmark::State& state) {
  WideProject& w = wide_project();
  AppState app;
  HandlersBenchServices services;
  for (auto _ : state) {
    if (!cmd::project_open(app, services, w.path)) state.SkipWithError("open failed");
    state.PauseTiming();
    if (!cmd::project_close(app)) std::abort();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ProjectOpen100Sheets10kFiles)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ProjectCurrent100Sheets10kFiles(benchmark::State& state) {
  WideProject& w = wide_project();
  AppState app;
  HandlersBenchServices services;
  if (!cmd::project_open(app, services, w.path)) std::abort();
  for (auto _ : state) {
    // Opened once before the loop, so this measures re-attaching alone. The check below rejects
    // both an error and a successful result that holds no project.
    auto current = cmd::project_current(app);
    if (!current || !*current) state.SkipWithError("current failed");
  }
  if (!cmd::project_close(app)) std::abort();
}
BENCHMARK(BM_ProjectCurrent100Sheets10kFiles)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
