/*
 * Checks how media kinds are recognised from leading bytes and how pixel sizes are read from image
 * headers. Inputs are built in memory by small helpers, so every offset and length in a case is
 * deliberate. The signature and size tests walk tables of named cases, and the file test writes
 * similar buffers to a temporary folder to cover reading from disk and its errors. An empty
 * optional means no recognised kind or no readable size, while file failures arrive as an error
 * result.
 */
#include "quarrow/db/documents/mime.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::app::db {
namespace {

// The span borrows the string's storage, so the string must outlive it and stay unmodified while
// the span is in use.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// `sig` placed at byte `at` of a buffer of `size` filler bytes.
std::string signature_at_offset(std::string_view sig, std::size_t at, std::size_t size) {
  std::string s(size, 'x');
  // Overwrites filler rather than inserting, so the length stays `size` as long as `at +
  // sig.size()` does not exceed it. "%PDF-" at 1019 of 1024 fills bytes 1019 to 1023 exactly.
  s.replace(at, sig.size(), sig);
  return s;
}

const std::string kPng = "\x89PNG\r\n\x1a\n";

// PNG, JPEG and WebP must match at byte 0, while SVG and PDF may start later but must end within
// the first 1,024 bytes. "<svg" at 1020 ends on byte 1023 and matches; at 1021 it crosses the
// limit and does not. SVG ignores case and wins over PDF when both appear.
TEST(MimeSniff, SignatureTable) {
  struct Case {
    const char* name;
    // Data containing NUL bytes needs the explicit length constructor, because a plain literal
    // would be cut at the first NUL.
    std::string data;
    std::optional<MediaKind> kind;
  } cases[] = {
      {"png at 0", kPng + "rest", MediaKind::Png},
      {"png late", signature_at_offset(kPng, 100, 400), std::nullopt},
      {"png seven bytes", kPng.substr(0, 7), std::nullopt},
      {"jpeg three bytes alone", "\xFF\xD8\xFF", MediaKind::Jpeg},
      {"jpeg late", signature_at_offset("\xFF\xD8\xFF", 10, 50), std::nullopt},
      {"jpeg two bytes", "\xFF\xD8", std::nullopt},
      {"webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), MediaKind::Webp},
      {"webp eleven bytes", std::string("RIFF\x10\0\0\0WEB", 11), std::nullopt},
      {"riff not webp", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), std::nullopt},
      {"webp late", signature_at_offset(std::string("RIFF\x10\0\0\0WEBP", 12), 4, 40), std::nullopt},
      {"svg at 0", "<svg xmlns=...>", MediaKind::Svg},
      {"svg upper case", "<?xml?><SVG>", MediaKind::Svg},
      {"svg mixed case", "<sVg>", MediaKind::Svg},
      {"svg ends at byte 1024", signature_at_offset("<svg", 1020, 2000), MediaKind::Svg},
      {"svg straddles byte 1024", signature_at_offset("<svg", 1021, 2000), std::nullopt},
      {"svg before pdf", "%PDF-1.7 <svg", MediaKind::Svg},
      {"pdf at 0", "%PDF-1.7\n", MediaKind::Pdf},
      {"pdf exactly five bytes", "%PDF-", MediaKind::Pdf},
      {"pdf four bytes", "%PDF", std::nullopt},
      {"pdf after garbage", "garbage%PDF-1.4", MediaKind::Pdf},
      {"pdf ends at byte 1024", signature_at_offset("%PDF-", 1019, 1024), MediaKind::Pdf},
      {"pdf straddles byte 1024", signature_at_offset("%PDF-", 1020, 2048), std::nullopt},
      {"pdf lower case", "%pdf-1.7", std::nullopt},
      {"empty", "", std::nullopt},
      {"text", "hello world", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sniff_media_kind(bytes(c.data)), c.kind);
  }
}

TEST(MimeSniff, MimeTypes) {
  EXPECT_EQ(mime_type(MediaKind::Pdf), "application/pdf");
  EXPECT_EQ(mime_type(MediaKind::Png), "image/png");
  EXPECT_EQ(mime_type(MediaKind::Jpeg), "image/jpeg");
  EXPECT_EQ(mime_type(MediaKind::Webp), "image/webp");
  EXPECT_EQ(mime_type(MediaKind::Svg), "image/svg+xml");
}

TEST(MimeSniff, FileHeadOnlyDecides) {
  test_support::TempDir dir;
  const auto write = [&](const char* name, const std::string& data) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is sniffed. Binary mode keeps the CR and LF bytes of the PNG signature
    // unchanged.
    std::ofstream(dir.path() / name, std::ios::binary) << data;
    return dir.path() / name;
  };
  EXPECT_EQ(sniff_file_media_kind(write("a.pdf", signature_at_offset("%PDF-", 1019, 5000))).value(), MediaKind::Pdf);
  // A signature beyond the first 1,024 bytes is never read.
  EXPECT_EQ(sniff_file_media_kind(write("late.pdf", signature_at_offset("%PDF-", 1500, 5000))).value(), std::nullopt);
  // Eight bytes is far less than the 1,024 byte window, so a short file must not count as a read
  // failure.
  EXPECT_EQ(sniff_file_media_kind(write("tiny.png", kPng)).value(), MediaKind::Png);

  auto missing = sniff_file_media_kind(dir.path() / "missing.pdf");
  ASSERT_FALSE(missing);
  // Compares the whole error, including the system's message text, whereas the folder case below
  // checks only the kind.
  EXPECT_EQ(missing.error(), QwError::Io("No such file or directory (os error 2)"));
  auto folder = sniff_file_media_kind(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), ErrorKind::Io);
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// Keeps only the low 16 bits, low byte first: 300 becomes 2C 01.
std::string le16(std::uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le24(std::uint32_t v) { return le16(v) + static_cast<char>(v >> 16); }

// JPEG frame headers store height before width, so 01 2C 02 58 yields 600 by 300. Cutting that
// sample to 14 bytes ends it just before the height.
TEST(MimeRasterSize, HeaderTable) {
  // Width sits at bytes 16 to 19 and height at 20 to 23, so the 20 byte truncation keeps the width
  // but loses the height.
  const std::string png = kPng + be32(13) + "IHDR" + be32(640) + be32(480) + std::string("\x08\x06\0\0\0", 5);
  // SOI, an APP0 segment to skip, fill bytes, then a baseline frame header.
  const std::string jpeg = std::string("\xFF\xD8", 2) + "\xFF\xE0" + std::string("\x00\x04xx", 4) +
                           std::string("\xFF\xFF\xC0\x00\x11\x08\x01\x2C\x02\x58", 10) + std::string(20, '\0');
  // A huffman table (C4) is not a frame and must be skipped.
  const std::string jpeg_dht = std::string("\xFF\xD8\xFF\xC4\x00\x04xx", 8) +
                               std::string("\xFF\xC2\x00\x11\x08\x00\x10\x00\x20", 9) + std::string(8, '\0');
  const std::string webp_head = "RIFF" + std::string(4, '\0') + "WEBP";
  // The top two bits of each dimension field hold a scale, not size. 0x4000 sets one of them, and
  // the reader must mask it off to get 300.
  const std::string vp8 = webp_head + "VP8 " + std::string(4, '\0') + std::string("\x00\x00\x00\x9D\x01\x2A", 6) +
                          le16(0x4000 | 300) + le16(200);
  // Lossless WebP packs each dimension minus one into 14 bits, width lowest: 299 | 199 << 14 is
  // 0x31C12B, written as 2B C1 31 00.
  const std::uint32_t bits = (300 - 1) | ((200 - 1) << 14);
  const std::string vp8l = webp_head + "VP8L" + std::string(4, '\0') + "\x2F" + le16(bits & 0xFFFF) +
                           le16(bits >> 16);
  // The extended header stores the canvas as 24-bit values minus one, so 4999 and 2999 read back
  // as 5000 by 3000.
  const std::string vp8x = webp_head + "VP8X" + std::string(4, '\0') + std::string(4, '\0') + le24(4999) +
                           le24(2999);
  struct Case {
    const char* name;
    std::string data;
    MediaKind kind;
    // SVG gives a present size of 0 by 0, which is distinct from the empty optional expected for
    // PDF and unreadable headers.
    std::optional<ImageSize> size;
  } cases[] = {
      {"png", png, MediaKind::Png, ImageSize{640, 480}},
      {"png truncated header", png.substr(0, 20), MediaKind::Png, std::nullopt},
      {"jpeg baseline", jpeg, MediaKind::Jpeg, ImageSize{600, 300}},
      {"jpeg progressive after DHT", jpeg_dht, MediaKind::Jpeg, ImageSize{32, 16}},
      {"jpeg without frame", std::string("\xFF\xD8\xFF\xD9", 4), MediaKind::Jpeg, std::nullopt},
      {"jpeg truncated segment", jpeg.substr(0, 14), MediaKind::Jpeg, std::nullopt},
      {"webp lossy", vp8, MediaKind::Webp, ImageSize{300, 200}},
      {"webp lossless", vp8l, MediaKind::Webp, ImageSize{300, 200}},
      {"webp extended", vp8x, MediaKind::Webp, ImageSize{5000, 3000}},
      {"webp truncated", vp8.substr(0, 24), MediaKind::Webp, std::nullopt},
      {"svg", "<svg/>", MediaKind::Svg, ImageSize{0, 0}},
      {"pdf", "%PDF-1.7", MediaKind::Pdf, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(raster_image_size(bytes(c.data), c.kind), c.size);
  }
}

}  // namespace
}  // namespace qw::app::db
