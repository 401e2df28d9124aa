/*
 * Reads the sheet stamps from the project file and stores them in the Spreadsheet as the state it
 * matches.
 */
#include "quarrow/state/sheet_stamps.hpp"

#include <utility>

#include "base/try.hpp"
#include "cascade/record_ops/sheet_table.hpp"

namespace qw::app::state {

QwResult<SheetStamps> read_sheet_stamps(base::sql::Connection& conn) {
  QW_ASSIGN_OR_RETURN(auto rows, cascade::record_ops::sheet_table::stamps(conn), QwError(_));
  SheetStamps out;
  // Should an id come twice, the later row wins.
  for (auto& r : rows) out.insert_or_assign(std::move(r.id), SheetStamp{r.generation, std::move(r.name)});
  return out;
}

void note_in_step(Spreadsheet& sheet, base::sql::Connection& conn) {
  auto stamps = read_sheet_stamps(conn);
  sheet.in_step_with = stamps ? std::optional<SheetStamps>(std::move(*stamps)) : std::nullopt;
}

}  // namespace qw::app::state
