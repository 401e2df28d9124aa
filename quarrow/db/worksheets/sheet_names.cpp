/*
 * Tests worksheet names against the stored ones and picks a free name for a copy. Two comparisons
 * work together: the database's own name query and a comparison of sheet_key values made in
 * memory. duplicate_sheet_name builds a dated suffix and leaves the search to
 * pick_unique_sheet_name. Nothing is reserved, so a name is free only as of the moment it was
 * checked.
 */
#include "quarrow/db/worksheets/sheet_names.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/try.hpp"
#include "base/unicode.hpp"
#include "cascade/lang/names.hpp"
#include "cascade/record_ops/sheet_table.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"

namespace qw::app::db {

QwResult<bool> sheet_name_taken(base::sql::Connection& conn, std::string_view name) {
  QW_ASSIGN_OR_RETURN(auto taken, cascade::record_ops::sheet_table::name_taken(conn, name));
  return taken;
}

QwResult<bool> sheet_name_taken_folded(base::sql::Connection& conn, std::string_view name) {
  auto ascii = sheet_name_taken(conn, name);
  // An error or a hit is final; the full list of names is read only when the query finds nothing.
  if (!ascii || *ascii) return ascii;
  QW_ASSIGN_OR_RETURN(auto names, cascade::record_ops::sheet_table::names(conn));
  const std::string upper = cascade::lang::sheet_key(name);
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return cascade::lang::sheet_key(n) == upper; });
}

QwResult<std::string> pick_unique_sheet_name(base::sql::Connection& conn, std::string_view base,
                                             std::string_view suffix) {
  // Folded once: SQL's UPPER leaves "ß" and "SS" apart, the engine does not.
  std::unordered_set<std::string> folded;
  QW_ASSIGN_OR_RETURN(auto names, cascade::record_ops::sheet_table::names(conn));
  for (const auto& n : names) folded.insert(cascade::lang::sheet_key(n));

  // The first try carries no number: base "Plan" and suffix "copy" give "Plan (copy)", then "Plan
  // (copy 2)", and n = 999 gives the last, "Plan (copy 999)".
  for (int n = 1; n < 1000; ++n) {
    std::string candidate = std::string(base) + " (" + std::string(suffix);
    // Appended rather than `" " + ...`: g++ 12 reports a false overlap
    // (-Wrestrict) in the inlined copy of operator+ on a temporary string.
    if (n > 1) candidate.append(" ").append(std::to_string(n));
    candidate += ")";
    QW_ASSIGN_OR_RETURN(auto taken, sheet_name_taken(conn, candidate));
    // Both tests must pass, as either rule alone can miss a clash that the other finds.
    if (!taken && !folded.contains(cascade::lang::sheet_key(candidate))) return candidate;
  }
  return std::unexpected(QwError::InvalidArgument("Could not pick a unique '(" + std::string(suffix) +
                                                  ")' name for '" + std::string(base) + "' after 1000 attempts"));
}

QwResult<std::string> duplicate_sheet_name(base::sql::Connection& conn, std::string_view base) {
  QW_ASSIGN_OR_RETURN(auto today, read_today(conn));
  return pick_unique_sheet_name(conn, base, "copy " + today);
}

}  // namespace qw::app::db
