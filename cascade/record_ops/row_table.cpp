#include "cascade/record_ops/row_table.hpp"

#include <utility>

#include "base/sql_text.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/sheet_shape.hpp"

namespace qw::cascade::record_ops::row_table {

namespace sql = base::sql;

Result<bool> stored(Connection& conn, std::string_view sheet, std::string_view row) {
  QW_ASSIGN_OR_RETURN(auto found, conn.query_optional<std::int64_t>(
                                      kStoredSql, [](const sql::Statement& st) { return st.get<std::int64_t>(0); },
                                      sheet, row));
  return found.has_value();
}

Result<std::optional<std::string>> sheet_of(Connection& conn, std::string_view row) {
  return conn.query_optional<std::string>("SELECT worksheet_id FROM worksheet_rows WHERE id = ?1",
                                          [](const sql::Statement& s) { return sql::checked::text(s, 0); }, row);
}

Result<std::int64_t> count_in_sheet(Connection& conn, std::string_view sheet) {
  return conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM worksheet_rows WHERE worksheet_id = ?1", sheet);
}

Result<std::int64_t> count_markup_rows(Connection& conn, std::string_view sheet) {
  return conn.query_scalar<std::int64_t>(
      "SELECT COUNT(*) FROM worksheet_rows WHERE worksheet_id = ?1 AND source = 'engine.markup'", sheet);
}

Result<std::vector<SheetCounts>> counts_by_sheet(Connection& conn) {
  return conn.query_all<SheetCounts>(
      "SELECT worksheet_id, COUNT(*), COALESCE(SUM(source = 'engine.markup'), 0) FROM worksheet_rows GROUP BY "
      "worksheet_id",
      [](const sql::Statement& st) -> sql::Result<SheetCounts> {
        auto id = sql::checked::text(st, 0);
        auto total = st.get<std::int64_t>(1);
        auto markup = st.get<std::int64_t>(2);
        QW_TRY(id);
        QW_TRY(total);
        QW_TRY(markup);
        return SheetCounts{std::move(*id), *total, *markup};
      });
}

Result<std::vector<std::string>> markup_row_ids(Connection& conn, std::string_view sheet) {
  return conn.query_all<std::string>("SELECT id FROM worksheet_rows WHERE worksheet_id = ?1 AND source = 'engine.markup'",
                                     [](const sql::Statement& s) { return sql::checked::text(s, 0); }, sheet);
}

Result<std::vector<std::pair<std::string, std::int64_t>>> ids_and_positions(Connection& conn, std::string_view sheet) {
  using Row = std::pair<std::string, std::int64_t>;
  return conn.query_all<Row>(
      engine::kRowIdsAndPositionsSql,
      [](const sql::Statement& s) -> sql::Result<Row> {
        Row row;
        QW_ASSIGN_OR_RETURN(row.first, sql::checked::text(s, 0));
        QW_ASSIGN_OR_RETURN(row.second, s.get<std::int64_t>(1));
        return row;
      },
      sheet);
}

Result<std::int64_t> insert(Connection& conn, std::string_view id, std::string_view sheet,
                            const std::optional<std::string>& markup_id, const std::optional<std::string>& session_id,
                            const std::optional<std::string>& link_mode, std::string_view source, std::int64_t position,
                            const std::optional<std::string>& cell_format, std::optional<std::int64_t> height_px) {
  return conn.execute(
      "INSERT INTO worksheet_rows (id, worksheet_id, markup_id, session_id, link_mode, source, position, "
      "cell_format, height_px) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      id, sheet, markup_id, session_id, link_mode, source, position, cell_format, height_px);
}

Result<std::int64_t> set_link_format_and_height(Connection& conn, std::string_view id,
                                                const std::optional<std::string>& markup_id,
                                                const std::optional<std::string>& link_mode,
                                                const std::optional<std::string>& cell_format,
                                                std::optional<std::int64_t> height_px) {
  return conn.execute(
      "UPDATE worksheet_rows SET markup_id = ?2, link_mode = ?3, cell_format = ?4, height_px = ?5 WHERE id = ?1", id,
      markup_id, link_mode, cell_format, height_px);
}

Result<std::int64_t> set_format_and_height(Connection& conn, std::string_view id,
                                           const std::optional<std::string>& cell_format,
                                           std::optional<std::int64_t> height_px) {
  return conn.execute("UPDATE worksheet_rows SET cell_format = ?2, height_px = ?3 WHERE id = ?1", id, cell_format,
                      height_px);
}

Result<std::int64_t> remove_linked_to_markup(Connection& conn, std::string_view markup_id) {
  return conn.execute("DELETE FROM worksheet_rows WHERE markup_id = ?1 AND link_mode = 'linked'", markup_id);
}

Result<std::int64_t> set_markup_detail_data(Connection& conn, std::string_view markup_id, std::string_view data) {
  return conn.execute(
      "UPDATE markup_detail SET data = ?1 WHERE row_id IN (SELECT id FROM worksheet_rows WHERE markup_id = ?2)", data,
      markup_id);
}

Result<std::int64_t> insert_unsized(Connection& conn, std::string_view id, std::string_view sheet,
                                    const std::optional<std::string>& markup_id,
                                    const std::optional<std::string>& session_id,
                                    const std::optional<std::string>& link_mode, std::string_view source,
                                    std::int32_t position, const std::optional<std::string>& cell_format) {
  return conn.execute(
      "INSERT INTO worksheet_rows\n"
      "            (id, worksheet_id, markup_id, session_id, link_mode, source, position, cell_format)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      id, sheet, markup_id, session_id, link_mode, source, position, cell_format);
}

Result<std::int64_t> set_position_on_sheet(Connection& conn, std::string_view sheet, std::string_view row,
                                           std::int32_t position) {
  return conn.execute("UPDATE worksheet_rows SET position = ?3 WHERE worksheet_id = ?1 AND id = ?2", sheet, row,
                      position);
}

}  // namespace qw::cascade::record_ops::row_table
