// ImportedMedia: the answer of an image import, naming the stored image and
// its size. Written only.
#pragma once

#include <cstdint>
#include <string>

#include "base/json/declare.hpp"

namespace qw::app {

struct ImportedMedia {
  std::string content_hash;
  std::uint32_t width = 0;   // 0 for SVG and when no size can be read
  std::uint32_t height = 0;  // likewise
  std::string mime_type;
  friend bool operator==(const ImportedMedia&, const ImportedMedia&) = default;
};

constexpr auto json_record(base::json::tag_t<ImportedMedia>) {
  namespace json = base::json;
  using M = ImportedMedia;
  return json::record(
      "ImportedMedia",
      json::field("contentHash", &M::content_hash,
                  "The SHA-256 of the image's bytes in lower-case hexadecimal: the key of the media store, by "
                  "which the qwfile scheme serves the image and stamps and signatures refer to it."),
      json::field("width", &M::width,
                  "Width in pixels read from a PNG, JPEG or WebP image; 0 for SVG and when no size can be read."),
      json::field("height", &M::height,
                  "Height in pixels read from a PNG, JPEG or WebP image; 0 for SVG and when no size can be read."),
      json::field("mimeType", &M::mime_type,
                  "\"image/png\", \"image/jpeg\", \"image/webp\" or \"image/svg+xml\"."));
}

}  // namespace qw::app
