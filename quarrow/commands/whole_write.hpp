// A desktop write that takes effect whole or not at all: the file's
// transaction, the engine and the undo stacks together.
#pragma once

#include <utility>

#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "quarrow/error.hpp"
#include "quarrow/state/spreadsheet.hpp"

namespace qw::app::commands {

// Runs `body()` in one IMMEDIATE transaction (the write lock is waited for at
// BEGIN, never refused half-way); any failure, a failed COMMIT included, rolls
// the file back and puts the engine and the undo stacks back as they were.
// The steps inside join the transaction (savepoints), so none commits alone.
// Needs the caller's engine lock and connection lock, and no open transaction.
template <typename Body>
auto in_one_transaction(state::Spreadsheet& ss, base::sql::Connection& conn, Body&& body) -> decltype(body()) {
  using R = decltype(body());
  cascade::engine::Engine engine_before = ss.engine;  // cheap: layouts are shared handles
  cascade::UndoLifo undo_before = ss.undo;
  QW_ASSIGN_OR_RETURN(auto tx, base::sql::TransactionScope::begin(conn, base::sql::Behavior::Immediate));
  R r = body();
  if (r) {
    if (auto c = tx.commit(); !c) r = std::unexpected(QwError(c.error()));
  }
  if (!r) {
    (void)tx.rollback();
    ss.engine = std::move(engine_before);
    ss.undo = std::move(undo_before);
  }
  return r;
}

}  // namespace qw::app::commands
