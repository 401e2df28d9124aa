#include "quarrow/db/write_tx.hpp"

#include <utility>

namespace qw::app::db {

namespace sql = base::sql;

QwResult<std::unique_ptr<WriteTx>> WriteTx::begin(sql::Connection& conn, const CatchUp& catch_up) {
  auto held = sql::HeldTransaction::begin(conn, sql::Behavior::Immediate);
  if (!held) return std::unexpected(QwError(std::move(held.error())));
  std::unique_ptr<WriteTx> tx(new WriteTx(conn, std::move(*held)));
  if (catch_up) {
    QW_TRY(catch_up(conn));
  }
  return tx;
}

QwResult<sql::TransactionScope> WriteTx::savepoint() {
  auto unit = sql::TransactionScope::begin(*conn_, sql::Behavior::Immediate, sql::Join::Savepoint);
  if (!unit) return std::unexpected(QwError(std::move(unit.error())));
  return std::move(*unit);
}

QwResult<void> WriteTx::commit() {
  if (!held_) return std::unexpected(QwError(sql::Error{sql::Error::kMisuse, "write already ended"}));
  auto r = held_->commit();
  held_.reset();
  if (!r) return std::unexpected(QwError(std::move(r.error())));
  return {};
}

}  // namespace qw::app::db
