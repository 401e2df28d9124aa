// Speed of the shell services: the qwfile scheme serving one 200 MB drawing
// and 64 requests for a 20 MB drawing at once, a lookup of a 1.3 MB script in
// the embedded assets, a diagnostics bundle of five 4 MiB logs, and the
// command bridge: a ping's round trip over the socket (p50/p99), events
// streamed to one client, and start-up to a served project of 100 sheets.
//
// Files live in a temporary folder made on first use and removed at exit.
// "peak_rss_MB" is the process's peak resident size after the run: run one
// benchmark per process (--benchmark_filter) to read it for that one alone.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <brotli/encode.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/app_project.hpp"
#include "bench/support/peak_rss.hpp"

#include "base/json/codec.hpp"
#include "base/log.hpp"
#include "quarrow/commands/diagnostics.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/db/documents/ingest.hpp"
#include "quarrow/db/project/initialize.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/commands/ws_sheets.hpp"
#include "shell/bridge.hpp"
#include "shell/qwfile_scheme.hpp"
#include "shell/shell_app.hpp"
#include "shell/web_assets.hpp"
#include "tests/quarrow/support/schema_written.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qw;

// One shared set of bench files for the process. The constructor makes only the empty folder; the
// drawings and the project wait for state(), so a run that needs just dir(), such as the
// diagnostics one, doesn't write 220 MB first.
class ShellBenchFiles {
 public:
  // A function-local static is built at the first call and destroyed at normal exit, which removes
  // the folder. std::abort() skips that destructor, so an aborted run leaves its folder behind.
  static ShellBenchFiles& get() {
    static ShellBenchFiles w;
    return w;
  }
  ~ShellBenchFiles() {
    // The state holds the connection to bench.qw, so it goes before the folder does; left to
    // member destruction, it would close only after this body. The error_code overload keeps
    // remove_all from throwing out of a destructor.
    state_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A project with one 200 MB drawing and one 20 MB drawing, each under the
  // hash of its bytes: the scheme serves a file only while it holds them.
  app::state::AppState& state() {
    // The benchmark functions may be entered several times while the iteration count is chosen;
    // later calls return here and reuse the files, hashes and database.
    if (state_) return *state_;
    qw::bench::write_noise_pdf(dir_ / "big.pdf", 200'000'000);
    qw::bench::write_noise_pdf(dir_ / "mid.pdf", 20'000'000);
    auto big = app::db::hash_file(dir_ / "big.pdf");
    auto mid = app::db::hash_file(dir_ / "mid.pdf");
    if (!big || !mid) std::abort();
    big_hash_ = std::move(*big);
    mid_hash_ = std::move(*mid);
    auto conn = app::db::open_project_connection((dir_ / "bench.qw").string(),
                                                 app::db::ConnectionProfile::ProjectWriter);
    if (!conn || !qw::test_support::write_schema(*conn)) std::abort();
    auto written = app::db::in_own_write(*conn, [&](app::db::WriteTx& tx) -> app::QwResult<void> {
      base::sql::Connection& c = tx.connection();
      // Adds one drawing: a version row keyed by its hash, and the path under the same hash as a
      // JSON array of one string.
      auto add = [&](const std::string& hash, const fs::path& file) {
        if (!c.execute("INSERT INTO versions (content_hash, document_id, position, created_at) "
                       "VALUES (?1, 'doc', NULL, 'now')",
                       hash) ||
            !c.execute("INSERT INTO file_paths (content_hash, paths) VALUES (?1, ?2)", hash,
                       base::json::to_string(std::vector<std::string>{file.string()})))
          std::abort();
      };
      // Both versions carry document_id 'doc', so the document row is written ahead of them.
      if (!c.execute("INSERT INTO documents (id, display_name) VALUES ('doc', 'doc')")) std::abort();
      add(big_hash_, dir_ / "big.pdf");
      add(mid_hash_, dir_ / "mid.pdf");
      return {};
    });
    if (!written) std::abort();
    state_.emplace();
    state_->set_db(std::move(*conn));
    return *state_;
  }
  // Valid once state() has run.
  const std::string& big_hash() const { return big_hash_; }
  const std::string& mid_hash() const { return mid_hash_; }
  const fs::path& dir() const { return dir_; }

 private:
  ShellBenchFiles() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and the
    // finished name is read back from the same variable.
    std::string pattern = (fs::temp_directory_path() / "qw_shell_bench_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
  }
  fs::path dir_;
  std::string big_hash_;
  std::string mid_hash_;
  std::optional<app::state::AppState> state_;
};

// Waits for n responses; keeps only their sizes.
struct BenchInbox {
  std::mutex m;
  std::condition_variable cv;
  // Set to the number of requests before the first one is sent: a response may arrive while others
  // are still being handed over, and wait() returns as soon as this is 0.
  int left = 0;
  std::size_t bytes = 0;
  shell::SchemeResponder responder() {
    // The callback keeps a pointer to this inbox, so the inbox must stay in place until wait() has
    // returned.
    return shell::SchemeResponder([this](shell::SchemeResponse r) {
      std::lock_guard lock(m);
      // An error answer would be small and quick and would pass for a fast run, so it stops the
      // process.
      if (r.status != 200) std::abort();
      bytes += r.body.size();
      --left;
      // Notified with the lock still held: the waiter can't see 0, return and destroy the
      // condition variable until this callback has let go of the mutex.
      cv.notify_all();
    });
  }
  void wait() {
    std::unique_lock lock(m);
    // The predicate is tested before sleeping, so responses that all came before wait() are not
    // missed, and a spurious wake-up goes back to sleep.
    cv.wait(lock, [&] { return left == 0; });
  }
};

shell::SchemeRequest bench_request(const std::string& hash) {
  shell::SchemeRequest r;
  r.uri = "http://qwfile.localhost/" + hash;
  r.headers.emplace_back("Origin", "http://localhost:1420");
  return r;
}

void BM_QwfileOne200MbPdf(benchmark::State& st) {
  auto& state = ShellBenchFiles::get().state();
  shell::QwfileScheme scheme(state);
  for (auto _ : st) {
    BenchInbox inbox;
    inbox.left = 1;
    scheme.handle(bench_request(ShellBenchFiles::get().big_hash()), inbox.responder());
    inbox.wait();
    benchmark::DoNotOptimize(inbox.bytes);
  }
  st.counters["peak_rss_MB"] = qw::bench::peak_rss_kib() / 1024.0;
}
// Wall time is what counts, because the benchmark thread sleeps in wait() and its own CPU time
// would leave that out.
BENCHMARK(BM_QwfileOne200MbPdf)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Qwfile64Concurrent20Mb(benchmark::State& st) {
  auto& state = ShellBenchFiles::get().state();
  shell::QwfileScheme scheme(state);
  for (auto _ : st) {
    BenchInbox inbox;
    inbox.left = 64;
    for (int i = 0; i < 64; ++i) scheme.handle(bench_request(ShellBenchFiles::get().mid_hash()), inbox.responder());
    inbox.wait();
    benchmark::DoNotOptimize(inbox.bytes);
  }
  st.counters["peak_rss_MB"] = qw::bench::peak_rss_kib() / 1024.0;
}
BENCHMARK(BM_Qwfile64Concurrent20Mb)->Unit(benchmark::kMillisecond)->UseRealTime();

// A script-like text of 1.3 MB, compressed the way the build step does.
void BM_AssetLookup1_3MbScript(benchmark::State& st) {
  std::string script;
  // The numbers vary from line to line so that the text is not one repeated line: i = 13 gives the
  // id 13 * 7919 % 100003 = 2944. The last line may take the script a little past 1,300,000 bytes.
  for (int i = 0; script.size() < 1'300'000; ++i) {
    script += "export function component" + std::to_string(i) + "(props) { return h('div', { id: " +
              std::to_string(i * 7919 % 100003) + ", className: 'row' }, props.children); }\n";
  }
  std::vector<std::uint8_t> stored(BrotliEncoderMaxCompressedSize(script.size()));
  // Goes in as the room in the buffer and comes back as the bytes used; the resize below cuts the
  // buffer to that before the asset entry refers to it.
  std::size_t size = stored.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, script.size(),
                             reinterpret_cast<const std::uint8_t*>(script.data()), &size, stored.data()))
    std::abort();
  stored.resize(size);
  const shell::EmbeddedAsset files[] = {{"/assets/index-00000000.js", stored, script.size()}};
  const shell::WebAssetBundle bundle(files, {}, {});
  for (auto _ : st) {
    auto content = bundle.lookup("/assets/index-00000000.js");
    // Compared with the script's full size, not the stored one, so a lookup that handed back the
    // compressed bytes would abort.
    if (!content || content->size() != script.size()) std::abort();
    benchmark::DoNotOptimize(content->data());
  }
  st.counters["stored_KB"] = static_cast<double>(stored.size()) / 1024.0;
}
BENCHMARK(BM_AssetLookup1_3MbScript)->Unit(benchmark::kMillisecond);

void BM_DiagnosticsFive4MibLogs(benchmark::State& st) {
  const fs::path logs = ShellBenchFiles::get().dir() / "logs";
  // The logs stay in the shared folder, so a repeated entry into this function finds them and
  // skips the writing.
  if (!fs::exists(logs)) {
    fs::create_directories(logs);
    for (int f = 0; f < 5; ++f) {
      std::ofstream out(logs / ("quarrow-" + std::to_string(f) + ".log"), std::ios::binary);
      std::size_t written = 0;
      // Stops at the first line that reaches 4,194,304 bytes, so a file can exceed 4 MiB by part
      // of a line.
      for (int i = 0; written < (std::size_t{4} << 20); ++i) {
        // Adding 10 keeps minutes and seconds at two digits: i = 60 gives 23:20:21 and job-9.
        const std::string line = "[2026-12-14][23:" + std::to_string(10 + i % 50) + ":" + std::to_string(10 + i % 49) +
                                 "][quarrow_lib::watch][WARN] file missing: /data/jobs/job-" + std::to_string(i % 17) +
                                 "/Sheet " + std::to_string(i) + ".pdf\n";
        out << line;
        written += line.size();
      }
    }
  }
  const std::string info = app::commands::system_info_text({"Quarrow", "0.1.13", "release", "qw_shell", "0.1.13"});
  for (auto _ : st) {
    auto zip = app::commands::build_diagnostics_zip(info, logs.string(), std::string("[]"));
    if (!zip || zip->log_count != 5) std::abort();
    st.counters["zip_KB"] = static_cast<double>(zip->bytes.size()) / 1024.0;
  }
}
BENCHMARK(BM_DiagnosticsFive4MibLogs)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- bridge

// A served shell in its own temporary folders, its loop on a thread.
struct BenchShell {
  fs::path dir;
  std::unique_ptr<shell::ShellApp> app;
  std::thread runner;

  explicit BenchShell(std::vector<std::string> args, std::string_view tag) {
    dir = fs::temp_directory_path() / (std::string("qw_bench_shell_") + std::string(tag) + "_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    shell::ShellOptions options;
    options.args = std::move(args);
    options.runtime_folder = dir / "run";
    auto data = dir / "data";
    // The lambda holds its own copy of the path, since the options outlive this constructor's
    // locals.
    options.data_dir = [data]() -> std::expected<fs::path, std::string> { return data; };
    app = std::make_unique<shell::ShellApp>(std::move(options));
    // Setup finishes before the loop's thread starts and before the constructor returns, so
    // callers can read the socket path and connect at once.
    if (!app->setup()) std::abort();
    runner = std::thread([this] { (void)app->run(); });
  }
  ~BenchShell() {
    // The order matters: the close request lets run() return, join() waits for that, and only then
    // is the app destroyed, the log sink cleared and the folder removed. Destroying a thread that
    // was not joined would end the process.
    app->request_close();
    runner.join();
    app.reset();
    base::log::set_sink(nullptr);
    fs::remove_all(dir);
  }
};

// A blocking line client.
struct BenchClient {
  int fd;
  std::string buffer;
  explicit BenchClient(const fs::path& socket) : fd(shell::connect_bridge(socket).value()) {}
  ~BenchClient() { ::close(fd); }
  void send(std::string_view line) {
    while (!line.empty()) {
      // send may take only part of the line, so the loop goes on with the rest. MSG_NOSIGNAL turns
      // a closed peer into an error return instead of a SIGPIPE.
      ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
      if (n <= 0) std::abort();
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  std::string read_line() {
    for (;;) {
      // The buffer is searched before receiving, because one recv can bring several lines. After
      // "a\nb\nc" the first two calls return "a" and "b", the second without touching the socket,
      // and "c" stays until its newline comes.
      if (auto nl = buffer.find('\n'); nl != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      // Zero means the peer closed the connection; no further line can come.
      if (n <= 0) std::abort();
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
};

void BM_ShellPingRoundTrip(benchmark::State& st) {
  BenchShell served({"quarrow"}, "ping");
  BenchClient client(served.app->bridge().socket_path());
  std::vector<double> micros;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    client.send("{\"id\":1,\"cmd\":\"ping\",\"args\":{\"message\":\"x\"}}\n");
    // The answer is read before the next ping goes out, so one request is under way at a time and
    // each sample is a full round trip.
    benchmark::DoNotOptimize(client.read_line());
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::ranges::sort(micros);
  st.counters["p50_us"] = micros[micros.size() / 2];
  // With 20,000 sorted samples this is index 19,800, and the median above is index 10,000.
  st.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_ShellPingRoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(20000);

// Events from an emitting thread to one listening client, in bursts that
// stay within the connection's queue.
void BM_ShellEventsToClient(benchmark::State& st) {
  BenchShell served({"quarrow"}, "events");
  BenchClient client(served.app->bridge().socket_path());
  // The reply to this request is read before the loop, so the listener is registered before the
  // first event and the reply is not counted as one.
  client.send("{\"id\":1,\"cmd\":\"plugin:event|listen\",\"args\":{\"event\":\"file-missing\"}}\n");
  (void)client.read_line();
  const app::FileMissing payload{"source-1", "/drawings/level-01/plan.pdf", std::string(64, 'a')};
  constexpr int kBurst = 2000;
  std::int64_t events = 0;
  for (auto _ : st) {
    // Emitting on a second thread lets the client drain the socket while the burst is still being
    // sent.
    std::thread emitter([&] {
      for (int i = 0; i < kBurst; ++i) (void)app::emit_event(served.app->hub(), payload);
    });
    // Reads exactly as many lines as were emitted, so nothing carries over into the next burst; a
    // lost event would leave this read blocked.
    for (int i = 0; i < kBurst; ++i) benchmark::DoNotOptimize(client.read_line());
    emitter.join();
    events += kBurst;
  }
  st.counters["events_per_s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ShellEventsToClient)->Unit(benchmark::kMillisecond)->UseRealTime();

// From a cold start with a project path to the first answer that shows the
// project open (the shell opens it itself).
void BM_ShellStartupToProject100Sheets(benchmark::State& st) {
  fs::path dir = fs::temp_directory_path() / ("qw_bench_shell_project_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "p.qw";
  {
    // This scope ends before the timed loop, so the setup's state and its connection are gone when
    // the shell opens the same file.
    app::state::AppState state;
    auto conn = app::db::open_project_connection(file.string(), app::db::ConnectionProfile::ProjectWriter);
    if (!conn || !qw::test_support::write_new_project(*conn, "bench")) std::abort();
    state.set_db(std::move(*conn));
    for (int i = 0; i < 100; ++i) {
      if (!app::commands::worksheets_create_custom(state, "Sheet " + std::to_string(i))) std::abort();
    }
  }
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    BenchShell served({"quarrow", file.string()}, "served");
    BenchClient client(served.app->bridge().socket_path());
    for (int tries = 0;; ++tries) {
      // With a 200 microsecond pause after each try, the limit allows at least 20 seconds.
      if (tries > 100000) std::abort();  // the project never opened
      client.send("{\"id\":1,\"cmd\":\"project_current\",\"args\":{}}\n");
      // A null "resolved" means the project is not open yet. The match is on the exact text, so it
      // depends on the answer having no space after the colon.
      if (client.read_line().find("\"resolved\":null") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Set before the client and the shell are destroyed, so shutting down and deleting the folder
    // stay out of the reported time.
    st.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_ShellStartupToProject100Sheets)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace
