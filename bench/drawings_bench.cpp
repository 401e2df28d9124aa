// Speed of the drawing stores: hashing a large PDF, building the file tree of
// a large project and searching its documents.
//
// The 200 MB file and the project file are made in a temporary folder on
// first use and removed when the benchmark exits. The system's `sha256sum`
// hashes the same file in the same run, as a yardstick for the hash figure.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "base/crypto.hpp"
#include "base/json/codec.hpp"
#include "base/sqlite.hpp"
#include "quarrow/db/documents/ingest.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/db/sources/tree.hpp"
#include "tests/quarrow/support/schema_written.hpp"

namespace {

namespace fs = std::filesystem;
namespace db = qw::app::db;
namespace sql = qw::base::sql;

// Not a whole number of 1 MiB blocks: 190 full blocks make 199,229,440 bytes, so the last write in
// big_pdf() is cut to 770,560.
constexpr std::size_t kBigFileBytes = 200'000'000;
constexpr int kSources = 5;
constexpr int kPaths = 100'000;

// Both fixtures are built lazily, so a run filtered to one benchmark pays only for the data it
// uses.
class Workspace {
 public:
  static Workspace& get() {
    // Built on the first call and shared by the benchmarks after it. The destructor runs at normal
    // exit; std::abort() skips it, so a failed setup leaves the folder behind.
    static Workspace w;
    return w;
  }
  ~Workspace() {
    // The connection goes before the folder that holds its database. The error_code overload then
    // keeps a failed removal from throwing out of the destructor.
    conn_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const fs::path& big_pdf() {
    // An empty path means the file has not been made yet. The stream closes at the end of this
    // block, so the data is flushed before a caller sees the path.
    if (big_path_.empty()) {
      big_path_ = dir_ / "big.pdf";
      std::ofstream out(big_path_, std::ios::binary);
      std::string block(1 << 20, '\0');
      // The seed must not be zero, because xorshift would then yield nothing but zeros.
      std::uint32_t x = 2463534242u;  // xorshift: incompressible, repeatable
      for (char& c : block) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
      }
      block.replace(0, 9, "%PDF-1.7\n");
      for (std::size_t written = 0; written < kBigFileBytes; written += block.size()) {
        const std::size_t n = std::min(block.size(), kBigFileBytes - written);
        out.write(block.data(), static_cast<std::streamsize>(n));
        // Byte 9 is the first after the nine-byte header, which therefore stays intact. It is set
        // after the write, so block 1 carries 0 and block 190 carries 189, all within one byte.
        block[9] = static_cast<char>(written >> 20);  // no two blocks alike
      }
    }
    return big_path_;
  }

  // 100,000 versions, each its own document, spread over five folder sources
  // as <root>/level-<a>/disc-<b>/Sheet <n>.pdf (200 folders of 100 files each).
  sql::Connection& project() {
    if (conn_) return *conn_;
    auto c = sql::Connection::open((dir_ / "bench.qw").string());
    if (!c) std::abort();
    conn_.emplace(std::move(*c));
    auto& conn = *conn_;
    // The project connection's settings: WAL, memory-mapped reads, a 64 MiB page cache.
    if (!conn.execute_batch("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                            "PRAGMA mmap_size = 1073741824; PRAGMA cache_size = -65536;"))
      std::abort();
    if (!qw::test_support::write_schema(conn)) std::abort();
    auto tx = sql::Transaction::begin(conn);
    if (!tx) std::abort();
    for (int s = 0; s < kSources; ++s) {
      const std::string id = "source-" + std::to_string(s);
      if (!conn.execute("INSERT INTO sources (id, kind, path, label, added_at) VALUES (?1, 'folder', ?2, ?3, ?4)", id,
                        "/data/jobs/job-" + std::to_string(s), "Job " + std::to_string(s), std::to_string(s)))
        std::abort();
    }
    for (int i = 0; i < kPaths; ++i) {
      const int s = i % kSources;
      // For i = 4242, s is 2 and within is 848, which gives job-2/level-8/disc-4/Sheet 4242.pdf.
      const int within = i / kSources;
      const std::string name = "Sheet " + std::to_string(i);
      const std::string doc = "doc-" + std::to_string(i);
      // No PDF is written for these rows. The name is hashed instead, and since each name is
      // unique, each version gets its own hash.
      const std::string hash = qw::base::sha256_hex(name);
      const std::string path = "/data/jobs/job-" + std::to_string(s) + "/level-" + std::to_string(within % 10) +
                               "/disc-" + std::to_string((within / 10) % 20) + "/" + name + ".pdf";
      // The document goes in before the version that carries its id, as foreign keys are enforced
      // on this connection.
      if (!conn.execute("INSERT INTO documents (id, display_name) VALUES (?1, ?2)", doc, name) ||
          !conn.execute("INSERT INTO versions (content_hash, document_id, position, created_at) "
                        "VALUES (?1, ?2, 1, '2024-01-01')",
                        hash, doc) ||
          !conn.execute("INSERT INTO file_paths (content_hash, paths) VALUES (?1, ?2)", hash,
                        qw::base::json::to_string(std::vector<std::string>{path})))
        std::abort();
    }
    if (!tx->commit()) std::abort();
    return conn;
  }

 private:
  Workspace() {
    std::string pattern = (fs::temp_directory_path() / "qw_drawings_bench_XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and pattern holds the real
    // folder name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
  }
  fs::path dir_;
  fs::path big_path_;
  std::optional<sql::Connection> conn_;
};

void BM_HashFile200MB(benchmark::State& state) {
  // Fetched before the loop so that writing the file is not timed.
  const fs::path& file = Workspace::get().big_pdf();
  for (auto _ : state) {
    auto h = db::hash_file(file);
    if (!h) state.SkipWithError(h.error().message().c_str());
    benchmark::DoNotOptimize(h);
  }
  // Widened before multiplying: 11 iterations already come to 2.2 billion bytes, more than 32
  // signed bits hold.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBigFileBytes));
  state.SetLabel(file.string());
}
BENCHMARK(BM_HashFile200MB)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// POSIX leaves it to the program to declare environ. C linkage makes this the process's own
// variable despite the unnamed namespace.
extern "C" char** environ;

// The same file through `sha256sum` (a child process, output discarded).
void BM_Sha256sumTool200MB(benchmark::State& state) {
  const std::string file = Workspace::get().big_pdf().string();
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Redirects descriptor 1 in the child only; the benchmark's own output is unaffected.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char tool[] = "sha256sum";
    char* argv[] = {tool, const_cast<char*>(file.c_str()), nullptr};
    pid_t pid = 0;
    const int err = posix_spawnp(&pid, tool, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // err is tested first because pid is not usable after a failed spawn, and waitpid with 0 would
    // wait for any child in the process group. WEXITSTATUS has meaning only once WIFEXITED holds.
    if (err != 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("sha256sum did not run");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBigFileBytes));
}
// Wall time is essential here: the hashing happens in a child, whose work the benchmark's own CPU
// time would miss.
BENCHMARK(BM_Sha256sumTool200MB)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_BuildFileTree100k(benchmark::State& state) {
  auto& conn = Workspace::get().project();
  const bool ghosts = state.range(0) != 0;
  (void)db::build_file_tree(conn, ghosts);  // warm the page cache and the allocator
  for (auto _ : state) {
    auto t = db::build_file_tree(conn, ghosts);
    if (!t) state.SkipWithError(t.error().message().c_str());
    benchmark::DoNotOptimize(t);
  }
}
// Registers two runs, with ghosts false for 0 and true for 1.
BENCHMARK(BM_BuildFileTree100k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SearchDocuments100k(benchmark::State& state, const char* query) {
  auto& conn = Workspace::get().project();
  std::size_t found = 0;
  (void)db::search_documents(conn, query);  // warm the page cache
  for (auto _ : state) {
    auto r = db::search_documents(conn, query);
    if (!r) state.SkipWithError(r.error().message().c_str());
    // Keeps the last iteration's count, reported below so that a change in speed can be told from
    // a change in matches.
    found = r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["results"] = static_cast<double>(found);
}
// Eleven names contain this text when case is ignored: Sheet 4242 itself and Sheet 42420 to Sheet
// 42429.
BENCHMARK_CAPTURE(BM_SearchDocuments100k, one_sheet, "sheet 4242")->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_SearchDocuments100k, every_sheet, "SHEET")->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
