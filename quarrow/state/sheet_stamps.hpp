// The stamps by which the Spreadsheet (engine and undo history) knows the
// last moment it matched the project file: each worksheet's generation rises
// with every change to it, so a catch-up reloads only the sheets whose stamp
// moved. How a catch-up reloads lives with the Spreadsheet's loading
// (quarrow/spreadsheet/catch_up.hpp); here is only what tells when.
#pragma once

#include "base/sqlite.hpp"
#include "quarrow/error.hpp"
#include "quarrow/state/spreadsheet.hpp"

namespace qw::app::state {

[[nodiscard]] QwResult<SheetStamps> read_sheet_stamps(base::sql::Connection& conn);

// Records that the Spreadsheet matches the file as it stands now (after a
// write or a load); a failed read forgets the stamps, so that the next
// catch-up reloads everything.
void note_in_step(Spreadsheet& sheet, base::sql::Connection& conn);

}  // namespace qw::app::state
