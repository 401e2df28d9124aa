#include "quarrow/commands/media.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/try.hpp"
#include "quarrow/commands/long_work.hpp"
#include "quarrow/commands/picked_file.hpp"
#include "quarrow/db/documents/media_check.hpp"
#include "quarrow/db/documents/mime.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/ops_project_data.hpp"

namespace qw::app::commands {

namespace {

struct MediaProbe {
  db::MediaKind kind = db::MediaKind::Png;
  ImportedMedia answer;
};

using MediaBytes = std::span<const std::uint8_t>;

// Classifies, measures and hashes the bytes. `path` goes into the refusal
// texts when the bytes came from a file.
QwResult<MediaProbe> probe_media_bytes(std::span<const std::uint8_t> bytes, std::optional<std::string_view> path,
                                       WorkStop stop) {
  const std::optional<db::MediaKind> kind = db::sniff_media_kind(bytes);
  if (!kind) {
    return std::unexpected(QwError::ImageReadError(path ? "unrecognized image format: " + std::string(*path)
                                                        : std::string("unrecognized image format")));
  }
  if (*kind == db::MediaKind::Pdf) {
    const std::string refusal = "not an image (detected " + std::string(db::mime_type(db::MediaKind::Pdf)) + ")";
    return std::unexpected(QwError::ImageReadError(path ? std::string(*path) + ": " + refusal : refusal));
  }
  if (auto refusal = db::image_refusal(bytes, *kind, stop)) {
    if (stop_requested(stop)) return std::unexpected(work_stopped("image check"));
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
  QW_ASSIGN_OR_RETURN(auto pieces, PickedFilePieces::open(path, "read failed: " + path + ": ", kImageHeadBytes));
  std::string read;
  bool last = false;
  const auto read_on = [&]() -> QwResult<void> {
    QW_ASSIGN_OR_RETURN(const std::string_view piece, pieces.next(last));
    read.append(piece);
    return {};
  };
  const auto bytes = [&] { return MediaBytes(reinterpret_cast<const std::uint8_t*>(read.data()), read.size()); };
  // The head decides the kind; a raster's header may lie further on (behind
  // large metadata), but no further than the metadata a file may carry. The
  // file's size, not what was read of it, is held to the kind's bound before
  // the rest is read.
  QW_TRY(read_on());
  const std::optional<db::MediaKind> kind = db::sniff_media_kind(bytes());
  if (kind && *kind != db::MediaKind::Pdf) {
    if (*kind != db::MediaKind::Svg) {
      while (!last && read.size() < db::kImageMetadataBytes && !db::raster_image_size(bytes(), *kind))
        QW_TRY(read_on());
    }
    if (auto refusal = db::image_size_refusal(bytes(), *kind, pieces.size())) {
      return std::unexpected(QwError::ImageReadError(path + ": " + *refusal));
    }
    read.reserve(pieces.size());
    while (!last) QW_TRY(read_on());
  }
  QW_ASSIGN_OR_RETURN(auto probe, probe_media_bytes(bytes(), path, &app.long_work_stop()));
  return store_probed_media(app, probe, bytes());
}

QwResult<ImportedMedia> media_import_bytes(state::AppState& app, std::span<const std::uint8_t> bytes) {
  QW_ASSIGN_OR_RETURN(auto probe, probe_media_bytes(bytes, std::nullopt, &app.long_work_stop()));
  return store_probed_media(app, probe, bytes);
}

// The check of a large image takes seconds: what it passes is stored in the
// project open when the command began, or nowhere. It runs among the
// picked-file checks, never holding more than their share of the threads.
BlockingWork<ImportedMedia> image_import_work(state::AppState& app, std::string path) {
  return {kImageImportJoinText,
          [&app, path = std::move(path), project = app.project_token()] {
            const state::AppState::ProjectBinding bound(project);
            return image_import(app, path);
          },
          WorkPool::PickedFileCheck};
}

BlockingWork<ImportedMedia> media_import_bytes_work(state::AppState& app, std::vector<std::uint8_t> bytes) {
  return {kMediaImportJoinText,
          [&app, bytes = std::move(bytes), project = app.project_token()] {
            const state::AppState::ProjectBinding bound(project);
            return media_import_bytes(app, bytes);
          },
          WorkPool::PickedFileCheck};
}

}  // namespace qw::app::commands
