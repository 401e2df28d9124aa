// An image of about 6 MB handed to media_import_bytes as a JSON array of byte
// values, from the call's argument object to its answer: decoding the array,
// sniffing, measuring, hashing and storing. Once with the store inserting the
// blob each time, once with the blob already stored (the first copy wins, so
// nothing is written), and once from the JSON text, the parse included.
// Bytes per second count the image's bytes. Last, the reads of picked files
// of the shapes that a user may pick by mistake.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/json/codec.hpp"
#include "base/json/value.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "bench/support/app_project.hpp"
#include "bench/support/bench_handle.hpp"
#include "bench/support/peak_rss.hpp"
#include "quarrow/commands/bpx.hpp"
#include "quarrow/commands/media.hpp"
#include "quarrow/dispatch/invoke.hpp"

namespace {

namespace app = qw::app;
namespace json = qw::base::json;
using app::dispatch::CommandCall;

// A PNG of 1920 x 1080 RGB noise, its rows stored uncompressed (a zlib
// stream of stored blocks), so that it decodes: about 6 MB.
std::vector<std::uint8_t> media_bench_image() {
  const auto chunk = [](std::vector<std::uint8_t>& b, std::string_view type, const std::vector<std::uint8_t>& data) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(data.size() >> shift));
    const std::size_t typed_at = b.size();
    b.insert(b.end(), type.begin(), type.end());
    b.insert(b.end(), data.begin(), data.end());
    const uLong crc = crc32(0, b.data() + typed_at, static_cast<uInt>(b.size() - typed_at));
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(crc >> shift));
  };
  std::vector<std::uint8_t> b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  chunk(b, "IHDR", {0, 0, 7, 128, 0, 0, 4, 56, 8, 2, 0, 0, 0});
  std::vector<std::uint8_t> rows;
  std::uint32_t x = 2463534242u;
  for (int r = 0; r < 1080; ++r) {
    rows.push_back(0);  // no filter
    for (int i = 0; i < 1920 * 3; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      rows.push_back(static_cast<std::uint8_t>(x));
    }
  }
  uLongf n = compressBound(static_cast<uLong>(rows.size()));
  std::vector<std::uint8_t> idat(n);
  if (compress2(idat.data(), &n, rows.data(), static_cast<uLong>(rows.size()), 0) != Z_OK) std::abort();
  idat.resize(n);
  chunk(b, "IDAT", idat);
  chunk(b, "IEND", {});
  return b;
}

const std::size_t kImageBytes = media_bench_image().size();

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
  qw::bench::BenchHandle<> handle;  // after the project: its pools are joined first
  std::string args_text = media_bench_args_text(media_bench_image());
  json::Value args = json::parse(args_text).value();

  app::dispatch::DispatchContext context() { return {&handle, &project.app, nullptr, nullptr}; }

  void clear_blobs() {
    auto r = project.app.with_db_write([](app::db::WriteTx& tx) -> app::QwResult<void> {
      QW_TRY(tx.connection().execute("DELETE FROM media_blobs"));
      return {};
    });
    if (!r) std::abort();
  }

  void dispatch(benchmark::State& state, json::Value payload) {
    auto responder = std::make_shared<MediaBenchResponder>();
    app::dispatch::invoke_handler(context(), CommandCall{"media_import_bytes", std::move(payload), responder});
    // The call is decoded on a worker, which hands the import to the
    // blocking pool: waiting on that pool alone could return before the
    // import was queued there.
    handle.runtime().workers().wait_idle();
    handle.runtime().blocking().wait_idle();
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

// Picked files of the shapes that once read whole on the caller's loop, each
// read through its command's body as the blocking pool runs it: time, and
// peak_over_idle_mb (the process's peak resident size over its size before
// the call; the files are sparse, so writing them costs nothing). 0: a 1 GB
// file that is no image (sniffed from its head); 1: 900 MB behind a PNG
// header of 100 x 100 (refused by its size); 2: a 500 MB .bpx (refused by its
// size); 3: the 6 MB image above, read, checked and stored whole.
void BM_PickedFileReads(benchmark::State& state) {
  auto& f = media_bench_fixture();
  const auto shape = static_cast<int>(state.range(0));
  const std::filesystem::path path = f.project.dir / fmt::format("picked_{}", shape);
  {
    std::ofstream out(path, std::ios::binary);
    if (shape == 1 || shape == 3) {
      const std::vector<std::uint8_t> image =
          shape == 3 ? media_bench_image()
                     : std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H',
                                                 'D',  'R', 0,   0,   0,    100,  0,    0,    0,    100,  8, 2, 0, 0,
                                                 0,    0,   0,   0,   0};
      out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    } else if (shape == 2) {
      out << "<RevuProfile Version=\"7\">";
    } else {
      out << "Item,Qty\n";
    }
  }
  const std::uint64_t sizes[] = {std::uint64_t{1} << 30, std::uint64_t{900} << 20, std::uint64_t{500} << 20, 0};
  if (sizes[shape] != 0) std::filesystem::resize_file(path, sizes[shape]);
  double peak_over = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.clear_blobs();
    const double idle = qw::bench::rss_kib();
    qw::bench::reset_peak_rss();
    state.ResumeTiming();
    if (shape == 2) {
      auto work = app::commands::bpx_import_preview_work(f.project.app, path.string());
      benchmark::DoNotOptimize(work.work());
    } else {
      auto work = app::commands::image_import_work(f.project.app, path.string());
      auto r = work.work();
      if (shape == 3 && !r) state.SkipWithError(r.error().message().c_str());
    }
    peak_over = std::max(peak_over, qw::bench::peak_rss_kib() - idle);
  }
  state.counters["peak_over_idle_mb"] = peak_over / 1024;
  state.counters["file_mb"] = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
  std::filesystem::remove(path);
}
BENCHMARK(BM_PickedFileReads)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
