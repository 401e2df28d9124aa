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

// Runs `body()` in one savepoint of the desktop write: any failure, a failed
// release included, rolls the file back to its start and puts the engine and
// the undo stacks back as they were, so that the write commits none of it.
// The steps inside join the savepoint, so none stands alone. Needs the
// caller's engine lock.
template <typename Body>
auto in_one_transaction(state::Spreadsheet& ss, db::WriteTx& write, Body&& body) -> decltype(body()) {
  using R = decltype(body());
  cascade::engine::Engine engine_before = ss.engine;  // cheap: layouts are shared handles
  cascade::UndoLifo undo_before = ss.undo;
  QW_ASSIGN_OR_RETURN(auto unit, write.savepoint());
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

}  // namespace qw::app::commands
