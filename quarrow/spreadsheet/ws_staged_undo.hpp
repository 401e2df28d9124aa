// An undo entry held back until its transaction commits.
//
// A bracket must close (flushing its staged raws) before its owner commits,
// but an entry pushed at close would outlive a COMMIT that then fails, and
// undoing it would replay changes the file never kept. Brackets of
// transactional worksheet operations therefore push into a `StagedUndo`, and
// the owner publishes it onto the real stack only after COMMIT succeeded.
#pragma once

#include <utility>

#include "cascade/verbs/bracket.hpp"

namespace qw::app::spreadsheet {

class StagedUndo {
 public:
  // Where the bracket pushes.
  cascade::UndoLifo* lifo() { return &staged_; }

  // Moves the held entry (if any) onto `real` as a new user action: the redo
  // stack is cleared first. Nothing held: `real` is left alone.
  void publish(cascade::UndoLifo& real) {
    auto entry = staged_.pop_undo();
    if (!entry) return;
    real.clear_redo();
    real.push_undo(std::move(*entry));
  }

 private:
  cascade::UndoLifo staged_;
};

}  // namespace qw::app::spreadsheet
