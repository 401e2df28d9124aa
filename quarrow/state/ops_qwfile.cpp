/*
 * Finds the bytes behind a content hash in two stages: a database lookup that yields either a blob
 * or a JSON list of paths, then, for the list, a walk that opens, hashes and sniffs candidates in
 * order. OpenFile carries the descriptor through these checks into the result, so the file that
 * was checked is the one handed out, and rejected candidates are closed on the way.
 */
#include "quarrow/state/ops_qwfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>

#include "base/json/declare.hpp"
#include "base/sql_text.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "quarrow/db/documents/ingest.hpp"
#include "quarrow/db/file_paths.hpp"
#include "quarrow/db/documents/media.hpp"
#include "quarrow/db/documents/mime.hpp"
#include "quarrow/state/app_state.hpp"

namespace qw::app::state {

namespace sql = base::sql;

OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  // Without this test a self-move would close the descriptor and keep its number, and the
  // destructor would close it a second time.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Opens without blocking (a FIFO would wait for a writer) and keeps only a
// regular file, switched back to blocking reads.
std::optional<OpenFile> open_regular_for_qwfile(const std::string& path) {
  OpenFile f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (f.fd() < 0) return std::nullopt;
  struct stat st {};
  // Checks the open descriptor, not the path, so a file swapped in at that path meanwhile cannot
  // change the answer. The early return closes it through OpenFile.
  if (::fstat(f.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const int flags = ::fcntl(f.fd(), F_GETFL);
  if (flags >= 0) (void)::fcntl(f.fd(), F_SETFL, flags & ~O_NONBLOCK);
  return f;
}

db::MediaKind sniff_open_file(int fd) {
  std::array<std::uint8_t, db::kSniffWindow> buf{};
  // Reads at offset 0 without using or moving the file position, so it does not matter where
  // hashing left it.
  const ssize_t n = ::pread(fd, buf.data(), buf.size(), 0);
  // Covers both an empty file and a failed read.
  if (n <= 0) return db::MediaKind::Pdf;
  return db::sniff_media_kind(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)))
      .value_or(db::MediaKind::Pdf);
}

}  // namespace

QwResult<ResolvedMedia> resolve_qwfile_hash(AppState& state, std::string_view content_hash) {
  // A successful lookup fills exactly one of the two members.
  struct Found {
    std::optional<db::MediaBlob> blob;
    std::optional<std::string> paths;
  };
  auto found = state.with_db([&](sql::Connection& conn) -> QwResult<Found> {
    QW_ASSIGN_OR_RETURN(auto blob, db::read_media_blob(conn, content_hash));
    if (blob) return Found{std::move(blob), std::nullopt};
    auto paths = db::present_paths_text(conn, content_hash);
    // A stored list that is not UTF-8 text is damage, not an unknown hash.
    if (!paths && paths.error().code == sql::Error::kColumnType) return std::unexpected(QwError(paths.error()));
    if (!paths || !*paths)
      return std::unexpected(QwError::HashNotFound("hash not registered: " + std::string(content_hash)));
    return Found{std::nullopt, std::move(**paths)};
  });
  QW_TRY(found);
  if (found->blob) return ResolvedMedia(MediaInMemory{std::move(found->blob->bytes), found->blob->kind});

  auto list = base::json::from_text<std::vector<std::string>>(*found->paths);
  // Text that does not parse as a list of strings is treated like a list with no usable path and
  // ends in the last error below.
  if (list) {
    for (std::string& p : *list) {
      auto file = open_regular_for_qwfile(p);
      if (!file) continue;
      // A file overwritten in place since it was recorded holds another
      // version's bytes, which must never be served under this hash.
      auto held = db::hash_descriptor(file->fd(), p);
      // A file that cannot be hashed is skipped like a mismatch, and the next path gets its turn.
      if (!held || *held != content_hash) continue;
      const db::MediaKind kind = sniff_open_file(file->fd());
      return ResolvedMedia(MediaOnDisk{std::move(p), std::move(*file), kind});
    }
  }
  return std::unexpected(
      QwError::HashNotFound("no available path on disk for hash " + std::string(content_hash)));
}

}  // namespace qw::app::state
