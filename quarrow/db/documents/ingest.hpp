// Ingestion: turns one PDF file on disk into the project's records for it.
//
// A PDF enters as a *version* identified by the SHA-256 of its bytes (its
// content hash); each version belongs to a *document*, which groups the
// versions of one drawing; the paths at which the bytes were seen are kept per
// version in `file_paths`. The same bytes under two paths are one version with
// two paths; a changed file is a new version, which joins the document whose
// display name equals the file's stem (ASCII case ignored) or starts a new one.
//
// Calling order for one file: `hash_file` first, with no lock held (it touches
// no database and no shared state, so many files may hash at once), then
// `ingest_version` in the caller's write, which rolls back a failed ingest, so
// that it leaves nothing of that file behind. Hashing reads in 8 KiB blocks
// and never holds the whole file; a file that vanishes or fails to read while
// hashed gives Io for that file and nothing is ingested.
//
// Paths and hashes are stored byte for byte as given: no case folding, no
// rewriting of separators. Paths must be valid UTF-8.
//
// A path holds one content at a time: when a file is recorded under a content
// hash, every other version that still lists that path gives it up, so an old
// version never claims the bytes that replaced it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quarrow/error.hpp"

namespace qw::base::sql {
class Connection;
}

namespace qw::app::db {

class WriteTx;  // quarrow/db/write_tx.hpp

// What ingesting asks the tables again for every file, kept in memory across
// the files of one import: the document that a display name joins (ASCII case
// ignored) and the versions that list each path. Without it each file scans
// every document and every path list. Built from the tables on first use and
// kept up to date by the ingests given it; rebuilt when anything else wrote to
// the project in between (this connection's change count or another
// connection's commit tells), so it never answers from stale rows. Use one per
// connection; call `forget` when an ingest given it was rolled back.
struct IngestLookup {
  // Makes the next ingest rebuild the lookup.
  void forget() { built = false; }

  // The rest is ingest_version's own.
  bool built = false;
  std::int64_t data_version = 0;
  std::int64_t changes = 0;
  std::unordered_map<std::string, std::string> document_by_name;  // ASCII-lowered name -> smallest id
  std::unordered_map<std::string, std::vector<std::string>> hashes_by_path;
};

struct IngestOutcome {
  std::string document_id;
  std::int32_t position = 0;  // 1-based place within the document
  bool is_new = false;        // false when the content hash was already known
  friend bool operator==(const IngestOutcome&, const IngestOutcome&) = default;
};

// Passes when "%PDF-" lies wholly within the first 1,024 bytes. Fails with Io
// ("<path>: <system text>") when the file cannot be opened or read, and with
// IngestNotAPdf (the path) otherwise.
[[nodiscard]] QwResult<void> check_pdf_header(const std::filesystem::path& path);

// `check_pdf_header`, then the SHA-256 of the whole file as 64 lower-case hex
// digits. Errors as check_pdf_header.
[[nodiscard]] QwResult<std::string> hash_file(const std::filesystem::path& path);

// The SHA-256 of everything an open file holds, in hash_file's form, without
// the PDF test. Reads from offset 0 with pread, so the descriptor's own offset
// is left where it was. Io ("<path>: <system text>") when a read fails.
[[nodiscard]] QwResult<std::string> hash_descriptor(int fd, const std::filesystem::path& path);

// Whether the regular file at `path` now holds the content `content_hash`
// names; none when it cannot be opened as a regular file or read (a path that
// is gone says nothing about what was there).
std::optional<bool> file_holds_content(const std::filesystem::path& path, std::string_view content_hash);

// Records one hashed file: a known hash gains the path (unless already listed)
// and keeps its document and position; a new hash joins or creates a document
// and takes the next position in it. When it adds the path, every other
// version listing the same path (exact bytes) gives it up as
// `remove_listed_path` does. Opens no savepoint: a failed ingest may leave
// some of its writes in the write, which the caller rolls back. Failures are
// Database with SQLite's text. A path that is not valid UTF-8 cannot be kept
// in the stored path list: it is refused with InvalidArgument ("file path is
// not valid UTF-8: <path with U+FFFD>") before anything is read or written.
// With `lookup`, the display name and the path are looked up in it rather
// than by scanning the tables; the outcome is the same.
[[nodiscard]] QwResult<IngestOutcome> ingest_version(WriteTx& tx, std::string_view path, std::string_view content_hash,
                                                     IngestLookup* lookup = nullptr);

// Removes every copy of `path` from the version's stored list; a list left
// empty becomes 'missing' with "[]", else the row stays 'present'. False, and
// nothing written, when the path was not listed or the list does not parse.
// Database (SQLite's text, "Query returned no rows" for a hash without a row).
[[nodiscard]] QwResult<bool> remove_listed_path(WriteTx& tx, std::string_view content_hash, std::string_view path);

// A file an import could not take, as its report names it: the path as
// UTF-8 and the code of the error that stopped it.
struct FailedFile {
  std::string path;
  std::string code;
  friend bool operator==(const FailedFile&, const FailedFile&) = default;
};

// A PDF whose full path is not UTF-8 cannot be kept in the stored path list:
// it fails like any file that cannot be ingested, SOURCE_PATH_INACCESSIBLE,
// named by its escaped form (base::append_utf8_escaped), which tells every
// byte, so the user can still find it.
FailedFile undecodable_path_failure(std::string_view raw_path);

// The file stem of a path text: its last component ('/'-separated, trailing
// slashes ignored) without the final extension; a component whose only dot is
// its first character, and "..", stay whole. Invalid UTF-8 becomes U+FFFD. The
// empty text when the path has no final component.
std::string file_stem(std::string_view path);

}  // namespace qw::app::db
