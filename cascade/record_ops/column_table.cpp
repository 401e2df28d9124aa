/*
 * Runs SQL against the worksheet_columns table and turns the result rows into strings, pairs and
 * small structs. On the usual path a function binds its arguments to numbered parameters, the
 * connection runs the statement, and a row lambda or decode_column converts the columns by index,
 * so a SELECT list and its decoder must change together. A column that cannot be read becomes the
 * error the caller receives. Nothing is remembered between calls and no savepoint is opened here,
 * so a caller that needs several writes to succeed or fail together must wrap them itself.
 */
#include "cascade/record_ops/column_table.hpp"

#include <utility>

#include "base/sql_text.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/decode.hpp"
#include "cascade/record_ops/sheet_shape.hpp"

namespace qw::cascade::record_ops::column_table {

namespace sql = base::sql;
using detail::take;

namespace {

// The sheet's columns in position order (id, sheet id, label, source, default
// formula, key flag, format, decimals, position): sheet ?1.
constexpr std::string_view kColumnsInOrderSql =
    "SELECT id, worksheet_id, label, source, default_formula, is_key,\n"
    "                format, decimals, position\n"
    "         FROM worksheet_columns WHERE worksheet_id = ?1 ORDER BY position";
// The settings an upsert carries over (position, label, default formula, key
// flag, format, decimals): column ?1.
constexpr std::string_view kUpsertSettingsSql =
    "SELECT position, label, default_formula, is_key, format, decimals FROM worksheet_columns WHERE id = ?1";

// Reads the flag as an integer and compares it with zero, so a stored 1, 2 or -1 all give true and
// 0 alone gives false.
Result<bool> flag(const sql::Statement& s, int i) {
  QW_ASSIGN_OR_RETURN(auto v, s.get<int>(i));
  return v != 0;
}

}  // namespace

Result<bool> id_taken(Connection& conn, std::string_view col_id) {
  // COUNT(*) yields exactly one row even when nothing matches, so a missing column arrives as 0
  // and not as an empty result.
  QW_ASSIGN_OR_RETURN(auto n,
                      conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM worksheet_columns WHERE id = ?1", col_id));
  return n > 0;
}

// Both conditions must hold, so an id that lives on another sheet gives false here while id_taken
// gives true for it.
Result<bool> on_sheet(Connection& conn, std::string_view sheet, std::string_view col_id) {
  QW_ASSIGN_OR_RETURN(auto n, conn.query_scalar<std::int64_t>(
      "SELECT COUNT(*) FROM worksheet_columns WHERE worksheet_id = ?1 AND id = ?2", sheet, col_id));
  return n > 0;
}

// The record operations take the size of this list as the sheet's column count and use index
// position - 1 to find the column at a 1-based position, so both the order and the completeness of
// the list matter to them.
Result<std::vector<std::string>> ids_in_order(Connection& conn, std::string_view sheet) {
  return engine::column_ids_in_order(conn, sheet, engine::IdText::Checked);
}

Result<std::vector<std::pair<std::string, std::string>>> default_formulas(Connection& conn, std::string_view sheet) {
  using Row = std::pair<std::string, std::string>;
  // The filter keeps NULL formulas away from the lambda, which is why the formula can be read as
  // plain text and not as an optional.
  return conn.query_all<Row>(
      "SELECT id, default_formula FROM worksheet_columns "
      "WHERE worksheet_id = ?1 AND default_formula IS NOT NULL AND default_formula <> ''",
      [](const sql::Statement& s) -> sql::Result<Row> {
        QW_ASSIGN_OR_RETURN(auto id, sql::checked::text(s, 0));
        QW_ASSIGN_OR_RETURN(auto formula, sql::checked::text(s, 1));
        return Row{std::move(id), std::move(formula)};
      },
      sheet);
}

Result<bool> any_default_formula(Connection& conn) {
  // EXISTS yields 1 or 0 and can stop at the first matching row, so the whole table need not be
  // counted to answer yes or no.
  QW_ASSIGN_OR_RETURN(auto any, conn.query_scalar<std::int64_t>(
                                    "SELECT EXISTS (SELECT 1 FROM worksheet_columns\n"
                                    "                WHERE default_formula IS NOT NULL AND default_formula <> '')"));
  return any != 0;
}

Result<std::optional<std::int64_t>> position_on_sheet(Connection& conn, std::string_view sheet,
                                                      std::string_view col_id) {
  // The value is read as 64 bits although positions are written as 32-bit numbers; move_column
  // narrows it again before doing arithmetic.
  return conn.query_optional<std::int64_t>(
      "SELECT position FROM worksheet_columns WHERE worksheet_id = ?1 AND id = ?2",
      [](const sql::Statement& s) { return s.get<std::int64_t>(0); }, sheet, col_id);
}

Result<std::optional<std::optional<std::string>>> default_formula(Connection& conn, std::string_view col_id) {
  // A column without a formula gives a filled outer optional holding an empty inner one. A caller
  // that tests the outer level alone learns that the column exists, not that it has a formula.
  return conn.query_optional<std::optional<std::string>>(
      "SELECT default_formula FROM worksheet_columns WHERE id = ?1",
      [](const sql::Statement& s) { return sql::checked::optional_text(s, 0); }, col_id);
}

Result<std::optional<Metadata>> metadata(Connection& conn, std::string_view col_id) {
  return conn.query_optional<Metadata>(
      "SELECT default_formula, is_key, format, decimals FROM worksheet_columns WHERE id = ?1",
      [](const sql::Statement& s) -> sql::Result<Metadata> {
        // All four columns are read before any result is tested. The tests then run in the same
        // order, so when several columns are unreadable the error of the first one in the SELECT
        // list is returned.
        auto df = sql::checked::optional_text(s, 0);
        auto key = s.get<bool>(1);
        auto fmt = sql::checked::optional_text(s, 2);
        auto dec = s.get<std::optional<int>>(3);
        QW_TRY(df);
        QW_TRY(key);
        QW_TRY(fmt);
        QW_TRY(dec);
        return Metadata{std::move(*df), *key, std::move(*fmt), *dec};
      },
      col_id);
}

Result<std::optional<Location>> location(Connection& conn, std::string_view col_id) {
  // The id alone selects the row, so at most one comes back and the caller need not know the sheet
  // beforehand.
  return conn.query_optional<Location>(
      "SELECT worksheet_id, position FROM worksheet_columns WHERE id = ?1",
      [](const sql::Statement& s) -> sql::Result<Location> {
        QW_ASSIGN_OR_RETURN(auto sheet, sql::checked::text(s, 0));
        QW_ASSIGN_OR_RETURN(auto position, s.get<int>(1));
        return Location{std::move(sheet), position};
      },
      col_id);
}

Result<std::vector<std::pair<std::string, std::string>>> sources(Connection& conn, std::string_view sheet) {
  using Row = std::pair<std::string, std::string>;
  return conn.query_all<Row>(
      "SELECT id, source FROM worksheet_columns WHERE worksheet_id = ?1",
      [](const sql::Statement& s) -> sql::Result<Row> {
        QW_ASSIGN_OR_RETURN(auto id, sql::checked::text(s, 0));
        QW_ASSIGN_OR_RETURN(auto source, sql::checked::text(s, 1));
        return Row{std::move(id), std::move(source)};
      },
      sheet);
}

Result<std::int64_t> set_default_formula(Connection& conn, std::string_view col_id,
                                         const std::optional<std::string>& formula) {
  // An absent formula is stored as NULL. The reads that look for existing formulas treat NULL and
  // the empty string alike, so either one takes the column out of their results.
  return conn.execute("UPDATE worksheet_columns SET default_formula = ?1 WHERE id = ?2", formula, col_id);
}

Result<std::int64_t> set_label(Connection& conn, std::string_view col_id, const std::optional<std::string>& label) {
  // An absent label becomes NULL, while an empty string is stored as it is. The difference shows
  // later: labels skips both, but labels_in_order returns both and ordered_labels in the record
  // operations drops only NULL.
  return conn.execute("UPDATE worksheet_columns SET label = ?1 WHERE id = ?2", label, col_id);
}

Result<std::int64_t> set_position(Connection& conn, std::string_view col_id, std::int32_t position) {
  // Moves this one row and shifts no other, so the caller must have freed the target position
  // first, as move_column does.
  return conn.execute("UPDATE worksheet_columns SET position = ?1 WHERE id = ?2", position, col_id);
}

Result<std::int64_t> set_width(Connection& conn, std::string_view col_id, std::optional<std::int64_t> width) {
  return conn.execute("UPDATE worksheet_columns SET width_px = ?1 WHERE id = ?2", width, col_id);
}

Result<std::int64_t> set_wrap(Connection& conn, std::string_view col_id, std::string_view stored) {
  // The text is written without being checked against the known wrap modes; an unknown name is
  // only noticed when column_wrap reads it back.
  return conn.execute("UPDATE worksheet_columns SET wrap_mode = ?1 WHERE id = ?2", stored, col_id);
}

Result<std::int64_t> remove(Connection& conn, std::string_view col_id) {
  // Leaves a gap in the positions: deleting position 1 of 0, 1, 2 leaves 0 and 2. Closing it is up
  // to the caller, and remove_column does so in the same savepoint.
  return conn.execute("DELETE FROM worksheet_columns WHERE id = ?1", col_id);
}

// ---- sizing (width and wrap)

Result<std::vector<Sizing>> sizing(Connection& conn, std::string_view sheet, std::optional<std::string_view> only) {
  // One statement serves both uses. When `only` is absent, ?2 is NULL and the first half of the OR
  // is true for every row of the sheet; otherwise the id comparison decides. An id from another
  // sheet gives an empty list, not an error.
  return conn.query_all<Sizing>(
      "SELECT id, width_px, wrap_mode FROM worksheet_columns\n"
      "         WHERE worksheet_id = ?1 AND (?2 IS NULL OR id = ?2) ORDER BY position",
      [](const sql::Statement& s) -> sql::Result<Sizing> {
        // The order of these reads decides which error is reported for a row with more than one
        // unreadable column, so it is independent of the SELECT order.
        QW_ASSIGN_OR_RETURN(auto wrap, sql::checked::text(s, 2));
        QW_ASSIGN_OR_RETURN(auto id, sql::checked::text(s, 0));
        QW_ASSIGN_OR_RETURN(auto width, s.get<std::optional<std::int64_t>>(1));
        return Sizing{std::move(id), width, std::move(wrap)};
      },
      sheet, only);
}

Result<std::vector<std::pair<std::string, std::int32_t>>> ids_and_positions(Connection& conn,
                                                                         std::string_view sheet) {
  using Row = std::pair<std::string, std::int32_t>;
  return conn.query_all<Row>(
      "SELECT id, position FROM worksheet_columns WHERE worksheet_id = ?1",
      [](const sql::Statement& s) -> sql::Result<Row> {
        QW_ASSIGN_OR_RETURN(auto id, sql::checked::text(s, 0));
        QW_ASSIGN_OR_RETURN(auto position, s.get<int>(1));
        return Row{std::move(id), position};
      },
      sheet);
}

Result<std::vector<std::pair<std::string, std::optional<std::string>>>> labels_in_order(Connection& conn,
                                                                                      std::string_view sheet) {
  using Row = std::pair<std::string, std::optional<std::string>>;
  return conn.query_all<Row>(
      "SELECT id, label FROM worksheet_columns\n"
      "         WHERE worksheet_id = ?1 ORDER BY position",
      [](const sql::Statement& s) -> sql::Result<Row> {
        QW_ASSIGN_OR_RETURN(auto id, sql::checked::text(s, 0));
        QW_ASSIGN_OR_RETURN(auto label, sql::checked::optional_text(s, 1));
        return Row{std::move(id), std::move(label)};
      },
      sheet);
}

Result<std::vector<std::string>> labels(Connection& conn, std::string_view sheet) {
  // NULL labels are filtered out in the statement, so each remaining row can be read as plain
  // text.
  return conn.query_all<std::string>(
      "SELECT label FROM worksheet_columns WHERE worksheet_id = ?1 AND label IS NOT NULL AND label != '' "
      "ORDER BY position",
      [](const sql::Statement& s) { return sql::checked::text(s, 0); }, sheet);
}

Result<std::int64_t> upsert(Connection& conn, std::string_view id, std::string_view sheet,
                            const std::optional<std::string>& label, std::string_view source,
                            const std::optional<std::string>& default_formula, bool is_key,
                            const std::optional<std::string>& format, std::optional<std::int32_t> decimals,
                            std::int32_t position) {
  // For an existing id the UPDATE branch leaves out worksheet_id, so the column stays on its sheet
  // even if `sheet` names another. It also leaves out width_px and wrap_mode, so sizing survives
  // the replacement. Neighbouring positions are not shifted: storing a column at 2 while another
  // one is at 2 leaves that other row as it was.
  return conn.execute(
      "INSERT INTO worksheet_columns\n"
      "            (id, worksheet_id, label, source, default_formula, is_key,\n"
      "             format, decimals, position)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)\n"
      "         ON CONFLICT(id) DO UPDATE SET\n"
      "            label = excluded.label,\n"
      "            source = excluded.source,\n"
      "            default_formula = excluded.default_formula,\n"
      "            is_key = excluded.is_key,\n"
      "            format = excluded.format,\n"
      "            decimals = excluded.decimals,\n"
      "            position = excluded.position",
      id, sheet, label, source, default_formula, is_key, format, decimals, position);
}

// Works on the column layout of kColumnsInOrderSql: the indexes below are places in that SELECT
// list, so reordering the list means renumbering them here.
Result<StoredColumn> decode_column(const sql::Statement& s) {
  StoredColumn c;
  sql::Error e;
  // The && chain stops at the first read that fails, leaving its error in `e` and the later
  // columns unread. The source, index 3, comes first, so its error wins over a bad id or label in
  // the same row.
  if (take(sql::checked::text(s, 3), c.source, e) && take(sql::checked::text(s, 0), c.id, e) &&
      take(sql::checked::text(s, 1), c.worksheet_id, e) && take(sql::checked::optional_text(s, 2), c.label, e) &&
      take(sql::checked::optional_text(s, 4), c.default_formula, e) && take(flag(s, 5), c.is_key, e) &&
      take(sql::checked::optional_text(s, 6), c.format, e) && take(s.get<std::optional<int>>(7), c.decimals, e) &&
      take(s.get<int>(8), c.position, e)) {
    return c;
  }
  return std::unexpected(std::move(e));
}

Result<std::vector<StoredColumn>> columns_in_order(Connection& conn, std::string_view sheet) {
  // The shared decoder is passed directly, so a row read here and one decoded by another user of
  // decode_column follow the same rules and report errors in the same order.
  return conn.query_all<StoredColumn>(kColumnsInOrderSql, decode_column, sheet);
}

Result<std::optional<UpsertSettings>> upsert_settings(Connection& conn, std::string_view col_id) {
  return conn.query_optional<UpsertSettings>(
      kUpsertSettingsSql,
      [](const sql::Statement& s) -> sql::Result<UpsertSettings> {
        UpsertSettings c;
        // Position is read first and the rest follow the SELECT order of kUpsertSettingsSql. Each
        // failure returns at once, so a partly filled struct never leaves the lambda.
        QW_ASSIGN_OR_RETURN(c.position, s.get<int>(0));
        QW_ASSIGN_OR_RETURN(c.label, sql::checked::optional_text(s, 1));
        QW_ASSIGN_OR_RETURN(c.default_formula, sql::checked::optional_text(s, 2));
        QW_ASSIGN_OR_RETURN(c.is_key, flag(s, 3));
        QW_ASSIGN_OR_RETURN(c.format, sql::checked::optional_text(s, 4));
        QW_ASSIGN_OR_RETURN(c.decimals, s.get<std::optional<int>>(5));
        return c;
      },
      col_id);
}

}  // namespace qw::cascade::record_ops::column_table
