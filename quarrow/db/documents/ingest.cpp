#include "quarrow/db/documents/ingest.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/crypto.hpp"
#include "base/debug_text.hpp"
#include "base/json/declare.hpp"
#include "base/sql_text.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "quarrow/db/documents/mime.hpp"
#include "quarrow/db/write_tx.hpp"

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

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = base::ascii_lower(c);
  return out;
}

// Another connection's commit moves the data version; this connection's own
// writes move its change count.
[[nodiscard]] QwResult<std::pair<std::int64_t, std::int64_t>> write_stamp(sql::Connection& conn) {
  QW_ASSIGN_OR_RETURN(auto version, conn.query_scalar<std::int64_t>("PRAGMA data_version"));
  return std::pair{version, static_cast<std::int64_t>(sqlite3_total_changes64(conn.handle()))};
}

void restamp(IngestLookup& lookup, const std::pair<std::int64_t, std::int64_t>& stamp) {
  lookup.data_version = stamp.first;
  lookup.changes = stamp.second;
}

// Builds the lookup from the tables unless it is current: built, and nothing
// written to the project since the last ingest that used it.
[[nodiscard]] QwResult<void> prepare_lookup(sql::Connection& conn, IngestLookup& lookup) {
  QW_ASSIGN_OR_RETURN(auto stamp, write_stamp(conn));
  if (lookup.built && lookup.data_version == stamp.first && lookup.changes == stamp.second) return {};
  lookup.built = false;
  lookup.document_by_name.clear();
  lookup.hashes_by_path.clear();
  QW_TRY(conn.for_each_row(
      "SELECT id, display_name FROM documents WHERE display_name IS NOT NULL",
      [&](const sql::Statement& s) -> sql::Result<void> {
        auto id = sql::checked::text(s, 0);
        QW_TRY(id);
        QW_ASSIGN_OR_RETURN(auto name, sql::checked::text(s, 1));
        // The smallest id wins, as the scan's ORDER BY id would have it.
        auto [at, added] = lookup.document_by_name.try_emplace(ascii_lowered(name), *id);
        if (!added && *id < at->second) at->second = std::move(*id);
        return {};
      }));
  QW_TRY(conn.for_each_row("SELECT content_hash, paths FROM file_paths",
                           [&](const sql::Statement& s) -> sql::Result<void> {
                                    QW_ASSIGN_OR_RETURN(auto hash, sql::checked::text(s, 0));
                                    QW_ASSIGN_OR_RETURN(auto paths, sql::checked::text(s, 1));
                                    for (std::string& p : parse_paths_or_empty(paths)) {
                                      std::vector<std::string>& holders = lookup.hashes_by_path[std::move(p)];
                                      if (holders.empty() || holders.back() != hash) holders.push_back(hash);
                                    }
                                    return {};
                                  }));
  lookup.built = true;
  restamp(lookup, stamp);
  return {};
}

// The bytes at `path` were just found to be `content_hash`: any other version
// still listing the path lost them (the file was overwritten in place) and
// gives the path up. With a lookup its holders of the path are those lists;
// without, the lists are found by the path's text as the list writer spells
// it, then each is checked exactly when it is rewritten.
[[nodiscard]] QwResult<void> release_path_from_other_versions(WriteTx& tx, std::string_view path,
                                                              std::string_view content_hash, IngestLookup* lookup) {
  if (lookup) {
    std::vector<std::string>& holders = lookup->hashes_by_path[std::string(path)];
    for (const std::string& other : holders) {
      if (other == content_hash) continue;
      QW_TRY(remove_listed_path(tx, other, path));
    }
    holders.assign(1, std::string(content_hash));
    return {};
  }
  std::string spelled = json::to_string(std::string(path));
  spelled = spelled.substr(1, spelled.size() - 2);  // without the quotes
  sql::Connection& conn = tx.connection();
  QW_ASSIGN_OR_RETURN(auto claimants, conn.query_all<std::string>(
      "SELECT content_hash FROM file_paths WHERE content_hash <> ?1 AND instr(paths, ?2) > 0",
      [](const sql::Statement& s) { return sql::checked::text(s, 0); }, content_hash, spelled));
  for (const std::string& other : claimants) {
    QW_TRY(remove_listed_path(tx, other, path));
  }
  return {};
}

}  // namespace

FailedFile undecodable_path_failure(std::string_view raw_path) {
  FailedFile out;
  base::append_utf8_escaped(out.path, raw_path);
  out.code = std::string(QwError::SourcePathInaccessible("").code());
  return out;
}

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
  QW_ASSIGN_OR_RETURN(auto file, InputFile::open(path));
  std::array<std::uint8_t, kSniffWindow> head;
  std::size_t filled = 0;
  while (filled < head.size()) {
    const ssize_t n = read_some(file.fd(), head.data() + filled, head.size() - filled);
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
  QW_TRY(check_pdf_header(path));
  QW_ASSIGN_OR_RETURN(auto file, InputFile::open(path));
  (void)::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return hash_descriptor(file.fd(), path);
}

std::optional<bool> file_holds_content(const std::filesystem::path& path, std::string_view content_hash) {
  auto file = InputFile::open(path);
  if (!file) return std::nullopt;
  auto held = hash_descriptor(file->fd(), path);
  if (!held) return std::nullopt;
  return *held == content_hash;
}

QwResult<bool> remove_listed_path(WriteTx& tx, std::string_view content_hash, std::string_view path) {
  sql::Connection& conn = tx.connection();
  QW_ASSIGN_OR_RETURN(auto text, conn.query_row<std::string>(
      "SELECT paths FROM file_paths WHERE content_hash = ?1",
      [](const sql::Statement& s) { return sql::checked::text(s, 0); }, content_hash));
  auto list = json::from_text<std::vector<std::string>>(text);
  if (!list) return false;
  std::vector<std::string> kept;
  for (std::string& p : *list)
    if (p != path) kept.push_back(std::move(p));
  if (kept.size() == list->size()) return false;
  const char* status = kept.empty() ? "missing" : "present";
  QW_TRY(conn.execute("UPDATE file_paths SET paths = ?1, status = ?2 WHERE content_hash = ?3",
                      json::to_string(kept), status, content_hash));
  return true;
}

namespace {

[[nodiscard]] QwResult<IngestOutcome> ingest_checked_version(WriteTx& tx, std::string_view path,
                                                             std::string_view content_hash, IngestLookup* lookup) {
  sql::Connection& conn = tx.connection();
  QW_ASSIGN_OR_RETURN(
      auto known, conn.query_scalar<bool>("SELECT COUNT(*) > 0 FROM versions WHERE content_hash = ?1", content_hash));

  if (known) {
    struct Placement {
      std::string document_id;
      std::int32_t position;
    };
    QW_ASSIGN_OR_RETURN(auto placed, conn.query_row<Placement>(
        "SELECT document_id, position FROM versions WHERE content_hash = ?1",
        [](const sql::Statement& s) -> sql::Result<Placement> {
          QW_ASSIGN_OR_RETURN(auto doc, sql::checked::text(s, 0));
          QW_ASSIGN_OR_RETURN(auto pos, s.get<int>(1));
          return Placement{std::move(doc), pos};
        },
        content_hash));
    QW_ASSIGN_OR_RETURN(auto stored, conn.query_row<std::string>(
        "SELECT paths FROM file_paths WHERE content_hash = ?1",
        [](const sql::Statement& s) { return sql::checked::text(s, 0); }, content_hash));
    // A list that does not parse is replaced by one holding the new path.
    std::vector<std::string> paths = parse_paths_or_empty(stored);
    IngestOutcome outcome{std::move(placed.document_id), placed.position, false};
    for (const auto& p : paths) {
      if (p == path) return outcome;
    }
    paths.emplace_back(path);
    QW_TRY(conn.execute("UPDATE file_paths SET paths = ?1, status = 'present' WHERE content_hash = ?2",
                        json::to_string(paths), content_hash));
    QW_TRY(release_path_from_other_versions(tx, path, content_hash, lookup));
    return outcome;
  }

  const std::string display_name = file_stem(path);
  std::optional<std::string> match;
  if (lookup) {
    const auto found = lookup->document_by_name.find(ascii_lowered(display_name));
    if (found != lookup->document_by_name.end()) match = found->second;
  } else {
    // A failure of the lookup only means "no document to join", except a
    // stored id that does not read as text: joining it would spread the damage.
    auto scanned = conn.query_row<std::string>(
        "SELECT id FROM documents\n"
        "                 WHERE LOWER(display_name) = LOWER(?1)\n"
        "                 ORDER BY id\n"
        "                 LIMIT 1",
        [](const sql::Statement& s) { return sql::checked::text(s, 0); }, display_name);
    if (scanned) {
      match = std::move(*scanned);
    } else if (scanned.error().code == sql::Error::kColumnType) {
      return std::unexpected(QwError(scanned.error()));
    }
  }
  std::string document_id;
  std::int32_t position = 1;
  if (match) {
    document_id = std::move(*match);
    QW_ASSIGN_OR_RETURN(
        auto next, conn.query_scalar<int>("SELECT COALESCE(MAX(position), 0) + 1 FROM versions WHERE document_id = ?1",
                                          document_id));
    position = next;
  } else {
    document_id = base::uuid_v4();
    QW_TRY(conn.execute("INSERT INTO documents (id, display_name) VALUES (?1, ?2)", document_id, display_name));
    if (lookup) lookup->document_by_name.try_emplace(ascii_lowered(display_name), document_id);
  }
  QW_TRY(conn.execute(
      "INSERT INTO versions (content_hash, document_id, position, created_at)\n"
      "             VALUES (?1, ?2, ?3, datetime('now'))",
      content_hash, document_id, position));
  QW_TRY(conn.execute("INSERT INTO file_paths (content_hash, paths, status) VALUES (?1, ?2, 'present')",
                      content_hash, json::to_string(std::vector<std::string>{std::string(path)})));
  QW_TRY(release_path_from_other_versions(tx, path, content_hash, lookup));
  return IngestOutcome{std::move(document_id), position, true};
}

}  // namespace

QwResult<IngestOutcome> ingest_version(WriteTx& tx, std::string_view path, std::string_view content_hash,
                                       IngestLookup* lookup) {
  sql::Connection& conn = tx.connection();
  // Refused before anything is read or written: such a path would spoil the
  // stored list, and with it the paths already recorded for this content.
  if (!base::unicode::is_valid_utf8(path)) {
    return std::unexpected(QwError::InvalidArgument("file path is not valid UTF-8: " + lossy_utf8(path)));
  }
  if (lookup) {
    QW_TRY(prepare_lookup(conn, *lookup));
  }
  auto outcome = ingest_checked_version(tx, path, content_hash, lookup);
  if (lookup) {
    // A failed ingest is rolled back by the caller: what it put in the
    // lookup may never have happened.
    if (!outcome) {
      lookup->forget();
    } else if (auto stamp = write_stamp(conn)) {
      restamp(*lookup, *stamp);
    } else {
      lookup->forget();
    }
  }
  return outcome;
}

}  // namespace qw::app::db
