/*
 * Keeps saved stamps and signatures in two SQLite tables, with one list, one save and one delete
 * for either kind. Lists turn rows into records through map_text_row, driven by a table of member
 * pointers that has to match the SELECT's column order. Writes go through the connection of the
 * caller's WriteTx and then run_media_statement, which keeps the failure and drops the row count.
 * No savepoint is opened here, since a write is a single statement.
 */
#include "quarrow/db/documents/saved_media.hpp"

#include "base/json/codec.hpp"
#include "base/sql_text.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "quarrow/db/write_tx.hpp"

namespace qw::app::db {

namespace sql = base::sql;

namespace {

// Reads columns 0 .. N-1 as text into the given members, in order.
template <typename Record, std::size_t N>
sql::Result<Record> map_text_row(const sql::Statement& s, std::string Record::* const (&members)[N]) {
  Record r;
  // N comes from the length of the member array, so column i lands in members[i]. The first column
  // that does not read as text ends the row with its error.
  for (std::size_t i = 0; i < N; ++i) {
    QW_ASSIGN_OR_RETURN(auto v, sql::checked::text(s, static_cast<int>(i)));
    r.*members[i] = std::move(v);
  }
  return r;
}

}  // namespace

QwResult<std::vector<SavedStamp>> list_saved_stamps(sql::Connection& conn) {
  // Same order as the SELECT below: swapping two entries would still compile, since the members
  // are all strings, and would silently swap their values. Being static, the array is usable in
  // the lambda without a capture.
  static std::string SavedStamp::* const kMembers[] = {&SavedStamp::id, &SavedStamp::content_hash, &SavedStamp::label,
                                                       &SavedStamp::config, &SavedStamp::created_at};
  QW_ASSIGN_OR_RETURN(auto rows, conn.query_all<SavedStamp>(
      "SELECT id, content_hash, label, config, created_at\n                 FROM saved_stamps ORDER BY created_at DESC",
      [](const sql::Statement& s) { return map_text_row<SavedStamp>(s, kMembers); }));
  return rows;
}

QwResult<std::vector<SavedSignature>> list_saved_signatures(sql::Connection& conn) {
  static std::string SavedSignature::* const kMembers[] = {&SavedSignature::id, &SavedSignature::content_hash,
                                                           &SavedSignature::label, &SavedSignature::created_at};
  QW_ASSIGN_OR_RETURN(auto rows, conn.query_all<SavedSignature>(
      "SELECT id, content_hash, label, created_at\n                 FROM saved_signatures ORDER BY created_at DESC",
      [](const sql::Statement& s) { return map_text_row<SavedSignature>(s, kMembers); }));
  return rows;
}

namespace {

// The row count is dropped, so a delete that matches no row still succeeds.
QwResult<void> run_media_statement(sql::Result<std::int64_t> r) {
  QW_TRY(r);
  return {};
}

}  // namespace

QwResult<void> save_stamp(WriteTx& tx, const SavedStamp& stamp) {
  // On a conflicting id SQLite removes the old row and inserts this one, so created_at is also
  // taken from the record and decides its place in the list.
  return run_media_statement(tx.connection().execute(
      "INSERT OR REPLACE INTO saved_stamps (id, content_hash, label, config, created_at)\n                 VALUES (?1, "
      "?2, ?3, ?4, ?5)",
      stamp.id, stamp.content_hash, stamp.label, stamp.config, stamp.created_at));
}

QwResult<void> delete_stamp(WriteTx& tx, std::string_view id) {
  return run_media_statement(tx.connection().execute("DELETE FROM saved_stamps WHERE id = ?1", id));
}

QwResult<void> save_signature(WriteTx& tx, const SavedSignature& signature) {
  return run_media_statement(tx.connection().execute(
      "INSERT OR REPLACE INTO saved_signatures (id, content_hash, label, created_at)\n                 VALUES (?1, ?2, "
      "?3, ?4)",
      signature.id, signature.content_hash, signature.label, signature.created_at));
}

QwResult<void> delete_signature(WriteTx& tx, std::string_view id) {
  return run_media_statement(tx.connection().execute("DELETE FROM saved_signatures WHERE id = ?1", id));
}

}  // namespace qw::app::db

// The writers that saved_media.hpp leaves to this file.
namespace qw::base::json {
// The header declares these extern, so other files emit no copy and link against the ones built
// here.
template void write(std::string&, const app::db::SavedSignature&);
template void write(std::string&, const app::db::SavedStamp&);
}  // namespace qw::base::json
