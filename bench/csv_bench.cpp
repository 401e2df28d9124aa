// CSV and profile speed: the preview of a 100,000-row x 8-column file; its
// import end to end (decode, records, the sheet built under the engine lock);
// the peak memory of a preview of a large file, of files of the shapes a
// file picked by mistake has (one endless line, an unclosed quote), and of a
// commit of 100,000
// and 1,000,000 rows x 2 columns (the million with QW_CSV_BENCH_MILLION=1),
// each run in a child process of its own (peak_mb is that process's peak
// resident size; the preview's file is 64 MB by default,
// QW_CSV_BENCH_PREVIEW_MB=1024 makes it 1 GB, written in the temp folder);
// the CSV export of that sheet split into the snapshot solve and the
// formatting with the atomic write; the undo and redo of an import of 10,000
// and 100,000 rows; one number of cells imported 16 and 16,384 columns wide;
// and the read of a 5 MB .bpx profile.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json/write.hpp"
#include "base/sqlite.hpp"
#include "bench/support/peak_rss.hpp"
#include "quarrow/commands/bpx.hpp"
#include "quarrow/commands/csv_export.hpp"
#include "quarrow/commands/csv_import.hpp"
#include "quarrow/commands/export.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/spreadsheet/snapshot.hpp"
#include "quarrow/spreadsheet/undo_runner.hpp"
#include "quarrow/state/app_state.hpp"
#include "tests/quarrow/support/schema_written.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qw::app;

constexpr int kRows = 100000;

fs::path bench_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / fmt::format("qw_csv_bench_{}", ::getpid());
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

std::string write_csv_file(int rows) {
  const std::string p = (bench_dir() / fmt::format("rows_{}.csv", rows)).string();
  std::ofstream out(p, std::ios::binary);
  out << "Item,Qty,Width,Height,Unit,Code,When,Note\n";
  for (int i = 0; i < rows; ++i) {
    out << fmt::format("Item {},{},{}.5,{}.25,m,{:05},2024-01-{:02},\"note, {}\"\n", i, i % 977, i % 31, i % 17,
                       i % 100000, 1 + i % 28, i);
  }
  return p;
}

const std::string& csv_file() {
  static const std::string path = write_csv_file(kRows);
  return path;
}

commands::CsvImportOptions import_options(std::string name) {
  using commands::CsvColType;
  return {std::move(name),
          commands::CsvEncoding::Utf8,
          commands::CsvDelimiter::Comma,
          true,
          {{"Item", CsvColType::String, {}, {}},
           {"Qty", CsvColType::Number, commands::CsvDialect::English, {}},
           {"Width", CsvColType::Number, commands::CsvDialect::English, {}},
           {"Height", CsvColType::Number, commands::CsvDialect::English, {}},
           {"Unit", CsvColType::String, {}, {}},
           {"Code", CsvColType::String, {}, {}},
           {"When", CsvColType::Date, {}, "YYYY-MM-DD"},
           {"Note", CsvColType::String, {}, {}}}};
}

struct OpenProject {
  std::string path;
  state::AppState app;
  explicit OpenProject(const std::string& name) : path((bench_dir() / name).string()) {
    fs::remove(path);
    auto conn = db::open_project_connection(path, db::ConnectionProfile::ProjectWriter);
    if (!conn || !qw::test_support::write_schema(*conn)) std::abort();
    app.set_db(std::move(*conn));
    app.set_project_path(path);
  }
};

void BM_CsvPreview(benchmark::State& st) {
  const std::string& path = csv_file();
  for (auto _ : st) {
    auto p = commands::csv_import_preview(path);
    if (!p) st.SkipWithError(p.error().message().c_str());
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_CsvPreview)->Unit(benchmark::kMillisecond);

void BM_CsvImport(benchmark::State& st) {
  const std::string& path = csv_file();
  int n = 0;
  for (auto _ : st) {
    st.PauseTiming();
    OpenProject project(fmt::format("import_{}.qw", n++));
    st.ResumeTiming();
    auto sheet = commands::csv_import(project.app, path, import_options("Rows"));
    if (!sheet) st.SkipWithError(sheet.error().message().c_str());
  }
}
BENCHMARK(BM_CsvImport)->Unit(benchmark::kMillisecond)->Iterations(3);

// The import of one number of cells (49,152) laid out wide or narrow: 3 rows
// of 16,384 columns (the widest file the preview accepts) against 3,072 rows
// of 16. An import costs what its cells cost at every width: the wide one
// should take at most 3 times the narrow one's time (or 2 s, whichever is
// more). `cells` is the count imported.
void BM_CsvImportByWidth(benchmark::State& st) {
  const int rows = static_cast<int>(st.range(0));
  const int columns = static_cast<int>(st.range(1));
  const std::string path = (bench_dir() / fmt::format("width_{}x{}.csv", rows, columns)).string();
  commands::CsvImportOptions options{"Wide", commands::CsvEncoding::Utf8, commands::CsvDelimiter::Comma, true, {}};
  {
    std::ofstream out(path, std::ios::binary);
    std::string line;
    for (int c = 0; c < columns; ++c) {
      line += fmt::format("{}H{}", c == 0 ? "" : ",", c);
      options.columns.push_back(
          {fmt::format("H{}", c), commands::CsvColType::Number, commands::CsvDialect::English, {}});
    }
    out << line << "\n";
    for (int r = 0; r < rows; ++r) {
      line.clear();
      for (int c = 0; c < columns; ++c) line += fmt::format("{}{}", c == 0 ? "" : ",", r * columns + c);
      out << line << "\n";
    }
  }
  int n = 0;
  for (auto _ : st) {
    st.PauseTiming();
    OpenProject project(fmt::format("width_{}x{}_{}.qw", rows, columns, n++));
    st.ResumeTiming();
    auto sheet = commands::csv_import(project.app, path, options);
    if (!sheet) st.SkipWithError(sheet.error().message().c_str());
  }
  st.counters["cells"] = static_cast<double>(rows) * columns;
}
BENCHMARK(BM_CsvImportByWidth)
    ->Args({3072, 16})
    ->Args({3, 16384})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

// Undo of an import (its rows, columns and sheet taken out) and the redo that
// puts it back, timed apart on the same project: time is the undo's,
// redo_ms the redo's, undo_per_row_us the undo's time per imported row.
void BM_CsvImportUndoRedo(benchmark::State& st) {
  const int rows = static_cast<int>(st.range(0));
  const std::string path = write_csv_file(rows);
  OpenProject project(fmt::format("undo_{}.qw", rows));
  auto sheet = commands::csv_import(project.app, path, import_options("Rows"));
  if (!sheet) {
    st.SkipWithError(sheet.error().message().c_str());
    return;
  }
  double undo_s = 0, redo_s = 0;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    auto undone = spreadsheet::run_undo_redo(project.app, spreadsheet::ReplayDirection::Undo);
    auto t1 = std::chrono::steady_clock::now();
    auto redone = spreadsheet::run_undo_redo(project.app, spreadsheet::ReplayDirection::Redo);
    auto t2 = std::chrono::steady_clock::now();
    if (!undone || !redone) st.SkipWithError("undo or redo failed");
    const double u = std::chrono::duration<double>(t1 - t0).count();
    undo_s += u;
    redo_s += std::chrono::duration<double>(t2 - t1).count();
    st.SetIterationTime(u);
  }
  const auto n = static_cast<double>(st.iterations());
  st.counters["redo_ms"] = redo_s / n * 1e3;
  st.counters["undo_per_row_us"] = undo_s / n / rows * 1e6;
  st.counters["undo_over_redo"] = undo_s / redo_s;
}
// Repeated, each repetition on a fresh import: single runs swing widely on a
// loaded machine, so read the medians.
BENCHMARK(BM_CsvImportUndoRedo)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(3);

OpenProject& imported_project() {
  static OpenProject* project = [] {
    auto* p = new OpenProject("export.qw");
    auto sheet = commands::csv_import(p->app, csv_file(), import_options("Rows"));
    if (!sheet) std::abort();
    return p;
  }();
  return *project;
}

void BM_CsvExportSnapshotSolve(benchmark::State& st) {
  OpenProject& p = imported_project();
  for (auto _ : st) {
    auto read = commands::read_csv_export_grid(p.app, p.path, "1");
    if (!read) st.SkipWithError(read.error().message().c_str());
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_CsvExportSnapshotSolve)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CsvExportFormatAndWrite(benchmark::State& st) {
  OpenProject& p = imported_project();
  auto read = commands::read_csv_export_grid(p.app, p.path, "1");
  if (!read) std::abort();
  const std::string dest = (bench_dir() / "out.csv").string();
  for (auto _ : st) {
    st.PauseTiming();
    commands::CsvExportGrid grid = *read;  // the build takes the grid's texts
    st.ResumeTiming();
    const std::string bytes = commands::build_csv_export(std::move(grid), commands::CsvDialect::European, true);
    if (!commands::write_export_atomic(dest, bytes)) st.SkipWithError("write failed");
  }
}
BENCHMARK(BM_CsvExportFormatAndWrite)->Unit(benchmark::kMillisecond);

void BM_BpxRead5MB(benchmark::State& st) {
  static const std::string text = [] {
    std::string t = "<?xml version=\"1.0\"?><RevuProfile Version=\"2\"><Record Key=\"MarkupList\"><CustomColumns>";
    for (int i = 0; t.size() < 5u << 20; ++i) {
      t += fmt::format(
          "<BSIColumnItem Index=\"{0}\" Subtype=\"Choice\"><Name>Column &amp; {0}</Name><DisplayOrder>{0}"
          "</DisplayOrder><Items><Item Index=\"0\"><Value>A</Value><Number>1.5</Number></Item><Item Index=\"1\">"
          "<Value>B</Value><Default>True</Default></Item></Items></BSIColumnItem>\n",
          i);
    }
    return t + "</CustomColumns></Record></RevuProfile>";
  }();
  for (auto _ : st) {
    auto p = commands::read_bpx_profile(text);
    if (!p) st.SkipWithError(p.error().display().c_str());
    benchmark::DoNotOptimize(p);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_BpxRead5MB)->Unit(benchmark::kMillisecond);

// Runs `work` in a child process; the iteration's time is the child's, and
// the counters say its peak resident size and the processor time it used
// (cpu_s, user and system: steadier than the time on a loaded machine). The
// child's exit status says whether the work held.
template <class Work>
void run_in_child(benchmark::State& st, Work work) {
  double peak_kb = 0, cpu_s = 0;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(work() ? 0 : 1);
    int status = 0;
    struct rusage usage {};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      st.SkipWithError("the child failed");
      return;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    st.SetIterationTime(s);
    peak_kb = std::max(peak_kb, static_cast<double>(usage.ru_maxrss));
    for (const timeval& t : {usage.ru_utime, usage.ru_stime}) {
      cpu_s += static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    }
  }
  st.counters["peak_mb"] = peak_kb / 1024;
  st.counters["cpu_s"] = cpu_s / static_cast<double>(st.iterations());
}

// The preview of a file of rows like the import's, of QW_CSV_BENCH_PREVIEW_MB
// megabytes (64 unless set): bounded memory whatever the size.
void BM_CsvPreviewPeakMemory(benchmark::State& st) {
  const char* env = std::getenv("QW_CSV_BENCH_PREVIEW_MB");
  const std::uint64_t megabytes = env != nullptr && std::atoi(env) > 0 ? static_cast<std::uint64_t>(std::atoi(env)) : 64;
  const std::string path = (bench_dir() / fmt::format("preview_{}mb.csv", megabytes)).string();
  {
    std::ofstream out(path, std::ios::binary);
    std::string block = "Item,Qty,Width,Height,Unit,Code,When,Note\n";
    std::uint64_t written = 0;
    for (int i = 0; written < megabytes << 20; ++i) {
      block += fmt::format("Item {},{},{}.5,{}.25,m,{:05},2024-01-{:02},\"note, {}\"\n", i, i % 977, i % 31, i % 17,
                           i % 100000, 1 + i % 28, i);
      if (block.size() >= (1u << 20)) {
        out << block;
        written += block.size();
        block.clear();
      }
    }
    out << block;
  }
  run_in_child(st, [&] {
    auto p = commands::csv_import_preview(path);
    return p && p->total_rows > 1;
  });
  st.counters["file_mb"] = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
  std::filesystem::remove(path);
}
BENCHMARK(BM_CsvPreviewPeakMemory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The preview of files picked by mistake, by shape, each in a child process:
// peak_over_idle_mb (the child's peak resident size over its size before the
// preview), refused (1 when the preview refused the file as too wide), and
// the time. The shapes: 0, one line of 2,228,224 fields of "abcdefgh" (19
// MB); 1, the same line over 60 MB; 2, 2,097,152 columns x 4 rows (24 MB);
// 3, "1,\"" and a quote never closed over 300 MB; 4, the widest file a
// preview takes, 51 rows x 16,384 columns of 300-byte fields (240 MB); 5,
// ordinary rows (64 MB), the control.
void BM_CsvPreviewPeakByShape(benchmark::State& st) {
  const auto shape = static_cast<int>(st.range(0));
  const std::string path = (bench_dir() / fmt::format("shape_{}.csv", shape)).string();
  {
    std::ofstream out(path, std::ios::binary);
    const auto repeat = [&](std::string_view piece, std::uint64_t bytes) {
      std::string block;
      while (block.size() < (1u << 20)) block += piece;
      for (std::uint64_t written = 0; written < bytes; written += block.size()) out << block;
    };
    switch (shape) {
      case 0: repeat("abcdefgh,", std::uint64_t{2228224} * 9); break;
      case 1: repeat("abcdefgh,", std::uint64_t{60} << 20); break;
      case 2:
        for (int r = 0; r < 4; ++r) {
          repeat("ab,", std::uint64_t{2097152} * 3);
          out << "\n";
        }
        break;
      case 3:
        out << "1,\"";
        repeat("abcdefgh", std::uint64_t{300} << 20);
        break;
      case 4: {
        std::string line;
        for (int c = 0; c < 16384; ++c) line += (c ? "," : "") + std::string(300, static_cast<char>('a' + c % 26));
        line += "\n";
        for (int r = 0; r < 51; ++r) out << line;
        break;
      }
      default: {
        std::string block = "Item,Qty,Width,Height,Unit,Code,When,Note\n";
        for (int i = 0; block.size() < (64u << 20); ++i) {
          block += fmt::format("Item {},{},{}.5,{}.25,m,{:05},2024-01-{:02},\"note, {}\"\n", i, i % 977, i % 31,
                               i % 17, i % 100000, 1 + i % 28, i);
        }
        out << block;
      }
    }
  }
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  run_in_child(st, [&] {
    ::close(fds[0]);
    const double idle = qw::bench::rss_kib();
    qw::bench::reset_peak_rss();
    auto p = commands::csv_import_preview(path);
    // The answer as the command writes it counts too.
    if (p) benchmark::DoNotOptimize(qw::base::json::to_string(*p));
    const double figures[2] = {qw::bench::peak_rss_kib() - idle, p ? 0.0 : 1.0};
    const bool refused_as_wide = !p && p.error().message().find("too wide") != std::string::npos;
    const bool wrote = ::write(fds[1], figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
    return (p.has_value() || refused_as_wide) && wrote;
  });
  ::close(fds[1]);
  double figures[2] = {0, 0};
  if (::read(fds[0], figures, sizeof figures) == static_cast<ssize_t>(sizeof figures)) {
    st.counters["peak_over_idle_mb"] = figures[0] / 1024;
    st.counters["refused"] = figures[1];
  }
  ::close(fds[0]);
  st.counters["file_mb"] = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
  std::filesystem::remove(path);
}
BENCHMARK(BM_CsvPreviewPeakByShape)->DenseRange(0, 5)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The commit of a file of `rows` rows x 2 columns (1,000,000 rows: about
// 15 MB), end to end on the blocking pool's road, in a child process: time,
// peak_mb (the child's peak resident size), idle_mb (its resident size
// before the commit), peak_over_idle_mb, and kept_over_idle_mb (its resident
// size once the commit returned, the project still open, over idle). The
// million rows run only with QW_CSV_BENCH_MILLION=1.
void BM_CsvImportCommitMemory(benchmark::State& st) {
  const auto rows = static_cast<int>(st.range(0));
  if (rows > 100000 && std::getenv("QW_CSV_BENCH_MILLION") == nullptr) {
    st.SkipWithError("set QW_CSV_BENCH_MILLION=1 to run the million rows");
    return;
  }
  const std::string path = (bench_dir() / fmt::format("commit_{}.csv", rows)).string();
  {
    std::ofstream out(path, std::ios::binary);
    std::string block = "Name,Qty\n";
    for (int i = 0; i < rows; ++i) block += fmt::format("r{},{}\n", i, i % 1000);
    out << block;
  }
  using commands::CsvColType;
  const commands::CsvImportOptions options{
      "Commit",
      commands::CsvEncoding::Utf8,
      commands::CsvDelimiter::Comma,
      true,
      {{"Name", CsvColType::String, {}, {}}, {"Qty", CsvColType::Number, commands::CsvDialect::English, {}}}};
  const std::string project_name = fmt::format("commit_{}.qw", rows);
  // The child writes its figures (KiB) into a pipe for the parent to read.
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  run_in_child(st, [&] {
    ::close(fds[0]);
    OpenProject project(project_name);
    const double idle = qw::bench::rss_kib();
    qw::bench::reset_peak_rss();
    auto work = commands::csv_import_work(project.app, path, options);
    auto sheet = work.work();
    const double figures[3] = {idle, qw::bench::peak_rss_kib(), qw::bench::rss_kib()};
    const bool wrote = ::write(fds[1], figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
    return sheet.has_value() && wrote;
  });
  ::close(fds[1]);
  double figures[3] = {0, 0, 0};
  if (::read(fds[0], figures, sizeof figures) == static_cast<ssize_t>(sizeof figures)) {
    st.counters["idle_mb"] = figures[0] / 1024;
    st.counters["peak_over_idle_mb"] = (figures[1] - figures[0]) / 1024;
    st.counters["kept_over_idle_mb"] = (figures[2] - figures[0]) / 1024;
  }
  ::close(fds[0]);
  st.counters["file_mb"] = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
  std::filesystem::remove(path);
  // A million rows leave a project of several hundred megabytes.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(bench_dir() / (project_name + suffix));
}
BENCHMARK(BM_CsvImportCommitMemory)
    ->Arg(100000)
    ->Arg(1000000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
