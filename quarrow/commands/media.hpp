// Image imports: bytes from a picked file or from the user interface stored
// once in the project's media store under their SHA-256, answered with the
// hash, the pixel size and the MIME type.
//
// Reading, sniffing, measuring, checking and hashing happen before any lock,
// so a missing file or a non-image fails the same way with or without a
// project; only the store itself takes the connection. A picked file is read
// only as far as it must be to be refused, and no further than its pixel
// size (or an SVG's bound) allows. What the media store takes is checked by
// db::image_refusal (quarrow/db/documents/media_check.hpp). The first stored copy of a hash wins; the answer is
// computed from the given bytes either way.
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

// How much of a picked file is read before its kind is known.
inline constexpr std::size_t kImageHeadBytes = std::size_t{64} << 10;

inline constexpr std::string_view kImageImportJoinText = "image import worker failed to join: ";
inline constexpr std::string_view kMediaImportJoinText = "media import worker failed to join: ";

// Reads the picked file's head first and refuses what it can there (an
// unknown kind, a pdf, db::image_size_refusal on the file's size) before
// reading the rest, then stores it only if db::image_refusal finds nothing.
// Io "read failed: <path>: <system text>" (or "not a regular file" for a pipe
// or a device, which is never read); ImageReadError "unrecognized image
// format: <path>", "<path>: not an image (detected application/pdf)" or
// "<path>: " and the refusal text; WorkStopped "The image check stopped: the
// program is closing." when the program's end stopped the check.
[[nodiscard]] QwResult<ImportedMedia> image_import(state::AppState& app, const std::string& path);

// As image_import without a path in the texts.
[[nodiscard]] QwResult<ImportedMedia> media_import_bytes(state::AppState& app, std::span<const std::uint8_t> bytes);

// The two imports as the commands run them: one task on the blocking pool,
// so reading, checking and hashing a large image keeps no caller waiting.
[[nodiscard]] BlockingWork<ImportedMedia> image_import_work(state::AppState& app, std::string path);
[[nodiscard]] BlockingWork<ImportedMedia> media_import_bytes_work(state::AppState& app,
                                                                  std::vector<std::uint8_t> bytes);

}  // namespace qw::app::commands
