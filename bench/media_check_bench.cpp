// What the media store's check costs in time and memory: picked SVGs through
// image_import (one far over the bound, refused by its size; one of rects
// just under it, read, checked and stored), and the decoders' checks of
// large images (a 600 dpi 1-bit plan scan, an 8000 x 6000 px photo as a
// baseline and a progressive JPEG, a 4000 x 3000 px lossy WebP).
// peak_growth_MiB is the resident set's peak over what it was before the case.
//
//   build/rel/bench/qw_bench_media_check --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <png.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "bench/support/app_project.hpp"
#include "bench/support/peak_rss.hpp"
#include "quarrow/commands/media.hpp"
#include "quarrow/db/documents/media_check.hpp"
#include "tests/support/image_encode.hpp"

namespace {

namespace app = qw::app;
namespace db = qw::app::db;
using Bytes = std::vector<std::uint8_t>;

void put_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

void png_collect(png_structp png, png_bytep data, std::size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

// A 1-bit grey plan: a grid of lines on white.
Bytes plan_scan_png(std::uint32_t w, std::uint32_t h) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, png_collect, nullptr);
  png_set_IHDR(png, info, w, h, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  Bytes line((w + 7) / 8, 0xFF), grid((w + 7) / 8, 0xFE);
  for (std::uint32_t y = 0; y < h; ++y) png_write_row(png, (y % 600 == 0 ? line : grid).data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

Bytes photo_pixels(int w, int h) {
  Bytes px(static_cast<std::size_t>(w) * h * 3);
  std::uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < px.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Smooth gradients with some noise, as a photo's.
    px[i] = static_cast<std::uint8_t>((i / 3 % static_cast<std::size_t>(w)) / 32 + (x & 15));
  }
  return px;
}

Bytes photo_jpeg(int w, int h, bool progressive) {
  return qw::test_support::encode_jpeg(w, h, photo_pixels(w, h), progressive, false, 85);
}

Bytes photo_webp(int w, int h) { return qw::test_support::encode_webp(w, h, photo_pixels(w, h), false, false, 80); }

void report_peak(benchmark::State& state, double base_kib, std::size_t bytes) {
  state.counters["peak_growth_MiB"] = (qw::bench::peak_rss_kib() - base_kib) / 1024.0;
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}

// A picked SVG through image_import: read, checked, hashed and stored (or
// refused), the stored blob removed after each pass.
void run_svg_import(benchmark::State& state, const std::string& name, std::uint64_t size, bool rects) {
  qw::bench::AppBenchProject project{"qw_bench_media_check", name};
  const std::filesystem::path file = project.dir / (name + ".svg");
  if (rects) {
    std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='1000' height='1000'>\n";
    const std::string rect = "<rect x='10' y='20' width='30' height='40' fill='#888'/>\n";
    while (svg.size() + rect.size() + 7 < size) svg += rect;
    svg += "</svg>\n";
    put_file(file, svg);
  } else {
    put_file(file, "<svg xmlns='http://www.w3.org/2000/svg'>");
    std::filesystem::resize_file(file, size);  // refused by its size, never read
  }
  const std::uint64_t bytes = std::filesystem::file_size(file);
  qw::bench::reset_peak_rss();
  const double base = qw::bench::rss_kib();
  for (auto _ : state) {
    auto answer = app::commands::image_import(project.app, file.string());
    if (answer.has_value() != rects) state.SkipWithError("unexpected verdict");
    benchmark::DoNotOptimize(answer);
    auto cleared = project.app.with_db_write([](app::db::WriteTx& tx) -> app::QwResult<void> {
      QW_TRY(tx.connection().execute("DELETE FROM media_blobs"));
      return {};
    });
    if (!cleared) std::abort();
  }
  report_peak(state, base, bytes);
}

void BM_SvgOverItsBound630MB(benchmark::State& state) {
  run_svg_import(state, "over", std::uint64_t{630} << 20, false);
}
BENCHMARK(BM_SvgOverItsBound630MB)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SvgOfRectsAtItsBound(benchmark::State& state) { run_svg_import(state, "rects", db::kMaxSvgBytes, true); }
BENCHMARK(BM_SvgOfRectsAtItsBound)->Unit(benchmark::kMillisecond)->Iterations(5);

// The decoder's check alone, on bytes at hand.
void run_image_check(benchmark::State& state, const Bytes& image, db::MediaKind kind) {
  qw::bench::reset_peak_rss();
  const double base = qw::bench::rss_kib();
  for (auto _ : state) {
    auto refusal = db::image_refusal(image, kind);
    if (refusal) state.SkipWithError(refusal->c_str());
    benchmark::DoNotOptimize(refusal);
  }
  report_peak(state, base, image.size());
}

void BM_CheckPng1Bit20000x28800(benchmark::State& state) {
  static const Bytes image = plan_scan_png(20000, 28800);
  run_image_check(state, image, db::MediaKind::Png);
}
BENCHMARK(BM_CheckPng1Bit20000x28800)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CheckJpegBaseline8000x6000(benchmark::State& state) {
  static const Bytes image = photo_jpeg(8000, 6000, false);
  run_image_check(state, image, db::MediaKind::Jpeg);
}
BENCHMARK(BM_CheckJpegBaseline8000x6000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CheckJpegProgressive8000x6000(benchmark::State& state) {
  static const Bytes image = photo_jpeg(8000, 6000, true);
  run_image_check(state, image, db::MediaKind::Jpeg);
}
BENCHMARK(BM_CheckJpegProgressive8000x6000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CheckWebpLossy4000x3000(benchmark::State& state) {
  static const Bytes image = photo_webp(4000, 3000);
  run_image_check(state, image, db::MediaKind::Webp);
}
BENCHMARK(BM_CheckWebpLossy4000x3000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
