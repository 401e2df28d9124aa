// Images made by the libraries that decode them, for the tests, benchmarks
// and fuzz targets of the media check: pixels in, encoded file out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>
#include <webp/encode.h>

namespace qw::test_support {

// `px` holds h rows of w pixels, 1 byte each when `grey`, else 3 (RGB).
// `quality` is libjpeg's 0..100; below 0 keeps its default.
inline std::vector<std::uint8_t> encode_jpeg(int w, int h, const std::vector<std::uint8_t>& px, bool progressive,
                                             bool grey = false, int quality = -1) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = grey ? 1 : 3;
  c.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  if (quality >= 0) jpeg_set_quality(&c, quality, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  const std::size_t stride = static_cast<std::size_t>(w) * (grey ? 1 : 3);
  while (c.next_scanline < c.image_height) {
    auto row = const_cast<JSAMPROW>(px.data() + std::size_t{c.next_scanline} * stride);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  std::vector<std::uint8_t> out(mem, mem + size);
  jpeg_destroy_compress(&c);
  std::free(mem);
  return out;
}

// `px` holds h rows of w pixels, 4 bytes each when `alpha` (RGBA), else 3.
inline std::vector<std::uint8_t> encode_webp(int w, int h, const std::vector<std::uint8_t>& px, bool lossless,
                                             bool alpha = false, float quality = 75) {
  std::uint8_t* mem = nullptr;
  std::size_t size = 0;
  if (alpha) {
    size = lossless ? WebPEncodeLosslessRGBA(px.data(), w, h, w * 4, &mem)
                    : WebPEncodeRGBA(px.data(), w, h, w * 4, quality, &mem);
  } else {
    size = lossless ? WebPEncodeLosslessRGB(px.data(), w, h, w * 3, &mem)
                    : WebPEncodeRGB(px.data(), w, h, w * 3, quality, &mem);
  }
  std::vector<std::uint8_t> out(mem, mem + size);
  WebPFree(mem);
  return out;
}

}  // namespace qw::test_support
