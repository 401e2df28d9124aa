/*
 * Reads worksheets for the agent in three ways: a whole sheet, the rows matching a text in one
 * column, and a substring search. The first two pass through custom_sheet_for_read, so a missing
 * or live sheet ends them before any rows or cells are read. Both show formulas through
 * FormulaTexts, so a formula the whole-sheet read returns can be used as the text to match. The
 * search works on the stored raw text alone and applies neither the live-sheet refusal nor the
 * formula rewriting.
 */
#include "quarrow/mcp/sheet_reads.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "cascade/record_ops/cell_table.hpp"
#include "quarrow/db/worksheets/cells.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/spreadsheet/formula_text.hpp"

namespace qw::app::mcp {

namespace sql = base::sql;

namespace {

// The sheet, refused when it is live.
QwResult<db::Worksheet> custom_sheet_for_read(sql::Connection& conn, std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto sheet, db::get_worksheet(conn, sheet_id));
  // Only the kind "live" is refused; a sheet of any other kind passes.
  if (sheet.kind == "live") return std::unexpected(QwError::InvalidArgument(live_sheet_read_refusal(sheet.id)));
  return sheet;
}

// Takes the whole result, so a failed read passes through as its error. The ids are moved into a
// set, which drops duplicates.
QwResult<std::unordered_set<std::string>> row_id_set(sql::Result<std::vector<std::string>> ids) {
  QW_TRY(ids);
  return std::unordered_set<std::string>(std::make_move_iterator(ids->begin()), std::make_move_iterator(ids->end()));
}

}  // namespace

QwResult<void> check_stored_raw_utf8(sql::Connection& conn, std::string_view sheet_id, std::string_view row_id,
                                     std::string_view col_id, std::string_view raw) {
  // Valid text returns here without a query; the lookups below serve only to word the refusal.
  if (base::unicode::is_valid_utf8(raw)) return {};
  auto sheet = db::get_worksheet(conn, sheet_id);
  QW_TRY(sheet);
  QW_ASSIGN_OR_RETURN(auto columns, db::list_worksheet_columns(conn, sheet_id));
  QW_ASSIGN_OR_RETURN(auto rows, db::list_sheet_row_ids(conn, sheet_id));

  // The id stands in until a label is found; a missing or empty label keeps it.
  std::string column = "with id '" + std::string(col_id) + "'";
  const auto col = std::ranges::find(columns, col_id, &db::WorksheetColumn::id);
  if (col != columns.end() && col->label && !col->label->empty()) column = "'" + *col->label + "'";
  std::string row = "with id '" + std::string(row_id) + "'";
  if (const auto at = std::ranges::find(rows, row_id); at != rows.end()) {
    // The offset counts from 0, so the third id in the list is reported as row 3.
    row = std::to_string(at - rows.begin() + 1);
  }
  return std::unexpected(QwError::InvalidArgument("serialize read payload: cell in sheet '" + sheet->name +
                                                  "', column " + column + ", row " + row +
                                                  " holds text that is not valid UTF-8"));
}

std::string live_sheet_read_refusal(std::string_view sheet_id) {
  return "worksheets.read/query do not support Live sheet '" + std::string(sheet_id) +
         "' in v0: its rows are markup-projected, not stored in worksheet_rows. Use worksheets.solve for cell "
         "values or worksheets.list for sheet metadata.";
}

QwResult<SheetReadPayload> read_sheet_payload(sql::Connection& conn, std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto sheet, custom_sheet_for_read(conn, sheet_id));
  QW_ASSIGN_OR_RETURN(auto columns, db::list_worksheet_columns(conn, sheet_id));
  QW_ASSIGN_OR_RETURN(auto rows, db::list_worksheet_rows(conn, sheet_id));
  QW_ASSIGN_OR_RETURN(auto stored, db::list_sheet_cells(conn, sheet_id));
  std::vector<RawCell> cells;
  cells.reserve(stored.size());
  spreadsheet::FormulaTexts texts(conn);
  const std::string sheet_key(sheet_id);
  for (db::SheetCellRow& c : stored) {
    // Checks the stored text before it is turned into shown text, and while the ids that name the
    // cell are still in place; they are moved out below.
    QW_TRY(check_stored_raw_utf8(conn, sheet_id, c.row_id, c.col_id, c.raw));
    // A formula reads as the cells it computes, not as positions that moved.
    QW_ASSIGN_OR_RETURN(auto raw, texts.shown(sheet_key, c.raw, c.ast_blob ? &*c.ast_blob : nullptr));
    cells.push_back({std::move(c.row_id), std::move(c.col_id), std::move(raw)});
  }
  // The statement's order already; sorting keeps the result independent of it.
  std::stable_sort(cells.begin(), cells.end(), [](const RawCell& a, const RawCell& b) {
    return std::tie(a.row_id, a.col_id) < std::tie(b.row_id, b.col_id);
  });
  return SheetReadPayload{std::move(sheet), std::move(columns), std::move(rows), std::move(cells)};
}

QwResult<std::vector<db::WorksheetRow>> query_sheet_rows(sql::Connection& conn, std::string_view sheet_id,
                                                         std::string_view where_col_id, std::string_view where_raw) {
  // Called for its refusals only; the sheet it returns is not needed.
  QW_TRY(custom_sheet_for_read(conn, sheet_id));
  // The first set of candidates comes from the stored text. The formula and default-formula steps
  // below correct it before the rows are collected.
  QW_ASSIGN_OR_RETURN(auto matches, row_id_set(
      cascade::record_ops::cell_table::rows_with_raw_in_column(conn, sheet_id, where_col_id, where_raw)));
  if (where_raw.starts_with('=')) {
    // A formula is matched by the text it shows, which names the cells it
    // computes, not by positions typed before rows or columns moved.
    spreadsheet::FormulaTexts texts(conn);
    const std::string sheet_key(sheet_id);
    // The callback can return only an sql::Error, so the real error of a failed formula text is
    // kept here.
    std::optional<QwError> failed;
    auto r = cascade::record_ops::cell_table::each_formula_in_column(
        conn, sheet_id, where_col_id,
        [&](std::string row, std::string raw, const sql::Blob& tree) -> sql::Result<void> {
          auto shown = texts.shown(sheet_key, raw, &tree);
          if (!shown) {
            failed = std::move(shown.error());
            return std::unexpected(sql::Error{sql::Error::kMisuse, "shown formula text", sql::Error::Stage::Step});
          }
          if (*shown == where_raw) {
            matches.insert(std::move(row));
          } else {
            // The stored text may have matched while the shown text does not. A cell stored as
            // "=A1" that now shows "=A2" is dropped from a query for "=A1" and added to one for
            // "=A2".
            matches.erase(row);
          }
          return {};
        });
    // Tested before the scan's own result, which would otherwise report the misuse error made in
    // the callback instead of the real cause.
    if (failed) return std::unexpected(std::move(*failed));
    QW_TRY(r);
  }

  QW_ASSIGN_OR_RETURN(auto default_formula, db::read_column_default_formula(conn, where_col_id));
  // A column without a default formula adds nothing, and neither does one whose default differs
  // from the wanted text.
  if (default_formula && *default_formula == where_raw) {
    // Rows without a stored cell in the column show its default formula.
    QW_ASSIGN_OR_RETURN(auto with_cell, row_id_set(
      cascade::record_ops::cell_table::rows_with_cell_in_column(conn, sheet_id, where_col_id)));
    QW_ASSIGN_OR_RETURN(auto rows, db::list_worksheet_rows(conn, sheet_id));
    for (const db::WorksheetRow& row : rows) {
      // A stored cell hides the default whatever text it holds, so only rows without one are
      // added.
      if (!with_cell.contains(row.id)) matches.insert(row.id);
    }
  }

  // The set has no order, so the sheet's row list is walked to give the result its position order.
  QW_ASSIGN_OR_RETURN(auto rows, db::list_worksheet_rows(conn, sheet_id));
  std::vector<db::WorksheetRow> out;
  for (db::WorksheetRow& row : rows) {
    // erase returns 1 for a matching row. An id in the set that the sheet does not list is never
    // reached and so stays out of the result.
    if (matches.erase(row.id) > 0) out.push_back(std::move(row));
  }
  return out;
}

QwResult<CellSearchResult> search_cells_substring(sql::Connection& conn, std::string_view pattern,
                                                  const std::optional<std::string>& sheet_id, bool case_sensitive,
                                                  std::size_t limit) {
  // Asks for one cell beyond the limit to learn whether more exist: a limit of 50 fetches up to
  // 51. At the largest size_t the addition would wrap to 0, so the limit is used as it is.
  const std::size_t fetch = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  // The search takes a signed 64-bit bound; a larger count is capped at its maximum, since a plain
  // cast would turn it negative.
  const auto bound = static_cast<std::int64_t>(
      std::min<std::uint64_t>(fetch, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  QW_ASSIGN_OR_RETURN(auto cells, cascade::record_ops::cell_table::search_matching(
                                      conn, cascade::record_ops::cell_table::RawTest::holding(pattern, case_sensitive),
                                      bound, sheet_id ? std::optional<std::string_view>(*sheet_id) : std::nullopt));
  CellSearchResult result;
  result.cells.reserve(cells.size());
  for (auto& cell : cells) {
    result.cells.push_back(CellSearchHit{std::move(cell.sheet_id), std::move(cell.row_id), std::move(cell.col_id),
                                         std::move(cell.raw)});
  }
  // With a limit of 50, a 51st hit is cut off and sets the flag, while exactly 50 hits leave it
  // false. A limit of 0 returns no cells but still tells whether something matched.
  if (result.cells.size() > limit) {
    result.cells.resize(limit);
    result.truncated = true;
  }
  return result;
}

}  // namespace qw::app::mcp
