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
// `ingest_version` inside a transaction of the caller's own, so a failed ingest
// leaves nothing of that file behind. Hashing reads in 8 KiB blocks and never
// holds the whole file; a file that vanishes or fails to read while hashed
// gives Io for that file and nothing is ingested.
//
// Paths and hashes are stored byte for byte as given: no case folding, no
// rewriting of separators. Paths must be valid UTF-8.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "quarrow/error.hpp"

namespace qw::base::sql {
class Connection;
}

namespace qw::app::db {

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

// Records one hashed file: a known hash gains the path (unless already listed)
// and keeps its document and position; a new hash joins or creates a document
// and takes the next position in it. Opens no transaction; failures are
// Database with SQLite's text. A path that is not valid UTF-8 cannot be kept
// in the stored path list: it is refused with InvalidArgument ("file path is
// not valid UTF-8: <path with U+FFFD>") before anything is read or written.
[[nodiscard]] QwResult<IngestOutcome> ingest_version(base::sql::Connection& conn, std::string_view path,
                                                     std::string_view content_hash);

// The file stem of a path text: its last component ('/'-separated, trailing
// slashes ignored) without the final extension; a component whose only dot is
// its first character, and "..", stay whole. Invalid UTF-8 becomes U+FFFD. The
// empty text when the path has no final component.
std::string file_stem(std::string_view path);

}  // namespace qw::app::db
