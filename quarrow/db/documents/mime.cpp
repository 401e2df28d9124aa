/*
 * Tells media kinds apart by their leading bytes and reads an image's pixel size from its header.
 * sniff_file_media_kind fills one window from the file and hands it to sniff_media_kind, which
 * tries the signatures in turn. raster_image_size takes the kind as given and picks the header
 * parser for it. The parsers test the length before they read through the byte helpers, and answer
 * nothing when a header is cut short or malformed.
 */
#include "quarrow/db/documents/mime.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace qw::app::db {

namespace {

// The length test comes first, so memcmp never reads past the end of short data.
bool starts_with(std::span<const std::uint8_t> data, std::string_view sig, std::size_t at = 0) {
  return data.size() >= at + sig.size() && std::memcmp(data.data() + at, sig.data(), sig.size()) == 0;
}

std::uint8_t ascii_lower(std::uint8_t b) { return (b >= 'A' && b <= 'Z') ? static_cast<std::uint8_t>(b + 32) : b; }

// Whether `needle` lies wholly within the first kSniffWindow bytes; `fold`
// lowers ASCII letters of the data before comparing (the needle is lower case).
bool found_in_window(std::span<const std::uint8_t> data, std::string_view needle, bool fold) {
  const std::size_t w = std::min(data.size(), kSniffWindow);
  if (w < needle.size()) return false;
  // The last start tried is w - needle.size(): in a full window "<svg" may begin at byte 1020 at
  // the latest.
  for (std::size_t at = 0; at + needle.size() <= w; ++at) {
    std::size_t i = 0;
    while (i < needle.size() &&
           (fold ? ascii_lower(data[at + i]) : data[at + i]) == static_cast<std::uint8_t>(needle[i]))
      ++i;
    if (i == needle.size()) return true;
  }
  return false;
}

// This reader and the three below check no bounds; the caller must know that the last byte they
// touch lies within the data.
std::uint32_t be16(std::span<const std::uint8_t> d, std::size_t at) {
  return (std::uint32_t{d[at]} << 8) | d[at + 1];
}
std::uint32_t be32(std::span<const std::uint8_t> d, std::size_t at) {
  return (be16(d, at) << 16) | be16(d, at + 2);
}
std::uint32_t le16(std::span<const std::uint8_t> d, std::size_t at) {
  return std::uint32_t{d[at]} | (std::uint32_t{d[at + 1]} << 8);
}
std::uint32_t le24(std::span<const std::uint8_t> d, std::size_t at) {
  return le16(d, at) | (std::uint32_t{d[at + 2]} << 16);
}

// IHDR is the first chunk: width and height as big-endian words at 16 and 20.
std::optional<ImageSize> png_size(std::span<const std::uint8_t> d) {
  // The 8-byte signature and the 4-byte chunk length put "IHDR" at 12; the two sizes end at byte
  // 23, hence 24.
  if (d.size() < 24 || !starts_with(d, "IHDR", 12)) return std::nullopt;
  return ImageSize{be32(d, 16), be32(d, 20)};
}

// Walks the marker segments up to the first start-of-frame, which holds the size.
std::optional<ImageSize> jpeg_size(std::span<const std::uint8_t> d) {
  std::size_t at = 2;  // after SOI
  while (at < d.size()) {
    if (d[at] != 0xFF) return std::nullopt;
    while (at < d.size() && d[at] == 0xFF) ++at;  // fill bytes
    if (at >= d.size()) return std::nullopt;
    const std::uint8_t marker = d[at++];
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no payload
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;           // end or scan before a frame
    if (at + 2 > d.size()) return std::nullopt;
    const std::uint32_t length = be16(d, at);
    // The length counts its own two bytes, so a smaller value is malformed, and a 0 would leave
    // `at` in place.
    if (length < 2) return std::nullopt;
    // C4, C8 and CC lie in the start-of-frame range but are no frames: Huffman tables, a reserved
    // code and arithmetic coding conditions.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // From `at`: length (2 bytes), sample precision (1), height (2), width (2), so height comes
      // before width.
      if (at + 7 > d.size()) return std::nullopt;
      return ImageSize{be16(d, at + 5), be16(d, at + 3)};
    }
    // Lands on the next marker. A segment that runs past the data ends the loop, and the size
    // stays unknown.
    at += length;
  }
  return std::nullopt;
}

// The first chunk after "WEBP" names the bitstream: lossy, lossless or extended.
std::optional<ImageSize> webp_size(std::span<const std::uint8_t> d) {
  if (starts_with(d, "VP8 ", 12)) {
    if (d.size() < 30 || d[23] != 0x9D || d[24] != 0x01 || d[25] != 0x2A) return std::nullopt;
    // Each side is 14 bits; the top two bits of the word are a scaling hint and are masked off.
    return ImageSize{le16(d, 26) & 0x3FFF, le16(d, 28) & 0x3FFF};
  }
  if (starts_with(d, "VP8L", 12)) {
    if (d.size() < 25 || d[20] != 0x2F) return std::nullopt;
    // Two 14-bit fields, each holding the side less one: 800 x 600 is stored as 799 | (599 << 14).
    const std::uint32_t bits = le16(d, 21) | (le16(d, 23) << 16);
    return ImageSize{1 + (bits & 0x3FFF), 1 + ((bits >> 14) & 0x3FFF)};
  }
  if (starts_with(d, "VP8X", 12)) {
    if (d.size() < 30) return std::nullopt;
    // Canvas sides are 24-bit and also stored less one, after the chunk's four bytes of flags and
    // reserved bits.
    return ImageSize{1 + le24(d, 24), 1 + le24(d, 27)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<MediaKind> sniff_media_kind(std::span<const std::uint8_t> data) {
  if (starts_with(data, "\x89PNG\r\n\x1a\n")) return MediaKind::Png;
  if (starts_with(data, "\xFF\xD8\xFF")) return MediaKind::Jpeg;
  if (data.size() >= 12 && starts_with(data, "RIFF") && starts_with(data, "WEBP", 8)) return MediaKind::Webp;
  // An SVG may open with an XML declaration or comments, so its tag is searched for and not
  // expected at byte 0.
  if (found_in_window(data, "<svg", true)) return MediaKind::Svg;
  if (found_in_window(data, "%PDF-", false)) return MediaKind::Pdf;
  return std::nullopt;
}

QwResult<std::optional<MediaKind>> sniff_file_media_kind(const std::filesystem::path& path) {
  // O_NONBLOCK and the type check keep pipes and devices from blocking the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(QwError::from_errno(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(QwError::from_errno(err));
  }
  // A directory is let through to the read below, whose error (EISDIR on Linux) then says what is
  // wrong.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(QwError::Io("not a regular file"));
  }
  std::array<std::uint8_t, kSniffWindow> buf;
  std::size_t filled = 0;
  // A read may return fewer bytes than asked, so it repeats until the window is full or the file
  // ends; only the filled part is sniffed.
  while (filled < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + filled, buf.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(QwError::from_errno(err));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return sniff_media_kind(std::span<const std::uint8_t>(buf.data(), filled));
}

std::optional<ImageSize> raster_image_size(std::span<const std::uint8_t> data, MediaKind kind) {
  switch (kind) {
    case MediaKind::Png: return png_size(data);
    case MediaKind::Jpeg: return jpeg_size(data);
    case MediaKind::Webp: return webp_size(data);
    case MediaKind::Svg: return ImageSize{0, 0};
    case MediaKind::Pdf: break;
  }
  return std::nullopt;
}

}  // namespace qw::app::db
