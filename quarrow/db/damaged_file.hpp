// A project file SQLite found malformed is not written into again.
//
// The database layer marks a connection the first time one of its statements
// finds the file malformed (SQLITE_CORRUPT) and from then on refuses every
// statement of that connection that writes, with SQLite's own code and text,
// "database disk image is malformed": the cause the open check names for a
// file damaged on its first pages. Reads go on, so what is still readable can
// be read and exported; what the damage hides fails as it did.
//
// The mark is the file's: every connection of the process that has the file
// open shares it, so the desktop's project connection stops writing when a
// solve's or an export's read connection meets the damage. It lasts while
// some connection keeps the file open. A program that opens a fresh
// connection for each piece of work on its one file (the MCP server opens one
// per tool call) carries what one of them found to the next: once any
// connection of the process found the file malformed, the file is noted
// here, and every connection opened later on that path through the
// connection profiles starts marked.
//
// The whole file is not checked at open: a quick check reads every page, a
// second and more per million rows (bench/damaged_file_bench.cpp), so damage
// is found where a statement meets it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qw::app::db {

// SQLite's text for a malformed file, which a refused write answers.
inline constexpr std::string_view kMalformedFileText = "database disk image is malformed";

// Whether a database failure's text says the file is malformed: for a layer
// that carries the database's message inside a text of its own.
bool names_malformed_file(std::string_view database_text);

// For a program that serves one file at `path` over many connections: tells
// when a statement of this process found a file malformed since the watch
// began or last looked, and notes `path` damaged then.
class DamageWatch {
 public:
  explicit DamageWatch(std::string path);
  // True the first time it notes the file, for the caller to tell the user once.
  bool note_found_damage();

 private:
  std::string path_;
  std::uint64_t reports_seen_;
};

// Whether `path` was noted damaged in this process.
bool damaged_file_known(const std::string& path);

}  // namespace qw::app::db
