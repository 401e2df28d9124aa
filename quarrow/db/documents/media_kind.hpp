// The kinds of media the project keeps (PDFs and the supported images) and
// the MIME type each is stored and served under.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace qw::app::db {

// In their fixed order.
enum class MediaKind : std::uint8_t { Pdf, Png, Jpeg, Webp, Svg };

inline constexpr std::array<std::pair<MediaKind, std::string_view>, 5> kMediaMimeTypes = {{
    {MediaKind::Pdf, "application/pdf"},
    {MediaKind::Png, "image/png"},
    {MediaKind::Jpeg, "image/jpeg"},
    {MediaKind::Webp, "image/webp"},
    {MediaKind::Svg, "image/svg+xml"},
}};

// "application/pdf", "image/png" ...
constexpr std::string_view mime_type(MediaKind kind) {
  for (const auto& [k, mime] : kMediaMimeTypes) {
    if (k == kind) return mime;
  }
  return kMediaMimeTypes.front().second;
}

// Exact, case-sensitive match of one of the five texts.
constexpr std::optional<MediaKind> media_kind_from_mime(std::string_view mime) {
  for (const auto& [k, text] : kMediaMimeTypes) {
    if (text == mime) return k;
  }
  return std::nullopt;
}

}  // namespace qw::app::db
