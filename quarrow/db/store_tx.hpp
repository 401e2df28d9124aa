// Transactions of the stores that still take a bare connection, over
// base::sql::TransactionScope with the database layer's errors as QwError.
// A store write that takes a `WriteTx` (write_tx.hpp) needs none of these:
// its runner holds the write and it nests with `in_savepoint`; a write of its
// own on a bare connection is `in_own_write` there.
//
// `in_transaction_of` runs a body in a scope that commits on success and
// rolls back on any failure (the body's or the COMMIT's), so a
// multi-statement write is all or nothing; `join` says what it does inside a
// transaction the caller holds.
//
// `with_write_lock` is for read-modify-write of one row: when the caller holds
// no transaction, the body runs in BEGIN IMMEDIATE, which takes the file's
// write lock before the read, so a writer on another connection (the MCP
// server's process) cannot slip its own update between our read and our
// write. Inside a caller's transaction (the desktop's write, which holds the
// write lock from its BEGIN IMMEDIATE to its COMMIT, or the agent's change
// set) the body runs under a savepoint of it, so that a failed body takes
// back its own writes alone: the desktop's write commits what its units
// released even when its operation fails further on. On the desktop's
// project connection, which refuses changes outside a transaction, a body
// whose caller's write has ended is refused rather than run on its own.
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
[[nodiscard]] auto with_write_lock(base::sql::Connection& conn, F&& body) -> decltype(body()) {
  return in_transaction_of(conn, base::sql::Behavior::Immediate, base::sql::Join::Savepoint, std::forward<F>(body));
}

}  // namespace qw::app::db
