/*
 * Turns a sheet's stored rows and columns into the in-memory shape the engine works on. Column
 * records are read in position order, and one pass over them fills the label maps and default
 * formulas before they and the row ids move into the shape. That order carries meaning: where two
 * columns share a label key, the first one keeps it. Row ids can be read sorted by SQL, or first
 * in index order with the sorted query as fallback. Two further builders derive a sheet's key
 * column with its label names, and the map from sheet names to ids.
 */
#include "cascade/record_ops/sheet_shape.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/sql_text.hpp"
#include "base/try.hpp"
#include "cascade/lang/names.hpp"

namespace qw::cascade::engine {

namespace sql = base::sql;

namespace {

// The literal 0 stands where the other query reads is_key, so column_row can read either result by
// the same column numbers and every column comes out as not a key.
constexpr std::string_view kColumnsSql =
    "SELECT id, label, source, default_formula, 0 FROM worksheet_columns\n"
    "         WHERE worksheet_id = ?1 ORDER BY position";
constexpr std::string_view kColumnsWithKeysSql =
    "SELECT id, label, source, default_formula, is_key FROM worksheet_columns\n"
    "         WHERE worksheet_id = ?1 ORDER BY position";

// A source text that does not parse leaves the column's source empty instead of failing the read.
// A NULL is_key counts as false, any non-zero value as true.
sql::Result<ShapeColumn> column_row(const sql::Statement& s) {
  QW_ASSIGN_OR_RETURN(auto id, sql::checked::text(s, 0));
  QW_ASSIGN_OR_RETURN(auto label, sql::checked::optional_text(s, 1));
  QW_ASSIGN_OR_RETURN(auto source, sql::checked::text_view(s, 2));
  QW_ASSIGN_OR_RETURN(auto formula, sql::checked::optional_text(s, 3));
  QW_ASSIGN_OR_RETURN(auto key, s.get<std::optional<std::int64_t>>(4));
  ShapeColumn c{std::move(id), std::move(label), std::nullopt, std::move(formula), key.value_or(0) != 0};
  // The whole text must be one value; only JSON white space may follow it.
  if (auto parsed = lang::column_source_from_text(source)) c.source = std::move(*parsed);
  return c;
}

// The sheet's row ids in the index's order when their positions rise
// strictly there: then that is the one position order. None otherwise, or
// when the read fails (the sorted read meets the failure in its own way).
std::optional<std::vector<std::string>> rows_if_rising(sql::Connection& conn, std::string_view sheet_id) {
  std::vector<std::string> rows;
  std::optional<std::int64_t> last;
  bool rising = true;
  // On a sheet without rows the callback never runs, so the result is an empty list, not none, and
  // no sorted read follows.
  auto read = conn.for_each_row(
      kRowIdsAndPositionsSql,
      [&](const sql::Statement& s) -> sql::Result<void> {
        // Once the order is broken, the remaining rows are passed over without work.
        if (!rising) return {};
        QW_ASSIGN_OR_RETURN(auto id, s.get<std::string>(0));
        // The type is tested before the value is read, so a NULL or text position means "not
        // rising" and is not taken for a number.
        const bool integer = s.column_type(1) == sql::Type::Integer;
        const std::int64_t at = integer ? s.get<std::int64_t>(1).value() : 0;
        // Positions 0, 2, 5 pass, as gaps do no harm; 0, 2, 1 stops at the 1. A tie such as 0, 1,
        // 1 stops too, because equal positions leave more than one possible order.
        if (!integer || (last && at <= *last)) {
          rising = false;
          return {};
        }
        last = at;
        rows.push_back(std::move(id));
        return {};
      },
      sheet_id);
  if (!read || !rising) return std::nullopt;
  return rows;
}

sql::Result<std::vector<std::string>> ids_in_order(sql::Connection& conn, std::string_view query,
                                                   std::string_view sheet_id, IdText read) {
  if (read == IdText::Checked) {
    return conn.query_all<std::string>(query, [](const sql::Statement& s) { return sql::checked::text(s, 0); },
                                       sheet_id);
  }
  return conn.query_all<std::string>(query, [](const sql::Statement& s) { return s.get<std::string>(0); }, sheet_id);
}

}  // namespace

sql::Result<std::vector<std::string>> row_ids_in_order(sql::Connection& conn, std::string_view sheet_id, IdText read) {
  return ids_in_order(conn, "SELECT id FROM worksheet_rows WHERE worksheet_id = ?1 ORDER BY position", sheet_id, read);
}

sql::Result<std::vector<std::string>> column_ids_in_order(sql::Connection& conn, std::string_view sheet_id,
                                                          IdText read) {
  return ids_in_order(conn, "SELECT id FROM worksheet_columns WHERE worksheet_id = ?1 ORDER BY position", sheet_id,
                      read);
}

sql::Result<std::vector<std::string>> row_ids_in_order_unsorted_first(sql::Connection& conn,
                                                                      std::string_view sheet_id) {
  // Both paths take ids as stored, so the fallback changes the cost of the read but not how an id
  // is treated.
  if (auto rising = rows_if_rising(conn, sheet_id)) return std::move(*rising);
  return row_ids_in_order(conn, sheet_id, IdText::AsStored);
}

void index_label(lang::NameMap& index, std::string_view label, std::string_view col_id) {
  // try_emplace: the first column in position order keeps a shared key.
  if (auto key = lang::label_key(label)) index.try_emplace(std::move(*key), col_id);
}

// Makes a column reachable by its id only when its label gives no key. A key already in the index
// stays with its holder, so labels win over ids only if they are indexed first.
void index_unlabelled(lang::NameMap& index, const std::optional<std::string>& label, std::string_view col_id) {
  if (label && lang::label_key(*label)) return;
  if (auto key = lang::label_key(col_id)) index.try_emplace(std::move(*key), col_id);
}

namespace {

// Builds the layout, label maps and default formulas from columns in position order.
SheetShape make_sheet_shape(std::vector<std::string> rows, std::vector<ShapeColumn> columns) {
  SheetShape shape;
  std::vector<std::string> col_ids;
  col_ids.reserve(columns.size());
  for (const ShapeColumn& c : columns) {
    // The ids are copied because the columns themselves move into the shape below.
    col_ids.push_back(c.id);
    if (c.label) {
      index_label(shape.column_by_label, *c.label, c.id);
      if (auto shown = lang::display_label(*c.label)) shape.display_labels.insert_or_assign(c.id, std::move(*shown));
    }
    // An empty formula counts as none; the others keep the columns' position order.
    if (c.default_formula && !c.default_formula->empty()) shape.default_formulas.emplace_back(c.id, *c.default_formula);
  }
  shape.columns = std::move(columns);
  shape.layout = std::make_shared<const SheetLayout>(std::move(rows), std::move(col_ids));
  return shape;
}

}  // namespace

// Without `parts.rows` the layout has columns but no rows, and `rows_unsorted_first` has no
// effect. Rows and columns come from separate statements and no transaction is opened here, so a
// caller that needs both from one moment must hold one.
sql::Result<SheetShape> read_sheet_shape(sql::Connection& conn, std::string_view sheet_id, ShapeParts parts) {
  std::vector<std::string> rows;
  // Row ids as stored: an id that is not UTF-8 still has its place.
  if (parts.rows && parts.rows_unsorted_first) {
    QW_ASSIGN_OR_RETURN(rows, row_ids_in_order_unsorted_first(conn, sheet_id));
  } else if (parts.rows) {
    QW_ASSIGN_OR_RETURN(rows, row_ids_in_order(conn, sheet_id, IdText::AsStored));
  }
  QW_ASSIGN_OR_RETURN(auto columns,
                      conn.query_all<ShapeColumn>(parts.key_flags ? kColumnsWithKeysSql : kColumnsSql, column_row, sheet_id));
  return make_sheet_shape(std::move(rows), std::move(columns));
}

// Expects columns in position order, read with key flags; without the flags the first column is
// the key. Flags 0, 1, 1 choose the second column, 0, 0, 0 the first.
std::optional<PromotedSheet> promoted_entry(std::string_view sheet_id, const std::vector<ShapeColumn>& columns) {
  if (columns.empty()) return std::nullopt;
  const ShapeColumn* key = &columns.front();
  for (const ShapeColumn& c : columns) {
    if (c.is_key) {
      key = &c;
      break;
    }
  }
  PromotedSheet entry{std::string(sheet_id), key->id, {}};
  for (const ShapeColumn& c : columns) {
    if (!c.label) continue;
    std::string name = lang::dot_key(*c.label);
    // The first column with a given name keeps it, as in the label index.
    if (!name.empty()) entry.labels.try_emplace(std::move(name), c.id);
  }
  return entry;
}

sql::Result<lang::NameMap> read_sheet_ids(sql::Connection& conn) {
  auto rows = conn.query_all<std::pair<std::string, std::string>>(
      "SELECT id, name FROM worksheets", [](const sql::Statement& s) -> sql::Result<std::pair<std::string, std::string>> {
        QW_ASSIGN_OR_RETURN(auto id, sql::checked::text(s, 0));
        // The result is kept whole, not unwrapped by the macro, so that the id can be added to its
        // error.
        auto name = sql::checked::text(s, 1);
        if (!name) {
          // A name stored as bytes that are not UTF-8 cannot be shown: say
          // which sheet holds it, by id.
          name.error().message = "worksheet '" + id + "': " + name.error().message;
          return std::unexpected(std::move(name.error()));
        }
        return std::pair{std::move(id), std::move(*name)};
      });
  QW_TRY(rows);
  lang::NameMap names;
  // A later row with the same upper-cased name wins.
  for (auto& [id, name] : *rows) names.insert_or_assign(lang::sheet_key(name), std::move(id));
  return names;
}

}  // namespace qw::cascade::engine
