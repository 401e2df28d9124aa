// Column default formulas kept naming the cells they named when rows or
// columns move.
//
// A cell formula keeps its references bound to row and column ids in its
// stored tree; a column's default formula is stored as text alone, so the
// positions written in it would name other cells once rows or columns of the
// sheets it refers to move. A verb that moves them binds every default
// formula of the project to the ids at today's positions of the engine's
// sheets before its change (`bind`; positions on a sheet the engine does not
// hold stay as written), and after it prints each again at the new positions and
// stores those whose text changed (`store`), recording each old text in the
// bracket so that undo restores it. A reference whose row or column is gone
// prints "#REF!".
//
// Under a replay (undo, redo, the revert of a change set) and a hydration
// nothing is bound: the replayed entry carries the texts to restore, and a
// shift of its own would move them twice.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "cascade/lang/expr.hpp"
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
  struct Bound {
    std::string sheet;
    std::string col_id;
    std::string stored;   // the text as stored
    std::string printed;  // the tree printed before the change
    lang::Expr tree;
  };
  std::vector<Bound> formulas_;
};

}  // namespace qw::cascade::verbs
