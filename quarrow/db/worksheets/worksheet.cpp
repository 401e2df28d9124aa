/*
 * Reads and writes worksheets, their columns and their rows for the application, on top of the
 * record layer's queries. A typical read fetches the stored records, converts them through the
 * rows functions and returns them in the order they came. Most functions report failures as
 * QwError, while the row counts and read_sheet_kind_and_hash keep the database layer's error type.
 * The two writes take a WriteTx and run on its connection, so they belong to the caller's
 * transaction.
 */
#include "quarrow/db/worksheets/worksheet.hpp"

#include <limits>

#include "base/try.hpp"
#include "cascade/record_ops/sheet_shape.hpp"
#include "cascade/lang/names.hpp"
#include "cascade/record_ops/cell_table.hpp"
#include "cascade/record_ops/column_table.hpp"
#include "cascade/record_ops/row_table.hpp"
#include "cascade/record_ops/sheet_table.hpp"
#include "quarrow/db/worksheets/rows.hpp"
#include "quarrow/db/write_tx.hpp"

namespace qw::app::db {

namespace sql = base::sql;

namespace {

// Carries a database result over into a QwResult: the value is moved out, and an error is
// converted by the early return.
template <typename T>
QwResult<T> lift(sql::Result<T> r) {
  QW_TRY(r);
  return std::move(*r);
}

}  // namespace

// ---------------------------------------------------------------- sheets

QwResult<Worksheet> get_worksheet(sql::Connection& conn, std::string_view sheet_id) {
  auto r = cascade::record_ops::sheet_table::by_id(conn, sheet_id);
  // Has to come before the general check, which would otherwise return a missing sheet as a plain
  // database error.
  if (!r && r.error().is_no_rows()) return std::unexpected(QwError::WorksheetNotFound(std::string(sheet_id)));
  QW_TRY(r);
  return rows::worksheet_of(std::move(*r));
}

QwResult<std::vector<Worksheet>> list_worksheets(sql::Connection& conn) {
  QW_ASSIGN_OR_RETURN(auto stored, cascade::record_ops::sheet_table::all_by_creation(conn));
  std::vector<Worksheet> out;
  out.reserve(stored.size());
  for (auto& w : stored) out.push_back(rows::worksheet_of(std::move(w)));
  return out;
}

QwResult<void> set_worksheet_tree_order(WriteTx& tx, std::string_view sheet_id,
                                        std::optional<std::int32_t> tree_order) {
  sql::Connection& conn = tx.connection();
  // The sheet is read only for its failure: an unknown id ends here with WorksheetNotFound, before
  // anything is written.
  QW_TRY(get_worksheet(conn, sheet_id));
  // An absent tree_order is passed on as it is, not replaced by a default.
  QW_TRY(cascade::record_ops::sheet_table::set_tree_order(conn, sheet_id, tree_order));
  return {};
}

// --------------------------------------------------------------- columns

QwResult<std::vector<WorksheetColumn>> list_worksheet_columns(sql::Connection& conn, std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto stored, cascade::record_ops::column_table::columns_in_order(conn, sheet_id));
  std::vector<WorksheetColumn> out;
  out.reserve(stored.size());
  for (auto& c : stored) {
    // The lenient parse: a text that is not a column source becomes user, so one odd column does
    // not hide the others. It is read here, before column_of takes the record over.
    ColumnSource source = parse_column_source(c.source);
    out.push_back(rows::column_of(std::move(c), std::move(source)));
  }
  return out;
}

QwResult<std::vector<WorksheetColumn>> list_worksheet_columns_wide(sql::Connection& conn,
                                                                   std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto stored, cascade::record_ops::column_table::columns_in_order(conn, sheet_id));
  std::vector<WorksheetColumn> out;
  out.reserve(stored.size());
  for (auto& c : stored) {
    // The strict counterpart of list_worksheet_columns: a source text that does not parse fails
    // the whole list, and the columns converted so far are dropped.
    QW_ASSIGN_OR_RETURN(auto source, cascade::lang::column_source_from_text(c.source));
    out.push_back(rows::column_of(std::move(c), std::move(source)));
  }
  return out;
}

QwResult<std::vector<WorksheetColumnSizing>> list_column_sizing(sql::Connection& conn, std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto stored, lift(cascade::record_ops::column_table::sizing(conn, sheet_id)));
  std::vector<WorksheetColumnSizing> out;
  out.reserve(stored.size());
  for (auto& z : stored) {
    // Stays absent when the stored width is NULL, so a column without a width of its own is not
    // mistaken for one of width 0.
    std::optional<std::int32_t> width;
    if (z.width_px) {
      // The width arrives wider than the record's field, so it is checked before the cast, which
      // would otherwise change the value silently. 2147483647 still fits; 2147483648 fails with
      // "Integer 2147483648 out of range at index 1", in the form of a column type error.
      if (*z.width_px < std::numeric_limits<std::int32_t>::min() ||
          *z.width_px > std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected(QwError(sql::Error{
            sql::Error::kColumnType, "Integer " + std::to_string(*z.width_px) + " out of range at index 1"}));
      }
      width = static_cast<std::int32_t>(*z.width_px);
    }
    out.push_back(WorksheetColumnSizing{std::move(z.id), width, parse_wrap_mode(z.wrap_mode)});
  }
  return out;
}

namespace {

using IdAndPosition = std::pair<std::string, std::int32_t>;

QwResult<std::vector<IdAndPosition>> read_column_positions(sql::Connection& conn, std::string_view sheet_id) {
  return lift(cascade::record_ops::column_table::ids_and_positions(conn, sheet_id));
}

}  // namespace

QwResult<std::unordered_map<std::int32_t, std::string>> column_ids_by_position(sql::Connection& conn,
                                                                              std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto pairs, read_column_positions(conn, sheet_id));
  std::unordered_map<std::int32_t, std::string> out;
  out.reserve(pairs.size());
  // If two columns share a position, the one read later replaces the earlier, so the map can hold
  // fewer entries than there are columns.
  for (auto& [id, position] : pairs) out.insert_or_assign(position, std::move(id));
  return out;
}

QwResult<std::unordered_map<std::string, std::string>> column_label_index(sql::Connection& conn,
                                                                         std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto pairs, cascade::record_ops::column_table::labels_in_order(conn, sheet_id));
  std::unordered_map<std::string, std::string> out;
  out.reserve(pairs.size());
  for (auto& [id, label] : pairs) {
    // Columns without a label have no entry, so a missing key does not prove that the sheet has no
    // further columns.
    if (!label) continue;
    // The preflight's own rule (lower case), not the label index's; try_emplace
    // keeps the first (lowest-position) column for a repeated label.
    if (auto key = cascade::lang::preflight_key(*label)) out.try_emplace(std::move(*key), std::move(id));
  }
  return out;
}

QwResult<void> upsert_worksheet_column(WriteTx& tx, const WorksheetColumn& column) {
  // The position is written unchanged and must be the 0-based stored one. A position obtained from
  // read_column_for_upsert is one higher and has to be lowered by 1 first. The source is written
  // as the text from column_source_json.
  QW_TRY(cascade::record_ops::column_table::upsert(tx.connection(), column.id, column.worksheet_id, column.label,
                                                   column_source_json(column.source), column.default_formula,
                                                   column.is_key, column.format, column.decimals, column.position));
  return {};
}

QwResult<std::optional<ColumnForUpsert>> read_column_for_upsert(sql::Connection& conn, std::string_view column_id) {
  QW_ASSIGN_OR_RETURN(auto stored, cascade::record_ops::column_table::upsert_settings(conn, column_id));
  // An unknown column is an empty result rather than an error, so the caller can tell a new column
  // from a failed read.
  if (!stored) return std::nullopt;
  // Stored positions are 0-based; the structural verbs count from 1.
  return ColumnForUpsert{stored->position + 1, std::move(stored->label), std::move(stored->default_formula),
                         stored->is_key,       std::move(stored->format), stored->decimals};
}

QwResult<std::vector<std::string>> list_sheet_labels(sql::Connection& conn, std::string_view sheet_id) {
  return lift(cascade::record_ops::column_table::labels(conn, sheet_id));
}

QwResult<bool> column_has_data(sql::Connection& conn, std::string_view sheet_id, std::string_view column_id) {
  return lift(cascade::record_ops::cell_table::column_has_data(conn, sheet_id, column_id));
}

// ------------------------------------------------------------------ rows

QwResult<std::vector<WorksheetRow>> list_worksheet_rows(sql::Connection& conn, std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto stored, cascade::record_ops::row_table::rows_in_order(conn, sheet_id));
  // The database read has finished by now, so a bad source is reported only if every row could be
  // read. It then fails the whole list.
  return rows::worksheet_rows_of(std::move(stored));
}

QwResult<std::vector<WorksheetRowSizing>> list_row_sizing(sql::Connection& conn, std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto stored, cascade::record_ops::row_table::pinned_heights_in_order(conn, sheet_id));
  std::vector<WorksheetRowSizing> out;
  out.reserve(stored.size());
  for (auto& z : stored) out.push_back(rows::row_sizing_of(std::move(z)));
  return out;
}

QwResult<std::vector<std::string>> list_sheet_row_ids(sql::Connection& conn, std::string_view sheet_id) {
  return lift(cascade::engine::row_ids_in_order(conn, sheet_id, cascade::engine::IdText::Checked));
}

// Returns the database layer's result as it is, without lift, so a caller in a QwResult function
// has to convert the error itself.
sql::Result<std::int64_t> count_sheet_rows(sql::Connection& conn, std::string_view sheet_id) {
  return cascade::record_ops::row_table::count_in_sheet(conn, sheet_id);
}

sql::Result<std::int64_t> count_engine_markup_rows(sql::Connection& conn, std::string_view sheet_id) {
  return cascade::record_ops::row_table::count_markup_rows(conn, sheet_id);
}

// ------------------------------------------------------- small sheet reads

QwResult<std::vector<std::pair<std::string, std::string>>> list_lookup_sheets(sql::Connection& conn) {
  // The order of the query is kept; each pair holds the sheet's id first and its name second.
  QW_ASSIGN_OR_RETURN(auto sheets, lift(cascade::record_ops::sheet_table::promoted_by_name(conn)));
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(sheets.size());
  for (auto& s : sheets) out.emplace_back(std::move(s.id), std::move(s.name));
  return out;
}

QwResult<std::string> read_today(sql::Connection& conn) {
  // SQLite gives this date in UTC as YYYY-MM-DD, for example 2024-03-09, so around midnight it can
  // differ from the user's local day.
  return lift(conn.query_row<std::string>("SELECT date('now')", [](const sql::Statement& s) { return rows::text(s, 0); }));
}

sql::Result<SheetKindAndHash> read_sheet_kind_and_hash(sql::Connection& conn, std::string_view sheet_id) {
  // The error keeps its database type, so a caller can still ask it is_no_rows, as get_worksheet
  // does with its own read.
  QW_ASSIGN_OR_RETURN(auto stored, cascade::record_ops::sheet_table::kind_and_hash(conn, sheet_id));
  // The pair holds the kind first and the hash second, and the record is filled in that order.
  return SheetKindAndHash{std::move(stored.first), std::move(stored.second)};
}

}  // namespace qw::app::db
