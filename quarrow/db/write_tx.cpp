/*
 * Keeps one immediate SQLite transaction in an optional that is emptied when the write ends;
 * savepoint and commit check both that optional and the connection's own transaction flag, because
 * SQLite can roll a transaction back while this object still holds it.
 */
#include "quarrow/db/write_tx.hpp"

#include <utility>

namespace qw::app::db {

namespace sql = base::sql;

namespace {
// What SQLite ended under the write (an interrupted write ends the whole
// transaction) must not go on outside it.
QwError write_ended() {
  return QwError(sql::Error{sql::Error::kOutsideTransaction, "the write this unit belongs to has ended"});
}
}  // namespace

QwResult<std::unique_ptr<WriteTx>> WriteTx::begin(sql::Connection& conn, const CatchUp& catch_up) {
  auto begun = sql::Transaction::begin(conn, sql::Behavior::Immediate);
  if (!begun) return std::unexpected(QwError(std::move(begun.error())));
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<WriteTx> tx(new WriteTx(conn, std::move(*begun)));
  if (catch_up) {
    // An error returns from here and destroys `tx`, whose open transaction goes with it.
    QW_TRY(catch_up(conn));
  }
  return tx;
}

QwResult<sql::TransactionScope> WriteTx::savepoint(std::string_view name) {
  if (!tx_ || !conn_->in_transaction()) return std::unexpected(write_ended());
  auto unit = sql::TransactionScope::begin(*conn_, sql::Behavior::Immediate, sql::Join::Savepoint, name);
  if (!unit) return std::unexpected(QwError(std::move(unit.error())));
  return std::move(*unit);
}

QwResult<void> WriteTx::commit() {
  // A second commit lands here, since the first empties `tx_` whether it succeeded or not.
  if (!tx_) return std::unexpected(QwError(sql::Error{sql::Error::kMisuse, "write already ended"}));
  if (!conn_->in_transaction()) {
    tx_.reset();
    return std::unexpected(QwError(sql::Error{sql::Error::kMisuse, "the write was rolled back before its commit"}));
  }
  auto r = tx_->commit();
  tx_.reset();  // a failed COMMIT rolls back here
  if (!r) return std::unexpected(QwError(std::move(r.error())));
  return {};
}

}  // namespace qw::app::db
