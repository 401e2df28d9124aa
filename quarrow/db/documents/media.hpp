// Media store: content-addressed image and PDF blobs in `media_blobs`, written
// when an image is imported for a stamp or a signature and read when a media
// blob is served to the web view.
//
// The content hash is the caller's; the store neither computes nor checks it.
// A hash is written once: a second store of the same hash changes nothing,
// whatever kind, bytes or size it names. The exists-test and the insert are
// two statements without a transaction; the caller's hold on the connection
// keeps them from interleaving with other work. Failures are `Database` with
// the database layer's text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarrow/db/documents/media_kind.hpp"
#include "quarrow/error.hpp"

namespace qw::base::sql {
class Connection;
}

namespace qw::app::db {

class WriteTx;  // quarrow/db/write_tx.hpp

// True when a row was inserted, false when the hash was already stored.
[[nodiscard]] QwResult<bool> store_media_blob(WriteTx& tx, std::string_view content_hash, MediaKind kind,
                                              std::span<const std::uint8_t> bytes, std::uint32_t width,
                                              std::uint32_t height);

struct MediaBlob {
  std::vector<std::uint8_t> bytes;
  MediaKind kind = MediaKind::Pdf;
  friend bool operator==(const MediaBlob&, const MediaBlob&) = default;
};

// The stored bytes and kind, or absent. A stored MIME text other than the
// five fails with "media_blobs row for <hash> has unknown mime_type <text>".
[[nodiscard]] QwResult<std::optional<MediaBlob>> read_media_blob(base::sql::Connection& conn,
                                                                 std::string_view content_hash);

}  // namespace qw::app::db
