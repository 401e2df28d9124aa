// Image imports: bytes from a picked file or from the user interface stored
// once in the project's media store under their SHA-256, answered with the
// hash, the pixel size and the MIME type.
//
// Reading, sniffing, measuring, checking and hashing happen before any lock,
// so a missing file or a non-image fails the same way with or without a
// project; only the store itself takes the connection. A picked file is read
// only as far as it must be to be refused, and no further than its pixel
// size needs. The first stored copy of a hash wins; the answer is computed
// from the given bytes either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarrow/commands/blocking_work.hpp"
#include "quarrow/db/documents/mime.hpp"
#include "quarrow/error.hpp"
#include "quarrow/types/imported_media.hpp"

namespace qw::app::state {
class AppState;
}

namespace qw::app::commands {

// The largest raster image taken: no side above 65,535 px (a JPEG's own
// limit) and no more than 2^28 px in all, what a page's canvas can draw.
inline constexpr std::uint32_t kMaxImageSide = 65535;
inline constexpr std::uint64_t kMaxImagePixels = std::uint64_t{1} << 28;

// The most bytes a raster file of W x H px takes: kImageBytesPerPixel a
// pixel (twice the widest stored pixel, 16-bit RGBA; no encoding of a real
// image comes near) and kImageMetadataBytes for what rides along (colour
// profiles, camera data, comments). A larger file holds something else.
inline constexpr std::uint64_t kImageBytesPerPixel = 16;
inline constexpr std::uint64_t kImageMetadataBytes = std::uint64_t{16} << 20;
std::uint64_t image_file_bound(std::uint32_t width, std::uint32_t height);

// How much of a picked file is read before its kind is known.
inline constexpr std::size_t kImageHeadBytes = std::size_t{64} << 10;

inline constexpr std::string_view kImageImportJoinText = "image import worker failed to join: ";
inline constexpr std::string_view kMediaImportJoinText = "media import worker failed to join: ";

// Why a png, jpeg or webp image of `file_bytes` bytes whose header lies in
// `head` cannot be taken, judged before its data is read, or nothing: a
// header that gives no size or a zero side ("not a readable image: no pixel
// size in its header"), a size over the limits above ("image too large: W x
// H px"), or more bytes than the size needs ("file too large for a W x H px
// image: N bytes").
std::optional<std::string> image_size_refusal(std::span<const std::uint8_t> head, db::MediaKind kind,
                                              std::uint64_t file_bytes);

// Why the whole bytes of a png, jpeg or webp image cannot be taken, or
// nothing: image_size_refusal's reasons, then data that is absent ("not a
// readable image: its image data is missing": a png without IDAT or IEND, a
// jpeg without a scan, a webp without its image chunk) or that does not
// decode ("not a readable image: its image data does not decode": a png
// whose data does not inflate to its rows, a jpeg whose markers, tables or
// coded scan do not hold together, a webp chunk too short for its
// bitstream). An svg has no pixel size and is always taken.
std::optional<std::string> image_refusal(std::span<const std::uint8_t> bytes, db::MediaKind kind);

// Reads the picked file's head first and refuses what it can there (an
// unknown kind, a pdf, image_size_refusal) before reading the rest.
// Io "read failed: <path>: <system text>" (or "not a regular file" for a pipe
// or a device, which is never read); ImageReadError "unrecognized image
// format: <path>", "<path>: not an image (detected application/pdf)" or
// "<path>: " and the refusal text.
[[nodiscard]] QwResult<ImportedMedia> image_import(state::AppState& app, const std::string& path);

// As image_import without a path in the texts.
[[nodiscard]] QwResult<ImportedMedia> media_import_bytes(state::AppState& app, std::span<const std::uint8_t> bytes);

// The two imports as the commands run them: one task on the blocking pool,
// so reading, checking and hashing a large image keeps no caller waiting.
[[nodiscard]] BlockingWork<ImportedMedia> image_import_work(state::AppState& app, std::string path);
[[nodiscard]] BlockingWork<ImportedMedia> media_import_bytes_work(state::AppState& app,
                                                                  std::vector<std::uint8_t> bytes);

}  // namespace qw::app::commands
