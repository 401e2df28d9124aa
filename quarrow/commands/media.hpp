// Image imports: bytes from a picked file or from the user interface stored
// once in the project's media store under their SHA-256, answered with the
// hash, the pixel size and the MIME type.
//
// Reading, sniffing, measuring and hashing happen before any lock, so a
// missing file or a non-image fails the same way with or without a project;
// only the store itself takes the connection. The first stored copy of a hash
// wins; the answer is computed from the given bytes either way.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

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

// Why the bytes of a png, jpeg or webp image cannot be taken, or nothing: a
// header that gives no size or a zero side ("not a readable image: no pixel
// size in its header"), a png without its image data or end ("not a readable
// image: its image data is missing"), a jpeg without a scan after its frame
// (the same), or a size over the limits above ("image too large: W x H px").
// An svg has no pixel size and is always taken.
std::optional<std::string> image_refusal(std::span<const std::uint8_t> bytes, db::MediaKind kind);

// Io "read failed: <path>: <system text>" (or "not a regular file" for a pipe
// or a device, which is never read); ImageReadError "unrecognized image
// format: <path>", "<path>: not an image (detected application/pdf)" or
// "<path>: " and the image_refusal text.
[[nodiscard]] QwResult<ImportedMedia> image_import(state::AppState& app, const std::string& path);

// As image_import without a path in the texts.
[[nodiscard]] QwResult<ImportedMedia> media_import_bytes(state::AppState& app, std::span<const std::uint8_t> bytes);

}  // namespace qw::app::commands
