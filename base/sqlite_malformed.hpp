// A connection that found its file malformed writes nothing more into it.
//
// The first time one of a connection's statements fails because SQLite found
// the file malformed (SQLITE_CORRUPT, with any extended code), the connection
// is marked. From then on every statement on it that would write (any that
// SQLite does not call read-only) fails before it runs, with SQLite's code
// and text for a malformed file, "database disk image is malformed". Reads
// go on, and so do the ends of transactions, so what was begun rolls back.
// The mark belongs to the connection: a moved connection keeps it.
//
// Threads: a connection's mark is read and set by the thread using the
// connection; the count of reports is atomic.
#pragma once

#include <cstdint>
#include <optional>

#include "base/sqlite.hpp"

namespace qw::base::sql {

bool is_malformed(const Connection& conn);
// Marks `conn` as if it had found its file malformed: for a file known to be
// damaged before this connection read it.
void mark_malformed(Connection& conn);
// How many statements of this process, on any connection, found a file
// malformed.
std::uint64_t malformed_reports();

// The wrapper's hooks (sqlite.cpp).
namespace malformed_detail {
// Whether a statement that failed with the extended result code `code` found
// its file malformed; counts the report when it did.
bool is_malformed_code(int code);
// The refusal of `stmt` of `conn` about to start, when it would write into a
// file `conn` found malformed.
std::optional<Error> refusal(const Connection& conn, sqlite3_stmt* stmt);
}  // namespace malformed_detail

}  // namespace qw::base::sql
