// Names for new worksheets: whether a name is taken, and the name of a copy.
//
// A copy is named "{base} ({suffix})", then "{base} ({suffix} 2)" up to
// "({suffix} 999)". A candidate is taken when a stored sheet has it up to
// ASCII letter case (SQLite's UPPER) or up to full Unicode case folding, the
// rule formulas resolve sheet names by, so a copy never shadows a sheet.
#pragma once

#include <string>
#include <string_view>

#include "base/sqlite.hpp"
#include "quarrow/error.hpp"

namespace qw::app::db {

// True when a stored sheet has the name up to ASCII letter case.
[[nodiscard]] QwResult<bool> sheet_name_taken(base::sql::Connection& conn, std::string_view name);
// True when a stored sheet has the name up to ASCII letter case or up to full
// Unicode case folding ("über" beside "Über").
[[nodiscard]] QwResult<bool> sheet_name_taken_folded(base::sql::Connection& conn, std::string_view name);

// The first free candidate; InvalidArgument "Could not pick a unique
// '({suffix})' name for '{base}' after 1000 attempts" when all 999 are taken.
[[nodiscard]] QwResult<std::string> pick_unique_sheet_name(base::sql::Connection& conn, std::string_view base,
                                                           std::string_view suffix);

// The name of a live sheet's copy: suffix "copy " + the database's date.
[[nodiscard]] QwResult<std::string> duplicate_sheet_name(base::sql::Connection& conn, std::string_view base);

}  // namespace qw::app::db
