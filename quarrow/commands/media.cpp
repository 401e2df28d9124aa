#include "quarrow/commands/media.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "base/try.hpp"
#include "quarrow/commands/picked_file.hpp"
#include "quarrow/db/documents/mime.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/ops_project_data.hpp"

namespace qw::app::commands {

namespace {

struct MediaProbe {
  db::MediaKind kind = db::MediaKind::Png;
  ImportedMedia answer;
};

std::uint32_t media_be32(std::span<const std::uint8_t> d, std::size_t at) {
  return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) | (std::uint32_t{d[at + 2]} << 8) | d[at + 3];
}

// The chunks of a png after its signature: IHDR first, then at least one
// IDAT, up to an IEND that lies within the bytes.
bool png_has_image_data(std::span<const std::uint8_t> d) {
  std::size_t at = 8;
  bool first = true, data = false;
  while (at + 8 <= d.size()) {
    const std::uint64_t length = media_be32(d, at);
    const std::string_view type(reinterpret_cast<const char*>(d.data() + at + 4), 4);
    if (first && type != "IHDR") return false;
    first = false;
    if (length > d.size() - at - 8 || d.size() - at - 8 - length < 4) return false;  // data and CRC
    if (type == "IDAT") data = true;
    if (type == "IEND") return data;
    at += 8 + length + 4;
  }
  return false;
}

// The marker segments of a jpeg: a scan (SOS) must follow its frame.
bool jpeg_has_scan(std::span<const std::uint8_t> d) {
  std::size_t at = 2;  // after SOI
  bool frame = false;
  while (at < d.size()) {
    if (d[at] != 0xFF) return false;
    while (at < d.size() && d[at] == 0xFF) ++at;  // fill bytes
    if (at >= d.size()) return false;
    const std::uint8_t marker = d[at++];
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no payload
    if (marker == 0xD9) return false;                                     // end before a scan
    if (at + 2 > d.size()) return false;
    if (marker == 0xDA) return frame;
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) frame = true;
    const std::size_t length = (std::size_t{d[at]} << 8) | d[at + 1];
    if (length < 2) return false;
    at += length;
  }
  return false;
}

}  // namespace

std::optional<std::string> image_refusal(std::span<const std::uint8_t> bytes, db::MediaKind kind) {
  if (kind == db::MediaKind::Svg || kind == db::MediaKind::Pdf) return std::nullopt;
  const std::optional<db::ImageSize> size = db::raster_image_size(bytes, kind);
  if (!size || size->width == 0 || size->height == 0) return "not a readable image: no pixel size in its header";
  if (size->width > kMaxImageSide || size->height > kMaxImageSide ||
      std::uint64_t{size->width} * size->height > kMaxImagePixels) {
    return "image too large: " + std::to_string(size->width) + " x " + std::to_string(size->height) + " px";
  }
  if ((kind == db::MediaKind::Png && !png_has_image_data(bytes)) ||
      (kind == db::MediaKind::Jpeg && !jpeg_has_scan(bytes))) {
    return "not a readable image: its image data is missing";
  }
  return std::nullopt;
}

namespace {

// Classifies, measures and hashes the bytes. `path` goes into the refusal
// texts when the bytes came from a file.
QwResult<MediaProbe> probe_media_bytes(std::span<const std::uint8_t> bytes, std::optional<std::string_view> path) {
  const std::optional<db::MediaKind> kind = db::sniff_media_kind(bytes);
  if (!kind) {
    return std::unexpected(QwError::ImageReadError(path ? "unrecognized image format: " + std::string(*path)
                                                        : std::string("unrecognized image format")));
  }
  if (*kind == db::MediaKind::Pdf) {
    const std::string refusal = "not an image (detected " + std::string(db::mime_type(db::MediaKind::Pdf)) + ")";
    return std::unexpected(QwError::ImageReadError(path ? std::string(*path) + ": " + refusal : refusal));
  }
  if (auto refusal = image_refusal(bytes, *kind)) {
    return std::unexpected(QwError::ImageReadError(path ? std::string(*path) + ": " + *refusal : *refusal));
  }
  MediaProbe probe;
  probe.kind = *kind;
  if (auto size = db::raster_image_size(bytes, *kind)) {
    probe.answer.width = size->width;
    probe.answer.height = size->height;
  }
  probe.answer.mime_type = std::string(db::mime_type(*kind));
  probe.answer.content_hash = base::sha256_hex(bytes);
  return probe;
}

QwResult<ImportedMedia> store_probed_media(state::AppState& app, const MediaProbe& probe,
                                           std::span<const std::uint8_t> bytes) {
  auto stored = state::media_import_bytes(app, probe.answer.content_hash, probe.kind, bytes, probe.answer.width,
                                          probe.answer.height);
  QW_TRY(stored);
  return probe.answer;
}

}  // namespace

QwResult<ImportedMedia> image_import(state::AppState& app, const std::string& path) {
  QW_ASSIGN_OR_RETURN(auto read, read_picked_file(path, "read failed: " + path + ": "));
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(read.data()), read.size());
  QW_ASSIGN_OR_RETURN(auto probe, probe_media_bytes(bytes, path));
  return store_probed_media(app, probe, bytes);
}

QwResult<ImportedMedia> media_import_bytes(state::AppState& app, std::span<const std::uint8_t> bytes) {
  QW_ASSIGN_OR_RETURN(auto probe, probe_media_bytes(bytes, std::nullopt));
  return store_probed_media(app, probe, bytes);
}

}  // namespace qw::app::commands
