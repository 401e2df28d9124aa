// Column default formulas kept naming the cells they named when rows or
// columns move.
//
// A cell formula keeps its references bound to row and column ids in its
// stored tree; a column's default formula is stored as text alone, so the
// positions written in it would name other cells once rows or columns of the
// sheets it refers to move. A verb that moves them binds every default
// formula of the project to the ids at today's positions of the engine's
// sheets before its change (`bind`; positions on a sheet the engine does not
// hold stay as written), and after it stores, for each whose text would now
// read other cells (`store`), its tree printed at the new positions,
// recording each old text in the bracket so that undo restores it. A
// reference whose row or column is gone prints as a "#REF!" form, whole
// columns and the columns of the formula's own sheet too.
//
// Under a replay (undo, redo, the revert of a change set) and a hydration
// nothing is bound: the replayed entry carries the texts to restore, and a
// shift of its own would move them twice.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cascade/lang/expr.hpp"
#include "cascade/record_ops/cold_walk.hpp"
#include "cascade/verbs/bracket.hpp"
#include "cascade/verbs/verb_common.hpp"

namespace qw::cascade::verbs {

class DefaultFormulaShift {
 public:
  [[nodiscard]] static std::expected<DefaultFormulaShift, VerbError> bind(Bracket& b);
  // Call once the verb's change stands, with the inverse of the change
  // already pushed: the texts' inverses then replay before it.
  [[nodiscard]] VerbResult store(Bracket& b) const;

 private:
  class FileLayouts;
  struct Bound {
    std::string sheet;
    std::string col_id;
    std::string stored;  // the text as stored
    lang::Expr tree;
  };
  std::vector<Bound> formulas_;
  std::shared_ptr<FileLayouts> layouts_;  // set when there is a formula
};

// The column default formulas as stored, read before a rename's walk
// rewrites every formula that names the old name. The walk stores its print
// of each, which need not be the text the user typed ("'Prices'!B:B" comes
// back as "Prices![:Price]"): `record_changed` then records the stored text
// of each default the walk changed, so that undo (and a revert) puts back the
// text the file had, not a reprint of it. Recorded under a replay too, so
// that undoing a redo is exact as well.
//
// The records go in before the rename's own inverse, so that they replay
// after it: the replayed rename walks again, and would otherwise reprint a
// text already put back.
//
// The cells the walk rewrote are recorded the same way where the rename's
// undo should give them back as stored (`RenameCellTexts::Kept`: the
// desktop's rename and its replays, and the agent's change sets), each with
// the tree stored beside it. The revert of a change set walks every formula
// back, the user's later ones too, and then puts back the kept texts of
// those not edited since.
enum class RenameCellTexts : bool { Reprinted, Kept };

class DefaultFormulaTexts {
 public:
  [[nodiscard]] static std::expected<DefaultFormulaTexts, VerbError> read(Bracket& b);
  // Call once the walk has run; `rename_inverse` is the index of the
  // rename's own inverse in the bracket, `cells` the cells the walk rewrote
  // as they were stored before.
  [[nodiscard]] VerbResult record_changed(Bracket& b, std::size_t rename_inverse,
                                          std::vector<record_ops::ColdWalkCell> cells = {}) const;

 private:
  std::vector<std::pair<std::string, std::string>> texts_;  // column id, stored text
};

}  // namespace qw::cascade::verbs
