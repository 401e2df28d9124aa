// Cell verbs: change the raw text of worksheet cells inside an open bracket.
//
// The verbs write nothing themselves: for each cell that really changes they
// record the inverse and stage the new raw, which the bracket's flush stores.
// A cell whose new raw equals its stored raw leaves no trace. The whole batch
// is validated (layout membership, engine columns under a user bracket)
// before anything is recorded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cascade/verbs/bracket.hpp"
#include "cascade/lang/types.hpp"
#include "cascade/verbs/verb_common.hpp"

namespace qw::cascade::verbs {

struct CellWrite {
  lang::CellKey key;
  std::string raw;  // the empty text clears the cell
  // Under a user bracket, refuse the write when the column is an engine column.
  bool guard_engine_region = false;
};

[[nodiscard]] VerbResult bulk_set_cells(Bracket& b, std::vector<CellWrite> batch);
[[nodiscard]] VerbResult set_cell_raw(Bracket& b, lang::CellKey key, std::string raw, bool guard_engine_region);

}  // namespace qw::cascade::verbs
