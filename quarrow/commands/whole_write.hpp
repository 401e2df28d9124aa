// A desktop write that takes effect whole or not at all: the file's
// transaction, the engine and the undo stacks together.
#pragma once

#include <utility>

#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/error.hpp"
#include "quarrow/state/spreadsheet.hpp"

namespace qw::app::commands {

namespace whole_write_detail {

// Runs `body()` in `unit`; any failure, a failed release included, rolls the
// unit back and puts the engine and the undo stacks back as they were.
template <typename Body>
auto run_whole(state::Spreadsheet& ss, base::sql::TransactionScope unit, Body& body) -> decltype(body()) {
  using R = decltype(body());
  cascade::engine::Engine engine_before = ss.engine;  // cheap: layouts are shared handles
  cascade::UndoLifo undo_before = ss.undo;
  R r = body();
  if (r) {
    if (auto c = unit.commit(); !c) r = std::unexpected(QwError(c.error()));
  }
  if (!r) {
    (void)unit.rollback();
    ss.engine = std::move(engine_before);
    ss.undo = std::move(undo_before);
  }
  return r;
}

}  // namespace whole_write_detail

// Runs `body()` in one savepoint of the desktop write: any failure rolls
// the file back to its start and puts the engine and the undo stacks back as
// they were, so that the write commits none of it. The steps inside join the
// savepoint, so none stands alone. Needs the caller's engine lock.
template <typename Body>
auto in_one_transaction(state::Spreadsheet& ss, db::WriteTx& write, Body&& body) -> decltype(body()) {
  QW_ASSIGN_OR_RETURN(auto unit, write.savepoint());
  return whole_write_detail::run_whole(ss, std::move(unit), body);
}

}  // namespace qw::app::commands
