// An image of 5 MB handed to media_import_bytes as a JSON array of byte
// values, from the call's argument object to its answer: decoding the array,
// sniffing, measuring, hashing and storing. Once with the store inserting the
// blob each time, once with the blob already stored (the first copy wins, so
// nothing is written), and once from the JSON text, the parse included.
// Bytes per second count the image's bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/json/codec.hpp"
#include "base/json/value.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "bench/support/app_project.hpp"
#include "quarrow/dispatch/invoke.hpp"

namespace {

namespace app = qw::app;
namespace json = qw::base::json;
using app::dispatch::CommandCall;

constexpr std::size_t kImageBytes = std::size_t{5} << 20;

// A PNG header with a size, then noise as its image data, then its end.
std::vector<std::uint8_t> media_bench_image() {
  std::vector<std::uint8_t> b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                 0,    0,   7,   128, 0,    0,    4,    56,   8, 2, 0, 0,  0,   0,   0,   0, 0};
  const std::size_t data = kImageBytes - b.size() - 8 - 16;  // less its chunk head, CRC and the end chunk
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(data >> shift));
  b.insert(b.end(), {'I', 'D', 'A', 'T'});
  b.reserve(kImageBytes);
  std::uint32_t x = 2463534242u;
  while (b.size() < kImageBytes - 16) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b.push_back(static_cast<std::uint8_t>(x));
  }
  b.insert(b.end(), {0, 0, 0, 0, 0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82});
  return b;
}

std::string media_bench_args_text(const std::vector<std::uint8_t>& bytes) {
  std::string out = "{\"bytes\":[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(bytes[i]);
  }
  out += "]}";
  return out;
}

class MediaBenchResponder final : public app::dispatch::Responder {
 public:
  void resolve(std::string json) override { answer = std::move(json); }
  void reject(std::string json) override {
    answer = std::move(json);
    failed = true;
  }
  std::string answer;
  bool failed = false;
};

struct MediaBenchFixture {
  qw::bench::AppBenchProject project{"qw_bench_dispatch_media", "bytes"};
  std::string args_text = media_bench_args_text(media_bench_image());
  json::Value args = json::parse(args_text).value();

  app::dispatch::DispatchContext context() { return {nullptr, &project.app, nullptr, nullptr}; }

  void clear_blobs() {
    auto r = project.app.with_db([](qw::base::sql::Connection& c) -> app::QwResult<void> {
      QW_TRY(c.execute("DELETE FROM media_blobs"));
      return {};
    });
    if (!r) std::abort();
  }

  void dispatch(benchmark::State& state, json::Value payload) {
    auto responder = std::make_shared<MediaBenchResponder>();
    app::dispatch::invoke_handler(context(), CommandCall{"media_import_bytes", std::move(payload), responder});
    if (responder->failed) state.SkipWithError(responder->answer.c_str());
    benchmark::DoNotOptimize(responder->answer.data());
  }
};

MediaBenchFixture& media_bench_fixture() {
  static MediaBenchFixture f;
  return f;
}

void finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kImageBytes));
}

void BM_MediaImportBytesStored(benchmark::State& state) {
  auto& f = media_bench_fixture();
  for (auto _ : state) {
    state.PauseTiming();
    f.clear_blobs();
    json::Value payload = f.args;
    state.ResumeTiming();
    f.dispatch(state, std::move(payload));
  }
  finish(state);
}
BENCHMARK(BM_MediaImportBytesStored)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MediaImportBytesAlreadyStored(benchmark::State& state) {
  auto& f = media_bench_fixture();
  f.dispatch(state, f.args);
  for (auto _ : state) {
    state.PauseTiming();
    json::Value payload = f.args;
    state.ResumeTiming();
    f.dispatch(state, std::move(payload));
  }
  finish(state);
}
BENCHMARK(BM_MediaImportBytesAlreadyStored)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MediaImportBytesFromJsonText(benchmark::State& state) {
  auto& f = media_bench_fixture();
  for (auto _ : state) {
    state.PauseTiming();
    f.clear_blobs();
    state.ResumeTiming();
    f.dispatch(state, json::parse(f.args_text).value());
  }
  finish(state);
}
BENCHMARK(BM_MediaImportBytesFromJsonText)->Unit(benchmark::kMillisecond)->UseRealTime();

// For comparison: the generic argument reader on the same array (the body
// reads byte arrays directly), and the hash of the bytes alone.
void BM_MediaBytesGenericReader(benchmark::State& state) {
  auto& f = media_bench_fixture();
  for (auto _ : state) {
    auto bytes = json::from_value<std::vector<std::uint8_t>>(*f.args.find("bytes"));
    benchmark::DoNotOptimize(bytes->data());
  }
  finish(state);
}
BENCHMARK(BM_MediaBytesGenericReader)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MediaBytesHashOnly(benchmark::State& state) {
  const auto bytes = media_bench_image();
  for (auto _ : state) benchmark::DoNotOptimize(qw::base::sha256_hex(bytes));
  finish(state);
}
BENCHMARK(BM_MediaBytesHashOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
