// MCP server speed: `tools/list` built and written in process, and round
// trips through a running qw_mcp (a line written to its input, its response
// line read back) of `tools/list` and of `task.close`, which opens a
// connection to the project for the narrative check before it runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "quarrow/mcp/envelope.hpp"
#include "quarrow/mcp/init.hpp"
#include "quarrow/mcp/serve.hpp"

#ifndef QW_MCP_EXE
#error "QW_MCP_EXE must name the qw_mcp executable"
#endif

namespace {

namespace fs = std::filesystem;
namespace mcp = qw::app::mcp;

constexpr std::string_view kToolsList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
constexpr std::string_view kTaskClose =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"task.close","arguments":{}}})";

void BM_ToolsListInProcess(benchmark::State& st) {
  mcp::McpServer server;
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto response = mcp::handle_request_line(server, kToolsList);
    std::string line = mcp::response_line(*response);
    bytes = line.size();
    benchmark::DoNotOptimize(line);
  }
  st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ToolsListInProcess)->Unit(benchmark::kMicrosecond);

// A qw_mcp child serving a fresh project, spoken to over two pipes.
class McpChild {
 public:
  McpChild() {
    char pattern[] = "/tmp/qw_mcp_bench_XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    dir_ = pattern;
    const std::string path = (dir_ / "bench.qw").string();
    if (!mcp::init_project(path)) std::abort();
    int in_pipe[2], out_pipe[2];
    if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in_pipe[0], 0);
      ::dup2(out_pipe[1], 1);
      if (int null_fd = ::open("/dev/null", O_WRONLY); null_fd >= 0) ::dup2(null_fd, 2);
      for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
      std::string exe = QW_MCP_EXE;
      std::string arg = path;
      char* argv[] = {exe.data(), arg.data(), nullptr};
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    to_child_ = in_pipe[1];
    from_child_ = ::fdopen(out_pipe[0], "r");
  }
  ~McpChild() {
    ::close(to_child_);
    std::fclose(from_child_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Sends one request line and reads its response line; its size.
  std::size_t round_trip(std::string_view request) {
    std::string line(request);
    line.push_back('\n');
    if (::write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    char* response = nullptr;
    std::size_t capacity = 0;
    const ssize_t n = ::getline(&response, &capacity, from_child_);
    std::free(response);
    if (n <= 0) std::abort();
    return static_cast<std::size_t>(n);
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int to_child_ = -1;
  FILE* from_child_ = nullptr;
};

void BM_RoundTrip(benchmark::State& st, std::string_view request) {
  McpChild child;
  child.round_trip(request);  // warm up: the program has started and answered once
  for (auto _ : st) benchmark::DoNotOptimize(child.round_trip(request));
}
BENCHMARK_CAPTURE(BM_RoundTrip, tools_list, kToolsList)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_RoundTrip, task_close, kTaskClose)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
