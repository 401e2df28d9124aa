#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/targets.hpp"
#include "quarrow/db/documents/media_check.hpp"
#include "quarrow/db/documents/mime.hpp"
#include "shell/qwfile_scheme.hpp"

namespace qw::fuzz {

namespace db = app::db;

namespace {

bool is_hash(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Failure check_qwfile(std::string_view text) {
  // The input as a whole URI, and its first line as the target of both forms.
  const std::string_view line = text.substr(0, text.find('\n'));
  for (const std::string& uri : {std::string(text), "qwfile://localhost/" + std::string(line),
                                 "http://qwfile.localhost/" + std::string(line)}) {
    const std::optional<std::string> target = shell::parse_qwfile_target(uri);
    if (!target) continue;
    if (!is_hash(*target)) return "accepted target is not a content hash: " + excerpt(uri);
    for (const std::string& again : {"qwfile://localhost/" + *target, "http://qwfile.localhost/" + *target}) {
      if (shell::parse_qwfile_target(again) != target) return "target does not parse back: " + excerpt(again);
    }
  }
  // The input's lines as an Origin header: an accepted one is on the list.
  shell::SchemeRequest request;
  request.uri = "qwfile://localhost/";
  request.headers.emplace_back("Origin", std::string(line));
  const shell::QwfileOrigin origin = shell::check_qwfile_origin(request);
  if (origin.origin) {
    if (!origin.allowed) return "an origin found on the list is refused";
    if (std::find(shell::kQwfileAllowedOrigins.begin(), shell::kQwfileAllowedOrigins.end(), *origin.origin) ==
        shell::kQwfileAllowedOrigins.end()) {
      return "an origin not on the list is taken: " + excerpt(*origin.origin);
    }
  }
  return std::nullopt;
}

Failure check_media(std::span<const std::uint8_t> data) {
  const std::optional<db::MediaKind> kind = db::sniff_media_kind(data);
  // Only the window decides the kind.
  const std::span<const std::uint8_t> window = data.first(std::min(data.size(), db::kSniffWindow));
  if (db::sniff_media_kind(window) != kind) return "the kind depends on bytes past the window";
  for (const db::MediaKind k : {db::MediaKind::Pdf, db::MediaKind::Png, db::MediaKind::Jpeg, db::MediaKind::Webp,
                                db::MediaKind::Svg}) {
    const std::optional<db::ImageSize> size = db::raster_image_size(data, k);
    if (k == db::MediaKind::Pdf && size) return "a pdf has a pixel size";
    if (k == db::MediaKind::Svg && size != db::ImageSize{0, 0}) return "an svg has a pixel size";
    if (k == db::MediaKind::Pdf || k == db::MediaKind::Svg) continue;
    const std::optional<std::string> refusal = db::image_refusal(data, k);
    // What the head refuses, the whole refuses alike.
    if (const auto early = db::image_size_refusal(data, k, data.size()); early && refusal != early) {
      return "the head's refusal differs from the whole's: " + *early;
    }
    // An image the import takes has a size a page can hold, and no more
    // bytes than that size needs.
    if (!refusal) {
      if (!size || size->width == 0 || size->height == 0) return "an image without a pixel size is taken";
      if (size->width > db::kMaxImageSide || size->height > db::kMaxImageSide ||
          false) {
        return "an image beyond the limits is taken";
      }
      if (data.size() > db::image_file_bound(size->width, size->height)) {
        return "an image larger than its size needs is taken";
      }
    }
  }
  return std::nullopt;
}

}  // namespace

Failure media_target(std::span<const std::uint8_t> input) {
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  if (auto f = check_qwfile(text)) return f;
  return check_media(input);
}

}  // namespace qw::fuzz
