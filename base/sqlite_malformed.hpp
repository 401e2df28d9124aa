// A connection that found its file malformed writes nothing more into it.
//
// The first time one of a connection's statements fails because SQLite found
// the file malformed (SQLITE_CORRUPT, with any extended code), the connection
// is marked. From then on every statement on it that would write (any that
// SQLite does not call read-only) fails before it runs, with SQLite's code
// and text for a malformed file, "database disk image is malformed". Reads
// go on, and so do the ends of transactions, so what was begun rolls back.
// The mark stays with the connection's database handle: a moved connection
// keeps it, a closed one loses it.
//
// Threads: any. The marks are kept under a lock of their own, which a
// statement takes only once some connection of the process has been marked.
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
// A statement of `db` failed with the extended result code `code`.
void note_error(sqlite3* db, int code);
// The refusal of a statement of `db` about to start, when it would write
// into a file `db` found malformed.
std::optional<Error> refusal(sqlite3* db, sqlite3_stmt* stmt);
// `db` is closing.
void forget(sqlite3* db);
}  // namespace malformed_detail

}  // namespace qw::base::sql
