// Drawing-source speed on real folders: a watcher tick over five sources and
// 100,000 tracked PDFs with nothing changed; importing a folder of 1,000 PDFs
// of 1 MB with one and with four hashing threads; and how long stopping the
// watch loop takes while a tick walks the 100,000 files; importing folders of
// 2,048 and 16,384 small drawings.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "quarrow/commands/sources.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/db/project/initialize.hpp"
#include "quarrow/events.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/caches.hpp"
#include "quarrow/watch/watcher.hpp"
#include "tests/quarrow/support/schema_written.hpp"

namespace {

namespace fs = std::filesystem;
namespace sql = qw::base::sql;
namespace app = qw::app;
namespace db = qw::app::db;

// Accepts and drops each event, so the timings hold no cost of delivering them.
class NullSink final : public app::EventSink {
 public:
  std::expected<void, app::EmitError> emit(std::string_view, std::string_view) override { return {}; }
};

// Counts ingested files so that an import can be checked for completeness. The counter is a plain
// int, so calls to emit must not overlap.
class CountingSink final : public app::EventSink {
 public:
  std::expected<void, app::EmitError> emit(std::string_view name, std::string_view) override {
    if (name == "file-ingested") ++ingested;
    return {};
  }
  int ingested = 0;
};

// Binary mode writes the bytes unchanged. The stream closes on return, so the content has been
// handed to the file system before the caller goes on.
void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

std::string open_error(const app::QwError& e) { return e.message(); }

// A project file and its two connections (project and watcher) in an AppState.
class SourceProject {
 public:
  // A failed step leaves its message in `error_` and ends the setup instead of throwing. Callers
  // must check `error()` before they use the state.
  explicit SourceProject(std::string_view name)
      : dir_(fs::temp_directory_path() / fmt::format("qw_watch_bench_{}_{}", ::getpid(), name)) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string file = (dir_ / "p.qw").string();
    auto conn = db::open_project_connection(file, db::ConnectionProfile::ProjectWriter);
    if (!conn) {
      error_ = open_error(conn.error());
      return;
    }
    // The schema is written through the first connection before the second one is opened on the
    // same file.
    if (auto r = qw::test_support::write_new_project(*conn, "bench"); !r) {
      error_ = r.error().message();
      return;
    }
    state_.set_db(std::move(*conn));
    auto watcher = db::open_project_connection(file, db::ConnectionProfile::ProjectWriter);
    if (!watcher) {
      error_ = open_error(watcher.error());
      return;
    }
    state_.set_watcher_db(std::move(*watcher));
    if (auto r = app::state::hydrate_ignored_paths_cache(state_); !r) error_ = r.error().message();
  }
  // Both connections are dropped before the folder goes, because `state_` itself is destroyed only
  // after this body.
  ~SourceProject() {
    state_.set_db(std::nullopt);
    state_.set_watcher_db(std::nullopt);
    fs::remove_all(dir_);
  }

  // Five sources of `per_source` small PDFs each, every file already tracked.
  void add_tracked_sources(int per_source) {
    auto ok = state_.with_db([&](sql::Connection& c) -> app::QwResult<void> {
      // With 20,000 files per source this transaction holds 300,000 file-related inserts, three
      // for each file. They become visible to the watcher's connection together at the commit.
      QW_ASSIGN_OR_RETURN(auto tx, sql::Transaction::begin(c));
      for (int s = 0; s < 5; ++s) {
        const fs::path root = dir_ / fmt::format("src{}", s);
        (void)c.execute("INSERT INTO sources (id, kind, path, added_at) VALUES (?1, 'folder', ?2, 'now')",
                        fmt::format("s{}", s), root.string());
        for (int i = 0; i < per_source; ++i) {
          // Files are spread 500 to a folder: index 1234 becomes f002/sheet-01234.pdf. The folder
          // is created when its first file comes up, at each multiple of 500.
          const fs::path folder = root / fmt::format("f{:03}", i / 500);
          if (i % 500 == 0) fs::create_directories(folder);
          const fs::path file = folder / fmt::format("sheet-{:05}.pdf", i);
          write_bytes(file, fmt::format("%PDF-1.7\n{}/{}", s, i));
          // The stored hash is a unique number padded to 64 hex digits, not a digest of the file.
          // Source 2, file 5 gives 2000005, which ends in 1e8485. Numbers of different sources
          // stay apart as long as a source has fewer than 1,000,000 files.
          const std::string hash = fmt::format("{:064x}", s * 1'000'000 + i);
          const std::string doc = fmt::format("d{}-{}", s, i);
          (void)c.execute("INSERT INTO documents (id) VALUES (?1)", doc);
          (void)c.execute(
              "INSERT INTO versions (content_hash, document_id, position, created_at) VALUES (?1, ?2, 1, 'now')", hash,
              doc);
          (void)c.execute("INSERT INTO file_paths (content_hash, paths) VALUES (?1, json_array(?2))", hash,
                          file.string());
        }
      }
      QW_TRY(tx.commit());
      return {};
    });
    if (!ok) error_ = ok.error().message();
  }

  const fs::path& dir() const { return dir_; }
  const std::string& error() const { return error_; }
  app::state::AppState& state() { return state_; }

 private:
  fs::path dir_;
  app::state::AppState state_;
  std::string error_;
};

// Shared by the benchmarks that need 100,000 tracked files, five times 20,000. The second static
// runs the fill once, on the first call; the comma expression only gives the void call a value to
// store.
SourceProject& tracked_project() {
  static SourceProject p("tracked");
  static const bool filled = (p.add_tracked_sources(20'000), true);
  (void)filled;
  return p;
}

void BM_WatcherTickUnchanged(benchmark::State& state) {
  SourceProject& p = tracked_project();
  if (!p.error().empty()) return state.SkipWithError(p.error().c_str());
  NullSink sink;
  // The tick is called directly on this thread, without the watch loop. The project was filled
  // before the loop, so its setup is not timed.
  for (auto _ : state) app::watch::watcher_tick(p.state(), sink);
}
BENCHMARK(BM_WatcherTickUnchanged)->Unit(benchmark::kMillisecond)->Iterations(5);

// Stops the loop while its first tick walks the tracked folders.
void BM_StopAndWaitMidWalk(benchmark::State& state) {
  SourceProject& p = tracked_project();
  if (!p.error().empty()) return state.SkipWithError(p.error().c_str());
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration needs a loop of its own, since stopping ends it. Starting it and the pause
    // that lets its tick get under way are kept out of the timing; only the stop is measured.
    auto handle = app::watch::spawn_watch_loop(p.state(), std::make_shared<NullSink>(),
                                               app::watch::WatchTiming{std::chrono::milliseconds(0),
                                                                       std::chrono::milliseconds(250)});
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    state.ResumeTiming();
    handle.stop_and_wait();
  }
}
BENCHMARK(BM_StopAndWaitMidWalk)->Unit(benchmark::kMillisecond)->Iterations(5);

// A folder of 1,000 PDFs of 1 MB imported whole; the argument is the number
// of hashing threads.
void BM_SourcesAddThousandPdfs(benchmark::State& state) {
  const fs::path folder = fs::temp_directory_path() / fmt::format("qw_watch_bench_{}_pdfs", ::getpid());
  fs::remove_all(folder);
  fs::create_directories(folder);
  // One buffer of 1,048,576 bytes serves all the files. Only its first 17 bytes are overwritten,
  // by a header and the file number of equal length, so the size stays fixed while every file has
  // different content.
  std::string body(1 << 20, 'x');
  for (int i = 0; i < 1'000; ++i) {
    const std::string head = fmt::format("%PDF-1.7\n{:08}", i);
    body.replace(0, head.size(), head);
    write_bytes(folder / fmt::format("plan-{:04}.pdf", i), body);
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Every iteration imports into a new project; in a reused one the files would already be known
    // from the previous import.
    auto p = std::make_unique<SourceProject>(fmt::format("add{}", state.range(0)));
    if (!p->error().empty()) return state.SkipWithError(p->error().c_str());
    NullSink sink;
    app::commands::ImportOptions options;
    options.threads = static_cast<std::size_t>(state.range(0));
    state.ResumeTiming();
    auto r = app::commands::sources_add(p->state(), sink, folder.string(), "folder", std::nullopt, options);
    state.PauseTiming();
    if (!r) return state.SkipWithError(r.error().message().c_str());
    // Destroying the project here, while the timer is paused, keeps closing its connections and
    // deleting its folder out of the result. The timer must run again before the next iteration,
    // which starts by pausing it.
    p.reset();
    state.ResumeTiming();
  }
  fs::remove_all(folder);
}
// Wall-clock time is reported because CPU time is by default that of the benchmark's own thread,
// which would leave out work done on the hashing threads.
BENCHMARK(BM_SourcesAddThousandPdfs)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// A folder of small drawings, each its own document, imported whole: the
// argument is the number of files. `us_per_file` should stay flat as the
// folder grows (every file looks up its display name and its path).
void BM_SourcesAddManyDrawings(benchmark::State& state) {
  const auto files = static_cast<int>(state.range(0));
  const fs::path folder = fs::temp_directory_path() / fmt::format("qw_watch_bench_{}_drawing_files{}", ::getpid(), files);
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (int i = 0; i < files; ++i) {
    // The number in the content makes each file distinct, so no two drawings share the same bytes.
    write_bytes(folder / fmt::format("Sheet A-{:05}.pdf", i), fmt::format("%PDF-1.7\n{:08}\n", i));
  }
  // Summed by hand around the import alone, because the per-file figure below is computed inside
  // the function.
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto p = std::make_unique<SourceProject>(fmt::format("drawings{}", files));
    if (!p->error().empty()) return state.SkipWithError(p->error().c_str());
    CountingSink sink;
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto r = app::commands::sources_add(p->state(), sink, folder.string(), "folder", std::nullopt);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    if (!r) return state.SkipWithError(r.error().message().c_str());
    // The count must match exactly, so an import that passes over some files cannot show up as a
    // fast one.
    if (sink.ingested != files) return state.SkipWithError("not every file was ingested");
    p.reset();
    state.ResumeTiming();
  }
  // For example, 2.048 seconds for 2,048 files in one iteration gives 1,000 microseconds per file.
  state.counters["us_per_file"] = seconds * 1e6 / static_cast<double>(files) / static_cast<double>(state.iterations());
  fs::remove_all(folder);
}
// The second folder is eight times the first, so an import whose cost grows faster than the number
// of files shows a higher `us_per_file` there.
BENCHMARK(BM_SourcesAddManyDrawings)->Arg(2048)->Arg(16384)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
