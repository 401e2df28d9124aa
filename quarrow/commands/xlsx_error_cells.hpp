// The pass over a saved workbook that marks formula cells whose result is an
// error as error cells, which the workbook writer cannot do itself.
#pragma once

#include <string>
#include <vector>

#include "quarrow/error.hpp"

namespace qw::app::commands {

// Rewrites the worksheet parts of the saved file that hold error results:
// `by_sheet[i]` lists the A1 addresses, in write order, of sheet i + 1.
[[nodiscard]] QwResult<void> xlsx_mark_error_cells(const std::string& path,
                                                   const std::vector<std::vector<std::string>>& by_sheet);

}  // namespace qw::app::commands
