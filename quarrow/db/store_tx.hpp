// Transactions of the stores, over base::sql::TransactionScope with the
// database layer's errors as QwError.
//
// `in_transaction_of` runs a body in a scope that commits on success and
// rolls back on any failure (the body's or the COMMIT's), so a
// multi-statement write is all or nothing.
//
// `in_own_transaction` needs the connection to have no transaction open:
// SQLite refuses a nested BEGIN, which comes back as Database. Its BEGIN is
// DEFERRED, which suits writes that do not read first; a body that reads and
// then writes uses `in_own_write_transaction` (BEGIN IMMEDIATE), since a
// deferred transaction cannot take the write lock once another writer has
// moved on from its snapshot and fails with SQLITE_BUSY without waiting.
//
// `with_write_lock` is for read-modify-write of one row: when the caller holds
// no transaction, the body runs in BEGIN IMMEDIATE, which takes the database's
// write lock before the read, so a writer on another connection (the MCP
// server's process) cannot slip its own update between our read and our
// write. Inside a caller's transaction the body simply joins it.
//
// A store write that takes a `WriteTx` (write_tx.hpp) needs none of these:
// its runner holds the write, and it nests with `in_savepoint`. These serve
// the writers that still take a bare connection.
//
// Inside a desktop write (`AppState::with_spreadsheet_mut`) the connection
// already holds the write's one BEGIN IMMEDIATE: each of these opens a
// savepoint of it instead (`SAVEPOINT qw_held_unit`), its COMMIT releases
// the savepoint, and only the write's own COMMIT ends the transaction. The
// write commits what its savepoints released even when its operation fails
// further on: a failed body rolls back its own savepoint only.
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
[[nodiscard]] auto in_own_write_transaction(base::sql::Connection& conn, F&& body) -> decltype(body()) {
  return in_transaction_of(conn, base::sql::Behavior::Immediate, base::sql::Join::Never, std::forward<F>(body));
}

template <class F>
[[nodiscard]] auto with_write_lock(base::sql::Connection& conn, F&& body) -> decltype(body()) {
  return in_transaction_of(conn, base::sql::Behavior::Immediate, base::sql::Join::Plain, std::forward<F>(body));
}

}  // namespace qw::app::db
