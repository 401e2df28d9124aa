/*
 * Answers questions about a sheet by listing its columns afresh on each call and scanning them in
 * memory. Nothing is cached between calls, so an answer holds only until the columns next change.
 * The scans for a key stop at the first match and so depend on the position order of the list,
 * while the two position collections visit every column and return unordered containers.
 */
#include "quarrow/db/worksheets/preflight.hpp"

#include <variant>

#include "base/try.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"

namespace qw::app::db {

namespace sql = base::sql;

namespace {

// For user and engine-tag sources get_if gives null, so the null test has to come before var is
// read.
bool bound_to_var(const WorksheetColumn& c, std::string_view var) {
  const auto* engine = std::get_if<ColumnSource::Engine>(&c.source.v);
  return engine != nullptr && engine->var == var;
}

}  // namespace

QwResult<std::optional<std::int32_t>> promoted_key_column_position(sql::Connection& conn, std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto sheet, get_worksheet(conn, sheet_id));
  if (!sheet.is_lookup_table) return std::optional<std::int32_t>();
  QW_ASSIGN_OR_RETURN(auto columns, list_worksheet_columns(conn, sheet_id));
  for (const WorksheetColumn& c : columns) {
    if (c.is_key) return std::optional<std::int32_t>(c.position);
  }
  return std::optional<std::int32_t>();
}

QwResult<std::string> check_sheet_promotable(sql::Connection& conn, std::string_view sheet_id) {
  auto columns = list_worksheet_columns(conn, sheet_id);
  QW_TRY(columns);
  for (const WorksheetColumn& c : *columns) {
    // A column already marked as key wins wherever it stands: with positions 0, 1, 2 and the mark
    // on 2, the id of column 2 is returned, not that of column 0.
    if (c.is_key) return c.id;
  }
  // Read in position order, so the first column has the smallest position.
  if (!columns->empty()) return columns->front().id;
  // The user reads the sheet's name; a sheet not found is named by its id.
  auto sheet = get_worksheet(conn, sheet_id);
  // Any failed read of the sheet falls back to the id, so the caller gets the no-columns error and
  // not the error of this second read.
  const std::string name = sheet ? std::move(sheet->name) : std::string(sheet_id);
  return std::unexpected(QwError::InvalidArgument("cannot promote sheet '" + name + "' \u2014 no columns"));
}

QwResult<std::unordered_map<std::int32_t, ExtrusionField>> extrusion_column_positions(sql::Connection& conn,
                                                                                      std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto columns, list_worksheet_columns(conn, sheet_id));
  std::unordered_map<std::int32_t, ExtrusionField> out;
  for (const WorksheetColumn& c : columns) {
    // The map is keyed by position, so two columns bound to the same var both get an entry.
    if (bound_to_var(c, "Height")) {
      out.insert_or_assign(c.position, ExtrusionField::Height);
    } else if (bound_to_var(c, "WallThickness")) {
      out.insert_or_assign(c.position, ExtrusionField::WallThickness);
    }
  }
  return out;
}

QwResult<std::unordered_set<std::int32_t>> engine_column_positions(sql::Connection& conn, std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto columns, list_worksheet_columns(conn, sheet_id));
  std::unordered_set<std::int32_t> out;
  for (const WorksheetColumn& c : columns) {
    if (!c.source.is_user()) out.insert(c.position);
  }
  return out;
}

}  // namespace qw::app::db
