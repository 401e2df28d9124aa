// Transactions of the stores that still take a bare connection, over
// base::sql::TransactionScope with the database layer's errors as QwError.
// A store write that takes a `WriteTx` (write_tx.hpp) needs none of these:
// its runner holds the write and it nests with `in_savepoint`; a write of its
// own on a bare connection is `in_own_write` there.
//
// `in_transaction_of` runs a body in a scope that commits on success and
// rolls back on any failure (the body's or the COMMIT's), so a
// multi-statement write is all or nothing.
//
// `in_own_transaction` needs the connection to hold no transaction of the
// caller's: SQLite refuses a nested BEGIN, which comes back as Database. Its
// BEGIN is DEFERRED, which suits writes that do not read first: a deferred
// transaction that has read cannot take the write lock once another writer
// has moved on from its snapshot, and fails with SQLITE_BUSY without waiting.
//
// `with_write_lock` is for read-modify-write of one row: when the caller holds
// no transaction, the body runs in BEGIN IMMEDIATE, which takes the file's
// write lock before the read, so a writer on another connection (the MCP
// server's process) cannot slip its own update between our read and our
// write. Inside a caller's transaction the body simply joins it.
//
// Inside a desktop write (`AppState::with_spreadsheet_mut`), which holds the
// file's write lock from its own BEGIN IMMEDIATE to its COMMIT, neither begins
// a transaction: each opens a savepoint of the write (`SAVEPOINT
// qw_held_unit`) that its COMMIT releases, and only the write's COMMIT reaches
// the file. The write commits what its savepoints released even when its
// operation fails further on: a failed body rolls back its own savepoint only.
#pragma once

#include <expected>
#include <utility>

#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "quarrow/error.hpp"

namespace qw::app::db {

template <class F>
[[nodiscard]] auto in_transaction_of(base::sql::Connection& conn, base::sql::Behavior behavior,
                                     base::sql::Join join, F&& body) -> decltype(body()) {
  QW_ASSIGN_OR_RETURN(auto scope, base::sql::TransactionScope::begin(conn, behavior, join));
  auto r = body();
  QW_TRY(r);  // the scope rolls back as it goes
  QW_TRY(scope.commit());
  return r;
}

template <class F>
[[nodiscard]] auto in_own_transaction(base::sql::Connection& conn, F&& body) -> decltype(body()) {
  return in_transaction_of(conn, base::sql::Behavior::Deferred, base::sql::Join::Never, std::forward<F>(body));
}

template <class F>
[[nodiscard]] auto with_write_lock(base::sql::Connection& conn, F&& body) -> decltype(body()) {
  return in_transaction_of(conn, base::sql::Behavior::Immediate, base::sql::Join::Plain, std::forward<F>(body));
}

}  // namespace qw::app::db
