// Transactions of the field and schema stores.
//
// `in_own_transaction` runs a body in a transaction of its own that commits
// on success and rolls back on any failure (the body's or the COMMIT's), so a
// multi-statement write is all or nothing. The connection must have no
// transaction open: SQLite refuses a nested BEGIN, which comes back as Database.
//
// `with_write_lock` is for read-modify-write of one row: when the caller holds
// no transaction, the body runs in BEGIN IMMEDIATE, which takes the database's
// write lock before the read, so a writer on another connection (the MCP
// server's process) cannot slip its own update between our read and our
// write. Inside a caller's transaction the body simply joins it.
#pragma once

#include <expected>
#include <utility>

#include "base/sqlite.hpp"
#include "quarrow/error.hpp"

namespace qw::app::db {

template <class F>
[[nodiscard]] auto in_transaction_of(base::sql::Connection& conn, base::sql::Behavior behavior, F&& body)
    -> decltype(body()) {
  auto tx = base::sql::Transaction::begin(conn, behavior);
  if (!tx) return std::unexpected(QwError(tx.error()));
  auto r = body();
  if (!r) return r;  // the transaction rolls back as it goes
  if (auto c = tx->commit(); !c) return std::unexpected(QwError(c.error()));
  return r;
}

template <class F>
[[nodiscard]] auto in_own_transaction(base::sql::Connection& conn, F&& body) -> decltype(body()) {
  return in_transaction_of(conn, base::sql::Behavior::Deferred, std::forward<F>(body));
}

template <class F>
[[nodiscard]] auto with_write_lock(base::sql::Connection& conn, F&& body) -> decltype(body()) {
  if (conn.in_transaction()) return body();
  return in_transaction_of(conn, base::sql::Behavior::Immediate, std::forward<F>(body));
}

}  // namespace qw::app::db
