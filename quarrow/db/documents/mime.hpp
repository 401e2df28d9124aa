// Media sniffing: tells PDFs and the supported images apart by their leading
// bytes, and reads an image's pixel size from its header.
//
// Only the first 1,024 bytes ever decide the kind; the tests run in a fixed
// order (png, jpeg, webp, svg, pdf), so data holding both "<svg" and "%PDF-"
// in its window is svg. Nothing here touches shared state; every function may
// run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "quarrow/db/documents/media_kind.hpp"
#include "quarrow/error.hpp"

namespace qw::app::db {


// How many leading bytes the sniffers and the PDF header check look at.
inline constexpr std::size_t kSniffWindow = 1024;

// The kind of `data`, or nothing when none of the signatures is found.
std::optional<MediaKind> sniff_media_kind(std::span<const std::uint8_t> data);

// Reads at most the first kSniffWindow bytes of the file and sniffs them.
// Opening or reading fails with Io carrying the operating system's text.
[[nodiscard]] QwResult<std::optional<MediaKind>> sniff_file_media_kind(const std::filesystem::path& path);

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// The pixel size from a png, jpeg or webp header; nothing when the header is
// unreadable and for pdf. svg has no pixel size and answers (0, 0).
std::optional<ImageSize> raster_image_size(std::span<const std::uint8_t> data, MediaKind kind);

}  // namespace qw::app::db
