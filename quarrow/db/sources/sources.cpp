/*
 * Holds the SQL for the sources table, from reading rows to adding, re-stating and deleting them.
 * Readers borrow a plain connection, while writers take a WriteTx and run on the connection inside
 * it, so a change belongs to the caller's write. Errors from the database pass through unmapped,
 * and the update and delete calls return the changed-row count so that the caller can tell an
 * unknown id from a success.
 */
#include "quarrow/db/sources/sources.hpp"

#include <utility>

#include "base/sql_text.hpp"
#include "base/try.hpp"
#include "quarrow/db/write_tx.hpp"

namespace qw::app::db {

namespace sql = base::sql;

namespace {

// Row reader for queries whose first column is the text wanted.
sql::Result<std::string> first_text(const sql::Statement& s) { return sql::checked::text(s, 0); }

}  // namespace

// The column order is a contract with source_from_row, which reads by position; change both SELECT
// lists and that function together.
sql::Result<Source> read_source(sql::Connection& conn, std::string_view id) {
  return conn.query_row<Source>(
      "SELECT id, kind, path, label, recursive, added_at, watch_state\n"
      "                 FROM sources WHERE id = ?1",
      source_from_row, id);
}

// added_at is written by datetime('now'), whose text sorts by time but has whole seconds, so
// sources added within one second have no fixed order between them.
sql::Result<std::vector<Source>> read_sources(sql::Connection& conn) {
  return conn.query_all<Source>(
      "SELECT id, kind, path, label, recursive, added_at, watch_state\n"
      "         FROM sources ORDER BY added_at",
      source_from_row);
}

sql::Result<std::vector<WatchedSource>> read_watched_sources(sql::Connection& conn) {
  return conn.query_all<WatchedSource>(
      "SELECT id, kind, path, recursive\n"
      "             FROM sources\n"
      "             WHERE watch_state = 'watching'",
      [](const sql::Statement& s) -> sql::Result<WatchedSource> {
        QW_ASSIGN_OR_RETURN(auto id, sql::checked::text(s, 0));
        QW_ASSIGN_OR_RETURN(auto kind, sql::checked::text(s, 1));
        QW_ASSIGN_OR_RETURN(auto path, sql::checked::text(s, 2));
        // Stored as an integer; any non-zero value counts as recursive.
        QW_ASSIGN_OR_RETURN(auto rec, s.get<std::int64_t>(3));
        return WatchedSource{std::move(id), std::move(kind), std::move(path), rec != 0};
      });
}

sql::Result<std::optional<std::string>> source_path(sql::Connection& conn, std::string_view id) {
  return conn.query_optional<std::string>("SELECT path FROM sources WHERE id = ?1", first_text, id);
}

sql::Result<std::optional<std::string>> source_watch_state(sql::Connection& conn, std::string_view id) {
  return conn.query_optional<std::string>("SELECT watch_state FROM sources WHERE id = ?1", first_text, id);
}

// Selects a constant, so only the presence of a row matters and no stored column can fail to
// decode.
sql::Result<bool> source_exists(sql::Connection& conn, std::string_view id) {
  QW_ASSIGN_OR_RETURN(auto one, conn.query_optional<std::int64_t>(
                                    "SELECT 1 FROM sources WHERE id = ?1",
                                    [](const sql::Statement& s) { return s.get<std::int64_t>(0); }, id));
  return one.has_value();
}

sql::Result<std::int64_t> count_sources_at_path(sql::Connection& conn, std::string_view path) {
  return conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM sources WHERE path = ?1", path);
}

// watch_state is not listed, so a new row gets the column's default. datetime('now') is UTC.
sql::Result<void> insert_source(WriteTx& tx, std::string_view id, std::string_view kind, std::string_view path,
                                std::string_view label, bool recursive) {
  QW_TRY(
      tx.connection().execute("INSERT INTO sources (id, kind, path, label, recursive, added_at)\n"
                              "                 VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'))",
                              id, kind, path, label, recursive));
  return {};
}

sql::Result<std::int64_t> set_source_watch_state(WriteTx& tx, std::string_view id, WatchState state) {
  sql::Connection& conn = tx.connection();
  switch (state) {
    case WatchState::kWatching:
      return conn.execute("UPDATE sources SET watch_state = 'watching' WHERE id = ?1", id);
    case WatchState::kPaused:
      return conn.execute("UPDATE sources SET watch_state = 'paused' WHERE id = ?1", id);
    case WatchState::kErrored:
      return conn.execute("UPDATE sources SET watch_state = 'errored' WHERE id = ?1", id);
  }
  // Reached only by a value outside the enumerators, which is undefined behaviour; a new
  // WatchState needs its own case above.
  std::unreachable();
}

// The state test sits in the WHERE clause, so test and change are one statement. A paused source
// stays paused and gives 0, as does an unknown id.
sql::Result<std::int64_t> clear_source_errored(WriteTx& tx, std::string_view id) {
  return tx.connection().execute(
      "UPDATE sources\n"
      "                 SET watch_state = 'watching'\n"
      "                 WHERE id = ?1 AND watch_state = 'errored'",
      id);
}

sql::Result<std::int64_t> delete_source(WriteTx& tx, std::string_view id) {
  return tx.connection().execute("DELETE FROM sources WHERE id = ?1", id);
}

}  // namespace qw::app::db
