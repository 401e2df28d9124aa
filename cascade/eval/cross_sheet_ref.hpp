// Cross-sheet references: Sheet2!A1, Sheet2!A1:C2 and Sheet2![:Col], which the
// parser bound to the other sheet's id and to row and column ids (or kept as
// positions past the sheet's end).
//
// A cell reads as its value or Empty; a position kept unbound is #NAME?
// ("row 99 out of range", "column AA out of range"); an id the sheet's layout
// no longer holds, a position the sheet has since grown over, and any cell of
// a deleted sheet are #REF!. A rectangle is read row by row, left to right,
// whichever corner was written first; a rectangle with an end kept unbound or
// one the layout does not know is #REF!, as on the home sheet. A whole column
// leaves absent cells out.
#pragma once

#include <string_view>

#include "cascade/eval/context.hpp"
#include "cascade/eval/eval_value.hpp"
#include "cascade/lang/expr.hpp"

namespace qw::cascade::eval {

EvalValue evaluate_cross_sheet_ref(std::string_view sheet_id, const lang::CrossTarget& target, const Context& ctx);

}  // namespace qw::cascade::eval
