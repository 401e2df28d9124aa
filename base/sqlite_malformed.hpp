// A file found malformed is not written into again by this process.
//
// The first time a statement fails because SQLite found the file malformed
// (SQLITE_CORRUPT, with any extended code), the file is marked for every
// connection of the process that has it open, whichever of them found it:
// a program that reads on one connection and writes on another stops writing
// as soon as the reading one meets the damage. From then on every statement
// on those connections that would write (any that SQLite does not call
// read-only) fails before it runs, with SQLite's code and text for a
// malformed file, "database disk image is malformed". Reads go on, and so do
// the ends of transactions, so what was begun rolls back. The first finding
// is logged once as a warning naming the file.
//
// A file is known by the full path SQLite opened it under. The mark lasts as
// long as some connection to the file stays open: once all are closed, the
// next one starts unmarked. A connection to a database without a file (in
// memory, temporary) has a mark of its own.
//
// Threads: the mark is atomic, so connections on several threads share it;
// the table of files is guarded by its own lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/sqlite.hpp"

namespace qw::base::sql {

// The log target of the warning a first finding writes.
inline constexpr std::string_view kMalformedLogTarget = "qw_base::sqlite";

bool is_malformed(const Connection& conn);
// Whether `e` is a statement's failure on a malformed file, the refusal of a
// write into one included.
bool is_malformed_failure(const Error& e);
// Marks `conn`'s file as if a statement had found it malformed, without the
// warning: for a file known to be damaged before this connection read it.
void mark_malformed(Connection& conn);
// How many statements of this process, on any connection, found a file
// malformed.
std::uint64_t malformed_reports();

// The wrapper's hooks (sqlite.cpp).
namespace malformed_detail {
// Whether a statement that failed with the extended result code `code` found
// its file malformed; counts the report when it did.
bool is_malformed_code(int code);
// The mark of the file `db` has open, shared with the process's other
// connections to it.
std::shared_ptr<FileMark> mark_of_file(sqlite3* db);
// A statement on a connection with `mark` found the file malformed.
void found(FileMark* mark);
// The refusal of `stmt` of `conn` about to start, when it would write into a
// file found malformed.
std::optional<Error> refusal(const Connection& conn, sqlite3_stmt* stmt);
}  // namespace malformed_detail

}  // namespace qw::base::sql
