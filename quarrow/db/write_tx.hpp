// One write of the project file, as a value: the write's runner begins it,
// hands it to the operation, and commits it; what the operation calls
// receives it, so the transaction a store writes in is visible in its
// signature, and a store write cannot be called where no write is open.
//
// `begin` takes the file's write lock at once (BEGIN IMMEDIATE: these writes
// read before they write, and a deferred transaction cannot wait for another
// program's write lock once it has read, while an immediate one waits the
// connection's busy timeout at its BEGIN), then runs the catch-up inside the
// transaction: the desktop brings its engine in step with what another
// program committed; elsewhere the catch-up does nothing. A failed catch-up
// ends the write before the operation runs.
//
// It is a plain SQLite transaction: on its connection `in_transaction()`
// is true throughout, and a BEGIN fails. A nested unit says so where it
// begins: a unit of this layer takes the WriteTx and nests with
// `savepoint()` or `in_savepoint`; one of a lower layer, which cannot see
// the WriteTx, begins a TransactionScope with Join::Savepoint (a plain join
// puts its writes straight into the write). A unit's failure rolls back its
// own writes alone. A unit released before the operation failed further on
// stays in the transaction, and the runner commits it with the rest: the
// write commits whatever its operation left standing, and only the
// operation's own units decide what that is. Leaving a WriteTx without
// `commit()` rolls all of it back.
//
// A WriteTx lives on one thread inside the connection's lock, as the
// connection does; it neither copies nor moves once begun, so the references
// handed out stay valid.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "quarrow/error.hpp"

namespace qw::app::db {

class WriteTx {
 public:
  // What runs inside the transaction before the operation; none does nothing.
  using CatchUp = std::function<QwResult<void>(base::sql::Connection&)>;

  // Needs the connection to hold no transaction.
  [[nodiscard]] static QwResult<std::unique_ptr<WriteTx>> begin(base::sql::Connection& conn,
                                                                const CatchUp& catch_up = {});
  WriteTx(const WriteTx&) = delete;
  WriteTx& operator=(const WriteTx&) = delete;
  ~WriteTx() = default;  // rolls back unless committed

  // For the reads of the write, and the statements of its units.
  base::sql::Connection& connection() { return *conn_; }

  // A nested unit: it rolls back to its start unless committed. Refused
  // once SQLite has ended the write under it (an interrupted write ends the
  // whole transaction), so that the unit cannot write on its own.
  // `name` is a fixed identifier from our own code.
  [[nodiscard]] QwResult<base::sql::TransactionScope> savepoint(std::string_view name = "qw_unit");

  // Ends the write; on a failed COMMIT, or one SQLite already rolled back,
  // nothing of it stands.
  [[nodiscard]] QwResult<void> commit();

 private:
  WriteTx(base::sql::Connection& conn, base::sql::Transaction tx) : conn_(&conn), tx_(std::move(tx)) {}

  base::sql::Connection* conn_;
  std::optional<base::sql::Transaction> tx_;  // empty once ended
};

// Runs `body` in a savepoint of `tx`: released when it succeeds, rolled
// back when it or the release fails.
template <class F>
[[nodiscard]] auto in_savepoint(WriteTx& tx, F&& body, std::string_view name = "qw_unit") -> decltype(body()) {
  QW_ASSIGN_OR_RETURN(auto unit, tx.savepoint(name));
  auto r = body();
  QW_TRY(r);  // the unit rolls back as it goes
  QW_TRY(unit.commit());
  return r;
}

// Runs `body` in a write of its own on `conn`, which holds no transaction
// (with one open, the BEGIN fails):
// committed when `body` succeeds, rolled back when it or the COMMIT fails.
template <class F>
[[nodiscard]] auto in_own_write(base::sql::Connection& conn, F&& body) -> std::invoke_result_t<F&, WriteTx&> {
  QW_ASSIGN_OR_RETURN(auto tx, WriteTx::begin(conn));
  auto r = body(*tx);
  QW_TRY(r);  // the write rolls back as it goes
  QW_TRY(tx->commit());
  return r;
}

}  // namespace qw::app::db
