// Turning a content hash from the web view's file scheme into bytes: a stored
// media blob, or an open file at one of the hash's present paths.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quarrow/db/documents/media_kind.hpp"
#include "quarrow/error.hpp"

namespace qw::app::state {

class AppState;

// An open read-only file descriptor, closed when dropped.
class OpenFile {
 public:
  explicit OpenFile(int fd = -1) : fd_(fd) {}
  OpenFile(OpenFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OpenFile& operator=(OpenFile&& o) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct MediaInMemory {
  std::vector<std::uint8_t> bytes;
  db::MediaKind kind = db::MediaKind::Pdf;
};
struct MediaOnDisk {
  std::string path;
  OpenFile file;
  db::MediaKind kind = db::MediaKind::Pdf;
};
using ResolvedMedia = std::variant<MediaInMemory, MediaOnDisk>;

// A stored blob wins; otherwise the first present path that opens as a
// regular file whose bytes hash to `content_hash`, its kind sniffed from its
// first bytes (pdf when unknown). The database is read under the connection
// lock; the files are opened, hashed and sniffed after it is let go. A path
// that is not a regular file (a FIFO, a folder) is skipped without blocking,
// and so is one that now holds other bytes (overwritten in place).
// HashNotFound "hash not registered: <hash>" when no present row, "no
// available path on disk for hash <hash>" when no path qualifies; a stored
// paths list that is not UTF-8 text fails as the checked read does.
[[nodiscard]] QwResult<ResolvedMedia> resolve_qwfile_hash(AppState& state, std::string_view content_hash);

}  // namespace qw::app::state
