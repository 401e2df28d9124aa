// MCP server speed: `tools/list` built and written in process, and round
// trips through a running qw_mcp (a line written to its input, its response
// line read back) of `tools/list` and of `task.close`, which opens a
// connection to the project for the narrative check before it runs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/support/mcp_child.hpp"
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

// A qw_mcp child serving a fresh project of its own.
class McpChild {
 public:
  McpChild() : dir_(make_dir()), process_(QW_MCP_EXE, (dir_ / "bench.qw").string()) {}
  ~McpChild() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Sends one request line and reads its response line; its size.
  std::size_t round_trip(std::string_view request) { return process_.round_trip(request).size(); }

 private:
  static fs::path make_dir() {
    char pattern[] = "/tmp/qw_mcp_bench_XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    fs::path dir = pattern;
    if (!mcp::init_project((dir / "bench.qw").string())) std::abort();
    return dir;
  }
  fs::path dir_;
  qw::bench::McpChildProcess process_;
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
