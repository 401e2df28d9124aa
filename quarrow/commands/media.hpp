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
#include <span>
#include <string>

#include "quarrow/error.hpp"
#include "quarrow/types/imported_media.hpp"

namespace qw::app::state {
class AppState;
}

namespace qw::app::commands {

// Io "read failed: <path>: <system text>" (or "not a regular file" for a pipe
// or a device, which is never read); ImageReadError "unrecognized image
// format: <path>" or "<path>: not an image (detected application/pdf)".
[[nodiscard]] QwResult<ImportedMedia> image_import(state::AppState& app, const std::string& path);

// As image_import without a path in the texts.
[[nodiscard]] QwResult<ImportedMedia> media_import_bytes(state::AppState& app, std::span<const std::uint8_t> bytes);

}  // namespace qw::app::commands
