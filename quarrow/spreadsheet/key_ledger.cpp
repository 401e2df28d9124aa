/*
 * Turns the values of one sheet column into key texts and builds two results from them: groups of
 * rows that share a key, and the option list of a property schema that follows the column. Both
 * solve cells straight from the database and pass the values through key_text, so a value without
 * key text drops out of either result. The sync functions secure the schema first, then collect
 * the texts, then merge them, and they end early with success when the column has no label to
 * show.
 */
#include "quarrow/spreadsheet/key_ledger.hpp"

#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "base/decimal.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/sheet_shape.hpp"
#include "cascade/eval/dot_call.hpp"
#include "cascade/eval/operators.hpp"
#include "cascade/lang/names.hpp"
#include "cascade/record_ops/cell_table.hpp"
#include "cascade/solver/compute.hpp"
#include "cascade/solver/entry.hpp"
#include "quarrow/db/fields/property_schemas.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/spreadsheet/solve_context.hpp"
#include "quarrow/state/solve_registry.hpp"

namespace qw::app::spreadsheet {

namespace sql = base::sql;
using cascade::lang::CellValue;
using cascade::lang::ExportedChange;

namespace {

QwResult<std::vector<std::string>> key_ledger_row_ids(sql::Connection& conn, std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto rows, cascade::engine::row_ids_in_order(conn, sheet_id, cascade::engine::IdText::Checked));
  return rows;
}

// Computes (row, column) of each row from the database under an id that is
// never registered for cancellation, scoped calls resolved as in every solve.
std::vector<ExportedChange> key_ledger_solve_rows(sql::Connection& conn, std::string_view sheet_id,
                                                  std::string_view column_id, std::span<const std::string> rows) {
  cascade::solver::CellTarget::Cells target{std::string(sheet_id), {}};
  target.cells.reserve(rows.size());
  for (const auto& r : rows) target.cells.emplace_back(r, std::string(column_id));
  cascade::solver::SolveRequest request;
  request.cells.push_back(cascade::solver::CellTarget{std::move(target)});
  ProjectSolveContext ctx(state::mint_call_id(), conn);
  // The callback collects changes in whatever order the solver hands them over. Both callers index
  // the result by row id, so they do not depend on that order.
  std::vector<ExportedChange> out;
  (void)cascade::solver::solve_cells_sync_stream(ctx, request,
                                                 [&](ExportedChange c) { out.push_back(std::move(c)); });
  return out;
}

}  // namespace

std::optional<std::string> key_text(const CellValue& value) {
  switch (value.kind()) {
    case CellValue::Kind::Number: {
      const double x = value.as_number();
      std::string out;
      // The magnitude test keeps the cast to int64 in range. 42.0 is written through the integer
      // branch as 42, and -0.0 becomes 0 there, while 2.5, 1e15, infinities and NaN take the other
      // branch.
      if (std::isfinite(x) && x == std::trunc(x) && std::fabs(x) < 1e15) {
        base::append_int(out, static_cast<std::int64_t>(x));
      } else {
        base::append_shortest(out, x, base::kPlainNumberLayout);
      }
      return out;
    }
    case CellValue::Kind::Bool:
      return std::string(value.as_bool() ? "TRUE" : "FALSE");
    case CellValue::Kind::Text:
      if (value.as_text().empty()) return std::nullopt;
      return std::string(value.as_text());
    case CellValue::Kind::Error:
    case CellValue::Kind::Empty:
      break;
  }
  return std::nullopt;
}

// Solves the column into a map by row id, then walks the rows in sheet order, which is what fixes
// the order of the groups and the text each one shows. With r1 "Ab", r2 "x" and r3 "aB" the result
// is one group with text "Ab" and rows r1 and r3.
QwResult<std::vector<DuplicateKeyGroup>> cold_solve_key_column(sql::Connection& conn, std::string_view sheet_id,
                                                               std::string_view key_column_id) {
  QW_ASSIGN_OR_RETURN(auto rows, key_ledger_row_ids(conn, sheet_id));
  std::vector<DuplicateKeyGroup> out;
  if (rows.empty()) return out;
  struct Seen {
    // The key decides which rows belong together; the text is kept beside it just for display.
    cascade::eval::ValueKey key;
    std::string text;
  };
  std::unordered_map<std::string, Seen> by_row;
  for (auto& change : key_ledger_solve_rows(conn, sheet_id, key_column_id, rows)) {
    auto text = key_text(change.value);
    if (!text) continue;
    by_row.insert_or_assign(change.key.row_id, Seen{cascade::eval::value_key(change.value), std::move(*text)});
  }
  std::vector<DuplicateKeyGroup> groups;
  std::unordered_map<cascade::eval::ValueKey, std::size_t, cascade::eval::ValueKeyHash> group_of;
  for (const auto& row : rows) {
    auto it = by_row.find(row);
    if (it == by_row.end()) continue;
    // A new key is given the index its group is about to take, and the push below creates that
    // element. With two groups present, a new key maps to 2 and the push fills groups[2], so map
    // and vector must grow together.
    auto [g, inserted] = group_of.try_emplace(it->second.key, groups.size());
    if (inserted) groups.push_back(DuplicateKeyGroup{it->second.text, {}});
    groups[g->second].row_ids.push_back(row);
  }
  // Whether a key repeats is known only after the last row, so groups of one row are dropped here;
  // the others keep their order.
  for (auto& g : groups) {
    if (g.row_ids.size() >= 2) out.push_back(std::move(g));
  }
  return out;
}

QwResult<std::optional<std::string>> ensure_key_schema(db::WriteTx& tx, std::string_view sheet_id,
                                                       std::string_view column_id) {
  sql::Connection& conn = tx.connection();
  QW_ASSIGN_OR_RETURN(auto sheet, db::get_worksheet(conn, sheet_id));
  QW_ASSIGN_OR_RETURN(auto columns, db::list_worksheet_columns(conn, sheet_id));
  const db::WorksheetColumn* column = nullptr;
  for (const auto& c : columns) {
    if (c.id == column_id) {
      column = &c;
      break;
    }
  }
  if (column == nullptr || !column->label) return std::optional<std::string>();
  const std::optional<std::string> shown = cascade::lang::display_label(*column->label);
  if (!shown) return std::optional<std::string>();
  std::string label = sheet.name + "." + *shown;
  // The id is built from ids and not from names, so renaming the sheet or the column finds the
  // same schema again and leads to a new label, not a second schema.
  std::string id = "dbkey:" + std::string(sheet_id) + ":" + std::string(column_id);
  auto existing = db::get_property_schema(conn, id);
  if (!existing) {
    // Only a missing schema leads to an insert. Another read error is passed on, so a failed read
    // is not taken for absence.
    if (existing.error().kind() != ErrorKind::SchemaNotFound) return std::unexpected(existing.error());
    auto made = db::insert_property_schema(tx, id, label, "select", {});
    QW_TRY(made);
  } else if (existing->label != label) {
    // The existing options are handed back unchanged, so relabelling does not lose them.
    auto updated = db::update_property_schema(tx, id, label, "select", existing->options);
    QW_TRY(updated);
  }
  return std::optional<std::string>(std::move(id));
}

QwResult<std::vector<std::string>> key_column_option_values(sql::Connection& conn, std::string_view sheet_id,
                                                            std::string_view column_id,
                                                            std::span<const std::string> row_ids) {
  std::vector<std::string> out;
  if (row_ids.empty()) return out;
  std::unordered_map<std::string, std::string> raws;
  QW_TRY(cascade::record_ops::cell_table::each_in_column(
             conn, sheet_id, column_id,
             [&](std::string row, std::string raw) { raws.insert_or_assign(std::move(row), std::move(raw)); }));
  std::unordered_map<std::string, std::string> value_of;
  std::vector<std::string> to_compute;
  for (const auto& row : row_ids) {
    auto it = raws.find(row);
    // A stored literal that parses as text is used directly. Formulas, literals of other kinds and
    // rows with no stored raw go to the solver, so that key_text gives numbers and booleans their
    // one written form.
    if (it != raws.end() && !cascade::solver::is_formula_raw(it->second) &&
        cascade::solver::parse_literal_value(it->second).is_text()) {
      value_of.insert_or_assign(row, it->second);
    } else {
      to_compute.push_back(row);
    }
  }
  if (!to_compute.empty()) {
    for (auto& change : key_ledger_solve_rows(conn, sheet_id, column_id, to_compute)) {
      if (auto text = key_text(change.value)) value_of.insert_or_assign(change.key.row_id, std::move(*text));
    }
  }
  // The second walk over row_ids puts literal and solved texts back into row order. Texts are
  // compared exactly, so "Ab" and "ab" become two options here although the duplicate listing
  // treats them as one key.
  std::unordered_set<std::string> collected;
  for (const auto& row : row_ids) {
    auto it = value_of.find(row);
    if (it == value_of.end()) continue;
    if (collected.insert(it->second).second) out.push_back(it->second);
  }
  return out;
}

// The schema comes first because the merge needs its id, and because a column without one then
// returns before a single cell is solved.
QwResult<void> sync_key_column_options(db::WriteTx& tx, std::string_view sheet_id, std::string_view column_id) {
  sql::Connection& conn = tx.connection();
  QW_ASSIGN_OR_RETURN(auto schema, ensure_key_schema(tx, sheet_id, column_id));
  if (!schema) return {};
  QW_ASSIGN_OR_RETURN(auto rows, key_ledger_row_ids(conn, sheet_id));
  QW_ASSIGN_OR_RETURN(auto values, key_column_option_values(conn, sheet_id, column_id, rows));
  auto merged = db::merge_property_schema_options(tx, *schema, values);
  QW_TRY(merged);
  return {};
}

// The order of row_ids is the order in which the texts reach the merge, whose own result is
// returned as it is.
QwResult<bool> sync_key_column_options_in_order(db::WriteTx& tx, std::string_view sheet_id, std::string_view column_id,
                                                std::span<const std::string> row_ids) {
  if (row_ids.empty()) return false;
  QW_ASSIGN_OR_RETURN(auto schema, ensure_key_schema(tx, sheet_id, column_id));
  if (!schema) return false;
  QW_ASSIGN_OR_RETURN(auto values, key_column_option_values(tx.connection(), sheet_id, column_id, row_ids));
  return db::merge_property_schema_options(tx, *schema, values);
}

}  // namespace qw::app::spreadsheet
