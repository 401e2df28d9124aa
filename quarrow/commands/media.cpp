#include "quarrow/commands/media.hpp"

#include <optional>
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
