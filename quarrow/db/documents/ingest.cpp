#include "quarrow/db/documents/ingest.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "base/crypto.hpp"
#include "base/json/codec.hpp"
#include "base/sqlite.hpp"
#include "base/unicode.hpp"
#include "quarrow/db/documents/mime.hpp"

namespace qw::app::db {

namespace sql = base::sql;
namespace json = base::json;

namespace {

constexpr std::size_t kHashBlock = 8192;

QwError io_error(const std::filesystem::path& path, int err) {
  return QwError::Io(path.string() + ": " + QwError::os_error_text(err));
}

// A read-only descriptor closed when it goes out of scope.
class InputFile {
 public:
  // Pipes, sockets and devices are refused: reading one could block or never end.
  // O_NONBLOCK keeps the open itself from waiting for a pipe's writer.
  [[nodiscard]] static QwResult<InputFile> open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(io_error(path, errno));
    InputFile file(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::unexpected(io_error(path, errno));
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
      return std::unexpected(QwError::Io(path.string() + ": not a regular file"));
    return file;
  }
  InputFile(InputFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  InputFile& operator=(InputFile&&) = delete;
  ~InputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  explicit InputFile(int fd) : fd_(fd) {}
  int fd_;
};

// One read(2) that retries on EINTR; -1 with errno set on failure.
ssize_t read_some(int fd, std::uint8_t* buf, std::size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  base::unicode::append_utf8_lossy(out, s);
  return out;
}

std::vector<std::string> parse_paths_or_empty(std::string_view text) {
  auto parsed = json::from_text<std::vector<std::string>>(text);
  return parsed ? std::move(*parsed) : std::vector<std::string>{};
}

// The bytes at `path` were just found to be `content_hash`: any other version
// still listing the path lost them (the file was overwritten in place) and
// gives the path up. The lists are found by the path's text as the list
// writer spells it, then each is checked exactly when it is rewritten.
[[nodiscard]] QwResult<void> release_path_from_other_versions(sql::Connection& conn, std::string_view path,
                                                              std::string_view content_hash) {
  std::string spelled = json::to_string(std::string(path));
  spelled = spelled.substr(1, spelled.size() - 2);  // without the quotes
  auto claimants = conn.query_all<std::string>(
      "SELECT content_hash FROM file_paths WHERE content_hash <> ?1 AND instr(paths, ?2) > 0",
      [](const sql::Statement& s) { return s.get<std::string>(0); }, content_hash, spelled);
  if (!claimants) return std::unexpected(QwError(claimants.error()));
  for (const std::string& other : *claimants) {
    if (auto r = remove_listed_path(conn, other, path); !r) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace

std::string file_stem(std::string_view path) {
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path == ".") return {};
    if (path.size() >= 2 && path.ends_with("/.")) {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name != "..") {
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
  }
  return lossy_utf8(name);
}

QwResult<void> check_pdf_header(const std::filesystem::path& path) {
  auto file = InputFile::open(path);
  if (!file) return std::unexpected(file.error());
  std::array<std::uint8_t, kSniffWindow> head;
  std::size_t filled = 0;
  while (filled < head.size()) {
    const ssize_t n = read_some(file->fd(), head.data() + filled, head.size() - filled);
    if (n < 0) return std::unexpected(io_error(path, errno));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  static constexpr std::string_view kMagic = "%PDF-";
  if (filled >= kMagic.size()) {
    for (std::size_t at = 0; at + kMagic.size() <= filled; ++at) {
      if (std::memcmp(head.data() + at, kMagic.data(), kMagic.size()) == 0) return {};
    }
  }
  return std::unexpected(QwError::IngestNotAPdf(path.string()));
}

QwResult<std::string> hash_descriptor(int fd, const std::filesystem::path& path) {
  base::Sha256 digest;
  std::array<std::uint8_t, kHashBlock> block;
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, block.data(), block.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(path, errno));
    }
    if (n == 0) break;
    digest.update(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(n)));
    at += n;
  }
  const auto d = digest.finish();
  return base::to_hex(d);
}

QwResult<std::string> hash_file(const std::filesystem::path& path) {
  if (auto ok = check_pdf_header(path); !ok) return std::unexpected(ok.error());
  auto file = InputFile::open(path);
  if (!file) return std::unexpected(file.error());
  (void)::posix_fadvise(file->fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return hash_descriptor(file->fd(), path);
}

std::optional<bool> file_holds_content(const std::filesystem::path& path, std::string_view content_hash) {
  auto file = InputFile::open(path);
  if (!file) return std::nullopt;
  auto held = hash_descriptor(file->fd(), path);
  if (!held) return std::nullopt;
  return *held == content_hash;
}

QwResult<bool> remove_listed_path(sql::Connection& conn, std::string_view content_hash, std::string_view path) {
  auto text = conn.query_scalar<std::string>("SELECT paths FROM file_paths WHERE content_hash = ?1", content_hash);
  if (!text) return std::unexpected(QwError(text.error()));
  auto list = json::from_text<std::vector<std::string>>(*text);
  if (!list) return false;
  std::vector<std::string> kept;
  for (std::string& p : *list)
    if (p != path) kept.push_back(std::move(p));
  if (kept.size() == list->size()) return false;
  const char* status = kept.empty() ? "missing" : "present";
  auto written = conn.execute("UPDATE file_paths SET paths = ?1, status = ?2 WHERE content_hash = ?3",
                              json::to_string(kept), status, content_hash);
  if (!written) return std::unexpected(QwError(written.error()));
  return true;
}

QwResult<IngestOutcome> ingest_version(sql::Connection& conn, std::string_view path, std::string_view content_hash) {
  // Refused before anything is read or written: such a path would spoil the
  // stored list, and with it the paths already recorded for this content.
  if (!base::unicode::is_valid_utf8(path)) {
    return std::unexpected(QwError::InvalidArgument("file path is not valid UTF-8: " + lossy_utf8(path)));
  }
  auto known = conn.query_scalar<bool>("SELECT COUNT(*) > 0 FROM versions WHERE content_hash = ?1", content_hash);
  if (!known) return std::unexpected(QwError(known.error()));

  if (*known) {
    struct Placement {
      std::string document_id;
      std::int32_t position;
    };
    auto placed = conn.query_row<Placement>(
        "SELECT document_id, position FROM versions WHERE content_hash = ?1",
        [](const sql::Statement& s) -> sql::Result<Placement> {
          auto doc = s.get<std::string>(0);
          if (!doc) return std::unexpected(doc.error());
          auto pos = s.get<int>(1);
          if (!pos) return std::unexpected(pos.error());
          return Placement{std::move(*doc), *pos};
        },
        content_hash);
    if (!placed) return std::unexpected(QwError(placed.error()));
    auto stored = conn.query_scalar<std::string>("SELECT paths FROM file_paths WHERE content_hash = ?1", content_hash);
    if (!stored) return std::unexpected(QwError(stored.error()));
    // A list that does not parse is replaced by one holding the new path.
    std::vector<std::string> paths = parse_paths_or_empty(*stored);
    IngestOutcome outcome{std::move(placed->document_id), placed->position, false};
    for (const auto& p : paths) {
      if (p == path) return outcome;
    }
    paths.emplace_back(path);
    auto updated = conn.execute("UPDATE file_paths SET paths = ?1, status = 'present' WHERE content_hash = ?2",
                                json::to_string(paths), content_hash);
    if (!updated) return std::unexpected(QwError(updated.error()));
    if (auto released = release_path_from_other_versions(conn, path, content_hash); !released)
      return std::unexpected(released.error());
    return outcome;
  }

  const std::string display_name = file_stem(path);
  // Any failure of the lookup only means "no document to join".
  auto match = conn.query_scalar<std::string>(
      "SELECT id FROM documents\n"
      "                 WHERE LOWER(display_name) = LOWER(?1)\n"
      "                 ORDER BY id\n"
      "                 LIMIT 1",
      display_name);
  std::string document_id;
  std::int32_t position = 1;
  if (match) {
    document_id = std::move(*match);
    auto next = conn.query_scalar<int>("SELECT COALESCE(MAX(position), 0) + 1 FROM versions WHERE document_id = ?1",
                                       document_id);
    if (!next) return std::unexpected(QwError(next.error()));
    position = *next;
  } else {
    document_id = base::uuid_v4();
    auto inserted =
        conn.execute("INSERT INTO documents (id, display_name) VALUES (?1, ?2)", document_id, display_name);
    if (!inserted) return std::unexpected(QwError(inserted.error()));
  }
  auto version = conn.execute(
      "INSERT INTO versions (content_hash, document_id, position, created_at)\n"
      "             VALUES (?1, ?2, ?3, datetime('now'))",
      content_hash, document_id, position);
  if (!version) return std::unexpected(QwError(version.error()));
  auto paths = conn.execute("INSERT INTO file_paths (content_hash, paths, status) VALUES (?1, ?2, 'present')",
                            content_hash, json::to_string(std::vector<std::string>{std::string(path)}));
  if (!paths) return std::unexpected(QwError(paths.error()));
  if (auto released = release_path_from_other_versions(conn, path, content_hash); !released)
    return std::unexpected(released.error());
  return IngestOutcome{std::move(document_id), position, true};
}

}  // namespace qw::app::db
