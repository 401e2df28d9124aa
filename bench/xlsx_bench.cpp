// XLSX export speed on the work and totals sheets (N = 100,000 rows of Work):
// the point-in-time read with the cold solve of both sheets; the translation
// of every formula cell (parse once per distinct text, translate per cell)
// into a sheet that keeps nothing; the workbook written and saved, the
// translation included; and the whole export. Each reports the process's
// peak resident memory.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "bench/support/peak_rss.hpp"
#include "cascade/engine/layout.hpp"
#include "quarrow/commands/xlsx.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/spreadsheet/snapshot.hpp"
#include "quarrow/state/app_state.hpp"
#include "tests/cascade/support/work_totals_sheet.hpp"
#include "tests/quarrow/support/schema_written.hpp"

namespace {

namespace fs = std::filesystem;
namespace sql = qw::base::sql;
namespace lang = qw::cascade::lang;
using namespace qw::app;

constexpr std::uint32_t kRows = 100000;

// Owns a temporary directory that holds the database and the workbooks the benchmarks write. The
// process id in its name keeps concurrent runs apart, and the destructor deletes it with all it
// holds.
struct XlsxBenchFile {
  fs::path dir;
  std::string path;
  XlsxBenchFile() {
    dir = fs::temp_directory_path() / fmt::format("qw_xlsx_bench_{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "p.qw").string();
    auto conn = sql::Connection::open(path);
    // There is no benchmark state to report an error through here, so a failed set-up ends the
    // process.
    if (!conn) std::abort();
    (void)conn->execute_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
    if (!qw::test_support::write_schema(*conn)) std::abort();
    qw::test_support::write_work_and_totals(*conn, kRows);
  }
  ~XlsxBenchFile() { fs::remove_all(dir); }
};

// One file serves the whole process: the static is built on the first call and removed at normal
// exit.
const XlsxBenchFile& xlsx_bench_file() {
  static const XlsxBenchFile file;
  return file;
}

// What the export reads of both sheets.
struct XlsxBenchRead {
  std::map<std::string, std::vector<db::WorksheetColumn>> columns;
  std::map<std::string, qw::cascade::engine::SheetLayout> layouts;
  std::map<std::string, std::vector<lang::CellSnapshot>> cells;
};

// Both sheets are read inside one callback on one connection; the first error ends the read and is
// returned instead of a partial result.
QwResult<XlsxBenchRead> xlsx_bench_read(state::AppState& app) {
  return spreadsheet::with_export_read(app, xlsx_bench_file().path, [](sql::Connection& conn) -> QwResult<XlsxBenchRead> {
    XlsxBenchRead read;
    for (const char* id : {"work", "totals"}) {
      QW_ASSIGN_OR_RETURN(auto cols, db::list_worksheet_columns(conn, id));
      QW_ASSIGN_OR_RETURN(auto layout, spreadsheet::read_sheet_layout_ids(conn, id));
      QW_ASSIGN_OR_RETURN(auto cells, spreadsheet::solve_sheet_snapshot(conn, id, nullptr, true));
      read.columns.emplace(id, std::move(cols));
      read.layouts.emplace(id, std::move(layout));
      read.cells.emplace(id, std::move(cells));
    }
    return read;
  });
}

// Looks layouts up in the read by sheet id. It keeps only a reference and hands out pointers into
// the map, so the read must outlive it.
class XlsxBenchLayouts final : public lang::LayoutLookup {
 public:
  explicit XlsxBenchLayouts(const XlsxBenchRead& read) : read_(read) {}
  const lang::LayoutView* find(std::string_view id) const override {
    const auto it = read_.layouts.find(std::string(id));
    return it == read_.layouts.end() ? nullptr : &it->second;
  }

 private:
  const XlsxBenchRead& read_;
};

// The project view the export builds, for the two sheets.
struct XlsxBenchProject {
  // Fills two mirrored maps from the column labels: a column c1 labelled Qty gives Qty -> c1 in
  // label_index and c1 -> Qty in display_labels. Columns without a label enter neither.
  explicit XlsxBenchProject(const XlsxBenchRead& read) : layouts(read) {
    for (const auto& [id, cols] : read.columns) {
      for (const auto& c : cols) {
        if (!c.label) continue;
        label_index[id].emplace(*c.label, c.id);
        display_labels[id].emplace(c.id, *c.label);
      }
    }
    // The view points at members of this same object, so a project must stay where it was built: a
    // copy's view would still point into the original.
    view.layouts = &layouts;
    view.label_index = &label_index;
    view.display_labels = &display_labels;
    view.sheet_ids = &sheet_ids;
    view.sheet_names = &names;
  }
  XlsxBenchLayouts layouts;
  qw::cascade::xlsx::SheetColumns label_index;
  lang::LabelsBySheet display_labels;
  // The keys here are upper-cased sheet names leading to ids, while names goes from id to tab
  // title: work is written as Work.
  lang::NameMap sheet_ids{{"WORK", "work"}, {"TOTALS", "totals"}};
  lang::NameMap names{{"work", "Work"}, {"totals", "Totals"}};
  commands::XlsxProjectView view;
};

// Takes every cell and keeps nothing: the translation alone is measured.
class XlsxDiscardingSheet final : public commands::XlsxSheetWriter {
 public:
  std::size_t formulas = 0;
  QwResult<void> string(std::uint32_t, std::uint32_t, std::string_view) override { return {}; }
  QwResult<void> number(std::uint32_t, std::uint32_t, double) override { return {}; }
  QwResult<void> boolean(std::uint32_t, std::uint32_t, bool) override { return {}; }
  QwResult<void> formula(std::uint32_t, std::uint32_t, std::string_view f, const commands::XlsxFormulaResult&) override {
    // An empty text adds nothing; array formulas are forwarded here, so one counter covers both
    // kinds.
    formulas += f.empty() ? 0 : 1;
    return {};
  }
  QwResult<void> array_formula(std::uint32_t row, std::uint32_t col, std::string_view f,
                               const commands::XlsxFormulaResult& result) override {
    return formula(row, col, f, result);
  }
};

// Shares one solved read between the translate and write benchmarks, which fetch it before their
// timed loops. The AppState used for the read is gone by the time the result is used.
const XlsxBenchRead& xlsx_bench_cached_read() {
  static const XlsxBenchRead read = [] {
    state::AppState app;
    auto r = xlsx_bench_read(app);
    if (!r) std::abort();
    return std::move(*r);
  }();
  return read;
}

void BM_XlsxReadWithSolve(benchmark::State& state) {
  state::AppState app;
  std::size_t cells = 0;
  for (auto _ : state) {
    auto read = xlsx_bench_read(app);
    if (!read) {
      // SkipWithError does not leave a range-based loop by itself; the return does.
      state.SkipWithError(read.error().message().c_str());
      return;
    }
    cells = read->cells["work"].size() + read->cells["totals"].size();
  }
  state.counters["cells"] = static_cast<double>(cells);
  // The peak belongs to the process, so it also covers benchmarks that ran earlier in the same
  // run; 524288 KiB is reported as 512.
  state.counters["peak_rss_mb"] = qw::bench::peak_rss_kib() / 1024.0;
}
// The count is fixed at three, so the library does not repeat the work to reach a minimum time.
BENCHMARK(BM_XlsxReadWithSolve)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_XlsxTranslate(benchmark::State& state) {
  const XlsxBenchRead& read = xlsx_bench_cached_read();
  const XlsxBenchProject project(read);
  std::size_t formulas = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counter gives the formulas of one pass and not the sum of three.
    formulas = 0;
    for (const char* id : {"work", "totals"}) {
      XlsxDiscardingSheet sheet;
      // Both sheets get the same project view, which describes the two together, so a reference
      // from one to the other can be resolved.
      auto r = commands::write_sheet_to_workbook(sheet, read.columns.at(id), read.layouts.at(id), read.cells.at(id),
                                                 id, project.view);
      if (!r) {
        state.SkipWithError(r.error().message().c_str());
        return;
      }
      formulas += sheet.formulas;
    }
  }
  state.counters["formulas"] = static_cast<double>(formulas);
  state.counters["peak_rss_mb"] = qw::bench::peak_rss_kib() / 1024.0;
}
BENCHMARK(BM_XlsxTranslate)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_XlsxWriteAndSave(benchmark::State& state) {
  const XlsxBenchRead& read = xlsx_bench_cached_read();
  const XlsxBenchProject project(read);
  const std::string dest = (xlsx_bench_file().dir / "write.xlsx").string();
  for (auto _ : state) {
    auto wb = commands::XlsxWorkbook::create(dest);
    if (!wb) {
      state.SkipWithError(wb.error().message().c_str());
      return;
    }
    for (const char* id : {"work", "totals"}) {
      auto sheet = wb->add_sheet(project.names.at(id));
      if (!sheet) {
        state.SkipWithError(sheet.error().message().c_str());
        return;
      }
      auto r = commands::write_sheet_to_workbook(**sheet, read.columns.at(id), read.layouts.at(id),
                                                 read.cells.at(id), id, project.view);
      if (!r) {
        state.SkipWithError(r.error().message().c_str());
        return;
      }
    }
    if (auto saved = wb->save(); !saved) {
      state.SkipWithError(saved.error().message().c_str());
      return;
    }
  }
  // Read after the loop, so this is the size of the last saved file; 3145728 bytes give 3.
  state.counters["file_mb"] = static_cast<double>(fs::file_size(dest)) / (1024.0 * 1024.0);
  state.counters["peak_rss_mb"] = qw::bench::peak_rss_kib() / 1024.0;
}
BENCHMARK(BM_XlsxWriteAndSave)->Unit(benchmark::kMillisecond)->Iterations(3);

// Hands the exporter the database path instead of the cached read. Naming the destination already
// creates the database, so its set-up falls before the timed loop.
void BM_XlsxWholeExport(benchmark::State& state) {
  state::AppState app;
  const std::string dest = (xlsx_bench_file().dir / "export.xlsx").string();
  for (auto _ : state) {
    auto r = commands::export_xlsx(app, xlsx_bench_file().path, commands::XlsxExportRequest{{"work", "totals"}, dest});
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
  }
  state.counters["peak_rss_mb"] = qw::bench::peak_rss_kib() / 1024.0;
}
BENCHMARK(BM_XlsxWholeExport)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
