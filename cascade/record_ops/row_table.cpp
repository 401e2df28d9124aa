/*
 * Reads and writes the stored rows of worksheet_rows, together with the markup details and
 * extrusions joined to them. Each function runs one statement on the caller's connection and hands
 * a database or decoding failure back as the result's error. Reads either collect owned records
 * into a vector or walk the rows and call a visitor for each one. Decoders pick columns by number,
 * so a SELECT list and its decoder must change together. Writes touch just the rows their WHERE
 * clause names and shift no other positions, which leaves renumbering and any transaction to the
 * caller.
 */
#include "cascade/record_ops/row_table.hpp"

#include <utility>

#include "base/sql_text.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/decode.hpp"
#include "cascade/record_ops/sheet_shape.hpp"

namespace qw::cascade::record_ops::row_table {

namespace sql = base::sql;
using detail::checked;
using detail::take;

namespace {

// The sheet's rows in position order (id, markup id, session id, source):
// sheet ?1.
constexpr std::string_view kIdentitiesInOrderSql =
    "SELECT id, markup_id, session_id, source FROM worksheet_rows WHERE worksheet_id = ?1 ORDER BY position ASC";

// The rows linked to a markup (id, sheet id, markup id, session id, link
// mode, source, position, cell format, height): markup ?1.
constexpr std::string_view kLinkedToMarkupSql =
    "SELECT id, worksheet_id, markup_id, session_id, link_mode, source,\n"
    "                    position, cell_format, height_px\n"
    "             FROM worksheet_rows WHERE markup_id = ?1 AND link_mode = 'linked'";

// The sheet's markup rows with their markup details (row id, markup id,
// session id, page, markup type, data, created at, updated at), in no set
// order: sheet ?1.
constexpr std::string_view kMarkupRowsWithDetailSql =
    "SELECT r.id, r.markup_id, r.session_id, d.page, d.markup_type, d.data, d.created_at, d.updated_at FROM "
    "worksheet_rows r JOIN markup_detail d ON d.row_id = r.id WHERE r.worksheet_id = ?1 AND r.source = "
    "'engine.markup'";

// The markup a row carries with its extrusion (markup id, height, wall
// thickness); no row when the row has no markup: row ?1.
constexpr std::string_view kMarkupExtrusionOfRowSql =
    "SELECT m.id, m.markup_height, m.markup_wall_thickness FROM worksheet_rows wr JOIN markups m ON m.id = "
    "wr.markup_id WHERE wr.id = ?1 AND wr.markup_id IS NOT NULL";

// The sheet's rows in position order (id, sheet id, markup id, session id,
// link mode, source, position, cell format): sheet ?1.
constexpr std::string_view kRowsInOrderSql =
    "SELECT id, worksheet_id, markup_id, session_id, link_mode, source, position, cell_format\n"
    "         FROM worksheet_rows WHERE worksheet_id = ?1 ORDER BY position";
// IS NOT treats NULL as an ordinary value, so a row without a source is selected here; with <> the
// comparison would give NULL and the row would drop out. The column order must stay that of
// kRowsInOrderSql, since decode_stored_row serves both.
constexpr std::string_view kUserRowsInOrderSql =
    "SELECT id, worksheet_id, markup_id, session_id, link_mode, source, position, cell_format\n"
    "         FROM worksheet_rows WHERE worksheet_id = ?1 AND source IS NOT 'engine.markup' ORDER BY position";
// The sheet's rows with a pinned height in position order (id, height): ?1.
constexpr std::string_view kPinnedHeightsInOrderSql =
    "SELECT id, height_px FROM worksheet_rows\n"
    "         WHERE worksheet_id = ?1 AND height_px IS NOT NULL ORDER BY position";

}  // namespace

// Only the presence of a result row matters, not the number in it. A failed query comes back as an
// error and never as false.
Result<bool> stored(Connection& conn, std::string_view sheet, std::string_view row) {
  QW_ASSIGN_OR_RETURN(auto found, conn.query_optional<std::int64_t>(
                                      kStoredSql, [](const sql::Statement& st) { return st.get<std::int64_t>(0); },
                                      sheet, row));
  return found.has_value();
}

// An unknown row id gives an empty optional inside a successful result, so callers have two things
// to test: the result, then the optional.
Result<std::optional<std::string>> sheet_of(Connection& conn, std::string_view row) {
  return conn.query_optional<std::string>("SELECT worksheet_id FROM worksheet_rows WHERE id = ?1",
                                          [](const sql::Statement& s) { return sql::checked::text(s, 0); }, row);
}

// COUNT without GROUP BY yields one row even when nothing matches, so an empty or unknown sheet
// gives 0 and not a missing-row error.
Result<std::int64_t> count_in_sheet(Connection& conn, std::string_view sheet) {
  return conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM worksheet_rows WHERE worksheet_id = ?1", sheet);
}

// A NULL source is not counted. This is the exact complement of the filter in user_rows_in_order:
// with 5 rows on a sheet and 2 counted here, that read selects the other 3.
Result<std::int64_t> count_markup_rows(Connection& conn, std::string_view sheet) {
  return conn.query_scalar<std::int64_t>(
      "SELECT COUNT(*) FROM worksheet_rows WHERE worksheet_id = ?1 AND source = 'engine.markup'", sheet);
}

// The comparison inside SUM is 1 for a markup row and 0 for another source, so sources
// engine.markup, user, engine.markup give a total of 3 and a markup count of 2. SUM skips NULL and
// is itself NULL when a sheet has only NULL sources, which COALESCE turns into 0. A sheet without
// rows forms no group and is absent from the result, so callers must take a missing entry as zero.
Result<std::vector<SheetCounts>> counts_by_sheet(Connection& conn) {
  return conn.query_all<SheetCounts>(
      "SELECT worksheet_id, COUNT(*), COALESCE(SUM(source = 'engine.markup'), 0) FROM worksheet_rows GROUP BY "
      "worksheet_id",
      [](const sql::Statement& st) -> sql::Result<SheetCounts> {
        auto id = sql::checked::text(st, 0);
        auto total = st.get<std::int64_t>(1);
        auto markup = st.get<std::int64_t>(2);
        // The checks must come before the dereferences in the return below. They run in column
        // order, so with several bad columns the leftmost one's error is reported.
        QW_TRY(id);
        QW_TRY(total);
        QW_TRY(markup);
        return SheetCounts{std::move(*id), *total, *markup};
      });
}

// No ORDER BY, so the ids come in whatever order SQLite finds them; a caller that needs layout
// order has to sort or use one of the ordered reads.
Result<std::vector<std::string>> markup_row_ids(Connection& conn, std::string_view sheet) {
  return conn.query_all<std::string>("SELECT id FROM worksheet_rows WHERE worksheet_id = ?1 AND source = 'engine.markup'",
                                     [](const sql::Statement& s) { return sql::checked::text(s, 0); }, sheet);
}

Result<std::vector<std::pair<std::string, std::int64_t>>> ids_and_positions(Connection& conn, std::string_view sheet) {
  using Row = std::pair<std::string, std::int64_t>;
  // The statement is shared with the engine. This decoder relies on it giving the id first and the
  // position second, and on it taking the sheet as its only parameter.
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

// The arguments are bound by place, ?1 to ?9, and several neighbours have the same type, so two
// swapped ones would compile and store values in the wrong columns. The position is stored as
// given, without making room among the sheet's other rows.
Result<std::int64_t> insert(Connection& conn, std::string_view id, std::string_view sheet,
                            const std::optional<std::string>& markup_id, const std::optional<std::string>& session_id,
                            const std::optional<std::string>& link_mode, std::string_view source, std::int64_t position,
                            const std::optional<std::string>& cell_format, std::optional<std::int64_t> height_px) {
  return conn.execute(
      "INSERT INTO worksheet_rows (id, worksheet_id, markup_id, session_id, link_mode, source, position, "
      "cell_format, height_px) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      id, sheet, markup_id, session_id, link_mode, source, position, cell_format, height_px);
}

// All four columns are written on each call, so an empty optional does not mean "leave as is";
// pass the current value to keep it. Session id, source and position stay untouched.
Result<std::int64_t> set_link_format_and_height(Connection& conn, std::string_view id,
                                                const std::optional<std::string>& markup_id,
                                                const std::optional<std::string>& link_mode,
                                                const std::optional<std::string>& cell_format,
                                                std::optional<std::int64_t> height_px) {
  return conn.execute(
      "UPDATE worksheet_rows SET markup_id = ?2, link_mode = ?3, cell_format = ?4, height_px = ?5 WHERE id = ?1", id,
      markup_id, link_mode, cell_format, height_px);
}

// The counterpart of set_link_format_and_height for a row whose markup link must survive:
// markup_id and link_mode are not in the SET list.
Result<std::int64_t> set_format_and_height(Connection& conn, std::string_view id,
                                           const std::optional<std::string>& cell_format,
                                           std::optional<std::int64_t> height_px) {
  return conn.execute("UPDATE worksheet_rows SET cell_format = ?2, height_px = ?3 WHERE id = ?1", id, cell_format,
                      height_px);
}

// Works across all sheets. A row that carries the markup with a NULL or different link_mode stays.
// The condition equals that of linked_to_markup, so reading with that function first captures the
// rows this one will delete.
Result<std::int64_t> remove_linked_to_markup(Connection& conn, std::string_view markup_id) {
  return conn.execute("DELETE FROM worksheet_rows WHERE markup_id = ?1 AND link_mode = 'linked'", markup_id);
}

// The data is ?1 and the markup id ?2, the reverse of the function's parameters. The details of
// every row carrying the markup are changed, on any sheet and whatever the link_mode, unlike the
// deletion above, which is limited to linked rows.
Result<std::int64_t> set_markup_detail_data(Connection& conn, std::string_view markup_id, std::string_view data) {
  return conn.execute(
      "UPDATE markup_detail SET data = ?1 WHERE row_id IN (SELECT id FROM worksheet_rows WHERE markup_id = ?2)", data,
      markup_id);
}

// Leaves height_px out of the column list, so the new row gets that column's default; use insert
// when a height has to be stored.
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

// Matches on sheet and id together, so a row id that belongs to another sheet changes nothing.
// Moving a row from 3 to 1 leaves the row already at 1 where it is; the caller has to update that
// one too.
Result<std::int64_t> set_position_on_sheet(Connection& conn, std::string_view sheet, std::string_view row,
                                           std::int32_t position) {
  return conn.execute("UPDATE worksheet_rows SET position = ?3 WHERE worksheet_id = ?1 AND id = ?2", sheet, row,
                      position);
}

// The visitor receives owned strings and may keep them. Its result is returned to the row loop, so
// it can report a failure of its own, unlike the visitors of each_row_in_order and
// each_markup_row_with_detail.
Result<void> each_identity_in_order(Connection& conn, std::string_view sheet, const IdentityVisit& visit) {
  return conn.for_each_row(
      kIdentitiesInOrderSql,
      [&](const sql::Statement& st) -> Result<void> {
        auto id = sql::checked::text(st, 0);
        auto markup = sql::checked::optional_text(st, 1);
        auto session = sql::checked::optional_text(st, 2);
        auto source = sql::checked::text(st, 3);
        QW_TRY(id);
        QW_TRY(markup);
        QW_TRY(session);
        QW_TRY(source);
        // The fields are filled by place: id, markup id, session id, then source as stored text.
        // The RowIdentity of the read queries has its source second and parsed, so the two are not
        // interchangeable.
        return visit(RowIdentity{std::move(*id), std::move(*markup), std::move(*session), std::move(*source)});
      },
      sheet);
}

// Not limited to one sheet and in no set order, so each record carries its sheet id and position.
// The nine columns are the ones insert takes, which lets a caller put a removed row back whole.
Result<std::vector<LinkedRow>> linked_to_markup(Connection& conn, std::string_view markup_id) {
  return conn.query_all<LinkedRow>(
      kLinkedToMarkupSql,
      [](const sql::Statement& s) -> Result<LinkedRow> {
        LinkedRow row;
        QW_ASSIGN_OR_RETURN(row.id, sql::checked::text(s, 0));
        QW_ASSIGN_OR_RETURN(row.worksheet_id, sql::checked::text(s, 1));
        QW_ASSIGN_OR_RETURN(row.markup_id, sql::checked::optional_text(s, 2));
        QW_ASSIGN_OR_RETURN(row.session_id, sql::checked::optional_text(s, 3));
        QW_ASSIGN_OR_RETURN(row.link_mode, sql::checked::optional_text(s, 4));
        QW_ASSIGN_OR_RETURN(row.source, sql::checked::text(s, 5));
        QW_ASSIGN_OR_RETURN(row.position, s.get<std::int64_t>(6));
        QW_ASSIGN_OR_RETURN(row.cell_format, sql::checked::optional_text(s, 7));
        QW_ASSIGN_OR_RETURN(row.height_px, s.get<std::optional<std::int64_t>>(8));
        return row;
      },
      markup_id);
}

// Steps the statement itself and calls the visitor once per joined row; a markup row with no
// markup_detail entry is left out by the join. An error ends the walk at once, but the rows before
// it have already been visited, so a visitor's effects may be partial.
Result<void> each_markup_row_with_detail(Connection& conn, std::string_view sheet, const MarkupRowVisit& visit) {
  QW_ASSIGN_OR_RETURN(auto st, conn.prepare_cached(kMarkupRowsWithDetailSql));
  QW_TRY(st.bind_all(sheet));
  for (;;) {
    QW_ASSIGN_OR_RETURN(auto has, st.step());
    if (!has) return {};
    // Declared inside the loop so that fields skipped for a row without a markup id cannot keep
    // values from the row before.
    MarkupRowDetail row;
    QW_ASSIGN_OR_RETURN(row.row_id, sql::checked::text_view(st, 0));
    QW_ASSIGN_OR_RETURN(row.markup_id, sql::checked::optional_text_view(st, 1));
    QW_ASSIGN_OR_RETURN(row.session_id, sql::checked::optional_text_view(st, 2));
    // Without a markup id only the data is decoded, and page, type and both times keep their
    // initial values. An unusable value in those columns therefore fails the walk only for rows
    // that have a markup id.
    if (!row.markup_id) {
      QW_ASSIGN_OR_RETURN(row.data, sql::checked::text_view(st, 5));
    } else {
      QW_ASSIGN_OR_RETURN(row.page, st.get<std::int32_t>(3));
      QW_ASSIGN_OR_RETURN(row.markup_type, sql::checked::text_view(st, 4));
      QW_ASSIGN_OR_RETURN(row.data, sql::checked::text_view(st, 5));
      QW_ASSIGN_OR_RETURN(row.created_at, sql::checked::text_view(st, 6));
      QW_ASSIGN_OR_RETURN(row.updated_at, sql::checked::text_view(st, 7));
    }
    // The texts were read as views, and SQLite keeps column text only until the next step, so a
    // visitor should copy what it needs after the call.
    visit(row);
  }
}

// The outer optional is empty when the row does not exist, carries no markup id, or names a markup
// absent from markups. An empty height or wall thickness inside a present record means that the
// markup exists but stores NULL there.
Result<std::optional<MarkupExtrusion>> markup_extrusion_of_row(Connection& conn, std::string_view row) {
  return conn.query_optional<MarkupExtrusion>(
      kMarkupExtrusionOfRowSql,
      [](const sql::Statement& s) -> Result<MarkupExtrusion> {
        MarkupExtrusion r;
        sql::Error err;
        // The chain stops at the first column that fails and leaves its error in err, so the
        // return after it is reached only with an error set.
        if (take(sql::checked::text_view(s, 0), r.markup_id, err) &&
            take(s.get<std::optional<double>>(1), r.height, err) &&
            take(s.get<std::optional<double>>(2), r.wall_thickness, err))
          return r;
        return std::unexpected(std::move(err));
      },
      row);
}

// Shared by rows_in_order and user_rows_in_order, whose SELECT lists must both keep these eight
// columns in this order. The session id is column 3 and the link mode column 4, both optional
// texts, so exchanging them would go unnoticed.
Result<StoredRow> decode_stored_row(const sql::Statement& s) {
  StoredRow r;
  sql::Error e;
  if (take(sql::checked::text(s, 0), r.id, e) && take(sql::checked::text(s, 1), r.worksheet_id, e) &&
      take(sql::checked::optional_text(s, 2), r.markup_id, e) &&
      take(sql::checked::optional_text(s, 3), r.session_id, e) &&
      take(sql::checked::optional_text(s, 4), r.link_mode, e) && take(sql::checked::text(s, 5), r.source, e) &&
      take(s.get<int>(6), r.position, e) && take(sql::checked::optional_text(s, 7), r.cell_format, e)) {
    return r;
  }
  return std::unexpected(std::move(e));
}

Result<std::vector<StoredRow>> rows_in_order(Connection& conn, std::string_view sheet) {
  return conn.query_all<StoredRow>(kRowsInOrderSql, decode_stored_row, sheet);
}

Result<std::vector<StoredRow>> user_rows_in_order(Connection& conn, std::string_view sheet) {
  return conn.query_all<StoredRow>(kUserRowsInOrderSql, decode_stored_row, sheet);
}

// The walking form of rows_in_order: it runs the same statement but builds no vector and hands out
// views. The visitor must copy any text it keeps, and it cannot stop the walk.
Result<void> each_row_in_order(Connection& conn, std::string_view sheet, const StoredRowVisit& visit) {
  return conn.for_each_row(
      kRowsInOrderSql,
      [&](const sql::Statement& s) -> Result<void> {
        StoredRowView r;
        sql::Error e;
        // Sheet id and session id are decoded and then dropped. Testing them anyway, in column
        // order, makes a row that decode_stored_row rejects for one of them fail here too.
        if (take(sql::checked::text_view(s, 0), r.id, e) && checked(sql::checked::text_view(s, 1), e) &&
            take(sql::checked::optional_text_view(s, 2), r.markup_id, e) &&
            checked(sql::checked::optional_text_view(s, 3), e) &&
            take(sql::checked::optional_text_view(s, 4), r.link_mode, e) &&
            take(sql::checked::text_view(s, 5), r.source, e) && take(s.get<int>(6), r.position, e) &&
            take(sql::checked::optional_text_view(s, 7), r.cell_format, e)) {
          visit(r);
          return {};
        }
        return std::unexpected(std::move(e));
      },
      sheet);
}

Result<PinnedHeight> decode_pinned_height(const sql::Statement& s) {
  PinnedHeight z;
  sql::Error e;
  if (take(sql::checked::text(s, 0), z.row_id, e) && take(s.get<std::optional<int>>(1), z.height_px, e)) return z;
  return std::unexpected(std::move(e));
}

// Rows without a pinned height are missing from the result, so an index into it is not a layout
// position: with heights on the first and third rows, entry 1 is the third row. Match by row_id.
Result<std::vector<PinnedHeight>> pinned_heights_in_order(Connection& conn, std::string_view sheet) {
  return conn.query_all<PinnedHeight>(kPinnedHeightsInOrderSql, decode_pinned_height, sheet);
}

}  // namespace qw::cascade::record_ops::row_table
